// Serves GET /v1/home through the gateway's pipeline (request log line, session layer with the
// session copy in Redis, update gate, the home handler) so that wrk can measure a cached home
// page (see home_bench.sh):
//
//   home_server_bench <listen address> <database URL> <redis URL>
//
// The session "bench-token" is user "bench-user" on device "bench-device"; the script stores
// the page under that viewer's key beforehand, so every measured request is a cache hit: the
// session copy and the page from memory as the gateway keeps them (bench/shipped_cache.h), or
// with HALVO_LOCAL_CACHE_MB=0 two Redis reads. No Emby behind it: a miss would fail. Logging
// as shipped, lines to standard output (redirect it). Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "api/alerts/alerts_area.h"
#include "api/features.h"
#include "api/gateway.h"
#include "api/home/home_area.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/prefs/prefs_area.h"
#include "api/requests/requests_area.h"
#include "api/router.h"
#include "api/shows/shows_area.h"
#include "api/status/status_area.h"
#include "bench/bench_session.h"
#include "bench/shipped_cache.h"
#include "cache/cache.h"
#include "logging/buffer.h"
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
  if (argc < 4) return fail("usage: home_server_bench <listen address> <database URL> <redis URL>");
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

  config::Config cfg;
  cfg.SessionTTL = std::chrono::hours(1);  // the copy outlives the run
  cfg.HomeTTL = std::chrono::hours(1);
  auto out = std::make_shared<logging::AsyncWriter>(logging::standardOutput());
  auto logged = logging::NewPersistentBuffered(out, logging::Level::kInfo, 5000,
                                               logging::Format::kConsole, "");
  if (!logged) return fail(logged.error().message());
  const logging::Logger log = logged->logger.with({{"version", "bench"}});
  const api::Deps deps{.Store = &*st, .Cache = &*ca, .Log = log};
  api::Gateway gateway(cfg, deps);
  api::FeatureSwitches features(gateway, deps.Store);
  api::PrefsArea prefs(gateway, features, deps.Store);
  api::ShowsArea shows(gateway, features, deps.Store, deps.Cache, nullptr, nullptr);
  api::AlertsArea alerts(gateway, deps.Store, deps.Cache, shows);
  api::RequestsArea requests(gateway, deps.Store, nullptr, nullptr, shows);
  api::StatusArea status(gateway, features, prefs, alerts, requests, nullptr, deps.Store,
                         deps.Cache, nullptr);
  api::RatingsArea ratings(gateway, nullptr, deps.Store, deps.Cache, nullptr);
  api::PersonalArea personal(gateway, nullptr, deps.Store, deps.Cache, nullptr, nullptr, ratings);
  api::HomeArea home(gateway, nullptr, deps.Store, deps.Cache, nullptr, nullptr, nullptr, shows,
                     ratings, personal);
  if (auto warm = gateway.sessionFor(bg, bench::kBenchToken); !warm) return fail(warm.error().message());

  auto router = std::make_shared<api::Router>();
  router->handle("GET /healthz", [&status](platform::http::ResponseWriter& w,
                                          platform::http::Request& r) { status.handleHealth(w, r); });
  router->handle("GET /v1/home", gateway.authed([&home](platform::http::ResponseWriter& w,
                                                        platform::http::Request& r,
                                                        store::Session s) {
                   home.handleHome(w, r, std::move(s));
                 }));
  platform::http::ServerOptions opts;
  opts.addr = argv[1];
  // The engine's handler-thread floor, to compare settings (HALVO_BENCH_MIN_THREADS).
  if (const char* t = std::getenv("HALVO_BENCH_MIN_THREADS")) opts.minHandlerThreads = std::strtoul(t, nullptr, 10);
  platform::http::Server http(
      opts, gateway.withLogging([router](platform::http::ResponseWriter& w, platform::http::Request& r) {
        router->serve(w, r);
      }));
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
