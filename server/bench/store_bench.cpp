// Session look-ups as the session layer makes them: by token hash from PostgreSQL, and the
// cached copy from Redis. Needs HALVO_TEST_DATABASE_URL and HALVO_TEST_REDIS_URL (store_bench.sh
// starts both on loopback); reports operations per second ("items_per_second").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>

#include "bench/support.h"
#include "cache/cache.h"
#include "platform/core/crypto.h"
#include "store/store.h"
#include "testing/pg_fixture.h"
#include "testing/redis_fixture.h"

namespace {

using namespace halvo;
// Compares two ways of reading the same session, each with 1, 4 and 16 threads. The first
// benchmark to ask builds one shared World, and afterwards the threads only read from it. The
// store is asked by token hash, the cache by a key made from the hex form of that hash. A failed
// set-up ends the process, while a failed look-up marks just its own benchmark as an error.
const platform::Context kBg = platform::Context::background();

struct World {
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::unique_ptr<halvo::testing::RedisFixture> redis;
  std::optional<store::Store> store;
  std::optional<cache::Cache> cache;
  std::string tokenHash;
  std::string sessionKey;
};

using halvo::bench::die;

// Initialising a function's static is thread-safe: one thread builds while the others wait here,
// before their timed loops. The pointer is never deleted, so the World outlives the benchmark
// threads.
World& world() {
  static World* w = [] {
    auto* w = new World;
    // 16 connections match the largest thread count, so threads needn't queue for one.
    halvo::bench::openStore("store bench", w->db, w->store, "pool_max_conns=16");

    store::Session session;
    session.TokenHash = platform::sha256("bench-token");
    session.EmbyUserID = "user-1";
    session.EmbyToken = "emby-access-token";
    session.Username = "viewer";
    session.DeviceID = "device-1";
    session.DeviceName = "Lounge";
    session.ClientVersion = "1.4.0";
    session.ClientCapabilities = {"hevc", "trickplay"};
    if (auto c = w->store->CreateSession(kBg, session); !c) die("create session", c.error());
    w->tokenHash = session.TokenHash;

    auto r = halvo::testing::RedisFixture::claim();
    if (!r) die("redis", r.error());
    w->redis = std::move(*r);
    auto c = cache::Cache::Open(w->redis->url());
    if (!c) die("cache", c.error());
    w->cache.emplace(std::move(*c));
    w->sessionKey = cache::SessionKey(platform::hexEncode(session.TokenHash));
    // About the size of the session layer's cached copy.
    const std::string copy =
        R"({"u":"user-1","t":"enc:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",)"
        R"("n":"viewer","s":"server-1","d":"device-1","dn":"Lounge","v":"1.4.0","p":"1"})";
    // The five minutes start at set-up and must also cover the database benchmark, which is
    // registered first.
    if (auto st = w->cache->Set(kBg, w->sessionKey, copy, std::chrono::minutes(5)); !st) {
      die("cache set", st.error());
    }
    return w;
  }();
  return *w;
}

void BM_SessionByTokenHash(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto s = w.store->SessionByTokenHash(kBg, w.tokenHash);
    if (!s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  // Each thread reports its own iterations and the library adds them up.
  state.SetItemsProcessed(state.iterations());
}
// Threads mostly wait for the server, so a rate by CPU time would come out far too high; wall time
// is used.
BENCHMARK(BM_SessionByTokenHash)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_CachedSessionGet(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto v = w.cache->Get(kBg, w.sessionKey);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CachedSessionGet)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
