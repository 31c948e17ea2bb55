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
// And the weighted ranker as one home request runs it: a stored weighted profile of 10,000
// actors and 2,000 studios (about 1 MiB of JSON) and 10 rows of 240 candidates each.
//
//   weighted_rank         the profile decode plus WeightedRank of the 10 rows
//   weighted_rank_enrich  the same plus EnrichRankedItem of every ranked title (what the
//                         personalisation step sends on)
//   floor/simdjson_profile  the reference: simdjson parsing the profile document alone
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
#include "recommend/ranker.h"
#include "recommend/weighted_profile.h"

namespace {

using namespace halvo;
using platform::Result;
using recommend::Query;

// corpus() splits this into 200 resumable and 9,800 played items, and BM_DecodeProfile aborts
// unless Decode returns exactly this many.
constexpr int kHistory = 10'000;
// With kTypes[p % 8], 20 slots give 12 actors and two each of the director, writer, producer and
// guest star.
constexpr int kPeoplePerItem = 20;

// The index (i + g * 5) % 15 relies on exactly 15 entries. With up to three genres the offsets are
// 0, 5 and 10, so an item does not repeat a genre: item 0 with three genres gets Action, Drama and
// Mystery.
const char* const kGenres[] = {"Action",  "Adventure", "Animation",       "Comedy",   "Crime",
                               "Drama",   "Family",    "Fantasy",         "History",  "Horror",
                               "Mystery", "Romance",   "Science Fiction", "Thriller", "War"};
// Indexed by i % 10, so the length and that modulus must change together. rankCorpus() gives the
// same names an affinity, so the candidates' studios are known to the profile.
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

// Takes 32 draws from rng, one per digit. An added or dropped call therefore shifts whatever is
// generated after it and changes the whole corpus from that point on.
std::string hexID(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (char& c : id) c = kHex[rng() % 16];
  return id;
}

// One Emby item document as /Users/{id}/Items answers it with the history fields.
std::string realisticItem(std::mt19937_64& rng, int i, bool played) {
  // The text depends only on i, played and the state of rng, so a fixed seed gives the same
  // documents in each run. The order of the draws below is part of that: moving a field that draws
  // changes the fields after it too.
  std::string out;
  platform::json::Writer w(out);
  // Two items in three are episodes; only multiples of 3 are films. The choice sets the name, the
  // runtime, the type and whether the season and series fields are written.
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
  // Drawn once and kept, because Genres and GenreItems must list the same genres; a second draw
  // could give lists of different lengths.
  const int genreCount = 1 + static_cast<int>(rng() % 3);
  w.key("Genres").beginArray();
  for (int g = 0; g < genreCount; ++g) w.string(kGenres[(i + g * 5) % 15]);
  w.endArray();
  w.key("CommunityRating").float64(5.0 + static_cast<double>(rng() % 45) / 10);
  // Emby ticks are 100 ns, so an episode runs 44 minutes (2,640 s) and a film 114 minutes (6,840
  // s).
  w.key("RunTimeTicks").int64(episode ? 26'400'000'000 : 68'400'000'000);
  w.key("ProductionYear").int64(1980 + static_cast<std::int64_t>(rng() % 45));
  if (episode) {
    w.key("IndexNumber").int64(1 + i % 10);
    w.key("ParentIndexNumber").int64(1 + i % 4);
  }
  // The same numbers as in ExternalUrls above, so the links and the ids of one item agree: item 7
  // has Tmdb 5007 and Imdb tt1000007 in both places.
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
    // The id follows from who, so a name has the same id in whichever item it turns up. The draws
    // are independent, so a person may also appear twice in one item, while the image tag is drawn
    // anew each time.
    w.key("Id").string(std::to_string(100000 + who));
    w.key("Role").string(p < 12 ? "Character " + std::to_string(p) : "");
    w.key("Type").string(kTypes[p % 8]);
    w.key("PrimaryImageTag").string(hexID(rng));
    w.endObject();
  }
  w.endArray();
  if (episode) {
    // Episodes whose i differs by a multiple of 400 share a series: items 1 and 401 are both in
    // "Series 1". rankCorpus() has an affinity for all 400 names.
    w.key("SeriesName").string("Series " + std::to_string(i % 400));
    w.key("SeriesId").string("series" + std::to_string(i % 400));
    w.key("SeasonId").string(hexID(rng));
  }
  w.key("UserData").beginObject();
  // A played item has position 0 and play count 1; any other stands 10 minutes in (6,000,000,000
  // ticks) with play count 0.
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

// The documents of the history benchmarks, still as JSON text. bytes covers resumable and played
// only, the 10,000 documents that decode_profile and the two parse references go through.
struct Corpus {
  std::vector<std::string> resumable, played, favourites, similar;
  std::string subject;
  std::size_t bytes = 0;
};

// Built once, on the first call, and shared read-only from then on. The benchmark library may call
// a benchmark function several times to settle its iteration count, and the benchmarks reach this
// before their timed loop, so the generation is not measured.
const Corpus& corpus() {
  static const Corpus c = [] {
    Corpus c;
    // The standard fixes this engine's output for a given seed, and the draws are reduced with %
    // rather than through a std distribution, whose results may differ between standard libraries.
    std::mt19937_64 rng(7);
    for (int i = 0; i < kHistory; ++i) {
      (i < 200 ? c.resumable : c.played).push_back(realisticItem(rng, i, i >= 200));
    }
    // The offsets (+0, +100, +500) keep the number ranges of favourites, similar titles and
    // subject apart from each other and from the history, so no two share a name or a provider id.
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

// Returns a fresh copy, resumable first, then played. The caller owns it and may move from it
// without touching the shared corpus.
std::vector<std::string> history() {
  const Corpus& c = corpus();
  std::vector<std::string> all = c.resumable;
  all.insert(all.end(), c.played.begin(), c.played.end());
  return all;
}

// Emby served from memory: each answer is a fresh copy, as a client's decoded body would be.
class MemorySource : public recommend::Source {
 public:
  // Picks the answer by the value of "Filters" alone and ignores the rest of the query, including
  // any limit or start index: the whole list comes back each time with a total of 0. A caller that
  // paged until it met an empty answer would not stop.
  Result<emby::ItemsResult> Items(const platform::Context&, const emby::Credentials&,
                                  const Query& q) const override {
    const Corpus& c = corpus();
    for (const auto& [k, v] : q) {
      if (k != "Filters") continue;
      // The values are compared whole, so a combined filter such as "IsPlayed,IsFavorite" matches
      // none of the three and falls through.
      if (v == "IsResumable") return emby::ItemsResult{c.resumable, 0};
      if (v == "IsPlayed") return emby::ItemsResult{c.played, 0};
      if (v == "IsFavorite") return emby::ItemsResult{c.favourites, 0};
    }
    // An unmatched query is a successful empty answer, not an error, so a changed filter name in
    // the engine would show up as less work rather than as a failure here.
    return emby::ItemsResult{};
  }
  Result<emby::ItemsResult> Similar(const platform::Context&, const emby::Credentials&,
                                    std::string_view, const Query&) const override {
    return emby::ItemsResult{corpus().similar, 0};
  }
};

void BM_DecodeProfile(benchmark::State& state) {
  // Decoded once outside the loop: the time covers BuildProfile's use of the favourites but not
  // their decoding.
  const std::vector<recommend::Item> favourites = recommend::Decode(corpus().favourites);
  for (auto _ : state) {
    // Decode takes its documents by move, so each iteration needs a new copy, and the clock is
    // stopped while it is made. items and profile are destroyed at the end of the body with the
    // clock running, so freeing them counts.
    state.PauseTiming();
    std::vector<std::string> docs = history();  // what a read hands over
    state.ResumeTiming();
    auto items = recommend::Decode(std::move(docs));
    auto profile = recommend::BuildProfile(items, favourites);
    benchmark::DoNotOptimize(profile);
    // A document dropped by Decode would make the run look faster, so a short result ends the
    // program instead of giving a figure.
    if (items.size() != kHistory) std::abort();
  }
  state.counters["MiB"] = static_cast<double>(corpus().bytes) / (1 << 20);
}

// The timed part is RelatedTo alone, but MemorySource copies its lists inside that call, so the
// copying of about 10,000 documents is in the figure, unlike in decode_profile.
void BM_Related(benchmark::State& state) {
  // Declared before the engine that is built on it, so it is destroyed after it. The engine's
  // Library and Behavior, which the rebuild benchmark sets, keep their defaults here.
  MemorySource source;
  recommend::Engine engine(source, logging::Logger());
  const recommend::Item subject = recommend::Decode({corpus().subject}).front();
  const emby::Credentials cred{.UserID = "u1", .Token = "t"};
  const auto ctx = platform::Context::background();
  for (auto _ : state) {
    auto related = engine.RelatedTo(ctx, cred, subject, 12);
    // Of the 24 similar titles served, 12 must survive the filtering to fill the limit. Fewer
    // would mean the page was built from less than intended, and the run aborts.
    if (!related || related->Items.size() != 12) std::abort();
    benchmark::DoNotOptimize(related);
  }
}

void BM_FloorSimdjson(benchmark::State& state) {
  const std::vector<std::string> docs = history();
  // simdjson reads a little past the end of its input and needs padding there. The padded copies
  // are made before the loop, so the reference does not pay for them.
  std::vector<simdjson::padded_string> padded;
  for (const auto& d : docs) padded.emplace_back(d);
  // One parser for all documents, so its buffers are reused instead of allocated per document. A
  // parsed doc lives in those buffers and is valid only until the next parse, which is why just
  // its error is looked at.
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
    // Each parse result is a temporary, so building and freeing it are both timed and only one
    // document's tree is alive at a time.
    for (const auto& d : docs) ok += platform::json::parse(d).has_value();
    if (ok != docs.size()) std::abort();
    benchmark::DoNotOptimize(ok);
  }
}

// --- The weighted ranker -----------------------------------------------------------------------

constexpr int kRows = 10;
// Ten rows of 240 make 2,400 candidates. The same number is passed to WeightedRank as its last
// argument and sets the lower bound checked at the end of rankRows().
constexpr int kRowCandidates = 240;
constexpr int kProfileActors = 10'000;
constexpr int kProfileStudios = 2'000;

// Inputs of the ranker benchmarks. The three maps are keyed by the IDs of the items in rows, and
// the profile's explicit likes and dislikes use the same IDs, so all of it has to come from one
// generation pass.
struct RankCorpus {
  std::string profile;                          // the stored document
  std::vector<std::vector<recommend::Item>> rows;  // decoded candidates, one list per row
  recommend::ExposureMap exposures;
  recommend::ScoreMap household, compatibility;
};

const RankCorpus& rankCorpus() {
  static const RankCorpus c = [] {
    RankCorpus c;
    std::mt19937_64 rng(11);
    recommend::WeightedProfile p;
    // The first value runs from -1.000 to 2.999 and the second from 1 to 12: draws of 2500 and 5
    // give 1.5 and 6. Braces evaluate their elements left to right, which keeps the order of the
    // two draws fixed.
    auto affinity = [&] {
      return recommend::Affinity{static_cast<double>(rng() % 4000) / 1000 - 1,
                                 1 + static_cast<std::int64_t>(rng() % 12)};
    };
    // The candidates' people are "Person 0" to "Person 2999": every one of them is known.
    for (int i = 0; i < kProfileActors; ++i) p.Actors["person " + std::to_string(i)] = affinity();
    // Every fifth of the 3,000 names, "person 0" to "person 2995", so a candidate's director may
    // be unknown while its actors are not.
    for (int i = 0; i < 600; ++i) p.Directors["person " + std::to_string(i * 5)] = affinity();
    // Volume for the decode only: the candidates take their studios from kStudios, which the next
    // line adds.
    for (int i = 0; i < kProfileStudios; ++i) p.Studios["studio " + std::to_string(i)] = affinity();
    for (const char* s : kStudios) p.Studios[recommend::normalizeDimension(s)] = affinity();
    for (const char* g : kGenres) p.Genres[recommend::normalizeDimension(g)] = affinity();
    for (const char* k : {"short", "episode", "feature", "long-feature", "epic"}) {
      p.RuntimeRanges[k] = affinity();
    }
    for (const char* k : {"under-6", "6-to-7.4", "7.5-to-8.4", "8.5-plus"}) {
      p.CommunityRatings[k] = affinity();
    }
    for (const char* k : {"classic", "1980s-1990s", "2000s-early-2010s", "recent"}) {
      p.ReleasePeriods[k] = affinity();
    }
    for (const char* k : {"g", "pg", "pg-13", "r"}) p.AgeRatings[k] = affinity();
    for (const char* k : {"movie", "series", "episode"}) p.ContentTypes[k] = affinity();
    for (int i = 0; i < 400; ++i) p.Franchises["series " + std::to_string(i)] = affinity();
    // 28 slots, "0:0" to "6:3", each with typical minutes from 30 to 119 and an evidence count
    // from 1 to 20.
    for (int d = 0; d < 7; ++d) {
      for (int part = 0; part < 4; ++part) {
        const std::string slot = std::to_string(d) + ":" + std::to_string(part);
        p.TypicalSessionMins[slot] = 30 + static_cast<double>(rng() % 90);
        p.SessionEvidence[slot] = 1 + static_cast<std::int64_t>(rng() % 20);
      }
    }
    // Random 128-bit ids that in practice match no candidate: they add size to the document
    // without marking a candidate as seen.
    for (int i = 0; i < 3000; ++i) p.Seen[hexID(rng)] = true;
    p.SourceEvents = 5000;

    std::vector<std::string> docs;
    for (int i = 0; i < kRows * kRowCandidates; ++i) {
      docs.push_back(realisticItem(rng, 20'000 + i, false));
    }
    std::vector<recommend::Item> items = recommend::Decode(std::move(docs));
    // Overlapping strides mix the cases: 800 likes, 25 dislikes, and both on items such as 0 and
    // 291. Item 12 is liked, has an exposure starting with 5, household score 0.2 and
    // compatibility 1. This loop must run before the items are moved into rows, since it reads
    // their IDs.
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::string& id = items[i].ID;
      if (i % 3 == 0) p.ExplicitPositive[id] = true;
      if (i % 97 == 0) p.ExplicitNegative[id] = true;
      if (i % 2 == 0) c.exposures[id] = {static_cast<std::int64_t>(i % 7), 1, 0, {}};
      if (i % 4 == 0) c.household[id] = static_cast<double>(i % 10) / 10;
      c.compatibility[id] = i % 5 == 0 ? -1 : 1;
    }
    c.rows.resize(kRows);
    // Consecutive blocks: item 239 ends row 0 and item 240 starts row 1. The index stays below
    // kRows only while Decode returns no more than the 2,400 documents put in.
    for (std::size_t i = 0; i < items.size(); ++i) {
      c.rows[i / kRowCandidates].push_back(std::move(items[i]));
    }

    std::string out;
    platform::json::Writer w(out);
    // Written last, because the explicit likes and dislikes are known only once the candidates are
    // decoded.
    if (!recommend::writeJSON(w, p)) std::abort();
    c.profile = std::move(out);
    return c;
  }();
  return c;
}

// One request's ranking: the profile decoded once, then every row ranked (each row's candidate
// list copied in, as the personalisation step hands over its decoded row).
template <bool Enrich>
void rankRows(benchmark::State& state) {
  const RankCorpus& c = rankCorpus();
  recommend::RankIntent intent;
  intent.HouseholdScores = c.household;
  intent.Compatibility = c.compatibility;
  // Read once per run, so all iterations rank for the same moment. It is the one ranking input
  // that the seed does not fix.
  intent.Now = platform::Time::now();
  intent.Location = platform::Location::utc();
  const recommend::WeightedConfig cfg = recommend::DefaultWeightedConfig();
  std::size_t ranked = 0, bytes = 0;
  for (auto _ : state) {
    // A new profile in each iteration, since the decode is part of what a request pays. The actor
    // count then shows that the whole document arrived.
    recommend::WeightedProfile profile;
    if (!recommend::DecodeWeightedProfile(c.profile, profile)) std::abort();
    if (profile.Actors.size() != kProfileActors) std::abort();
    // Reset per iteration, so the counters report one request's figures and not a sum over the
    // run.
    ranked = 0;
    bytes = 0;
    for (int r = 0; r < kRows; ++r) {
      // Only the ID changes between rows; the copied score maps in intent serve all ten.
      intent.ID = "row-" + std::to_string(r);
      auto result = recommend::WeightedRank(profile, c.rows[r], &c.exposures, intent, cfg,
                                            kRowCandidates);
      ranked += result.size();
      // Decided at compile time, so the plain variant carries no trace of the enrich loop. Summing
      // the sizes puts each enriched document to use, and the sum ends up in MiB_out.
      if constexpr (Enrich) {
        for (const auto& item : result) bytes += recommend::EnrichRankedItem(item).bytes().size();
      }
      benchmark::DoNotOptimize(result);
    }
    // Dislikes sit 97 items apart, so a row of 240 holds at most three. If all 25 are left out,
    // 2,375 titles remain, above the bound of 2,370. Dropping the 480 items with compatibility -1
    // would leave at most 1,920 and abort.
    if (ranked < kRows * (kRowCandidates - 3)) std::abort();
  }
  state.counters["ranked"] = static_cast<double>(ranked);
  if (Enrich) state.counters["MiB_out"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["profile_MiB"] = static_cast<double>(c.profile.size()) / (1 << 20);
}

void BM_WeightedRank(benchmark::State& state) { rankRows<false>(state); }
void BM_WeightedRankEnrich(benchmark::State& state) { rankRows<true>(state); }

void BM_FloorSimdjsonProfile(benchmark::State& state) {
  // The padded copy is made outside the loop, so only the parse of the profile is timed.
  const simdjson::padded_string padded(rankCorpus().profile);
  simdjson::dom::parser parser;
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error() != simdjson::SUCCESS) std::abort();
    benchmark::DoNotOptimize(doc);
  }
}

// The names given here are the keys main() looks up for its ratio lines, so a renamed measure must
// be renamed there too. Process CPU time counts the work of all threads, which wall time alone
// would hide if a measure runs in parallel.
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
BENCHMARK(BM_WeightedRank)
    ->Name("weighted_rank")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WeightedRankEnrich)
    ->Name("weighted_rank_enrich")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorSimdjsonProfile)
    ->Name("floor/simdjson_profile")
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

// The benchmarks run first and fill the collector; the ratios are worked out from it afterwards,
// so both sides of a ratio come from the same process.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvo::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  // The count in this text is a literal and does not follow kHistory. corpus() is built here if a
  // filter left out the benchmarks that use it.
  std::printf("\n10,000 history items, %.1f MiB of JSON; wall ms, and CPU ms of all threads\n",
              static_cast<double>(corpus().bytes) / (1 << 20));
  std::printf("%-40s %8s %8s %6s %8s %8s %6s\n", "measure", "wall", "ref", "ratio", "cpu", "ref",
              "ratio");
  // Prints a against reference b, for wall and for CPU time: 50 ms against 20 ms gives 2.50.
  // Looking up a measure that did not run inserts a zero, and the line is then skipped, so a
  // filtered run prints only the pairs it has and does not divide by a zero wall time.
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
  // Both sides decode the history and build the profile, so what exceeds 1 here is mostly the cost
  // of the reads, the reasons and the similar titles.
  row("related (one page) vs decode + profile", "related", "decode_profile");
  std::printf("\nweighted profile of %d actors and %d studios, %.2f MiB; %d rows x %d candidates\n",
              kProfileActors, kProfileStudios,
              static_cast<double>(rankCorpus().profile.size()) / (1 << 20), kRows, kRowCandidates);
  row("weighted rank vs simdjson profile parse", "weighted_rank", "floor/simdjson_profile");
  row("rank + enrich vs simdjson profile parse", "weighted_rank_enrich", "floor/simdjson_profile");
  return 0;
}
