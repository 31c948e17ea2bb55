// halvo-server: the gateway process. Everything it does is in the entry library, where tests
// can reach it.
#include "cmd/halvo-server/entry.h"

// jemalloc (the release build's allocator) hands back what a burst of requests freed from a
// thread of its own: without it, memory is only purged when the process allocates again, so an
// idle gateway kept 55 MB a flood of large bodies had used for as long as it stayed idle
// (server/bench/body_flood.sh). MALLOC_CONF still overrides it. Unused by other allocators.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "background_thread:true";
}

int main(int argc, char** argv) { return halvo::entry::main(argc, argv); }
