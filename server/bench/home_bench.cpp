// The home page miss against the stand-in Emby (in this process) with a real PostgreSQL and
// Redis: every Emby list answering after 50 ms, where the fetches run side by side so the page
// costs about one answer time (goal: p50 at most 55 ms, no thread started per page), the same with
// two cached recommendation shelves of 40 films (their permission check is one more Emby call of 50
// ms), and with instant answers, for the CPU time one page costs. Needs HALVO_TEST_DATABASE_URL and
// HALVO_TEST_REDIS_URL (home_bench.sh starts both). Counters:
//   p50_ms, p90_ms      wall time of one miss, request to last byte (the handler's flush of
//                       the whole answer, which the server engine sends at once, else its return)
//   cpu_ms_per_page     this process's CPU time per page (the stand-in's answers included: it
//                       runs in this process too, so the gateway's own share is lower)
//   threads_per_page    threads this process started per page (every pthread_create, the
//                       stand-in's included)
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "api/testing/whole_api.h"
#include "bench/shipped_cache.h"
#include "bench/support.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/crypto.h"
#include "platform/http/types.h"
#include "store/store.h"
#include "testing/fake_emby.h"
#include "testing/pg_fixture.h"
#include "testing/redis_fixture.h"

// Every thread the process starts goes through here (std::thread included), so the benchmark
// can tell how many a page costs.
namespace {
std::atomic<std::uint64_t> threadsStarted{0};
}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr,
                              void* (*start)(void*), void* arg) noexcept {
  using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
  static const auto real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
  threadsStarted.fetch_add(1, std::memory_order_relaxed);
  return real(thread, attr, start, arg);
}

namespace {

using namespace halvo;
const platform::Context kBg = platform::Context::background();

using halvo::bench::die;

struct World {
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::unique_ptr<halvo::testing::RedisFixture> redis;
  std::optional<store::Store> store;
  std::optional<cache::Cache> cache;
  std::unique_ptr<halvo::testing::FakeEmby> emby;
  std::unique_ptr<emby::Client> client;
  std::unique_ptr<api::testing::WholeApi> whole;
  platform::http::Handler routes;
  store::Session session;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    halvo::bench::openStore("home bench", w->db, w->store, "pool_max_conns=16");
    auto r = halvo::testing::RedisFixture::claim();
    if (!r) die("redis", r.error());
    w->redis = std::move(*r);
    auto c = cache::Cache::Open(w->redis->url(), halvo::bench::shippedCacheOptions());
    if (!c) die("cache", c.error());
    w->cache.emplace(std::move(*c));

    w->emby = std::make_unique<halvo::testing::FakeEmby>(
        halvo::testing::FakeEmbyOptions{.catalogueItems = 2000, .recordRequests = false});
    w->client = std::make_unique<emby::Client>(
        emby::ClientOptions{.baseURL = w->emby->url(), .publicURL = w->emby->url()});
    w->session.TokenHash = platform::sha256("bench-token");
    w->session.EmbyUserID = w->emby->userID("alice");
    w->session.EmbyToken = w->emby->signIn("alice");
    w->session.Username = "alice";
    w->session.DeviceID = "bench-device";
    w->session.DeviceName = "Lounge";
    w->session.ClientVersion = "0.2.30";
    w->session.ClientProtocol = "1";
    if (auto made = w->store->CreateSession(kBg, w->session); !made) die("session", made.error());

    config::Config cfg;
    cfg.HomeTTL = std::chrono::minutes(1);
    cfg.SessionTTL = std::chrono::hours(1);
    w->whole = api::testing::wholeApi(cfg, api::Deps{.Emby = w->client.get(),
                                        .Store = &*w->store,
                                        .Cache = &*w->cache,
                                        .Log = logging::Logger()});
    w->routes = w->whole->handler();
    return w;
  }();
  return *w;
}

// A recorder that notes when the answer's last byte left: at the handler's last flush when
// nothing was written after it (the server engine sends what a flush holds at once), else when
// the handler returned.
class TimedRecorder final : public platform::http::ResponseWriter {
 public:
  platform::http::Header& header() override { return rec.header(); }
  void WriteHeader(int code) override { rec.WriteHeader(code); }
  platform::Status write(std::string_view data) override {
    unsent = true;
    return rec.write(data);
  }
  platform::Status writeShared(platform::http::SharedBytes bytes) override {
    unsent = true;
    return rec.writeShared(std::move(bytes));
  }
  void Flush() override {
    rec.Flush();
    unsent = false;
    flushedAt = std::chrono::steady_clock::now();
  }
  bool wroteHeader() const override { return rec.wroteHeader(); }
  int status() const override { return rec.status(); }
  void Abort() override { rec.Abort(); }

  std::chrono::steady_clock::time_point lastByte(std::chrono::steady_clock::time_point returned) const {
    return unsent || flushedAt == std::chrono::steady_clock::time_point{} ? returned : flushedAt;
  }

  platform::http::ResponseRecorder rec;
  bool unsent = false;
  std::chrono::steady_clock::time_point flushedAt{};
};

// One miss: the page key removed, then GET /v1/home through the whole pipeline; the time from
// the start to the answer's last byte.
double miss(World& w) {
  const auto t0 = std::chrono::steady_clock::now();
  (void)w.cache->InvalidateUser(kBg, w.session.EmbyUserID);
  auto req = platform::http::Request::make("GET", "/v1/home");
  req->header().add("Authorization", "Bearer bench-token");
  req->header().add("X-Halvo-Version", "0.2.30");
  TimedRecorder timed;
  platform::http::ResponseRecorder& rec = timed.rec;
  w.routes(timed, *req);
  const auto returned = std::chrono::steady_clock::now();
  if (rec.code() != 200 || rec.sentHeader().get("X-Halvo-Cache") != "miss") {
    std::fprintf(stderr, "home answered %d: %s\n", rec.code(), rec.body().substr(0, 200).c_str());
    std::exit(1);
  }
  return std::chrono::duration<double, std::milli>(timed.lastByte(returned) - t0).count();
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Two cached recommendation shelves of 40 of the catalogue's films each, or none.
void shelves(World& w, bool on) {
  const std::string key = cache::RecommendationsKey(w.session.EmbyUserID);
  if (!on) {
    (void)w.cache->Delete(kBg, {key});
    return;
  }
  const auto films = w.emby->ids("Movie");
  std::string rows = "[";
  for (int r = 0; r < 2; ++r) {
    rows += fmt::format(R"({}{{"id":"curated:movies:genre:g{}","title":"Shelf {}","kind":"curated","items":[)",
                        r ? "," : "", r, r);
    for (std::size_t i = 0; i < 40; ++i)
      rows += (i ? "," : "") + *w.emby->itemJSON(films.at(static_cast<std::size_t>(r) * 40 + i), "alice");
    rows += "]}";
  }
  rows += "]";
  if (auto st = w.cache->Set(kBg, key, rows, std::chrono::hours(1)); !st) die("shelves", st.error());
}

void run(benchmark::State& state, std::chrono::milliseconds latency, bool withShelves = false) {
  World& w = world();
  shelves(w, withShelves);
  w.emby->clearFaults();
  if (latency.count() > 0) {
    for (std::string path : {"/Users/" + w.session.EmbyUserID + "/Items",
                             "/Users/" + w.session.EmbyUserID + "/Items/Resume",
                             std::string("/Shows/NextUp")}) {
      halvo::testing::FakeEmbyFault f;
      f.method = "GET";
      f.path = path;
      f.times = 0;
      f.delay = latency;
      w.emby->addFault(f);
    }
  }
  miss(w);  // warm the connections
  std::vector<double> ms;
  const double cpu0 = cpuSeconds();
  const std::uint64_t threads0 = threadsStarted.load();
  for (auto _ : state) ms.push_back(miss(w));
  const double cpu = cpuSeconds() - cpu0;
  const auto threads = static_cast<double>(threadsStarted.load() - threads0);
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["cpu_ms_per_page"] = cpu * 1000 / static_cast<double>(ms.size());
  state.counters["threads_per_page"] = threads / static_cast<double>(ms.size());
}

void BM_HomeMissUpstreams50ms(benchmark::State& state) { run(state, std::chrono::milliseconds(50)); }
void BM_HomeMissUpstreams50msWithShelves(benchmark::State& state) {
  run(state, std::chrono::milliseconds(50), true);
}
void BM_HomeMissInstantUpstreams(benchmark::State& state) { run(state, std::chrono::milliseconds(0)); }

BENCHMARK(BM_HomeMissUpstreams50ms)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);
BENCHMARK(BM_HomeMissUpstreams50msWithShelves)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(100);
BENCHMARK(BM_HomeMissInstantUpstreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(300);

}  // namespace

BENCHMARK_MAIN();
