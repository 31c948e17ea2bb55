// The published alerts in Redis, the status list, the deployment and import announcements, and
// the Emby reachability watcher's announcements, against real Redis and the stand-ins.
#include "api/alerts/alerts_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/requests/test_support.h"
#include "api/status/status_area.h"
#include "library/syncer.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::FakeSonarrEpisode;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

// Publishes alerts straight through the area, then checks both what Redis holds and what GET
// /v1/status serves, which differ because expired entries stay stored and the status shows fewer.
// Tests move the fixture's clock with setNow rather than wait, so expiry can be checked to the
// minute; a key's time to live still runs in Redis's own time. The outage test is the exception,
// with a real watcher thread that has to be cancelled before it is joined. Changes to the
// configuration count only after rebuild().
alerts::ClientAlert alert(std::string id, const platform::Time& at) {
  return alerts::ClientAlert{.ID = std::move(id), .Kind = "k", .Title = "t", .Message = "m",
                             .AiredAt = at.utc().formatRFC3339()};
}

class AlertsTest : public testing::FeatureTest {
 protected:
  // The ids of the alerts GET /v1/status serves.
  std::vector<std::string> statusAlerts() {
    auto rec = call("GET", "/v1/status");
    EXPECT_EQ(rec.status(), 200);
    auto doc = platform::json::parse(rec.body());
    std::vector<std::string> out;
    for (const auto& a : doc->root().find("alerts")->elements()) {
      out.push_back(std::string(*a.find("id")->asString()));
    }
    return out;
  }
  // Expired entries are included and the stored order is kept, so tests can see what the status
  // leaves out.
  std::vector<std::string> storedIDs() {
    std::vector<std::string> out;
    for (const auto& s : alertsArea->storedAlerts(ctx)) out.push_back(s.Alert.ID);
    return out;
  }
};

TEST_F(AlertsTest, TheDocumentKeepsEightAndTheStatusShowsThree) {
  // Has to be set before rebuild(), which builds the areas from it.
  withSonarr = false;  // no aired-episode alerts here
  rebuild();
  const platform::Time now = start;
  // a1 to a9 are dated one to nine minutes after the start, so the newest is published last. The
  // list is sorted newest first, and the ninth entry pushes out a1, the oldest.
  for (int i = 1; i <= 9; ++i) {
    alertsArea->publishAlert(ctx, alert("a" + std::to_string(i), now.add(std::chrono::minutes(i))), 1h);
  }
  EXPECT_THAT(storedIDs(), ElementsAre("a9", "a8", "a7", "a6", "a5", "a4", "a3", "a2"));
  // The status takes the first three of the stored order.
  EXPECT_THAT(statusAlerts(), ElementsAre("a9", "a8", "a7"));

  // The same id replaces its entry; an empty id or a window of nothing is not stored.
  alertsArea->publishAlert(ctx, alert("a9", now), 1h);
  alertsArea->publishAlert(ctx, alert("", now.add(1h)), 1h);
  alertsArea->publishAlert(ctx, alert("never", now.add(1h)), 0s);
  // The new a9 is dated at the start, earlier than a2's two minutes, so it moves from the front to
  // the back. That shows the old entry was replaced and the list sorted again.
  EXPECT_THAT(storedIDs(), ElementsAre("a8", "a7", "a6", "a5", "a4", "a3", "a2", "a9"));

  // An expired entry stays in Redis until the next publication, but is never served.
  setNow(now.add(59min));
  // Dated two hours ahead, it goes to the front and a9, now the oldest of nine, drops out. Its ten
  // minutes run from minute 59 to minute 69, past the hour the others were given.
  alertsArea->publishAlert(ctx, alert("short", now.add(2h)), 10min);
  EXPECT_THAT(storedIDs(), ElementsAre("short", "a8", "a7", "a6", "a5", "a4", "a3", "a2"));
  setNow(now.add(62min));  // every "a" expired a minute ago
  EXPECT_THAT(statusAlerts(), ElementsAre("short"));
  // Reading the status removes nothing: the seven expired entries are still stored beside the live
  // one.
  EXPECT_EQ(storedIDs().size(), 8u);
}

TEST_F(AlertsTest, TheKeyLivesAsLongAsItsLongestEntry) {
  alertsArea->publishAlert(ctx, alert("radarr:1:file:1", start), 3h);
  // With a single entry the key lives twice its window: 3 h gives 6 h, or 21600 seconds.
  EXPECT_EQ(stored("alerts:events:v1").second, 6 * 3600);
  setNow(start.add(5min));
  // Five minutes on, the import alert has 3 h - 5 min = 10500 seconds left, far more than the 1200
  // that twice this window would give.
  alertsArea->publishAlert(ctx, alert("emby:down:1", start.add(5min)), 10min);
  // Twice ten minutes would cut the import alert short; the document lives until it expires.
  const auto ttl = stored("alerts:events:v1").second;
  // Redis counts down in real time between the write and this read, so up to five seconds may be
  // missing: more than 10495 and at most 10500.
  EXPECT_GT(ttl, 3 * 3600 - 5 * 60 - 5);
  EXPECT_LE(ttl, 3 * 3600 - 5 * 60);
  setNow(start.add(2h));
  // Two hours in, the outage alert is long expired, but the import alert has an hour left and must
  // not have gone with it.
  EXPECT_THAT(statusAlerts(), Contains("radarr:1:file:1"));
}

TEST_F(AlertsTest, AiredEpisodesJoinThePublishedAlerts) {
  // Sets how far back an episode may have aired; the episodes below are placed around this edge.
  cfg.SonarrAlertWindow = 3h;
  rebuild();
  fakeSonarr.clear();
  fakeSonarr.addSeries({.id = 1, .tvdbId = 81001, .title = "Night Desk"});
  // `ago` is counted back from the start, so a negative value places the episode in the future.
  const auto episode = [&](std::int64_t id, platform::Duration ago, bool grabbed, bool hasFile) {
    fakeSonarr.addEpisode(FakeSonarrEpisode{.id = id, .seriesId = 1, .season = 2, .number = id,
                                            .title = "Chapter " + std::to_string(id),
                                            .airs = start.add(-ago), .hasFile = hasFile,
                                            .grabbed = grabbed});
  };
  episode(1, 2h, false, false);         // awaiting
  episode(2, 1h, true, false);          // downloading
  episode(3, 30min, false, true);       // already imported: no alert
  episode(4, -30min, false, false);     // still to come
  episode(5, 3h + 1s, false, false);    // a second too early
  alertsArea->publishAlert(ctx, alert("deploy:now", start), 20min);
  // A default time sorts behind real dates, so this alert isn't among the three served, although
  // it is stored and live.
  alertsArea->publishAlert(ctx, alert("undated", platform::Time()), 20min);

  auto rec = call("GET", "/v1/status");
  ASSERT_EQ(rec.status(), 200);
  // One long substring pins the order as well as the fields: the deployment at the start, then the
  // episode of an hour ago, then that of two hours ago. The start is 20:00 UTC, so 19:00 UTC reads
  // as 8:00 AM at +13:00. The first alert has no label or item id, and those keys are left out
  // rather than sent empty. The dash stands in a plain literal because a raw string would not turn
  // the escape into a character.
  EXPECT_THAT(rec.body(),
              HasSubstr(R"("alerts":[{"id":"deploy:now","kind":"k","title":"t","message":"m",)"
                        R"("airedAt":"2026-03-13T20:00:00Z"},)"
                        R"({"id":"sonarr:1:2:aired","kind":"sonarr-aired","label":"JUST AIRED",)"
                        R"("title":"Night Desk","message":"S02E02 )"
                        "\u2014"
                        R"( Chapter 2 aired at 8:00 AM and is downloading now.",)"
                        R"("itemId":"sonarr:1:2","imageTag":"sonarr",)"
                        R"("airedAt":"2026-03-14T08:00:00+13:00"},)"
                        R"({"id":"sonarr:1:1:aired",)"));

  // While maintenance is on the status serves none.
  gateway->maintenance().set({.Enabled = true});
  // The alerts are still stored and in date; maintenance alone empties the list, and the "alerts"
  // member stays present as an empty array.
  EXPECT_THAT(statusAlerts(), IsEmpty());
}

TEST_F(AlertsTest, DeploymentAndImportAnnouncements) {
  auto rec = admin("POST", "/admin/api/deployment-alert");
  ASSERT_EQ(rec.status(), 202);
  EXPECT_EQ(rec.body(),
            R"({"status":"announced","title":"Halvo server in deployment mode",)"
            R"("message":"New update coming will be available soon."})"
            "\n");
  // The component shows that the handler logs through the request's logger and not the area's own.
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN  deployment announced to clients"),
                                          HasSubstr("component=admin"),
                                          HasSubstr("window=20m0s"))));
  // The id ends in the Unix seconds of the fixture's clock, so two announcements in the same
  // second share one entry.
  EXPECT_THAT(storedIDs(), ElementsAre("deploy:1773432000"));

  struct Case {
    std::int64_t changed, removed;
    std::string title;
  };
  // An empty title means no announcement is expected. The removed count doesn't show in the text:
  // 12 changed and 3 removed still reads 12.
  const std::vector<Case> cases = {{1, 0, "1 title added or updated"},
                                   {12, 3, "12 titles added or updated"},
                                   {0, 5, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.changed);
    // Each case starts without a document. The clock stands still, so the ids are equal and a
    // leftover alert could pass for the new one.
    ASSERT_TRUE(redisClient().del(ctx, std::vector<std::string>{"alerts:events:v1"}));
    // Called on the status area, while the result is read from the alerts area, so the hand-over
    // between the two is covered too.
    statusArea->AnnounceLibrarySync(ctx, library::Result{.Changed = c.changed, .Removed = c.removed});
    const auto stored = alertsArea->storedAlerts(ctx);
    if (c.title.empty()) {
      EXPECT_TRUE(stored.empty());
      continue;
    }
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].Alert.ID, "library:1773432000");
    EXPECT_EQ(stored[0].Alert.Title, c.title);
    // The 30-minute window is counted from the clock at the time of publishing.
    EXPECT_EQ(stored[0].ExpiresAt.unixSeconds(), start.add(30min).unixSeconds());
  }

  // Without Redis nothing can be announced.
  auto bare = testing::wholeApi(cfg, Deps{.Store = &*store, .Log = log.logger()});
  auto refused = testing::serve(bare->handler(), "POST", "/admin/api/deployment-alert",
                       {{"Authorization", "Bearer admin-secret"}});
  EXPECT_EQ(refused.status(), 503);
  EXPECT_EQ(refused.body(), testing::errorBody("alerts are unavailable without Redis"));
}

// The status area's reachability watcher publishes through the alerts area.
class ReachabilityAlertsTest : public testing::EmbyApiTest {};

TEST_F(ReachabilityAlertsTest, AnOutageIsAnnouncedAtTheThirdFailureAndTheRecoveryOnce) {
  // Polls every 5 ms for up to 4000 rounds, about 20 seconds, and asks once more at the end, so a
  // slow machine gets time and a quick one doesn't wait.
  const auto waitFor = [&](auto pred) {
    for (int i = 0; i < 4000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
    return pred();
  };
  // Reads the published alerts directly rather than through the status, whose limit of three has
  // no part here.
  const auto kinds = [&] {
    std::vector<std::string> out;
    for (const auto& a : alertsArea->publishedAlerts(ctx)) out.push_back(a.Kind + " " + a.Label);
    return out;
  };
  // Two failures then successes: the state turned unreachable, nothing was announced.
  fakeEmby.addFault({.path = "/System/Info/Public", .times = 2, .status = 503});
  {
    auto scope = ctx.withCancel();
    std::thread watcher([&] { statusArea->WatchEmbyReachability(scope, 10ms); });
    EXPECT_TRUE(waitFor([&] {
      // Two failed calls and two good ones: by then the watcher has seen the recovery, so an
      // announcement made too early would already be published.
      return fakeEmby.requests("GET", "/System/Info/Public").size() >= 4;
    }));
    // The watcher runs until its context is cancelled; a join before that would wait for ever.
    scope.cancel();
    watcher.join();
  }
  EXPECT_THAT(kinds(), IsEmpty());

  // Ten failures announce once; the next success says so.
  fakeEmby.addFault({.path = "/System/Info/Public", .times = 10, .status = 503});
  fakeEmby.clearRequests();
  auto scope = ctx.withCancel();
  std::thread watcher([&] { statusArea->WatchEmbyReachability(scope, 10ms); });
  // Waits for both alerts, because the recovery can only be announced after the ten faults are
  // used up.
  EXPECT_TRUE(waitFor([&] { return kinds().size() == 2; }));
  scope.cancel();
  watcher.join();
  // Unordered, since the test is about which alerts exist and not about their place in the list.
  EXPECT_THAT(kinds(), UnorderedElementsAre("server-unreachable SERVER NOT RESPONDING",
                                            "server-restored SERVER BACK ONLINE"));
  const auto lines = log.lines();
  // The log covers both runs of the watcher, so a count of one shows that the two-failure run
  // announced nothing and that the later failures of the long outage didn't repeat it.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("emby unreachable, announcing") != std::string::npos;
                          }),
            1);
}

}  // namespace
}  // namespace halvo::api
