#include "api/testing/whole_api.h"

#include <utility>

#include "api/api.h"
#include "api/route_table.h"
#include "api/shows/shows_area.h"
#include "api/auth/auth_area.h"
#include "api/status/status_area.h"
#include "api/features.h"

namespace halvo::api::testing {

// In the order of server/cmd/halvo-server/wiring.cpp.
WholeApi::WholeApi(config::Config cfg, const Deps& deps) {
  gateway = std::make_unique<Gateway>(std::move(cfg), deps);
  features = std::make_unique<FeatureSwitches>(*gateway, deps.Store);
  status = std::make_unique<StatusArea>(*gateway, *features, deps.Emby, deps.Store, deps.Cache, deps.Sonarr, deps.Radarr, deps.AdminEvents);
  auth = std::make_unique<AuthArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.ForYou, deps.AdminEvents);
  shows = std::make_unique<ShowsArea>(*gateway, *features, deps.Store, deps.Cache, deps.Sonarr, deps.Radarr);
  server = std::make_unique<Server>(*gateway, *features, *shows, deps);
}

WholeApi::~WholeApi() {
  server.reset();
  shows.reset();
  auth.reset();
  status.reset();
  features.reset();
  gateway.reset();
}

platform::http::Handler WholeApi::handler() {
  RouteTable routes(*gateway);
  notBuiltRoutes(routes);
  features->routes(routes);
  status->routes(routes);
  auth->routes(routes);
  shows->routes(routes);
  server->routes(routes);
  return routes.handler();
}

}  // namespace halvo::api::testing
