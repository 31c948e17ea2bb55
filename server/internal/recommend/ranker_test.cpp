// The weighted ranker: eligibility, components and reasons, order, caps, exploration and the
// enriched documents.
#include "recommend/ranker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/test_support.h"

namespace halvo::recommend {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using testsupport::ItemSpec;

// Thursday 2025-10-09, 20:00 UTC: slot "4:2".
const Time kNow = Time::parseRFC3339("2025-10-09T20:00:00Z").value();

std::vector<Item> items(const std::vector<ItemSpec>& specs) {
  std::vector<Item> out;
  for (const auto& s : specs) out.push_back(testsupport::item(s));
  return out;
}

// Reduces a ranking to its ids, so the tests can state the expected order as a plain list.
std::vector<std::string> idsOf(const std::vector<RankedItem>& ranked) {
  std::vector<std::string> out;
  for (const auto& r : ranked) out.push_back(r.Item.ID);
  return out;
}

// Titles named and scored by their community rating (the only component of an empty
// profile that varies); a rating of 10 scores 0.35.
ItemSpec rated(std::string id, double rating, std::vector<std::string> genres = {},
               std::vector<testsupport::PersonSpec> people = {}) {
  // The id doubles as the name, so titles with equal scores come out in byte order of their ids.
  return {.id = id,
          .name = id,
          .genres = std::move(genres),
          .people = std::move(people),
          .rating = rating};
}

// Holds the inputs of a ranking as fields that a test changes before calling rank or score. Each
// test gets a fresh fixture, but changes stay in force for the rest of that test, so the order of
// the steps inside a test matters.
class RankerTest : public ::testing::Test {
 protected:
  // Runs the full ranking; the default limit of 0 means no limit.
  std::vector<RankedItem> rank(const std::vector<ItemSpec>& specs, int limit = 0) {
    return WeightedRank(profile, items(specs), &exposures, intent, cfg, limit);
  }
  // Scores one title directly, without the eligibility check, the drop or the fallback for an
  // unset time. That is why the fixture gives the intent a fixed time.
  ScoreExplanation score(const ItemSpec& spec, const ItemExposure& exposure = {}) {
    return scoreWeightedItem(profile, testsupport::item(spec), exposure, intent, cfg, intent.Now);
  }

  // Ten source events are above the evidence minimum, which keeps "cold_start_priors" out of the
  // reasons the tests compare.
  WeightedProfile profile{.SourceEvents = 10};
  ExposureMap exposures;
  RankIntent intent{.Now = kNow, .Location = platform::Location::utc()};
  WeightedConfig cfg = [] {
    WeightedConfig c;
    c.ExplorationRate = 0;  // exploration has a test of its own
    return c;
  }();
};

TEST_F(RankerTest, EachIdOnceAndNeverWithoutOne) {
  // The second "a" would win on its rating of 9, but the first was accepted with 5, so "a" scores
  // 0.175 and follows "b" at 0.21.
  auto ranked = rank({rated("a", 5), rated("b", 6), rated("a", 9), rated("", 10)});
  EXPECT_THAT(idsOf(ranked), ElementsAre("b", "a"));
  EXPECT_EQ(ranked[1].Item.CommunityRating, 5) << "the first of equal ids is the one ranked";

  // An id accepted and then dropped still keeps its later copies out.
  intent.SearchRelevance = {{"a", -600}};
  EXPECT_THAT(idsOf(rank({rated("a", 5), rated("a", 9), rated("b", 6)})), ElementsAre("b"));
}

TEST_F(RankerTest, Eligibility) {
  // The same id is marked liked and disliked, to show that the dislike decides.
  profile.ExplicitNegative = {{"dis", true}};
  profile.ExplicitPositive = {{"dis", true}};
  profile.Seen = {{"seen", true}, {"unmarked", false}};
  const Time at = kNow;
  // Goes back by calendar days and then by the extra seconds, so a case can sit exactly on the
  // edge of the window or just outside it.
  auto before = [&](int days, std::chrono::seconds extra = {}) {
    return at.addDate(0, 0, -days).add(-extra).formatRFC3339Nano();
  };
  // Each case brings its own intent and leaves the fixture's unused; the profile and configuration
  // are shared. With 180 days, the window opens on 2025-04-12 at 20:00 UTC, so a title dated 1
  // January 2025 falls outside it.
  const struct {
    std::string name;
    RankIntent intent;
    ItemSpec item;
    bool eligible;
  } cases[] = {
      {"disliked, default intent", {}, {.id = "dis"}, false},
      {"disliked, hidden intent", {.HiddenLibrary = true}, {.id = "dis"}, false},
      {"unseen only: seen in the profile", {.UnseenOnly = true}, {.id = "seen"}, false},
      {"unseen only: marked false", {.UnseenOnly = true}, {.id = "unmarked"}, true},
      {"unseen only: played", {.UnseenOnly = true}, {.id = "p", .played = true}, false},
      {"unseen only: started", {.UnseenOnly = true}, {.id = "p", .positionTicks = 1}, false},
      {"seen without unseen only", {}, {.id = "seen"}, true},
      {"types: any case", {.ItemTypes = {"series"}}, {.id = "s", .type = "Series"}, true},
      {"types: another", {.ItemTypes = {"Series"}}, {.id = "m", .type = "Movie"}, false},
      {"60 minutes of 60", {.MaxRuntimeMins = 60}, {.id = "r", .runtimeMinutes = 60}, true},
      {"61 minutes of 60", {.MaxRuntimeMins = 60}, {.id = "r", .runtimeMinutes = 61}, false},
      {"no runtime, 60", {.MaxRuntimeMins = 60}, {.id = "r"}, true},
      {"released 180 days ago",
       {.NewReleasesOnly = true},
       {.id = "n", .premiereDate = before(180)},
       true},
      {"an instant earlier",
       {.NewReleasesOnly = true},
       {.id = "n", .premiereDate = before(180, std::chrono::seconds(1))},
       false},
      {"after now",
       {.NewReleasesOnly = true},
       {.id = "n", .premiereDate = at.add(std::chrono::seconds(1)).formatRFC3339()},
       false},
      {"no dates, no year", {.NewReleasesOnly = true}, {.id = "n"}, false},
      {"a year alone dates 1 January", {.NewReleasesOnly = true}, {.id = "n", .year = 2025}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(eligibleForIntent(profile, testsupport::item(c.item), c.intent, cfg, at), c.eligible)
        << c.name;
  }
}

// Gives one title as many sources of score as possible and checks each value, then the sum and the
// reasons.
TEST_F(RankerTest, ComponentsAndReasonsOfOneTitle) {
  addAffinity(profile.Genres, "Drama", 2);
  addAffinity(profile.Genres, "Drama", 2);  // 4 with evidence 2
  addAffinity(profile.Actors, "Ann", 3);    // evidence 1: below the minimum
  profile.ExplicitPositive = {{"m1", true}};
  intent.HouseholdScores = {{"m1", 0.5}};
  intent.Compatibility = {{"m1", -1}};
  intent.SearchRelevance = {{"m1", 12}};
  const ScoreExplanation e = score({.id = "m1",
                                    .name = "M",
                                    .genres = {"Drama", "Crime", "War"},
                                    .people = {{"Ann", "Actor"}},
                                    .rating = 8},
                                   {.Impressions = 3});

  std::vector<std::string_view> names;
  // The list is in the order computed. "sessionFit" and "rowIntent" are missing because the title
  // has no runtime, the profile no session evidence and the intent asks for neither short nor
  // hidden titles.
  for (const auto& c : e.Components) names.push_back(c.Name);
  EXPECT_THAT(names, ElementsAre("genre", "studio", "actor", "director", "franchise", "runtime",
                                 "ageRating", "communityRatingAffinity", "releasePeriod",
                                 "contentType", "communityRating", "household", "compatibility",
                                 "searchRelevance", "explicit", "impressionFatigue"));
  // One of three genres known: 4 / sqrt(2) / sqrt(3).
  EXPECT_EQ(*e.component("genre"), 4 / std::sqrt(2.0) / std::sqrt(3.0));
  // The weight of 3 is ignored entirely, not scaled down, because a single piece of evidence is
  // below the minimum.
  EXPECT_EQ(*e.component("actor"), 0);
  EXPECT_EQ(*e.component("communityRating"), 8.0 / 10 * 0.35);
  EXPECT_EQ(*e.component("household"), 0.45 * 0.5);
  EXPECT_EQ(*e.component("compatibility"), 0.7 * -1);
  EXPECT_EQ(*e.component("searchRelevance"), 12);
  EXPECT_EQ(*e.component("explicit"), 3.5);
  // One counted impression at 0.12 plus three ignored ones at 0.28 make 0.96. The comparison
  // allows for rounding because the literal is not computed by the same steps.
  EXPECT_DOUBLE_EQ(*e.component("impressionFatigue"), -0.96);
  double total = 0;
  for (const auto& c : e.Components) total += c.Value;
  // Exact equality holds because the test adds the values in the same order as the scorer; another
  // order could differ in the last digits.
  EXPECT_EQ(e.Total, total);
  // The genre affinity is about 1.63, above the 0.1 needed for a reason. Affinity reasons follow
  // those of the earlier steps.
  EXPECT_THAT(e.Reasons,
              ElementsAre("explicit_more_like_this", "impression_fatigue", "affinity_genre"));
  EXPECT_FALSE(e.Exploration);
}

TEST_F(RankerTest, AffinityNeedsTheEvidenceMinimum) {
  addAffinity(profile.Studios, "A24", 1);
  EXPECT_EQ(*score({.id = "x", .studios = {"A24"}}).component("studio"), 0);
  // Case and surrounding spaces do not matter to the key, so this adds to the entry made above:
  // weight 2 with evidence 2, which reaches the minimum.
  addAffinity(profile.Studios, " a24 ", 1);
  EXPECT_EQ(*score({.id = "x", .studios = {"A24"}}).component("studio"), 2 / std::sqrt(2.0));
}

TEST_F(RankerTest, ImpressionFatigue) {
  // The cases cover the floor itself, a focus that lowers the ignored count, a value below the
  // floor, and more focuses and selects than impressions, where ignored stops at 0. With a floor
  // of 0, even a title never shown counts one impression.
  const struct {
    ItemExposure exposure;
    std::int64_t floor;
    std::optional<double> fatigue;
  } cases[] = {
      {{.Impressions = 3}, 3, -0.12 - 3 * 0.28},
      {{.Impressions = 5, .Focuses = 1}, 3, -0.36 - 4 * 0.28},
      {{.Impressions = 2}, 3, std::nullopt},
      {{.Impressions = 4, .Focuses = 3, .Selects = 3}, 3, -0.24},
      {{}, 0, -0.12},
  };
  for (const auto& c : cases) {
    cfg.ImpressionFloor = c.floor;
    const ScoreExplanation e = score({.id = "x"}, c.exposure);
    // The reason and the component must appear together or not at all.
    const bool reason =
        std::find(e.Reasons.begin(), e.Reasons.end(), "impression_fatigue") != e.Reasons.end();
    EXPECT_EQ(reason, c.fatigue.has_value()) << c.exposure.Impressions;
    if (c.fatigue) {
      EXPECT_DOUBLE_EQ(*e.component("impressionFatigue"), *c.fatigue);
    }
  }
}

TEST_F(RankerTest, SessionFitAndRowIntent) {
  // The key is the slot of kNow, and evidence of 2 just meets the minimum.
  profile.TypicalSessionMins = {{"4:2", 45}};
  profile.SessionEvidence = {{"4:2", 2}};
  const ScoreExplanation fits = score({.id = "a", .runtimeMinutes = 50});
  EXPECT_NEAR(*fits.component("sessionFit"), (1 - 5.0 / 45) * 0.65, 1e-15);
  EXPECT_THAT(fits.Reasons, ElementsAre("fits_session_length"));
  // The title is 45 minutes off a typical 45, so the fit is exactly 0. The component is present,
  // but too small to give the reason.
  const ScoreExplanation tooLong = score({.id = "b", .runtimeMinutes = 90});
  EXPECT_EQ(*tooLong.component("sessionFit"), 0);
  EXPECT_THAT(tooLong.Reasons, IsEmpty());
  // Unclamped, the fit would be about -9.1; it stops at -1, so the component is minus the weight.
  EXPECT_EQ(*score({.id = "c", .runtimeMinutes = 500}).component("sessionFit"), -0.65);
  EXPECT_FALSE(score({.id = "d"}).component("sessionFit")) << "no runtime, no fit";
  // The typical length is still known, but evidence of 1 is not enough to use it.
  profile.SessionEvidence = {{"4:2", 1}};
  EXPECT_FALSE(score({.id = "a", .runtimeMinutes = 50}).component("sessionFit"));
  // Evidence is restored right after this, so the missing fit can only come from the change of
  // slot.
  intent.Now = kNow.add(std::chrono::hours(12));  // another slot
  profile.SessionEvidence = {{"4:2", 2}};
  EXPECT_FALSE(score({.id = "a", .runtimeMinutes = 50}).component("sessionFit"));
  intent.Now = kNow;

  intent.PreferShort = true;
  // Anything up to 30 minutes gets the same full value, so 10 minutes earns no more than 30.
  for (auto [minutes, want] : {std::pair{30, 1.0}, {10, 1.0}, {60, 0.5}, {120, 0.25}}) {
    EXPECT_EQ(*score({.id = "s", .runtimeMinutes = minutes}).component("rowIntent"), want);
  }
  EXPECT_FALSE(score({.id = "s"}).component("rowIntent"));
  // PreferShort is still on, so the hidden-library bonus is tested on top of the short-title
  // value.
  intent.HiddenLibrary = true;
  // Without this, the 60-minute title below would also fit the session, at about 0.43, and
  // "fits_session_length" would join the reasons.
  profile.SessionEvidence.clear();
  profile.Seen = {{"seen", true}};
  const ScoreExplanation hidden = score({.id = "h", .runtimeMinutes = 60});
  EXPECT_EQ(*hidden.component("rowIntent"), 0.5 + 0.7);
  EXPECT_THAT(hidden.Reasons, ElementsAre("relevant_unseen"));
  // Seen already and without a runtime, the title gets neither part, so the component is absent
  // rather than 0.
  EXPECT_FALSE(score({.id = "seen"}).component("rowIntent"));
}

TEST_F(RankerTest, ColdStartAndFavourites) {
  // A profile built from one evidence record.
  const Item fav = testsupport::item({.id = "fav", .name = "Fav", .genres = {"Drama"}});
  const ViewingEvidence one[] = {{.Item = fav, .Favorite = true}};
  // Replaces the fixture's profile, whose ten source events would hide the cold start.
  profile = BuildWeightedProfileWithConfig(one, kNow, platform::Location::utc(), cfg);
  // The candidates carry no genres, so the Drama affinity plays no part and the favourite leads
  // through the explicit boost alone.
  auto ranked = rank({{.id = "fav", .name = "Fav"}, {.id = "other", .name = "Other"}});
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked[0].Item.ID, "fav");
  EXPECT_EQ(*ranked[0].Explanation.component("explicit"), 3.5);
  EXPECT_THAT(ranked[0].Explanation.Reasons,
              ElementsAre("explicit_more_like_this", "cold_start_priors"));
  EXPECT_THAT(ranked[1].Explanation.Reasons, ElementsAre("cold_start_priors"));
}

TEST_F(RankerTest, OrderAndTheDrop) {
  // Three titles tie on rating, so names decide. Uppercase letters come before lowercase in byte
  // order, which puts "Alpha" ahead of "alpha".
  auto ranked = rank({rated("beta", 5), rated("alpha", 5), rated("Alpha", 5), rated("top", 9)});
  EXPECT_THAT(idsOf(ranked), ElementsAre("top", "Alpha", "alpha", "beta"));
  // Score and name are both equal, so only the stable sort keeps the input order.
  std::vector<ItemSpec> twins = {{.id = "1", .name = "Same"}, {.id = "2", .name = "Same"}};
  EXPECT_THAT(idsOf(rank(twins)), ElementsAre("1", "2"));

  // "low" gets 0.35 from its rating and ends at -499.65, just above the limit; "lower" stays at
  // -501 and is dropped.
  intent.SearchRelevance = {{"low", -500}, {"lower", -501}};
  EXPECT_THAT(idsOf(rank({rated("low", 10), rated("lower", 0), rated("ok", 0)})),
              ElementsAre("ok", "low"));
  // A positive setting raises the limit to 1, which both titles miss with totals of 0.
  cfg.ExplicitNegativeScore = 2;  // totals at or below 1 go
  EXPECT_THAT(idsOf(rank({rated("a", 0), {.id = "b", .name = "b"}})), IsEmpty());
  // The drop setting of 2 from above goes too, since the whole configuration is replaced, and so a
  // title with a total of 0 survives.
  cfg.MinimumEvidence = 0;  // the defaults instead, exploration included
  EXPECT_THAT(idsOf(rank({rated("a", 0)})), ElementsAre("a"));

  intent.SearchRelevance = {{"inf", std::numeric_limits<double>::infinity()}};
  EXPECT_THAT(idsOf(rank({rated("inf", 0), rated("b", 0)})), ElementsAre("b"))
      << "a score that is not a number is never ranked";
}

TEST_F(RankerTest, GenreAndLeadCapsDefer) {
  std::vector<ItemSpec> specs;
  // Four dramas rated 9 down to 6, one more than the cap lets through in the first pass.
  for (int i = 0; i < 4; ++i) specs.push_back(rated("d" + std::to_string(i), 9 - i, {"Drama"}));
  specs.push_back(rated("c", 4, {"Comedy"}));
  specs.push_back(rated("n", 3));
  // "d3" outscores both "c" and "n" but waits until the first pass is over. "n" has no genre and
  // is not held back.
  EXPECT_THAT(idsOf(rank(specs)), ElementsAre("d0", "d1", "d2", "c", "n", "d3"));
  // The five places are filled before the deferred titles get their turn, so "d3" drops out
  // although "n" scored less.
  EXPECT_THAT(idsOf(rank(specs, 5)), ElementsAre("d0", "d1", "d2", "c", "n"));
  EXPECT_THAT(idsOf(rank(specs, 3)), ElementsAre("d0", "d1", "d2"));

  // Turns the genre cap off, leaving the lead cap as the one at work.
  cfg.MaxPrimaryGenre = 0;
  std::vector<ItemSpec> leads = {
      rated("a", 9, {}, {{"Ann", "Actor"}}), rated("b", 8, {}, {{"ann", "actor"}}),
      rated("c", 7, {}, {{"Ann ", "Actor"}}), rated("d", 6, {}, {{"Bo", "Director"}})};
  // The three spellings of Ann count as one lead, so the third title is deferred behind the
  // lower-rated "d".
  EXPECT_THAT(idsOf(rank(leads)), ElementsAre("a", "b", "d", "c"));
  cfg.MaxLeadPerson = 0;
  EXPECT_THAT(idsOf(rank(leads)), ElementsAre("a", "b", "c", "d"));
}

// Tests the moves directly on prepared lists first, then once through the whole ranking.
TEST_F(RankerTest, Exploration) {
  auto listOf = [](int n) {
    std::vector<RankedItem> out;
    for (int i = 0; i < n; ++i) {
      // Ids are the starting positions, so the order afterwards shows where each title came from.
      out.push_back({testsupport::item({.id = std::to_string(i), .name = "x"}), {}});
    }
    return out;
  };
  auto order = [](const std::vector<RankedItem>& list) {
    std::vector<int> out;
    for (const auto& r : list) out.push_back(std::stoi(r.Item.ID));
    return out;
  };
  // None of these may change the list: 3 titles are too few, 6 at 0.08 round to no move, and the
  // last two rates are not positive. Four at 0.2 do give one move, but it would go from position 3
  // to 3.
  for (auto [n, rate] : {std::pair{3, 0.2}, {4, 0.2}, {6, 0.08}, {10, 0.0}, {10, -1.0}}) {
    auto list = listOf(n);
    applyExploration(list, rate);
    EXPECT_EQ(order(list), order(listOf(n))) << n << " " << rate;
  }
  auto five = listOf(5);
  // 5 x 0.2 allows one move, from position 4 to 3, the shortest possible.
  applyExploration(five, 0.2);
  EXPECT_THAT(order(five), ElementsAre(0, 1, 2, 4, 3));
  EXPECT_TRUE(five[3].Explanation.Exploration);
  EXPECT_THAT(five[3].Explanation.Reasons, ElementsAre("adjacent_exploration"));

  auto seven = listOf(7);
  applyExploration(seven, 0.08);
  EXPECT_THAT(order(seven), ElementsAre(0, 1, 2, 6, 3, 4, 5));

  auto twenty = listOf(20);
  applyExploration(twenty, 0.08);
  // 20 x 0.08 rounds to two moves. Title 19 goes to slot 3, and then title 17, by now at position
  // 18, goes to slot 8.
  std::vector<int> want = {0, 1, 2, 19, 3, 4, 5, 6, 17, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18};
  EXPECT_EQ(order(twenty), want);
  EXPECT_TRUE(twenty[8].Explanation.Exploration);
  // Title 18 ends up last only because others moved past it, and being shifted does not mark a
  // title.
  EXPECT_FALSE(twenty[19].Explanation.Exploration);

  // The ranker applies it after the caps.
  cfg.ExplorationRate = 0.08;
  // Ratings fall from 9 to 3 with no genres or people, so the caps stay out of the way and the
  // lowest title, "t6", moves to slot 3.
  std::vector<ItemSpec> specs;
  for (int i = 0; i < 7; ++i) specs.push_back(rated("t" + std::to_string(i), 9 - i));
  EXPECT_THAT(idsOf(rank(specs)), ElementsAre("t0", "t1", "t2", "t6", "t3", "t4", "t5"));
}

TEST_F(RankerTest, EnrichedDocuments) {
  profile.ExplicitPositive = {{"m1", true}};
  // The text has details that parsing and writing again could change, such as 7.50, an escape and
  // uneven spacing, and it already holds a "HalvoExploration" member with another value.
  const std::string raw =
      R"({"Name":"M <1>","Id":"m1","Type":"Movie","CommunityRating":7.50,"Overview":"a\u00e9 & b",)"
      R"("HalvoExploration":true,"Nested":{"x":[1, 2]}})";
  std::vector<Item> candidates = Decode({raw});
  ASSERT_EQ(candidates.size(), 1u);
  // Also covers a ranking without an exposure map.
  auto ranked = WeightedRank(profile, candidates, nullptr, intent, cfg, 0);
  ASSERT_EQ(ranked.size(), 1u);
  const std::string out(EnrichRankedItem(ranked[0]).bytes());
  // The original bytes are kept, while the old "HalvoExploration" is gone from its place and
  // written anew at the end. The total is 0.2625 for the rating plus 3.5 for the explicit boost.
  EXPECT_EQ(
      out,
      R"({"Name":"M <1>","Id":"m1","Type":"Movie","CommunityRating":7.50,"Overview":"a\u00e9 & b",)"
      R"("Nested":{"x":[1, 2]},"HalvoRecommendationScore":3.7625,"HalvoRecommendationComponents":)"
      R"({"actor":0,"ageRating":0,"communityRating":0.26249999999999996,"communityRatingAffinity":0,)"
      R"("compatibility":0,"contentType":0,"director":0,"explicit":3.5,"franchise":0,)"
      R"("genre":0,"household":0,"releasePeriod":0,"runtime":0,"searchRelevance":0,)"
      R"("studio":0},"HalvoRecommendationReasonCodes":["explicit_more_like_this"],)"
      R"("HalvoExploration":false})");

  // A document that is not an object is rebuilt from the id, name and type.
  RankedItem bare{testsupport::item({.id = "n", .name = "N", .type = "Series"}), {}};
  bare.Item.Raw = RawJSON("null");
  EXPECT_EQ(std::string(EnrichRankedItem(bare).bytes()),
            R"({"Id":"n","Name":"N","Type":"Series","HalvoRecommendationScore":0,)"
            R"("HalvoRecommendationComponents":{},"HalvoRecommendationReasonCodes":[],)"
            R"("HalvoExploration":false})");
  bare.Item.Raw = RawJSON("[1]");
  EXPECT_THAT(std::string(EnrichRankedItem(bare).bytes()), ::testing::StartsWith(R"({"Id":"n")"));

  // A score that cannot be written leaves the document alone.
  bare.Item.Raw = RawJSON(R"({"Id":"n"})");
  // The document is an object this time, so it would be extended if the total could be written.
  bare.Explanation.Total = std::nan("");
  EXPECT_EQ(EnrichRankedItem(bare).bytes(), R"({"Id":"n"})");

  std::string json;
  platform::json::Writer w(json);
  ASSERT_TRUE(writeJSON(w, ranked[0].Explanation).has_value());
  EXPECT_THAT(json, ::testing::StartsWith(R"({"total":3.7625,"components":{"actor":0,)"));
  // The text ends right after the reason codes, which shows that a false exploration flag is left
  // out.
  EXPECT_THAT(json, ::testing::EndsWith(R"("reasonCodes":["explicit_more_like_this"]})"));
}

TEST_F(RankerTest, ExposureJSON) {
  std::string json;
  platform::json::Writer w(json);
  ASSERT_TRUE(writeJSON(w, ItemExposure{.Impressions = 2}).has_value());
  // An unset time is written as the first instant of year 1, not as null or a missing member.
  EXPECT_EQ(json,
            R"({"impressions":2,"focuses":0,"selects":0,"lastShown":"0001-01-01T00:00:00Z"})");
  // Reads the same member names back through the binding, including a time that must come out
  // equal to kNow.
  ItemExposure back;
  ASSERT_TRUE(
      platform::json::unmarshal(
          R"({"impressions":3,"focuses":1,"selects":2,"lastShown":"2025-10-09T20:00:00Z"})", back)
          .has_value());
  EXPECT_EQ(back.Selects, 2);
  EXPECT_EQ(back.LastShown, kNow);
}

}  // namespace
}  // namespace halvo::recommend
