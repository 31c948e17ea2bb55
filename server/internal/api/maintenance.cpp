#include "api/api.h"

namespace halvo::api {

// Maintenance mode (its stored state, reload and 503 answer) is not built yet, so the gate only
// holds its place in the pipeline: maintenance is never on.
Handler Server::maintenanceGate(Handler next) { return next; }

}  // namespace halvo::api
