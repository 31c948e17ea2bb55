// The weighted profile: strengths, buckets, franchise, building, onboarding, feedback, JSON.
#include "recommend/weighted_profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/numbers.h"
#include "recommend/test_support.h"

namespace halvo::recommend {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using testsupport::ItemSpec;

// Every profile that is built from events here is built as of 2025-10-09 08:53:20 UTC. Ages such
// as 45 days are therefore exact, and no result depends on the day the tests run.
const Time kNow = Time::unix(1'760'000'000);  // a Thursday

// Looks up the stored key, which is trimmed and lowercased, so callers pass "drama" for a genre
// given as "Drama". A missing genre gives a zero Affinity, so the expectation fails with readable
// numbers instead of an exception.
Affinity genreOf(const WeightedProfile& p, std::string_view key) {
  auto it = p.Genres.find(key);
  return it == p.Genres.end() ? Affinity{} : it->second;
}

// One record of a one-genre title, at the defaults.
WeightedProfile buildOne(ViewingEvidence ev, WeightedConfig cfg = DefaultWeightedConfig()) {
  // The builder ignores events whose item has no id, so a case that sets only completion, time or
  // repeat gets this stand-by title. An event that brings its own item keeps it.
  if (ev.Item.ID.empty())
    ev.Item = testsupport::item({.id = "m1", .name = "M", .genres = {"Drama"}});
  const ViewingEvidence events[] = {ev};
  return BuildWeightedProfileWithConfig(events, kNow, platform::Location::utc(), cfg);
}

TEST(WeightedProfileTest, EvidenceStrengthByCompletion) {
  const WeightedConfig cfg = DefaultWeightedConfig();
  // The values sit on the edges of four bands, each including its lower bound: from 0.9 a title
  // counts as finished, from 0.5 as partly liked, from 0.15 as abandoned, and below that as barely
  // started. Input outside 0 to 1 falls into the nearest band, and NaN lands in the lowest one.
  const struct {
    double completion;
    double strength;
  } cases[] = {{0.9, 1},        {0.8999, 0.45}, {0.5, 0.45},   {0.15, -0.55},
               {0.1499, -0.08}, {1.7, 1},       {-0.3, -0.08}, {std::nan(""), -0.08}};
  for (const auto& c : cases) {
    EXPECT_EQ(evidenceStrength(c.completion, cfg), c.strength) << c.completion;
  }
}

TEST(WeightedProfileTest, WorkedStrengths) {
  // The expected weights fit a sum of parts. Repeats add 0.45 per doubling, so four viewings give
  // 1 + 2 * 0.45 = 1.9, and the bonus stops at 1.2, so seven give 2.2 and not about 2.26. Age
  // halves the viewing part every 45 days. A favourite adds 0.8 on top: -0.08 + 0.8 = 0.72 when
  // never started, and 0.5 + 0.8 = 1.3 when finished 45 days ago. An event without a time is not
  // aged.
  const struct {
    std::string name;
    ViewingEvidence ev;
    WeightedConfig cfg;
    double weight;
  } cases[] = {
      {"finished once", {.Completion = 1, .Repeat = 1}, {}, 1},
      {"finished four times", {.Completion = 1, .Repeat = 4}, {}, 1.9},
      {"finished seven times: the repeat cap", {.Completion = 1, .Repeat = 7}, {}, 2.2},
      {"twice", {.Completion = 1, .Repeat = 2}, {}, 1.45},
      {"repeat 0", {.Completion = 1, .Repeat = 0}, {}, 1},
      {"watched 60 %", {.Completion = 0.6}, {}, 0.45},
      {"abandoned at 20 %", {.Completion = 0.2}, {}, -0.55},
      {"favourite never started", {.Favorite = true}, {}, 0.72},
      {"45 days old",
       {.Completion = 1, .OccurredAt = kNow.add(-std::chrono::hours(45 * 24))},
       {},
       0.5},
      {"90 days old",
       {.Completion = 1, .OccurredAt = kNow.add(-std::chrono::hours(90 * 24))},
       {},
       0.25},
      {"an hour in the future",
       {.Completion = 1, .OccurredAt = kNow.add(std::chrono::hours(1))},
       {},
       1},
      {"half-life 0 counts as a day",
       {.Completion = 1, .OccurredAt = kNow.add(-std::chrono::hours(24))},
       {.RecencyHalfLifeDays = 0},
       0.5},
      {"a favourite's bonus does not decay",
       {.Completion = 1, .OccurredAt = kNow.add(-std::chrono::hours(45 * 24)), .Favorite = true},
       {},
       1.3},
  };
  for (const auto& c : cases) {
    const WeightedProfile p = buildOne(c.ev, c.cfg);
    // Sums such as -0.08 + 0.8 are not exact in binary, so the comparison allows a few units in
    // the last place.
    EXPECT_DOUBLE_EQ(genreOf(p, "drama").Weight, c.weight) << c.name;
    // A repeat count raises the weight but not the evidence: one record is one piece of evidence,
    // even for seven viewings.
    EXPECT_EQ(genreOf(p, "drama").Evidence, 1) << c.name;
  }
}

TEST(WeightedProfileTest, ConfigurationBelowTheEvidenceMinimumIsReplacedWhole) {
  WeightedConfig odd = DefaultWeightedConfig();
  // This one value, below the minimum of 1, makes the whole configuration be rejected. The two
  // weights below are set to 9 so that a repair of this single member would show: a finished title
  // would then weigh 9 and not 1.
  odd.MinimumEvidence = 0;
  odd.CompletionWeight = 9;
  odd.AbandonmentWeight = 9;
  const WeightedProfile p = buildOne({.Completion = 1}, odd);
  // The whole profile is compared, not only the genre, so a stray setting that reached another
  // facet would also be caught.
  EXPECT_EQ(p, buildOne({.Completion = 1}));
  EXPECT_EQ(genreOf(p, "drama").Weight, 1);
}

TEST(WeightedProfileTest, Buckets) {
  // Runtime bounds include their upper end: 25 minutes is still short and 26 is an episode. Zero
  // gives the empty string, which stands for an unknown runtime.
  const std::pair<std::int64_t, std::string_view> runtimes[] = {
      {0, ""},          {1, "short"},          {25, "short"},
      {26, "episode"},  {50, "episode"},       {51, "feature"},
      {100, "feature"}, {101, "long-feature"}, {150, "long-feature"},
      {151, "epic"}};
  for (auto [m, want] : runtimes) EXPECT_EQ(runtimeRange(m), want) << m;
  // Ratings work the other way round and include their lower end, so 7.49 stays in "6-to-7.4"
  // despite the label and 7.5 opens the next range. Zero and negative ratings count as unknown.
  const std::pair<double, std::string_view> ratings[] = {{0, ""},
                                                         {-1, ""},
                                                         {5.99, "under-6"},
                                                         {6, "6-to-7.4"},
                                                         {7.49, "6-to-7.4"},
                                                         {7.5, "7.5-to-8.4"},
                                                         {8.49, "7.5-to-8.4"},
                                                         {8.5, "8.5-plus"},
                                                         {10, "8.5-plus"}};
  for (auto [r, want] : ratings) EXPECT_EQ(communityRatingRange(r), want) << r;
  // Each period starts in the year listed first for it, so 1979 and 1980 fall on different sides,
  // as do 1999 and 2000, and 2014 and 2015. Year 0 means unknown and must not end up as "classic".
  const std::pair<std::int64_t, std::string_view> years[] = {{0, ""},
                                                             {1979, "classic"},
                                                             {1980, "1980s-1990s"},
                                                             {1999, "1980s-1990s"},
                                                             {2000, "2000s-early-2010s"},
                                                             {2014, "2000s-early-2010s"},
                                                             {2015, "recent"}};
  for (auto [y, want] : years) EXPECT_EQ(releasePeriod(y), want) << y;
}

TEST(WeightedProfileTest, Franchise) {
  // A collection name, once trimmed, wins over the title. Otherwise the title yields a franchise
  // only if its last word is a Roman numeral or "Part"; that one word is dropped, a trailing full
  // stop does not matter, and runs of white space become single spaces. Only one word goes, so
  // "Harbour Lights Part II" keeps its "Part". A digit, an ordinary word or a lone dash gives no
  // franchise.
  const struct {
    std::string name;
    std::string collection;
    std::string franchise;
  } cases[] = {
      {"Harbour", "", ""},
      {"Harbour Lights II", "", "Harbour Lights"},
      {"Harbour Lights Part II", "", "Harbour Lights Part"},
      {"Harbour: Part", "", "Harbour:"},
      {"Harbour  Lights\tIII.", "", "Harbour Lights"},
      {"Harbour Lights 2", "", ""},
      {"Harbour Lights Returns", "", ""},
      {"Harbour Lights -", "", ""},
      {"Harbour Lights II", "  Star Saga Collection  ", "Star Saga Collection"},
  };
  for (const auto& c : cases) {
    const Item item =
        testsupport::item({.id = "x", .name = c.name, .collectionName = c.collection});
    EXPECT_EQ(Franchise(item), c.franchise) << c.name;
  }
  // Franchise() keeps the spelling for display, while the profile files the same name under a
  // lowercased key. With strength 1 the stored weight is the bare franchise factor, 0.85.
  WeightedProfile p;
  addItemAffinities(
      p, testsupport::item({.id = "x", .name = "X", .collectionName = " Star Saga Collection "}),
      1);
  // Asserted rather than expected, because at() on the next line throws when the key is missing.
  ASSERT_TRUE(p.Franchises.contains("star saga collection"));
  EXPECT_EQ(p.Franchises.at("star saga collection").Weight, 0.85);
}

TEST(WeightedProfileTest, ReleaseDate) {
  // The sources are tried in order: premiere date, creation date, then 1 January of the year in
  // UTC. Item "a" has all three and takes the premiere date in spite of its padding and fraction
  // digits. Item "b" has an unreadable premiere date and falls through to the creation date, not
  // straight to the year. With none of them there is no date at all.
  const struct {
    ItemSpec spec;
    std::optional<Time> want;
  } cases[] = {
      {{.id = "a",
        .year = 1999,
        .premiereDate = " 2001-02-03T04:05:06.0000000Z ",
        .dateCreated = "2020-01-01T00:00:00Z"},
       Time::parseRFC3339("2001-02-03T04:05:06Z").value()},
      {{.id = "b",
        .year = 1999,
        .premiereDate = "not a date",
        .dateCreated = "2020-01-01T00:00:00+13:00"},
       Time::parseRFC3339("2020-01-01T00:00:00+13:00").value()},
      {{.id = "c", .year = 1999}, Time::parseRFC3339("1999-01-01T00:00:00Z").value()},
      {{.id = "d"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReleaseDate(testsupport::item(c.spec)), c.want) << c.spec.id;
  }
}

TEST(WeightedProfileTest, FacetsOfOneItem) {
  // The title ends in a numeral so that a franchise can be derived without a collection. The
  // padded " Actor " and the lowercase "actor" separate the two ways in which people are matched
  // further down.
  const Item item = testsupport::item({
      .id = "m1",
      .name = "Harbour Lights II",
      .type = "Movie",
      .genres = {"Drama", " drama "},
      .studios = {"A24"},
      .people = {{"Ann", " Actor "}, {"Bo", "Director"}, {"Cy", "Writer"}, {"Di", "actor"}},
      .rating = 7.5,
      .year = 2015,
      .runtimeMinutes = 95,
      .officialRating = "PG-13",
  });
  WeightedProfile p;
  // Strength 2 and not 1, so that each weight below is visibly the facet's factor times the
  // strength, for example 0.8 * 2 for the director.
  addItemAffinities(p, item, 2);
  // "Drama" and " drama " share one key, and each occurrence adds the strength of 2 and one piece
  // of evidence, which makes 4 and 2.
  EXPECT_EQ(p.Genres.at("drama"), (Affinity{4, 2})) << "repeated keys add each time";
  EXPECT_EQ(p.Studios.at("a24"), (Affinity{2, 1}));
  EXPECT_EQ(p.Actors.at("ann"), (Affinity{0.65 * 2, 1})) << "the profile trims the type";
  EXPECT_EQ(p.Actors.at("di"), (Affinity{0.65 * 2, 1}));
  EXPECT_EQ(p.Directors.at("bo"), (Affinity{0.8 * 2, 1}));
  // The writer leaves no trace among the actors: only Ann and Di are counted.
  EXPECT_EQ(p.Actors.size(), 2u);
  EXPECT_EQ(p.Franchises.at("harbour lights"), (Affinity{0.85 * 2, 1}));
  EXPECT_EQ(p.RuntimeRanges.at("feature"), (Affinity{0.55 * 2, 1}));
  EXPECT_EQ(p.AgeRatings.at("pg-13"), (Affinity{0.45 * 2, 1}));
  EXPECT_EQ(p.CommunityRatings.at("7.5-to-8.4"), (Affinity{0.35 * 2, 1}));
  EXPECT_EQ(p.ReleasePeriods.at("recent"), (Affinity{0.5 * 2, 1}));
  EXPECT_EQ(p.ContentTypes.at("movie"), (Affinity{0.6 * 2, 1}));

  // The ranker's people lists do not trim the type.
  EXPECT_THAT(peopleNames(item, "actor"), ElementsAre("Di"));
  // Ann is passed over because of her padded type, and Di is chosen although the director Bo is
  // listed before her. The result is the lowercased key, not the display name.
  EXPECT_EQ(leadPerson(item), "di");
  EXPECT_EQ(leadPerson(testsupport::item({.id = "n"})), "");
}

TEST(WeightedProfileTest, SeenMarksAndSessions) {
  const Item episode =
      testsupport::item({.id = "e1", .name = "E", .genres = {"Drama"}, .seriesId = "s1"});
  const Item movie = testsupport::item({.id = "m1", .name = "M", .genres = {"Drama"}});
  // Tuesday 2025-10-07, 19:00 and 20:00 UTC: slot "2:2".
  const Time tuesdayEvening = Time::parseRFC3339("2025-10-07T19:00:00Z").value();
  // The order matters, because later records can change the marks that earlier ones left. The two
  // timed events fall into the same slot, which gives the session average something to average.
  const std::vector<ViewingEvidence> events = {
      {.Item = episode, .Completion = 1, .OccurredAt = tuesdayEvening, .SessionMinutes = 40},
      {.Item = movie,
       .Completion = 1,
       .OccurredAt = tuesdayEvening.add(std::chrono::hours(1)),
       .SessionMinutes = 60},
      {.Item = movie, .Completion = 0, .Favorite = true},          // listed after its history entry
      {.Item = episode, .Completion = 0.5, .SessionMinutes = 30},  // no time: no session
      {.Item = Item{}, .Completion = 1},                           // no id: ignored
  };
  const WeightedProfile p =
      BuildWeightedProfileWithConfig(events, kNow, platform::Location::utc(), {});
  // The count covers the four records with an id, including those that carry no time and therefore
  // add no session.
  EXPECT_EQ(p.SourceEvents, 4);
  // The episode also marks its series. The movie was finished first, but its later favourite
  // record with completion 0 turns the mark to false and keeps the key. The episode's later record
  // at 0.5 leaves its mark true.
  EXPECT_EQ(p.Seen, (IDFlags{{"e1", true}, {"s1", true}, {"m1", false}}));
  EXPECT_EQ(p.ExplicitPositive, (IDFlags{{"m1", true}}));
  EXPECT_EQ(p.TypicalSessionMins.size(), 1u);
  // The mean of the 40 and 60 minute sessions. The 30 minute record has no time, so it belongs to
  // no slot and would otherwise pull the average down.
  EXPECT_EQ(p.TypicalSessionMins.at("2:2"), 50);
  EXPECT_EQ(p.SessionEvidence.at("2:2"), 2);

  // The same sessions in Auckland fall on Wednesday morning.
  const WeightedProfile there = BuildWeightedProfileWithConfig(
      events, kNow, platform::Location::load("Pacific/Auckland").value(), {});
  EXPECT_TRUE(there.SessionEvidence.contains("3:0"));
}

TEST(WeightedProfileTest, Onboarding) {
  WeightedProfile p;
  // Prior weight that the stated preference has to replace. If onboarding added to it, the genre
  // would end at 3.9 and not at 0.8.
  addAffinity(p.Genres, "Drama", 3.1);
  OnboardingPreferences prefs{.Genres = {" Drama ", "  "},
                              .Studios = {"A24"},
                              .Actors = {"Ann"},
                              .Actresses = {"Bea"},
                              .Directors = {"Cy"},
                              .ContentTypes = {"Series"}};
  p.ApplyOnboarding(prefs, 2);
  // A stated preference sets a fixed weight of 0.8 and the given minimum as evidence. The name is
  // trimmed before lookup, so it meets the existing entry, and the blank name creates none.
  EXPECT_EQ(p.Genres, (AffinityMap{{"drama", {0.8, 2}}}));
  EXPECT_EQ(p.Studios, (AffinityMap{{"a24", {0.8, 2}}}));
  // Actors and actresses end up in the same map, so a later match needs to look in one place only.
  EXPECT_EQ(p.Actors, (AffinityMap{{"ann", {0.8, 2}}, {"bea", {0.8, 2}}}));
  EXPECT_EQ(p.Directors, (AffinityMap{{"cy", {0.8, 2}}}));
  EXPECT_EQ(p.ContentTypes, (AffinityMap{{"series", {0.8, 2}}}));

  WeightedProfile q;
  // A minimum of 0 is raised to 1, as an entry without evidence would say nothing.
  q.ApplyOnboarding({.Genres = {"Drama"}}, 0);
  EXPECT_EQ(q.Genres.at("drama").Evidence, 1);
}

TEST(WeightedProfileTest, OnboardingRatings) {
  const Item item = testsupport::item(
      {.id = "e1", .name = "E", .type = "Episode", .genres = {"Drama", "Crime"}, .seriesId = "s1"});
  // The total depends on the stars alone: 4 gives 1.2, 5 gives 2.4, 2 gives -1.2 and 1 gives -2.4.
  // The minimum only sets the evidence, with 0 counted as 1. Three stars are neutral, and values
  // outside 1 to 5 are ignored.
  const struct {
    std::int64_t rating;
    std::int64_t minimum;
    double genreWeight;  // NaN: no genre entry
    std::int64_t evidence;
  } cases[] = {
      {4, 2, 1.2, 2}, {5, 2, 2.4, 2},          {2, 2, -1.2, 2},         {1, 1, -2.4, 1},
      {4, 0, 1.2, 1}, {3, 2, std::nan(""), 0}, {6, 2, std::nan(""), 0}, {0, 2, std::nan(""), 0},
  };
  for (const auto& c : cases) {
    WeightedProfile p;
    p.ApplyOnboardingRating(item, c.rating, c.minimum);
    // Rating a title proves that it was seen, so the marks are set even for a neutral or
    // out-of-range rating that adds no weight.
    EXPECT_EQ(p.Seen, (IDFlags{{"e1", true}, {"s1", true}})) << c.rating;
    // NaN never compares equal to itself, so the marker has to be found with isnan and not with
    // ==.
    if (std::isnan(c.genreWeight)) {
      EXPECT_TRUE(p.Genres.empty()) << c.rating;
      continue;
    }
    EXPECT_DOUBLE_EQ(p.Genres.at("drama").Weight, c.genreWeight) << c.rating;
    EXPECT_EQ(p.Genres.at("crime").Evidence, c.evidence) << c.rating;
    // The content type takes 0.6 of the genre weight, the same factor as for viewing.
    EXPECT_DOUBLE_EQ(p.ContentTypes.at("episode").Weight, 0.6 * c.genreWeight) << c.rating;
  }
  // 4 stars with a minimum of 2: 0.6 added twice.
  WeightedProfile p;
  p.ApplyOnboardingRating(item, 4, 2);
  EXPECT_EQ(p.Genres.at("drama").Weight, 0.6 + 0.6);

  // An absurd minimum is still one pass, with its evidence.
  WeightedProfile huge;
  // One pass per unit of evidence would never finish with a minimum of 2^60. The evidence is still
  // recorded in full, and the weight is the ordinary total for five stars.
  huge.ApplyOnboardingRating(item, 5, std::int64_t{1} << 60);
  EXPECT_EQ(huge.Genres.at("drama").Evidence, std::int64_t{1} << 60);
  EXPECT_DOUBLE_EQ(huge.Genres.at("drama").Weight, 2.4);
}

TEST(WeightedProfileTest, ExplicitPreferences) {
  const Item item = testsupport::item({.id = "m1", .name = "M", .genres = {"Drama"}});
  WeightedProfile p;
  // A like adds 1.5 and a dislike takes away 1.2. The second call does not undo the first: both
  // marks stay, the weights add up to about 0.3, and each call counts as evidence.
  p.ApplyExplicitPreference(item, true);
  p.ApplyExplicitPreference(item, false);
  EXPECT_EQ(p.ExplicitPositive, (IDFlags{{"m1", true}}));
  EXPECT_EQ(p.ExplicitNegative, (IDFlags{{"m1", true}}));
  EXPECT_DOUBLE_EQ(p.Genres.at("drama").Weight, 1.5 - 1.2);
  EXPECT_EQ(p.Genres.at("drama").Evidence, 2);
}

TEST(WeightedProfileTest, JSONFormAndDecoding) {
  WeightedProfile p;
  addAffinity(p.Genres, "Drama", 1.5);
  addAffinity(p.Genres, "Comedy", -0.25);
  // Given out of order, and with a false value, to show that keys are written sorted and that a
  // false mark is kept rather than dropped.
  p.Seen = {{"b", false}, {"a", true}};
  p.TypicalSessionMins = {{"2:2", 50}};
  p.SessionEvidence = {{"2:2", 2}};
  p.SourceEvents = 3;
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, p).has_value());
  EXPECT_EQ(
      out,
      R"({"genres":{"comedy":{"weight":-0.25,"evidence":1},"drama":{"weight":1.5,"evidence":1}},)"
      R"("seen":{"a":true,"b":false},"typicalSessionMinutes":{"2:2":50},)"
      R"("sessionEvidence":{"2:2":2},"sourceEvents":3})");

  WeightedProfile back;
  ASSERT_TRUE(DecodeWeightedProfile(out, back).has_value());
  EXPECT_EQ(back, p);

  std::string empty;
  platform::json::Writer we(empty);
  ASSERT_TRUE(writeJSON(we, WeightedProfile{}).has_value());
  // Empty maps are left out, but the event count is written even when it is 0.
  EXPECT_EQ(empty, R"({"sourceEvents":0})");

  WeightedProfile blank;
  // Blank text counts as an empty profile and not as an error.
  EXPECT_TRUE(DecodeWeightedProfile("  ", blank).has_value());
  EXPECT_EQ(blank, WeightedProfile{});

  // A wrong-typed member is reported; the rest is decoded.
  WeightedProfile partial;
  // The text mixes a string where a number belongs with the capitalised member "Actors". Only the
  // bad weight stays at 0; its evidence, the actors after it and the event count must all arrive,
  // although the call reports an error.
  auto st = DecodeWeightedProfile(
      R"({"genres":{"drama":{"weight":"x","evidence":2}},"Actors":{"ann":{"weight":1,"evidence":3}},"sourceEvents":2})",
      partial);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(partial.Genres.at("drama"), (Affinity{0, 2}));
  EXPECT_EQ(partial.Actors.at("ann"), (Affinity{1, 3}));
  EXPECT_EQ(partial.SourceEvents, 2);
}

TEST(WeightedProfileTest, OnboardingAndConfigurationJSON) {
  OnboardingPreferences prefs;
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, prefs).has_value());
  EXPECT_EQ(out, R"({"completed":false})");

  OnboardingPreferences decoded;
  ASSERT_TRUE(
      platform::json::unmarshal(
          R"({"completed":true,"prompted":true,"ratings":{"m2":5,"m1":2},"genres":["Drama"],"actresses":["Bea"]})",
          decoded)
          .has_value());
  // The writer appends to this string, so it is emptied before each new document.
  out.clear();
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, decoded).has_value());
  EXPECT_EQ(
      out,
      R"({"completed":true,"prompted":true,"ratings":{"m1":2,"m2":5},"genres":["Drama"],"actresses":["Bea"]})");

  out.clear();
  platform::json::Writer w3(out);
  // Configuration members are written under their capitalised names, unlike those of the profile.
  // Stored settings depend on these spellings and on the order shown here.
  ASSERT_TRUE(writeJSON(w3, DefaultWeightedConfig()).has_value());
  EXPECT_EQ(
      out,
      R"({"MinimumEvidence":2,"ExplorationRate":0.08,"MaxPrimaryGenre":3,"MaxLeadPerson":2,)"
      R"("NewReleaseDays":180,"ImpressionFloor":3,"ImpressionPenalty":0.12,"IgnoredPenalty":0.28,)"
      R"("CompletionWeight":1,"AbandonmentWeight":0.55,"RecencyHalfLifeDays":45,)"
      R"("CommunityPriorWeight":0.35,"HouseholdPriorWeight":0.45,"CompatibilityWeight":0.7,)"
      R"("ContextWeight":0.8,"RuntimeContextWeight":0.65,"ExplicitPositiveBoost":3.5,)"
      R"("ExplicitNegativeScore":-1000})");
  // The written text, read back, must give a configuration equal to the one it came from.
  EXPECT_EQ(OverlayWeightedConfig(out), DefaultWeightedConfig());
}

TEST(NumbersTest, RealPowersAndLogarithms) {
  // Exact comparison is right here, as the results are exact powers of two. These are also the
  // decay factors after one and two half-lives.
  EXPECT_EQ(powReal(0.5, 1), 0.5);
  EXPECT_EQ(powReal(0.5, 2), 0.25);
  EXPECT_EQ(powReal(2, 0.5), std::sqrt(2.0));
  EXPECT_EQ(powReal(0.5, 0), 1);
  // A negative base with a fractional exponent has no real result, and zero to a negative power is
  // infinite, as with std::pow.
  EXPECT_TRUE(std::isnan(powReal(-2, 0.5)));
  EXPECT_EQ(powReal(0, -1), std::numeric_limits<double>::infinity());
  EXPECT_NEAR(powReal(0.5, 1.0 / 3), std::pow(0.5, 1.0 / 3), 1e-15);
  // The result is about 7e-38, so the tolerance has to shrink with it: 1e-15 would accept even 0
  // here.
  EXPECT_NEAR(powReal(0.5, 123.456), std::pow(0.5, 123.456), 1e-45);
  EXPECT_EQ(log2Real(8), 3);
  EXPECT_EQ(log2Real(0.25), -2);
  EXPECT_NEAR(log2Real(7), std::log2(7.0), 1e-15);
  EXPECT_NEAR(expReal(1), std::exp(1.0), 1e-15);
  EXPECT_NEAR(logReal(10), std::log(10.0), 1e-15);
  // e to the -1000 is far below the smallest double, so it must underflow to exactly 0.
  EXPECT_EQ(expReal(-1000), 0);
}

}  // namespace
}  // namespace halvo::recommend
