// The taste profile: building, scoring, ranking; and the powers its weights decay by.
#include "recommend/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "platform/core/timeutil.h"
#include "recommend/numbers.h"
#include "recommend/test_support.h"

namespace halvo::recommend {
namespace {

using ::testing::DoubleNear;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testsupport::item;
using testsupport::ItemSpec;

// Comparing the bit patterns makes any difference in the last place visible, and a failure prints
// the patterns as integers.
std::uint64_t bits(double d) { return std::bit_cast<std::uint64_t>(d); }

TEST(PowIntTest, ComputesPowersAsTheReferenceRuntimeDoes) {
  // Golden values of binary exponentiation over the mantissa (the C library's pow differs in
  // the last bit for most of these).
  struct Case {
    double x;
    std::int64_t n;
    std::uint64_t bits;
  };
  for (auto c : {Case{0.94, 5, 0x3FE77C2449D38C17}, Case{0.985, 9, 0x3FEBEE2A0C122609},
                 Case{0.92, 10, 0x3FDBCD053B29A1B1}, Case{0.94, 37, 0x3FB9F0A618FF333E},
                 Case{0.985, 123, 0x3FC3F24CADC5A0FB}}) {
    EXPECT_EQ(bits(powInt(c.x, c.n)), c.bits) << c.x << "^" << c.n;
  }
  // The edges: exponent 0 gives 1, a negative exponent gives the reciprocal (2^-2 = 0.25), 10^400
  // is beyond the range of a double and becomes infinity, and 0^-1 is infinite as well.
  EXPECT_EQ(powInt(0.94, 0), 1);
  EXPECT_EQ(powInt(2, 10), 1024);
  EXPECT_EQ(powInt(2, -2), 0.25);
  EXPECT_EQ(powInt(0.5, 3), 0.125);
  EXPECT_EQ(powInt(10, 400), INFINITY);
  EXPECT_EQ(powInt(0, -1), INFINITY);
}

TEST(BuildProfileTest, EmptyHistoryAndFavouritesAlone) {
  // IsEmpty looks at genres and seeds only, so the other maps and the seen set are checked one by
  // one.
  Profile empty = BuildProfile({}, {});
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_TRUE(empty.GenreWeights.empty() && empty.StudioWeights.empty() &&
              empty.PersonWeights.empty() && empty.Seen.empty() && empty.Seeds.empty());

  // A favourite brings taste without a seed: the genre gets 0.6, which is enough to make the
  // profile non-empty, and the studio 0.4 x 0.6 = 0.24.
  Profile favs = BuildProfile({}, {item({.id = "s1",
                                         .name = "Show",
                                         .type = "Series",
                                         .genres = {"Drama"},
                                         .studios = {"HBO"}})});
  EXPECT_FALSE(favs.IsEmpty());
  EXPECT_THAT(favs.Seeds, IsEmpty());
  EXPECT_DOUBLE_EQ(favs.GenreWeights.at("Drama"), 0.6);
  EXPECT_DOUBLE_EQ(favs.StudioWeights.at("HBO"), 0.4 * 0.6);
  // The favourite series is seen, so every episode of it scores -1.
  EXPECT_EQ(favs.Score(item({.id = "e9", .name = "Ep", .type = "Episode", .seriesId = "s1"})), -1);
}

TEST(BuildProfileTest, SeriesCountOnceAndSeedsFollowHistoryOrder) {
  std::vector<Item> history;
  // Five episodes of one series fill positions 0 to 4. Only the first teaches taste, at 0.94^0 =
  // 1, so Comedy stays at 1 instead of growing with each episode.
  for (int i = 0; i < 5; ++i) {
    history.push_back(item({.id = "e" + std::to_string(i),
                            .name = "Ep",
                            .type = "Episode",
                            .genres = {"Comedy"},
                            .seriesId = "s1",
                            .seriesName = "The Office"}));
  }
  // Position 5, so its weight is 0.94^5, about 0.7339. Spaces around the genre, the person's name
  // and the person's type must not matter, while the producer and the guest star must leave no
  // weight.
  history.push_back(item({.id = "m1",
                          .name = "Heat",
                          .genres = {"Crime", " Drama "},
                          .people = {{" Michael Mann ", " Director "},
                                     {"Someone", "Producer"},
                                     {"Guest", "GuestStar"},
                                     {"Al Pacino", "actor"}},
                          .year = 1995}));
  // The missing name prevents a seed but not the rest: the item still teaches Horror at 0.94^6 and
  // is still marked seen.
  history.push_back(item({.id = "x1", .name = "", .genres = {"Horror"}}));  // no seed

  Profile p = BuildProfile(history, {});
  EXPECT_DOUBLE_EQ(p.GenreWeights.at("Comedy"), 1);
  EXPECT_EQ(p.GenreWeights.at("Crime"), powInt(0.94, 5));
  EXPECT_NEAR(p.GenreWeights.at("Drama"), 0.7339, 1e-4);
  EXPECT_EQ(p.GenreWeights.at("Horror"), powInt(0.94, 6));
  EXPECT_THAT(p.Seeds, ElementsAre(Seed{"s1", "The Office"}, Seed{"m1", "Heat"}));
  EXPECT_THAT(
      p.PersonWeights,
      UnorderedElementsAre(std::pair<const std::string, double>{"Michael Mann", powInt(0.94, 5)},
                           std::pair<const std::string, double>{"Al Pacino", powInt(0.94, 5)}));
  // Episode e3 taught no taste because its series had already counted, yet it must be marked seen
  // all the same.
  EXPECT_TRUE(p.Seen.contains("e3") && p.Seen.contains("s1") && p.Seen.contains("x1"));
  // The keys show the form of a seen title: lower case, spaces dropped, and the year after a bar
  // when one is known. The series key comes from the episodes' series name and has no year.
  EXPECT_TRUE(p.SeenTitles.contains("heat|1995") && p.SeenTitles.contains("theoffice"));
}

TEST(ScoreTest, TheWorkedExampleAndTheSeenRules) {
  // Score reads the wall clock itself, so the candidate's year is set relative to it and the
  // freshness term stays 0.25 whatever the current year.
  const std::int64_t year = platform::Time::now().year();
  Profile p;
  p.GenreWeights = {{"Drama", 1}, {"Crime", 0.5}};
  // (1 + 0.5) / sqrt(2) + 0 + 8/10 x 0.5 + 0.25
  Item c = item({.id = "c",
                 .name = "C",
                 .genres = {"Drama", "Crime"},
                 .rating = 8,
                 .year = static_cast<int>(year - 1)});
  EXPECT_THAT(p.Score(c), DoubleNear(1.7107, 1e-4));
  // An exact comparison, unlike the one above: it fixes the order in which the terms are added,
  // since another grouping could change the last bit.
  EXPECT_EQ(p.Score(c), 0.4 + (1.5 / std::sqrt(2.0) + 0) + 0.25);

  Item single = item({.id = "d", .name = "D", .genres = {"Drama"}});
  EXPECT_EQ(p.Score(single), 1);  // one genre: not divided

  struct Fresh {
    std::int64_t age;
    double term;
  };
  // The item has only an id and a year, so its score is the freshness term alone. The ages cover
  // both sides of each step: 1 and 2, then 3 and 4, plus a year three years ahead.
  for (auto f : {Fresh{-3, 0.25}, Fresh{0, 0.25}, Fresh{1, 0.25}, Fresh{2, 0.12}, Fresh{3, 0.12},
                 Fresh{4, 0}}) {
    Item it;
    it.ID = "f";
    it.ProductionYear = year - f.age;
    EXPECT_EQ(p.ScoreInYear(it, year), f.term) << f.age;
  }

  // Each candidate below meets exactly one of the rules, so a failing line points to the rule that
  // broke: item id, series id, title key, played flag, playback position.
  p.Seen = {"seen-id", "seen-series"};
  p.SeenTitles = {"heat|1995"};
  EXPECT_EQ(p.Score(item({.id = "seen-id", .name = "X"})), -1);
  EXPECT_EQ(p.Score(item({.id = "e", .name = "X", .type = "Episode", .seriesId = "seen-series"})),
            -1);
  EXPECT_EQ(p.Score(item({.id = "other", .name = "Heat", .year = 1995})), -1);
  EXPECT_EQ(p.Score(item({.id = "p", .name = "X", .played = true})), -1);
  // A single tick of progress is enough to count as started.
  EXPECT_EQ(p.Score(item({.id = "q", .name = "X", .positionTicks = 1})), -1);
}

TEST(RankTest, KeepsPositiveScoresBestFirstWithByteWiseTies) {
  Profile p;
  p.GenreWeights = {{"Drama", 1}};
  // The seen entry has the same genre as the winners, so only the seen rule can keep it out.
  p.Seen = {"seen"};
  std::vector<Item> candidates = {
      item({.id = "zero", .name = "Nothing"}),                  // 0
      item({.id = "a", .name = "alpha", .genres = {"Drama"}}),  // 1
      item({.id = "z", .name = "Zulu", .genres = {"Drama"}}),   // 1: "Zulu" < "alpha"
      item({.id = "best", .name = "Best", .genres = {"Drama"}, .rating = 8}),
      item({.id = "seen", .name = "Seen", .genres = {"Drama"}}),  // -1
      item({.id = "a", .name = "duplicate", .genres = {"Drama"}, .rating = 9}),
  };
  // The best entry scores 1 + 0.4 = 1.4. The second item with id "a" would reach 1.45 and lead the
  // list, but the first occurrence of an id is the one that counts.
  EXPECT_THAT(testsupport::ids(Rank(p, candidates, 0)), ElementsAre("best", "z", "a"));
  EXPECT_THAT(testsupport::ids(Rank(p, candidates, 2)), ElementsAre("best", "z"));
  // The zero score is let in and sorts last; the seen title at -1 stays out here too.
  EXPECT_THAT(testsupport::ids(RankCollection(p, candidates, 0)),
              ElementsAre("best", "z", "a", "zero"));
}

TEST(FilterUnseenTest, InputOrderEachIdOnceUpToTheLimit) {
  Profile p;
  p.Seen = {"s"};
  std::vector<Item> candidates = {item({.id = "a", .name = "A"}),  item({.id = "s", .name = "S"}),
                                  item({.id = "a", .name = "A2"}), item({.id = "b", .name = "B"}),
                                  item({.id = "c", .name = "C"}),  item({.id = "d", .name = "D"})};
  // The seen item and the repeated id do not use up places: the limit of 3 is reached only at "c".
  EXPECT_THAT(testsupport::ids(FilterUnseen(p, candidates, 3)), ElementsAre("a", "b", "c"));
  EXPECT_THAT(testsupport::ids(FilterUnseen(p, candidates, 0)), ElementsAre("a", "b", "c", "d"));
}

TEST(TopGenresTest, HeaviestFirstTiesByName) {
  Profile p;
  p.GenreWeights = {{"b", 2}, {"a", 2}, {"c", 3}};
  // Asking for more names than exist returns the three there are. The tie at weight 2 goes to "a"
  // by name.
  EXPECT_THAT(p.TopGenres(4), ElementsAre("c", "a", "b"));
  EXPECT_THAT(p.TopGenres(1), ElementsAre("c"));
  p.PersonWeights = {{"A", 1}, {"B", 2}, {"C", 2}};
  EXPECT_THAT(p.TopPeople(2), ElementsAre("B", "C"));
  EXPECT_THAT(p.TopPeople(5), ElementsAre("B", "C", "A"));
}

TEST(WeightFoldTest, MatchesIgnoringCaseAndSpace) {
  // The keys cover the ways a lookup can miss the exact key: trailing space, different case, and a
  // character outside ASCII.
  WeightMap w = {{"Drama ", 1.5}, {"Sci-Fi", 0.7}, {"\u212Aids", 0.3}, {"Crime", 2}};
  EXPECT_EQ(weightFold(w, "drama"), 1.5);
  EXPECT_EQ(weightFold(w, " SCI-FI "), 0.7);
  EXPECT_EQ(weightFold(w, "kids"), 0.3);  // KELVIN SIGN folds to k
  EXPECT_EQ(weightFold(w, "Crime"), 2);
  // A prefix of a key is not a match.
  EXPECT_EQ(weightFold(w, "Crim"), 0);
  EXPECT_EQ(weightFold({}, "x"), 0);
  // Both spellings held: the exact one wins, else the byte-wise smallest.
  WeightMap both = {{"Drama", 1}, {"drama", 2}};
  EXPECT_EQ(weightFold(both, "drama"), 2);
  // Neither spelling is exact, so the byte-wise smaller key wins: capital D sorts before small d.
  EXPECT_EQ(weightFold(both, "DRAMA"), 1);

  Profile p;
  p.GenreWeights = {{"Drama ", 1.2}};
  p.StudioWeights = {{"A24", 0.4}};
  EXPECT_DOUBLE_EQ(p.CollectionAffinity({"drama"}, {}), 1.2);
  // The sum is 1.2 for the genre, 0 for the unknown Horror, and 0.4 for each of the two studio
  // spellings, since names repeated in the list are not merged.
  EXPECT_DOUBLE_EQ(p.CollectionAffinity({"drama", "Horror"}, {"a24", "A24"}), 2.0);
}

}  // namespace
}  // namespace halvo::recommend
