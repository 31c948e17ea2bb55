// Serves one authenticated no-op route through the gateway's own pipeline (request log line,
// session layer with the session copy in Redis, update gate) so that wrk can measure a device
// request without an upstream behind it (see api_wrk.sh):
//
//   api_server_bench <listen address> <database URL> <redis URL> [<log history path>]
//
// GET /v1/bench with "Authorization: Bearer bench-token" answers 204; GET /v1/auth/session is
// the gateway's session echo; GET /healthz is the gateway's own health answer, given by the engine
// as the gateway does. The cache keeps hot keys in memory as the gateway does
// (bench/shipped_cache.h). The session is stored at start and its Redis copy written by one warm-up
// lookup, so a measured request reads it from memory (or, with HALVO_LOCAL_CACHE_MB=0, costs one
// Redis GET). The tokens "cold-<t>-<n>" (t 0 or 1, n from 1) are sessions the benchmark script
// stores in the database beforehand: the first request of each loads it from PostgreSQL.
// Logging is built as the gateway ships it: the event ring of 5000 with its history file (at
// the given path; none without one), lines to standard output through the asynchronous
// writer (redirect it). "listening on <addr>" goes to standard error. Ends on SIGINT or SIGTERM
// with a graceful shutdown.
//
// With HALVO_BENCH_EMBY_URL set it also serves GET /v1/items/{id}/ratings as the gateway does,
// for "Authorization: Bearer ratings-token": that session calls Emby (the stand-in
// halvo-fake-emby) as HALVO_BENCH_EMBY_USER with HALVO_BENCH_EMBY_KEY, MDBList is switched on,
// and the ratings of the title HALVO_BENCH_RATINGS_TMDB (a movie's TMDb id) are stored
// beforehand, so a warm request costs the session copy, the settings copy, one Emby item read
// and one Redis GET, and never reaches MDBList (whose address goes nowhere).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "api/auth/auth_area.h"
#include "api/gateway.h"
#include "api/personal/ratings_area.h"
#include "api/respond.h"
#include "api/router.h"
#include "api/status/status_area.h"
#include "bench/bench_session.h"
#include "bench/shipped_cache.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "logging/buffer.h"
#include "mdblist/client.h"
#include "platform/core/crypto.h"
#include "platform/http/server.h"
#include "store/store.h"

using namespace halvo;
using platform::Context;

namespace {

int fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return fail("usage: api_server_bench <listen address> <database URL> <redis URL>");
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const Context bg = Context::background();
  auto st = store::Store::Open(bg, argv[2], "bench secrets key");
  if (!st) return fail(st.error().message());
  if (auto m = st->Migrate(bg); !m) return fail(m.error().message());
  auto ca = cache::Cache::Open(argv[3], bench::shippedCacheOptions());
  if (!ca) return fail(ca.error().message());

  store::Session s = bench::benchSession();
  if (auto c = st->CreateSession(bg, s); !c) return fail(c.error().message());

  // The ratings route's upstreams, when asked for.
  const char* embyURL = std::getenv("HALVO_BENCH_EMBY_URL");
  std::unique_ptr<emby::Client> embyClient;
  std::unique_ptr<mdblist::Client> mdblistClient;
  if (embyURL != nullptr) {
    const auto env = [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v == nullptr ? "" : v);
    };
    embyClient = std::make_unique<emby::Client>(
        emby::ClientOptions{.baseURL = embyURL, .publicURL = embyURL});
    mdblistClient =
        std::make_unique<mdblist::Client>("http://127.0.0.1:1", std::chrono::seconds(2));
    store::Session viewer = s;
    viewer.TokenHash = platform::sha256("ratings-token");
    viewer.EmbyUserID = env("HALVO_BENCH_EMBY_USER");
    viewer.EmbyToken = env("HALVO_BENCH_EMBY_KEY");
    viewer.DeviceID = "ratings-device";
    if (auto c = st->CreateSession(bg, viewer); !c) return fail(c.error().message());
    if (auto m = st->SetMDBListSettings(bg, {.Enabled = true, .APIKey = "bench-mdblist-key"}); !m)
      return fail(m.error().message());
    const std::string ratings =
        R"([{"source":"imdb","value":8.7},{"source":"tomatoes","value":83},)"
        R"({"source":"audience","value":85},{"source":"metacritic","value":73},)"
        R"({"source":"letterboxd","value":4.2},{"source":"tmdb","value":8.2},)"
        R"({"source":"trakt","value":87},{"source":"score","value":80}])";
    if (auto r =
            st->SaveMediaRatings(bg, {"movie", "tmdb", env("HALVO_BENCH_RATINGS_TMDB")}, ratings);
        !r)
      return fail(r.error().message());
  }

  config::Config cfg;
  cfg.SessionTTL = std::chrono::hours(1);  // the copy outlives the run
  auto out = std::make_shared<logging::AsyncWriter>(logging::standardOutput());
  auto logged = logging::NewPersistentBuffered(out, logging::Level::kInfo, 5000,
                                               logging::Format::kConsole, argc > 4 ? argv[4] : "");
  if (!logged) return fail(logged.error().message());
  const logging::Logger log = logged->logger.with({{"version", "bench"}});
  const api::Deps deps{.Emby = embyClient.get(),
                       .Store = &*st,
                       .Cache = &*ca,
                       .MDBList = mdblistClient.get(),
                       .Log = log};
  api::Gateway gateway(cfg, deps);
  api::RatingsArea ratings(gateway, deps.Emby, deps.Store, deps.Cache, deps.MDBList);
  api::StrangerCount strangers;
  api::AuthArea auth(gateway, deps.Emby, deps.Store, deps.Cache, nullptr, nullptr, strangers);
  if (auto warm = gateway.sessionFor(bg, bench::kBenchToken); !warm)
    return fail(warm.error().message());

  auto router = std::make_shared<api::Router>();
  // Device routes as the route table registers them: the session layer, with the same layer as
  // their judge on the header.
  router->handle("GET /v1/bench",
                 gateway.authed([](platform::http::ResponseWriter& w, platform::http::Request&,
                                   store::Session) { w.WriteHeader(204); }),
                 gateway.judgeSession());
  router->handle(
      "GET /v1/auth/session",
      gateway.authed([&auth](platform::http::ResponseWriter& w, platform::http::Request& r,
                             store::Session s) { auth.handleSession(w, r, std::move(s)); }),
      gateway.judgeSession());
  if (embyURL != nullptr)
    router->handle("GET /v1/items/{id}/ratings",
                   gateway.authed([&ratings](platform::http::ResponseWriter& w,
                                             platform::http::Request& r, store::Session s) {
                     ratings.handleMovieRatings(w, r, std::move(s));
                   }),
                   gateway.judgeSession());
  platform::http::ServerOptions opts;
  opts.addr = argv[1];
  // What the process gives its engine beside the handler: the routes' plans and their doors.
  opts.planBody = [router](platform::http::Request& r) { return router->plan(r); };
  opts.judgeHeader = gateway.judgeWithLogging(
      [router](platform::http::ResponseWriter& w, platform::http::Request& r) {
        return router->judge(w, r);
      });
  opts.fixedAnswers = {{"/healthz", std::string(api::kJSONContentType), api::healthBody()}};
  // The engine's handler-thread floor, to compare settings (HALVO_BENCH_MIN_THREADS).
  if (const char* t = std::getenv("HALVO_BENCH_MIN_THREADS"))
    opts.minHandlerThreads = std::strtoul(t, nullptr, 10);
  platform::http::Server http(
      opts, gateway.withLogging([router](platform::http::ResponseWriter& w,
                                         platform::http::Request& r) { router->serve(w, r); }));
  if (auto l = http.listen(); !l) return fail(l.error().message());
  std::fprintf(stderr, "listening on %s\n", http.address().c_str());

  std::thread serving([&] { (void)http.serve(); });
  int sig = 0;
  sigwait(&stop, &sig);
  auto scope = bg.withTimeout(std::chrono::seconds(10));
  auto done = http.shutdown(scope.ctx());
  serving.join();
  (void)ca->Close();
  st->Close();
  (void)logged->buffer->Close();
  out->close();
  return done ? 0 : 1;
}
