// The household's Tracearr history as evidence: the signal step of the engine, the title index
// of the library with its ambiguity rules, and the small helpers they share.
#include "recommend/household_history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "recommend/engine.h"
#include "recommend/numbers.h"
#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using testsupport::docs;
using testsupport::FakeSource;
using testsupport::FakeTracearrSource;
using testsupport::item;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Progress, total duration, Watched and StartedAt keep their defaults, so a session made here
// counts as unseen and fills no context slot until a test sets those fields itself. Leaving out
// the year gives an empty optional, which is a separate case from a year of 0.
tracearr::Session movieSession(std::string title, std::optional<std::int64_t> year = {}) {
  tracearr::Session s;
  s.MediaType = "movie";
  s.MediaTitle = std::move(title);
  s.Year = year;
  return s;
}
// The episode's own title goes into MediaTitle because matching falls back on it when the show
// title is blank; the catalogue test relies on this with a movie called "Pilot".
tracearr::Session episodeSession(std::string show, std::string episode = "Pilot") {
  tracearr::Session s;
  s.MediaType = "episode";
  s.ShowTitle = std::move(show);
  s.MediaTitle = std::move(episode);
  s.SeasonNumber = 1;
  s.EpisodeNumber = 1;
  return s;
}

TEST(HouseholdHistoryTest, NormalizePreparedTitle) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"The Matrix: Reloaded", "thematrixreloaded"},
      {"the matrix reloaded", "thematrixreloaded"},
      {"Amélie", "amlie"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to "k"
      {"東京物語", ""},
      {"Ocean's 11", "oceans11"},
      {"", ""},
  };
  // The Kelvin sign case pins the order of the steps: lower-casing comes first and gives "k",
  // which is then kept. Dropping non-ASCII text first would lose the sign and leave "elvin".
  for (const Case& c : cases) EXPECT_EQ(normalizePreparedTitle(c.in), c.want) << c.in;
}

TEST(HouseholdHistoryTest, ParseTracearrTime) {
  auto t = parseTracearrTime("  2026-03-01T20:15:00Z ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->unixSeconds(), 1'772'396'100);
  // 09:15 on 2 March at +13:00 is 20:15 UTC on 1 March, the same instant as above. The fraction
  // and the offset must both survive parsing, not just the instant.
  auto offset = parseTracearrTime("2026-03-02T09:15:00.123456789+13:00");
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->unixSeconds(), 1'772'396'100);
  EXPECT_EQ(offset->nanosecond(), 123'456'789);
  EXPECT_EQ(offset->offsetSeconds(), 13 * 3600);
  // Surrounding spaces are tolerated, but the form inside them is strict: a space in place of the
  // "T", a missing zone or a bare date gives no time at all.
  for (std::string_view bad : {"", "  ", "2026-03-01 20:15:00Z", "2026-03-01T20:15:00",
                               "2026-03-01", "yesterday"}) {
    EXPECT_FALSE(parseTracearrTime(bad)) << bad;
  }
}

TEST(HouseholdHistoryTest, MedianInt) {
  struct Case {
    std::vector<std::int64_t> values;
    std::int64_t want;
  } cases[] = {
      {{}, 0},
      {{7}, 7},
      {{50, 10, 30}, 30},
      {{10, 21}, 15},
      {{20, 45}, 32},
      {{-3, 4}, 0},
      {{INT64_MAX, INT64_MAX}, INT64_MAX},
  };
  // For {-3, 4} the sum 1 halves to 0. Two INT64_MAX values have a sum beyond 64 bits, so the mean
  // has to be taken without letting the addition wrap.
  for (const Case& c : cases) {
    // The snapshot shows that the caller's values keep their order; {50, 10, 30} would come back
    // rearranged if the sort ran in place.
    const auto before = c.values;
    EXPECT_EQ(medianInt(c.values), c.want);
    EXPECT_EQ(c.values, before);
  }
}

TEST(HouseholdHistoryTest, RecommendationSessionsAndSeenKeys) {
  // The pre-roll test ignores case and the hyphen and looks at how the title begins, so "Prerolled
  // Lives" is dropped along with the real pre-rolls.
  auto kept = recommendationSessions({movieSession("Pre-Roll: Trailer 3"), movieSession("Heat"),
                                      movieSession("PREROLL"), movieSession("Prerolled Lives")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].MediaTitle, "Heat");

  // A year of 0 counts as no year. "?!" normalises to nothing, and the key then stays empty
  // instead of becoming "|1995", which unrelated titles of that year would share.
  struct Case {
    tracearr::Session s;
    std::string want;
  } cases[] = {
      {movieSession("Heat", 1995), "heat|1995"},
      {movieSession("Heat"), "heat"},
      {movieSession("Heat", 0), "heat"},
      {movieSession("?!", 1995), ""},
      {episodeSession("The Office (US)"), "theofficeus"},
      {[] {
         auto s = episodeSession("Show");
         s.Year = 2001;  // only movies carry their year
         return s;
       }(),
       "show"},
  };
  for (const Case& c : cases) EXPECT_EQ(tracearrSeenKey(c.s), c.want) << c.s.MediaTitle;
}

// The library of the index tests, in catalogue order.
std::vector<Item> catalogue() {
  // Order and keys both matter here. Entries without a type act as movies, "Twins!" shares the key
  // "twins", and "jp-1" is the one movie whose key is empty. Adding another movie in a non-Latin
  // script would make that key ambiguous and break the empty-key case below.
  return Decode(docs({
      {.id = "m-1986", .name = "Twins", .year = 1986},
      {.id = "m-1995", .name = "Twins!", .year = 1995},
      {.id = "same-a", .name = "Copy", .year = 2000},
      {.id = "same-b", .name = "copy", .year = 2000},
      {.id = "only", .name = "The Only One"},
      {.id = "s-only", .name = "The Only One", .type = "Series"},
      {.id = "s-a", .name = "Doubled", .type = "Series"},
      {.id = "s-b", .name = "DOUBLED", .type = "Series"},
      {.id = "jp-1", .name = "東京物語", .year = 1953},
      {.id = "jp-s", .name = "ドラマ", .type = "Series"},
      {.id = "pilot", .name = "Pilot"},
      {.id = "ep", .name = "Ep 1", .type = "Episode", .seriesId = "s-only"},
      {.id = "lower", .name = "Lowercase Type", .type = "movie"},
  }));
}

TEST(CatalogueIndexTest, MatchesAndAmbiguities) {
  // Kept in a named local because the index holds pointers into this vector; a temporary would
  // leave them dangling.
  const std::vector<Item> items = catalogue();
  const catalogueIndex index(items);
  // "Twins" with 2001 misses the exact key "twins|2001", falls back to the title alone and finds
  // two movies, so nothing matches. "Copy" with 2000 has an exact key, where the later item
  // replaces the earlier one, so ambiguity by title does not matter.
  struct Case {
    std::string name;
    tracearr::Session s;
    std::string want;  // "" for no match
  } cases[] = {
      {"exact title and year", movieSession("Twins", 1995), "m-1995"},
      {"other year, exact", movieSession("TWINS", 1986), "m-1986"},
      {"no year, ambiguous", movieSession("Twins"), ""},
      {"unknown year, ambiguous", movieSession("Twins", 2001), ""},
      {"same title and year: the later", movieSession("Copy", 2000), "same-b"},
      {"same title, no year", movieSession("Copy"), ""},
      {"a movie beside a series", movieSession("the only one"), "only"},
      {"the series beside a movie", episodeSession("The Only One"), "s-only"},
      {"blank show: the episode's title", episodeSession("   ", "Pilot"), "pilot"},
      {"two series share the show", episodeSession("Doubled"), ""},
      {"empty key, first movie", movieSession("アキラ"), "jp-1"},
      {"empty key, the series", episodeSession("ドラマ"), "jp-s"},
      {"only Movie and Series enter", movieSession("Lowercase Type"), ""},
      {"episodes are not titles", movieSession("Ep 1"), ""},
      {"unknown", movieSession("Nothing Like It"), ""},
  };
  for (const Case& c : cases) {
    const Item* got = index.match(c.s);
    // Decode leaves out documents without an id, so an empty string here can only mean that
    // nothing matched.
    EXPECT_EQ(got ? got->ID : "", c.want) << c.name;
  }

  // A second title of the empty key makes that key ambiguous too.
  std::vector<Item> more = catalogue();
  auto extra = Decode(docs({{.id = "jp-2", .name = "七人の侍"}}));
  more.push_back(extra.front());
  // Built after the push_back, which may move the items and would invalidate pointers taken
  // earlier.
  const catalogueIndex moreIndex(more);
  EXPECT_EQ(moreIndex.match(movieSession("アキラ")), nullptr);
  // The exact key "|1953" is tried before the title alone, so the ambiguity does not block it.
  EXPECT_EQ(moreIndex.match(movieSession("アキラ", 1953))->ID, "jp-1");
}

TEST(CatalogueIndexTest, EvidenceItem) {
  const std::vector<Item> items = catalogue();
  const catalogueIndex index(items);
  // This episode is not in the catalogue itself; finding its series by SeriesID is enough.
  Item episode = item({.id = "e9", .name = "Ep 9", .type = "Episode", .seriesId = "s-only",
                       .played = true, .favourite = true, .positionTicks = 77});
  episode.UserData.PlayCount = 3;
  Item got = index.evidenceItem(episode);
  EXPECT_EQ(got.ID, "s-only");
  EXPECT_EQ(got.Type, "Series");
  EXPECT_TRUE(got.UserData.Played);
  EXPECT_EQ(got.UserData.PlayCount, 3);
  EXPECT_EQ(got.UserData.PlaybackPositionTicks, 77);
  EXPECT_TRUE(got.UserData.IsFavorite);

  // With no series to stand in, the episode carries its own evidence.
  Item orphan = item({.id = "e10", .name = "Ep", .type = "episode", .seriesId = "gone"});
  EXPECT_EQ(index.evidenceItem(orphan).ID, "e10");
  EXPECT_EQ(index.evidenceItem(items[0]).ID, "m-1986");
}

class TracearrSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine.Tracearr = &tracearr;
    engine.Location = platform::Location::utc();
  }
  // The source and the log are declared before the engine because members are initialised in
  // declaration order and the engine is constructed from both.
  FakeSource source;
  FakeTracearrSource tracearr;
  testing::LogCapture log;
  Engine engine{source, log.logger()};
  Context ctx = Context::background();
};

TEST_F(TracearrSignalsTest, FoldsSessionsIntoTheProfile) {
  const std::vector<Item> history =
      Decode(docs({{.id = "e1", .name = "Ep 1", .type = "Episode", .genres = {"Comedy"},
                    .seriesId = "s", .seriesName = "The Show"},
                   {.id = "e2", .name = "Ep 2", .type = "Episode", .genres = {"Drama"},
                    .seriesId = "s", .seriesName = "The Show"},
                   {.id = "m", .name = "Heat", .genres = {"Crime"}, .year = 1995}}));
  std::vector<tracearr::Session> sessions;
  // These nine match nothing in the history but still take up positions, so the next session is
  // discounted as number 9, counting from 0.
  for (int i = 0; i < 9; ++i) sessions.push_back(movieSession("Unrelated " + std::to_string(i)));
  tracearr::Session tenth = episodeSession("THE SHOW");
  tenth.Watched = true;
  tenth.StartedAt = "2026-03-02T09:00:00Z";
  sessions.push_back(tenth);
  tracearr::Session unseen = movieSession("Heat", 1995);  // completion 0, no start time
  sessions.push_back(unseen);

  Profile profile;
  ContextAffinityProfile slots = engine.applyTracearrSignals(profile, history, sessions);
  // The episode session matches the later history item of its series (the Drama one), at
  // 0.985^9 x (0.2 + 1).
  EXPECT_NEAR(profile.GenreWeights.at("Drama"), 1.0474, 1e-4);
  // Exact equality on doubles: computing the power or ordering the multiplications differently may
  // fail here while still passing the tolerance above.
  EXPECT_EQ(profile.GenreWeights.at("Drama"), powInt(0.985, 9) * 1.2);
  // Both episodes share the series' key, and the later one replaces the earlier.
  EXPECT_FALSE(profile.GenreWeights.contains("Comedy"));
  EXPECT_EQ(profile.GenreWeights.at("Crime"), powInt(0.985, 10) * 0.2);
  EXPECT_TRUE(profile.SeenTitles.contains("theshow"));
  EXPECT_FALSE(profile.SeenTitles.contains("heat|1995"));  // nothing of it was seen
  ASSERT_EQ(slots.Slots.size(), 1u);                        // only the session with a start
  EXPECT_EQ(slots.Slots.begin()->second.Samples, 1);

  Profile seen;
  // One percent of progress is already enough to mark the title seen, even with an empty history.
  unseen.ProgressMs = 1;
  unseen.TotalDurationMs = 100;
  engine.applyTracearrSignals(seen, {}, {unseen});
  EXPECT_TRUE(seen.SeenTitles.contains("heat|1995"));
  EXPECT_TRUE(seen.GenreWeights.empty());  // no history item: no taste
}

TEST_F(TracearrSignalsTest, ShelvesAskTheHouseholdHistory) {
  source.itemsByFilter["IsPlayed"] = {docs({{.id = "m", .name = "Heat", .genres = {"Crime"}}})};
  tracearr.sessions = {movieSession("Pre-Roll 1"), movieSession("Heat")};
  ASSERT_TRUE(engine.BuildRowsForUser(ctx, {.UserID = "u1"}, " alice "));
  // The name is passed on untrimmed; trimming only decides whether it is blank.
  EXPECT_THAT(tracearr.asked, ElementsAre(std::pair<std::string, int>{" alice ", 300}));

  // A blank name asks nothing; a failure only costs the Tracearr signals.
  tracearr.asked.clear();
  ASSERT_TRUE(engine.BuildRowsForUser(ctx, {.UserID = "u1"}, "  "));
  EXPECT_TRUE(tracearr.asked.empty());
  tracearr.error = "tracearr history: status 503: maintenance";
  ASSERT_TRUE(engine.BuildRowsForUser(ctx, {.UserID = "u1"}, "alice"));
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("tracearr signals unavailable for shelves"),
                                          HasSubstr("status 503: maintenance"))));
}

TEST_F(TracearrSignalsTest, TheStepDropsPreRollsBeforeCountingPositions) {
  const std::vector<Item> history = Decode(docs({{.id = "m", .name = "Heat", .genres = {"Crime"}}}));
  tracearr.sessions = {movieSession("Pre-Roll: Trailer 3"), movieSession("Heat")};
  Profile profile;
  auto got = engine.applyTracearrStep(ctx, profile, history, "alice", "unused");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->Sessions.size(), 1u);
  // Had the pre-roll kept its place, Heat would be at position 1 and weigh 0.985 x 0.2 = 0.197.
  EXPECT_EQ(profile.GenreWeights.at("Crime"), 0.2);  // position 0

  // Without a Tracearr source the step yields no result, which callers must tell apart from a
  // result with no sessions.
  engine.Tracearr = nullptr;
  EXPECT_FALSE(engine.applyTracearrStep(ctx, profile, history, "alice", "unused"));
}

}  // namespace
}  // namespace halvo::recommend
