#include "cmd/halvo-server/wiring.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>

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
#include "api/install/installer.h"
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
#include "buildinfo/buildinfo.h"
#include "cmd/halvo-server/entry.h"
#include "platform/core/duration.h"
#include "platform/http/client.h"
#include "platform/pg/pg.h"
#include "platform/redis/redis.h"

namespace halvo::entry {

using platform::Context;
using platform::Error;
using platform::Fail;
using platform::Result;

namespace {

// How long the start waits for a server on a rediss:// address to answer in the clear.
constexpr auto kRedisProbeLimit = std::chrono::seconds(1);

// The schema could not be applied through the database address: a right the role lacks
// (42501, such as creating in schema public, which PostgreSQL 15 leaves to the database's owner)
// is the role's, and names where the role came from; anything else names the address.
Error schemaFailure(std::string_view databaseUrl, const Error& err) {
  std::string setting;
  if (platform::pg::sqlState(err) == "42501")
    setting = platform::pg::optionSource(databaseUrl, "user");
  return settingFailure(setting.empty() ? "HALVO_DATABASE_URL" : setting, err);
}

}  // namespace

void Backing::close() {
  if (cache) {
    (void)cache->Close();
    cache.reset();
  }
  if (store) {
    store->Close();
    store.reset();
  }
}

namespace {

// `unanswered` is the setting named when the last try fails with no refusal of the server's:
// the one that gave the address of the server that never answered. `address` is that server's
// host and port, said with each failure ("" to say none).
Result<store::Store> openWithRetries(const Context& ctx, const StoreOpener& open,
                                     const logging::Logger& log, const StoreRetry& retry,
                                     const std::string& unanswered, const std::string& address) {
  // Without a limit of its own a try could wait for ever on a server that accepts and never
  // answers, and for the kernel's SYN retries (over two minutes) on an address that drops every
  // packet, the start saying nothing meanwhile.
  const platform::Clock::duration limit = retry.tryLimit;
  std::optional<platform::Error> last;
  for (int attempt = 1; attempt <= retry.attempts; ++attempt) {
    auto scope = ctx.withTimeout(limit);
    auto s = open(scope.ctx());
    if (s) return s;
    if (ctx.done()) return Fail(ctx.err().value_or(platform::ErrCanceled));
    // Past the limit, however the try ended: the address's own connect_timeout, never shorter
    // than the limit, may fire before the timer that ends the try's context has run.
    const auto left = scope.ctx().remaining();
    const bool cut = scope.ctx().done() || (left && *left <= platform::Clock::duration::zero());
    last = cut ? Error::withCause(fmt::format("{} (no answer within {}, the limit of one try)",
                                              s.error().message(), platform::formatDuration(limit)),
                                  s.error())
               : s.error();
    log.warn("waiting for postgres",
             {{"attempt", attempt},
              address.empty() ? logging::Attr{} : logging::Attr{"address", address},
              {"error", *last}});
    // The last failure is waited out too: a supervisor that restarts the gateway at once still
    // finds the database tried no more often than one pause apart.
    if (ctx.waitFor(retry.pause)) return Fail(ctx.err().value_or(platform::ErrCanceled));
  }
  if (!last) return Fail("store: no attempt to open");
  // A refusal that the tries did not mend (the role, its password, the database, a setting, TLS)
  // is mended where its value came from, not at the server's address.
  if (last->as<platform::pg::Refused>() != nullptr) return Fail(databaseFailure(*last));
  return Fail(settingFailure(unanswered, *last));
}

}  // namespace

Result<store::Store> openStore(const Context& ctx, const StoreOpener& open,
                               const logging::Logger& log, StoreRetry retry) {
  return openWithRetries(ctx, open, log, retry, "HALVO_DATABASE_URL", "");
}

std::chrono::milliseconds databaseTryLimit(std::string_view databaseUrl, const logging::Logger& log,
                                           std::chrono::milliseconds limit) {
  // The address's own connect_timeout is the operator's word on how long a try may take, within
  // the limit that keeps the whole wait bounded; one the limit cuts is said, once.
  auto parsed = platform::pg::parseConfig(databaseUrl);
  if (!parsed || !parsed->connectTimeout) return limit;
  const auto asked = std::chrono::ceil<std::chrono::milliseconds>(*parsed->connectTimeout);
  if (asked > limit) {
    log.warn("database connect_timeout cut to the limit of one try",
             {{"setting", "HALVO_DATABASE_URL"}, {"asked", asked}, {"used", limit}});
  }
  return std::min(limit, asked);
}

Result<store::Store> openStore(const Context& ctx, std::string_view databaseUrl,
                               std::string_view secretsKey, const logging::Logger& log,
                               StoreRetry retry) {
  retry.tryLimit = databaseTryLimit(databaseUrl, log, retry.tryLimit);
  // A host or port the address leaves to libpq's variables is mended there, not in the address.
  const auto sources = platform::pg::serverSources(databaseUrl);
  return openWithRetries(
      ctx, [&](const Context& c) { return store::Store::Open(c, databaseUrl, secretsKey); }, log,
      retry, sources.empty() ? "HALVO_DATABASE_URL" : fmt::format("{}", fmt::join(sources, ",")),
      platform::pg::serverAddress(databaseUrl));
}

void sayIntegrations(const logging::Logger& log, const config::Config& cfg) {
  const auto say = [&log](std::string_view message, const std::string& url) {
    if (!url.empty()) log.info(message, {{"url", platform::http::redactURL(url)}});
  };
  say("sonarr integration enabled", cfg.SonarrURL);
  say("radarr integration enabled", cfg.RadarrURL);
  say("bazarr integration enabled", cfg.BazarrURL);
  say("tracearr recommendation signals enabled", cfg.TracearrURL);
  // The installer's cookie goes without Secure there, so that the sign-in holds on a LAN
  // address; the operator should know what that costs.
  if (!cfg.ReleasePublishToken.empty() && api::install::plainHTTP(cfg.PublicURL)) {
    log.warn("installer and console passwords and cookies cross the network in clear",
             {{"setting", "HALVO_PUBLIC_URL"}, {"url", platform::http::redactURL(cfg.PublicURL)}});
  }
}

Services::Services(const Context& ctx) : scope_(ctx.withCancel()) {}

Services::~Services() {
  scope_.cancel();
  threads_.clear();  // joins every one
  // The scheduler's runs and the API's own jobs may still use the objects after them; the
  // areas go in the reverse of their building order, the gateway last.
  scheduler.reset();
  accounts.reset();
  dashboard.reset();
  inspector.reset();
  jobs.reset();
  reports.reset();
  activity.reset();
  logins.reset();
  admin.reset();
  install.reset();
  home.reset();
  subtitles.reset();
  playback.reset();
  subtitleOptions.reset();
  browse.reset();
  personal.reset();
  ratings.reset();
  status.reset();
  myShows.reset();
  requests.reset();
  alerts.reset();
  shows.reset();
  auth.reset();
  prefs.reset();
  features.reset();
  gateway.reset();
}

void Services::go(std::function<void(const platform::Context&)> body) {
  running_.fetch_add(1);
  threads_.emplace_back([this, body = std::move(body)] {
    body(scope_.ctx());
    running_.fetch_sub(1);
  });
}

Result<Wired> wire(const Context& ctx, const config::Config& cfg, const logging::Logger& log,
                   const std::shared_ptr<logging::Buffer>& buffer, Backing& backing,
                   std::function<platform::http::ServerStats()> engineStats,
                   std::chrono::milliseconds redisCallLimit) {
  // An address the client cannot read is no server that is down yet: no retry waits for it.
  if (auto parsed = platform::pg::parseConfig(cfg.DatabaseURL); !parsed) {
    return Fail(databaseFailure(Error::wrap("store: connect", parsed.error())));
  }
  auto opened = openStore(ctx, cfg.DatabaseURL, cfg.SecretsKey, log);
  if (!opened) return Fail(opened.error());
  backing.store.emplace(std::move(*opened));
  store::Store& st = *backing.store;
  if (auto m = st.Migrate(ctx); !m) return Fail(schemaFailure(cfg.DatabaseURL, m.error()));
  // An operator who lost or changed the secrets key hears of it now, not from the televisions.
  api::warnIfStoredCredentialsUnreadable(ctx, st, log);

  // Redis is not waited for: whatever keeps the PING from its answer (nothing listening, a
  // database the server does not have, credentials it refuses or none given to one that asks)
  // ends the start naming the address, and the invalidation connection dials only after it.
  const cache::Options cacheOptions{.localBytes = static_cast<size_t>(cfg.LocalCacheMB) << 20,
                                    .callTimeout = redisCallLimit,
                                    .log = log.with({{"component", "cache"}}),
                                    .deferTracking = true};
  auto cache = cache::Cache::Open(cfg.RedisURL, cacheOptions);
  if (!cache) return Fail(settingFailure("HALVO_REDIS_URL", cache.error()));
  backing.cache.emplace(std::move(*cache));
  if (auto p = backing.cache->Ping(ctx); !p) {
    // A rediss:// address whose server answers, only not in TLS: said as such, however the
    // handshake ended (waiting on the hello, or an error in plain text).
    auto redis = platform::redis::parseURL(cfg.RedisURL);
    if (p.error().as<platform::redis::ReplyError>() == nullptr && !ctx.done() && redis &&
        redis->tls && platform::redis::answersWithoutTls(*redis, kRedisProbeLimit)) {
      return Fail(settingFailure(
          "HALVO_REDIS_URL",
          Error::withCause(fmt::format("redis: PING: {}:{} does not speak TLS (it answers without "
                                       "it); a rediss:// address needs a server that does",
                                       redis->host, redis->port),
                           p.error())));
    }
    // A Redis too slow for the limit every call to it has (a loaded or distant server) reads
    // otherwise like a fault of the client: the line names the limit it missed.
    if (p.error().is(platform::redis::ErrTimeout)) {
      return Fail(settingFailure(
          "HALVO_REDIS_URL",
          Error::withCause(
              fmt::format("{} (no answer within {}, the limit of every Redis call)",
                          p.error().message(), platform::formatDuration(cacheOptions.callTimeout)),
              p.error())));
    }
    return Fail(settingFailure("HALVO_REDIS_URL", p.error()));
  }
  backing.cache->StartTracking();

  // From here a step that meets the end of the process context (a signal) returns at once: its
  // failure is the signal's, not a fault to warn of.
  const auto stopped = [&ctx]() -> std::optional<platform::Error> {
    if (!ctx.done()) return std::nullopt;
    return ctx.err().value_or(platform::ErrCanceled);
  };
  if (auto m = st.MarkStaleRunsFailed(ctx); !m) {
    if (auto end = stopped()) return Fail(*end);
    log.warn("could not clear interrupted sync runs", {{"error", m.error()}});
  }

  auto svc = std::make_unique<Services>(ctx);
  svc->tasks = std::make_unique<platform::TaskPool>();
  const std::string version = buildinfo::Version();

  // The one Emby client: the API's, the importer's and, once they exist, the engine's and the
  // For You service's.
  svc->emby = std::make_unique<emby::Client>(emby::ClientOptions{
      .baseURL = cfg.EmbyURL,
      .publicURL = cfg.EmbyPublicURL,
      .clientName = cfg.ClientName,
      .gatewayClientName = cfg.GatewayClientName,
      .gatewayVersion = version,
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.UpstreamTimeout),
  });

  // The MDBList client, built whatever the settings say: its key comes from a settings document
  // the operator may fill at any time.
  const auto upstream = std::chrono::duration_cast<std::chrono::milliseconds>(cfg.UpstreamTimeout);
  svc->mdblist = std::make_unique<mdblist::Client>(
      cfg.MDBListURL.empty() ? std::string(mdblist::kDefaultBaseURL) : cfg.MDBListURL, upstream);

  // Sonarr and Radarr only when configured; every user of either checks for its absence.
  sayIntegrations(log, cfg);
  if (!cfg.SonarrURL.empty()) {
    svc->sonarr = std::make_unique<sonarr::Client>(cfg.SonarrURL, cfg.SonarrAPIKey, upstream);
  }
  if (!cfg.RadarrURL.empty()) {
    svc->radarr = std::make_unique<radarr::Client>(cfg.RadarrURL, cfg.RadarrAPIKey, upstream);
  }
  // Bazarr has a time limit of its own: a provider search behind it can take long.
  if (!cfg.BazarrURL.empty()) {
    svc->bazarr = std::make_unique<bazarr::Client>(
        cfg.BazarrURL, cfg.BazarrAPIKey,
        std::chrono::duration_cast<std::chrono::milliseconds>(cfg.BazarrTimeout));
  }
  // The recommendation engine reads Emby as each viewer and the imported library from the store.
  // HALVO_RECOMMENDATION_WEIGHTS (checked to be JSON by the configuration) is laid over the
  // ranker's tunings leniently: a field it cannot set keeps its default.
  svc->itemSource = std::make_unique<api::EmbyItemSource>(*svc->emby);
  svc->librarySource = std::make_unique<api::StoreLibrarySource>(st);
  svc->engine = std::make_unique<recommend::Engine>(*svc->itemSource,
                                                    log.with({{"component", "recommendations"}}));
  svc->engine->Tasks = svc->tasks.get();
  if (!cfg.RecommendationWeights.empty()) {
    svc->engine->WeightedConfig = recommend::OverlayWeightedConfig(cfg.RecommendationWeights);
  }
  svc->engine->Library = svc->librarySource.get();
  svc->engine->Behavior = svc->librarySource.get();
  if (!cfg.TracearrURL.empty()) {
    svc->tracearr = std::make_unique<tracearr::Client>(cfg.TracearrURL, cfg.TracearrAPIKey,
                                                       cfg.TracearrServerID, upstream);
    svc->tracearrSource = std::make_unique<api::TracearrHistorySource>(*svc->tracearr);
    svc->engine->Tracearr = svc->tracearrSource.get();
    svc->forYou = std::make_unique<foryou::Service>(
        st, *svc->tracearr, *svc->engine, log.with({{"component", "for-you"}}),
        cfg.ForYouMinRebuildAge, cfg.ForYouRefreshInterval);
    svc->forYou->ConfigureTimeContext(cfg.SonarrLocation);
    svc->forYou->ConfigureHouseholdUsers(svc->emby.get(),
                                         emby::Credentials{
                                             .UserID = cfg.SyncUserID,
                                             .Token = cfg.SyncAPIKey,
                                             .DeviceID = std::string(foryou::kBuilderDeviceID),
                                             .DeviceName = std::string(foryou::kBuilderDeviceName),
                                             .ClientVersion = "",
                                             .Gateway = true,
                                         });
  }

  // The importer calls Emby as the gateway's own service identity.
  emby::Credentials importer{
      .UserID = cfg.SyncUserID,
      .Token = cfg.SyncAPIKey,
      .DeviceID = std::string(library::kSyncDeviceID),
      .Gateway = true,
  };
  svc->syncer = std::make_unique<library::Syncer>(*svc->emby, st, std::move(importer),
                                                  log.with({{"component", "library"}}));
  svc->syncerHandle = std::make_unique<api::LibrarySyncer>(*svc->syncer);

  // The outgoing notification dispatcher is the bus's one sink; its delivery thread runs until
  // the process context ends.
  svc->bus = std::make_unique<adminevents::Bus>(&st, log);
  svc->dispatcher = std::make_unique<integrations::Dispatcher>(&st, log, svc->bus.get());
  svc->bus->AddSink(svc->dispatcher.get());
  svc->dispatcher->Start(svc->ctx());
  svc->scheduler = std::make_unique<scheduler::Scheduler>(
      st, log.with({{"component", "scheduler"}}), svc->bus.get());

  const api::Deps deps{
      .Emby = svc->emby.get(),
      .Store = &st,
      .Cache = &*backing.cache,
      .Recommender = svc->engine.get(),
      .ForYou = svc->forYou.get(),
      .Sonarr = svc->sonarr.get(),
      .Radarr = svc->radarr.get(),
      .Bazarr = svc->bazarr.get(),
      .MDBList = svc->mdblist.get(),
      .Syncer = svc->syncerHandle.get(),
      .Log = log,
      .Events = buffer.get(),
      .AdminEvents = svc->bus.get(),
      .Scheduler = svc->scheduler.get(),
      .Integrations = svc->dispatcher.get(),
      .Tasks = svc->tasks.get(),
      .EngineStats = std::move(engineStats),
  };
  // The HTTP API: the request pipeline every area stands on, then each area after the areas it
  // uses.
  svc->gateway = std::make_unique<api::Gateway>(cfg, deps);
  api::Gateway& gateway = *svc->gateway;
  svc->features = std::make_unique<api::FeatureSwitches>(gateway, &st);
  svc->prefs = std::make_unique<api::PrefsArea>(gateway, *svc->features, deps.Store);
  svc->strangers = std::make_unique<api::StrangerCount>();
  svc->auth = std::make_unique<api::AuthArea>(gateway, deps.Emby, deps.Store, deps.Cache,
                                              deps.ForYou, deps.AdminEvents, *svc->strangers);
  svc->shows = std::make_unique<api::ShowsArea>(gateway, *svc->features, deps.Store, deps.Cache,
                                                deps.Sonarr, deps.Radarr);
  svc->alerts = std::make_unique<api::AlertsArea>(gateway, deps.Store, deps.Cache, *svc->shows);
  svc->requests = std::make_unique<api::RequestsArea>(gateway, deps.Store, deps.Sonarr, deps.Radarr,
                                                      *svc->shows);
  svc->myShows = std::make_unique<api::MyShowsArea>(gateway, deps.Store, deps.Sonarr, *svc->shows);
  svc->status = std::make_unique<api::StatusArea>(gateway, *svc->features, *svc->prefs,
                                                  *svc->alerts, *svc->requests, deps.Emby, &st,
                                                  deps.Cache, deps.AdminEvents);
  svc->ratings =
      std::make_unique<api::RatingsArea>(gateway, deps.Emby, deps.Store, deps.Cache, deps.MDBList);
  svc->personal = std::make_unique<api::PersonalArea>(gateway, deps.Emby, deps.Store, deps.Cache,
                                                      deps.Recommender, deps.ForYou, *svc->ratings);
  svc->browse = std::make_unique<api::BrowseArea>(gateway, deps.Emby, deps.Store, deps.Cache,
                                                  deps.Recommender, deps.Sonarr, deps.Radarr,
                                                  *svc->shows, *svc->ratings, *svc->personal);
  svc->subtitleOptions =
      std::make_unique<api::SubtitleOptions>(gateway, *svc->features, deps.Store, deps.Bazarr);
  svc->playback = std::make_unique<api::PlaybackArea>(
      gateway, *svc->features, deps.Emby, deps.Store, deps.Cache, deps.Sonarr, *svc->shows,
      *svc->subtitleOptions, *svc->prefs);
  svc->subtitles = std::make_unique<api::SubtitlesArea>(
      gateway, *svc->features, deps.Emby, deps.Store, deps.Cache, deps.Bazarr,
      *svc->subtitleOptions, *svc->playback, *svc->prefs);
  svc->home = std::make_unique<api::HomeArea>(gateway, deps.Emby, deps.Store, deps.Cache,
                                              deps.ForYou, deps.Sonarr, deps.Radarr, *svc->shows,
                                              *svc->ratings, *svc->personal);
  svc->install = std::make_unique<api::InstallArea>(gateway, deps.Emby, deps.Store, deps.Cache,
                                                    *svc->strangers);
  svc->admin = std::make_unique<api::AdminArea>(gateway, *svc->install);
  svc->logins = std::make_unique<api::LoginsArea>(gateway, deps.Store);
  svc->activity =
      std::make_unique<api::ActivityArea>(gateway, deps.Store, deps.AdminEvents, deps.Integrations);
  svc->reports = std::make_unique<api::ReportsArea>(gateway, deps.Store);
  svc->jobs = std::make_unique<api::JobsArea>(gateway, deps.Store, deps.Scheduler, deps.Syncer,
                                              deps.ForYou);
  svc->inspector = std::make_unique<api::InspectorArea>(gateway, deps.Store, *svc->personal);
  svc->dashboard = std::make_unique<api::DashboardArea>(
      gateway, deps.Store, deps.Cache, deps.Syncer, deps.ForYou, deps.Events,
      deps.Sonarr != nullptr, deps.Radarr != nullptr, *svc->features, *svc->home, *svc->subtitles,
      *svc->ratings, deps.EngineStats);
  svc->accounts = std::make_unique<api::AccountsArea>(gateway, *svc->auth, deps.Store, deps.Cache);
  svc->status->RegisterHousekeeping(*svc->scheduler);
  if (auto end = stopped()) return Fail(*end);
  svc->scheduler->Start(svc->ctx());

  // Runs on the thread of whichever import just succeeded, on a context of its own so that it
  // finishes even when the import's context has ended. An import that changed or removed
  // titles also marks every For You pool for a rebuild.
  svc->syncer->SetAfterSync([status = svc->status.get(), forYou = svc->forYou.get(),
                             limit = cfg.RecommendTimeout](const library::Result& result) {
    auto scope = Context::background().withTimeout(limit);
    status->AnnounceLibrarySync(scope.ctx(), result);
    if (forYou != nullptr && (result.Changed != 0 || result.Removed != 0)) {
      forYou->MarkAllDirty(scope.ctx());
    }
  });

  if (auto m = gateway.LoadMaintenance(ctx); !m) return Fail(m.error());
  if (auto r = gateway.LoadPendingRevocations(ctx); !r) {
    if (auto end = stopped()) return Fail(*end);
    log.warn("pending session revocations not read; retried on the first request",
             {{"error", r.error()}});
  }
  if (auto r = svc->install->LoadPendingSignOuts(ctx); !r) {
    if (auto end = stopped()) return Fail(*end);
    log.warn("pending installer sign-outs not read; retried at the next session check",
             {{"error", r.error()}});
  }
  // The addresses that proved a token door's credential at any gateway on the database: known
  // before the first request, so that a flood right after a restart finds the operator's,
  // Radarr's and the publisher's room kept, then read again for those proven elsewhere since.
  const auto loadProven = [admin = svc->admin.get(), alerts = svc->alerts.get(),
                           install = svc->install.get()](const Context& c) {
    platform::Status st = admin->LoadProvenSources(c);
    for (auto next : {alerts->LoadProvenSources(c), install->LoadProvenSources(c)}) {
      if (st && !next) st = next;
    }
    return st;
  };
  if (auto r = loadProven(ctx); !r) {
    if (auto end = stopped()) return Fail(*end);
    log.warn("proven sources not read; retried every minute", {{"error", r.error()}});
  }
  svc->go([loadProven, log](const Context& c) {
    api::runEvery(c, kProvenSourcesReload, [&] {
      if (auto r = loadProven(c); !r && !c.done()) {
        log.warn("proven sources refresh failed", {{"error", r.error()}});
      }
    });
  });
  // Stopped with the gateway, before the store closes.
  if (auto w = gateway.WatchStoreSessions(); !w)
    log.warn("session announcements not started", {{"error", w.error()}});
  svc->go([&gateway](const Context& c) { gateway.WatchMaintenance(c, kMaintenanceReload); });
  svc->go([status = svc->status.get(), every = cfg.EmbyHealthInterval](const Context& c) {
    status->WatchEmbyReachability(c, every);
  });
  // Scans at once and then daily; returns at once without Sonarr.
  svc->lifecycleRecords = std::make_unique<lifecycle::StoreRecords>(st);
  svc->lifecycle = std::make_unique<lifecycle::Watcher>(
      *svc->lifecycleRecords, svc->sonarr.get(), log.with({{"component", "sonarr-lifecycle"}}));
  svc->go([watcher = svc->lifecycle.get()](const Context& c) {
    watcher->Watch(c, lifecycle::kScanInterval);
  });

  if (auto p = gateway.LoadUpdatePolicy(ctx); !p) return Fail(p.error());
  svc->go([&gateway](const Context& c) { gateway.WatchUpdatePolicy(c, kUpdatePolicyReload); });
  svc->go([syncer = svc->syncer.get(), every = cfg.SyncInterval](const Context& c) {
    syncer->Schedule(c, every);
  });
  if (cfg.SyncOnStart) {
    svc->go([syncer = svc->syncer.get(), log](const Context& c) {
      auto outcome = syncer->Sync(c, "incremental", "startup");
      // Cut short by the process's end: nothing failed.
      if (!outcome.Err && !c.done()) {
        log.warn("startup sync failed", {{"error", outcome.Err.error()}});
      }
    });
  }

  if (svc->forYou) {
    foryou::Service* forYou = svc->forYou.get();
    const auto incremental = cfg.TracearrSyncInterval;
    const auto full = cfg.TracearrFullInterval;
    svc->go([forYou, incremental, full, hour = cfg.ForYouRebuildHour](const Context& c) {
      forYou->Schedule(c, incremental, full, hour);
    });
    // The pools of an older builder are rebuilt once the history is as fresh as it gets.
    svc->go([forYou, incremental, full, limit = cfg.SyncTimeout, log](const Context& c) {
      {
        auto scope = c.withTimeout(limit);
        auto imported = forYou->ImportIfDue(scope.ctx(), incremental, full);
        if (!imported.Err) {
          if (!c.done()) {
            log.warn("startup Tracearr import failed", {{"error", imported.Err.error()}});
          }
          return;
        }
      }
      auto scope = c.withTimeout(limit);
      if (auto st = forYou->RebuildOutdated(scope.ctx()); !st && !c.done()) {
        log.warn("startup outdated For You rebuild failed", {{"error", st.error()}});
      }
    });
  }

  Wired wired;
  api::RouteTable routes(gateway);
  svc->prefs->routes(routes);
  svc->status->routes(routes);
  svc->auth->routes(routes);
  svc->shows->routes(routes);
  svc->alerts->routes(routes);
  svc->requests->routes(routes);
  svc->myShows->routes(routes);
  svc->ratings->routes(routes);
  svc->personal->routes(routes);
  svc->browse->routes(routes);
  svc->playback->routes(routes);
  svc->subtitles->routes(routes);
  svc->home->routes(routes);
  svc->install->routes(routes);
  svc->admin->routes(routes);
  svc->logins->routes(routes);
  svc->activity->routes(routes);
  svc->reports->routes(routes);
  svc->jobs->routes(routes);
  svc->inspector->routes(routes);
  svc->dashboard->routes(routes);
  svc->accounts->routes(routes);
  wired.handler = routes.handler();
  wired.planBody = routes.planBody();
  wired.judgeHeader = routes.judge();
  wired.announce = [status = svc->status.get(), version] { status->AnnounceServerStart(version); };
  wired.services = std::move(svc);
  return wired;
}

}  // namespace halvo::entry
