// GET and PUT /v1/notifications (with the "show-return" notices they file) and
// POST /v1/notifications/{id}/{read|dismiss}.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/requests/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::FakeSonarrEpisode;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// The fixture for the notification routes. A return notice needs two halves, a followed show in
// the store and a series with a coming episode in the fake Sonarr, and showAiring seeds both. The
// tests then compare the answer with the rows in the database, since a dismissed notice leaves the
// first but not the second.
class NotificationsTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // A skip or fatal failure in the base set-up returns only from that function, so it has to be
    // checked again here before going on.
    if (IsSkipped() || HasFatalFailure()) return;
    fakeSonarr.clear();
  }
  // A followed show whose Sonarr series next airs `ahead` from now.
  void showAiring(std::int64_t n, std::string title, platform::Duration ahead) {
    // The numbers follow from n: 1 gives series 1, tvdb id 70001, episode 10 and item "emby-1".
    // The followed show is saved without a tvdb id, so the title is what links it to its series.
    fakeSonarr.addSeries({.id = n, .tvdbId = 70000 + n, .title = title});
    fakeSonarr.addEpisode(FakeSonarrEpisode{.id = n * 10, .seriesId = n, .season = 2, .number = 1,
                                            .airs = start.add(ahead)});
    ASSERT_TRUE(store->SaveUserShow(ctx, "u-1", {.ItemID = "emby-" + std::to_string(n),
                                                 .Title = title}));
  }
  // The listed notifications as "<item> <message>".
  std::vector<std::string> messages(const std::string& body) {
    auto doc = platform::json::parse(body);
    EXPECT_TRUE(doc) << body;
    std::vector<std::string> out;
    // The array must be there, even if empty, since the result of find is used unchecked. A
    // notification without an item id gives its message alone, with no leading space.
    for (const auto& n : doc->root().find("notifications")->elements()) {
      const auto item = n.find("itemId");
      out.push_back((item ? std::string(*item->asString()) + " " : "") +
                    std::string(*n.find("message")->asString()));
    }
    // Sorted so that the tests don't depend on the order in which the route lists notifications.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string preferences(const std::string& body) {
    // Takes everything from the key to the end of the body, closing braces and newline included,
    // so a comparison also pins that the preferences come last.
    const auto at = body.find("\"preferences\":");
    return at == std::string::npos ? "" : body.substr(at);
  }
  // Counts the rows of all users, dismissed ones included, so it shows whether a pass filed
  // something even when the list hides it.
  std::int64_t filed() { return scalar<std::int64_t>("SELECT count(*) FROM user_notifications"); }
};

TEST_F(NotificationsTest, ReturnNoticesByLeadDays) {
  showAiring(1, "Two Hours", 2h);
  showAiring(2, "Thirty Hours", 30h);
  showAiring(3, "Six And A Half Days", 156h);
  showAiring(4, "Eight Days", 8 * 24h);
  ASSERT_TRUE(store->SaveUserShow(ctx, "u-1", {.ItemID = "emby-9", .Title = "Not In Sonarr"}));

  auto rec = call("GET", "/v1/notifications");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  EXPECT_EQ(messages(rec.body()),
            (std::vector<std::string>{"emby-1 Two Hours returns tomorrow.",
                                      "emby-2 Thirty Hours returns in 2 days.",
                                      "emby-3 Six And A Half Days returns next week."}));
  EXPECT_EQ(preferences(rec.body()),
            "\"preferences\":{\"enabled\":true,\"showReturnAlerts\":true,\"leadDays\":7}}\n");
  // The id and the creation time differ from run to run, so the rest of the object is matched in
  // pieces around them.
  EXPECT_THAT(rec.body(), HasSubstr(R"({"id":)"));
  EXPECT_THAT(rec.body(), HasSubstr(R"("kind":"show-return","itemId":"emby-1",)"
                                    R"("title":"New episode coming","message":"Two Hours returns )"
                                    R"(tomorrow.","eventAt":"2026-03-13T22:00:00Z","createdAt":")"));
  // The key ends in the airing's date, not today's: the clock starts at 2026-03-13T20:00Z, and 30
  // hours later it is 02:00 on the 15th.
  EXPECT_EQ(scalar<std::string>("SELECT source_key FROM user_notifications WHERE item_id = 'emby-2'"),
            "show-return:emby-2:2026-03-15");

  // Read again: nothing new; a dismissed one does not come back.
  const auto id = scalar<std::int64_t>("SELECT id FROM user_notifications WHERE item_id = 'emby-1'");
  EXPECT_EQ(call("POST", "/v1/notifications/" + std::to_string(id) + "/dismiss").status(), 204);
  auto again = call("GET", "/v1/notifications");
  EXPECT_EQ(messages(again.body()),
            (std::vector<std::string>{"emby-2 Thirty Hours returns in 2 days.",
                                      "emby-3 Six And A Half Days returns next week."}));
  // Still three rows: the dismissed one stays in the table, and the second pass found its source
  // key there instead of adding a fourth.
  EXPECT_EQ(filed(), 3);
}

TEST_F(NotificationsTest, SettingsDecideWhatIsFiled) {
  showAiring(1, "Soon", 2h);
  // Lead days 0: stored as 1, answered as sent, and this pass files nothing.
  auto zero = call("PUT", "/v1/notifications", R"({"leadDays":0})");
  ASSERT_EQ(zero.status(), 200) << zero.body();
  EXPECT_EQ(preferences(zero.body()),
            "\"preferences\":{\"enabled\":true,\"showReturnAlerts\":true,\"leadDays\":0}}\n");
  EXPECT_EQ(filed(), 0);
  auto next = call("GET", "/v1/notifications");
  EXPECT_EQ(preferences(next.body()),
            "\"preferences\":{\"enabled\":true,\"showReturnAlerts\":true,\"leadDays\":1}}\n");
  // The GET works with the stored 1, and an airing 2 hours away counts as one day, so it is now
  // within the lead.
  EXPECT_EQ(filed(), 1);

  // Off: nothing new is filed, what was filed is still listed. A member left out keeps its value.
  showAiring(2, "Later", 3h);
  // The earlier passes left the series catalogue in Redis. Without dropping it the new series
  // would go unseen, and the PUT below would file nothing for the wrong reason.
  ASSERT_TRUE(redisClient().del(ctx, std::vector<std::string>{"sonarr:series:v1"}));
  auto off = call("PUT", "/v1/notifications", R"({"enabled":false})");
  ASSERT_EQ(off.status(), 200);
  EXPECT_EQ(preferences(off.body()),
            "\"preferences\":{\"enabled\":false,\"showReturnAlerts\":true,\"leadDays\":1}}\n");
  EXPECT_EQ(messages(off.body()), std::vector<std::string>{"emby-1 Soon returns tomorrow."});
  auto onAgain = call("PUT", "/v1/notifications", R"({"enabled":true,"leadDays":90})");
  EXPECT_EQ(messages(onAgain.body()).size(), 2u);
  // The 90 sent is stored as 30, the upper bound. Both shows air within hours, so both are listed.
  EXPECT_EQ(scalar<std::int64_t>("SELECT lead_days FROM user_notification_preferences"), 30);
  // The largest lead days still give a horizon (kept at a century) and a clamped row.
  auto huge = call("PUT", "/v1/notifications", R"({"leadDays":9223372036854775807})");
  EXPECT_EQ(huge.status(), 200);
  EXPECT_EQ(messages(huge.body()).size(), 2u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT lead_days FROM user_notification_preferences"), 30);

  struct Case {
    std::string name, body;
  };
  // The last body is well-formed JSON padded with 70000 spaces to 70014 bytes, above the limit of
  // 65536, so its size is the one reason to refuse it.
  const std::vector<Case> refused = {
      {"an unknown member", R"({"leadDays":3,"foo":1})"},
      {"a wrong type", R"({"enabled":"yes"})"},
      {"a fraction", R"({"leadDays":1.5})"},
      {"empty", ""},
      {"over 64 KiB", R"({"leadDays":3)" + std::string(70000, ' ') + "}"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto rec = call("PUT", "/v1/notifications", c.body);
    EXPECT_EQ(rec.status(), 400);
    EXPECT_EQ(rec.body(), testing::errorBody("invalid request"));
  }
  // Two of the refused bodies carry leadDays 3, so a 30 here shows that nothing of a refused body
  // was saved.
  EXPECT_EQ(scalar<std::int64_t>("SELECT lead_days FROM user_notification_preferences"), 30);
  EXPECT_THAT(errorLines(), IsEmpty());
}

TEST_F(NotificationsTest, WithoutSonarrNothingIsFiled) {
  // The show is due within the default lead, so an empty list can be put down to the absent Sonarr
  // client and not to the lead days.
  showAiring(1, "Soon", 2h);
  withSonarr = false;
  rebuild();
  auto rec = call("GET", "/v1/notifications");
  ASSERT_EQ(rec.status(), 200);
  // The 19 characters are the opening brace, the quoted key, the colon and the two brackets, so
  // the array is known to be empty.
  EXPECT_EQ(rec.body().substr(0, 19), "{\"notifications\":[]");
  EXPECT_EQ(filed(), 0);
}

TEST_F(NotificationsTest, ReadAndDismiss) {
  signInSecondViewer();
  // One row for each of two viewers, filed directly with no item and no event time, so no Sonarr
  // series is involved.
  ASSERT_TRUE(store->UpsertNotification(ctx, "u-1", "a", "show-added", "", "Show added", "m", std::nullopt));
  ASSERT_TRUE(store->UpsertNotification(ctx, "u-2", "b", "show-added", "", "Show added", "m", std::nullopt));
  const auto mine = scalar<std::int64_t>("SELECT id FROM user_notifications WHERE emby_user_id = 'u-1'");
  const auto theirs = scalar<std::int64_t>("SELECT id FROM user_notifications WHERE emby_user_id = 'u-2'");
  const std::string own = "/v1/notifications/" + std::to_string(mine);

  struct Case {
    std::string target;
    int status;
    std::string error;
  };
  // "abc/archive" is wrong twice and answers for the id, which pins the order of the checks. The
  // twenty-digit id doesn't fit in 64 bits. Another viewer's id answers 204 exactly like 424242,
  // an id nobody has, so the status doesn't tell them apart.
  const std::vector<Case> cases = {
      {"/v1/notifications/abc/read", 400, "invalid notification id"},
      {"/v1/notifications/0/read", 400, "invalid notification id"},
      {"/v1/notifications/-5/dismiss", 400, "invalid notification id"},
      {"/v1/notifications/99999999999999999999/read", 400, "invalid notification id"},
      {"/v1/notifications/abc/archive", 400, "invalid notification id"},
      {own + "/archive", 404, "unknown notification action"},
      {"/v1/notifications/" + std::to_string(theirs) + "/read", 204, ""},
      {"/v1/notifications/" + std::to_string(theirs) + "/dismiss", 204, ""},
      {"/v1/notifications/424242/dismiss", 204, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = call("POST", c.target);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), c.error.empty() ? "" : testing::errorBody(c.error));
  }
  // Despite the 204s, no row of either viewer was marked by the cases above.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_notifications WHERE read_at IS NOT NULL "
                                 "OR dismissed_at IS NOT NULL"),
            0);

  ASSERT_EQ(call("POST", own + "/read").status(), 204);
  // Moves the first reading back a day, so that a second read that wrote the time again would show
  // as a clear difference, however close together the two calls are.
  exec("UPDATE user_notifications SET read_at = read_at - interval '1 day' WHERE emby_user_id = 'u-1'");
  const auto firstRead = scalar<std::string>("SELECT read_at::text FROM user_notifications WHERE emby_user_id = 'u-1'");
  ASSERT_EQ(call("POST", own + "/read").status(), 204);
  EXPECT_EQ(scalar<std::string>("SELECT read_at::text FROM user_notifications WHERE emby_user_id = 'u-1'"),
            firstRead);
  EXPECT_THAT(call("GET", "/v1/notifications").body(), HasSubstr("\"readAt\":"));
  ASSERT_EQ(call("POST", own + "/dismiss").status(), 204);
  EXPECT_EQ(call("GET", "/v1/notifications").body().substr(0, 19), "{\"notifications\":[]");
  // Another viewer's notification is untouched.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_notifications WHERE emby_user_id = 'u-2' "
                                 "AND read_at IS NULL AND dismissed_at IS NULL"),
            1);
  EXPECT_THAT(errorLines(), IsEmpty());
}

}  // namespace
}  // namespace halvo::api
