// POST /v1/playback/{phase} against the stand-in Emby and Sonarr, PostgreSQL and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/playback/playback_area.h"
#include "api/playback/test_support.h"
#include "cache/cache.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class PlaybackReports : public testing::PlaybackTest {
 protected:
  void SetUp() override {
    PlaybackTest::SetUp();
    // A skip or a fatal assertion in the base set-up only returns from that function, so it is
    // checked again before the fakes are used.
    if (IsSkipped() || HasFatalFailure()) return;
    series = fakeEmby.ids("Series").at(0);
    const std::vector<std::string> all = episodesOf(series);
    ASSERT_FALSE(all.empty());
    episode = all.front();
    seriesName = itemMember(series, "Name");
    fakeSonarr.addSeries({.id = 7,
                          .tvdbId = 700,
                          .title = seriesName,
                          .year = std::stoll(itemMember(series, "ProductionYear")),
                          .status = "continuing"});
  }

  platform::http::ResponseRecorder report(std::string_view phase, std::string body) {
    return post("/v1/playback/" + std::string(phase), std::move(body));
  }
  // A report of the episode at `percent` of a 1,000,000 ms run.
  std::string at(int percent) {
    // With a run of 1,000,000 ms, one percent is 10,000 ms: at(60) reports position 600,000.
    return R"({"itemId":")" + episode + R"(","positionMs":)" + std::to_string(percent * 10000) +
           R"(,"durationMs":1000000,"playMethod":"DirectPlay","playSessionId":"ps-1"})";
  }
  // SQL takes no bound parameter for a table name, so it is joined into the text; the tests pass
  // literals.
  std::int64_t count(std::string_view table) {
    return scalar<std::int64_t>("SELECT count(*) FROM " + std::string(table));
  }

  std::string series, episode, seriesName;
};

TEST_F(PlaybackReports, EachPhaseReachesEmbyAsTheViewer) {
  // The title is put in the memory beforehand, so the log check below can tell that the report
  // took it from there.
  playbackArea->playbackTitles().remember(episode, "Remembered Title");
  const std::pair<const char*, const char*> phases[] = {
      {"started", "/Sessions/Playing"},
      {"progress", "/Sessions/Playing/Progress"},
      {"stopped", "/Sessions/Playing/Stopped"}};
  for (auto [phase, path] : phases) {
    // One body serves all three phases and carries the odd input too: a negative position, which
    // must reach Emby as 0 ticks, and an unknown member, which must not make the report fail.
    auto rec = report(phase, R"({"itemId":")" + episode +
                                 R"(","positionMs":-5,"isPaused":true,"mediaSourceId":"ms",)"
                                 R"("playSessionId":"ps","playMethod":"Transcode",)"
                                 R"("eventName":"pause","unknown":1})");
    ASSERT_EQ(rec.code(), 200) << phase << rec.body();
    EXPECT_EQ(rec.body(), "{}\n");
    auto sent = fakeEmby.requests("POST", path);
    ASSERT_EQ(sent.size(), 1u) << phase;
    EXPECT_EQ(sent[0].token(), viewer.EmbyToken);
    EXPECT_EQ(sent[0].header.get("Content-Type"), "application/json");
    // The event name is passed on for progress alone, although the same body names it in each
    // phase. The whole body is compared as text, so the order of its members counts as well.
    const std::string event = std::string_view(phase) == "progress" ? R"("EventName":"pause",)" : "";
    EXPECT_EQ(sent[0].body, R"({"CanSeek":true,)" + event +
                                R"("IsMuted":false,"IsPaused":true,"ItemId":")" + episode +
                                R"(","MediaSourceId":"ms","PlayMethod":"Transcode",)"
                                R"("PlaySessionId":"ps","PositionTicks":0})");
  }
  EXPECT_THAT(log.text(), HasSubstr("playback started"));
  EXPECT_THAT(log.text(), HasSubstr("title=\"Remembered Title\""));
  EXPECT_THAT(log.text(), HasSubstr("playback stopped"));
}

TEST_F(PlaybackReports, BadReportsAreRefused) {
  struct Case {
    std::string phase, body;
    int status;
    std::string error;
  };
  // The phase is matched by exact case, so "Started" is as unknown as "paused". The padded body is
  // well-formed JSON and unknown members are accepted, which leaves its length as the reason it is
  // refused.
  const Case cases[] = {
      {"paused", at(10), 404, "unknown playback phase"},
      {"Started", at(10), 404, "unknown playback phase"},
      {"started", R"({"positionMs":1})", 400, "itemId is required"},
      {"started", "{\"itemId\":", 400, "malformed request body"},
      {"started", R"({"itemId":"x","positionMs":"1"})", 400, "malformed request body"},
      {"started", R"({"itemId":"x","pad":")" + std::string(4096, 'a') + "\"}", 400,
       "malformed request body"},
  };
  for (const Case& c : cases) {
    auto rec = report(c.phase, c.body);
    EXPECT_EQ(rec.code(), c.status) << c.phase << " " << c.body.substr(0, 40);
    EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n");
  }
  // The refused "started" reports must stop at the gateway, before Emby is asked.
  EXPECT_TRUE(fakeEmby.requests("POST", "/Sessions/Playing").empty());
}

TEST_F(PlaybackReports, OnlyARefusedStopIsAnError) {
  // A page stored under the viewer's own key serves as a marker: it shows which reports clear the
  // viewer's cache.
  const std::string key = cache::UserKey(viewer.EmbyUserID, "home");
  ASSERT_TRUE(cache->Set(ctx, key, "page", std::chrono::minutes(1)).has_value());

  // Emby refusing a progress report is only logged; the television still gets 200.
  fakeEmby.addFault({.path = "/Sessions/Playing/Progress", .status = 500, .body = "down"});
  auto rec = report("progress", at(70));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_THAT(log.text(), HasSubstr("playback report failed"));

  fakeEmby.addFault({.path = "/Sessions/Playing/Stopped", .status = 500, .body = "down"});
  rec = report("stopped", at(70));
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not report playback stopped\"}\n");
  // The pages stay, and nothing was followed on a failed stop.
  EXPECT_TRUE(cache->Get(ctx, key).has_value());
  EXPECT_EQ(count("user_shows"), 1);  // the accepted progress report past half way followed

  // A 401 gets its own message, apart from the general one for a stop Emby could not take.
  fakeEmby.addFault({.path = "/Sessions/Playing/Stopped", .status = 401});
  EXPECT_EQ(report("stopped", at(70)).body(), "{\"error\":\"emby rejected the session\"}\n");

  // Both stop faults have been used up by the two stops before, so this one is accepted.
  rec = report("stopped", at(70));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_FALSE(cache->Get(ctx, key).has_value());  // a stop clears the viewer's pages
}

TEST_F(PlaybackReports, PastHalfOfAContinuingShowFollowsItOnce) {
  // 400,000 of 1,000,000 ms is short of half, so even an accepted stop follows nothing.
  auto rec = report("stopped", at(40));
  EXPECT_EQ(rec.body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 0);

  rec = report("started", at(90));  // a start never follows
  EXPECT_EQ(rec.body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 0);

  // The first stop past half way follows the show, and this is the one answer that names it.
  rec = report("stopped", at(60));
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"autoFollowedShowTitle\":\"" + seriesName + "\"}\n");
  auto shows = store->UserShows(ctx, viewer.EmbyUserID);
  ASSERT_TRUE(shows.has_value());
  ASSERT_EQ(shows->size(), 1u);
  EXPECT_EQ(shows->at(0).ItemID, series);
  EXPECT_EQ(shows->at(0).Title, seriesName);
  EXPECT_EQ(shows->at(0).Year, std::stoi(itemMember(series, "ProductionYear")));
  EXPECT_FALSE(shows->at(0).ImageTag.empty());
  auto notes = store->UserNotifications(ctx, viewer.EmbyUserID);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ(notes->at(0).Kind, "auto-follow");
  EXPECT_EQ(notes->at(0).ItemID, series);
  EXPECT_EQ(notes->at(0).Title, "Added to My Shows");
  EXPECT_EQ(notes->at(0).Message,
            seriesName + " was added because you started watching it and it is still continuing.");
  // The key is made of the kind and the series, so it is the same for any episode of that series.
  EXPECT_EQ(scalar<std::string>("SELECT source_key FROM user_notifications"),
            "auto-follow:" + series);

  // Later reports past half way find it followed: no second notification, no name.
  EXPECT_EQ(report("progress", at(95)).body(), "{}\n");
  EXPECT_EQ(count("user_notifications"), 1);
  // The series list came from Sonarr once and then from the cache.
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/series").size(), 1u);
}

TEST_F(PlaybackReports, NoFollowForAnEndedShowOrWithoutSonarrOrTheSwitch) {
  fakeSonarr.clear();
  fakeSonarr.addSeries({.id = 7, .title = seriesName, .status = "ended"});
  EXPECT_EQ(report("stopped", at(80)).body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 0);

  // The report above left the ended series in the cached list. Without this delete the next report
  // would read that list again, and the flag would not be what is tested.
  ASSERT_TRUE(cache->Delete(ctx, {"sonarr:series:v1"}).has_value());
  fakeSonarr.clear();
  fakeSonarr.addSeries({.id = 7, .title = seriesName, .status = "Upcoming"});
  setFeatures({{"automatic_my_shows", false}});
  EXPECT_EQ(report("stopped", at(80)).body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 0);

  // deps() reads withSonarr, so the change takes effect only with the rebuild. The empty override
  // list then lifts the flag switched off above, which leaves the absent Sonarr as the reason.
  withSonarr = false;
  rebuild();
  setFeatures({});
  EXPECT_EQ(report("stopped", at(80)).body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 0);
}

TEST_F(PlaybackReports, FollowedWithoutANoticeWhenTheViewerWantsNone) {
  // Only the first value differs between the two preference calls here. With it false the show is
  // still followed, but no notice is stored and the answer names no show.
  ASSERT_TRUE(store->SetNotificationPreferences(ctx, viewer.EmbyUserID, {false, true, 7}).has_value());
  EXPECT_EQ(report("stopped", at(75)).body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 1);
  EXPECT_EQ(count("user_notifications"), 0);

  // The show must be gone before the second half: a row left from the first would give a count of
  // 1 even if nothing were followed.
  exec("TRUNCATE user_shows");
  ASSERT_TRUE(store->SetNotificationPreferences(ctx, viewer.EmbyUserID, {true, true, 7}).has_value());
  setFeatures({{"my_shows_notifications", false}});
  EXPECT_EQ(report("stopped", at(75)).body(), "{}\n");
  EXPECT_EQ(count("user_shows"), 1);
  EXPECT_EQ(count("user_notifications"), 0);
}

TEST_F(PlaybackReports, AFailingSonarrOnlyWarns) {
  // Sonarr serves only the follow step, so its failure must not change the answer to the report
  // itself.
  fakeSonarr.addFault({.path = "/api/v3/series", .status = 500});
  EXPECT_EQ(report("stopped", at(75)).code(), 200);
  EXPECT_THAT(log.text(), HasSubstr("auto-follow Sonarr lookup failed"));
  EXPECT_EQ(count("user_shows"), 0);
  // A movie is no episode: nothing to follow, nothing asked of Sonarr.
  const std::string movie = fakeEmby.ids("Movie").at(0);
  // 900 of 1000 ms is past half, so the position cannot be why nothing is followed.
  auto rec = report("stopped", R"({"itemId":")" + movie + R"(","positionMs":900,"durationMs":1000})");
  EXPECT_EQ(rec.body(), "{}\n");
}

}  // namespace
}  // namespace halvo::api
