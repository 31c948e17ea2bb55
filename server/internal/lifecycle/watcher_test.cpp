// The Sonarr lifecycle watcher against the stand-in Sonarr and a real PostgreSQL: the baseline,
// additions and cancellations for every enabled viewer, what is observed, and failures (each
// scripted in the records the watcher writes through, around the real store).
#include "lifecycle/watcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "platform/core/crypto.h"
#include "store/test_support.h"
#include "testing/fake_sonarr.h"
#include "testing/log_capture.h"

namespace halvo::lifecycle {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
using ::testing::ElementsAre;

// The store's records with failures a test scripts.
class ScriptedRecords : public Records {
 public:
  explicit ScriptedRecords(store::Store& store) : real_(store) {}

  Result<std::vector<store::KnownUser>> KnownUsers(const Context& ctx) override {
    {
      // The lock covers only the counters and is released before the real read, so a waiting test
      // is not held up by the database.
      std::lock_guard lock(mu);
      // Counted before the scripted failure, so waitForUserReads also wakes for a read that is
      // about to fail.
      ++userReads;
      changed.notify_all();
      if (failUserReads > 0) {
        --failUserReads;
        return platform::Fail("store: list known users: connection lost");
      }
    }
    return real_.KnownUsers(ctx);
  }
  Result<std::vector<store::SonarrSeriesStatusChange>> RecordSonarrSeriesStatuses(
      const Context& ctx, const std::vector<store::SonarrSeriesStatus>& observations) override {
    return real_.RecordSonarrSeriesStatuses(ctx, observations);
  }
  Result<store::NotificationPreferences> NotificationPreferences(const Context& ctx,
                                                                 std::string_view userId) override {
    {
      std::lock_guard lock(mu);
      // The erase both asks for the entry and uses it up: the first read for this viewer fails, a
      // second one would reach the store.
      if (failSettingsOf.erase(std::string(userId)) > 0)
        return platform::Fail("store: notification preferences: timeout");
    }
    return real_.NotificationPreferences(ctx, userId);
  }
  Status UpsertNotification(const Context& ctx, std::string_view userId,
                            const followed::Notice& notice) override {
    {
      std::lock_guard lock(mu);
      // Refuses before the real store is reached, so no row is written and `filed` does not move.
      if (failFilingFor.contains(std::string(userId)))
        return platform::Fail("store: file notification: disk full");
    }
    auto st = real_.UpsertNotification(ctx, userId, notice);
    std::lock_guard lock(mu);
    // Counted only after the store has accepted the notice, so a test woken by waitForFiled can
    // rely on the write having succeeded.
    if (st) ++filed;
    changed.notify_all();
    return st;
  }

  // Waits until `n` viewer reads have been asked for, or `n` notifications filed.
  void waitForUserReads(int n) {
    // The wait has no time limit, so ask only for a count the script is sure to reach. The
    // comparison is >= because the watcher's thread may pass `n` before the test gets the lock.
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return userReads >= n; });
  }
  void waitForFiled(int n) {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return filed >= n; });
  }

  // Guards the fields below while Watch runs on a thread of its own. Tests that call Scan directly
  // have no second thread and set them without it.
  std::mutex mu;
  std::condition_variable changed;
  int userReads = 0;
  int filed = 0;
  int failUserReads = 0;
  std::set<std::string> failSettingsOf;  // once each
  std::set<std::string> failFilingFor;   // every time

 private:
  StoreRecords real_;
};

// Each test scripts the fake Sonarr, runs a scan and then reads the outcome back from the database
// and the captured log. The watcher talks to the real store through ScriptedRecords, so a test can
// make single operations fail while the rest take effect.
class LifecycleWatcherTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure inside the base SetUp only returns from that function, so it has to
    // be checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeSonarr.status());
    // Rows left by an earlier test would upset the row counts and could keep a test's first scan
    // from being the baseline.
    exec("TRUNCATE sessions, user_notifications, user_notification_preferences, "
         "sonarr_series_status_history, sonarr_lifecycle_scan_state");
    client = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                              std::chrono::seconds(20));
    records = std::make_unique<ScriptedRecords>(*store);
    // The clock reads scanTime at each call, so a test moves the watcher's time by assigning to it
    // between scans.
    watcher = std::make_unique<Watcher>(*records, client.get(), log.logger(), [this] {
      return scanTime;
    });
  }

  // A session is what makes a user known to the store, and so a viewer the watcher can notify. The
  // token and device id are derived from the user, which keeps the sessions of several viewers
  // apart.
  void signIn(std::string user) {
    store::Session s;
    s.TokenHash = platform::sha256("token-" + user);
    s.EmbyUserID = user;
    s.EmbyToken = "emby";
    s.Username = "name-" + user;
    s.DeviceID = "dev-" + user;
    s.DeviceName = "Lounge";
    auto r = store->CreateSession(ctx, s);
    ASSERT_TRUE(r) << r.error().message();
  }
  void disable(std::string user) {
    ASSERT_TRUE(store->SetNotificationPreferences(
        ctx, user, {.Enabled = false, .ShowReturnAlerts = true, .LeadDays = 7}));
  }
  // Every notification as "<user> <source key> | <message>".
  std::vector<std::string> notifications() {
    std::vector<std::string> out;
    // Ordering by id gives the order of filing, which lets the tests compare whole lists and so
    // check that additions come before cancellations.
    auto rows = db->query(ctx,
                          "SELECT emby_user_id, source_key, kind, title, message, item_id, event_at "
                          "FROM user_notifications ORDER BY id");
    EXPECT_TRUE(rows) << rows.error().message();
    for (const auto& row : *rows) {
      std::string user, key, kind, title, message, item;
      std::optional<platform::Time> at;
      EXPECT_TRUE(row.scan(user, key, kind, title, message, item, at));
      EXPECT_EQ(item, "");
      // Compares every row with the current scanTime, so this helper only fits while all stored
      // notifications come from scans made at that time. Moving the clock after something was
      // filed would make it report failures.
      EXPECT_EQ(at, scanTime);
      EXPECT_EQ(key.substr(0, kind.size()), kind);
      // Drops what follows the last colon of the source key, so the expected strings need not know
      // it: a key of the form "show-added:tvdb:99050:<n>" is listed as "show-added:tvdb:99050".
      out.push_back(user + " " + key.substr(0, key.rfind(':')) + " | " + title + ": " + message);
    }
    return out;
  }
  std::int64_t historyRows() { return scalar<std::int64_t>("SELECT count(*) FROM sonarr_series_status_history"); }
  std::vector<std::string> scanLines() {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      // The substring matches the completion and failure lines and also the warning about
      // unavailable preferences. Completion is logged last in a scan, so back() gives the summary
      // of a scan that succeeded.
      if (l.find("Sonarr lifecycle scan") != std::string::npos) out.push_back(l);
    }
    return out;
  }

  // Members are destroyed in reverse order, so the watcher goes before the records and the client
  // it refers to, and the client before the server it calls. Keep that order when adding members.
  halvo::testing::FakeSonarr fakeSonarr{{.series = 12}};
  std::unique_ptr<sonarr::Client> client;
  halvo::testing::LogCapture log;
  std::unique_ptr<ScriptedRecords> records;
  std::unique_ptr<Watcher> watcher;
  platform::Time scanTime = *platform::Time::parseRFC3339("2026-03-14T09:00:00Z");
};

TEST_F(LifecycleWatcherTest, FirstScanIsABaselineThenEveryEnabledViewerHearsOfChanges) {
  signIn("u-1");  // no stored settings: on
  signIn("u-2");
  signIn("u-3");
  disable("u-2");
  ASSERT_TRUE(watcher->Scan(ctx));
  // All twelve series enter the history although the summary below says changes=0: the store keeps
  // the baseline but does not return it as changes.
  EXPECT_EQ(historyRows(), 12);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sonarr_lifecycle_scan_state"), 1);
  EXPECT_THAT(notifications(), IsEmpty());
  EXPECT_THAT(scanLines(), ElementsAre(AllOf(StartsWith("INFO  Sonarr lifecycle scan complete"),
                                             HasSubstr("series=12 changes=0"),
                                             Not(HasSubstr("added=")))));

  // Seeded statuses: series 1 and 4 continuing, 2 ended, 3 upcoming.
  fakeSonarr.addSeries({.id = 50, .tvdbId = 99050, .title = "Fresh Start", .status = "upcoming"});
  fakeSonarr.updateSeries(1, [](auto& s) { s.status = "ended"; });     // cancelled
  // The capital letter checks that the status is classified regardless of case.
  fakeSonarr.updateSeries(3, [](auto& s) { s.status = "Ended"; });     // cancelled
  fakeSonarr.updateSeries(2, [](auto& s) { s.status = "continuing"; });  // only recorded
  fakeSonarr.removeSeries(5);                                           // no longer observed
  scanTime = scanTime.addDate(0, 0, 1);
  ASSERT_TRUE(watcher->Scan(ctx));
  // The 12 baseline rows plus one for the new series and three for the changed statuses. The
  // removed series adds no row.
  EXPECT_EQ(historyRows(), 16);
  const std::vector<std::string> want = {
      "u-1 show-added:tvdb:99050 | Show added: Fresh Start was added to Sonarr.",
      "u-3 show-added:tvdb:99050 | Show added: Fresh Start was added to Sonarr.",
      "u-1 show-cancelled:tvdb:81001 | Show cancelled: Harbour Lights is now listed as cancelled in Sonarr.",
      "u-3 show-cancelled:tvdb:81001 | Show cancelled: Harbour Lights is now listed as cancelled in Sonarr.",
      "u-1 show-cancelled:tvdb:81003 | Show cancelled: Night Desk is now listed as cancelled in Sonarr.",
      "u-3 show-cancelled:tvdb:81003 | Show cancelled: Night Desk is now listed as cancelled in Sonarr.",
  };
  EXPECT_EQ(notifications(), want);
  // Twelve seeded, one added and one removed leaves 12 observed. One addition and two
  // cancellations for two enabled viewers make 6 notifications; the series that went back to
  // continuing counts only under changes.
  EXPECT_THAT(scanLines().back(),
              HasSubstr("series=12 changes=4 added=1 cancelled=2 notifications=6"));

  // Nothing changed: nothing new, and a series that comes back unchanged is not news.
  fakeSonarr.addSeries({.id = 5, .tvdbId = 81005, .title = "Bright Rooms", .status = "continuing"});
  // The clock is left alone here, because notifications() below still checks the six earlier rows
  // against scanTime.
  ASSERT_TRUE(watcher->Scan(ctx));
  EXPECT_EQ(notifications().size(), 6u);
  EXPECT_THAT(scanLines().back(), HasSubstr("series=13 changes=0"));
}

TEST_F(LifecycleWatcherTest, WhatIsObservedAndUnderWhichKey) {
  signIn("u-1");
  fakeSonarr.clear();
  // Without a TVDB id the key falls back to Sonarr's own id; the next series has neither and gets
  // no key, so it is left out.
  fakeSonarr.addSeries({.id = 42, .tvdbId = 0, .title = "No Tvdb", .status = "continuing"});
  fakeSonarr.addSeries({.id = 0, .tvdbId = 0, .title = "No Ids", .status = "continuing"});
  fakeSonarr.addSeries({.id = 7, .tvdbId = 777, .title = "Blank Status", .status = "  "});
  fakeSonarr.addSeries({.id = 8, .tvdbId = 888, .title = "First Copy", .status = "continuing"});
  // Shares its TVDB id, and so its key, with the series before it. Only the first copy reaches the
  // history, and the differing status is not taken for a change.
  fakeSonarr.addSeries({.id = 9, .tvdbId = 888, .title = "Second Copy", .status = "ended"});
  ASSERT_TRUE(watcher->Scan(ctx));
  auto rows = db->query(ctx,
                        "SELECT series_key || ' ' || sonarr_series_id || ' ' || tvdb_id || ' ' || "
                        "title || ' ' || status FROM sonarr_series_status_history ORDER BY id");
  ASSERT_TRUE(rows);
  std::vector<std::string> got;
  for (const auto& row : *rows) {
    std::string line;
    EXPECT_TRUE(row.scan(line));
    got.push_back(line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"sonarr:42 42 0 No Tvdb continuing",
                                           "tvdb:888 8 888 First Copy continuing"}));
  // Counts observations handed to the store, not rows written: series 42 and both copies of 888
  // make 3, while the series without ids and the one with a blank status were dropped earlier.
  EXPECT_THAT(scanLines().back(), HasSubstr("series=3 changes=0"));
}

TEST_F(LifecycleWatcherTest, AFailedUserReadLosesNoNotificationAcrossThreeScans) {
  signIn("u-1");
  signIn("u-2");
  ASSERT_TRUE(watcher->Scan(ctx));  // the baseline

  fakeSonarr.addSeries({.id = 60, .tvdbId = 99060, .title = "Second Wind", .status = "continuing"});
  // A running series that turns "deleted" is announced as cancelled, just like one that ended.
  fakeSonarr.updateSeries(4, [](auto& s) { s.status = "deleted"; });
  // Covers one read only, so the second scan fails and the third goes through without further
  // scripting.
  records->failUserReads = 1;
  auto failed = watcher->Scan(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "store: list known users: connection lost");
  EXPECT_EQ(historyRows(), 12);  // nothing recorded, so nothing is taken for announced
  EXPECT_THAT(notifications(), IsEmpty());

  // Sonarr has not changed since the failed scan, so these notices can only come from changes that
  // scan left unrecorded.
  ASSERT_TRUE(watcher->Scan(ctx));
  const std::vector<std::string> want = {
      "u-1 show-added:tvdb:99060 | Show added: Second Wind was added to Sonarr.",
      "u-2 show-added:tvdb:99060 | Show added: Second Wind was added to Sonarr.",
      "u-1 show-cancelled:tvdb:81004 | Show cancelled: Copper Coast is now listed as cancelled in Sonarr.",
      "u-2 show-cancelled:tvdb:81004 | Show cancelled: Copper Coast is now listed as cancelled in Sonarr.",
  };
  EXPECT_EQ(notifications(), want);
}

TEST_F(LifecycleWatcherTest, ViewerFailuresStayWithThatViewer) {
  for (const char* u : {"u-1", "u-2", "u-3"}) signIn(u);
  ASSERT_TRUE(watcher->Scan(ctx));
  fakeSonarr.addSeries({.id = 61, .tvdbId = 99061, .title = "Alpha", .status = "continuing"});
  fakeSonarr.addSeries({.id = 62, .tvdbId = 99062, .title = "Beta", .status = "continuing"});
  // Fails once, yet two shows are announced. If the watcher asked again for the second show, the
  // read would succeed and u-2 would be told of Beta; the expected list shows that it does not.
  records->failSettingsOf = {"u-2"};
  records->failFilingFor = {"u-3"};
  ASSERT_TRUE(watcher->Scan(ctx));
  EXPECT_EQ(notifications(), (std::vector<std::string>{
                                 "u-1 show-added:tvdb:99061 | Show added: Alpha was added to Sonarr.",
                                 "u-1 show-added:tvdb:99062 | Show added: Beta was added to Sonarr.",
                             }));
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("notification preferences unavailable during Sonarr "
                                          "lifecycle scan") != std::string::npos;
                          }),
            1);
  // Beta is the second show, so this line also proves that u-3 was tried again after the write for
  // Alpha had failed.
  EXPECT_THAT(lines, Contains(AllOf(StartsWith("WARN  Sonarr addition notification failed"),
                                    HasSubstr("user=u-3"), HasSubstr("show=Beta"),
                                    HasSubstr("disk full"))));
  // Only u-1's two notices count; the failed writes for u-3 are left out of the total.
  EXPECT_THAT(scanLines().back(), HasSubstr("added=2 cancelled=0 notifications=2"));
}

TEST_F(LifecycleWatcherTest, SonarrFailingStopsTheScanBeforeTheStore) {
  signIn("u-1");
  // The spaces around the body check that it is trimmed before it becomes part of the error
  // message.
  fakeSonarr.addFault({.path = "/api/v3/series", .status = 500, .body = " boom "});
  auto failed = watcher->Scan(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "read Sonarr series: sonarr: status 500: boom");
  EXPECT_EQ(historyRows(), 0);
  // No scan state either, so the failed attempt has not used up the baseline.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sonarr_lifecycle_scan_state"), 0);
}

TEST_F(LifecycleWatcherTest, WatchScansAtOnceThenEveryIntervalAndLogsFailures) {
  signIn("u-1");
  // Without Sonarr or with no interval the watcher returns at once.
  Watcher idle(*records, nullptr, log.logger());
  // Each call has only one reason to return: here the interval is valid and the client missing, in
  // the next the client is there and the interval zero. Both run on the test's own thread, so a
  // watcher that began looping would hang the test.
  idle.Watch(ctx, std::chrono::hours(24));
  watcher->Watch(ctx, std::chrono::seconds(0));
  EXPECT_EQ(fakeSonarr.requests().size(), 0u);

  // A later scan fails to read the viewers (one WARN line); the one after files what it found.
  fakeSonarr.addSeries({.id = 70, .tvdbId = 99070, .title = "Gamma", .status = "continuing"});
  ASSERT_TRUE(watcher->Scan(ctx));  // the baseline
  {
    std::lock_guard lock(records->mu);
    records->failUserReads = 1;
    // The baseline scan has already counted one read. Without the reset, waitForUserReads(1) would
    // return before the loop had scanned at all.
    records->userReads = 0;
  }
  auto scope = ctx.withCancel();
  std::thread loop([&] { watcher->Watch(scope.ctx(), std::chrono::milliseconds(20)); });
  records->waitForUserReads(1);  // the first scan, at once: it fails
  // A scan fetches the series before it reads the viewers, so the failing scan already holds the
  // old status and the change is left for a later one.
  fakeSonarr.updateSeries(70, [](auto& s) { s.status = "ended"; });
  // The first scan files nothing, so reaching one notification proves that the loop went on after
  // the failure.
  records->waitForFiled(1);
  // Watch returns only when its context ends, so the cancel has to come before the join. After the
  // join nothing else writes to the log or the database, and both can be checked.
  scope.cancel();
  loop.join();
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN  Sonarr lifecycle scan failed"),
                                          HasSubstr("connection lost"))));
  EXPECT_THAT(notifications(),
              Contains("u-1 show-cancelled:tvdb:99070 | Show cancelled: Gamma is now listed as "
                       "cancelled in Sonarr."));
}

}  // namespace
}  // namespace halvo::lifecycle
