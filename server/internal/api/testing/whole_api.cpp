/*
 * Builds every area of the HTTP API on one gateway and turns them into a single request handler.
 * The constructor creates the objects one after another, passing earlier ones by reference to the
 * later ones that use them, so they share one gateway and one set of feature switches. Moving a
 * construction above one it dereferences still compiles, but dereferences a null unique_ptr.
 * handler() then lets the areas register their routes in a fresh table, and keeps the table's
 * patterns and its two header-time callbacks in members for withDoors() and the tests.
 */
#include "api/testing/whole_api.h"

#include <utility>

#include "api/accounts/accounts_area.h"
#include "api/activity/activity_area.h"
#include "api/admin/admin_area.h"
#include "api/alerts/alerts_area.h"
#include "api/auth/auth_area.h"
#include "api/browse/browse_area.h"
#include "api/dashboard/dashboard_area.h"
#include "api/features.h"
#include "api/home/home_area.h"
#include "api/inspector/inspector_area.h"
#include "api/install/install_area.h"
#include "api/jobs/jobs_area.h"
#include "api/logins/logins_area.h"
#include "api/myshows/my_shows_area.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/playback/playback_area.h"
#include "api/prefs/prefs_area.h"
#include "api/reports/reports_area.h"
#include "api/requests/requests_area.h"
#include "api/route_table.h"
#include "api/shows/shows_area.h"
#include "api/status/status_area.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"

namespace halvo::api::testing {

// In the order of server/cmd/halvo-server/wiring.cpp.
WholeApi::WholeApi(config::Config cfg, const Deps& deps) {
  // cfg is moved from here, so nothing further down may read it. Each later object takes *gateway,
  // which is why it comes first.
  gateway = std::make_unique<Gateway>(std::move(cfg), deps);
  features = std::make_unique<FeatureSwitches>(*gateway, deps.Store);
  prefs = std::make_unique<PrefsArea>(*gateway, *features, deps.Store);
  // One count shared by auth and install: both get a reference to this same object, so it has to
  // exist before either.
  strangers = std::make_unique<StrangerCount>();
  auth = std::make_unique<AuthArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.ForYou,
                                    deps.AdminEvents, *strangers);
  shows = std::make_unique<ShowsArea>(*gateway, *features, deps.Store, deps.Cache, deps.Sonarr,
                                      deps.Radarr);
  alerts = std::make_unique<AlertsArea>(*gateway, deps.Store, deps.Cache, *shows);
  requests = std::make_unique<RequestsArea>(*gateway, deps.Store, deps.Sonarr, deps.Radarr, *shows);
  myShows = std::make_unique<MyShowsArea>(*gateway, deps.Store, deps.Sonarr, *shows);
  // Takes prefs, alerts and requests by reference, so it can only be built after all three.
  status = std::make_unique<StatusArea>(*gateway, *features, *prefs, *alerts, *requests, deps.Emby,
                                        deps.Store, deps.Cache, deps.AdminEvents);
  ratings =
      std::make_unique<RatingsArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.MDBList);
  personal = std::make_unique<PersonalArea>(*gateway, deps.Emby, deps.Store, deps.Cache,
                                            deps.Recommender, deps.ForYou, *ratings);
  browse =
      std::make_unique<BrowseArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.Recommender,
                                   deps.Sonarr, deps.Radarr, *shows, *ratings, *personal);
  // Built before playback and subtitles, which both receive this one instance. It registers no
  // routes of its own in handler().
  subtitleOptions = std::make_unique<SubtitleOptions>(*gateway, *features, deps.Store, deps.Bazarr);
  playback = std::make_unique<PlaybackArea>(*gateway, *features, deps.Emby, deps.Store, deps.Cache,
                                            deps.Sonarr, *shows, *subtitleOptions, *prefs);
  subtitles =
      std::make_unique<SubtitlesArea>(*gateway, *features, deps.Emby, deps.Store, deps.Cache,
                                      deps.Bazarr, *subtitleOptions, *playback, *prefs);
  home = std::make_unique<HomeArea>(*gateway, deps.Emby, deps.Store, deps.Cache, deps.ForYou,
                                    deps.Sonarr, deps.Radarr, *shows, *ratings, *personal);
  install = std::make_unique<InstallArea>(*gateway, deps.Emby, deps.Store, deps.Cache, *strangers);
  admin = std::make_unique<AdminArea>(*gateway, *install);
  logins = std::make_unique<LoginsArea>(*gateway, deps.Store);
  activity =
      std::make_unique<ActivityArea>(*gateway, deps.Store, deps.AdminEvents, deps.Integrations);
  reports = std::make_unique<ReportsArea>(*gateway, deps.Store);
  jobs = std::make_unique<JobsArea>(*gateway, deps.Store, deps.Scheduler, deps.Syncer, deps.ForYou);
  inspector = std::make_unique<InspectorArea>(*gateway, deps.Store, *personal);
  // Sonarr and Radarr are reduced to whether they are present: with only Radarr set, the dashboard
  // gets false, then true.
  dashboard =
      std::make_unique<DashboardArea>(*gateway, deps.Store, deps.Cache, deps.Syncer, deps.ForYou,
                                      deps.Events, deps.Sonarr != nullptr, deps.Radarr != nullptr,
                                      *features, *home, *subtitles, *ratings, deps.EngineStats);
  accounts = std::make_unique<AccountsArea>(*gateway, *auth, deps.Store, deps.Cache);
}

// The members are declared in building order, so they go in the reverse, the gateway last.
WholeApi::~WholeApi() = default;

// Until this has run, routePatterns is empty and planBody holds no function, so withDoors() would
// pass on an unset callback. A second call builds a new table and overwrites all three members.
platform::http::Handler WholeApi::handler() {
  RouteTable routes(*gateway);
  // An area left out of these calls is still built, but its routes are missing from the table.
  prefs->routes(routes);
  status->routes(routes);
  auth->routes(routes);
  shows->routes(routes);
  alerts->routes(routes);
  requests->routes(routes);
  myShows->routes(routes);
  ratings->routes(routes);
  personal->routes(routes);
  browse->routes(routes);
  playback->routes(routes);
  subtitles->routes(routes);
  home->routes(routes);
  install->routes(routes);
  admin->routes(routes);
  logins->routes(routes);
  activity->routes(routes);
  reports->routes(routes);
  jobs->routes(routes);
  inspector->routes(routes);
  dashboard->routes(routes);
  accounts->routes(routes);
  auto handler = routes.handler();
  // Read after the last area has registered, so the list covers them all, and stored in a member
  // because the table is a local that ends with this call.
  routePatterns = routes.patterns();
  planBody = routes.planBody();
  judgeHeader = routes.judge();
  return handler;
}

}  // namespace halvo::api::testing
