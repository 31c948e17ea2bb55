// The housekeeping tasks against the real PostgreSQL and Redis.
#include "api/status/housekeeping.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/status/status_area.h"
#include "api/test_support.h"
#include "cache/cache.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using scheduler::Task;
using scheduler::TaskOutcome;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Gives the tests empty tables and limits that differ from the store's defaults, so a task that
// ignored its configured limit would show up.
class Housekeeping : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The limits are set before rebuild(), because Declarations expects statusArea to hand over
    // these values and not the defaults.
    cfg.AnalyticsRetention = 720h;
    cfg.SessionIdleExpiry = 36h;
    rebuild();
    // The tests compare exact counts of removed rows, so rows left by an earlier test would spoil
    // them.
    exec(
        "TRUNCATE login_events, admin_events, integration_deliveries, scheduled_task_runs, "
        "row_events, journey_events, sessions");
  }

  // Builds a new list on each call from the fixture's current store and cache; the tests that
  // close the store rely on this working afterwards too.
  std::vector<Task> tasks(HousekeepingLimits limits = {720h, 36h}) {
    return HousekeepingTasks(*store, *cache, limits);
  }
  // Calls the task's body directly, without a scheduler, so interval and timeout play no part and
  // errors come back unchanged.
  TaskOutcome run(std::string_view id, HousekeepingLimits limits = {720h, 36h}) {
    for (Task& t : tasks(limits)) {
      if (t.ID == id) return t.Run(ctx);
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
};

// Pins what an administrator sees of each task and the order of the list, then checks the texts
// for default limits and the registration through statusArea.
TEST_F(Housekeeping, Declarations) {
  struct Want {
    const char *id, *name, *group;
    platform::Duration interval, timeout;
    const char* description;
  } want[] = {
      {"login-retention", "Login history retention", "Housekeeping", 24h, 0s,
       "Removes sign-in records older than 90 days."},
      {"notification-cleanup", "Notification cleanup", "Housekeeping", 24h, 0s,
       "Removes administrative events older than 30 days."},
      {"integration-cleanup", "Integration delivery cleanup", "Housekeeping", 12h, 0s,
       "Keeps the most recent hundred delivery attempts for each integration."},
      {"task-history-cleanup", "Task history cleanup", "Housekeeping", 24h, 0s,
       "Removes this table's own old rows, so the scheduler cannot outgrow the database it "
       "reports from."},
      {"analytics-retention", "Analytics retention", "Analytics", 24h, 0s,
       "Removes row engagement and journey events older than 30 days."},
      {"session-sweep", "Idle session sweep", "Housekeeping", 6h, 0s,
       "Retires gateway tokens unused for 1 days, along with the Emby token each one holds."},
      {"cache-check", "Cache health check", "System", 30min, 30s,
       "Confirms Redis is answering. Nothing is deleted: the cache evicts by itself."},
      {"database-check", "Database health check", "System", 30min, 30s,
       "Confirms Postgres is answering."},
  };
  std::vector<Task> got = tasks();
  // Fatal, because the loop below uses the same index for both lists and would read past the end
  // of the shorter one.
  ASSERT_EQ(got.size(), std::size(want));
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].ID, want[i].id);
    EXPECT_EQ(got[i].Name, want[i].name) << want[i].id;
    EXPECT_EQ(got[i].Group, want[i].group) << want[i].id;
    EXPECT_EQ(got[i].Interval, want[i].interval) << want[i].id;
    // 0s stands for a task that sets no timeout of its own; the two health checks alone have 30s.
    EXPECT_EQ(got[i].Timeout, want[i].timeout) << want[i].id;
    EXPECT_EQ(got[i].Description, want[i].description) << want[i].id;
    EXPECT_FALSE(got[i].RunOnStart) << want[i].id;
  }

  // Limits the store would read as its defaults are described as those defaults.
  std::vector<Task> defaults = tasks({0s, -1s});
  // Positions 4 and 5 are the analytics and session tasks, the two whose limits can be configured.
  EXPECT_EQ(defaults[4].Description,
            "Removes row engagement and journey events older than 90 days.");
  EXPECT_EQ(defaults[5].Description,
            "Retires gateway tokens unused for 90 days, along with the Emby token each one "
            "holds.");

  // The server hands over its own configuration.
  scheduler::Scheduler sched(*store, logging::Logger(), nullptr);
  statusArea->RegisterHousekeeping(sched);
  // Groups come back sorted by name, while the snapshot below keeps the order of registration.
  EXPECT_THAT(sched.Groups(), ElementsAre("Analytics", "Housekeeping", "System"));
  std::vector<std::string> ids;
  for (const scheduler::Status& st : sched.Snapshot()) ids.push_back(st.ID);
  EXPECT_THAT(ids, ElementsAre("login-retention", "notification-cleanup", "integration-cleanup",
                               "task-history-cleanup", "analytics-retention", "session-sweep",
                               "cache-check", "database-check"));
  // The same texts as in the table: 720h gives 30 days and 36h gives "1 days". Limits handed over
  // in the wrong order would give 1 and 30 instead.
  EXPECT_EQ(sched.Snapshot()[4].Description, want[4].description);
  EXPECT_EQ(sched.Snapshot()[5].Description, want[5].description);
}

TEST(CountDetail, Forms) {
  EXPECT_EQ(countDetail(0, "task run"), "");
  EXPECT_EQ(countDetail(-3, "task run"), "");
  EXPECT_EQ(countDetail(1, "sign-in record"), "1 sign-in record removed");
  EXPECT_EQ(countDetail(12, "idle session"), "12 idle sessions removed");
  EXPECT_EQ(countDetail(2, "delivery record"), "2 delivery records removed");
}

// Runs the six clean-ups against real rows. Where the limit is an age, an old row must go and a
// newer one must stay, and the reported text must match the number deleted.
TEST_F(Housekeeping, CleanUpsUseTheirLimits) {
  // Each table gets rows just past its limit and just inside it.
  exec(
      "INSERT INTO login_events (occurred_at, success) VALUES "
      "(now() - interval '90 days 1 minute', true), (now() - interval '89 days', true)");
  // Two expired rows here, so that the plural form is seen with a real count.
  exec(
      "INSERT INTO admin_events (type, occurred_at) VALUES "
      "('a', now() - interval '30 days 1 minute'), ('a', now() - interval '30 days 1 minute'),"
      "('a', now() - interval '29 days')");
  // Attempts one second apart, the oldest 102 seconds old. All are recent, so the two that go are
  // removed for being beyond the newest hundred.
  exec(
      "INSERT INTO integration_deliveries (integration_id, success, attempted_at) "
      "SELECT 'hook', true, now() - g * interval '1 second' FROM generate_series(1, 102) g");
  exec(
      "INSERT INTO scheduled_task_runs (task_id, status, started_at) VALUES "
      "('t', 'success', now() - interval '31 days'), ('t', 'success', now())");
  // One expired row here and one in journey_events below. The task adds up both tables, hence "2
  // analytics events removed".
  exec(
      "INSERT INTO row_events (emby_user_id, row_id, event, occurred_at) VALUES "
      "('u', 'r', 'focus', now() - interval '31 days'), ('u', 'r', 'focus', now())");
  exec(
      "INSERT INTO journey_events (emby_user_id, journey_id, category, action, occurred_at) "
      "VALUES ('u', 'j', 'c', 'a', now() - interval '31 days')");
  // 37 and 35 hours lie on either side of the 36h limit. A sweep that used the one whole day named
  // in the description would remove both rows. The doubled backslash reaches PostgreSQL as \x01,
  // its hex form for bytes.
  exec(
      "INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, device_id, "
      "last_seen_at) VALUES ('\\x01', 'u', '', '', 'd1', now() - interval '37 hours'), "
      "('\\x02', 'u', '', '', 'd2', now() - interval '35 hours')");

  struct Case {
    const char* id;
    const char* detail;
  } cases[] = {
      {"login-retention", "1 sign-in record removed"},
      {"notification-cleanup", "2 notifications removed"},
      {"integration-cleanup", "2 delivery records removed"},
      {"task-history-cleanup", "1 task run removed"},
      {"analytics-retention", "2 analytics events removed"},
      {"session-sweep", "1 idle session removed"},
  };
  for (const Case& c : cases) {
    TaskOutcome first = run(c.id);
    // Err carries no value of its own, so has_value() means the run succeeded. The message after
    // << is evaluated only when the check fails, when there is an error to read.
    ASSERT_TRUE(first.Err.has_value()) << c.id << ": " << first.Err.error().message();
    EXPECT_EQ(first.Detail, c.detail) << c.id;
    // The second run finds the expired rows gone. It must succeed with an empty detail, which
    // shows that repeating a clean-up does no harm.
    TaskOutcome again = run(c.id);
    ASSERT_TRUE(again.Err.has_value()) << c.id;
    EXPECT_EQ(again.Detail, "") << c.id;  // nothing left to remove: nothing to announce
  }
  // The session seen 35 hours ago is the one left.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sessions"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM integration_deliveries"), 100);
}

// Covers both pings with the services up, then each failure. The store is closed last because the
// earlier steps still need it.
TEST_F(Housekeeping, HealthChecks) {
  TaskOutcome ok = run("cache-check");
  EXPECT_TRUE(ok.Err.has_value()) << ok.Err.error().message();
  EXPECT_EQ(ok.Detail, "");
  ok = run("database-check");
  EXPECT_TRUE(ok.Err.has_value()) << ok.Err.error().message();

  // Open does not connect, so it succeeds even though no Redis is expected on port 1; the error
  // appears when the task pings.
  auto down = cache::Cache::Open("redis://127.0.0.1:1/0");
  ASSERT_TRUE(down.has_value());
  // The empty limits are enough, as the cache check reads none. The list is built here directly
  // because run() would use the fixture's working cache.
  for (Task& t : HousekeepingTasks(*store, *down, {})) {
    if (t.ID != "cache-check") continue;
    TaskOutcome out = t.Run(ctx);
    ASSERT_FALSE(out.Err.has_value());
    EXPECT_THAT(out.Err.error().message(), StartsWith("redis did not answer: "));
    // The wrapped error must keep the original one as its cause, so that the reason for the
    // failure is not lost behind the added text.
    EXPECT_NE(out.Err.error().cause(), nullptr);
  }
  (void)down->Close();

  store->Close();
  // The list can still be built from a closed store, since building takes its address and nothing
  // more; the failure comes from the ping inside the run.
  TaskOutcome dbDown = run("database-check");
  ASSERT_FALSE(dbDown.Err.has_value());
  EXPECT_THAT(dbDown.Err.error().message(), StartsWith("postgres did not answer: "));
}

// A failed delete must fail the run and not pass for one that found nothing to remove, as both
// have an empty detail.
TEST_F(Housekeeping, StoreFailuresFailTheRun) {
  // Closing the pool makes the store calls fail without touching the database itself.
  store->Close();
  struct Case {
    const char* id;
    const char* prefix;
  } cases[] = {
      {"login-retention", "store: prune login events: "},
      {"notification-cleanup", "store: prune admin events: "},
      {"integration-cleanup", "store: prune integration deliveries: "},
      {"task-history-cleanup", "store: prune task runs: "},
      {"analytics-retention", "closed pool"},  // the store's own error, unprefixed
      {"session-sweep", "closed pool"},
  };
  // The prefixes differ because the tasks pass the store's error on as it is, adding no text of
  // their own. For analytics nothing was removed before the error, so its detail is empty too.
  for (const Case& c : cases) {
    TaskOutcome out = run(c.id);
    ASSERT_FALSE(out.Err.has_value()) << c.id;
    EXPECT_THAT(out.Err.error().message(), StartsWith(c.prefix)) << c.id;
    EXPECT_EQ(out.Detail, "") << c.id;
  }
}

}  // namespace
}  // namespace halvo::api
