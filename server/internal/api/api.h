// The gateway's HTTP API: the Server object every handler of the device API, the admin API and
// the installer is an operation of, the route table, and the request pipeline around it
// (request log line, maintenance gate, session layer, update gate).
//
// Start-up builds one Server with New, loads the update policy (LoadUpdatePolicy), starts
// WatchUpdatePolicy on a thread of its own, then calls Routes once and serves the handler it
// returns. The route tree is never changed afterwards; every field handed in through Deps is
// only read, so any number of request threads use the Server at once. State that changes at
// run time (the cached update policy, the maintenance state, Emby's reachability) sits behind a
// lock owned by the field that holds it.
//
// Handler shapes:
//   - a plain handler:          void(ResponseWriter&, Request&)
//   - an authenticated handler: void(ResponseWriter&, Request&, store::Session), registered
//     behind authed(), which hands it a copy of the caller's session.
// A handler writes its whole answer through the writers of respond.h (writeJSON, writeRaw,
// writeError, writeUpstreamError) and logs through loggerFor(req.ctx()).
//
// Adding a handler to a route: every route is registered in Routes (api.cpp) already; a route
// whose handler is not written yet points at a placeholder that answers 501
// {"error":"not implemented"} behind the route's own layers: `todo` (notImplementedAuthed,
// behind authed) on the device routes and /v1/status, `later` (notImplemented) on the plain
// routes, and the placeholder lambda behind requireSupportedClient on sign-in. Declare the
// handler below, define it in the feature's own file, and put it in the placeholder's place on
// its line of the table: dev("GET /v1/home", &Server::handleHome), or
// outer->handle("GET /healthz", plain(&Server::handleHealth)). The admin API's routes live in
// adminRoutes (admin/admin_router.cpp), each behind adminAuth; endpoints not written yet still point
// at notImplemented there.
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
#include "api/background.h"
#include "api/browse/browse.h"
#include "api/emby_health.h"
#include "api/locked_value.h"
#include "api/maintenance.h"
#include "api/playback/markers.h"
#include "api/personal/ratings_state.h"
#include "api/playback/playback.h"
#include "api/personal/rows.h"
#include "api/playback/trailers.h"
#include "api/revocations.h"
#include "api/touches.h"
#include "api/status_sources.h"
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

namespace browse {
struct SeasonFinaleResponse;
}

using platform::Context;
using platform::Error;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseWriter;
using platform::Result;
using platform::Status;

// The library importer as the API sees it (whether an import runs; start one). Defined in
// api/syncer.h.
class SyncerHandle;

// The handler of an authenticated route: it receives its own copy of the caller's session.
using AuthedFunc = std::function<void(ResponseWriter&, Request&, store::Session)>;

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

// What start-up hands to New: one field per shared object. Store, Cache and Emby are always
// present in a running gateway; ForYou, Sonarr, Radarr, Bazarr and MDBList are null when their
// service is not configured. Nothing here is owned by the Server.
struct Deps {
  emby::Client* Emby = nullptr;
  store::Store* Store = nullptr;
  cache::Cache* Cache = nullptr;
  recommend::Engine* Recommender = nullptr;
  foryou::Service* ForYou = nullptr;
  sonarr::Client* Sonarr = nullptr;
  radarr::Client* Radarr = nullptr;
  bazarr::Client* Bazarr = nullptr;
  mdblist::Client* MDBList = nullptr;
  SyncerHandle* Syncer = nullptr;
  logging::Logger Log;
  logging::Buffer* Events = nullptr;
  adminevents::Bus* AdminEvents = nullptr;
  scheduler::Scheduler* Scheduler = nullptr;
  integrations::Dispatcher* Integrations = nullptr;
  // The current time; the wall clock when empty (tests give a clock of their own).
  std::function<platform::Time()> Now;
};

// The app protocol this gateway serves.
inline constexpr int kServerProtocol = 1;

// The in-memory copy of the update policy document. Holds the zero Policy (not enabled) until
// the first load.
using UpdatePolicyCache = LockedValue<appupdate::Policy>;

class Server {
 public:
  // New: keeps a copy of the configuration and the shared objects; does no input or output.
  Server(config::Config cfg, Deps deps);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Waits for the book-keeping jobs handlers started (each bounded by its own time limit).
  ~Server();

  // The complete request handler: the request-logging layer around the outer router, which
  // holds every route of the system. Call once; the handler keeps the route tree alive and
  // refers to this Server, which must outlive it.
  Handler Routes();

  // --- request pipeline (api.cpp, logcontext.cpp) ---------------------------------------------

  // Writes one "request" line per request after `next` returns (none for /admin/api/events).
  Handler withLogging(Handler next);
  // The logger for work done on behalf of the request whose context this is: the shared logger
  // with the request's "component", "user", "device" and "client" (each only when known).
  logging::Logger loggerFor(const Context& ctx) const;

  // --- answers (respond.cpp) ------------------------------------------------------------------

  // Answers a failed upstream call: 499 when the client went away (DEBUG line), Emby's 401/403,
  // 404 and 429 mapped (no line), else 502 with `message` (ERROR line with `message`).
  void writeUpstreamError(const Context& ctx, ResponseWriter& w, const Error& err,
                          std::string_view message) const;

  // --- sessions (sessions.cpp) ----------------------------------------------------------------

  // The session of a gateway token: from its Redis copy when that reads, else from the store
  // (ErrNotFound of the store when unknown; other store failures as they come), after which the
  // copy is written and the row touched.
  Result<store::Session> sessionFor(const Context& ctx, std::string_view token) const;
  // Writes the session's Redis copy (the Emby token sealed) for SessionTTL, or the default
  // lifetime when the setting is not positive. Failures leave Redis as it was, unreported.
  void cacheSession(const Context& ctx, const store::Session& session) const;
  // SessionTTL, or the default lifetime when the setting is not positive.
  platform::Duration sessionCopyLifetime() const;
  // The session layer of an authenticated route: 401 "missing token" / "invalid token", 500
  // "session lookup failed", the client identity merged, the viewer named in the request log,
  // the update gate (sign-out with 401 and X-Halvo-Update-Required), then the handler.
  Handler authed(AuthedFunc next);
  Handler authed(void (Server::*next)(ResponseWriter&, Request&, store::Session));
  // Names the viewer in the request log when a valid token comes along; never answers itself.
  Handler identifyOptionalSession(Handler next);
  // Merges the app's announced version, protocol and capabilities into the session, writing a
  // change to the store and the Redis copy, and fills in the request's version and protocol
  // headers from the session when the app sent none.
  store::Session captureClientIdentity(Request& req, store::Session session) const;
  // Deletes the Redis copy of a session that has ended. True when the copy is known gone (or
  // there is no cache); false when Redis could not be reached: the deletion is then retried in
  // the background until Redis takes it or the copy has expired, and until then sessionFor
  // ignores the copy (PendingRevocations).
  bool dropSessionCopy(const Context& ctx, std::string_view tokenHash);
  // Takes back the copies an earlier process could not delete (kept in the store), so they are
  // neither trusted nor left behind. Called at start; until it has succeeded (the session layer
  // also tries it) no copy is trusted. The store's error is returned.
  Status LoadPendingRevocations(const Context& ctx);
  // A context for one store call on a request's path: the request's, limited to
  // kStoreCallTimeout, so a database that stops answering fails the request with its handler's
  // error instead of holding it.
  platform::CancelScope storeCall(const Context& ctx) const { return ctx.withTimeout(kStoreCallTimeout); }
  static constexpr auto kStoreCallTimeout = std::chrono::seconds(5);
  // The limit of a book-keeping write that outlives the request that asked for it.
  static constexpr auto kBookkeepingLimit = std::chrono::seconds(5);

  // --- app update (update.cpp) ----------------------------------------------------------------

  // Reads the update policy from the store into the cache; a store error is returned and the
  // cached copy kept.
  Status LoadUpdatePolicy(const Context& ctx);
  // Reloads the policy every `interval` until the context ends (first reload one interval after
  // the call); a failed reload logs WARN "update policy refresh failed".
  void WatchUpdatePolicy(const Context& ctx, platform::Duration interval);
  // The decision for the request's own app version under the cached policy.
  appupdate::Decision updateDecision(const Request& req) const;
  // The sign-in gate: 426 with the decision and X-Halvo-Update-Required for an app below the
  // retire floor; otherwise `next`.
  Handler requireSupportedClient(Handler next);
  // GET /v1/update.
  void handleUpdate(ResponseWriter& w, Request& req);

  // --- announcements (announce.cpp) -----------------------------------------------------------

  // Publishes "server.started" on the admin event bus ("Halvo server started", "The gateway is
  // running version <version>.", actor "halvo-server", link "/admin", metadata {"version"}) on a
  // context of its own. Nothing without a bus; never fails.
  void AnnounceServerStart(std::string_view version);

  // --- housekeeping (housekeeping.cpp) --------------------------------------------------------

  // Registers the eight built-in housekeeping tasks (housekeeping.h) with `scheduler`, their
  // bodies reaching this server's store and cache and its AnalyticsRetention and
  // SessionIdleExpiry. Called once at start-up, before the scheduler starts.
  void RegisterHousekeeping(scheduler::Scheduler& scheduler);

  // --- sign-in and devices (auth.cpp) ---------------------------------------------------------

  // POST /v1/auth/login: signs the television in at Emby with the typed user name and password
  // and answers a new gateway token; a same-named device of the user is superseded.
  void handleLogin(ResponseWriter& w, Request& req);
  // POST /v1/auth/logout: ends the caller's session and clears the user's cached pages.
  void handleLogout(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/auth/session: whom the token signs in as (an empty "token").
  void handleSession(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/auth/devices: the user's signed-in televisions, the caller's marked "current".
  void handleDevices(ResponseWriter& w, Request& req, store::Session session);
  // PUT /v1/auth/devices/{deviceID}: renames one of the user's televisions.
  void handleRenameDevice(ResponseWriter& w, Request& req, store::Session session);
  // DELETE /v1/auth/devices/{deviceID}: signs another of the user's televisions out.
  void handleDeleteDevice(ResponseWriter& w, Request& req, store::Session session);

  // After a sign-in deleted same-named devices of the user: drops their cached session copies
  // and, for each device id that no session of any user still holds, retires it at Emby and
  // deletes its version history. Failures are only logged.
  void retireSupersededDevices(const Context& ctx,
                               const std::vector<store::SupersededDevice>& devices);
  // Deletes Emby's registrations of a device id with the gateway's service credentials; does
  // nothing without an Emby client, HALVO_SYNC_API_KEY or a device id. Failures are logged.
  // The caller makes sure no other session still uses the device id.
  void retireEmbyDevice(const Context& ctx, std::string_view deviceId);

  // --- sign-in history (login_audit.cpp) ------------------------------------------------------

  // Writes one sign-in attempt to the history on a job of its own (5 s limit, not cancelled
  // with the request) and returns at once. Empty address, client version and protocol are
  // filled from the request; an empty method is "password". Nothing without a store; a failed
  // write logs WARN "login not recorded".
  void recordLogin(const Request& req, store::LoginEvent event);

  // --- feature flags and remote configuration (features.cpp, remote_config.cpp) ---------------

  // The stored feature policy; the default policy without a store or after a failed read
  // (WARN "feature policy unavailable; using safe defaults").
  store::FeaturePolicy currentFeaturePolicy(const Context& ctx) const;
  // The server's own test of a flag: false for an unknown key; else the stored policy judged
  // for the server's protocol, without capabilities.
  bool featureEnabled(const Context& ctx, std::string_view key) const;
  // GET /v1/features.
  void handleFeatures(ResponseWriter& w, Request& req, store::Session session);
  // POST /admin/api/features (registered by the admin router behind its authentication).
  void handleAdminFeaturePolicy(ResponseWriter& w, Request& req);
  // GET /v1/config: the remote configuration document with its entity tag (304 on a match).
  void handleRemoteConfig(ResponseWriter& w, Request& req);

  // --- health, maintenance and status (health.cpp, maintenance.cpp, emby_health.cpp) ---------

  // GET /healthz: always 200, touches nothing.
  void handleHealth(ResponseWriter& w, Request& req);
  // GET /readyz: pings PostgreSQL, Redis and Emby within 3 s; 503 when PostgreSQL or Redis
  // failed. The body names each check "ok" or a generic failure text; the cause is logged.
  void handleReady(ResponseWriter& w, Request& req);
  // GET /v1/status: what the television polls (maintenance, alerts, compatibility, flags, Emby
  // reachability, preference revision, theme, request permission). Always 200.
  void handleServiceStatus(ResponseWriter& w, Request& req, store::Session session);

  // The gate in front of the device router: 503 with Retry-After: 300 while maintenance is on.
  Handler maintenanceGate(Handler next);
  // Reads the maintenance document into the in-memory state; a store error is returned and the
  // state kept. Logs WARN "starting in maintenance mode" whenever the loaded document is on.
  Status LoadMaintenance(const Context& ctx);
  // Reloads the maintenance state every `interval` until the context ends (first reload one
  // interval after the call); a failed reload logs WARN "maintenance refresh failed".
  void WatchMaintenance(const Context& ctx, platform::Duration interval);
  // Probes Emby every `interval` (5 s limit each) until the context ends, recording each result
  // in the reachability state, and announces an outage at the third failed probe in a row and
  // the recovery at the next success. Returns at once, leaving the state unmonitored, when the
  // interval is not positive or there is no Emby client.
  void WatchEmbyReachability(const Context& ctx, platform::Duration interval);

  // --- owned by features not built yet (status_sources.cpp) ------------------------------------
  //
  // Each gives what that feature gives while it is absent or has nothing to say; the feature
  // replaces the body when it is built.

  // The live published client alerts (none until the alert store exists).
  std::vector<ClientAlert> publishedAlerts(const Context& ctx) const;
  // Alerts for episodes that just aired (none without a Sonarr client).
  std::vector<ClientAlert> sonarrAiredAlerts(const Context& ctx) const;
  // Publishes a client alert for `window` (not stored until the alert store exists).
  void publishAlert(const Context& ctx, const ClientAlert& alert, platform::Duration window);
  // The viewer's stored preference revision (0 until viewer preferences exist).
  std::int64_t preferenceRevisionFor(const Request& req, const store::Session& session) const;
  // The viewer's resolved theme as the status summarises it (empty until themes exist).
  ThemeStatus themeStatusFor(const Context& ctx, const store::Session& session) const;
  // Whether the viewer may make media requests: a store, Sonarr or Radarr, and the user among
  // the request policy's allowed users (a failed policy read: ERROR "request policy read
  // failed", false).
  bool requestAllowed(const Request& req, const store::Session& session) const;
  // Marks the viewer's For You pool for a rebuild and starts one in the background (nothing
  // without the For You service). personal/for_you_marks.cpp.
  void markForYouDirty(const Context& ctx, const store::Session& session);
  // Called after every successful library import with its counts: raises the television's
  // "titles added or updated" alert (nothing until client alerts exist).
  void AnnounceLibrarySync(const Context& ctx, const library::Result& result);

  // --- Sonarr and Radarr (shows/catalogues.cpp, shows/schedule_rows.cpp, shows/calendar.cpp) --
  //
  // Every view of the two services is read through Redis and, on a miss, fetched under one of
  // three locks after a second cache read, so a burst of misses makes one call per service and
  // view; cache hits take no lock. sonarrMu_ guards the Sonarr calendar fetches (home row,
  // pre-roll, calendar months), sonarrSeriesMu_ the series list, radarrMu_ the Radarr calendar
  // and the film list. Service failures are returned and never cached; failed cache reads count
  // as misses and failed cache writes only log a warning.

  // The current time (Deps::Now, else the wall clock).
  platform::Time now() const;

  // Every series Sonarr manages, from "sonarr:series:v1" (HALVO_SONARR_TTL) or Sonarr;
  // "sonarr: not configured" without a Sonarr client.
  Result<std::vector<sonarr::Series>> sonarrSeriesCatalogue(const Context& ctx);
  // Every film Radarr manages, from "radarr:movies:v1" (HALVO_RADARR_TTL) or Radarr; "radarr:
  // not configured" without a Radarr client.
  Result<std::vector<radarr::Movie>> radarrMovieCatalogue(const Context& ctx);
  // The cached lists; nothing on a miss, a failed read, an undecodable value or null.
  std::optional<std::vector<sonarr::Series>> cachedSonarrSeries(const Context& ctx) const;
  std::optional<std::vector<radarr::Movie>> cachedRadarrMovies(const Context& ctx) const;
  // The imported library's series by normalised title and year; nothing without a store or when
  // the store cannot be read (WARN "emby series index unavailable for schedule row").
  std::optional<airing::SeriesIndex> embySeriesIndex(const Context& ctx) const;

  // "Shows airing in the next 5 days", cached per local date under "sonarr:calendar:v4:<date>";
  // nothing (and no error) without a Sonarr client.
  Result<std::optional<airing::Row>> sonarrAiringTodayRow(const Context& ctx);
  // "Upcoming Movie releases", cached per local date under "radarr:calendar:v3:<date>";
  // nothing without a Radarr client.
  Result<std::optional<airing::Row>> radarrUpcomingMoviesRow(const Context& ctx);
  // A cached row; nothing on a miss, a failed read or an undecodable value.
  std::optional<airing::Row> cachedScheduleRow(const Context& ctx, std::string_view key) const;

  // Today's (at most 4) and this week's (at most 6) episodes, cached per local date under
  // "sonarr:preroll:v2:<date>". Needs a Sonarr client.
  Result<airing::PrerollSchedule> sonarrPrerollSchedule(const Context& ctx);
  // GET /v1/preroll: always 200; the empty schedule without Sonarr or when it fails (WARN
  // "preroll schedule unavailable").
  void handlePreroll(ResponseWriter& w, Request& req, store::Session session);

  // One calendar month (its first instant in the household zone), cached under
  // "sonarr:calendar:month:v2:<month>". Needs a Sonarr client.
  Result<airing::CalendarResponse> sonarrCalendarMonth(const Context& ctx,
                                                       const platform::Time& month,
                                                       const platform::Time& now);
  // A cached month; the current month's document counts as a miss once "today" has moved on.
  std::optional<airing::CalendarResponse> cachedCalendar(const Context& ctx, std::string_view key,
                                                         const platform::Time& now) const;
  // GET /v1/calendar?month=YYYY-MM: the month's grid and episodes; 400 "invalid month"; the
  // empty calendar without Sonarr or with the "tv_calendar" flag off (nothing read then).
  void handleCalendar(ResponseWriter& w, Request& req, store::Session session);

  // --- playback (playback/) ------------------------------------------------------------------
  //
  // Preparing a title for the television and the reports while it plays; every Emby call is
  // made as the viewer.

  // GET /v1/items/{id}/playback (playback/playback.cpp): play method, address, subtitle tracks
  // with the one to switch on, pre-roll and the playback switches; a series plays its Next Up
  // or first episode.
  void handlePlayback(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/items/{id}/next (playback/next.cpp): the episode after this one, resolved the same
  // way, with its Emby item.
  void handleNextEpisode(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/playback/{phase} (playback/reports.cpp): "started", "progress" or "stopped"
  // forwarded to Emby; "stopped" clears the viewer's pages; past half an episode of a show
  // Sonarr calls continuing, the show is followed.
  void handlePlaybackReport(ResponseWriter& w, Request& req, store::Session session);

  // The feature policy read once (the default after a failed read, as featureEnabled has it).
  ServerFeatures serverFeatures(const Context& ctx) const;
  // The session's capabilities, HEVC left out while "hevc_direct_play" is off.
  emby::PlaybackCapabilities effectivePlaybackCapabilities(const Context& ctx,
                                                           const store::Session& session) const;
  // One PlaybackInfo call for `itemId`: its first media source's subtitle tracks merged with
  // the stored ones, the play method and address (a transcode when forced or when a subtitle
  // is to be burnt in). Never fails: when Emby fails (WARN "could not load subtitle metadata")
  // or offers no media source, no tracks, the item id as media source, "DirectPlay" and no
  // address.
  PlaybackResolution playbackSubtitles(const Context& ctx, const emby::Credentials& cred,
                                       std::string_view itemId, std::int64_t startTicks,
                                       std::optional<int> subtitleIndex, bool forceTranscode,
                                       const emby::PlaybackCapabilities& caps) const;
  // The Emby client is there and the feature is on.
  bool trickplayEnabled(const Context& ctx) const;
  bool skipIntroEnabled(const Context& ctx) const;
  bool endCreditsEnabled(const Context& ctx) const;
  // Titles of the items lately resolved for playback, for the report logs.
  playback::PlaybackTitles& playbackTitles() { return playbackTitles_; }

  // --- subtitles (subtitles/) -----------------------------------------------------------------

  // GET /v1/subtitles/{file} (subtitles/stored.cpp): a stored subtitle file by its id, with its
  // format's MIME type; 404 "unknown subtitle" for anything else.
  void handleStoredSubtitle(ResponseWriter& w, Request& req, store::Session session);
  // The item's stored files as tracks (none without a store, or when the store fails: WARN
  // "stored subtitles unavailable").
  std::vector<playback::PlayableSubtitle> storedSubtitlesFor(const Context& ctx,
                                                             std::string_view itemId) const;
  // A timing repair is possible: a store, and a track with a reference to time against.
  bool subtitleFixAvailable(const std::vector<playback::PlayableSubtitle>& tracks) const;
  // The stored subtitle policy; the defaults without a store or when it cannot be read (WARN
  // "subtitle policy unavailable; using defaults"). Never logged: it holds credentials.
  store::SubtitlePolicy subtitlePolicy(const Context& ctx) const;
  // The subtitle services this request may use (subtitles/sources.cpp): none while
  // "subtitle_download" is off; Bazarr with a client and the policy's switch; OpenSubtitles
  // with the switch and a key.
  SubtitleSources subtitleSources(const Context& ctx) const;
  SubtitleSources subtitleSources(const Context& ctx, const ServerFeatures& features) const;
  bool subtitleDownloadAvailable(const Context& ctx) const { return subtitleSources(ctx).any(); }

  // --- subtitle providers, search, download and repair (subtitles/) ---------------------------
  //
  // Every Emby call here is made as the viewer, so Emby's permissions apply. bazarrMu_ is held
  // across a Bazarr catalogue fetch (one at a time in the process); openSubtitlesMu_ only while
  // comparing credentials and building a client, never across a call. The two are never held
  // together.

  // The OpenSubtitles client for the stored credentials (subtitles/providers.cpp): null while
  // OpenSubtitles is off or has no key; the held one while the credentials' fingerprint is
  // unchanged, else a new one in its place (calls using the old one finish with it).
  std::shared_ptr<opensubtitles::Client> openSubtitlesClient(const Context& ctx);
  // What the item is for the active services: a Bazarr film or episode (a failure there is a
  // DEBUG "no bazarr target") and an OpenSubtitles query. Emby's failure unchanged; "unreadable
  // item from emby: <cause>"; "subtitles cannot be fetched for a \"<type>\"" for anything but a
  // film or an episode; "no subtitle provider can identify \"<name>\"" when neither service can.
  Result<SubtitleTarget> resolveSubtitleTarget(const Context& ctx, const emby::Credentials& cred,
                                               std::string_view itemId, SubtitleSources sources);
  // The item's Bazarr film or episode: Emby's or Bazarr's failure, or "no bazarr series for
  // \"<name>\"", "no bazarr episode for \"<name>\" S01E02", "no bazarr movie for \"<name>\"".
  Result<BazarrTarget> resolveBazarrTarget(const Context& ctx, const emby::Credentials& cred,
                                           std::string_view itemId);
  // The production year of an episode's series; 0 when anything fails.
  std::int64_t seriesYear(const Context& ctx, const emby::Credentials& cred,
                          std::string_view episodeJSON);
  // The item's Emby "ProviderIds"; nothing when Emby fails.
  std::optional<std::map<std::string, std::string>> itemProviderIDs(
      const Context& ctx, const emby::Credentials& cred, std::string_view itemId);
  // The subtitles Bazarr offers for the film or episode.
  Result<std::vector<bazarr::Subtitle>> searchBazarr(const Context& ctx, const BazarrTarget& target);
  // Bazarr's catalogues, cached under "bazarr:movies", "bazarr:series" and
  // "bazarr:episodes:<series id>" for HALVO_BAZARR_TTL; a failed Redis write is a WARN "bazarr
  // cache write failed"; Bazarr's failure is returned and nothing cached.
  Result<std::vector<bazarr::Movie>> bazarrMovies(const Context& ctx);
  Result<std::vector<bazarr::Series>> bazarrSeries(const Context& ctx);
  Result<std::vector<bazarr::Episode>> bazarrEpisodes(const Context& ctx, std::int64_t seriesId);

  // GET /v1/items/{id}/subtitles/search (subtitles/search.cpp): both services asked at once,
  // the offers ranked and cut to twelve; a service's failure is logged, never an error status.
  void handleSubtitleSearch(ResponseWriter& w, Request& req, store::Session session);
  // One search task per active service that can identify the target, on the request's context;
  // their offers in order of arrival, and their failures.
  ProviderSubtitles providerSubtitles(const Context& ctx, SubtitleSources sources,
                                      const SubtitleTarget& target, std::string_view language);

  // POST /v1/items/{id}/subtitles/download (subtitles/download.cpp): the picked subtitle fetched
  // and the tracks listed again; after a Bazarr download Emby is asked to refresh the item and
  // the listing waits kEmbyRefreshWait (a viewer leaving meanwhile gets no answer).
  void handleSubtitleDownload(ResponseWriter& w, Request& req, store::Session session);
  static constexpr auto kEmbyRefreshWait = std::chrono::milliseconds(1500);
  // By the candidate's source: "" or "bazarr", "opensubtitles", else "unknown subtitle source
  // \"<source>\"".
  Result<FetchedSubtitle> fetchSubtitle(const Context& ctx, const emby::Credentials& cred,
                                        std::string_view itemId, const SubtitleTarget& target,
                                        const SubtitleCandidate& candidate);
  Result<FetchedSubtitle> fetchFromBazarr(const Context& ctx, const emby::Credentials& cred,
                                          std::string_view itemId, const SubtitleTarget& target,
                                          const SubtitleCandidate& candidate);
  // Downloads the file and stores it as "gw:<item>:<language>:<variant>" (a second download of
  // the same item, language and variant replaces the first).
  Result<FetchedSubtitle> fetchFromOpenSubtitles(const Context& ctx, std::string_view itemId,
                                                 const SubtitleCandidate& candidate);

  // POST /v1/items/{id}/subtitles/fix (subtitles/fix.cpp): a refusal of the alignment is a 200
  // with its sentence; 503 without a store.
  void handleSubtitleFix(ResponseWriter& w, Request& req, store::Session session);
  // Reads and parses the target, picks a reference, aligns, and stores a corrected copy when
  // the result is a correction. The reference choice's refusals are ErrNoAlignment too.
  Result<SubtitleFixOutcome> fixSubtitleTiming(const Context& ctx, const emby::Credentials& cred,
                                               std::string_view itemId,
                                               std::string_view mediaSourceId,
                                               const playback::PlayableSubtitle& target,
                                               const std::vector<playback::PlayableSubtitle>& tracks);
  // The first reference candidate that reads and parses to at least 20 cues.
  struct ReferenceSubtitle {
    std::vector<subsync::Cue> cues;
    playback::PlayableSubtitle track;
  };
  Result<ReferenceSubtitle> referenceTrack(const Context& ctx, const emby::Credentials& cred,
                                           std::string_view itemId, std::string_view mediaSourceId,
                                           const playback::PlayableSubtitle& target,
                                           const std::vector<playback::PlayableSubtitle>& tracks);
  // A track's file: a stored one from the store, else Emby's stream of that index as SubRip
  // ("subtitle id \"<id>\" is not an Emby stream index" for anything else).
  Result<std::string> subtitleContent(const Context& ctx, const emby::Credentials& cred,
                                      std::string_view itemId, std::string_view mediaSourceId,
                                      const playback::PlayableSubtitle& track);

  // The admin view of the subtitle settings (subtitles/admin_settings.cpp); also the admin
  // status answer's "subtitles". A failed statistics read is a WARN "downloaded subtitle stats
  // failed" with nothing stored shown.
  SubtitleAdminSettings subtitleAdminSettings(const Context& ctx);
  // POST /admin/api/subtitle-settings: "clear-stored" removes every stored subtitle; anything
  // else saves the switches and credentials. Answers the view afresh.
  void handleAdminSubtitleSettings(ResponseWriter& w, Request& req);
  // POST /admin/api/subtitle-test: {"results": [...]}, Bazarr first, each configured provider
  // pinged; always 200.
  void handleAdminSubtitleTest(ResponseWriter& w, Request& req);

  // --- owned by the viewer preferences, not built yet (playback/seams.cpp) ---------------------

  // The viewer's subtitle preference. Until viewer preferences exist: the preference
  // catalogue's defaults, subtitles on in no particular language ("auto").
  SubtitlePreference subtitlePreferenceFor(const Context& ctx, const store::Session& session) const;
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
  // Of `ids`, those the viewer's own Emby account lists as films or series, asked 100 at a
  // time with `query`'s parameters beside the ids; an error when any query fails.
  Result<std::unordered_set<std::string>> viewerVisibleTitles(const Context& ctx,
                                                               const store::Session& session,
                                                               const std::vector<std::string>& ids,
                                                               platform::http::Values query) const;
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

  // --- personalisation (personal/) --------------------------------------------------------------
  //
  // The row personalisation pipeline (pipeline.cpp; rows.h has its plain steps). Every step
  // takes and gives the rows whole and never changes a row's id, title or kind.

  // Leaves in each candidate row (personal::isCandidateRow) only the Movie and Series titles
  // the viewer's own Emby account can see: one Emby query per 100 candidate ids, none without
  // candidates. Fails closed: when any query fails every candidate row is emptied (WARN
  // "recommendation permission check failed; hiding candidates"); other rows are untouched.
  std::vector<recommend::Row> filterRecommendationPermissions(const Context& ctx,
                                                              const store::Session& session,
                                                              std::vector<recommend::Row> rows) const;
  // The viewer's ranking context; never fails (see personal::RankingContext).
  personal::RankingContext rankingContext(const Context& ctx, std::string_view embyUserID) const;
  // The ranker's tunings: the defaults overlaid with HALVO_RECOMMENDATION_WEIGHTS.
  recommend::WeightedConfig weightedConfig() const;
  // Re-ranks every row but "continue" with the weighted ranker under the intent its id names,
  // replacing its items with the enriched ranked documents (a row only keeps or loses items).
  std::vector<recommend::Row> personalizeTitles(const Context& ctx, const store::Session& session,
                                                std::vector<recommend::Row> rows) const;
  // The same with the viewer's ranking context already loaded.
  std::vector<recommend::Row> personalizeTitles(const personal::RankingContext& rc,
                                                std::vector<recommend::Row> rows) const;
  // Search hits ranked for the viewer with the term's relevance (20 equal, 12 prefix, 8
  // inside, 4 otherwise); at most `limit` enriched documents, best first.
  std::vector<std::string> personalizeSearch(const Context& ctx, std::string_view text,
                                             std::vector<std::string> hits, std::int64_t limit,
                                             const store::Session& session);
  // The whole pipeline: filter, re-rank, select, order, de-duplicate.
  std::vector<recommend::Row> personalizeRows(const Context& ctx, const store::Session& session,
                                              std::vector<recommend::Row> rows) const;

  // The recommendation row cache and its endpoints (recommendations.cpp).

  // The viewer's cached shelves ("r:<user>:rows:v3"): nullopt for a miss, a read error, a
  // value that does not decode or a cached null; an empty list is a hit.
  std::optional<std::vector<recommend::Row>> cachedRecommendations(const Context& ctx,
                                                                   std::string_view embyUserID) const;
  // BuildRowsForUser as the viewer, then the cache entry rewritten for HALVO_RECOMMEND_TTL (a
  // failed write logs WARN "recommendation cache write failed"). Nothing is cached on error.
  Result<std::vector<recommend::Row>> buildRecommendations(const Context& ctx,
                                                           const store::Session& session) const;
  // Starts a background build of the viewer's shelves unless one is running for the viewer;
  // returns at once. The build has HALVO_RECOMMEND_TIMEOUT and no request can cancel it.
  void refreshRecommendationsInBackground(const store::Session& session);
  // GET /v1/recommendations: the cached shelves (X-Halvo-Cache: hit) or, on a miss or with
  // refresh=1, a fresh build (miss); permission-filtered.
  void handleRecommendations(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/for-you?minutes=: the For You rows through the whole pipeline
  // (X-Halvo-For-You says where they came from).
  void handleForYou(ResponseWriter& w, Request& req, store::Session session);

  // Feedback and onboarding (feedback.cpp).

  // PUT and DELETE /v1/recommendations/{id}/action.
  void handleRecommendationAction(ResponseWriter& w, Request& req, store::Session session);
  // PUT /v1/recommendations/preferences: stores the answers; a GET goes on to the next.
  void handleRecommendationPreferences(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/recommendations/preferences: the questionnaire when the viewer was prompted.
  void handleRecommendationPreferencesGet(ResponseWriter& w, Request& req, store::Session session);
  // After a feedback or onboarding write: the viewer's cached pages cleared.
  void afterRecommendationWrite(const Context& ctx, const store::Session& session);

  // Analytics capture (analytics.cpp): POST /v1/analytics/rows and /v1/analytics/events.
  void handleRowAnalytics(ResponseWriter& w, Request& req, store::Session session);
  void handleJourneyAnalytics(ResponseWriter& w, Request& req, store::Session session);

  personal::RecommendationBuilds& recommendationBuilds() { return recommendationBuilds_; }

  // --- browsing (browse/) ---------------------------------------------------------------------
  //
  // The television's browsing reads, made at Emby as the viewer and cached per viewer under
  // "u:<user>:<page>" keys (so sign-out and a flag change clear them), answered byte for byte
  // from the cache while it lasts, with X-Halvo-Cache "hit" or "miss".

  // GET /v1/search: q of at least 2 bytes (else an empty list, nothing else done), the text
  // recorded in the viewer's history, hits re-ranked and rated. browse/search.cpp.
  void handleSearch(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/search/history: the viewer's last 10 distinct texts of the past 30 days.
  void handleRecentSearches(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/search/history: records {"query"} (2 to 200 characters once trimmed); 204.
  void handleSearchHistory(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/genres/{genre}/items and GET /v1/library/items (type Movie or Series required):
  // one page of a genre or a library, newest first, with a total. browse/genres.cpp.
  void handleGenreItems(ResponseWriter& w, Request& req, store::Session session);
  void handleLibraryItems(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/screensaver: titles with a backdrop, cached in Emby's order and shuffled on every
  // answer. browse/screensaver.cpp.
  void handleScreensaver(ResponseWriter& w, Request& req, store::Session session);

  // The item page (browse/items.cpp): details (rated), a series' episodes, whether an episode
  // ends its season (through Sonarr), the local trailer, and the viewer's flags, each flag
  // change clearing the viewer's cached pages and marking the For You pool.
  void handleItem(ResponseWriter& w, Request& req, store::Session session);
  void handleSeasonFinale(ResponseWriter& w, Request& req, store::Session session);
  void handleSeriesEpisodes(ResponseWriter& w, Request& req, store::Session session);
  void handleTrailer(ResponseWriter& w, Request& req, store::Session session);
  void handleHideFromResume(ResponseWriter& w, Request& req, store::Session session);
  void handleFavorite(ResponseWriter& w, Request& req, store::Session session);
  void handlePlayed(ResponseWriter& w, Request& req, store::Session session);

  // GET /v1/people/{id} and /v1/people/{id}/filmography (browse/people.cpp).
  void handlePerson(ResponseWriter& w, Request& req, store::Session session);
  void handlePersonFilmography(ResponseWriter& w, Request& req, store::Session session);

  // GET /v1/items/{id}/related (browse/related.cpp): the recommendation engine's reasons and
  // related titles for one item, cut to what the viewer's own Emby lists, cached per viewer.
  void handleRelated(ResponseWriter& w, Request& req, store::Session session);
  // The related shelf's subject: from Emby as the viewer, or from the imported library when
  // Emby could not answer (5xx, unreachable) or answered something that is not an item. Empty
  // when it has answered the request itself, or when the client has gone.
  std::optional<recommend::Item> relatedSubject(ResponseWriter& w, Request& req,
                                                const store::Session& session,
                                                const std::string& id);
  // The ids among `ids` that the viewer's own Emby item listing returns (asked in batches of
  // 100, films and series), for showing engine picks that come from the household's library.
  Result<std::unordered_set<std::string>> visibleItemIDs(const Context& ctx,
                                                         const store::Session& session,
                                                         const std::vector<std::string>& ids) const;

  // GET /v1/images/{itemId}/{imageType} (browse/images.cpp): an Emby image streamed through
  // (304 without an upstream call when If-None-Match names the tag), or the Sonarr or Radarr
  // cover of a schedule item ("sonarr:S:E", "radarr:M").
  void handleImage(ResponseWriter& w, Request& req, store::Session session);

  // For You (personal/for_you_marks.cpp): marks the viewer's pool as needing a rebuild,
  // starting none (nothing without the For You service).
  void markForYouPoolDirty(const Context& ctx, const store::Session& session);

  // --- external ratings (personal/ratings.cpp, personal/mdblist_settings.cpp,
  //     personal/ratings_decoration.cpp, personal/ratings_warmer.cpp) -----------------------
  //
  // Ratings are decoration: nothing here fails a request or changes its status, and the
  // viewer's request never waits on MDBList except on the ratings page of a title the gateway
  // has never seen (one such fetch at a time for the whole process).

  // GET /v1/items/{id}/ratings: always 200 {"ratings": [...]}, [] when there is nothing to show.
  void handleMovieRatings(ResponseWriter& w, Request& req, store::Session session);
  // POST /admin/api/mdblist-settings (behind the admin guard): saves the settings (the key is
  // write-only) and answers the admin view.
  void handleAdminMDBListSettings(ResponseWriter& w, Request& req);
  // The admin view with the dashboard's counts (titles stored, and stored more than 30 days
  // ago; 0 when they cannot be counted), the built-in defaults when the settings cannot be read.
  MDBListAdminSettings mdblistAdminSettings(const Context& ctx);

  // Adds "HalvoRatings" in place to the items of the lists whose titles have stored ratings
  // (items without keep their bytes) and offers missing or stale titles to the warmer. At most
  // 600 distinct ids, in list order, are looked up; one settings read (usually cached), one
  // reference read, one library read and one batched ratings read whatever the number of
  // items. Never fails its caller.
  void decorateItemRatings(const Context& ctx,
                           std::initializer_list<std::vector<std::string>*> lists);
  // The same for the items of each row, in row order.
  void decorateRowRatings(const Context& ctx, std::vector<recommend::Row>& rows);
  // The home page: the items of every row in row order, then Continue Watching, Next Up,
  // Favourites and the latest films (this order decides which ids fall under the cap). Call it
  // after the rows are personalised and before the page is encoded and cached.
  void decorateHomeRatings(const Context& ctx, std::vector<recommend::Row>& rows,
                           std::vector<std::string>& continueWatching,
                           std::vector<std::string>& nextUp, std::vector<std::string>& favorites,
                           std::vector<std::string>& latestMovies);
  // Any mix of item lists, in the order given.
  void decorateRatedItems(const Context& ctx, std::span<const RatedItems> lists);

  // The settings, from the 30-second copy or the store (a failed read: WARN "MDBList settings
  // unavailable", not usable, nothing cached); not usable without a store.
  MDBListSettingsRead mdblistSettings(const Context& ctx);
  // Empties the copy, so the next read goes to the store (after every admin save).
  void forgetMDBListSettings();
  // One title's ratings: Redis; else the store (its list cached in Redis for 24 h and, when
  // stale, offered to the warmer); else, holding mdblistMu_, Redis and the store again, then
  // fetchAndStoreRatings. MDBList's failure is returned; nothing is cached then.
  Result<std::vector<mdblist::Rating>> loadMDBListRatings(const Context& ctx,
                                                          std::string_view apiKey,
                                                          const store::RatingKey& key);
  // One MDBList request; its list (possibly empty) is stored (fetched now) and cached for 24 h,
  // write failures only logged (WARN). Used by the lookup and the warmer.
  Result<std::vector<mdblist::Rating>> fetchAndStoreRatings(const Context& ctx,
                                                            std::string_view apiKey,
                                                            const store::RatingKey& key);
  // The three reads and the write of the lookup: a Redis value that does not decode is a miss;
  // a store failure other than "not found" logs WARN "MDBList rating database read failed".
  struct PersistedRatings {
    std::vector<mdblist::Rating> ratings;
    platform::Time fetchedAt;
  };
  std::optional<std::vector<mdblist::Rating>> cachedMDBListRatings(const Context& ctx,
                                                                   std::string_view key) const;
  std::optional<PersistedRatings> persistedMDBListRatings(const Context& ctx,
                                                          const store::RatingKey& key) const;
  void cacheMDBListRatings(const Context& ctx, std::string_view key,
                           const std::vector<mdblist::Rating>& ratings) const;
  // DEBUG "MDBList <message>" with "item" and "error".
  void logMDBListFailure(const Context& ctx, std::string_view message, std::string_view itemId,
                         const Error& err) const;

  // Item id to rating key: the remembered references, then the library's ids for the rest.
  std::map<std::string, store::RatingKey> ratingKeysForItems(const Context& ctx,
                                                             std::span<const std::string> ids);
  // Offers keys to the warmer without waiting (nothing without an MDBList client or a store);
  // the first offer starts it.
  void warmRatings(std::span<const store::RatingKey> keys);
  // Writes the item's reference on a job of its own (5 s, not cancelled with the request); a
  // failure logs DEBUG "rating reference write failed". One write per item at a time: a visit
  // meanwhile leaves its key for one more write once that one ends.
  void rememberRatingRef(const Context& ctx, std::string_view itemId, const store::RatingKey& key);
  // The warmer (tests: its pace and state).
  RatingsWarmer& ratingsWarmer() { return ratingsWarm_; }

  // --- routes whose handlers are not written yet ----------------------------------------------

  // 501 {"error":"not implemented"}.
  void notImplemented(ResponseWriter& w, Request& req);
  void notImplementedAuthed(ResponseWriter& w, Request& req, store::Session session);

  // --- admin router and console (admin/admin_router.cpp, admin/console.cpp) ------------------------

  // The handler of every request under /admin/ (any method, the full path): the admin API's
  // endpoints behind adminAuth, the release upload behind releasePublishAuth, 404 {"error":"no
  // such admin route"} for anything else under /admin/api/, POST /admin/logout, and the console
  // front end for every other path. With no admin token configured, every path but the release
  // upload answers the plain 404. Built once by Routes.
  Handler adminRoutes();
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

  // --- trickplay previews, intro and credits markers, trailers --------------------------------
  // (playback/trickplay.cpp, playback/intro.cpp, playback/trailers.cpp)

  // GET /v1/items/{id}/trickplay: frame count, interval and frame size of the item's previews,
  // {"available":false} when there are none or the feature "trickplay" is off.
  void handleTrickplay(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/items/{id}/trickplay/{frame}[.jpg]: one preview frame as a JPEG cut out of Emby's
  // BIF file by byte range; 404 "unknown frame" for a frame the index does not hold.
  void handleTrickplayFrame(ResponseWriter& w, Request& req, store::Session session);
  // The item's BIF index: from Redis ("tp:v1:320:{id}") when it reads, else read from Emby as
  // the viewer, measured and stored (24 h; 1 h when it has no frames). Emby's failure or a file
  // that is not a BIF is returned and nothing is stored.
  Result<trickplay::Index> trickplayIndex(const Context& ctx, std::string_view itemId,
                                          const store::Session& session) const;
  // Width and height of frame 0 from its JPEG header; zeros when that cannot be had.
  trickplay::ImageSize trickplayFrameSize(const Context& ctx, std::string_view itemId,
                                          const trickplay::Index& index,
                                          const emby::Credentials& cred) const;

  // GET /v1/items/{id}/intro: the intro segment and the credits start, each half masked by its
  // feature; every failure is the empty answer.
  void handleIntro(ResponseWriter& w, Request& req, store::Session session);
  // The item's markers: from Redis ("intro:v2:{id}", unmasked) when it reads, else from the
  // chapters Emby lists, stored for 24 h (1 h when nothing was found). Emby's failure is
  // returned and nothing is stored.
  Result<ChapterMarkers> markersFor(const Context& ctx, std::string_view itemId,
                                    const store::Session& session) const;

  // GET /v1/items/{id}/trailers: whether the title has trailers and from which providers.
  void handleTrailers(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/items/{id}/trailers/resolve: the best candidate not excluded that can be played.
  void handleResolveTrailer(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/items/{id}/trailers/report: logs how a trailer playback went; "started" makes the
  // candidate the first offered for 30 minutes. 204.
  void handleTrailerReport(ResponseWriter& w, Request& req, store::Session session);
  // The viewer's manifest of the title: cached under the viewer's keys for ItemTTL, else built
  // from Emby's local trailers and remote links, fetched side by side. A manifest missing one
  // source is served but not cached; both failing is an error.
  Result<TrailerManifest> trailerManifest(const Context& ctx, const store::Session& session,
                                          std::string_view itemId) const;
  // The manifest's candidates with the one that last started first.
  std::vector<TrailerCandidate> preferredTrailerCandidates(const Context& ctx,
                                                           const store::Session& session,
                                                           const TrailerManifest& manifest) const;
  // Remembers the candidate that started for 30 minutes (failures ignored).
  void rememberTrailerCandidate(const Context& ctx, std::string_view itemId,
                                std::string_view candidateId, const store::Session& session) const;
  // What to play for a local trailer: Emby's negotiated address, else its static stream.
  Result<TrailerPlayback> resolveLocalTrailer(const Context& ctx, const store::Session& session,
                                              const TrailerManifest& manifest,
                                              const TrailerCandidate& candidate) const;

  const config::Config& cfg() const { return cfg_; }
  const logging::Logger& log() const { return log_; }
  UpdatePolicyCache& updatePolicy() { return updatePolicy_; }
  MaintenanceState& maintenance() { return maintenance_; }
  EmbyHealth& embyHealth() { return embyHealth_; }
  // Waits until no book-keeping job started by a handler is running (tests).
  void waitBackground() { background_.wait(); }
  // Session copies whose deletion is still being retried (tests).
  std::size_t pendingRevocations() const { return revocations_ ? revocations_->size() : 0; }

 private:
  // Applies the update gate to a request: the decision and the retire floor, and whether the
  // app is to be retired.
  struct GateResult {
    appupdate::Decision decision;
    std::string floor;
    bool retire = false;
  };
  GateResult updateGate(const Request& req) const;
  // The required-update sign-out of `authed`.
  void signOutForUpdate(ResponseWriter& w, Request& req, const store::Session& session,
                        const GateResult& gate);

  // Playback helpers (playback/).
  emby::PlaybackCapabilities effectivePlaybackCapabilities(const ServerFeatures& features,
                                                           const store::Session& session) const;
  // The series' Next Up episode, else its first; nullopt when it has none. Emby's failure of
  // the episode list (not of Next Up) is returned.
  Result<std::optional<std::string>> firstPlayableEpisode(const Context& ctx,
                                                          const emby::Credentials& cred,
                                                          std::string_view seriesId) const;
  // Follows the show of an episode the viewer is half way through when Sonarr says it
  // continues, and files the notification; the show's name when both happened, else "".
  // Never fails the report: each failure is a WARN line.
  std::string autoFollowContinuingShow(const Context& ctx, const store::Session& session,
                                       std::string_view episodeId);

  // Browsing helpers (browse/).
  // Records a searched text in the viewer's history on a job of its own (5 s, not cancelled
  // with the request) when it is 2 to 200 characters once trimmed; nothing without a store.
  void recordSearchQuery(const Context& ctx, std::string_view text, const store::Session& session);
  // The genre page (genre not empty) or the library page (`library`).
  void handleBrowseItems(ResponseWriter& w, Request& req, const store::Session& session,
                         std::string_view genre, bool library);
  // The favourite and watched routes: {"value": bool} applied by `apply` (Emby's answer or its
  // failure), then the viewer's pages cleared and the For You pool marked.
  using FlagOperation =
      std::function<Result<std::string>(const Context&, std::string_view id, bool value)>;
  void setFlag(ResponseWriter& w, Request& req, const store::Session& session,
               const FlagOperation& apply);
  // After a flag change at Emby: the viewer's cached pages cleared (WARN "cache invalidation
  // failed" when that fails) and the For You pool marked.
  void afterFlagChange(const Context& ctx, const store::Session& session);
  // The cached page under `key` (a miss, a Redis failure or no cache alike: nullopt).
  std::optional<std::string> cachedPage(const Context& ctx, const std::string& key) const;
  // Stores a page for `ttl`; a failure is logged at WARN `failureMessage` with "error".
  void cachePage(const Context& ctx, const std::string& key, std::string_view page,
                 platform::Duration ttl, std::string_view failureMessage) const;
  // Answers the cached page under `key` (200, X-Halvo-Cache "hit"); false when there is none.
  bool writeCachedPage(const Context& ctx, ResponseWriter& w, const std::string& key) const;
  // Caches a page just built (cachePage) and answers it (200, X-Halvo-Cache "miss").
  void writeFreshPage(const Context& ctx, ResponseWriter& w, const std::string& key,
                      std::string_view page, platform::Duration ttl,
                      std::string_view failureMessage) const;
  // The road of a per-viewer page of one Emby object named by the path's "id": 400
  // `missingID` for an empty id; the page cached under `pagePrefix` + id when there is one;
  // else the page `build` makes, cached for `ttl` (WARN `cacheWriteFailed` when that fails).
  // `build` answers its own failure and gives nullopt.
  using PageBuilder = std::function<std::optional<std::string>(const std::string& id)>;
  void serveObjectPage(ResponseWriter& w, Request& req, const store::Session& session,
                       std::string_view missingID, std::string_view pagePrefix,
                       platform::Duration ttl, std::string_view cacheWriteFailed,
                       const PageBuilder& build);
  // Caches and answers a season-finale answer (browse/season_finale.cpp).
  void writeSeasonFinaleResponse(const Context& ctx, const std::string& key, ResponseWriter& w,
                                 const browse::SeasonFinaleResponse& answer);
  // Schedule items' covers (images of "sonarr:..." and "radarr:..." ids).
  void handleSonarrImage(ResponseWriter& w, Request& req, std::string_view itemId,
                         std::string_view imageType);
  void handleRadarrImage(ResponseWriter& w, Request& req, std::string_view itemId,
                         std::string_view imageType);
  // What tells the two services' covers apart: the parts of the item id, the fetch, and the
  // names of the warning and of its id attribute.
  struct CoverSource {
    std::string_view name;  // "sonarr", "radarr": the log lines' source
    std::size_t idParts;    // 3 for "sonarr:S:E", 2 for "radarr:M"
    std::function<Result<platform::http::ClientStream>(const Context&, std::int64_t id,
                                                       std::string_view coverType)>
        fetch;
    std::string_view failure;  // "sonarr image failed", "radarr image failed"
    std::string_view idKey;    // "series_id", "movie_id"
  };
  void serveCover(ResponseWriter& w, Request& req, std::string_view itemId,
                  std::string_view imageType, const CoverSource& source);

  config::Config cfg_;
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
  logging::Logger log_;
  logging::Buffer* events_;
  adminevents::Bus* adminEvents_;
  scheduler::Scheduler* scheduler_;
  integrations::Dispatcher* integrations_;

  std::function<platform::Time()> now_;

  UpdatePolicyCache updatePolicy_;
  MaintenanceState maintenance_;
  EmbyHealth embyHealth_;
  std::unique_ptr<PendingRevocations> revocations_;  // null without a cache
  mutable RecentTouches touches_;
  std::mutex sonarrMu_;
  std::mutex sonarrSeriesMu_;
  std::mutex radarrMu_;
  personal::RecommendationBuilds recommendationBuilds_;
  // The console proxy, built once by adminUI().
  std::once_flag adminUIOnce_;
  std::unique_ptr<platform::http::ReverseProxy> adminUIProxy_;
  // Publications run one at a time, so two of one version cannot interleave.
  std::mutex releasePublishMu_;
  playback::PlaybackTitles playbackTitles_;
  // Search texts lately recorded (browse/search.cpp); the background jobs below use it.
  browse::RecentRecordings recordedSearches_;
  // Subtitle providers (subtitles/providers.cpp).
  std::mutex bazarrMu_;
  std::mutex openSubtitlesMu_;  // guards the next two
  std::shared_ptr<opensubtitles::Client> openSubtitles_;
  std::string openSubtitlesKey_;  // the fingerprint of its credentials


  MDBListSettingsCache mdblistSettingsCache_;
  std::mutex mdblistMu_;  // one request-path MDBList fetch at a time
  RatingRefWrites ratingRefWrites_;
  // One warm fetch: settings usable, a budget unit, fetchAndStoreRatings without mdblistMu_.
  void warmOne(const store::RatingKey& key, const Context& life);
  // Destroyed before the rest (but the jobs): its thread uses them.
  RatingsWarmer ratingsWarm_{
      [this](const store::RatingKey& key, const Context& life) { warmOne(key, life); }};
  // Last: destroyed first, so its jobs finish while everything they use is still there.
  BackgroundTasks background_;
};

// Calls `tick` every `interval` until the context ends, the first call one interval from now;
// a tick slower than the interval is followed by the next at once rather than a pile of them.
// Returns at once for an interval that is not positive.
void runEvery(const Context& ctx, platform::Duration interval, const std::function<void()>& tick);

// Builds the Server (see the constructor).
std::unique_ptr<Server> New(config::Config cfg, Deps deps);

}  // namespace halvo::api
