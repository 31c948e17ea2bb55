// The gateway's own work for one authenticated request, without sockets: the request built as
// the engine builds it, then the request log layer, the session layer (the session held in
// memory), the update gate and the route, as api_server_bench serves them; beside the same
// request given to a bare handler, which is the floor. What wrk cannot separate from the
// kernel's TCP work (api_wrk.sh), this shows on its own:
//
//   api_pipeline_bench [benchmark flags]
//
// with HALVO_TEST_DATABASE_URL and HALVO_TEST_REDIS_URL set, and HALVO_BENCH_LOG_HISTORY naming
// the log history file as the gateway ships it (none without). Runs on the calling thread; the
// log lines go through the asynchronous writer, as shipped, to nowhere.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "api/auth/auth_area.h"
#include "api/gateway.h"
#include "api/router.h"
#include "bench/bench_session.h"
#include "bench/shipped_cache.h"
#include "cache/cache.h"
#include "logging/buffer.h"
#include "platform/http/types.h"
#include "store/store.h"

using namespace halvo;
using platform::Context;
using platform::http::Handler;
using platform::http::Request;
using platform::http::ResponseRecorder;

namespace {


class Discard final : public logging::Writer {
 public:
  platform::Status write(std::string_view) override { return platform::Ok(); }
};

struct Setup {
  std::optional<store::Store> store;
  std::optional<cache::Cache> cache;
  std::shared_ptr<logging::AsyncWriter> out;
  std::optional<logging::Buffered> logged;
  std::unique_ptr<api::Gateway> gateway;
  std::unique_ptr<api::StrangerCount> strangers;
  std::unique_ptr<api::AuthArea> auth;
  Handler served;
  std::string error;

  Setup() {
    const char* db = std::getenv("HALVO_TEST_DATABASE_URL");
    const char* redis = std::getenv("HALVO_TEST_REDIS_URL");
    if (db == nullptr || redis == nullptr) {
      error = "HALVO_TEST_DATABASE_URL and HALVO_TEST_REDIS_URL must be set";
      return;
    }
    const Context bg = Context::background();
    auto st = store::Store::Open(bg, db, "bench secrets key");
    if (!st) { fail(st.error().message()); return; }
    store.emplace(std::move(*st));
    if (auto m = store->Migrate(bg); !m) { fail(m.error().message()); return; }
    auto ca = cache::Cache::Open(redis, bench::shippedCacheOptions());
    if (!ca) { fail(ca.error().message()); return; }
    cache.emplace(std::move(*ca));
    store::Session s = bench::benchSession();
    s.ClientCapabilities = {"av1", "hevc", "subtitles", "trickplay"};
    if (auto c = store->CreateSession(bg, s); !c) { fail(c.error().message()); return; }

    config::Config cfg;
    cfg.SessionTTL = std::chrono::hours(1);
    out = std::make_shared<logging::AsyncWriter>(std::make_shared<Discard>());
    const char* history = std::getenv("HALVO_BENCH_LOG_HISTORY");
    auto b = logging::NewPersistentBuffered(out, logging::Level::kInfo, 5000,
                                            logging::Format::kConsole,
                                            history == nullptr ? "" : history);
    if (!b) {
      fail(b.error().message());
      return;
    }
    logged.emplace(std::move(*b));
    const api::Deps deps{.Store = &*store, .Cache = &*cache, .Log = logged->logger};
    gateway = std::make_unique<api::Gateway>(cfg, deps);
    strangers = std::make_unique<api::StrangerCount>();
    auth = std::make_unique<api::AuthArea>(*gateway, deps.Emby, deps.Store, deps.Cache, nullptr,
                                           nullptr, *strangers);
    if (auto warm = gateway->sessionFor(bg, bench::kBenchToken); !warm) { fail(warm.error().message()); return; }
    auto router = std::make_shared<api::Router>();
    router->handle("GET /v1/bench",
                   gateway->authed([](platform::http::ResponseWriter& w, Request&,
                                      store::Session) { w.WriteHeader(204); }));
    router->handle("GET /v1/auth/session",
                   gateway->authed([a = auth.get()](platform::http::ResponseWriter& w,
                                                    Request& r, store::Session s) {
                     a->handleSession(w, r, std::move(s));
                   }));
    served = gateway->withLogging(
        [router](platform::http::ResponseWriter& w, Request& r) { router->serve(w, r); });
  }
  void fail(std::string what) { error = std::move(what); }
};

Setup& setup() {
  static Setup s;
  return s;
}

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds the request as the engine does for each one (target parsed, headers added) and serves it.
void serveLoop(benchmark::State& state, const Handler& h, std::string_view target,
               const Headers& headers, int want) {
  for (auto _ : state) {
    auto req = Request::make("GET", target);
    for (const auto& [k, v] : headers) req->header().add(k, v);
    ResponseRecorder rec;
    h(rec, *req);
    if (rec.code() != want) {
      state.SkipWithError("unexpected status");
      return;
    }
    benchmark::DoNotOptimize(rec);
  }
}

const Headers kAuthed = {{"Host", "127.0.0.1"}, {"Authorization", "Bearer bench-token"}};
const Headers kTelevision = {{"Host", "127.0.0.1"},
                             {"Authorization", "Bearer bench-token"},
                             {"X-Halvo-Version", "1.0.0"},
                             {"X-Halvo-Capabilities", "hevc,av1,trickplay,subtitles"}};

void BM_BareHandler(benchmark::State& state) {
  const Handler bare = [](platform::http::ResponseWriter& w, Request&) { w.WriteHeader(204); };
  serveLoop(state, bare, "/v1/bench", kAuthed, 204);
}

void BM_Pipeline(benchmark::State& state, std::string_view target, const Headers* headers,
                 int want) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  serveLoop(state, s.served, target, *headers, want);
}

BENCHMARK(BM_BareHandler);
BENCHMARK_CAPTURE(BM_Pipeline, bench, "/v1/bench", &kAuthed, 204);
BENCHMARK_CAPTURE(BM_Pipeline, session, "/v1/auth/session", &kAuthed, 200);
BENCHMARK_CAPTURE(BM_Pipeline, television, "/v1/auth/session", &kTelevision, 200);

}  // namespace

BENCHMARK_MAIN();
