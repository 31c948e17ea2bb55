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

// The home page's four plain lists, as fetched (Continue Watching after its merge).
struct HomeLists {
  std::vector<std::string> continueWatching;
  std::vector<std::string> nextUp;
  std::vector<std::string> favorites;
  std::vector<std::string> latestMovies;
};
// What a home miss reads for the viewer alone, whatever the Emby lists hold; read while the
// lists are on their way, so its store, Redis and Emby round trips wait under theirs. A failed
// part is logged where the page uses it.
struct HomeViewerReads {
  // The cached recommendation rows, already through the viewer's permission filter; none when
  // absent or unreadable.
  std::optional<std::vector<recommend::Row>> recommendations;
  std::optional<Result<std::vector<store::RowStat>>> rowStats;  // none without a store
  personal::RankingContext ranking;
  std::optional<Result<store::HeroPolicy>> heroPolicy;  // read only for the featured row
};
// The prepared For You rows and whether the viewer's pool is stale.
struct PreparedForYou {
  std::vector<recommend::Row> rows;
  bool stale = false;
};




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

  // --- home screen and featured row (home/home.cpp, home/hero.cpp, home/hero_admin.cpp) -------

  // GET /v1/home: the viewer's page for this television from "u:<user>:home:v4:<limit>:s<bool>:
  // r<bool>:h<bool>:d<device>" (X-Halvo-Cache hit, the stored bytes), else built from up to eight
  // fetches run side by side (miss); 502 when all four Emby lists fail; cached for HomeTTL only
  // when none of them failed.
  void handleHome(ResponseWriter& w, Request& req, store::Session session);
  // The version gates of the schedule rows and the featured row (version alone; the caller
  // checks that the service is configured).
  static bool supportsSonarrSchedule(const Request& req);
  static bool supportsRadarrSchedule(const Request& req);
  static bool supportsHomeHero(const Request& req);
  // The "Featured" row for the finished home rows, or nothing when no title qualifies. Never
  // fails: every source that fails is logged and left out.
  std::optional<recommend::Row> heroRow(const Context& ctx, const std::vector<recommend::Row>& rows,
                                        const store::Session& session, const platform::Time& now);
  // The same with the hero policy already read (a failed read counts as an empty policy).
  std::optional<recommend::Row> heroRow(const Context& ctx, const std::vector<recommend::Row>& rows,
                                        const store::Session& session, const platform::Time& now,
                                        Result<store::HeroPolicy> policy);
  // Series premieres from Sonarr, then the rows' unwatched films dated by Radarr.
  std::vector<home::HeroCandidate> heroCandidates(const Context& ctx,
                                                  const std::vector<recommend::Row>& rows,
                                                  const platform::Time& now);
  // Pinned or scheduled titles from the imported library, in the order of `ids`.
  std::vector<home::HeroCandidate> pinnedHeroCandidates(const Context& ctx,
                                                        const std::vector<std::string>& ids);
  // The home page's calls into features built elsewhere (home/home_sources.cpp). Where such a
  // feature is not built yet, the body does the least the page needs (marked there); the
  // feature puts its own call in the body when it lands.
  //
  // The viewer's part of a home miss (the hero policy only when `hero`).
  HomeViewerReads homeViewerReads(const Context& ctx, const store::Session& session, bool hero);
  // Rows after the personalisation pipeline (permission filter, engagement order, title
  // ranking, selection, shelf order, de-duplication), with the viewer's statistics and ranking
  // context as read beforehand. The last `checkedTail` rows (the recommendation rows) have
  // been through the permission filter already.
  std::vector<recommend::Row> homeRowPipeline(const Context& ctx, const store::Session& session,
                                              std::vector<recommend::Row> rows,
                                              std::size_t checkedTail,
                                              const HomeViewerReads& viewer);
  // The viewer's cached recommendation rows; nothing when absent or unreadable.
  std::optional<std::vector<recommend::Row>> homeCachedRecommendations(const Context& ctx,
                                                                       std::string_view userId);
  // Starts a background rebuild of the viewer's recommendation rows.
  void homeRefreshRecommendations(const store::Session& session);
  // External ratings added in place to the rows and the four lists.
  void homeDecorateRatings(const Context& ctx, std::vector<recommend::Row>& rows, HomeLists& lists);
  // The viewer's prepared For You rows for a viewing window of `minutes`; nothing without the
  // For You service or when its pool gave no rows; an error when it failed.
  Result<std::optional<PreparedForYou>> homePreparedForYou(const Context& ctx,
                                                           const store::Session& session,
                                                           int minutes);
  // The library payloads of `ids` with their external ratings added.
  void heroDecorateRatings(const Context& ctx, std::vector<std::string>& payloads);

  // GET /admin/api/hero/search and POST /admin/api/hero-policy (behind adminAuth).
  void handleAdminHeroSearch(ResponseWriter& w, Request& req);
  void handleAdminHeroPolicy(ResponseWriter& w, Request& req);
  // The admin view of the stored hero policy; the empty view when it cannot be read.
  HeroAdminPolicy heroAdminPolicy(const Context& ctx);
  // Clears the cached pages of every user holding a session (failures logged).
  void invalidateAllHomeCaches(const Context& ctx);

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
