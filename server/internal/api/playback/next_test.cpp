// GET /v1/items/{id}/next against the stand-in Emby.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/playback/playback_area.h"
#include "api/playback/test_support.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;

// Adds one series and its episodes to the playback fixture, so each test can name an ending
// episode by its index.
class NextEpisode : public testing::PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The first series' episodes in their order.
    series = fakeEmby.ids("Series").at(0);
    episodes = episodesOf(series);
    // One test starts at episodes[1] and expects episodes[2], so fewer than three would index past
    // the end.
    ASSERT_GE(episodes.size(), 3u);
  }

  std::string series;
  std::vector<std::string> episodes;
};

TEST_F(NextEpisode, TheFollowingEpisodeResolvedForPlayback) {
  auto rec = get("/v1/items/" + episodes[0] + "/next");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  const std::string next = episodes[1];
  EXPECT_EQ(*doc.root().find("item")->find("Id")->asString(), next);
  EXPECT_EQ(text(doc, "title"),
            itemMember(next, "SeriesName") + " \u2013 " + itemMember(next, "Name"));
  EXPECT_FALSE(text(doc, "url").empty());
  // The prefix shows that the source came from PlaybackInfo; the fallback would report the bare
  // item id.
  EXPECT_EQ(text(doc, "mediaSourceId"), "mediasource_" + next);
  EXPECT_FALSE(text(doc, "playMethod").empty());
  EXPECT_EQ(flag(doc, "subtitlesEnabled"), true);
  EXPECT_TRUE(doc.root().find("resumePositionMs").has_value());
  // These two members are part of the playback answer only, and the next-episode answer must not
  // carry them.
  EXPECT_EQ(doc.root().find("prerollEnabled"), std::nullopt);
  EXPECT_EQ(doc.root().find("subtitleFixAvailable"), std::nullopt);
  // The title must be stored under the new episode's id, exactly as it was sent.
  EXPECT_EQ(playbackArea->playbackTitles().name(next), text(doc, "title"));
  EXPECT_THAT(log.text(), HasSubstr("next episode resolved"));

  // The ending item was read for its series, then its neighbours were asked for.
  auto item = fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + episodes[0]);
  ASSERT_EQ(item.size(), 1u);
  EXPECT_EQ(item[0].query.get("Fields"), "SeriesId");
  auto adjacent = fakeEmby.requests("GET", "/Shows/" + series + "/Episodes");
  ASSERT_EQ(adjacent.size(), 1u);
  EXPECT_EQ(adjacent[0].query.get("AdjacentTo"), episodes[0]);
  EXPECT_EQ(adjacent[0].query.get("EnableImageTypes"), "Primary,Thumb");
  // Shows that the neighbours were asked for as the signed-in viewer.
  EXPECT_EQ(adjacent[0].query.get("UserId"), viewer.EmbyUserID);
}

// The same episode is asked for twice and its item reads are counted: none after the first
// request, one after the second.
TEST_F(NextEpisode, AGivenSeriesSkipsTheItemReadButBlankDoesNot) {
  auto rec = get("/v1/items/" + episodes[1] + "/next?seriesId=" + series);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(*body(rec).root().find("item")->find("Id")->asString(), episodes[2]);
  EXPECT_TRUE(
      fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + episodes[1]).empty());

  // Two encoded spaces trim to nothing, so the series has to come from the item again.
  rec = get("/v1/items/" + episodes[1] + "/next?seriesId=%20%20");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(
      fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + episodes[1]).size(), 1u);
}

// Covers three ways to a 404: the last episode, an item without a series, and an item missing from
// the neighbour list.
TEST_F(NextEpisode, NothingFollows) {
  auto rec = get("/v1/items/" + episodes.back() + "/next");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"no episode follows this one\"}\n");

  // A movie has no SeriesId, so the handler stops before asking for neighbours, and the message
  // differs.
  rec = get("/v1/items/" + fakeEmby.ids("Movie").at(0) + "/next");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"this item is not part of a series\"}\n");

  // An id Emby does not list among the neighbours.
  rec = get("/v1/items/" + episodes[0] + "/next?seriesId=" + fakeEmby.ids("Series").at(1));
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"no episode follows this one\"}\n");
}

TEST_F(NextEpisode, AFollowingEpisodeWithoutSeriesNameIsTitledByItsName) {
  // A fault with status 200 plants a fixed episode list. The path id "a" matches its first entry,
  // so "b" is the successor, and neither entry has a SeriesName.
  fakeEmby.addFault(
      {.path = "/Shows/" + series + "/Episodes", .status = 200,
       .body = R"({"Items":[{"Id":"a","Name":"One"},{"Id":"b","Name":"Two"}],"TotalRecordCount":2})",
       .contentType = "application/json"});
  auto rec = get("/v1/items/a/next?seriesId=" + series);
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  EXPECT_EQ(text(doc, "title"), "Two");
  // The item must be passed on exactly as Emby wrote it, not encoded anew from the summary.
  EXPECT_EQ(doc.root().find("item")->raw(), R"({"Id":"b","Name":"Two"})");
  // Emby knows no "b": its PlaybackInfo fails and the static stream plays.
  EXPECT_EQ(text(doc, "playMethod"), "DirectPlay");
  // With no PlaybackInfo answer, playbackSubtitles keeps the item id as the media source.
  EXPECT_EQ(text(doc, "mediaSourceId"), "b");
}

// A rate limit keeps its status and Retry-After, while a server error becomes 502 with the
// handler's own message. The given seriesId makes the episode list the first Emby call, so that is
// the one that fails.
TEST_F(NextEpisode, EmbyFailures) {
  fakeEmby.addFault({.path = "/Shows/" + series + "/Episodes", .status = 429, .retryAfter = "7"});
  auto rec = get("/v1/items/" + episodes[0] + "/next?seriesId=" + series);
  EXPECT_EQ(rec.code(), 429);
  EXPECT_EQ(rec.header().get("Retry-After"), "7");
  fakeEmby.addFault({.path = "/Shows/" + series + "/Episodes", .status = 500});
  rec = get("/v1/items/" + episodes[0] + "/next?seriesId=" + series);
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not load the next episode\"}\n");
}

}  // namespace
}  // namespace halvo::api
