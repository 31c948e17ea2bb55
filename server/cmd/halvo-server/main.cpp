// halvo-server: the gateway process. Everything it does is in the entry library, where tests
// can reach it.
#include "cmd/halvo-server/entry.h"

int main(int argc, char** argv) { return halvo::entry::main(argc, argv); }
