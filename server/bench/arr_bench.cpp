// The Sonarr views the home screen leans on, for a household whose Sonarr manages 5,000 series:
//   - the series catalogue read from Redis (a cache hit: GET and decode), beside a bare GET of
//     the same bytes, the least any cached read can cost;
//   - the "airing in the next 5 days" row built from Sonarr's calendar answer with a 5,000-series
//     library index, beside decoding that answer, the step every build needs before it starts.
// Needs HALVO_TEST_REDIS_URL (arr_bench.sh starts Redis on loopback). Prints each pair's ratio
// after the figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "api/features.h"
#include "api/gateway.h"
#include "api/shows/shows_area.h"
#include "airing/rows.h"
#include "bench/support.h"
#include "cache/cache.h"
#include "platform/json/decode.h"
#include "sonarr/sonarr.h"
#include "testing/fake_sonarr.h"
#include "testing/redis_fixture.h"

namespace {

using namespace halvo;
const platform::Context kBg = platform::Context::background();
constexpr int kSeries = 5000;

struct World {
  platform::Location zone;
  platform::Time now;
  std::unique_ptr<halvo::testing::FakeSonarr> sonarr;
  std::unique_ptr<sonarr::Client> client;
  std::unique_ptr<halvo::testing::RedisFixture> redis;
  std::optional<cache::Cache> cache;
  std::unique_ptr<api::Gateway> gateway;
  std::unique_ptr<api::FeatureSwitches> features;
  std::unique_ptr<api::ShowsArea> shows;
  std::string catalogueBytes;
  std::string calendarAnswer;
  std::vector<sonarr::Episode> episodes;
  airing::SeriesIndex index;
};

using halvo::bench::die;

World& world() {
  static World* w = [] {
    auto* w = new World;
    w->zone = *platform::Location::load("Pacific/Auckland");
    w->now = platform::Time::now().in(w->zone);
    w->sonarr = std::make_unique<halvo::testing::FakeSonarr>(
        halvo::testing::FakeSonarrOptions{.now = w->now, .series = kSeries});
    w->client = std::make_unique<sonarr::Client>(w->sonarr->url(), w->sonarr->apiKey(),
                                                 std::chrono::seconds(120));

    auto r = halvo::testing::RedisFixture::claim();
    if (!r) die("redis", r.error());
    w->redis = std::move(*r);
    auto c = cache::Cache::Open(w->redis->url());
    if (!c) die("cache", c.error());
    w->cache.emplace(std::move(*c));

    config::Config cfg;
    cfg.SonarrTTL = std::chrono::hours(1);
    cfg.SonarrLocation = w->zone;
    const api::Deps deps{.Cache = &*w->cache, .Sonarr = w->client.get()};
    w->gateway = std::make_unique<api::Gateway>(cfg, deps);
    w->features = std::make_unique<api::FeatureSwitches>(*w->gateway, deps.Store);
    w->shows = std::make_unique<api::ShowsArea>(*w->gateway, *w->features, deps.Store, deps.Cache,
                                                deps.Sonarr, deps.Radarr);
    // The first read fetches from the stand-in and fills the cache.
    auto series = w->shows->sonarrSeriesCatalogue(kBg);
    if (!series) die("catalogue", series.error());
    auto bytes = w->cache->Get(kBg, "sonarr:series:v1");
    if (!bytes) die("cached catalogue", bytes.error());
    w->catalogueBytes = std::move(*bytes);
    for (const auto& s : *series)
      w->index.add(s.Title, s.Year, "emby-" + std::to_string(s.ID), "logo");

    // Sonarr's answer for the row's five days, as the client receives it.
    const platform::Time day = airing::localDayStart(w->now, w->zone);
    platform::http::Client http;
    platform::http::ClientRequest req;
    req.url = w->sonarr->url() + "/api/v3/calendar?" + [&] {
      platform::http::Values q;
      q.set("start", day.utc().formatRFC3339Nano());
      q.set("end", day.startOfDay(airing::kRowDays).utc().formatRFC3339Nano());
      q.set("unmonitored", "true");
      q.set("includeSeries", "true");
      q.set("includeEpisodeFile", "true");
      q.set("includeEpisodeImages", "true");
      return q.encode();
    }();
    req.headers.set("X-Api-Key", w->sonarr->apiKey());
    auto answer = http.send(kBg, req);
    if (!answer) die("calendar", answer.error());
    w->calendarAnswer = std::move(answer->body);
    if (auto s = platform::json::unmarshal(w->calendarAnswer, w->episodes); !s)
      die("decode calendar", s.error());
    std::fprintf(stderr,
                 "catalogue: %d series, %zu bytes cached; calendar: %zu episodes, %zu bytes\n",
                 kSeries, w->catalogueBytes.size(), w->episodes.size(), w->calendarAnswer.size());
    return w;
  }();
  return *w;
}

void BM_CatalogueBareGet(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto v = w.cache->Get(kBg, "sonarr:series:v1");
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.catalogueBytes.size()));
}
BENCHMARK(BM_CatalogueBareGet)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatalogueRead(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    auto v = w.shows->sonarrSeriesCatalogue(kBg);
    if (!v) {
      state.SkipWithError(v.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * w.catalogueBytes.size()));
}
BENCHMARK(BM_CatalogueRead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CalendarAnswerDecode(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    std::vector<sonarr::Episode> episodes;
    if (auto s = platform::json::unmarshal(w.calendarAnswer, episodes); !s) {
      state.SkipWithError(s.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(episodes);
  }
}
BENCHMARK(BM_CalendarAnswerDecode)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SonarrRowBuild(benchmark::State& state) {
  World& w = world();
  std::size_t items = 0;
  for (auto _ : state) {
    airing::Row row = airing::buildSonarrRow(w.episodes, w.now, w.zone, &w.index);
    items = row.Items.size();
    benchmark::DoNotOptimize(row);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_SonarrRowBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps each run's time per iteration so the pairs can be compared at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations > 0) seconds_[r.benchmark_name()] = r.real_accumulated_time / r.iterations;
    }
  }
  void ratio(const char* what, const std::string& ours, const std::string& reference) const {
    auto a = seconds_.find(ours);
    auto b = seconds_.find(reference);
    if (a == seconds_.end() || b == seconds_.end() || b->second <= 0) return;
    std::printf("%-40s %9.3f ms vs %9.3f ms  ratio %.2f\n", what, a->second * 1e3, b->second * 1e3,
                a->second / b->second);
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\n");
  reporter.ratio("catalogue read / bare GET", "BM_CatalogueRead/real_time",
                 "BM_CatalogueBareGet/real_time");
  reporter.ratio("row build / decoding Sonarr's answer", "BM_SonarrRowBuild/real_time",
                 "BM_CalendarAnswerDecode/real_time");
  benchmark::Shutdown();
  return 0;
}
