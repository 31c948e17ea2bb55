// The recommendation engine on a heavy viewer: 10,000 history items of realistic Emby shape
// (about 4 KiB each, 20 people, media streams, image tags, provider ids, user data).
//
//   decode_profile   Decode of the 10,000 documents plus BuildProfile over them (and 40
//                    favourites): what every taste-profile build costs before any shelf
//   related          RelatedTo for one detail page (limit 12): the three history reads served
//                    from memory, the profile, the reasons, 24 similar titles filtered
//   floor/simdjson   the reference: simdjson parsing (validating, building its DOM) the same
//                    10,000 documents and touching nothing; the least any reader could spend
//   floor/platform   the platform JSON reader's parse of the same documents, which Decode
//                    builds on (Go's validation rules, raw bytes kept)
//
// After the table it prints each figure beside its reference as ratios from this one run
// (absolute figures move on a shared machine; ratios hold).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/collector.h"
#include "platform/json/json.h"
#include "recommend/engine.h"

namespace {

using namespace halvo;
using platform::Result;
using recommend::Query;

constexpr int kHistory = 10'000;
constexpr int kPeoplePerItem = 20;

const char* const kGenres[] = {"Action",  "Adventure", "Animation",       "Comedy",   "Crime",
                               "Drama",   "Family",    "Fantasy",         "History",  "Horror",
                               "Mystery", "Romance",   "Science Fiction", "Thriller", "War"};
const char* const kStudios[] = {"Northwind Pictures",
                                "Blue Harbor Films",
                                "Lumen Studios",
                                "Parallax Media",
                                "Ironbridge",
                                "A24",
                                "Pixar",
                                "Warner Bros.",
                                "Universal Pictures",
                                "Studio Ghibli"};
const char* const kTypes[] = {"Actor",    "Actor",  "Actor",    "Actor",
                              "Director", "Writer", "Producer", "GuestStar"};

std::string hexID(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (char& c : id) c = kHex[rng() % 16];
  return id;
}

// One Emby item document as /Users/{id}/Items answers it with the history fields.
std::string realisticItem(std::mt19937_64& rng, int i, bool played) {
  std::string out;
  platform::json::Writer w(out);
  const bool episode = i % 3 != 0;
  const std::string id = hexID(rng);
  w.beginObject();
  w.key("Name").string((episode ? "Episode " : "The Film ") + std::to_string(i));
  w.key("ServerId").string("b9d7c4a8e1f24c0a9d3e5f6a7b8c9d0e");
  w.key("Id").string(id);
  w.key("Etag").string(hexID(rng));
  w.key("DateCreated").string("2021-03-04T12:34:56.0000000Z");
  w.key("CanDelete").boolean(false);
  w.key("CanDownload").boolean(true);
  w.key("SortName").string("film " + std::to_string(i));
  w.key("PremiereDate").string("2019-05-17T00:00:00.0000000Z");
  w.key("ExternalUrls").beginArray();
  w.beginObject()
      .key("Name")
      .string("IMDb")
      .key("Url")
      .string("https://www.imdb.com/title/tt" + std::to_string(1000000 + i))
      .endObject();
  w.beginObject()
      .key("Name")
      .string("TheMovieDb")
      .key("Url")
      .string("https://www.themoviedb.org/movie/" + std::to_string(5000 + i))
      .endObject();
  w.endArray();
  w.key("Path").string("/media/library/" + std::to_string(i) + "/file.mkv");
  w.key("OfficialRating").string("PG-13");
  w.key("Overview")
      .string(
          "A long-simmering rivalry between two families comes to a head when an inheritance "
          "brings them back to the small coastal town they all left behind. Old secrets surface, "
          "alliances shift, and nothing about the house on the hill is what it seemed to be.");
  w.key("Taglines").beginArray().string("Some doors should stay closed.").endArray();
  const int genreCount = 1 + static_cast<int>(rng() % 3);
  w.key("Genres").beginArray();
  for (int g = 0; g < genreCount; ++g) w.string(kGenres[(i + g * 5) % 15]);
  w.endArray();
  w.key("CommunityRating").float64(5.0 + static_cast<double>(rng() % 45) / 10);
  w.key("RunTimeTicks").int64(episode ? 26'400'000'000 : 68'400'000'000);
  w.key("ProductionYear").int64(1980 + static_cast<std::int64_t>(rng() % 45));
  if (episode) {
    w.key("IndexNumber").int64(1 + i % 10);
    w.key("ParentIndexNumber").int64(1 + i % 4);
  }
  w.key("ProviderIds")
      .beginObject()
      .key("Tmdb")
      .string(std::to_string(5000 + i))
      .key("Imdb")
      .string("tt" + std::to_string(1000000 + i))
      .endObject();
  w.key("IsFolder").boolean(false);
  w.key("Type").string(episode ? "Episode" : "Movie");
  w.key("Studios").beginArray();
  w.beginObject().key("Name").string(kStudios[i % 10]).key("Id").int64(900 + i % 10).endObject();
  w.endArray();
  w.key("GenreItems").beginArray();
  for (int g = 0; g < genreCount; ++g) {
    w.beginObject()
        .key("Name")
        .string(kGenres[(i + g * 5) % 15])
        .key("Id")
        .int64(300 + g)
        .endObject();
  }
  w.endArray();
  w.key("People").beginArray();
  for (int p = 0; p < kPeoplePerItem; ++p) {
    // 3,000 people across the library: the same names come back from item to item.
    const std::size_t who = rng() % 3000;
    w.beginObject();
    w.key("Name").string("Person " + std::to_string(who));
    w.key("Id").string(std::to_string(100000 + who));
    w.key("Role").string(p < 12 ? "Character " + std::to_string(p) : "");
    w.key("Type").string(kTypes[p % 8]);
    w.key("PrimaryImageTag").string(hexID(rng));
    w.endObject();
  }
  w.endArray();
  if (episode) {
    w.key("SeriesName").string("Series " + std::to_string(i % 400));
    w.key("SeriesId").string("series" + std::to_string(i % 400));
    w.key("SeasonId").string(hexID(rng));
  }
  w.key("UserData").beginObject();
  w.key("PlaybackPositionTicks").int64(played ? 0 : 6'000'000'000);
  w.key("PlayCount").int64(played ? 1 : 0);
  w.key("IsFavorite").boolean(false);
  w.key("LastPlayedDate").string("2024-11-02T20:11:09.0000000Z");
  w.key("Played").boolean(played);
  w.key("Key").string(std::to_string(5000 + i));
  w.endObject();
  w.key("MediaType").string("Video");
  w.key("ImageTags")
      .beginObject()
      .key("Primary")
      .string(hexID(rng))
      .key("Logo")
      .string(hexID(rng))
      .endObject();
  w.key("BackdropImageTags").beginArray().string(hexID(rng)).endArray();
  w.endObject();
  return out;
}

struct Corpus {
  std::vector<std::string> resumable, played, favourites, similar;
  std::string subject;
  std::size_t bytes = 0;
};

const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    std::mt19937_64 rng(7);
    for (int i = 0; i < kHistory; ++i) {
      (i < 200 ? c.resumable : c.played).push_back(realisticItem(rng, i, i >= 200));
    }
    for (int i = 0; i < 40; ++i) c.favourites.push_back(realisticItem(rng, kHistory + i, false));
    for (int i = 0; i < 24; ++i) c.similar.push_back(realisticItem(rng, kHistory + 100 + i, false));
    c.subject = realisticItem(rng, kHistory + 500, false);
    for (const auto* list : {&c.resumable, &c.played}) {
      for (const auto& d : *list) c.bytes += d.size();
    }
    return c;
  }();
  return c;
}

std::vector<std::string> history() {
  const Corpus& c = corpus();
  std::vector<std::string> all = c.resumable;
  all.insert(all.end(), c.played.begin(), c.played.end());
  return all;
}

// Emby served from memory: each answer is a fresh copy, as a client's decoded body would be.
class MemorySource : public recommend::Source {
 public:
  Result<emby::ItemsResult> Items(const platform::Context&, const emby::Credentials&,
                                  const Query& q) const override {
    const Corpus& c = corpus();
    for (const auto& [k, v] : q) {
      if (k != "Filters") continue;
      if (v == "IsResumable") return emby::ItemsResult{c.resumable, 0};
      if (v == "IsPlayed") return emby::ItemsResult{c.played, 0};
      if (v == "IsFavorite") return emby::ItemsResult{c.favourites, 0};
    }
    return emby::ItemsResult{};
  }
  Result<emby::ItemsResult> Similar(const platform::Context&, const emby::Credentials&,
                                    std::string_view, const Query&) const override {
    return emby::ItemsResult{corpus().similar, 0};
  }
};

void BM_DecodeProfile(benchmark::State& state) {
  const std::vector<recommend::Item> favourites = recommend::Decode(corpus().favourites);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::string> docs = history();  // what a read hands over
    state.ResumeTiming();
    auto items = recommend::Decode(std::move(docs));
    auto profile = recommend::BuildProfile(items, favourites);
    benchmark::DoNotOptimize(profile);
    if (items.size() != kHistory) std::abort();
  }
  state.counters["MiB"] = static_cast<double>(corpus().bytes) / (1 << 20);
}

void BM_Related(benchmark::State& state) {
  MemorySource source;
  recommend::Engine engine(source, logging::Logger());
  const recommend::Item subject = recommend::Decode({corpus().subject}).front();
  const emby::Credentials cred{.UserID = "u1", .Token = "t"};
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto related = engine.RelatedTo(ctx, cred, subject, 12);
    if (!related || related->Items.size() != 12) std::abort();
    benchmark::DoNotOptimize(related);
  }
}

void BM_FloorSimdjson(benchmark::State& state) {
  const std::vector<std::string> docs = history();
  std::vector<simdjson::padded_string> padded;
  for (const auto& d : docs) padded.emplace_back(d);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& p : padded) {
      auto doc = parser.parse(p);
      ok += doc.error() == simdjson::SUCCESS;
    }
    if (ok != docs.size()) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}

void BM_FloorPlatform(benchmark::State& state) {
  const std::vector<std::string> docs = history();
  for (auto _ : state) {
    std::size_t ok = 0;
    for (const auto& d : docs) ok += platform::json::parse(d).has_value();
    if (ok != docs.size()) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}

BENCHMARK(BM_DecodeProfile)
    ->Name("decode_profile")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Related)
    ->Name("related")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSimdjson)
    ->Name("floor/simdjson")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorPlatform)
    ->Name("floor/platform")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvo::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  std::printf("\n10,000 history items, %.1f MiB of JSON; wall ms, and CPU ms of all threads\n",
              static_cast<double>(corpus().bytes) / (1 << 20));
  std::printf("%-40s %8s %8s %6s %8s %8s %6s\n", "measure", "wall", "ref", "ratio", "cpu", "ref",
              "ratio");
  auto row = [&](const std::string& what, const std::string& a, const std::string& b) {
    auto& ms = collector.ms;
    auto& cpu = collector.cpu;
    if (ms[a] <= 0 || ms[b] <= 0) return;
    std::printf("%-40s %8.1f %8.1f %6.2f %8.1f %8.1f %6.2f\n", what.c_str(), ms[a], ms[b],
                ms[a] / ms[b], cpu[a], cpu[b], cpu[a] / cpu[b]);
  };
  row("decode + profile vs simdjson parse", "decode_profile", "floor/simdjson");
  row("decode + profile vs platform parse", "decode_profile", "floor/platform");
  row("related (one page) vs simdjson parse", "related", "floor/simdjson");
  row("related (one page) vs decode + profile", "related", "decode_profile");
  return 0;
}
