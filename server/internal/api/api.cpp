/*
 * Builds the Server, wires its route tree and wraps it in the request log. A request passes
 * withLogging and then the outer router; /v1/ paths not registered there go through the
 * maintenance gate to the device router, where authed or, for sign-in, the update check stands
 * before the handler. The constructor also ties the retried deletion of session copies to the
 * cache and the store. Lambdas hold `this` or bare pointers, so the Server must outlive the
 * handler Routes returns, while that handler itself keeps the routers alive. runEvery stands apart
 * as the timing loop for periodic work.
 */
#include "api/api.h"

#include <chrono>

#include "api/logcontext.h"
#include "api/respond.h"
#include "api/router.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "platform/http/reverse_proxy.h"
#include "store/store.h"

namespace halvo::api {

Server::Server(config::Config cfg, Deps deps)
    : cfg_(std::move(cfg)),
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
      log_(std::move(deps.Log)),
      events_(deps.Events),
      adminEvents_(deps.AdminEvents),
      scheduler_(deps.Scheduler),
      integrations_(deps.Integrations),
      now_(std::move(deps.Now)) {
  // Without a cache there are no session copies to delete, so revocations_ stays null and its
  // users have to check for that, as pendingRevocations() does.
  if (cache_ != nullptr) {
    PendingRevocations::Journal journal;
    // Without a store the three journal functions stay unset, and deletions still waiting are not
    // written anywhere that a later process could read.
    if (store_ != nullptr) {
      // Captures the store pointer by value rather than `this`, so the journal depends on the
      // store's lifetime and not on the Server's fields.
      journal.record = [store = store_](const Context& ctx, std::string_view tokenHash,
                                        platform::Clock::duration left) {
        return store->RecordPendingRevocation(ctx, tokenHash, left);
      };
      journal.forget = [store = store_](const Context& ctx, const std::vector<std::string>& hashes) {
        return store->ForgetPendingRevocations(ctx, hashes);
      };
      journal.load = [store = store_](const Context& ctx)
          -> Result<std::vector<PendingRevocations::Recorded>> {
        auto rows = store->PendingRevocations(ctx);
        if (!rows) return platform::Fail(rows.error());
        std::vector<PendingRevocations::Recorded> out;
        out.reserve(rows->size());
        for (store::PendingRevocation& r : *rows) {
          // The cache key is derived before the hash is moved out on the next line; in the other
          // order it would be built from a moved-from string.
          std::string key = sessionKey(r.TokenHash);
          out.push_back({std::move(r.TokenHash), std::move(key), r.Left});
        }
        return out;
      };
    }
    revocations_ = std::make_unique<PendingRevocations>(
        [cache = cache_](const Context& ctx, const std::vector<std::string>& keys) {
          return cache->Delete(ctx, keys);
        },
        std::move(journal));
  }
}

// Defined here because api.h only forward-declares ReverseProxy, and destroying the unique_ptr
// that holds one needs the full type.
Server::~Server() = default;

std::unique_ptr<Server> New(config::Config cfg, Deps deps) {
  return std::make_unique<Server>(std::move(cfg), std::move(deps));
}

// With an interval of 10 s, ticks fall due at 10, 20 and 30 s. One that starts at 10 and ends at
// 14 leaves the next at 20. One that ends at 35 has overrun 20, so the next is set to 45 and the
// missed ones are dropped.
void runEvery(const Context& ctx, platform::Duration interval, const std::function<void()>& tick) {
  if (interval <= platform::Duration::zero()) return;
  auto next = platform::Clock::now() + interval;
  while (!ctx.waitUntil(next)) {
    // Moved on before the tick runs, so the time a tick takes does not push the later ones back.
    next += interval;
    tick();
    const auto now = platform::Clock::now();
    if (next < now) next = now + interval;
  }
}

// --- the route table ----------------------------------------------------------------------------

Handler Server::Routes() {
  // Every route of the device API: sign-in behind the update check, the rest behind the
  // session layer. All of it sits behind the maintenance gate (below).
  auto device = std::make_shared<Router>();
  // Everything registered through this helper gets the session layer, so a device route added with
  // it cannot be reached without a valid token. It captures locals by reference and is for use
  // inside Routes; the handlers it registers do not refer back to it.
  const auto dev = [&](std::string_view pattern,
                       void (Server::*h)(ResponseWriter&, Request&, store::Session)) {
    device->handle(pattern, authed(h));
  };
  const auto todo = &Server::notImplementedAuthed;

  // Registered without authed, since a television signing in has no token yet.
  device->handle(
      "POST /v1/auth/login",
      requireSupportedClient([this](ResponseWriter& w, Request& r) { handleLogin(w, r); }));
  dev("POST /v1/auth/logout", &Server::handleLogout);
  dev("GET /v1/auth/session", &Server::handleSession);
  dev("GET /v1/auth/devices", &Server::handleDevices);
  dev("PUT /v1/auth/devices/{deviceID}", &Server::handleRenameDevice);
  dev("DELETE /v1/auth/devices/{deviceID}", &Server::handleDeleteDevice);
  dev("GET /v1/home", &Server::handleHome);
  dev("GET /v1/screensaver", &Server::handleScreensaver);
  dev("GET /v1/search", &Server::handleSearch);
  dev("GET /v1/genres/{genre}/items", &Server::handleGenreItems);
  dev("GET /v1/library/items", &Server::handleLibraryItems);
  dev("GET /v1/search/history", &Server::handleRecentSearches);
  dev("POST /v1/search/history", &Server::handleSearchHistory);
  dev("GET /v1/requests/lookup", todo);
  dev("GET /v1/requests", todo);
  dev("POST /v1/requests", todo);
  dev("DELETE /v1/requests/{mediaType}/{foreignId}", todo);
  dev("GET /v1/recommendations", &Server::handleRecommendations);
  // PUT and DELETE share one handler, which has to tell setting from clearing by the request's
  // method.
  dev("PUT /v1/recommendations/{id}/action", &Server::handleRecommendationAction);
  dev("DELETE /v1/recommendations/{id}/action", &Server::handleRecommendationAction);
  // Both methods lead to the same handler; it stores the answers on PUT and passes a GET on to
  // handleRecommendationPreferencesGet.
  dev("PUT /v1/recommendations/preferences", &Server::handleRecommendationPreferences);
  dev("GET /v1/recommendations/preferences", &Server::handleRecommendationPreferences);
  dev("GET /v1/for-you", &Server::handleForYou);
  dev("GET /v1/preroll", &Server::handlePreroll);
  dev("GET /v1/calendar", &Server::handleCalendar);
  dev("GET /v1/my-shows", todo);
  dev("POST /v1/my-shows", todo);
  dev("DELETE /v1/my-shows/{id}", todo);
  dev("GET /v1/notifications", todo);
  dev("PUT /v1/notifications", todo);
  dev("POST /v1/notifications/{id}/{action}", todo);
  dev("GET /v1/features", &Server::handleFeatures);
  dev("GET /v1/theme", todo);
  dev("GET /v1/preferences", todo);
  dev("PUT /v1/preferences", todo);
  dev("GET /v1/items/{id}", &Server::handleItem);
  dev("GET /v1/people/{id}", &Server::handlePerson);
  dev("GET /v1/people/{id}/filmography", &Server::handlePersonFilmography);
  dev("GET /v1/items/{id}/ratings", &Server::handleMovieRatings);
  dev("GET /v1/items/{id}/season-finale", &Server::handleSeasonFinale);
  dev("GET /v1/items/{id}/episodes", &Server::handleSeriesEpisodes);
  dev("GET /v1/items/{id}/related", &Server::handleRelated);
  dev("POST /v1/items/{id}/favorite", &Server::handleFavorite);
  dev("POST /v1/items/{id}/played", &Server::handlePlayed);
  dev("POST /v1/items/{id}/hide-from-resume", &Server::handleHideFromResume);
  dev("GET /v1/items/{id}/playback", &Server::handlePlayback);
  dev("GET /v1/items/{id}/next", &Server::handleNextEpisode);
  dev("GET /v1/items/{id}/subtitles/search", &Server::handleSubtitleSearch);
  dev("POST /v1/items/{id}/subtitles/download", &Server::handleSubtitleDownload);
  dev("POST /v1/items/{id}/subtitles/fix", &Server::handleSubtitleFix);
  dev("GET /v1/subtitles/{file}", &Server::handleStoredSubtitle);
  dev("GET /v1/items/{id}/trailer", &Server::handleTrailer);
  dev("GET /v1/items/{id}/trailers", &Server::handleTrailers);
  dev("POST /v1/items/{id}/trailers/resolve", &Server::handleResolveTrailer);
  dev("POST /v1/items/{id}/trailers/report", &Server::handleTrailerReport);
  dev("GET /v1/items/{id}/intro", &Server::handleIntro);
  dev("GET /v1/items/{id}/trickplay", &Server::handleTrickplay);
  dev("GET /v1/items/{id}/trickplay/{frame}", &Server::handleTrickplayFrame);
  // The pattern accepts any word as the phase, so checking it is left to the handler.
  dev("POST /v1/playback/{phase}", &Server::handlePlaybackReport);
  dev("POST /v1/analytics/rows", &Server::handleRowAnalytics);
  dev("POST /v1/analytics/events", &Server::handleJourneyAnalytics);
  dev("GET /v1/images/{itemId}/{imageType}", &Server::handleImage);

  // The outer router: only "/v1/" passes the maintenance gate; the three device reads the app
  // needs while maintenance is on are registered before it, and win as the more specific.
  auto outer = std::make_shared<Router>();
  const auto plain = [this](void (Server::*h)(ResponseWriter&, Request&)) -> Handler {
    return [this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); };
  };
  const auto later = plain(&Server::notImplemented);

  outer->handle("GET /healthz", plain(&Server::handleHealth));
  outer->handle("GET /readyz", plain(&Server::handleReady));
  outer->handle("GET /v1/config", plain(&Server::handleRemoteConfig));
  // Outside the gate and usable without a session, so an app can still learn of an update when it
  // is signed out or maintenance is on; a valid token merely adds the viewer to the log.
  outer->handle("GET /v1/update", identifyOptionalSession(plain(&Server::handleUpdate)));
  // Skips the maintenance gate but not the session layer, because the answer depends on the
  // viewer.
  outer->handle("GET /v1/status", authed(&Server::handleServiceStatus));
  // The lambda holds the device router by shared_ptr, which keeps it alive after Routes has
  // returned. The pattern names no method, so the gate applies whatever the method is.
  outer->handle("/v1/",
                maintenanceGate([device](ResponseWriter& w, Request& r) { device->serve(w, r); }));
  outer->handle("POST /hooks/radarr", later);
  outer->handle("GET /admin", [](ResponseWriter& w, Request&) { redirect(w, 302, "/admin/"); });
  outer->handle("/admin/", adminRoutes());
  outer->handle("GET /{$}", plain(&Server::handleInstallPage));
  outer->handle("GET /install", plain(&Server::handleInstallPage));
  outer->handle("GET /install/{$}", plain(&Server::handleInstallPage));
  outer->handle("POST /install/login", plain(&Server::handleInstallLogin));
  outer->handle("POST /install/logout", plain(&Server::handleInstallLogout));
  outer->handle("GET /robots.txt", plain(&Server::handleRobots));
  // Overlaps with the {filename} pattern below and wins as the more specific one, so "latest.apk"
  // is not looked up as a release name.
  outer->handle("GET /updates/latest.apk", plain(&Server::handleLatestReleaseDownload));
  outer->handle("GET /updates/{filename}", plain(&Server::handleReleaseDownload));

  // Logging goes outermost so that refusals by the gate, the session layer and the admin guards
  // get their request line as well.
  return withLogging([outer](ResponseWriter& w, Request& r) { outer->serve(w, r); });
}

void Server::notImplemented(ResponseWriter& w, Request&) { writeError(w, 501, "not implemented"); }

void Server::notImplementedAuthed(ResponseWriter& w, Request& req, store::Session) {
  notImplemented(w, req);
}

// --- request logging ----------------------------------------------------------------------------

Handler Server::withLogging(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    const auto start = platform::Clock::now();
    // The handlers receive `r`, the request that carries the identity, and not `req`. The session
    // layer fills in the viewer while the request runs, which is why `id` is read only after
    // `next` has returned.
    auto [r, id] = withRequestIdentity(req);
    // Stands between the handlers and the real writer so that the status they send is known
    // afterwards.
    StatusRecorder rec(w);
    next(rec, r);

    // The console polls its page of captured events; logging those polls would fill the very
    // page it reads.
    if (r.path() == "/admin/api/events") return;
    const int status = rec.recorded();
    const logging::Level level = requestLogLevel(r.path(), status);
    // Leaves before the attributes are gathered when the line would be dropped anyway.
    if (!log_.enabled(level)) return;

    const platform::Duration took = requestDuration(platform::Clock::now() - start);
    std::vector<logging::Attr> attrs;
    // Eight attributes are added here, counting the optional "cache", which leaves room for three
    // from viewerAttrs() before the vector has to grow.
    attrs.reserve(11);
    attrs.push_back({"component", id->component});
    for (const auto& a : id->viewerAttrs()) attrs.push_back(a);
    attrs.push_back({"client", clientLogValue(id->client)});
    attrs.push_back({"protocol", clientLogValue(id->protocol)});
    attrs.push_back({"method", r.method()});
    // The path only: the query may carry the gateway token ("t").
    attrs.push_back({"path", r.path()});
    attrs.push_back({"status", status});
    attrs.push_back({"duration", took});
    // Set by handlers that answer from or into a cache; for the rest the header reads as empty and
    // the line has no "cache" attribute.
    const std::string_view cacheResult = rec.header().get("X-Halvo-Cache");
    if (!cacheResult.empty()) attrs.push_back({"cache", cacheResult});
    log_.log(level, "request", attrs);
  };
}

// Reads the identity as it stands at the call, so a logger taken before the session layer has
// named the viewer lacks the user and device. A context without an identity, such as that of a
// background job, gets the shared logger.
logging::Logger Server::loggerFor(const Context& ctx) const {
  const RequestIdentity* id = identityOf(ctx);
  if (id == nullptr) return log_;
  const auto attrs = id->attrs();
  if (attrs.empty()) return log_;
  return log_.with(attrs);
}

}  // namespace halvo::api
