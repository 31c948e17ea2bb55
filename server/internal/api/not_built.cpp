// The routes whose feature is not built yet: each answers 501 {"error":"not implemented"} behind
// the layers of its kind, so the app sees a route that exists. A feature that lands takes its
// lines out of here and registers its own handlers from its area.
#include "api/respond.h"
#include "api/route_table.h"

namespace halvo::api {

void notImplemented(ResponseWriter& w, Request&) { writeError(w, 501, "not implemented"); }

// Every route of the device API is built today; the admin API answers its own 404 for the few
// it does not have.
void notBuiltRoutes(RouteTable&) {}

}  // namespace halvo::api
