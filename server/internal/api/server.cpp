// The Server's construction and the routes of the handlers it still holds.
#include "api/api.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/http/reverse_proxy.h"

namespace halvo::api {

Server::Server(Gateway& gateway, const FeatureSwitches& features, ShowsArea& shows,
               RatingsArea& ratings, PersonalArea& personal, SubtitleOptions& subtitleOptions, PlaybackArea& playback, InstallArea& install, const Deps& deps)
    : gateway_(gateway),
      features_(features),
      install_(install),
      playback_(playback),
      subtitleOptions_(subtitleOptions),
      shows_(shows),
      ratings_(ratings),
      personal_(personal),
      cfg_(gateway.cfg()),
      emby_(deps.Emby),
      store_(deps.Store),
      cache_(deps.Cache),
      recommender_(deps.Recommender),
      forYou_(deps.ForYou),
      sonarr_(deps.Sonarr),
      radarr_(deps.Radarr),
      bazarr_(deps.Bazarr),
      mdblist_(deps.MDBList),
      syncer_(deps.Syncer),
      log_(gateway.log()),
      events_(deps.Events),
      adminEvents_(deps.AdminEvents),
      scheduler_(deps.Scheduler),
      integrations_(deps.Integrations) {}

Server::~Server() { gateway_.waitBackground(); }

void Server::routes(RouteTable& r) {
  using S = Server;


  adminRoutes(r);
}

}  // namespace halvo::api
