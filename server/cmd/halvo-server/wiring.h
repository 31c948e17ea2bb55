// The start-up wiring: one step of run. It opens the backing services (the store with its retry
// rule and the schema, the cache with its PING), closes the import runs an earlier process left
// running, builds every shared object in a fixed order, starts the background threads, and
// yields what the HTTP listener serves.
//
// Creation order: the Emby client; the MDBList client; the optional service clients (each only when
// its URL is set); the recommendation engine with its sources; the library importer; the admin
// event bus and the notification dispatcher (its sink); the scheduler; the API's areas, which hold
// them all; then the housekeeping tasks are registered, the scheduler started, the importer given
// its after-import callback, the maintenance state and the update policy loaded, and the background
// threads started.
//
// The Sonarr, Radarr and Bazarr clients are built only for a service whose URL is set (INFO
// "sonarr integration enabled" / "radarr ..." / "bazarr ..." with the URL, its password masked);
// so is the Tracearr client, which becomes the engine's household history (INFO "tracearr
// recommendation signals enabled", likewise), and the MDBList client. With Tracearr comes the
// For You service (household zone, household users listed as the gateway), its schedule and
// its start-up work (an import when one is due, then a rebuild of outdated pools); a library
// import that changed or removed titles marks every pool dirty. The outgoing notification
// dispatcher is built with the bus, added as its sink and started before the scheduler.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "adminevents/bus.h"
#include "api/gateway.h"
#include "api/recommend_sources.h"
#include "api/syncer.h"
#include "bazarr/client.h"
#include "cache/cache.h"
#include "config/config.h"
#include "emby/client.h"
#include "foryou/service.h"
#include "integrations/dispatcher.h"
#include "library/syncer.h"
#include "lifecycle/watcher.h"
#include "logging/buffer.h"
#include "logging/logging.h"
#include "mdblist/client.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/task_pool.h"
#include "platform/http/types.h"
#include "radarr/radarr.h"
#include "recommend/engine.h"
#include "scheduler/scheduler.h"
#include "sonarr/sonarr.h"
#include "store/store.h"
#include "tracearr/client.h"

namespace halvo::api {
class FeatureSwitches;
}

namespace halvo::api {
class PrefsArea;
class StatusArea;
}  // namespace halvo::api

namespace halvo::api {
class StrangerCount;
class AuthArea;
}  // namespace halvo::api

namespace halvo::api {
class ShowsArea;
class AlertsArea;
class RequestsArea;
class MyShowsArea;
}  // namespace halvo::api

namespace halvo::api {
class RatingsArea;
}

namespace halvo::api {
class PersonalArea;
}

namespace halvo::api {
class BrowseArea;
}

namespace halvo::api {
class SubtitleOptions;
}

namespace halvo::api {
class PlaybackArea;
}

namespace halvo::api {
class SubtitlesArea;
}

namespace halvo::api {
class HomeArea;
}

namespace halvo::api {
class InstallArea;
}

namespace halvo::api {
class AdminArea;
class LoginsArea;
class ActivityArea;
class ReportsArea;
class JobsArea;
class InspectorArea;
class DashboardArea;
class AccountsArea;
}  // namespace halvo::api

namespace halvo::entry {

// The backing services, handed to run as soon as each is open so that run closes them on every
// return, whatever step failed after them.
struct Backing {
  std::optional<store::Store> store;
  std::optional<cache::Cache> cache;

  // Closes the cache, then the store (each only if it was opened); safe to call again.
  void close();
  ~Backing() { close(); }
};

// Every shared object the wiring builds on top of the backing services, and the background
// threads it starts. The threads run on a context derived from the process context, so they end
// when the process context does, and also when this is destroyed before that (a start that
// failed after they began). Destroying it ends and waits for the threads, then destroys the
// objects in the reverse order of their creation; the backing services must outlive it.
class Services {
 public:
  explicit Services(const platform::Context& ctx);
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // The context every background thread and the scheduler's loop run on.
  const platform::Context& ctx() const { return scope_.ctx(); }

  // Runs `body` on a thread of its own with ctx(); the body must return once ctx() ends.
  void go(std::function<void(const platform::Context&)> body);
  // How many of the threads go() started are still running.
  int running() const { return running_.load(); }

  // In creation order. Absent subsystems have no member yet.
  // The workers of every request's side-by-side fetches (the engine's and the API's).
  std::unique_ptr<platform::TaskPool> tasks;
  std::unique_ptr<emby::Client> emby;
  std::unique_ptr<mdblist::Client> mdblist;    // always: its key comes from a settings document
  std::unique_ptr<sonarr::Client> sonarr;      // absent without HALVO_SONARR_URL
  std::unique_ptr<radarr::Client> radarr;      // absent without HALVO_RADARR_URL
  std::unique_ptr<bazarr::Client> bazarr;      // absent without HALVO_BAZARR_URL
  std::unique_ptr<tracearr::Client> tracearr;  // absent without HALVO_TRACEARR_URL
  std::unique_ptr<api::EmbyItemSource> itemSource;
  std::unique_ptr<api::StoreLibrarySource> librarySource;
  std::unique_ptr<api::TracearrHistorySource> tracearrSource;  // with the Tracearr client only
  std::unique_ptr<recommend::Engine> engine;
  std::unique_ptr<foryou::Service> forYou;  // with the Tracearr client only
  std::unique_ptr<library::Syncer> syncer;
  std::unique_ptr<api::LibrarySyncer> syncerHandle;
  std::unique_ptr<adminevents::Bus> bus;
  std::unique_ptr<integrations::Dispatcher> dispatcher;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  // The HTTP API: the request pipeline, then its areas in the order they stand on each other.
  std::unique_ptr<api::Gateway> gateway;
  std::unique_ptr<api::FeatureSwitches> features;
  std::unique_ptr<api::PrefsArea> prefs;
  // The strangers' count per user name both sign-in doors (auth, install) share.
  std::unique_ptr<api::StrangerCount> strangers;
  std::unique_ptr<api::AuthArea> auth;
  std::unique_ptr<api::ShowsArea> shows;
  std::unique_ptr<api::AlertsArea> alerts;
  std::unique_ptr<api::RequestsArea> requests;
  std::unique_ptr<api::MyShowsArea> myShows;
  std::unique_ptr<api::StatusArea> status;
  std::unique_ptr<api::RatingsArea> ratings;
  std::unique_ptr<api::PersonalArea> personal;
  std::unique_ptr<api::BrowseArea> browse;
  std::unique_ptr<api::SubtitleOptions> subtitleOptions;
  std::unique_ptr<api::PlaybackArea> playback;
  std::unique_ptr<api::SubtitlesArea> subtitles;
  std::unique_ptr<api::HomeArea> home;
  std::unique_ptr<api::InstallArea> install;
  std::unique_ptr<api::AdminArea> admin;
  std::unique_ptr<api::LoginsArea> logins;
  std::unique_ptr<api::ActivityArea> activity;
  std::unique_ptr<api::ReportsArea> reports;
  std::unique_ptr<api::JobsArea> jobs;
  std::unique_ptr<api::InspectorArea> inspector;
  std::unique_ptr<api::DashboardArea> dashboard;
  std::unique_ptr<api::AccountsArea> accounts;
  // The Sonarr lifecycle watcher and the records it writes through.
  std::unique_ptr<lifecycle::StoreRecords> lifecycleRecords;
  std::unique_ptr<lifecycle::Watcher> lifecycle;

 private:
  platform::CancelScope scope_;
  std::atomic<int> running_{0};
  std::vector<std::jthread> threads_;
};

// What the wiring yields to run.
struct Wired {
  // Owns what the handler and the announcement use; destroyed after both.
  std::unique_ptr<Services> services;
  // The handler the HTTP listener serves: the API server's routes.
  platform::http::Handler handler;
  // What each route reads of a request's body, told the listener from the header, and the
  // judge of the doors that judge a credential in the header before the body comes
  // (RouteTable::planBody and judge).
  std::function<platform::http::BodyPlan(platform::http::Request&)> planBody;
  platform::http::HeaderJudge judgeHeader;
  // The start announcement, made right after "gateway ready", once the port is bound and
  // before the first request is served. Never empty.
  std::function<void()> announce;
};

// The periods of the background reloads.
inline constexpr platform::Duration kMaintenanceReload = std::chrono::seconds(30);
inline constexpr platform::Duration kUpdatePolicyReload = std::chrono::seconds(60);
inline constexpr platform::Duration kProvenSourcesReload = std::chrono::seconds(60);

// Opens the backing services and builds everything (see the top of this file). `ctx` is the
// process context: a signal during any step ends it with the cancellation error. Errors keep
// their text: openStore's, "store: migrate: <cause>", "cache: parse url: <cause>" (or
// "cache: open: <cause>"), the PING's, and the store's when the maintenance state or the update
// policy cannot be read. Each failure of a backing service is a SettingFailure naming the
// setting that points at it. A database address the client cannot parse fails at once, before
// any attempt ("store: connect: cannot parse ..."), naming HALVO_DATABASE_URL; a database that
// refuses the connection is tried as openStore tries one that is down, its last refusal naming
// the setting to change; a schema the server refuses to apply
// ("store: migrate: ERROR: permission denied for schema public (SQLSTATE 42501)") names
// HALVO_DATABASE_URL, or PGUSER when the role came from it. Redis is not waited for: an address
// that does not parse, a PING that fails however (nothing listening: "redis: PING: dial tcp
// 127.0.0.1:6379: connection refused"; a database or credentials the server refuses: "redis:
// PING: select: ERR DB index is out of range"; no password given to a server that asks for one:
// "NOAUTH Authentication required."), or a rediss:// address whose server answers only without
// TLS ("redis: PING: 127.0.0.1:6380 does not speak TLS (it answers without it); a rediss://
// address needs a server that does") names HALVO_REDIS_URL; a PING answered later than the
// cache's limit on every call says that limit beside the cause ("redis: PING: read: i/o timeout
// (no answer within 250ms, the limit of every Redis call)").
// Closing the interrupted import runs only warns ("could not clear interrupted sync runs")
// when it fails, and says nothing once the process context has ended.
// `engineStats` gives the figures of the HTTP engine that serves the API (for the console's
// runtime page); empty, it has none. `redisCallLimit` is the most each call to Redis may take,
// the start's PING included (cache::Options::callTimeout): the production one unless a test
// gives its stand-ins more, as a busy machine may not run them within it.
platform::Result<Wired> wire(
    const platform::Context& ctx, const config::Config& cfg, const logging::Logger& log,
    const std::shared_ptr<logging::Buffer>& buffer, Backing& backing,
    std::function<platform::http::ServerStats()> engineStats = {},
    std::chrono::milliseconds redisCallLimit = cache::Options{}.callTimeout);

// INFO "sonarr integration enabled", "radarr ...", "bazarr ...", "tracearr recommendation
// signals enabled" with "url" (its password masked), for each service whose URL is set; and,
// when the installer is on (a release publish token) and HALVO_PUBLIC_URL is plain http, WARN
// "installer and console passwords and cookies cross the network in clear" with "setting"
// (HALVO_PUBLIC_URL) and "url". Said by the wiring as it builds the clients, and by -check.
void sayIntegrations(const logging::Logger& log, const config::Config& cfg);

// How openStore tries the database. The defaults are the production rule: ten tries, 2 s apart,
// so that a PostgreSQL that refuses connections (down, or still starting up) ends the start after
// about 20 s; and each try cut after 8 s, so that a server that takes the connection and never
// answers, or an address that drops every packet, ends it about 100 s after the first try (ten
// tries at their limit and ten pauses, the last try's too). Tests shorten them.
struct StoreRetry {
  int attempts = 10;
  // The most one try (connecting and its first question) may take. The address's own
  // connect_timeout shortens it, never lengthens it.
  std::chrono::milliseconds tryLimit{std::chrono::seconds(8)};
  // Waited after every failure, the last one too.
  std::chrono::milliseconds pause{std::chrono::seconds(2)};
};

using StoreOpener = std::function<platform::Result<store::Store>(const platform::Context&)>;

// The limit of one try of the database at `databaseUrl`: `limit`, or the address's own
// connect_timeout where it sets a shorter one. A longer one is cut to `limit`, which is said in
// WARN "database connect_timeout cut to the limit of one try" with "setting"
// (HALVO_DATABASE_URL), "asked" and "used": by openStore before its first try, and by -check,
// which says what the start will do.
std::chrono::milliseconds databaseTryLimit(std::string_view databaseUrl, const logging::Logger& log,
                                           std::chrono::milliseconds limit = StoreRetry{}.tryLimit);

// Opens the store (store::Store::Open with the URL and the secrets key), trying up to
// retry.attempts times. Each try runs under a limit of its own (retry.tryLimit, or the URL's
// connect_timeout when it sets a shorter one; a longer one is said once, before the first try, in
// WARN "database connect_timeout cut to the limit of one try" with "setting"
// (HALVO_DATABASE_URL), "asked" and "used"); a try cut by it fails with its error and " (no
// answer within <limit>, the limit of one try)". After each failure, whatever it was, it logs
// WARN "waiting for postgres" with "attempt" (1 to attempts), "address" (the server's host and
// port, platform::pg::serverAddress: nothing else of the URL) and "error", then waits retry.pause
// or until `ctx` ends; when `ctx` ends (during a try or a pause) it returns ctx's error at once,
// with no WARN for a try it cut. After the last failure and its pause it returns that failure's
// error as a SettingFailure: a refusal that waiting did not mend (a platform::pg::Refused: the
// role, its password, the database, a setting sent with the connection, TLS the server does not
// speak or a certificate that fails sslmode's checks) names the setting to change
// (databaseFailure); any other failure names where the server's address came from:
// HALVO_DATABASE_URL, or the variables libpq took its host or port from where the URL holds none
// (platform::pg::serverSources: "PGHOST", "PGPORT", both as "PGHOST,PGPORT"; the opener's form
// names HALVO_DATABASE_URL). Store errors never hold the URL's password.
platform::Result<store::Store> openStore(const platform::Context& ctx, std::string_view databaseUrl,
                                         std::string_view secretsKey, const logging::Logger& log,
                                         StoreRetry retry = {});
// The same rule around any opener (tests give one that fails a few times), each try's limit
// retry.tryLimit, its WARN lines without "address".
platform::Result<store::Store> openStore(const platform::Context& ctx, const StoreOpener& open,
                                         const logging::Logger& log, StoreRetry retry = {});

}  // namespace halvo::entry
