// Steps the browsing handlers call that belong to features not built yet. Each gives what its
// feature gives when it has nothing to add (no pool to mark); the feature replaces the body here
// when it is built.
#include "api/api.h"

namespace halvo::api {

void Server::markForYouPoolDirty(const Context&, const store::Session&) {}

}  // namespace halvo::api
