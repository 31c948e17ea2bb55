// The handlers of the HTTP API not yet moved into an area of their own: one Server object
// standing on the Gateway (gateway.h), registering its routes through routes(). Each area that
// moves out takes its handlers and its state with it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "airing/calendar.h"
#include "airing/rows.h"
#include "airing/series_index.h"
#include "api/deps.h"
#include "api/gateway.h"
#include "api/browse/browse.h"
#include "api/features.h"
#include "api/locked_value.h"
#include "api/maintenance.h"
#include "api/playback/markers.h"
#include "api/personal/ratings_state.h"
#include "api/playback/playback.h"
#include "api/personal/rows.h"
#include "api/playback/trailers.h"
#include "api/revocations.h"
#include "api/subtitles/admin_settings.h"
#include "api/subtitles/candidates.h"
#include "api/subtitles/fix.h"
#include "api/subtitles/providers.h"
#include "appupdate/policy.h"
#include "emby/playback.h"
#include "home/hero.h"
#include "home/hero_admin.h"
#include "config/config.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/http/client.h"
#include "platform/http/types.h"
#include "playback/reports.h"
#include "playback/subtitles.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"
#include "store/analytics.h"
#include "store/login_events.h"
#include "store/service_documents.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "subsync/subtitles.h"
#include "trickplay/bif.h"
#include "trickplay/jpeg.h"

// Shared objects built by start-up. Those of subsystems not built yet are only declared here;
// their pointers stay null until those subsystems exist.
namespace halvo::store {
class Store;
}
namespace halvo::cache {
class Cache;
}
namespace halvo::emby {
class Client;
struct Credentials;
}  // namespace halvo::emby
namespace halvo::recommend {
class Engine;
struct Item;
}
namespace halvo::foryou {
class Service;
}
namespace halvo::bazarr {
class Client;
}
namespace halvo::mdblist {
class Client;
}
namespace halvo::logging {
class Buffer;
}
namespace halvo::adminevents {
class Bus;
}
namespace halvo::scheduler {
class Scheduler;
}
namespace halvo::integrations {
class Dispatcher;
}
namespace halvo::library {
struct Result;
}
namespace halvo::platform::http {
class ReverseProxy;
}

namespace halvo::api {

class RouteTable;
class InstallArea;
class PersonalArea;
class PlaybackArea;
class RatingsArea;
class ShowsArea;
class SubtitleOptions;

class Server {
 public:
  // Keeps the gateway and the shared objects it uses; does no input or output.
  Server(Gateway& gateway, const FeatureSwitches& features, ShowsArea& shows,
         RatingsArea& ratings, PersonalArea& personal, SubtitleOptions& subtitleOptions, PlaybackArea& playback, InstallArea& install, const Deps& deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Waits for the book-keeping jobs handlers started (they use this object).
  ~Server();

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- admin router and console (admin/admin_router.cpp, admin/console.cpp) ------------------------

  // The handler of every request under /admin/ (any method, the full path): the admin API's
  // endpoints behind adminAuth, the release upload behind releasePublishAuth, 404 {"error":"no
  // such admin route"} for anything else under /admin/api/, POST /admin/logout, and the console
  // front end for every other path. With no admin token configured, every path but the release
  // upload answers the plain 404. Registered once by routes.
  void adminRoutes(RouteTable& r);
  // The admin guard around one endpoint: the plain 404 without a configured admin token. A
  // token in the Authorization header (trimmed, one "Bearer " removed, trimmed again) must
  // equal the admin token (constant time); without one, the halvo_admin cookie must hold the
  // admin cookie value and the request a valid installer session, which is then renewed when
  // the operator is present. Otherwise 401 "invalid admin token".
  Handler adminAuth(Handler next);
  // POST /admin/logout: expires both console cookies and redirects (303) to /admin/.
  void handleAdminLogout(ResponseWriter& w, Request& req);
  // Every other path under /admin/: forwarded to the admin UI service for a signed-in console
  // browser; the sign-in page otherwise; 503 (no address) or 502 (service failing) with the
  // console-unavailable page.
  void handleAdminConsole(ResponseWriter& w, Request& req);
  // The reverse proxy to HALVO_ADMIN_UI_URL, built on first use and kept for the life of the
  // process; null when the address is empty or not a URL (the latter logged once at ERROR).
  platform::http::ReverseProxy* adminUI();

 private:
  Gateway& gateway_;
  const FeatureSwitches& features_;
  InstallArea& install_;
  PlaybackArea& playback_;
  SubtitleOptions& subtitleOptions_;
  ShowsArea& shows_;
  RatingsArea& ratings_;
  PersonalArea& personal_;
  const config::Config& cfg_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  recommend::Engine* recommender_;
  foryou::Service* forYou_;
  sonarr::Client* sonarr_;
  radarr::Client* radarr_;
  bazarr::Client* bazarr_;
  mdblist::Client* mdblist_;
  SyncerHandle* syncer_;
  const logging::Logger& log_;
  logging::Buffer* events_;
  adminevents::Bus* adminEvents_;
  scheduler::Scheduler* scheduler_;
  integrations::Dispatcher* integrations_;


  // The console proxy, built once by adminUI().
  std::once_flag adminUIOnce_;
  std::unique_ptr<platform::http::ReverseProxy> adminUIProxy_;


};


}  // namespace halvo::api
