// Intro and end-credits markers: the chapter rules as tables, then the endpoint against the
// stand-in Emby with its cache and the two feature switches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/playback/markers.h"
#include "api/playback/media_test_support.h"
#include "testing/fake_emby.h"

namespace halvo::api::testing {
namespace {

// One tick is 100 ns, so a second has ten million.
constexpr std::int64_t kTicksPerSecond = 10'000'000;
constexpr std::int64_t kMinute = 60 * kTicksPerSecond;

// The braces fill EmbyChapter in member order: ticks, marker, name. The chapter() helper further
// down builds a type that takes the name before the marker.
EmbyChapter at(double seconds, std::string marker, std::string name = "") {
  return {static_cast<std::int64_t>(seconds * kTicksPerSecond), std::move(marker),
          std::move(name)};
}

// Each row is one chapter list and the segment expected from it. The rows on either side of 5 s
// and 300 s pin both limits as inclusive.
TEST(IntroFromChapters, FindsTheFirstBelievableSegment) {
  struct Case {
    std::string name;
    std::vector<EmbyChapter> chapters;
    std::optional<IntroSegment> want;
  };
  // Seconds in, milliseconds out: at(60) is 600,000,000 ticks, which divided by 10,000 gives
  // 60,000. In "the first end decides" the first pair lasts 1,000 ms, so the answer is nullopt
  // although the end at 100 s would have made a valid 40 s segment.
  const std::vector<Case> cases = {
      {"one minute in", {at(0, "Chapter"), at(60, "IntroStart"), at(150, "IntroEnd")},
       IntroSegment{60000, 150000}},
      {"4.9 s is too short", {at(60, "IntroStart"), at(64.9, "IntroEnd")}, std::nullopt},
      {"exactly 5 s", {at(60, "IntroStart"), at(65, "IntroEnd")}, IntroSegment{60000, 65000}},
      {"exactly 300 s", {at(0, "IntroStart"), at(300, "IntroEnd")}, IntroSegment{0, 300000}},
      {"301 s is too long", {at(60, "IntroStart"), at(361, "IntroEnd")}, std::nullopt},
      {"an end before any start is ignored",
       {at(10, "IntroEnd"), at(60, "IntroStart"), at(90, "IntroEnd")},
       IntroSegment{60000, 90000}},
      {"a second start does not move it",
       {at(60, "IntroStart"), at(70, "IntroStart"), at(100, "IntroEnd")},
       IntroSegment{60000, 100000}},
      {"the first end decides",
       {at(60, "IntroStart"), at(61, "IntroEnd"), at(100, "IntroEnd")}, std::nullopt},
      {"a negative start is no start", {at(-1, "IntroStart"), at(30, "IntroEnd")}, std::nullopt},
      {"no end", {at(60, "IntroStart"), at(90, "Chapter")}, std::nullopt},
      {"marker names match exactly", {at(60, "introstart"), at(90, "IntroEnd")}, std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows share this line, so the row's name is added to tell which one failed.
    EXPECT_EQ(introFromChapters(c.chapters), c.want) << c.name;
  }
}

TEST(CreditsFromChapters, MarkerInTheLastQuarterElseANamedChapter) {
  // The floors that follow are 30 minutes for the 40-minute video and 33:45 (2,025,000 ms) for the
  // 45-minute one.
  const std::int64_t fortyMinutes = 40 * 60'000, fortyFive = 45 * 60'000;
  struct Case {
    std::string name;
    std::vector<EmbyChapter> chapters;
    std::int64_t runTimeMs;
    std::optional<std::int64_t> want;
  };
  // In "the earliest named chapter past the floor", 20 minutes is dropped for being below 33:45,
  // and 42 beats 44 although it is listed later. Its name, " END TITLES ", matches only after
  // trimming and lower-casing.
  const std::vector<Case> cases = {
      {"marker at 38 of 40 minutes", {at(38 * 60, "CreditsStart")}, fortyMinutes, 38 * 60'000},
      {"marker at 20 minutes falls back to the names",
       {at(20 * 60, "CreditsStart"), at(39 * 60, "Chapter", "End Credits")}, fortyMinutes,
       39 * 60'000},
      {"marker below the floor and no name", {at(20 * 60, "CreditsStart")}, fortyMinutes,
       std::nullopt},
      {"the last marker counts",
       {at(36 * 60, "CreditsStart"), at(38 * 60, "CreditsStart")}, fortyMinutes, 38 * 60'000},
      {"End Credits at 41 of 45 minutes", {at(41 * 60, "Chapter", "End Credits")}, fortyFive,
       41 * 60'000},
      {"Opening Credits are never the end",
       {at(42 * 60, "Chapter", "Opening Credits")}, fortyFive, std::nullopt},
      {"the earliest named chapter past the floor",
       {at(20 * 60, "Chapter", "Credits"), at(44 * 60, "Chapter", "Closing"),
        at(42 * 60, "Chapter", " END TITLES ")},
       fortyFive, 42 * 60'000},
      {"without a run time only the marker",
       {at(5 * 60, "CreditsStart"), at(41 * 60, "Chapter", "End Credits")}, 0, 5 * 60'000},
      {"without a run time names are not read", {at(41 * 60, "Chapter", "End Credits")}, 0,
       std::nullopt},
      {"a marker at 0 is no marker", {at(0, "CreditsStart")}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(creditsFromChapters(c.chapters, c.runTimeMs), c.want) << c.name;
  }
}

TEST(IsCreditsChapterName, ClosingNotOpening) {
  for (std::string_view yes : {"End Credits", "credits", "Closing", "End titles", "CREDIT ROLL"})
    EXPECT_TRUE(isCreditsChapterName(yes)) << yes;
  // Several of these contain "credit" and are refused only because an opening word is found first.
  // The blank name is trimmed to nothing, and "Epilogue" holds no closing word.
  for (std::string_view no : {"", "  ", "Opening Credits", "Main Title Credits",
                              "Title Sequence credits", "Intro credits", "Chapter 9", "Epilogue"})
    EXPECT_FALSE(isCreditsChapterName(no)) << no;
}

// The same chapter as the stand-in Emby lists it.
halvo::testing::FakeEmbyChapter chapter(double seconds, std::string marker,
                                        std::string name = "") {
  // The name goes before the marker here, the reverse of at(). Both are strings, so swapping them
  // would compile and quietly produce chapters without markers.
  return {static_cast<std::int64_t>(seconds * kTicksPerSecond), std::move(name),
          std::move(marker)};
}

class IntroTest : public MediaTest {
 protected:
  // An episode of 40 minutes with an intro at 60-150 s and credits from 38 minutes.
  void SetUp() override {
    MediaTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The credits marker at 38 minutes lies past the 30-minute floor of a 40-minute episode, so
    // both halves are found.
    ASSERT_TRUE(fakeEmby.setChapters(id,
                                     {chapter(0, "Chapter", "Chapter 1"), chapter(60, "IntroStart"),
                                      chapter(150, "IntroEnd"), chapter(38 * 60, "CreditsStart")},
                                     40 * kMinute));
  }
  std::string itemPath() { return "/Users/" + session.EmbyUserID + "/Items/" + id; }
  // The reads of the item's chapters (besides them, one bare read of the item asks whether the
  // viewer may see it).
  std::vector<halvo::testing::RecordedRequest> chapterReads() {
    auto all = fakeEmby.requests("GET", itemPath());
    // Drops the visibility read, so that the counts in the tests cover chapter reads alone.
    std::erase_if(all, [](const auto& r) { return r.query.get("Fields") != "Chapters"; });
    return all;
  }
  // Lets a fault be aimed at the chapter read and not at the bare read of the same path.
  static platform::http::Values chaptersQuery() {
    platform::http::Values q;
    q.set("Fields", "Chapters");
    return q;
  }
  const std::string id = fakeEmby.ids("Episode").at(5);
};

TEST_F(IntroTest, BothHalvesFromOneEmbyRequestKeptForEveryone) {
  // The credits start is 38 × 60 × 1,000 = 2,280,000 ms. The response body ends in a newline that
  // the stored value lacks, hence the "\n" added in the comparison below.
  const std::string full =
      R"({"available":true,"startMs":60000,"endMs":150000,"creditsAvailable":true,"creditsStartMs":2280000})"
      "\n";
  auto r = get("/v1/items/" + id + "/intro");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body(), full);
  EXPECT_EQ(r.sentHeader().get("Cache-Control"), "private, max-age=3600");
  auto calls = chapterReads();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query.get("Fields"), "Chapters");

  auto [value, ttl] = stored("intro:v2:" + id);
  EXPECT_EQ(value + "\n", full);
  // A day is 86,400 s; the lower bound leaves 400 s for the time the test itself takes.
  EXPECT_GT(ttl, 86000);

  // Forgets the first round, so any request recorded after this would come from the second, which
  // has to be answered from Redis.
  fakeEmby.clearRequests();
  EXPECT_EQ(get("/v1/items/" + id + "/intro").body(), full);
  EXPECT_TRUE(fakeEmby.requests().empty());
}

TEST_F(IntroTest, EachSwitchMasksItsHalfOfTheCachedMarkers) {
  // Fills the cache with both halves while both features are on; the masked answers below are made
  // from that entry.
  ASSERT_EQ(get("/v1/items/" + id + "/intro").code(), 200);
  fakeEmby.clearRequests();

  setFeatures({{"end_credits", false}});
  EXPECT_EQ(get("/v1/items/" + id + "/intro").body(),
            R"({"available":true,"startMs":60000,"endMs":150000,"creditsAvailable":false})"
            "\n");
  // The credits are expected back here, so this call also has to undo the end_credits switch set
  // above.
  setFeatures({{"skip_intro", false}});
  EXPECT_EQ(get("/v1/items/" + id + "/intro").body(),
            R"({"available":false,"creditsAvailable":true,"creditsStartMs":2280000})"
            "\n");
  // Redis still holds both halves, so neither switch needed Emby.
  EXPECT_TRUE(fakeEmby.requests().empty());
  EXPECT_THAT(stored("intro:v2:" + id).first, ::testing::HasSubstr("\"creditsStartMs\":2280000"));
}

TEST_F(IntroTest, BothSwitchesOffTouchNothing) {
  setFeatures({{"skip_intro", false}, {"end_credits", false}});
  auto r = get("/v1/items/" + id + "/intro");
  EXPECT_EQ(r.body(), "{\"available\":false,\"creditsAvailable\":false}\n");
  EXPECT_EQ(r.sentHeader().get("Cache-Control"), "");
  EXPECT_TRUE(fakeEmby.requests().empty());
  // Redis reports a time to live of -2 for a key that does not exist, so nothing was stored.
  EXPECT_EQ(stored("intro:v2:" + id).second, -2);
}

TEST_F(IntroTest, NothingFoundIsTheEmptyAnswerKeptAnHour) {
  // Replaces the chapters from SetUp with one plain chapter, which is neither an intro nor
  // credits.
  ASSERT_TRUE(fakeEmby.setChapters(id, {chapter(0, "Chapter", "Chapter 1")}, 40 * kMinute));
  auto r = get("/v1/items/" + id + "/intro");
  EXPECT_EQ(r.body(), "{\"available\":false,\"creditsAvailable\":false}\n");
  EXPECT_EQ(r.sentHeader().get("Cache-Control"), "");
  auto [value, ttl] = stored("intro:v2:" + id);
  EXPECT_EQ(value, "{\"available\":false,\"creditsAvailable\":false}");
  // Together with the next line this places the lifetime at an hour, less up to 100 s of test
  // time, and so rules out the day given to found markers.
  EXPECT_GT(ttl, 3500);
  EXPECT_LE(ttl, 3600);
}

TEST_F(IntroTest, EmbyFailuresAreTheEmptyAnswerAndNotKept) {
  fakeEmby.addFault({.method = "GET", .path = itemPath(), .query = chaptersQuery(), .times = 1, .status = 500});
  // This one arrives as a 200 with valid JSON, so it fails in decoding the chapters, whereas the
  // 500 above fails in the request.
  fakeEmby.addFault({.method = "GET", .path = itemPath(), .query = chaptersQuery(), .times = 1, .status = 200,
                     .body = R"({"Chapters":"not a list"})",
                     .contentType = "application/json"});
  // Each fault applies once, so the two rounds meet one each. Had the first failure been stored,
  // the second round would not have reached Emby.
  for (int k = 0; k < 2; ++k) {
    auto r = get("/v1/items/" + id + "/intro");
    EXPECT_EQ(r.code(), 200);
    EXPECT_EQ(r.body(), "{\"available\":false,\"creditsAvailable\":false}\n");
    EXPECT_EQ(stored("intro:v2:" + id).second, -2);
  }
  EXPECT_THAT(log.text(), ::testing::HasSubstr("chapter markers unavailable"));
  // The next request asks Emby again and finds the markers.
  EXPECT_THAT(get("/v1/items/" + id + "/intro").body(),
              ::testing::HasSubstr("\"available\":true"));
  // Two failed reads and the one that succeeded.
  EXPECT_EQ(chapterReads().size(), 3u);
}

TEST_F(IntroTest, AnUnreadableCachedValueIsAMiss) {
  // The value is valid JSON but not an object, so it passes the parser and is turned down by the
  // shape check in decodeIntroResponse.
  ASSERT_TRUE(redisClient().command(ctx, {"SET", "intro:v2:" + id, "[1,2]"}).has_value());
  EXPECT_THAT(get("/v1/items/" + id + "/intro").body(),
              ::testing::HasSubstr("\"startMs\":60000"));
  EXPECT_EQ(chapterReads().size(), 1u);
}

TEST_F(IntroTest, AViewerEmbyHidesTheItemFromGetsNoMarkersFromTheSharedCache) {
  ASSERT_THAT(get("/v1/items/" + id + "/intro").body(), ::testing::HasSubstr("\"available\":true"));
  fakeEmby.hideFromUser("bob", id);
  signInAs("tok-bob", "bob");
  auto r = getAs("tok-bob", "/v1/items/" + id + "/intro");
  EXPECT_EQ(r.code(), 200);
  EXPECT_EQ(r.body(), "{\"available\":false,\"creditsAvailable\":false}\n");
  // The entry still holds the markers, so the empty answer bob received was not written over what
  // other viewers share.
  EXPECT_THAT(stored("intro:v2:" + id).first, ::testing::HasSubstr("\"startMs\":60000"));
}

}  // namespace
}  // namespace halvo::api::testing
