// Followed shows, notification settings, notifications and the Sonarr lifecycle history.
#include "store/shows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Shows : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base set-up does not stop this function by itself, so it has
    // to return before running SQL.
    if (IsSkipped() || HasFatalFailure()) return;
    // Clearing the scan marker along with the history makes each test start as if no lifecycle
    // scan had ever run.
    exec("TRUNCATE user_shows, user_notification_preferences, user_notifications, "
         "sonarr_series_status_history, sonarr_lifecycle_scan_state");
  }
  // AddedAt stays the zero time, since saving does not send it to the database.
  static UserShow show(std::string id, std::string title, std::optional<int> year = {},
                       std::string tag = {}) {
    return UserShow{std::move(id), std::move(title), year, std::move(tag), {}};
  }
  void notify(std::string_view user, std::string_view key, std::string_view item = "",
              std::string_view title = "t") {
    ASSERT_TRUE(store->UpsertNotification(ctx, user, key, "auto-follow", item, title, "m", {})
                    .has_value());
  }
  // Gives the titles in listing order, newest first. A failed listing is recorded as a test
  // failure and yields an empty list.
  std::vector<std::string> titles(std::string_view user) {
    std::vector<std::string> out;
    auto list = store->UserNotifications(ctx, user);
    EXPECT_TRUE(list.has_value()) << list.error().message();
    if (list) {
      for (const auto& n : *list) out.push_back(n.Title);
    }
    return out;
  }
  // Looks the row up in the table rather than through the listing, so it finds dismissed
  // notifications too.
  std::int64_t idOf(std::string_view user, std::string_view key) {
    return scalar<std::int64_t>(
        "SELECT id FROM user_notifications WHERE emby_user_id = $1 AND source_key = $2",
        {user, key});
  }
};

TEST_F(Shows, FollowingRefreshesTheTitleButKeepsTheFirstFollowTime) {
  ASSERT_TRUE(store->SaveUserShow(ctx, "u1", show("s1", "Old Title", 2005, "tag1")).has_value());
  // Moves the follow a day back, so that a second save overwriting added_at would show as a time
  // close to now.
  exec("UPDATE user_shows SET added_at = now() - interval '1 day'");
  ASSERT_TRUE(store->SaveUserShow(ctx, "u1", show("s1", "New Title")).has_value());
  auto shows = store->UserShows(ctx, "u1");
  ASSERT_TRUE(shows.has_value());
  ASSERT_EQ(shows->size(), 1u);
  EXPECT_EQ((*shows)[0].Title, "New Title");
  // The second save carried no year, and the stored 2005 is gone: a refresh replaces the details
  // rather than merging them.
  EXPECT_FALSE((*shows)[0].Year.has_value());
  // The follow is about 24 hours old, and the bound of 23 leaves slack for the clocks and the run
  // time.
  EXPECT_GT(Time::now().sub((*shows)[0].AddedAt), std::chrono::hours(23));

  // Following once leaves a followed show alone.
  auto inserted = store->SaveUserShowIfAbsent(ctx, "u1", show("s1", "Another"));
  ASSERT_TRUE(inserted.has_value());
  EXPECT_FALSE(*inserted);
  inserted = store->SaveUserShowIfAbsent(ctx, "u1", show("s2", "Second", 1999, "t2"));
  ASSERT_TRUE(inserted.has_value());
  EXPECT_TRUE(*inserted);
  shows = store->UserShows(ctx, "u1");
  ASSERT_EQ(shows->size(), 2u);
  EXPECT_EQ((*shows)[0].Title, "New Title");
  EXPECT_EQ((*shows)[1].Year, 1999);

  // Year and image tag are absent and so left out, while the unset follow time is still written,
  // as the zero time.
  EXPECT_EQ(testing::encoded(show("s3", "Three")), R"({"itemId":"s3","title":"Three","addedAt":"0001-01-01T00:00:00Z"})");
}

TEST_F(Shows, ShowsOfOneFollowTimeAreListedByTitleIgnoringCase) {
  exec("INSERT INTO user_shows (emby_user_id, item_id, title, added_at) VALUES "
       "('u1', 'a', 'beta', '2026-01-01Z'), ('u1', 'b', 'Alpha', '2026-01-01Z'), "
       "('u1', 'c', 'zed', '2025-01-01Z'), ('u2', 'd', 'other', '2024-01-01Z')");
  auto shows = store->UserShows(ctx, "u1");
  ASSERT_TRUE(shows.has_value());
  std::vector<std::string> ids;
  for (const auto& s : *shows) ids.push_back(s.ItemID);
  // "c" leads because it was followed a year earlier, although its title sorts last. The other two
  // share a time, so "Alpha" (b) precedes "beta" (a). The show of u2 is absent.
  EXPECT_THAT(ids, ElementsAre("c", "b", "a"));
}

TEST_F(Shows, UnfollowingDismissesOnlyThatViewersNotificationsOfTheShow) {
  ASSERT_TRUE(store->SaveUserShow(ctx, "u1", show("s1", "One")).has_value());
  // One notification for each case: to be dismissed, already dismissed, about another show, about
  // no show, and of another viewer for the same show.
  notify("u1", "k1", "s1", "about s1");
  notify("u1", "k2", "s1", "dismissed earlier");
  notify("u1", "k3", "s2", "other show");
  notify("u1", "k4", "", "no item");
  notify("u2", "k1", "s1", "other viewer");
  ASSERT_TRUE(store->DismissNotification(ctx, "u1", idOf("u1", "k2")).has_value());
  // An old dismissal date makes it visible if unfollowing were to stamp the row again.
  exec("UPDATE user_notifications SET dismissed_at = '2020-01-01Z' WHERE source_key = 'k2'");

  ASSERT_TRUE(store->DeleteUserShow(ctx, "u1", "s1").has_value());
  EXPECT_THAT(*store->UserShows(ctx, "u1"), IsEmpty());
  EXPECT_THAT(titles("u1"), ::testing::UnorderedElementsAre("other show", "no item"));
  EXPECT_THAT(titles("u2"), ElementsAre("other viewer"));
  EXPECT_EQ(scalar<std::string>("SELECT dismissed_at::date::text FROM user_notifications "
                                "WHERE source_key = 'k2'"),
            "2020-01-01");
  // Unfollowing what is not followed changes nothing.
  ASSERT_TRUE(store->DeleteUserShow(ctx, "u1", "s2").has_value());
  EXPECT_EQ(titles("u1").size(), 2u);
}

TEST_F(Shows, NotificationSettingsDefaultAndLeadDaysAreClamped) {
  auto p = store->NotificationPreferences(ctx, "u1");
  ASSERT_TRUE(p.has_value());
  EXPECT_TRUE(p->Enabled);
  EXPECT_TRUE(p->ShowReturnAlerts);
  EXPECT_EQ(p->LeadDays, 7);
  // Reading the defaults must not create a row.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM user_notification_preferences"), 0);

  // Pairs of given and stored lead days: two below the range, one above and one inside. The first
  // save inserts the row and the later ones update it.
  const std::pair<int, int> cases[] = {{0, 1}, {-3, 1}, {45, 30}, {14, 14}};
  for (auto [given, want] : cases) {
    ASSERT_TRUE(store->SetNotificationPreferences(ctx, "u1", {false, true, given}).has_value());
    p = store->NotificationPreferences(ctx, "u1");
    ASSERT_TRUE(p.has_value());
    EXPECT_FALSE(p->Enabled);
    EXPECT_EQ(p->LeadDays, want) << given;
  }
}

TEST_F(Shows, ANotificationIsFiledOncePerSourceKeyAndStaysDismissed) {
  notify("u1", "show-return:s1:2026-03-01", "s1", "first");
  notify("u1", "show-return:s1:2026-03-01", "s1", "second");
  EXPECT_THAT(titles("u1"), ElementsAre("first"));
  const std::int64_t id = idOf("u1", "show-return:s1:2026-03-01");

  // Reading twice keeps the first read time; another viewer cannot touch it.
  ASSERT_TRUE(store->MarkNotificationRead(ctx, "u1", id).has_value());
  // Backdates the read time, so that a second read replacing it with the current time would be
  // noticed.
  exec("UPDATE user_notifications SET read_at = '2020-01-01Z'");
  ASSERT_TRUE(store->MarkNotificationRead(ctx, "u1", id).has_value());
  // The id belongs to u1, so this call succeeds without changing anything, as does marking an id
  // that does not exist.
  ASSERT_TRUE(store->DismissNotification(ctx, "u2", id).has_value());
  ASSERT_TRUE(store->MarkNotificationRead(ctx, "u1", 999999).has_value());
  auto list = store->UserNotifications(ctx, "u1");
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).ReadAt->utc().formatRFC3339Nano(), "2020-01-01T00:00:00Z");

  ASSERT_TRUE(store->DismissNotification(ctx, "u1", id).has_value());
  // The dismissed row still holds the source key, so filing it again adds nothing and the list
  // stays empty.
  notify("u1", "show-return:s1:2026-03-01", "s1", "again");
  EXPECT_THAT(titles("u1"), IsEmpty());
}

TEST_F(Shows, TheListHoldsTheHundredNewestUndismissed) {
  // Creates 105 notifications one minute apart, n105 being the newest. The hundred newest run from
  // n105 down to n6, leaving out n1 to n5.
  exec("INSERT INTO user_notifications (emby_user_id, source_key, kind, title, message, "
       "created_at) SELECT 'u1', 'k' || g, 'x', 'n' || g, 'm', "
       "'2026-01-01Z'::timestamptz + g * interval '1 minute' FROM generate_series(1, 105) g");
  auto list = store->UserNotifications(ctx, "u1");
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ(list->front().Title, "n105");
  EXPECT_EQ(list->back().Title, "n6");

  // With no item, event time or read time, these three members are left out of the JSON.
  UserNotification n{7, "auto-follow", "", "Added to My Shows", "msg", {}, {}, {}};
  EXPECT_EQ(testing::encoded(n),
            R"({"id":7,"kind":"auto-follow","title":"Added to My Shows","message":"msg",)"
            R"("createdAt":"0001-01-01T00:00:00Z"})");
}

// Builds a reading with fixed ids and year, so tests vary only key, status and title. ObservedAt
// stays zero, which leaves the store to fill in the time.
SonarrSeriesStatus reading(std::string key, std::string status, std::string title = "Show") {
  SonarrSeriesStatus r;
  r.SeriesKey = std::move(key);
  r.Status = std::move(status);
  r.Title = std::move(title);
  r.SonarrSeriesID = 4;
  r.TVDBID = 81189;
  r.Year = 2008;
  return r;
}

TEST_F(Shows, TheFirstLifecycleScanIsABaselineAndLaterOnesReportChanges) {
  // Only tvdb:1 as "continuing" and tvdb:2 as "ended" are stored. The others repeat a key or have
  // an empty key, a blank status or a blank title.
  auto first = store->RecordSonarrSeriesStatuses(
      ctx, {reading("tvdb:1", " Continuing "), reading("tvdb:2", "ended"),
            reading("tvdb:1", "ended"),  // a second reading of one key is ignored
            reading("", "ended"), reading("tvdb:3", " "), reading("tvdb:4", "ended", " ")});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_THAT(*first, IsEmpty());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sonarr_series_status_history"), 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sonarr_lifecycle_scan_state"), 1);

  // After trimming and lower-casing, tvdb:1 has changed, tvdb:2 is still "ended" and tvdb:5 is
  // new, so two changes are expected in the order of the readings.
  auto second = store->RecordSonarrSeriesStatuses(
      ctx, {reading("tvdb:1", "ENDED"), reading("tvdb:2", " Ended "), reading("tvdb:5", "upcoming")});
  ASSERT_TRUE(second.has_value()) << second.error().message();
  ASSERT_EQ(second->size(), 2u);
  EXPECT_EQ((*second)[0].PreviousStatus, "continuing");
  EXPECT_EQ((*second)[0].Current.Status, "ended");
  EXPECT_EQ((*second)[0].Current.TVDBID, 81189);
  EXPECT_FALSE((*second)[0].Current.ObservedAt.isZero());
  EXPECT_GT((*second)[0].HistoryID, 0);
  EXPECT_EQ((*second)[1].Current.SeriesKey, "tvdb:5");
  EXPECT_EQ((*second)[1].PreviousStatus, "");  // a show added since the baseline
  // Two baseline rows plus the two changes; the unchanged tvdb:2 adds none.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sonarr_series_status_history"), 4);
}

// No history row exists after the empty scan, so only the marker can tell the second call that the
// baseline is past and that the series counts as new.
TEST_F(Shows, AnEmptyFirstScanStillSeedsSoLaterSeriesAreNew) {
  auto first = store->RecordSonarrSeriesStatuses(ctx, {});
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sonarr_lifecycle_scan_state"), 1);
  auto later = store->RecordSonarrSeriesStatuses(ctx, {reading("sonarr:9", "continuing")});
  ASSERT_TRUE(later.has_value());
  ASSERT_EQ(later->size(), 1u);
  EXPECT_EQ((*later)[0].PreviousStatus, "");
}

TEST_F(Shows, FailuresNameTheirStep) {
  // With the store closed, each call fails at its first database step, so the lifecycle call
  // reports the begin step and not a later one.
  store->Close();
  EXPECT_THAT(store->UserShows(ctx, "u1").error().message(),
              ::testing::StartsWith("store: list user shows: "));
  EXPECT_THAT(store->NotificationPreferences(ctx, "u1").error().message(),
              ::testing::StartsWith("store: notification preferences: "));
  EXPECT_THAT(store->UserNotifications(ctx, "u1").error().message(),
              ::testing::StartsWith("store: list notifications: "));
  EXPECT_THAT(store->RecordSonarrSeriesStatuses(ctx, {}).error().message(),
              ::testing::StartsWith("store: begin Sonarr status history: "));
}

}  // namespace
}  // namespace halvo::store
