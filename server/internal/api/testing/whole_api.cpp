#include "api/testing/whole_api.h"

#include <utility>

#include "api/api.h"
#include "api/route_table.h"

namespace halvo::api::testing {

// In the order of server/cmd/halvo-server/wiring.cpp.
WholeApi::WholeApi(config::Config cfg, const Deps& deps) {
  gateway = std::make_unique<Gateway>(std::move(cfg), deps);
  server = std::make_unique<Server>(*gateway, deps);
}

WholeApi::~WholeApi() {
  server.reset();
  gateway.reset();
}

platform::http::Handler WholeApi::handler() {
  RouteTable routes(*gateway);
  notBuiltRoutes(routes);
  server->routes(routes);
  return routes.handler();
}

}  // namespace halvo::api::testing
