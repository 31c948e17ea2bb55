#include "api/testing/whole_api.h"

#include <utility>

#include "api/admin/admin_area.h"
#include "api/auth/auth_area.h"
#include "api/browse/browse_area.h"
#include "api/features.h"
#include "api/home/home_area.h"
#include "api/install/install_area.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/playback/playback_area.h"
#include "api/route_table.h"
#include "api/shows/shows_area.h"
#include "api/status/status_area.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"

namespace halvo::api::testing {

// In the order of server/cmd/halvo-server/wiring.cpp.
WholeApi::WholeApi(config::Config cfg, const Deps& deps) {
  gateway = std::make_unique<Gateway>(std::move(cfg), deps);
  features = std::make_unique<FeatureSwitches>(*gateway, deps.Store);
  status = std::make_unique<StatusArea>(*gateway, *features, deps.Emby, deps.Store, deps.Cache,
                                        deps.Sonarr, deps.Radarr, deps.AdminEvents);
  auth = std::make_unique<AuthArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.ForYou,
                                    deps.AdminEvents);
  shows = std::make_unique<ShowsArea>(*gateway, *features, deps.Store, deps.Cache, deps.Sonarr,
                                      deps.Radarr);
  ratings =
      std::make_unique<RatingsArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.MDBList);
  personal = std::make_unique<PersonalArea>(*gateway, deps.Emby, deps.Store, deps.Cache,
                                            deps.Recommender, deps.ForYou, *ratings);
  browse =
      std::make_unique<BrowseArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.Recommender,
                                   deps.Sonarr, deps.Radarr, *shows, *ratings, *personal);
  subtitleOptions = std::make_unique<SubtitleOptions>(*gateway, *features, deps.Store, deps.Bazarr);
  playback = std::make_unique<PlaybackArea>(*gateway, *features, deps.Emby, deps.Store, deps.Cache,
                                            deps.Sonarr, *shows, *subtitleOptions);
  subtitles = std::make_unique<SubtitlesArea>(*gateway, *features, deps.Emby, deps.Store,
                                              deps.Cache, deps.Bazarr, *subtitleOptions, *playback);
  home = std::make_unique<HomeArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.ForYou,
                                    deps.Sonarr, deps.Radarr, *shows, *ratings, *personal);
  install = std::make_unique<InstallArea>(*gateway, deps.Emby, deps.Store);
  admin = std::make_unique<AdminArea>(*gateway, *install);
}

WholeApi::~WholeApi() {
  admin.reset();
  install.reset();
  home.reset();
  subtitles.reset();
  playback.reset();
  subtitleOptions.reset();
  browse.reset();
  personal.reset();
  ratings.reset();
  shows.reset();
  auth.reset();
  status.reset();
  features.reset();
  gateway.reset();
}

platform::http::Handler WholeApi::handler() {
  RouteTable routes(*gateway);
  notBuiltRoutes(routes);
  status->routes(routes);
  auth->routes(routes);
  shows->routes(routes);
  ratings->routes(routes);
  personal->routes(routes);
  browse->routes(routes);
  playback->routes(routes);
  subtitles->routes(routes);
  home->routes(routes);
  install->routes(routes);
  admin->routes(routes);
  auto handler = routes.handler();
  routePatterns = routes.patterns();
  return handler;
}

}  // namespace halvo::api::testing
