// Tracearr history imports from the stand-in Tracearr into the real PostgreSQL: a full import
// into an empty history (50,000 and 200,000 sessions) and an incremental run in which nothing
// changed, beside two references over the same pages in the same run: reading them through the
// client only (no store), and writing the same rows with one plain multi-row insert per page
// (no change detection, no fingerprints). Needs HALVO_TEST_DATABASE_URL (tracearr_bench.sh
// starts PostgreSQL on loopback).
//
// Counters:
//   items_per_second   sessions per second of wall time
//   peak_rss_growth    most the resident set grew above its level before a run (MiB); a
//                      history four times longer should leave it where it was, as the import
//                      holds one page of 100 sessions at a time
//   vs_fetch, vs_insert  the import's time over the references' (1.0 would be free)
// The stand-in runs in this process and makes each page on request, so its memory does not
// grow with the history either.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "bench/support.h"
#include "foryou/service.h"
#include "recommend/engine.h"
#include "store/store.h"
#include "testing/fake_tracearr.h"
#include "testing/pg_fixture.h"
#include "tracearr/client.h"

namespace {

using namespace halvo;
using namespace std::chrono_literals;
const platform::Context kBg = platform::Context::background();

using halvo::bench::die;
using halvo::bench::resetPeak;
using halvo::bench::statusKB;

// The engine is only carried by the service; the import never asks it anything.
class NoItems final : public recommend::Source {
 public:
  platform::Result<emby::ItemsResult> Items(const platform::Context&, const emby::Credentials&,
                                            const recommend::Query&) const override {
    return emby::ItemsResult{};
  }
  platform::Result<emby::ItemsResult> Similar(const platform::Context&, const emby::Credentials&,
                                              std::string_view,
                                              const recommend::Query&) const override {
    return emby::ItemsResult{};
  }
};

struct World {
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::optional<store::Store> store;
  std::optional<platform::pg::Pool> sql;
  halvo::testing::FakeTracearr tracearr;
  std::optional<tracearr::Client> client;
  NoItems source;
  std::optional<recommend::Engine> engine;
  std::optional<foryou::Service> service;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    halvo::bench::openStore("tracearr bench", w->db, w->store);
    auto pool = platform::pg::Pool::create(w->db->url());
    if (!pool) die("pool: " + pool.error().message());
    w->sql.emplace(std::move(*pool));
    if (!w->tracearr.status()) die("stand-in: " + w->tracearr.status().error().message());
    w->client.emplace(w->tracearr.url(), w->tracearr.apiKey(), "", 60s);
    w->engine.emplace(w->source, logging::Logger());
    w->service.emplace(*w->store, *w->client, *w->engine, logging::Logger(), 24h, 24h);
    return w;
  }();
  return *w;
}

void exec(std::string_view sql) {
  if (auto r = world().sql->exec(kBg, sql); !r) die(std::string(sql) + ": " + r.error().message());
}

void emptyHistory() {
  exec("TRUNCATE tracearr_sessions");
  exec("DELETE FROM app_settings WHERE key = 'tracearr_import_state'");
  exec("DROP TABLE IF EXISTS bench_sessions");
}

// Seconds per run of the references, by history length, to set beside the import's.
std::map<std::int64_t, double>& fetchSeconds() {
  static std::map<std::int64_t, double> m;
  return m;
}
std::map<std::int64_t, double>& insertSeconds() {
  static std::map<std::int64_t, double> m;
  return m;
}

// Reads every page through the client, keeping nothing.
std::int64_t fetchAll() {
  std::int64_t seen = 0;
  for (int page = 1;; ++page) {
    auto got = world().client->Page(kBg, page, foryou::kImportPageSize);
    if (!got) die("fetch: " + got.error().message());
    seen += static_cast<std::int64_t>(got->Data.size());
    if (got->Data.empty() || page * std::int64_t{foryou::kImportPageSize} >= got->Meta.Total)
      return seen;
  }
}

// The same pages written as plain rows: one INSERT of the page's 100 sessions.
std::int64_t insertAll() {
  exec("CREATE TABLE IF NOT EXISTS bench_sessions (LIKE tracearr_sessions INCLUDING DEFAULTS)");
  std::int64_t seen = 0;
  for (int page = 1;; ++page) {
    auto got = world().client->Page(kBg, page, foryou::kImportPageSize);
    if (!got) die("fetch: " + got.error().message());
    std::vector<std::string> servers, ids, users, names, titles;
    for (const auto& s : got->Data) {
      servers.push_back(s.ServerID);
      ids.push_back(s.ID);
      users.push_back(s.User.ID);
      names.push_back(s.User.Username);
      titles.push_back(s.MediaTitle);
    }
    auto n = world().sql->exec(
        kBg,
        "INSERT INTO bench_sessions (server_id, tracearr_session_id, tracearr_user_id, username, "
        "media_title, source_fingerprint) SELECT *, '\\x00'::bytea FROM unnest($1::text[], "
        "$2::text[], $3::text[], $4::text[], $5::text[])",
        {servers, ids, users, names, titles});
    if (!n) die("insert: " + n.error().message());
    seen += static_cast<std::int64_t>(got->Data.size());
    if (got->Data.empty() || page * std::int64_t{foryou::kImportPageSize} >= got->Meta.Total)
      return seen;
  }
}

template <class Fn>
void timed(benchmark::State& state, std::int64_t sessions, Fn&& body, bool fresh,
           std::map<std::int64_t, double>* record) {
  double peakGrowthKB = 0, wall = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (fresh) emptyHistory();
    const long before = statusKB("VmRSS");
    resetPeak();
    const auto start = std::chrono::steady_clock::now();
    state.ResumeTiming();
    const std::int64_t seen = body();
    state.PauseTiming();
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (seen <= 0) die("nothing was read");
    peakGrowthKB = std::max(peakGrowthKB, static_cast<double>(statusKB("VmHWM") - before));
    state.ResumeTiming();
  }
  const double perRun = wall / static_cast<double>(state.iterations());
  if (record) (*record)[sessions] = perRun;
  state.SetItemsProcessed(state.iterations() * sessions);
  state.counters["peak_rss_growth"] = peakGrowthKB / 1024.0;
  if (!record) {
    if (auto f = fetchSeconds().find(sessions); f != fetchSeconds().end())
      state.counters["vs_fetch"] = perRun / f->second;
    if (auto i = insertSeconds().find(sessions); i != insertSeconds().end())
      state.counters["vs_insert"] = perRun / i->second;
  }
}

void BM_FetchOnly(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  world().tracearr.generate(n);
  timed(state, n, fetchAll, false, &fetchSeconds());
}

void BM_PlainInsert(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  world().tracearr.generate(n);
  timed(state, n, insertAll, true, &insertSeconds());
}

void BM_FullImport(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  world().tracearr.generate(n);
  timed(
      state, n,
      [] {
        auto r = world().service->Import(kBg, true);
        if (!r.Err) die("import: " + r.Err.error().message());
        return r.Seen;
      },
      true, nullptr);
}

// After a full import of `n` sessions nothing changes: the run reads two pages.
void BM_UnchangedIncremental(benchmark::State& state) {
  const std::int64_t n = state.range(0);
  world().tracearr.generate(n);
  emptyHistory();
  if (auto r = world().service->Import(kBg, true); !r.Err) die("import: " + r.Err.error().message());
  timed(
      state, 2 * foryou::kImportPageSize,
      [] {
        auto r = world().service->Import(kBg, false);
        if (!r.Err) die("import: " + r.Err.error().message());
        if (r.Pages != 2 || r.Changed != 0) die("the unchanged run read more than two pages");
        return r.Seen;
      },
      false, nullptr);
}

BENCHMARK(BM_FetchOnly)->Arg(50'000)->Arg(200'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainInsert)->Arg(50'000)->Arg(200'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullImport)->Arg(50'000)->Arg(200'000)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnchangedIncremental)->Arg(200'000)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
