// Serving a stored pool: the grouping into For You rows, the time-slot re-ranking and the row
// id suffixes.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "foryou/service.h"
#include "platform/core/crypto.h"
#include "recommend/test_support.h"

namespace halvo::foryou {
namespace {

using recommend::testsupport::ItemSpec;
using recommend::testsupport::itemJSON;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using Entry = store::PreparedForYouItem;

// The defaults describe an entry that fits only the general rows: no genre or source title to
// group by, a 100-minute movie, and compatibility 0. A test sets just the fields that should draw
// an entry into a particular row.
struct EntrySpec {
  std::string id;
  std::string kind = "genre";
  std::string genre;
  std::string sourceId;
  std::string sourceTitle;
  std::string reason = "Matches your viewing";
  std::int64_t runtime = 100;
  std::string type = "Movie";
  double compat = 0;
  double score = 1;
  std::vector<std::string> genres;
};

Entry entry(const EntrySpec& s) {
  // The counter runs on across calls and tests, so absolute ranks depend on what ran before. Only
  // the order matters: an entry built later ranks lower on equal scores.
  static std::int64_t rank = 0;
  Entry e;
  e.ItemID = s.id;
  e.BaseRank = ++rank;
  e.BaseScore = s.score;
  // The runtime goes into both the payload and the entry's own field. The before-bed filter reads
  // the minutes from the field but the type from the payload, so both must be filled.
  e.Payload = itemJSON(ItemSpec{.id = s.id,
                                .name = "Title " + s.id,
                                .type = s.type,
                                .genres = s.genres,
                                .runtimeMinutes = s.runtime});
  e.RuntimeMinutes = s.runtime;
  e.CompatibilityScore = s.compat;
  e.CompatibilityLabel = "TV compatibility not yet learned";
  e.RecommendationReason = s.reason;
  e.ReasonKind = s.kind;
  e.ReasonGenre = s.genre;
  e.ReasonSourceItemID = s.sourceId;
  e.ReasonSourceTitle = s.sourceTitle;
  return e;
}

std::vector<std::string> rowIDs(const std::vector<recommend::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.ID);
  return out;
}

// The item ids of a row, read back from the enriched documents.
std::vector<std::string> itemIDs(const recommend::Row& row) {
  std::vector<std::string> out;
  for (const auto& raw : row.Items) {
    auto items = recommend::Decode({std::string(raw.bytes())});
    // An unreadable document yields "?", so the comparison fails with a visible mismatch instead
    // of calling `front()` on an empty list.
    out.push_back(items.empty() ? "?" : items.front().ID);
  }
  return out;
}

TEST(RowKeyTest, KeepsLettersAndDigitsElseHashes) {
  // This hashes its input as given, whereas `rowKey` trims and lowercases first. The two agree
  // here because the hashed inputs have no spaces or case to fold.
  auto hashed = [](std::string_view s) {
    return platform::hexEncode(platform::sha256(s).substr(0, 6));
  };
  struct Case {
    std::string text, want;
  } cases[] = {
      {"Science Fiction", "sciencefiction"},
      {"  Comedy ", "comedy"},
      {"Sci-Fi & Fantasy 2", "scififantasy2"},
      {"ドラマ", hashed("ドラマ")},
      {" Drámà ", "drm"},
      {"", hashed("")},
  };
  for (const Case& c : cases) EXPECT_EQ(rowKey(c.text), c.want) << c.text;
  EXPECT_EQ(rowKey("ドラマ").size(), 12u);
}

// A pool that fills every kind of row: the working list, the order of rows, the two-row caps
// of the grouped kinds and that each title shows once.
TEST(BuildPreparedRowsTest, NineRowsInOrderEachTitleOnce) {
  std::vector<Entry> pool;
  pool.push_back(entry({.id = "pu1", .kind = "pick-up", .reason = "Pick up season 1 again"}));
  // Its reason lacks "season 1", so this entry must be missing from every row, not just from the
  // pick-up row; the loop at the end checks that.
  pool.push_back(entry({.id = "pu2", .kind = "pick-up", .reason = "Pick up season 3 again"}));
  // Twenty plain entries fill the picks row exactly. With fewer, the picks would take titles meant
  // for the grouped rows below.
  for (int i = 0; i < 20; ++i) pool.push_back(entry({.id = fmt::format("top{}", i)}));
  // Three "Because you finished" groups of 4: only the first two make rows.
  for (std::string g : {"a", "b", "c"}) {
    for (int i = 0; i < 4; ++i) {
      pool.push_back(entry({.id = fmt::format("fin-{}{}", g, i),
                            .kind = "completed-title",
                            .sourceId = "src-" + g,
                            .sourceTitle = "Show " + g}));
    }
  }
  // Genre groups formed ignoring case and spaces; titled by their first entry.
  for (int i = 0; i < 4; ++i) {
    pool.push_back(entry({.id = fmt::format("com{}", i), .genre = i % 2 ? "comedy " : "Comedy"}));
  }
  for (int i = 0; i < 4; ++i) {
    pool.push_back(entry({.id = fmt::format("sf{}", i), .genre = "Science Fiction"}));
  }
  // War is the third genre group, so the cap of two leaves it without a row and its titles pass on
  // to the hidden row.
  for (int i = 0; i < 4; ++i) pool.push_back(entry({.id = fmt::format("war{}", i), .genre = "War"}));
  // Before bed: 15 to 50 minute series only.
  for (int i = 0; i < 4; ++i) {
    pool.push_back(entry({.id = fmt::format("bed{}", i), .runtime = 45, .type = "Series"}));
  }
  // These two sit one minute outside the 15 to 50 range, and the next entry has a fitting runtime
  // but is a movie. None may appear in the before-bed row.
  pool.push_back(entry({.id = "short", .runtime = 14, .type = "Series"}));
  pool.push_back(entry({.id = "long", .runtime = 51, .type = "Series"}));
  pool.push_back(entry({.id = "movie45", .runtime = 45}));
  // By now 11 titles are left over: four from group c, four War and the three before-bed misfits.
  // Nine of these twenty complete the hidden row, so it is full before it reaches the tv entries,
  // which stay free for the last row.
  for (int i = 0; i < 20; ++i) pool.push_back(entry({.id = fmt::format("hid{}", i)}));
  for (int i = 0; i < 4; ++i) {
    pool.push_back(entry({.id = fmt::format("tv{}", i), .compat = 0.5}));
  }
  // Exactly 0.2 is not above the threshold, so this entry must stay out of the TV row.
  pool.push_back(entry({.id = "edge", .compat = 0.2}));

  auto rows = buildPreparedRows(pool, 0, 4);
  ASSERT_THAT(rowIDs(rows),
              ElementsAre("for-you:pick-up", "for-you:picks", "for-you:because:srca",
                          "for-you:because:srcb", "for-you:genre:comedy",
                          "for-you:genre:sciencefiction", "for-you:one-episode-before-bed",
                          "for-you:hidden", "for-you:tv-ready"));
  EXPECT_THAT(itemIDs(rows[0]), ElementsAre("pu1"));
  EXPECT_EQ(rows[1].Title, "Top picks for you");
  EXPECT_EQ(itemIDs(rows[1]).front(), "top0");
  EXPECT_EQ(rows[1].Items.size(), 20u);
  EXPECT_EQ(rows[2].Title, "Because you finished Show a");
  EXPECT_EQ(rows[4].Title, "More Comedy for you");
  EXPECT_THAT(itemIDs(rows[4]), ElementsAre("com0", "com1", "com2", "com3"));
  EXPECT_EQ(rows[5].Title, "More Science Fiction for you");
  EXPECT_THAT(itemIDs(rows[6]), ElementsAre("bed0", "bed1", "bed2", "bed3"));
  // The hidden row takes what is left in order: the third group's titles first.
  EXPECT_EQ(itemIDs(rows[7]).front(), "fin-c0");
  EXPECT_EQ(rows[8].Title, "Plays well on this TV");
  EXPECT_THAT(itemIDs(rows[8]), ElementsAre("tv0", "tv1", "tv2", "tv3"));

  std::set<std::string> seen;
  for (const auto& row : rows) {
    EXPECT_EQ(row.Kind, "for-you");
    EXPECT_LE(row.Items.size(), 20u);
    for (const auto& id : itemIDs(row)) {
      // `insert` reports false for an id already in the set, and the set spans all rows, so a
      // repeat within a row or between rows fails.
      EXPECT_TRUE(seen.insert(id).second) << id << " shown twice";
      EXPECT_NE(id, "pu2");
    }
  }
}

TEST(BuildPreparedRowsTest, RowsBelowTheMinimumAreLeftOutAndTheirEntriesStayCandidates) {
  // Three entries in all: no picks row; the pick-up row needs only one.
  std::vector<Entry> pool = {
      entry({.id = "pu", .kind = "pick-up", .reason = "Finish season 1"}),
      entry({.id = "x1", .compat = 0.9}),
      entry({.id = "x2", .compat = 0.9}),
  };
  // With a minimum of 4 the two movies are too few for the picks, hidden and TV rows alike.
  EXPECT_THAT(rowIDs(buildPreparedRows(pool, 0, 4)), ElementsAre("for-you:pick-up"));
  // With a minimum of 2 the picks row takes both movies, leaving nothing for the hidden and TV
  // rows although both would accept them.
  EXPECT_THAT(rowIDs(buildPreparedRows(pool, 0, 2)),
              ElementsAre("for-you:pick-up", "for-you:picks"));
  EXPECT_TRUE(buildPreparedRows({}, 0, 4).empty());

  // A "Because you finished" group of 3 makes no row; its titles go on to the hidden row.
  std::vector<Entry> more;
  for (int i = 0; i < 20; ++i) more.push_back(entry({.id = fmt::format("p{}", i)}));
  for (int i = 0; i < 3; ++i) {
    more.push_back(entry({.id = fmt::format("f{}", i), .sourceId = "s", .sourceTitle = "S"}));
  }
  // With the three titles of the failed group this makes four, exactly the minimum for the hidden
  // row. Had the failed group marked its titles as shown, the row would be missing.
  more.push_back(entry({.id = "last"}));
  auto rows = buildPreparedRows(more, 0, 4);
  ASSERT_THAT(rowIDs(rows), ElementsAre("for-you:picks", "for-you:hidden"));
  EXPECT_THAT(itemIDs(rows[1]), ElementsAre("f0", "f1", "f2", "last"));
}

TEST(BuildPreparedRowsTest, MinutesTitleThePicksAndExtendEveryReason) {
  std::vector<Entry> pool;
  pool.push_back(entry({.id = "pu", .kind = "pick-up", .reason = "Pick up season 1"}));
  // The pick-up row claims its entry first, so these four alone must meet the minimum of 4 for the
  // picks row.
  for (int i = 0; i < 4; ++i) pool.push_back(entry({.id = fmt::format("m{}", i), .runtime = 40}));
  auto rows = buildPreparedRows(pool, 45, 4);
  ASSERT_THAT(rowIDs(rows), ElementsAre("for-you:pick-up", "for-you:picks"));
  EXPECT_EQ(rows[1].Title, "Top picks that fit in 45 minutes");
  for (const auto& row : rows) {
    for (const auto& item : row.Items) {
      EXPECT_THAT(std::string(item.bytes()),
                  HasSubstr(R"("HalvoCompatibility":"TV compatibility not yet learned")"));
      EXPECT_THAT(std::string(item.bytes()), HasSubstr("fits your 45-minute window"));
    }
  }
}

// Slot scores: the profile knows Drama on Tuesday evenings.
class RankForTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto zone = platform::Location::load("Pacific/Auckland");
    // A failed load ends the setup here, before the zone is dereferenced.
    ASSERT_TRUE(zone);
    loc = *zone;
    // Tuesday 19:30 in Auckland: slot "2:2".
    now = platform::Time::date(2026, 3, 3, 19, 30, 0, 0, loc);
  }
  // The entries are listed by falling base score, 5, 1.7 and 1.5, so any change of order comes
  // from the time slot. The sample count sets how confident the profile is.
  std::vector<Entry> pool(int samples) {
    std::vector<Entry> out = {
        entry({.id = "pu", .kind = "pick-up", .reason = "Pick up season 1", .score = 5}),
        entry({.id = "comedy", .score = 1.7, .genres = {"Comedy"}}),
        entry({.id = "drama", .score = 1.5, .genres = {"Drama"}}),
    };
    // Doubled braces are literal braces to `fmt::format`; the single pair takes the sample count.
    const std::string slots = fmt::format(
        R"({{"slots":{{"2:2":{{"samples":{},"genres":{{"Drama":2}}}}}}}})", samples);
    // Each entry carries the same profile, so the ranking finds it whichever entry comes first.
    for (auto& e : out) e.ContextAffinity = slots;
    return out;
  }
  static std::vector<std::string> ids(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.ItemID);
    return out;
  }
  platform::Location loc;
  platform::Time now;
};

TEST_F(RankForTimeTest, FittingTitlesMoveUpAndConfidentOnesSayWhy) {
  const std::string note = " · fits what you watch around this time";
  // Confidence 1 (10 samples): drama scores 1.5 + 1.5 and passes comedy; pick-ups get no boost.
  auto ranked = rankPreparedForTime(pool(10), now, loc);
  // Drama reaches 3.0 against 1.7 for comedy, while the pick-up entry stays first on its base
  // score of 5 alone.
  EXPECT_THAT(ids(ranked), ElementsAre("pu", "drama", "comedy"));
  EXPECT_EQ(ranked[1].RecommendationReason, "Matches your viewing" + note);
  EXPECT_EQ(ranked[2].RecommendationReason, "Matches your viewing");
  EXPECT_EQ(ranked[0].RecommendationReason, "Pick up season 1");

  // Confidence 0.2 (1 sample): 1.5 + 0.3 still passes 1.7, without the note.
  ranked = rankPreparedForTime(pool(1), now, loc);
  EXPECT_THAT(ids(ranked), ElementsAre("pu", "drama", "comedy"));
  // The boost applies at any confidence, but the note needs at least 0.4, so a title can move up
  // without an explanation.
  EXPECT_THAT(ranked[1].RecommendationReason, Not(HasSubstr("fits what")));
}

TEST_F(RankForTimeTest, PoolOrderStaysWithoutAUsableProfile) {
  struct Case {
    // Each case ends at a different early return: an empty profile text, a failed decode, a
    // profile without slots, and a best score of zero because the only slot is for another time.
    std::string name, profile;
  } cases[] = {
      {"none", ""},
      {"undecodable", "{"},
      {"no slot", "{}"},
      {"nothing fits now", R"({"slots":{"5:0":{"samples":9,"genres":{"Drama":2}}}})"},
  };
  for (const Case& c : cases) {
    auto entries = pool(10);
    for (auto& e : entries) e.ContextAffinity = c.profile;
    auto ranked = rankPreparedForTime(entries, now, loc);
    EXPECT_THAT(ids(ranked), ElementsAre("pu", "comedy", "drama")) << c.name;
    // Drama is the title that gains the note when its slot matches, so its unchanged reason shows
    // that no boost was applied.
    EXPECT_EQ(ranked[2].RecommendationReason, "Matches your viewing") << c.name;
  }
}

}  // namespace
}  // namespace halvo::foryou
