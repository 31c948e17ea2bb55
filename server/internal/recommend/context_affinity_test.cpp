// Taste by time slot: keys, similarity, learning, scoring, the profile boost and the JSON form.
#include "recommend/context_affinity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/numbers.h"
#include "recommend/test_support.h"

namespace halvo::recommend {
namespace {

using platform::Location;
using platform::Time;
using testsupport::item;

const Location kUTC = Location::utc();

// 2026-03-02 is a Monday.
Time at(int day, int hour, int minute = 0) {
  return Time::date(2026, 3, day, hour, minute, 0, 0, kUTC);
}

TEST(ContextSlotTest, KeysOfLocalTimes) {
  struct Case {
    Time t;
    std::string key;
  };
  const Case cases[] = {
      {at(2, 4, 59), "1:3"},                          // Monday 04:59 counts on Monday, part 3
      {at(2, 5, 0), "1:0"},   {at(1, 22, 0), "0:3"},  // Sunday 22:00
      {at(3, 19, 30), "2:2"}, {at(7, 3, 0), "6:3"},  {at(2, 11, 0), "1:1"},
      {at(2, 16, 59), "1:1"}, {at(2, 17, 0), "1:2"},
  };
  for (const Case& c : cases) EXPECT_EQ(currentContextSlot(c.t, kUTC), c.key) << c.key;
  // In the household zone: 2026-03-02 20:00 UTC is Tuesday 09:00 in Auckland.
  auto auckland = Location::load("Pacific/Auckland");
  ASSERT_TRUE(auckland);
  EXPECT_EQ(currentContextSlot(at(2, 20), *auckland), "2:0");
  // Without a zone: the time's own.
  EXPECT_EQ(currentContextSlot(at(2, 20).in(*auckland), std::nullopt), "2:0");

  EXPECT_TRUE(parseContextSlotKey("6:3"));
  for (std::string_view bad : {"7:1", "1-2", "1:4", "11:2", "", "a:1"}) {
    EXPECT_FALSE(parseContextSlotKey(bad)) << bad;
  }
}

TEST(ContextSlotTest, SimilarityToMondayEvening) {
  ContextAffinityProfile p;
  p.Slots["1:2"].Samples = 10;
  struct Case {
    Time now;
    double similarity;
  };
  const Case cases[] = {
      {at(2, 18), 1},    {at(2, 14), 0.35}, {at(2, 8), 0},     {at(1, 18), 0.25},
      {at(3, 18), 0.25}, {at(5, 18), 0.12}, {at(6, 18), 0.12}, {at(3, 14), 0},
  };
  for (const Case& c : cases) {
    // With 10 samples the confidence is the similarity x 10 / 5, capped at 1.
    auto [score, confidence] = p.Score(item({.id = "x", .name = "X"}), c.now, kUTC);
    EXPECT_EQ(score, 0);
    EXPECT_DOUBLE_EQ(confidence, std::min(1.0, c.similarity * 10 / 5)) << c.now.formatRFC3339();
  }
  EXPECT_EQ(contextSlotSimilarity(6, 0, 0, 0), 0.25);  // Saturday and Sunday are a day apart
  EXPECT_EQ(contextSlotSimilarity(1, 3, 1, 0), 0);     // parts 3 and 0 are 3 apart
}

TEST(ContextAffinityTest, AddWeighsCompletionAndRecency) {
  ContextAffinityProfile p;
  Item drama = item({.id = "d", .name = "D", .genres = {" Drama ", ""}, .studios = {"HBO"}});
  p.Add(drama, at(2, 19), 1.7, 0, kUTC);   // counted as 1: weight 1.2
  p.Add(drama, at(2, 20), -0.5, 0, kUTC);  // counted as 0: weight 0.2
  p.Add(drama, Time(), 1, 0, kUTC);        // no start time: nothing
  p.Add(drama, at(3, 19), 1, 9, kUTC);
  ASSERT_EQ(p.Slots.size(), 2u);
  const auto& monday = p.Slots.at("1:2");
  EXPECT_EQ(monday.Samples, 2);
  EXPECT_DOUBLE_EQ(monday.GenreWeights.at("Drama"), 1.4);
  EXPECT_DOUBLE_EQ(monday.StudioWeights.at("HBO"), 0.4 * 1.2 + 0.4 * 0.2);
  EXPECT_EQ(monday.GenreWeights.size(), 1u);
  EXPECT_NEAR(p.Slots.at("2:2").GenreWeights.at("Drama"), 1.0474, 1e-4);  // 0.985^9 x 1.2
}

TEST(ContextAffinityTest, ScoreAndConfidence) {
  ContextAffinityProfile empty;
  EXPECT_EQ(empty.Score(item({.id = "x", .name = "X"}), at(2, 18), kUTC), std::make_pair(0.0, 0.0));

  ContextAffinityProfile p;
  auto& b = p.Slots["1:2"];
  b.Samples = 2;
  b.GenreWeights = {{"Drama", 2}, {"Crime", 1}};
  b.StudioWeights = {{"HBO", 0.5}};
  p.Slots["9:9"].Samples = 100;  // not a slot key: ignored
  // (2 + 1) / sqrt(2) + 0.5, at similarity 1 over 2 samples.
  auto [score, confidence] =
      p.Score(item({.id = "x", .name = "X", .genres = {"drama", "CRIME"}, .studios = {"hbo"}}),
              at(2, 18), kUTC);
  EXPECT_DOUBLE_EQ(score, (3 / std::sqrt(2.0) + 0.5) / 2);
  EXPECT_DOUBLE_EQ(confidence, 0.4);
  // A title the slot knows nothing of still reports the confidence.
  EXPECT_EQ(p.Score(item({.id = "y", .name = "Y", .genres = {"Western"}}), at(2, 18), kUTC),
            std::make_pair(0.0, 0.4));
}

TEST(ContextAffinityTest, ContextualizedRaisesACopy) {
  ContextAffinityProfile p;
  auto& b = p.Slots["1:2"];
  b.Samples = 10;
  b.GenreWeights = {{"Drama", 4}, {"Horror", 1}};
  b.StudioWeights = {{"A24", 2}};
  Profile base;
  base.GenreWeights = {{"Drama", 1}};
  base.Seen = {"seen"};

  Profile out = p.Contextualized(base, at(2, 18), kUTC);
  EXPECT_EQ(base.GenreWeights.size(), 1u);
  EXPECT_EQ(base.GenreWeights.at("Drama"), 1);
  // confidence 1, scale = 1 x 0.35 x 1 / 10
  EXPECT_DOUBLE_EQ(out.GenreWeights.at("Drama"), 1 + 4 * (1 * 0.35 * 1 / 10));
  EXPECT_DOUBLE_EQ(out.GenreWeights.at("Horror"), 0.035);
  EXPECT_DOUBLE_EQ(out.StudioWeights.at("A24"), 0.07);
  EXPECT_TRUE(out.Seen.contains("seen"));

  // No similar slot now: unchanged.
  Profile same = p.Contextualized(base, at(2, 8), kUTC);
  EXPECT_EQ(same.GenreWeights, base.GenreWeights);
}

TEST(ContextAffinityTest, JSONForm) {
  ContextAffinityProfile empty;
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, empty));
  EXPECT_EQ(out, "{}");

  ContextAffinityProfile p;
  p.Slots["1:2"] = {2, {{"Drama", 1.2}, {"Comedy", 0.5}}, {}};
  p.Slots["0:3"] = {1, {}, {{"A24", 0.08}}};
  out.clear();
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, p));
  EXPECT_EQ(out, R"({"slots":{"0:3":{"samples":1,"studios":{"A24":0.08}},)"
                 R"("1:2":{"samples":2,"genres":{"Comedy":0.5,"Drama":1.2}}}})");

  ContextAffinityProfile back;
  ASSERT_TRUE(platform::json::unmarshal(out, back));
  EXPECT_EQ(back, p);

  // Keys that are no slot keys are read and ignored.
  ContextAffinityProfile odd;
  ASSERT_TRUE(platform::json::unmarshal(
      R"({"slots":{"7:1":{"samples":3,"genres":{"Drama":1}},"1-2":{"samples":1}}})", odd));
  EXPECT_EQ(odd.Slots.size(), 2u);
  EXPECT_EQ(odd.Score(item({.id = "x", .name = "X", .genres = {"Drama"}}), at(7, 12), kUTC),
            std::make_pair(0.0, 0.0));
}

}  // namespace
}  // namespace halvo::recommend
