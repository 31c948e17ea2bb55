// One viewer's prepared For You pool built from a library of realistic Emby items (5,000,
// 50,000 and 200,000 movies and series of about 2 KiB each) and a 10,000-session Tracearr
// history (most sessions matched to library titles, some to nothing, a third on televisions),
// with 1,000 Emby history items, 40 favourites and 200 Next Up episodes.
//
//   memory/N    PrepareForYou from in-memory sources (the catalogue handed over as documents,
//               as the store would), then the six stored documents encoded
//   postgres/N  the same with the catalogue and browsing read from PostgreSQL through the
//               store's library source, plus the pool write (ReplaceForYouPool of the profile
//               and its 750 candidates in one transaction)
//   postgres/write/N  of which the pool write alone
//   floor/decode/N    the reference: Decode of the same catalogue documents alone, the least
//                     any build that looks at every title must spend
//   floor/insert/N    the candidates' share of the write, one way: the same rows, every column,
//                     as one INSERT ... SELECT FROM unnest() of column arrays after the same
//                     DELETE, without the profile
//   floor/batch/N     the same rows the other way: a pipelined batch of one INSERT each (the
//                     faster of the two is the store's; the rest of postgres/write is the
//                     profile's JSON documents)
//   floor/profile/N   the profile's share of the write: ReplaceForYouPool with no candidates
//   floor/select/N    the reference: the plain SELECT of every movie and series payload from
//                     PostgreSQL, which the postgres build must also make
//
// Counter peak_rss_growth: the most the resident set grew above its level before a run (MiB).
// After the table the figures are printed beside their references as ratios from this run.
// Needs HALVO_TEST_DATABASE_URL for the postgres cases (pool_bench.sh starts PostgreSQL).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "api/recommend_sources.h"
#include "bench/collector.h"
#include "bench/support.h"
#include "platform/json/json.h"
#include "recommend/engine.h"
#include "recommend/prepared.h"
#include "store/store.h"
#include "testing/pg_fixture.h"

namespace {

using namespace halvo;
using platform::Result;
using recommend::Query;
const platform::Context kBg = platform::Context::background();

constexpr int kSessions = 10'000;
constexpr int kHistory = 1'000;

using halvo::bench::die;
using halvo::bench::resetPeak;
using halvo::bench::statusKB;

// The length 15 is repeated as a literal modulus in libraryItem() and historyItem(). A shorter
// list would make those index past the end, and the extra entries of a longer one would never be
// picked.
const char* const kGenres[] = {"Action",  "Adventure", "Animation",       "Comedy",   "Crime",
                               "Drama",   "Family",    "Fantasy",         "History",  "Horror",
                               "Mystery", "Romance",   "Science Fiction", "Thriller", "War"};
// libraryItem() indexes this with i % 10, so the length and that modulus must change together.
const char* const kStudios[] = {"Northwind Pictures", "Blue Harbor Films", "Lumen Studios",
                                "Parallax Media",     "Ironbridge",        "A24",
                                "Pixar",              "Warner Bros.",      "Universal Pictures",
                                "Studio Ghibli"};
// Indexed modulo 4 here and modulo 5 for kAudio, both in libraryItem() and in the sessions of
// corpus(); keep the lengths and those literals in step.
const char* const kVideo[] = {"h264", "hevc", "av1", "mpeg2video"};
const char* const kAudio[] = {"aac", "eac3", "truehd", "dts", "ac3"};

// Takes 32 draws from the shared generator, so adding or removing a call shifts every value drawn
// after it in the same corpus.
std::string hexID(std::mt19937_64& rng) {
  static const char kHex[] = "0123456789abcdef";
  std::string id(32, '0');
  for (char& c : id) c = kHex[rng() % 16];
  return id;
}

// The one naming rule that library items, history entries, Next Up series and known sessions
// share, which lets a session be matched to the library by title: 8 gives "Series 8", 9 gives
// "Film 9".
std::string title(int i) { return (i % 4 == 0 ? "Series " : "Film ") + std::to_string(i); }

// One library item as the importer stores it: no user data, eight people, streams.
std::string libraryItem(std::mt19937_64& rng, int i) {
  // Must stay the same test as in title(), historyItem() and the session loop of corpus(), or an
  // item's type would disagree with its name. A quarter of the items are series.
  const bool series = i % 4 == 0;
  std::string out;
  platform::json::Writer w(out);
  w.beginObject();
  w.key("Name").string(title(i));
  w.key("ServerId").string("b9d7c4a8e1f24c0a9d3e5f6a7b8c9d0e");
  w.key("Id").string("item" + std::to_string(i));
  w.key("DateCreated").string("2021-03-04T12:34:56.0000000Z");
  w.key("SortName").string(title(i));
  w.key("PremiereDate").string("2019-05-17T00:00:00.0000000Z");
  w.key("OfficialRating").string(i % 3 == 0 ? "PG-13" : "TV-MA");
  w.key("Overview")
      .string(
          "A long-simmering rivalry between two families comes to a head when an inheritance "
          "brings them back to the small coastal town they all left behind.");
  // One to three genres. The step of 5 over 15 names keeps them distinct within an item: i = 7
  // with three genres gives indices 7, 12 and 2, that is Fantasy, Science Fiction and Animation.
  const int genreCount = 1 + static_cast<int>(rng() % 3);
  w.key("Genres").beginArray();
  for (int g = 0; g < genreCount; ++g) w.string(kGenres[(i + g * 5) % 15]);
  w.endArray();
  // The draw of 0 to 44 is divided by ten, so ratings run from 5.0 to 9.4.
  w.key("CommunityRating").float64(5.0 + static_cast<double>(rng() % 45) / 10);
  // Emby counts 10,000,000 ticks to the second, so a series has 44 minutes and a movie 114.
  w.key("RunTimeTicks").int64(series ? 26'400'000'000 : 68'400'000'000);
  // Years 1980 to 2026.
  w.key("ProductionYear").int64(1980 + static_cast<std::int64_t>(rng() % 47));
  w.key("ProviderIds")
      .beginObject()
      .key("Tmdb")
      .string(std::to_string(5000 + i))
      .key("Imdb")
      .string("tt" + std::to_string(1000000 + i))
      .endObject();
  w.key("Type").string(series ? "Series" : "Movie");
  w.key("Studios").beginArray();
  // Name and Id both come from i % 10, so a studio keeps one Id across the whole catalogue.
  w.beginObject().key("Name").string(kStudios[i % 10]).key("Id").int64(900 + i % 10).endObject();
  w.endArray();
  w.key("People").beginArray();
  for (int p = 0; p < 8; ++p) {
    // People are drawn from a pool of 20,000, so the same person turns up in many items, and
    // affinities by person have something to join on. The Id is derived from the same number as
    // the name, so the two always agree.
    const std::size_t who = rng() % 20'000;
    w.beginObject();
    w.key("Name").string("Person " + std::to_string(who));
    w.key("Id").string(std::to_string(100000 + who));
    // Entries 0 to 4 are actors with a role, 5 is the director, and 6 and 7 are writers; the last
    // three carry an empty role.
    w.key("Role").string(p < 5 ? "Character " + std::to_string(p) : "");
    w.key("Type").string(p < 5 ? "Actor" : p == 5 ? "Director" : "Writer");
    w.key("PrimaryImageTag").string(hexID(rng));
    w.endObject();
  }
  w.endArray();
  w.key("MediaStreams").beginArray();
  // As i % 4 is 0 for every series, all series are h264 and movies rotate through the other three
  // codecs. The audio codec, taken modulo 5, is independent of the type.
  w.beginObject().key("Codec").string(kVideo[i % 4]).key("Type").string("Video").endObject();
  w.beginObject().key("Codec").string(kAudio[i % 5]).key("Type").string("Audio").endObject();
  w.endArray();
  w.key("ImageTags").beginObject().key("Primary").string(hexID(rng)).endObject();
  w.endObject();
  return out;
}

// An Emby history or favourite entry: a library title with user data.
std::string historyItem(int i, bool played, bool favourite) {
  // Built by plain concatenation, which gives valid JSON because titles and genres hold only
  // letters, digits and spaces; a name with a quote or backslash would need escaping. An entry not
  // played stands at 6,000,000,000 ticks, 10 minutes into its 114, and has a play count of 0.
  std::string doc = std::string(R"({"Name":")") + title(i) + R"(","Id":"item)" +
                    std::to_string(i) + R"(","Type":")" + (i % 4 == 0 ? "Series" : "Movie") +
                    R"(","Genres":[")" + kGenres[i % 15] + R"("],"RunTimeTicks":68400000000,)" +
                    R"("UserData":{"Played":)" + (played ? "true" : "false") +
                    R"(,"PlayCount":)" + (played ? "1" : "0") +
                    R"(,"PlaybackPositionTicks":)" + (played ? "0" : "6000000000") +
                    R"(,"IsFavorite":)" + (favourite ? "true" : "false") + "}}";
  return doc;
}

// Everything one library size needs, as raw JSON documents plus the Tracearr sessions. Read only
// once corpus() has filled it, since all benchmarks of that size share it.
struct Corpus {
  std::vector<std::string> catalogue, resumable, played, favourites, nextUp;
  std::vector<tracearr::Session> sessions;
};

// Builds the data for one size on first use and keeps it until the process ends, so the returned
// reference stays valid and the sources below may hold pointers to it. The map has no lock; call
// this from one thread. The size must be at least 4, since the Next Up loop takes a remainder by
// items / 4.
const Corpus& corpus(int items) {
  static std::map<int, std::unique_ptr<Corpus>> made;
  auto& slot = made[items];
  if (slot) return *slot;
  slot = std::make_unique<Corpus>();
  Corpus& c = *slot;
  // Seeded from the size alone, so every run of the program and every case of one size sees
  // identical data. The order of the draws below is part of that: reordering the loops changes the
  // corpus.
  std::mt19937_64 rng(11 + static_cast<unsigned>(items));
  c.catalogue.reserve(static_cast<std::size_t>(items));
  for (int i = 0; i < items; ++i) c.catalogue.push_back(libraryItem(rng, i));
  for (int k = 0; k < kHistory; ++k) {
    // Drawn with replacement, so one title can occur more than once in the history. The first 50
    // entries are resumable and unplayed, the other 950 played.
    const int i = static_cast<int>(rng() % static_cast<std::uint64_t>(items));
    (k < 50 ? c.resumable : c.played).push_back(historyItem(i, k >= 50, false));
  }
  for (int k = 0; k < 40; ++k) {
    // Favourites are unplayed, so historyItem() also gives them the 10-minute position.
    c.favourites.push_back(historyItem(static_cast<int>(rng() % static_cast<std::uint64_t>(items)), false, true));
  }
  // Next Up: the next episode of 200 series.
  for (int k = 0; k < 200; ++k) {
    // A multiple of 4 is always a series under title(): with 5,000 items a draw of 7 out of 1,250
    // gives item 28, "Series 28". Two entries may name the same series.
    const int s = 4 * static_cast<int>(rng() % static_cast<std::uint64_t>(items / 4));
    c.nextUp.push_back(R"({"Name":"Next","Id":"ep)" + std::to_string(k) +
                       R"(","Type":"Episode","SeriesId":"item)" + std::to_string(s) +
                       R"(","SeriesName":")" + title(s) +
                       R"(","ParentIndexNumber":1,"IndexNumber":3,"RunTimeTicks":26400000000})");
  }
  // 10,000 sessions over two years, newest first; 85 % on library titles.
  const std::int64_t newest = 1'765'000'000;
  // Each session takes a random library index, which decides between episode and movie even when
  // the title is then made unknown. About a quarter are therefore episodes.
  for (int k = 0; k < kSessions; ++k) {
    tracearr::Session s;
    s.ID = "sess" + std::to_string(k);
    s.ServerID = "srv";
    const int i = static_cast<int>(rng() % static_cast<std::uint64_t>(items));
    const bool known = rng() % 100 < 85;
    if (i % 4 == 0) {
      s.MediaType = "episode";
      // The session number makes an unknown title unique, and no library title starts with
      // "Unknown", so these sessions match nothing by name.
      s.ShowTitle = known ? title(i) : "Unknown Show " + std::to_string(k);
      s.MediaTitle = "Episode " + std::to_string(k % 10);
      s.SeasonNumber = 1 + static_cast<std::int64_t>(rng() % 3);
      s.EpisodeNumber = 1 + static_cast<std::int64_t>(rng() % 10);
    } else {
      s.MediaType = "movie";
      s.MediaTitle = known ? title(i) : "Unknown Film " + std::to_string(k);
    }
    s.TotalDurationMs = 2'640'000;
    // The + 1 makes the full 2,640,000 ms reachable, so completion ranges from 0 to exactly 1. The
    // total is 44 minutes for movies too.
    s.DurationMs = static_cast<std::int64_t>(rng() % 2'640'001);
    s.ProgressMs = s.DurationMs;
    // Steps of 6,300 s over 10,000 sessions span about 729 days. The jitter is at most 3,599 s,
    // less than a step, so neighbours stay at least 2,701 s apart and the list stays newest first
    // without a sort.
    const std::int64_t started = newest - k * 6'300 - static_cast<std::int64_t>(rng() % 3'600);
    s.StartedAt = platform::Time::unix(started).utc().formatRFC3339();
    // The stop time follows from the duration, cut to whole seconds, so the timestamps and
    // DurationMs agree to within a second.
    s.StoppedAt = platform::Time::unix(started + s.DurationMs / 1000).utc().formatRFC3339();
    // Device and Platform use the same test so that they describe one device; sessions 0, 3, 6 and
    // so on are the televisions.
    s.Device = k % 3 == 0 ? "Living Room TV" : "Laptop";
    s.Platform = k % 3 == 0 ? "Android" : "Windows";
    s.IsTranscode = rng() % 4 == 0;
    s.SourceVideoCodec = kVideo[rng() % 4];
    s.SourceAudioCodec = kAudio[rng() % 5];
    // One user owns all the sessions, under the same name "viewer" that prepare() passes to the
    // engine.
    s.User = {"t-1", "viewer"};
    c.sessions.push_back(std::move(s));
  }
  return c;
}

// Stands in for Emby, so no network time enters the figures. It borrows the corpus and must not
// outlive it; corpus() keeps its data to the end of the process.
class MemorySource final : public recommend::Source, public recommend::NextUpSource {
 public:
  explicit MemorySource(const Corpus& c) : c_(&c) {}
  Result<emby::ItemsResult> Items(const platform::Context&, const emby::Credentials&,
                                  const Query& q) const override {
    std::string filter;
    // Of the whole query only "Filters" counts; paging, sorting and field lists are ignored. If
    // the key came twice, the last value would win.
    for (const auto& [k, v] : q) {
      if (k == "Filters") filter = v;
    }
    // Any filter other than these two, a missing one included, gets the favourites. A new kind of
    // request from the engine would thus be answered with favourites rather than fail.
    const auto& list = filter == "IsResumable" ? c_->resumable
                       : filter == "IsPlayed"  ? c_->played
                                               : c_->favourites;
    return emby::ItemsResult{list, static_cast<std::int64_t>(list.size())};
  }
  Result<emby::ItemsResult> Similar(const platform::Context&, const emby::Credentials&,
                                    std::string_view, const Query&) const override {
    // Empty but successful: similar titles add no candidates here, and the pool has to be filled
    // from the library.
    return emby::ItemsResult{};
  }
  Result<emby::ItemsResult> NextUp(const platform::Context&, const emby::Credentials&,
                                   const Query&) const override {
    return emby::ItemsResult{c_->nextUp, static_cast<std::int64_t>(c_->nextUp.size())};
  }

 private:
  const Corpus* c_;
};

// Hands the engine the whole catalogue through AllRecommendationCandidates(); the narrower
// LibraryCandidates() returns nothing. Like MemorySource, it borrows the corpus.
class MemoryLibrary final : public recommend::LibrarySource, public recommend::PreparedLibrarySource {
 public:
  explicit MemoryLibrary(const Corpus& c) : c_(&c) {}
  Result<std::vector<std::string>> LibraryCandidates(const platform::Context&,
                                                     std::span<const std::string>,
                                                     int) const override {
    return std::vector<std::string>{};
  }
  Result<std::vector<std::string>> AllRecommendationCandidates(
      const platform::Context&) const override {
    return c_->catalogue;  // a copy, as a store read materialises every document
  }

 private:
  const Corpus* c_;
};

// --- PostgreSQL ---------------------------------------------------------------------------------

struct Database {
  std::unique_ptr<halvo::testing::PgFixture> db;
  std::optional<store::Store> store;
  std::optional<platform::pg::Pool> sql;
  // -1 matches no size, so the first loadLibrary() always loads.
  int loaded = -1;  // catalogue size in library_items
};

// Opened on first use, so cases that never call it, memory and floor/decode, run without
// PostgreSQL. The object is never deleted and stays usable until the process ends. The sql pool is
// separate from the store and serves the loading and the floor cases' own statements.
Database& database() {
  static Database* d = [] {
    auto* d = new Database;
    halvo::bench::openStore("pool bench", d->db, d->store);
    auto pool = platform::pg::Pool::create(d->db->url());
    if (!pool) die("pool: " + pool.error().message());
    d->sql.emplace(std::move(*pool));
    return d;
  }();
  return *d;
}

// For setup statements: any error ends the program, with the first 60 characters of the statement
// to tell which one it was.
void exec(std::string_view sql, const platform::pg::Params& params = {}) {
  if (auto r = database().sql->exec(kBg, sql, params); !r) {
    die(std::string(sql.substr(0, 60)) + ": " + r.error().message());
  }
}

// Makes library_items hold exactly the corpus of this size. Benchmarks call it before measured(),
// so loading is not timed. Each case goes through all sizes in turn, so the table is usually
// reloaded: after 200,000 for one case comes 5,000 for the next.
void loadLibrary(int items) {
  Database& d = database();
  if (d.loaded == items) return;
  // CASCADE also empties every table with a foreign key to library_items, so nothing stored in
  // those survives a change of size.
  exec("TRUNCATE library_items CASCADE");
  const Corpus& c = corpus(items);
  // 5,000 documents to a statement keeps each parameter at some 10 MiB; 50,000 items take ten
  // statements. The min() trims the last slice when the size is not a multiple of 5,000.
  for (std::size_t from = 0; from < c.catalogue.size(); from += 5'000) {
    const std::size_t to = std::min(c.catalogue.size(), from + 5'000);
    std::vector<std::string> docs(c.catalogue.begin() + static_cast<std::ptrdiff_t>(from),
                                  c.catalogue.begin() + static_cast<std::ptrdiff_t>(to));
    // The columns are taken from the document itself, so they cannot disagree with the payload.
    // The LATERAL step turns the text into jsonb once per row and names it p for all the
    // expressions.
    exec("INSERT INTO library_items (id, type, name, community_rating, date_created, genres, "
         "payload) SELECT p->>'Id', p->>'Type', p->>'Name', (p->>'CommunityRating')::real, "
         "(p->>'DateCreated')::timestamptz, "
         "ARRAY(SELECT jsonb_array_elements_text(p->'Genres')), p "
         "FROM unnest($1::text[]) AS u(doc), LATERAL (SELECT doc::jsonb AS p) AS j",
         {docs});
  }
  // Gives the planner statistics for the new contents at once; otherwise plans could rest on the
  // previous size until autovacuum came round.
  exec("ANALYZE library_items");
  // Set last, and reached only if every statement succeeded, since exec() ends the program on an
  // error.
  d.loaded = items;
}

// --- measuring ----------------------------------------------------------------------------------

template <class Fn>
void measured(benchmark::State& state, Fn&& body) {
  // Only body() is timed; reading and resetting the memory figures happens while the timer is
  // paused. What body() creates is also destroyed inside it, so freeing that memory counts as part
  // of the run.
  double peakGrowthKB = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The level is read before the peak is reset, so the growth is counted from what was resident
    // just before the run, the corpus included.
    const long before = statusKB("VmRSS");
    resetPeak();
    state.ResumeTiming();
    body();
    state.PauseTiming();
    // The largest growth of any run is kept. Later runs often reuse memory the allocator still
    // holds and grow less, and the starting 0 keeps the figure from going negative.
    peakGrowthKB = std::max(peakGrowthKB, static_cast<double>(statusKB("VmHWM") - before));
    state.ResumeTiming();
  }
  state.counters["peak_rss_growth"] = peakGrowthKB / 1024.0;
}

// The build that memory, postgres and the write cases share, so that their figures describe the
// same work.
recommend::PreparedResult prepare(const recommend::Engine& engine, const Corpus& c) {
  auto got = engine.PrepareForYou(kBg, {.UserID = "viewer"}, "viewer", c.sessions);
  if (!got) die("prepare: " + got.error().message());
  // A short pool would make the build and the write look cheaper than they are, so anything but a
  // full one ends the program instead of giving a misleading figure.
  if (got->Candidates.size() != recommend::kPreparedPoolSize) {
    die("prepare: " + std::to_string(got->Candidates.size()) + " candidates");
  }
  // The explicit move is needed: *got is not a plain local name, so returning it would copy the
  // candidates and the profile.
  return std::move(*got);
}

// The corpus, the sources and the engine are made before measured(), leaving the build and the
// encoding in the timed part.
void BM_Memory(benchmark::State& state) {
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  MemorySource source(c);
  MemoryLibrary library(c);
  recommend::Engine engine(source, logging::Logger());
  engine.Library = &library;
  measured(state, [&] {
    auto result = prepare(engine, c);
    auto docs = recommend::encodePreparedProfile(result.Profile);
    if (!docs) die("encode: " + docs.error().message());
    // Uses the result so that the compiler cannot drop the encoding as dead work.
    benchmark::DoNotOptimize(docs->WeightedProfile.size());
  });
}

// The rows a rebuild stores for a prepared result.
std::pair<store::RecommendationProfile, std::vector<store::ForYouCandidate>> storedRows(
    const recommend::PreparedResult& result) {
  // The profile is encoded into six JSON documents, which are moved into the row below since
  // nothing reads docs afterwards.
  auto docs = recommend::encodePreparedProfile(result.Profile);
  if (!docs) die("encode: " + docs.error().message());
  store::RecommendationProfile p;
  p.EmbyUserID = "viewer";
  p.TracearrUserID = result.Profile.TracearrUserID;
  p.TracearrUsername = result.Profile.TracearrUsername;
  p.SourceSessionCount = result.Profile.SourceSessionCount;
  p.MeanCompletionRatio = result.Profile.MeanCompletionRatio;
  p.TypicalSessionMinutes = result.Profile.TypicalSessionMinutes;
  p.GenreAffinity = std::move(docs->GenreAffinity);
  p.TitleAffinity = std::move(docs->TitleAffinity);
  p.StudioAffinity = std::move(docs->StudioAffinity);
  p.ContextAffinity = std::move(docs->ContextAffinity);
  p.CodecOutcomes = std::move(docs->CodecOutcomes);
  p.WeightedProfile = std::move(docs->WeightedProfile);
  p.AlgorithmVersion = "bench";
  p.SignalsThrough = result.Profile.SignalsThrough;
  p.BuiltAt = platform::Time::now().utc();
  std::vector<store::ForYouCandidate> rows;
  rows.reserve(result.Candidates.size());
  for (const auto& r : result.Candidates) {
    // Filled by position, so the order must follow the fields of store::ForYouCandidate. Several
    // neighbours are strings, and swapping two of them would still compile.
    rows.push_back({r.ItemID, r.BaseRank, r.BaseScore, r.RuntimeMinutes, r.AffinityScore,
                    r.CompatibilityScore, r.CompatibilityLabel, r.ReasonKind, r.ReasonGenre,
                    r.ReasonSourceSessionID, r.ReasonSourceItemID, r.ReasonSourceTitle,
                    r.RecommendationReason});
  }
  return {std::move(p), std::move(rows)};
}

// Writes under the viewer set by storedRows(), so each call replaces the pool left by the one
// before and repeated runs do not pile up rows.
void write(const std::pair<store::RecommendationProfile, std::vector<store::ForYouCandidate>>& rows) {
  if (auto st = database().store->ReplaceForYouPool(kBg, rows.first, rows.second); !st) {
    die("replace: " + st.error().message());
  }
}

// The stored rows of one build from in-memory sources, made before a write is timed.
std::pair<store::RecommendationProfile, std::vector<store::ForYouCandidate>> preparedRows(
    const Corpus& c) {
  // The library comes from memory even for the PostgreSQL cases: the rows are only input to the
  // write being timed, and how they were made does not show in its figure.
  MemorySource source(c);
  MemoryLibrary library(c);
  recommend::Engine engine(source, logging::Logger());
  engine.Library = &library;
  return storedRows(prepare(engine, c));
}

// Only the library and the browsing behaviour come from PostgreSQL, both through the one
// StoreLibrarySource. The Emby history, favourites and Next Up still come from memory, so the
// difference from memory/N is the database's part.
void BM_Postgres(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const Corpus& c = corpus(items);
  loadLibrary(items);
  MemorySource source(c);
  api::StoreLibrarySource library(*database().store);
  recommend::Engine engine(source, logging::Logger());
  engine.Library = &library;
  engine.Behavior = &library;
  // The whole chain is timed: build, encoding and conversion to rows, then the transaction.
  measured(state, [&] { write(storedRows(prepare(engine, c))); });
}

// The pool write alone: one viewer's profile and 750 candidates replaced in one transaction.
void BM_Write(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  const Corpus& c = corpus(items);
  loadLibrary(items);
  // Made once and written unchanged by each run, so the runs differ only in the database's work.
  const auto rows = preparedRows(c);
  const auto& p = rows.first;
  // The stored profile's size: its title affinity and weighted profile dominate.
  state.counters["profile_kib"] =
      static_cast<double>(p.GenreAffinity.size() + p.TitleAffinity.size() +
                          p.StudioAffinity.size() + p.ContextAffinity.size() +
                          p.CodecOutcomes.size() + p.WeightedProfile.size()) /
      1024.0;
  state.counters["titles_kib"] = static_cast<double>(p.TitleAffinity.size()) / 1024.0;
  state.counters["weighted_kib"] = static_cast<double>(p.WeightedProfile.size()) / 1024.0;
  measured(state, [&] { write(rows); });
}

// The candidates' share of the pool write, two ways side by side, each after the same DELETE in
// one transaction without the profile, every column the store writes:
//   floor/insert  one INSERT ... SELECT FROM unnest() of one array per column;
//   floor/batch   a pipelined batch of one INSERT per candidate.
using Candidates = std::vector<store::ForYouCandidate>;

// The frame both floor variants share, so that only the insert differs between them. It writes for
// the viewer 'ref', apart from the "viewer" of the store's own writes. From the second run on the
// DELETE has the previous run's rows to remove, as a real replacement does. The commit is inside
// the timed part.
void candidatesTransaction(const std::function<void(platform::pg::Tx&)>& insert) {
  auto tx = database().sql->begin(kBg);
  if (!tx) die("begin: " + tx.error().message());
  if (auto n = tx->exec(kBg, "DELETE FROM for_you_candidates WHERE emby_user_id = 'ref'"); !n) {
    die("delete: " + n.error().message());
  }
  insert(*tx);
  if (auto st = tx->commit(kBg); !st) die("commit: " + st.error().message());
}

void insertUnnest(platform::pg::Tx& tx, const Candidates& rows, const platform::Time& builtAt) {
  std::vector<std::string> ids, labels, kinds, genres, sessions, sourceItems, titles, reasons;
  // The real-valued columns travel as text and are cast back with ::real in the statement; fmt's
  // "{}" prints the shortest form that reads back to the same number.
  std::vector<std::string> scores, affinities, compatibilities;
  std::vector<std::int64_t> ranks, runtimes;
  // Every array gets exactly one entry per row. That matters because unnest() pads a shorter array
  // with NULLs instead of failing, which would spoil the rows quietly.
  for (const auto& r : rows) {
    ids.push_back(r.ItemID);
    ranks.push_back(r.BaseRank);
    scores.push_back(fmt::format("{}", r.BaseScore));
    runtimes.push_back(r.RuntimeMinutes);
    affinities.push_back(fmt::format("{}", r.AffinityScore));
    compatibilities.push_back(fmt::format("{}", r.CompatibilityScore));
    labels.push_back(r.CompatibilityLabel);
    kinds.push_back(r.ReasonKind);
    genres.push_back(r.ReasonGenre);
    sessions.push_back(r.ReasonSourceSessionID);
    sourceItems.push_back(r.ReasonSourceItemID);
    titles.push_back(r.ReasonSourceTitle);
    reasons.push_back(r.RecommendationReason);
  }
  // The array order, the $ numbers and the names in u(...) must line up; $14 is the single build
  // time given to all rows. One statement carries the whole pool, however many candidates there
  // are.
  auto n = tx.exec(
      kBg,
      "INSERT INTO for_you_candidates (emby_user_id, item_id, base_rank, base_score, "
      "runtime_minutes, affinity_score, compatibility_score, compatibility_label, reason_kind, "
      "reason_genre, reason_source_session_id, reason_source_item_id, reason_source_title, "
      "recommendation_reason, built_at) "
      "SELECT 'ref', i, r, s::real, m, a::real, c::real, l, k, g, ss, si, st, rr, $14 "
      "FROM unnest($1::text[], $2::int8[], $3::text[], $4::int8[], $5::text[], $6::text[], "
      "$7::text[], $8::text[], $9::text[], $10::text[], $11::text[], $12::text[], $13::text[]) "
      "AS u(i, r, s, m, a, c, l, k, g, ss, si, st, rr)",
      {ids, ranks, scores, runtimes, affinities, compatibilities, labels, kinds, genres, sessions,
       sourceItems, titles, reasons, builtAt});
  if (!n) die("insert: " + n.error().message());
}

void insertBatch(platform::pg::Tx& tx, const Candidates& rows, const platform::Time& builtAt) {
  platform::pg::Batch batch;
  for (const auto& c : rows) {
    // The statement text is the same for each candidate and only the parameters change. The
    // numbers are bound directly here, without the detour through text that the arrays take.
    batch.queue("INSERT INTO for_you_candidates (emby_user_id, item_id, base_rank, base_score, "
                "runtime_minutes, affinity_score, compatibility_score, compatibility_label, "
                "reason_kind, reason_genre, reason_source_session_id, reason_source_item_id, "
                "reason_source_title, recommendation_reason, built_at) "
                "VALUES ('ref', $1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14)",
                {c.ItemID, c.BaseRank, c.BaseScore, c.RuntimeMinutes, c.AffinityScore,
                 c.CompatibilityScore, c.CompatibilityLabel, c.ReasonKind, c.ReasonGenre,
                 c.ReasonSourceSessionID, c.ReasonSourceItemID, c.ReasonSourceTitle,
                 c.RecommendationReason, builtAt});
  }
  // Nothing is sent while queueing; the whole batch goes out here, inside the caller's
  // transaction.
  if (auto sent = tx.sendBatch(kBg, batch); !sent) die("batch: " + sent.error().message());
}

void BM_FloorInsert(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  loadLibrary(items);
  // Takes only the candidates; the profile is discarded, as this case leaves it out.
  const Candidates rows = preparedRows(corpus(items)).second;
  const platform::Time builtAt = platform::Time::now().utc();
  measured(state, [&] {
    candidatesTransaction([&](platform::pg::Tx& tx) { insertUnnest(tx, rows, builtAt); });
  });
}

void BM_FloorBatch(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  loadLibrary(items);
  const Candidates rows = preparedRows(corpus(items)).second;
  // Fixed before the timing and shared by all rows and runs, as in BM_FloorInsert, so the two
  // variants write the same values.
  const platform::Time builtAt = platform::Time::now().utc();
  measured(state, [&] {
    candidatesTransaction([&](platform::pg::Tx& tx) { insertBatch(tx, rows, builtAt); });
  });
}

// The other share of the pool write: the profile's upsert alone (its six JSON documents), in
// one transaction.
void BM_FloorProfile(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  loadLibrary(items);
  const auto rows = preparedRows(corpus(items));
  // With no candidates to insert, what remains of ReplaceForYouPool is mostly the profile. It is
  // written for the same viewer as in BM_Write, so the two figures can be set against each other.
  const std::vector<store::ForYouCandidate> none;
  measured(state, [&] {
    if (auto st = database().store->ReplaceForYouPool(kBg, rows.first, none); !st) {
      die("profile: " + st.error().message());
    }
  });
}

void BM_FloorDecode(benchmark::State& state) {
  // Needs neither the engine nor a database, only the documents MemoryLibrary would hand over.
  const Corpus& c = corpus(static_cast<int>(state.range(0)));
  measured(state, [&] {
    auto items = recommend::Decode(c.catalogue);
    benchmark::DoNotOptimize(items.size());
  });
}

void BM_FloorSelect(benchmark::State& state) {
  const int items = static_cast<int>(state.range(0));
  loadLibrary(items);
  measured(state, [&] {
    auto rows = database().sql->query(
        kBg, "SELECT payload::text FROM library_items WHERE type IN ('Movie', 'Series')");
    if (!rows) die("select: " + rows.error().message());
    // Each payload is copied into a string of its own, as a build needs it, so the reference
    // includes that cost and not just the query.
    std::vector<std::string> docs;
    docs.reserve(static_cast<std::size_t>(rows->size()));
    for (const auto& row : *rows) docs.push_back(*row.get<std::string>(0));
    benchmark::DoNotOptimize(docs.size());
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Takes the library's own flags, such as a filter, out of argc and argv; it has to come before
  // the run.
  benchmark::Initialize(&argc, argv);
  // Each size is its own benchmark so that it can have its own number of runs; the largest
  // runs once. Runs after the first reuse the allocator's memory, as the daily rebuild of a
  // household does.
  const std::pair<int, int> sizes[] = {{5'000, 5}, {50'000, 3}, {200'000, 1}};
  // Run in this order. The names are also the keys that find() looks up below, so renaming one
  // here without changing it there silently drops its ratio.
  const std::pair<const char*, void (*)(benchmark::State&)> cases[] = {
      {"floor/decode", BM_FloorDecode},
      {"memory", BM_Memory},
      {"floor/select", BM_FloorSelect},
      {"postgres", BM_Postgres},
      {"postgres/write", BM_Write},
      {"floor/insert", BM_FloorInsert},
      {"floor/batch", BM_FloorBatch},
      {"floor/profile", BM_FloorProfile}};
  for (const auto& [name, fn] : cases) {
    for (const auto& [items, runs] : sizes) {
      // The full name gets the size and then the run settings, as in
      // memory/5000/iterations:5/real_time. Real time is reported because in the PostgreSQL cases
      // this process mostly waits for the server, which its own CPU time would not show.
      benchmark::RegisterBenchmark(name, fn)
          ->Arg(items)
          ->Iterations(runs)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  halvo::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  // The slash added to the prefix ends the size, so "memory/5000" does not also match
  // memory/50000. A case that did not run, for example because of a filter, gives 0.
  auto find = [&](const std::string& prefix) -> double {
    for (const auto& [name, ms] : collector.ms) {
      if (name.rfind(prefix + "/", 0) == 0) return ms;
    }
    return 0;
  };
  std::printf("\nratios from this run (pool build over its reference):\n");
  for (const auto& [items, runs] : sizes) {
    const std::string n = std::to_string(items);
    const double mem = find("memory/" + n), dec = find("floor/decode/" + n);
    const double pg = find("postgres/" + n), sel = find("floor/select/" + n);
    // Both figures must be present; this skips the line for a filtered case and avoids dividing by
    // zero. The other ratios do the same.
    if (mem > 0 && dec > 0) {
      std::printf("  memory/%s: %.0f ms = %.2fx decode (%.0f ms)\n", n.c_str(), mem, mem / dec, dec);
    }
    const double wr = find("postgres/write/" + n), ins = find("floor/insert/" + n);
    if (wr > 0 && ins > 0) {
      std::printf("  postgres/write/%s: %.1f ms = %.2fx insert (%.1f ms)\n", n.c_str(), wr, wr / ins, ins);
    }
    const double bat = find("floor/batch/" + n);
    if (bat > 0 && ins > 0) {
      std::printf("  floor/batch/%s: %.1f ms = %.2fx insert\n", n.c_str(), bat, bat / ins);
    }
    const double prof = find("floor/profile/" + n);
    // A share rather than a multiple: 6 ms of a 10 ms write prints as 0.60.
    if (prof > 0 && wr > 0) {
      std::printf("  floor/profile/%s: %.1f ms = %.2f of postgres/write\n", n.c_str(), prof,
                  prof / wr);
    }
    if (pg > 0 && sel > 0) {
      std::printf("  postgres/%s: %.0f ms = %.2fx select (%.0f ms)\n", n.c_str(), pg, pg / sel, sel);
    }
  }
  benchmark::Shutdown();
  return 0;
}
