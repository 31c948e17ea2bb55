// The daily forced rebuild of every pool: RebuildAll for 20 signed-in viewers over a library of
// 50,000 realistic movies and series in PostgreSQL, with a household history of 10,000 stored
// Tracearr sessions (500 per viewer, most on library titles), each viewer with 100 Emby
// history items. Each rebuild reads the viewer's sessions, builds the pool from the whole
// catalogue, writes the session mappings and replaces the pool (750 candidates) in one
// transaction.
//
//   rebuild_all    RebuildAll(force) of the 20 viewers, one after another as the schedule runs it
//   floor/select   the reference: 20 plain reads of every movie and series payload through the
//                  store's library source, which every rebuild must make
//
// Counter peak_rss_growth: the most the resident set grew above its level before the run (MiB). After the table the rebuild is printed beside its reference as a ratio
// from this run. Needs HALVO_TEST_DATABASE_URL (rebuild_all_bench.sh starts PostgreSQL).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/recommend_sources.h"
#include "bench/collector.h"
#include "bench/support.h"
#include "foryou/service.h"
#include "platform/core/crypto.h"
#include "recommend/test_support.h"
#include "store/store.h"
#include "testing/pg_fixture.h"

namespace {

using namespace halvo;
using namespace std::chrono_literals;
using recommend::testsupport::ItemSpec;
using recommend::testsupport::itemJSON;
const platform::Context kBg = platform::Context::background();

constexpr int kItems = 50'000;
constexpr int kViewers = 20;
constexpr int kSessionsPerViewer = 500;
constexpr int kHistory = 100;

using halvo::bench::die;
using halvo::bench::resetPeak;
using halvo::bench::statusKB;

const char* const kGenres[] = {"Action", "Adventure", "Animation", "Comedy", "Crime",
                               "Drama", "Family", "Fantasy", "History", "Horror",
                               "Mystery", "Romance", "Science Fiction", "Thriller", "War"};
const char* const kCodecs[] = {"h264", "hevc", "av1"};

std::string name(int i) { return (i % 4 == 0 ? "Show " : "Picture ") + std::to_string(i); }

ItemSpec spec(std::mt19937_64& rng, int i) {
  ItemSpec s{.id = "lib" + std::to_string(i), .name = name(i),
             .type = i % 4 == 0 ? "Series" : "Movie"};
  for (int g = 0, n = 1 + static_cast<int>(rng() % 3); g < n; ++g) {
    s.genres.emplace_back(kGenres[(i + g * 4) % 15]);
  }
  s.studios = {"Studio " + std::to_string(i % 40)};
  for (int p = 0; p < 8; ++p) {
    s.people.push_back({.name = "Person " + std::to_string(rng() % 20'000),
                        .type = p < 6 ? "Actor" : "Director"});
  }
  s.rating = 5.0 + static_cast<double>(rng() % 45) / 10;
  s.year = 1980 + static_cast<int>(rng() % 46);
  s.runtimeMinutes = i % 4 == 0 ? 44 : 85 + static_cast<int>(rng() % 60);
  s.officialRating = i % 3 == 0 ? "PG-13" : "TV-MA";
  s.dateCreated = "2021-03-04T12:34:56.0000000Z";
  s.streams = {{"Video", kCodecs[i % 3]}, {"Audio", "eac3"}};
  return s;
}

// Emby as every viewer sees it: the same 100 titles in progress, played and favourite.
class Household final : public recommend::Source {
 public:
  explicit Household(std::vector<std::string> history) : history_(std::move(history)) {}
  platform::Result<emby::ItemsResult> Items(const platform::Context&, const emby::Credentials&,
                                            const recommend::Query&) const override {
    return emby::ItemsResult{.Items = history_,
                             .TotalRecordCount = static_cast<std::int64_t>(history_.size())};
  }
  platform::Result<emby::ItemsResult> Similar(const platform::Context&, const emby::Credentials&,
                                              std::string_view,
                                              const recommend::Query&) const override {
    return emby::ItemsResult{};
  }

 private:
  std::vector<std::string> history_;
};

struct World {
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::optional<store::Store> store;
  std::optional<Household> source;
  std::optional<api::StoreLibrarySource> library;
  std::optional<tracearr::Client> tracearr;  // never asked: pools are built from the store
  std::optional<recommend::Engine> engine;
  std::optional<foryou::Service> service;
};

World& world() {
  static World* w = [] {
    auto* w = new World;
    halvo::bench::openStore("rebuild all bench", w->db, w->store);

    std::mt19937_64 rng(7);
    const platform::Time now = platform::Time::now().utc();
    std::vector<store::LibraryItem> batch;
    std::vector<std::string> history;
    for (int i = 0; i < kItems; ++i) {
      ItemSpec sp = spec(rng, i);
      store::LibraryItem item{.ID = sp.id, .Type = sp.type, .Name = sp.name};
      item.ProductionYear = sp.year;
      item.CommunityRating = sp.rating;
      item.Genres = sp.genres;
      item.Studios = sp.studios;
      item.SearchText = sp.name;
      item.Payload = itemJSON(sp);
      if (i % (kItems / kHistory) == 0) {
        sp.played = i % 3 != 0;
        sp.positionTicks = sp.played ? 0 : 6'000'000'000;
        history.push_back(itemJSON(sp));
      }
      batch.push_back(std::move(item));
      if (batch.size() == 1000) {
        if (auto n = w->store->UpsertLibraryItems(kBg, batch, now); !n)
          die("library: " + n.error().message());
        batch.clear();
      }
    }

    // 500 sessions per viewer over the last year, 85 % on library titles.
    std::vector<store::TracearrSession> sessions;
    for (int v = 0; v < kViewers; ++v) {
      const std::string viewer = "viewer" + std::to_string(v);
      for (int k = 0; k < kSessionsPerViewer; ++k) {
        const int i = static_cast<int>(rng() % kItems);
        store::TracearrSession t;
        t.ServerID = "srv";
        t.SessionID = viewer + "-" + std::to_string(k);
        t.UserID = "t-" + viewer;
        t.Username = viewer;
        t.State = "stopped";
        const bool known = rng() % 100 < 85;
        if (i % 4 == 0) {
          t.MediaType = "episode";
          t.ShowTitle = known ? name(i) : "Elsewhere " + std::to_string(k);
          t.MediaTitle = "Episode " + std::to_string(k % 10);
          t.SeasonNumber = 1 + static_cast<std::int64_t>(rng() % 3);
        } else {
          t.MediaType = "movie";
          t.MediaTitle = known ? name(i) : "Elsewhere " + std::to_string(k);
        }
        t.TotalDurationMs = 5'400'000;
        t.DurationMs = static_cast<std::int64_t>(rng() % 5'400'001);
        t.ProgressMs = t.DurationMs;
        t.StartedAt = now.add(-std::chrono::minutes(17 * k + v));
        t.Device = k % 3 == 0 ? "Living Room TV" : "Laptop";
        t.Platform = k % 3 == 0 ? "Android" : "Windows";
        t.SourceVideoCodec = kCodecs[k % 3];
        t.SourceFingerprint = platform::sha256(t.SessionID);
        sessions.push_back(std::move(t));
        if (sessions.size() == 1000) {
          if (auto st = w->store->UpsertTracearrSessions(kBg, sessions, now); !st)
            die("sessions: " + st.error().message());
          sessions.clear();
        }
      }
      store::Session signedIn{.TokenHash = platform::sha256(viewer),
                              .EmbyUserID = "emby-" + viewer,
                              .EmbyToken = "token",
                              .Username = viewer,
                              .DeviceID = "tv-" + viewer,
                              .DeviceName = "TV"};
      if (auto c = w->store->CreateSession(kBg, signedIn); !c) die("session: " + c.error().message());
    }

    w->source.emplace(std::move(history));
    w->library.emplace(*w->store);
    w->engine.emplace(*w->source, logging::Logger());
    w->engine->Library = &*w->library;
    w->engine->Behavior = &*w->library;
    w->tracearr.emplace("http://127.0.0.1:9", "unused", "", 1s);
    w->service.emplace(*w->store, *w->tracearr, *w->engine, logging::Logger(), 24h, 24h);
    return w;
  }();
  return *w;
}

void BM_RebuildAll(benchmark::State& state) {
  World& w = world();
  long peak = 0;
  for (auto _ : state) {
    resetPeak();
    const long before = statusKB("VmRSS");
    if (auto st = w.service->RebuildAll(kBg, true); !st) die("rebuild: " + st.error().message());
    peak = std::max(peak, statusKB("VmHWM") - before);
  }
  auto pools = w.store->ForYouStats(kBg);
  if (!pools || pools->Candidates != 750 * kViewers) die("the pools were not all written");
  state.counters["peak_rss_growth"] = static_cast<double>(peak) / 1024;
}
BENCHMARK(BM_RebuildAll)->Name("rebuild_all")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

void BM_FloorSelect(benchmark::State& state) {
  World& w = world();
  for (auto _ : state) {
    for (int v = 0; v < kViewers; ++v) {
      auto docs = w.library->AllRecommendationCandidates(kBg);
      if (!docs || docs->size() != kItems) die("select failed");
      benchmark::DoNotOptimize(docs->data());
    }
  }
}
BENCHMARK(BM_FloorSelect)->Name("floor/select")->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvo::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  // Names carry the "/iterations:2" suffix: look them up by their first part.
  auto msOf = [&](std::string_view name) {
    for (const auto& [key, ms] : collector.ms) {
      if (key.starts_with(name)) return ms;
    }
    return 0.0;
  };
  const double rebuild = msOf("rebuild_all"), floor = msOf("floor/select");
  if (rebuild > 0 && floor > 0) {
    std::printf("\nrebuild_all %.0f ms for %d viewers (%.0f ms each) = %.2fx the floor of %d "
                "catalogue reads (%.0f ms)\n",
                rebuild, kViewers, rebuild / kViewers, rebuild / floor, kViewers, floor);
  }
  return 0;
}
