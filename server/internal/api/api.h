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
class PersonalArea;
class PlaybackArea;
class RatingsArea;
class ShowsArea;
class SubtitleOptions;

class Server {
 public:
  // Keeps the gateway and the shared objects it uses; does no input or output.
  Server(Gateway& gateway, const FeatureSwitches& features, ShowsArea& shows,
         RatingsArea& ratings, PersonalArea& personal, SubtitleOptions& subtitleOptions, PlaybackArea& playback, const Deps& deps);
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
  // The guard of the release upload: the plain 404 without a release publish token; 401
  // "invalid release token" unless the Authorization header (one "Bearer " removed, trimmed)
  // equals it in constant time.
  Handler releasePublishAuth(Handler next);
  // POST /admin/logout: expires both console cookies and redirects (303) to /admin/.
  void handleAdminLogout(ResponseWriter& w, Request& req);
  // Every other path under /admin/: forwarded to the admin UI service for a signed-in console
  // browser; the sign-in page otherwise; 503 (no address) or 502 (service failing) with the
  // console-unavailable page.
  void handleAdminConsole(ResponseWriter& w, Request& req);
  // The reverse proxy to HALVO_ADMIN_UI_URL, built on first use and kept for the life of the
  // process; null when the address is empty or not a URL (the latter logged once at ERROR).
  platform::http::ReverseProxy* adminUI();

  // --- installer (install/session.cpp, install/page.cpp, install/login.cpp) -------------------

  // The installer key (install/installer.h); empty without a release publish token.
  std::string installerSecret() const;
  // The installer MAC of `data` for `purpose`.
  std::string signInstallerValue(std::string_view purpose, std::string_view data) const;
  // A new session cookie value ending `lifetime` from now.
  std::string newBrowserSession(platform::Duration lifetime) const;
  // The expiry of the request's valid installer session (its first halvo_installer cookie).
  std::optional<platform::Time> installerSessionExpiry(const Request& req) const;
  bool validInstallerSession(const Request& req) const;
  // Sets a fresh 12-hour session cookie when the request's valid session has 6 hours or less
  // left; nothing otherwise.
  void renewAdminSession(ResponseWriter& w, const Request& req) const;
  // The value the halvo_admin cookie must hold: base64url of the MAC "admin" over the admin
  // token. Empty without an admin token or an installer key.
  std::string adminCookieValue() const;
  // Sets halvo_admin (path /admin, 3650 days, HttpOnly, SameSite Strict, Secure when the
  // request came over https as X-Forwarded-Proto says).
  void setAdminTokenCookie(ResponseWriter& w, const Request& req) const;
  // The download token of a release file name (empty without a key or for another name), and
  // "/updates/<name>?access=<token>" (empty without a token).
  std::string releaseAccessToken(std::string_view fileName) const;
  std::string signedReleasePath(std::string_view fileName) const;
  // A valid installer session, or an `access` query value (trimmed) equal to the file's token.
  bool allowedReleaseDownload(const Request& req, std::string_view fileName) const;

  // GET /, /install, /install/: the install page for a signed-in browser, else the sign-in.
  void handleInstallPage(ResponseWriter& w, Request& req);
  // POST /install/login: the Emby user's name and password checked at Emby (and the admin token
  // for a console destination), then a session cookie and a 303 to the destination.
  void handleInstallLogin(ResponseWriter& w, Request& req);
  // POST /install/logout: expires the session cookie; 303 to /install.
  void handleInstallLogout(ResponseWriter& w, Request& req);
  // GET /robots.txt.
  void handleRobots(ResponseWriter& w, Request& req);
  void renderInstallPage(ResponseWriter& w, Request& req, std::string_view message, int status);
  void renderAccessLogin(ResponseWriter& w, Request& req, std::string_view message, int status,
                         std::string_view destination);

  // --- releases (install/release.cpp, install/download.cpp) -----------------------------------

  // POST /admin/api/release (behind releasePublishAuth): stores a signed APK under its version
  // and points the update policy at it; 201 with the policy.
  void handleReleasePublish(ResponseWriter& w, Request& req);
  // GET /updates/latest.apk: the current release, for a signed-in browser only.
  void handleLatestReleaseDownload(ResponseWriter& w, Request& req);
  // GET /updates/{filename}: a release by name, with a session or the file's download token.
  void handleReleaseDownload(ResponseWriter& w, Request& req);

 private:
  Gateway& gateway_;
  const FeatureSwitches& features_;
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
  // Publications run one at a time, so two of one version cannot interleave.
  std::mutex releasePublishMu_;


};


}  // namespace halvo::api
