// The prepared For You pool builder end to end over in-memory sources, and the stored
// documents of its profile.
#include "recommend/prepared.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/json/json.h"
#include "recommend/engine.h"
#include "recommend/numbers.h"
#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using platform::Time;
using testsupport::FakeBehavior;
using testsupport::FakeNextUpSource;
using testsupport::FakePreparedLibrary;
using testsupport::ItemSpec;
using testsupport::itemJSON;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Every build in the fixture sees this instant as the current time, so whatever the engine derives
// from engine.Now does not depend on the day the tests run.
const Time kNow = Time::unix(1'800'000'000);

// The total is fixed at 1000 ms, so the completion fraction becomes the played milliseconds
// directly: 0.5 gives 500 of 1000. The user id and name carry spaces on purpose, since the profile
// tests expect them back trimmed as "t-7" and "Sam".
tracearr::Session movieSession(std::string id, std::string title, double completion,
                               std::string started = "2026-03-01T20:15:00Z") {
  tracearr::Session s;
  s.ID = std::move(id);
  s.ServerID = "srv";
  s.MediaType = "movie";
  s.MediaTitle = std::move(title);
  s.TotalDurationMs = 1000;
  s.DurationMs = static_cast<std::int64_t>(completion * 1000);
  s.StartedAt = std::move(started);
  s.User = {" t-7 ", " Sam "};
  return s;
}

// A television session that teaches a codec outcome and matches nothing.
tracearr::Session codecSession(std::string codec, bool transcode) {
  // The title must stay absent from every catalogue used with this helper. A match would add taste
  // and a session mapping, and the codec test could no longer credit score differences to codecs
  // alone. No duration or start time is set either.
  tracearr::Session s;
  s.ID = "codec";
  s.MediaType = "movie";
  s.MediaTitle = "Not In The Library";
  s.Device = "Living Room TV";
  s.SourceVideoCodec = std::move(codec);
  s.IsTranscode = transcode;
  return s;
}

// Drives a real Engine over in-memory sources. A test fills library and source, calls build, then
// reads the returned pool or the captured log. GoogleTest makes a new fixture per test, so
// catalogue entries and injected errors do not leak from one test to the next, but they do add up
// across several builds inside one test.
class PrepareForYouTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library and the clock are plain engine members rather than constructor arguments, so
    // they are wired here before a test body runs. Failures later swaps the library pointer to try
    // another kind of library.
    engine.Library = &library;
    engine.Now = [] { return kNow; };
  }
  // Adds unseen movies "m000".. with the given genres to the catalogue.
  void addMovies(int n, std::vector<std::string> genres = {}) {
    for (int i = 0; i < n; ++i) {
      char id[16];
      // Zero padding makes byte-wise name order agree with numeric order up to m999, which the
      // tie-break expectations rely on. Without it "m10" would sort before "m2".
      std::snprintf(id, sizeof id, "m%03d", i);
      library.all.items.push_back(itemJSON({.id = id, .name = id, .genres = genres}));
    }
  }
  PreparedResult build(std::vector<tracearr::Session> sessions = {}, std::string username = "") {
    // Only UserID is set on the user, and the sessions are moved in, so a test that needs its list
    // afterwards must pass a copy.
    auto got = engine.PrepareForYou(platform::Context::background(), {.UserID = "viewer"},
                                    username, std::move(sessions));
    // The streamed message is evaluated only when the check fails, so error() is not touched on
    // success. An EXPECT is used because ASSERT macros need a void function; after a failure the
    // caller gets an empty result and goes on.
    EXPECT_TRUE(got.has_value()) << got.error().message();
    return got ? std::move(*got) : PreparedResult{};
  }
  // Returns a pointer into r.Candidates, so it is valid only while that result lives and its
  // vector is unchanged. Null means the id is not in the pool, which some tests expect for watched
  // titles.
  const PreparedCandidate* find(const PreparedResult& r, std::string_view id) {
    for (const auto& c : r.Candidates) {
      if (c.ItemID == id) return &c;
    }
    return nullptr;
  }

  FakeNextUpSource source;
  FakePreparedLibrary library;
  halvo::testing::LogCapture logs;
  // Declared last because its constructor takes source and the logger: members are built in
  // declaration order and destroyed in reverse, so both exist for the engine's whole life.
  Engine engine{source, logs.logger()};
};

TEST_F(PrepareForYouTest, KeepsSevenHundredFiftyWithPickUpsInFront) {
  // 800 unseen movies exceed the pool size of 750, so the cut is really exercised. With 5 pick-ups
  // in front, 745 places are left for them.
  addMovies(800);
  std::vector<tracearr::Session> sessions;
  // Each round builds one abandoned show out of three parts that must agree: a catalogue series, a
  // finished session for season 1 episode 2, and a Next Up episode whose series id points back to
  // that series.
  for (int i = 0; i < 5; ++i) {
    const std::string show = "Show " + std::to_string(i);
    library.all.items.push_back(itemJSON({.id = "s" + std::to_string(i), .name = show, .type = "Series"}));
    tracearr::Session s;
    s.ID = "e" + std::to_string(i);
    s.MediaType = "episode";
    // The session names its show by title only, so the series id s0 to s4 in the mappings has to
    // come from matching this title against the catalogue.
    s.ShowTitle = show;
    s.SeasonNumber = 1;
    s.EpisodeNumber = 2;
    s.Watched = true;
    s.StoppedAt = "2026-01-01T00:00:00Z";  // long before kNow (2027)
    sessions.push_back(s);
    source.nextUp.items.push_back(itemJSON({.id = "next" + std::to_string(i),
                                            .name = "Ep",
                                            .type = "Episode",
                                            .seriesId = "s" + std::to_string(i),
                                            .seriesName = show}));
  }
  // The stand-in item JSON has no season member; give each Next Up episode season 1.
  for (auto& doc : source.nextUp.items) doc.insert(1, R"("ParentIndexNumber":1,)");

  PreparedResult r = build(sessions);
  ASSERT_EQ(r.Candidates.size(), 750u);
  // Ranks run from 1 to 750 without a gap across both groups: the pick-ups hold 1 to 5 and the
  // best ordinary movie has rank 6.
  for (std::size_t i = 0; i < r.Candidates.size(); ++i) {
    EXPECT_EQ(r.Candidates[i].BaseRank, static_cast<std::int64_t>(i) + 1);
    EXPECT_EQ(r.Candidates[i].ReasonKind == "pick-up", i < 5) << i;
  }
  // Equal scores: ascending names, so the 745 best are m000 .. m744.
  EXPECT_EQ(r.Candidates[5].ItemID, "m000");
  EXPECT_EQ(r.Candidates[749].ItemID, "m744");
  // One mapping per session: all five matched a series, and the movies add none.
  EXPECT_EQ(r.Mappings.size(), 5u);
  EXPECT_EQ(r.Mappings[0], (PreparedSessionMapping{"", "e0", "s0", "s0"}));
}

TEST_F(PrepareForYouTest, WithoutNextUpRanksStartAtOne) {
  addMovies(3);
  // A failing Next Up read costs the pick-ups but not the build. The movies then start at rank 1
  // with no places held back, and the failure shows up in the log.
  source.nextUp.error = "emby: status 503: busy";
  PreparedResult r = build();
  ASSERT_EQ(r.Candidates.size(), 3u);
  EXPECT_EQ(r.Candidates[0].BaseRank, 1);
  EXPECT_THAT(logs.text(), HasSubstr("could not check abandoned shows against Emby Next Up"));
}

TEST_F(PrepareForYouTest, EqualScoresByNameThenCatalogueOrder) {
  // The two Betas have the same score and name, so catalogue order puts 1 before 3. The second
  // entry with id 2 is named Dup, which would sort last if it replaced the first one instead of
  // being skipped.
  for (auto [id, name] : {std::pair{"1", "Beta"}, {"2", "Alpha"}, {"3", "Beta"}, {"2", "Dup"}}) {
    library.all.items.push_back(itemJSON({.id = id, .name = name}));
  }
  std::vector<std::string> ids;
  // Binding the range to a member of the temporary keeps the whole result alive for the loop.
  for (const auto& c : build().Candidates) ids.push_back(c.ItemID);
  EXPECT_THAT(ids, ElementsAre("2", "1", "3"));  // the second "2" is not walked again
}

TEST_F(PrepareForYouTest, RepeatedSessionsDecayAndCiteTheFirst) {
  library.all.items.push_back(itemJSON({.id = "heat", .name = "Heat", .genres = {"Crime"}, .year = 1995}));
  addMovies(1);
  // Three half-watched sessions of one film, the last with a start time that cannot be parsed.
  // That session still counts towards the weight, the mappings and the event total, but not
  // towards anything based on time.
  PreparedResult r = build({movieSession("a", "Heat", 0.5), movieSession("b", "Heat", 0.5),
                            movieSession("c", "Heat", 0.5, "not a time")});
  ASSERT_EQ(r.Profile.TitleAffinity.size(), 1u);
  const PreparedTitleAffinity& heat = r.Profile.TitleAffinity.at("heat");
  // Each repeat of a title is damped by a further 0.65 and each step down the session list by a
  // further 0.985. With 0.7 for a half-watched film this gives 0.7 x (1 + 0.64025 + 0.40992),
  // about 1.4351.
  const double w = 0.7 * (1 + 0.65 * powInt(0.985, 1) + powInt(0.65, 2) * powInt(0.985, 2));
  EXPECT_NEAR(heat.Weight, w, 1e-12);
  EXPECT_EQ(heat.Title, "Heat");
  EXPECT_EQ(heat.SessionID, "a");
  EXPECT_EQ(r.Mappings.size(), 3u);
  EXPECT_EQ(r.Profile.Weighted.SourceEvents, 3);
  // Only the two parseable starts reached the time-slot profile.
  std::int64_t samples = 0;
  // Samples are summed over all slots, so the check does not depend on which slot the start times
  // fall into.
  for (const auto& [slot, bucket] : r.Profile.ContextAffinity.Slots) samples += bucket.Samples;
  EXPECT_EQ(samples, 2);
  EXPECT_EQ(r.Profile.TracearrUserID, "t-7");
  EXPECT_EQ(r.Profile.TracearrUsername, "Sam");
  EXPECT_EQ(r.Profile.SourceSessionCount, 3);
  EXPECT_DOUBLE_EQ(r.Profile.MeanCompletionRatio, 0.5);
  // The latest start that parses, here the one shared by the first two sessions.
  EXPECT_EQ(r.Profile.SignalsThrough, Time::unix(1'772'396'100));
  EXPECT_EQ(find(r, "heat"), nullptr);  // watched: never recommended
}

TEST_F(PrepareForYouTest, SessionSummary) {
  addMovies(1);
  // Sets the played time directly and clears the total, so these sessions have a length but no
  // completion ratio. The title matches nothing in the catalogue, hence the empty mappings below.
  auto timed = [](std::int64_t ms, std::string start) {
    tracearr::Session s = movieSession("x", "Unknown", 0, std::move(start));
    s.DurationMs = ms;
    s.TotalDurationMs = 0;
    return s;
  };
  // The three sessions test separate limits: one millisecond under a minute, exactly a minute, and
  // three minutes without a start time. The last still counts for the typical length although it
  // has no place in time.
  PreparedResult r = build({timed(59'999, "2026-03-01T20:15:00Z"), timed(60'000, "2026-03-05T10:00:00Z"),
                            timed(180'000, "")},
                           "  Given  ");
  EXPECT_EQ(r.Profile.TypicalSessionMinutes, 2);  // median of 1 and 3; 59,999 ms adds nothing
  // The start of the second session, the later of the two that parse, so the value is a maximum
  // and not the first one met.
  EXPECT_EQ(r.Profile.SignalsThrough, Time::unix(1'772'704'800));
  // A name given by the caller wins over the one in the sessions and is trimmed as well.
  EXPECT_EQ(r.Profile.TracearrUsername, "Given");
  EXPECT_THAT(r.Mappings, IsEmpty());

  // With no sessions the averages must come out as 0 instead of dividing by zero, and the signal
  // time stays unset. The pool is still built, and the codec table still has its two entries.
  PreparedResult none = build({}, " Alone ");
  EXPECT_EQ(none.Profile.SourceSessionCount, 0);
  EXPECT_EQ(none.Profile.MeanCompletionRatio, 0);
  EXPECT_EQ(none.Profile.TypicalSessionMinutes, 0);
  EXPECT_EQ(none.Profile.SignalsThrough, std::nullopt);
  EXPECT_EQ(none.Profile.TracearrUserID, "");
  EXPECT_EQ(none.Profile.TracearrUsername, "Alone");
  EXPECT_EQ(none.Candidates.size(), 1u);
  EXPECT_EQ(none.Profile.CodecOutcomes.size(), 2u);
}

TEST_F(PrepareForYouTest, FinishedTitlesAreCitedAtMostFourTimes) {
  // The viewer finished "Orbit" (Emby history) and a Tracearr title; both Sci-Fi and Mystery.
  source.itemsByFilter["IsPlayed"].items = {
      itemJSON({.id = "orbit", .name = "Orbit", .genres = {"Sci-Fi", "Mystery"}, .played = true})};
  library.all.items.push_back(itemJSON({.id = "deep", .name = "Deep Field", .genres = {"Sci-Fi", "Mystery"}}));
  // All 40 candidates share both genres with both finished titles, so nothing but the citation
  // limit and the id hash can tell their reasons apart. Adding 100 to i gives names of equal
  // length, which sort in numeric order.
  for (int i = 0; i < 40; ++i) {
    library.all.items.push_back(
        itemJSON({.id = "c" + std::to_string(i), .name = "C" + std::to_string(100 + i),
                  .genres = {"Sci-Fi", "Mystery"}}));
  }
  PreparedResult r = build({movieSession("sess-1", "Deep Field", 1)});

  std::map<std::string, int> citations;
  int genreReasons = 0;
  for (const auto& c : r.Candidates) {
    // Ids whose hash is divisible by 3 must take the genre reason even while citations are left,
    // which mixes the two kinds in a way that is stable from build to build.
    const bool divisible = fnv1a32("reason-kind:" + c.ItemID) % 3 == 0;
    if (c.ReasonKind == "completed-title") {
      EXPECT_FALSE(divisible) << c.ItemID;
      ++citations[c.ReasonSourceItemID];
      EXPECT_EQ(c.RecommendationReason, "Because you finished " + c.ReasonSourceTitle);
      // A session id goes with the citation only when the evidence came from a session. Orbit is
      // known from the Emby history alone, so its field stays empty.
      EXPECT_EQ(c.ReasonSourceSessionID, c.ReasonSourceItemID == "deep" ? "sess-1" : "");
    } else {
      EXPECT_EQ(c.ReasonKind, "genre") << c.ItemID;
      EXPECT_EQ(c.RecommendationReason, "Matches your Mystery viewing");
      EXPECT_EQ(c.ReasonSourceItemID, "");
      ++genreReasons;
    }
    EXPECT_EQ(c.ReasonGenre, "Mystery");  // equal weights: the first top genre by name
  }
  // Two sources cited four times each make 8 reasons, and the remaining 32 of the 40 candidates
  // fall back to the genre.
  EXPECT_EQ(citations, (std::map<std::string, int>{{"deep", 4}, {"orbit", 4}}));
  EXPECT_EQ(genreReasons, 32);
}

TEST_F(PrepareForYouTest, ReasonRules) {
  // History order matters: Finished comes first and so becomes the first seed, the title that the
  // "Inspired by" reason below names.
  source.itemsByFilter["IsPlayed"].items = {
      itemJSON({.id = "fin", .name = "Finished", .genres = {"Drama", "Comedy"}, .played = true}),
      itemJSON({.id = "ws", .name = "Western", .genres = {"Western", "Noir"}, .played = true})};
  FakeBehavior behavior;
  engine.Behavior = &behavior;
  // "drama-only" shares only Drama, a broad genre: no citation, the genre reason.
  library.all.items.push_back(itemJSON({.id = "drama-only", .name = "A", .genres = {"Drama"}}));
  // Browsed candidates get their own reason even with strong evidence; the genre is kept.
  for (int i = 0; i < 6; ++i) {
    const std::string id = "browsed" + std::to_string(i);
    library.all.items.push_back(itemJSON({.id = id, .name = "B" + std::to_string(i), .genres = {"Western", "Noir"}}));
    // The browsing copy has no genres, so the non-empty ReasonGenre expected later cannot come
    // from it. Six items are used to go past the limit of four citations per title.
    behavior.answer.items.push_back(itemJSON({.id = id, .name = "B", .genres = {}}));
  }
  // No genre of the viewer's: the first seed.
  library.all.items.push_back(itemJSON({.id = "other", .name = "C", .genres = {"Horror"}}));
  PreparedResult r = build();

  EXPECT_EQ(find(r, "drama-only")->ReasonKind, "genre");
  EXPECT_EQ(find(r, "drama-only")->RecommendationReason, "Matches your Drama viewing");
  for (int i = 0; i < 6; ++i) {
    const PreparedCandidate* b = find(r, "browsed" + std::to_string(i));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->ReasonKind, "browsed");
    EXPECT_EQ(b->RecommendationReason, "You explored this recently");
    EXPECT_EQ(b->ReasonSourceItemID, "");
    EXPECT_FALSE(b->ReasonGenre.empty());
  }
  EXPECT_EQ(find(r, "other")->ReasonKind, "recent-title");
  EXPECT_EQ(find(r, "other")->RecommendationReason, "Inspired by Finished");
  EXPECT_EQ(find(r, "other")->ReasonGenre, "");

  // With history and browsing both gone there is no seed left to name, so the same candidate gets
  // the general wording.
  source.itemsByFilter.clear();
  engine.Behavior = nullptr;
  // The temporary result lives until the comparison is done, so the pointer from find is still
  // valid here.
  EXPECT_EQ(find(build(), "other")->RecommendationReason, "Matches your recent viewing");
}

TEST_F(PrepareForYouTest, CompatibilityLabels) {
  auto movie = [](std::string id, std::string codec) {
    return itemJSON({.id = id, .name = id, .genres = {"Comedy"}, .streams = {{"Video", codec}}});
  };
  // The three movies differ only in video codec and carry the same genre, so their affinity is
  // equal and the codec alone can move one ahead.
  library.all.items = {movie("good", "hevc"), movie("bad", "av1"), movie("even", "vp9")};
  // A favourite teaches Comedy without adding a seed, which leads to the genre reason rather than
  // one that cites a title.
  source.itemsByFilter["IsFavorite"].items = {
      itemJSON({.id = "fav", .name = "Fav", .genres = {"Comedy"}, .favourite = true})};
  std::vector<tracearr::Session> sessions;
  // Scores are direct minus transcoded plays over all plays: 3 and 1 give 2/4 = 0.5, 1 and 3 give
  // -0.5, and 3 and 2 give 1/5 = 0.2. The last sits on the boundary and must still read as not
  // learned.
  auto teach = [&](std::string codec, int direct, int transcoded) {
    for (int i = 0; i < direct; ++i) sessions.push_back(codecSession(codec, false));
    for (int i = 0; i < transcoded; ++i) sessions.push_back(codecSession(codec, true));
  };
  teach("hevc", 3, 1);  // 0.5
  teach("av1", 1, 3);   // -0.5
  teach("vp9", 3, 2);   // exactly 0.2
  PreparedResult r = build(sessions);
  EXPECT_EQ(find(r, "good")->RecommendationReason,
            "Matches your Comedy viewing · Direct plays well on this TV");
  EXPECT_EQ(find(r, "good")->CompatibilityLabel, "Direct plays well on this TV");
  // The learned codec score enters the base score with factor 1.4, so 0.5 adds 0.7. That lift puts
  // this movie first in the pool.
  EXPECT_DOUBLE_EQ(find(r, "good")->BaseScore, find(r, "good")->AffinityScore + 1.4 * 0.5);
  // Only the favourable label is appended to the reason; the unfavourable one appears in its own
  // field alone.
  EXPECT_EQ(find(r, "bad")->RecommendationReason, "Matches your Comedy viewing");
  EXPECT_EQ(find(r, "bad")->CompatibilityLabel, "May need transcoding on this TV");
  EXPECT_EQ(find(r, "even")->CompatibilityLabel, "TV compatibility not yet learned");
  EXPECT_EQ(r.Profile.CodecOutcomes.at("direct"), (CodecTally{{"hevc", 3}, {"av1", 1}, {"vp9", 3}}));
  EXPECT_EQ(r.Candidates[0].ItemID, "good");
}

TEST_F(PrepareForYouTest, Failures) {
  // An empty catalogue, a library without the whole catalogue, a failing read, failing Emby.
  auto err = engine.PrepareForYou(platform::Context::background(), {}, "", {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrPreparedLibraryUnavailable));
  EXPECT_EQ(err.error().message(), "recommend: prepared library unavailable");

  // One document does not parse and the other has no id. Neither yields a usable item, so the
  // outcome equals that of an empty catalogue.
  library.all.items = {"not json", R"({"Name":"no id"})"};
  err = engine.PrepareForYou(platform::Context::background(), {}, "", {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrPreparedLibraryUnavailable));

  // This library is not a FakePreparedLibrary, so the engine cannot read the whole catalogue from
  // it and must report the same error as for an empty one.
  testsupport::FakeLibrary plain;
  engine.Library = &plain;
  err = engine.PrepareForYou(platform::Context::background(), {}, "", {});
  ASSERT_FALSE(err);
  EXPECT_TRUE(err.error().is(ErrPreparedLibraryUnavailable));

  engine.Library = &library;
  // A failed read is passed on with its own message instead of being replaced by the unavailable
  // error.
  library.all.error = "store: all recommendation candidates: gone";
  err = engine.PrepareForYou(platform::Context::background(), {}, "", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "store: all recommendation candidates: gone");

  // The catalogue error from the previous step is still set, so this also shows which failure is
  // reported when both reads would fail: the Emby one.
  source.itemsByFilter["IsPlayed"].error = "emby: status 401: no";
  err = engine.PrepareForYou(platform::Context::background(), {}, "", {});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message(), "emby: status 401: no");
}

TEST_F(PrepareForYouTest, BrowsingFailureIsOnlyAWarning) {
  addMovies(2);
  FakeBehavior behavior;
  // Browsing signals are optional input: unlike a failed history read, this error leaves a full
  // pool of two and a log line.
  behavior.answer.error = "store: browsing candidates: down";
  engine.Behavior = &behavior;
  EXPECT_EQ(build().Candidates.size(), 2u);
  EXPECT_THAT(logs.text(), HasSubstr("browsing signals unavailable during For You rebuild"));
}

TEST(PreparedDocumentsTest, SortedMembersAndFailures) {
  PreparedProfile p;
  // Members come out in byte order, so "B" precedes "a&b", which precedes "b". The ampersand is
  // written as an escape; the expected text is a raw string, so its backslash is literal.
  p.GenreAffinity = {{"b", 0.5}, {"B", 1}, {"a&b", 2}};
  // One entry has an empty session id, and its member must be left out of the document rather than
  // written as an empty string.
  p.TitleAffinity = {{"z", {1.25, "Zed", ""}}, {"y", {2, "Why", "s1"}}};
  p.CodecOutcomes = {{"transcode", {{"dts", 1}}}, {"direct", {{"hevc", 3}, {"aac", 2}}}};
  auto docs = encodePreparedProfile(p);
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(docs->GenreAffinity, R"({"B":1,"a\u0026b":2,"b":0.5})");
  EXPECT_EQ(docs->TitleAffinity,
            R"({"y":{"weight":2,"title":"Why","sessionId":"s1"},"z":{"weight":1.25,"title":"Zed"}})");
  EXPECT_EQ(docs->StudioAffinity, "{}");
  EXPECT_EQ(docs->CodecOutcomes, R"({"direct":{"aac":2,"hevc":3},"transcode":{"dts":1}})");
  EXPECT_EQ(docs->ContextAffinity, "{}");
  EXPECT_THAT(docs->WeightedProfile, HasSubstr(R"("sourceEvents":0)"));

  // JSON has no form for NaN, so a single such weight makes the whole encoding fail instead of
  // yielding the other documents.
  p.StudioAffinity = {{"x", std::nan("")}};
  docs = encodePreparedProfile(p);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace halvo::recommend
