// Task runs and overrides, webhook deliveries, import runs and the analytics prune against the
// real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Duration;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Gives each test empty tables and helpers that insert rows directly, because the store's own
// methods offer no way to choose a start or attempt time.
class Runs : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "TRUNCATE scheduled_task_runs, scheduled_task_settings, integration_deliveries, "
        "sync_runs, row_events, journey_events");
  }

  // A run row with a chosen start ("now()" or a timestamptz expression) and status.
  std::int64_t run(std::string task, std::string status, std::string startedAt = "now()") {
    // startedAt is spliced into the statement as SQL, so a fixed time must bring its own quotes,
    // as in "'2026-01-01T10:00:00Z'". The other values are bound. Only a running row gets no
    // finish time; the rest finish at now(), even when their start lies far back.
    return scalar<std::int64_t>(
        "INSERT INTO scheduled_task_runs (task_id, status, started_at, finished_at) VALUES "
        "($1, $2, " +
            startedAt +
            ", CASE WHEN $2 = 'running' THEN NULL ELSE now() END) "
            "RETURNING id",
        {task, status});
  }
  // As in run(), the time is SQL text and not a bound value, so callers pass literals with their
  // quotes.
  std::int64_t delivery(std::string integration, bool ok, std::string at, std::string error = "") {
    return scalar<std::int64_t>(
        "INSERT INTO integration_deliveries (integration_id, success, attempted_at, error) "
        "VALUES ($1, $2, " +
            at + ", $3) RETURNING id",
        {integration, ok, error});
  }
  template <class T>
  std::string json(const T& v) {
    return testing::encoded(v);
  }
};

// Follows one run from start to failure, then checks that abandoning closes the open runs and
// leaves the finished one as it was.
TEST_F(Runs, BeginFinishAndAbandon) {
  auto id = store->BeginTaskRun(ctx, "cache-check", "manual");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  auto runs = store->TaskRuns(ctx, "cache-check", 10);
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "running");
  EXPECT_EQ((*runs)[0].Trigger, "manual");
  EXPECT_FALSE((*runs)[0].FinishedAt.has_value());
  EXPECT_EQ(json((*runs)[0]).find("finishedAt"), std::string::npos);

  // Moving the start back 1.5 s gives the finish a known minimum duration without sleeping. The
  // upper bound of 60000 ms would expose a wrong unit or a wrong starting point.
  exec("UPDATE scheduled_task_runs SET started_at = now() - interval '1.5 seconds'");
  ASSERT_TRUE(store->FinishTaskRun(ctx, *id, "failed", "half done", "boom").has_value());
  // Finishing an id that has no row counts as success, so callers get no error for a run that has
  // since been pruned.
  ASSERT_TRUE(store->FinishTaskRun(ctx, 987654, "success", "", "").has_value());  // no row
  runs = store->TaskRuns(ctx, "cache-check", 10);
  ASSERT_TRUE(runs.has_value());
  const TaskRun& r = (*runs)[0];
  EXPECT_EQ(r.Status, "failed");
  EXPECT_EQ(r.Detail, "half done");
  EXPECT_EQ(r.Error, "boom");
  ASSERT_TRUE(r.FinishedAt.has_value());
  EXPECT_GE(r.DurationMS, 1500);
  EXPECT_LT(r.DurationMS, 60000);

  // Abandoning closes only what is still running, whoever started it.
  auto running = run("a", "running", "now() - interval '2 seconds'");
  // A start one hour ahead would give a negative duration by plain subtraction; the check below
  // demands at least 0.
  auto future = run("b", "running", "now() + interval '1 hour'");  // a clock stepped back
  auto n = store->AbandonRunningTasks(ctx);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  EXPECT_EQ(*n, 2);
  // An empty task id lists the runs of all tasks, so the finished "cache-check" run is in this
  // list too.
  auto all = store->TaskRuns(ctx, "", 10);
  ASSERT_TRUE(all.has_value());
  for (const TaskRun& t : *all) {
    if (t.ID == running || t.ID == future) {
      EXPECT_EQ(t.Status, "failed");
      EXPECT_EQ(t.Error, "interrupted by a server restart");
      EXPECT_TRUE(t.FinishedAt.has_value());
      EXPECT_GE(t.DurationMS, 0);
    } else {
      EXPECT_EQ(t.Error, "boom");  // the finished run is untouched
    }
  }
  // Nothing is left running, so a second call changes no row and reports 0.
  n = store->AbandonRunningTasks(ctx);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
}

// Covers the limit rules and the ordering of the list, then the two per-task lookups, including
// ties and tasks that never succeeded.
TEST_F(Runs, ListingLatestAndLastSuccess) {
  // Row g starts g seconds ago and belongs to task g % 2, which makes 300 rows each for "t0" and
  // "t1". The newest three are g = 1, 2, 3, hence t1, t0, t1.
  exec(
      "INSERT INTO scheduled_task_runs (task_id, status, started_at) "
      "SELECT 't' || (g % 2), 'success', now() - g * interval '1 second' "
      "FROM generate_series(1, 600) g");
  // Limits outside 1 to 500 fall back to 50 instead of being clamped, so 501 yields 50 rows and
  // not 500. With 500 allowed, "t1" still gives 300 because it has no more.
  struct Case {
    std::string task;
    int limit;
    std::size_t want;
  } cases[] = {{"", 0, 50},    {"", -1, 50},     {"", 501, 50},
               {"", 500, 500}, {"t1", 500, 300}, {"t1", 3, 3}};
  for (const Case& c : cases) {
    auto got = store->TaskRuns(ctx, c.task, c.limit);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->size(), c.want) << c.task << " " << c.limit;
  }
  auto mixed = store->TaskRuns(ctx, "", 3);
  ASSERT_TRUE(mixed.has_value());
  std::vector<std::string> tasks;
  for (const TaskRun& r : *mixed) tasks.push_back(r.TaskID);
  EXPECT_THAT(tasks, ElementsAre("t1", "t0", "t1"));  // one newest-first list

  // Fixed times replace the generated rows so that the expected winners and Unix seconds below are
  // exact.
  exec("TRUNCATE scheduled_task_runs");
  run("same", "success", "'2026-01-01T10:00:00Z'");
  auto newer = run("same", "failed", "'2026-01-01T10:00:00Z'");
  run("other", "failed", "'2026-01-03T10:00:00Z'");
  run("other", "running", "'2026-01-04T10:00:00Z'");
  run("mixed", "success", "'2026-01-01T10:00:00Z'");
  run("mixed", "success", "'2026-01-02T10:00:00Z'");
  run("mixed", "failed", "'2026-01-05T10:00:00Z'");

  auto latest = store->LatestTaskRuns(ctx);
  ASSERT_TRUE(latest.has_value()) << latest.error().message();
  ASSERT_EQ(latest->size(), 3u);
  EXPECT_EQ(latest->at("same").ID, newer);  // equal starts: the greater id
  EXPECT_EQ(latest->at("other").Status, "running");
  EXPECT_EQ(latest->at("mixed").Status, "failed");

  auto success = store->TaskLastSuccess(ctx);
  ASSERT_TRUE(success.has_value()) << success.error().message();
  EXPECT_EQ(success->size(), 2u);
  // A task without a success is absent from the map, so callers must look it up with count or
  // find; at() would throw.
  EXPECT_EQ(success->count("other"), 0u);
  // The value is the start of the run, 2026-01-02T10:00:00Z. The finish time would be the moment
  // of the test, since run() writes now() there.
  EXPECT_EQ(success->at("mixed"), Time::unix(1767348000));
  EXPECT_EQ(success->at("same"), Time::unix(1767261600));
}

// Shows that saving settings replaces the row of that task alone, and that the store sets the
// update time itself.
TEST_F(Runs, TaskSettingsInsertThenReplace) {
  auto none = store->TaskSettingsAll(ctx);
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_THAT(*none, IsEmpty());

  // UpdatedAt is given as the epoch on purpose: the check that the stored time is under a minute
  // old proves that the caller's value is ignored.
  ASSERT_TRUE(
      store
          ->SetTaskSettings(
              ctx,
              {.TaskID = "a", .Enabled = false, .IntervalSeconds = 90, .UpdatedAt = Time::unix(0)})
          .has_value());
  ASSERT_TRUE(store->SetTaskSettings(ctx, {.TaskID = "b", .Enabled = true, .IntervalSeconds = 0})
                  .has_value());
  auto first = store->TaskSettingsAll(ctx);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_FALSE(first->at("a").Enabled);
  EXPECT_EQ(first->at("a").IntervalSeconds, 90);
  EXPECT_LT(Time::now().sub(first->at("a").UpdatedAt), std::chrono::minutes(1));
  EXPECT_EQ(first->at("b").IntervalSeconds, 0);

  // Ageing both rows by a day makes the next write visible: "a" must get a fresh time while "b"
  // stays more than 23 hours old.
  exec("UPDATE scheduled_task_settings SET updated_at = now() - interval '1 day'");
  ASSERT_TRUE(store->SetTaskSettings(ctx, {.TaskID = "a", .Enabled = true, .IntervalSeconds = 3600})
                  .has_value());
  auto second = store->TaskSettingsAll(ctx);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->at("a").Enabled);
  EXPECT_EQ(second->at("a").IntervalSeconds, 3600);
  EXPECT_LT(Time::now().sub(second->at("a").UpdatedAt), std::chrono::minutes(1));
  EXPECT_GT(Time::now().sub(second->at("b").UpdatedAt), std::chrono::hours(23));

  // 1 << 40 is 1099511627776, far above the 2147483647 the column can hold. It must come back as
  // an error and not be cut down to 32 bits.
  auto tooBig = store->SetTaskSettings(ctx, {.TaskID = "a", .IntervalSeconds = 1LL << 40});
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_THAT(tooBig.error().message(), StartsWith("store: set task settings: "));
}

// A zero or negative age falls back to 30 days, which is 2592000 s. The rows lie 100 s on either
// side of that limit, so two of the three go. One of those two is still marked running: status
// does not protect an old row.
TEST_F(Runs, PruneTaskRunsKeepsThirtyDaysWhenGivenNoAge) {
  for (Duration age : {Duration::zero(), Duration(-5)}) {
    exec("TRUNCATE scheduled_task_runs");
    run("a", "success", "now() - interval '2592100 seconds'");
    run("a", "running", "now() - interval '2592100 seconds'");
    run("a", "success", "now() - interval '2591900 seconds'");
    auto n = store->PruneTaskRuns(ctx, age);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 2);
  }
}

// Covers what is stored for an attempt, the list limits, pruning per integration and the health
// summary.
TEST_F(Runs, DeliveriesListHealthAndPrune) {
  IntegrationDelivery d;
  // The id and the attempt time set here must not reach the table; the checks below expect a
  // different id and a time less than a minute old.
  d.ID = 77;
  d.AttemptedAt = Time::unix(0);
  d.IntegrationID = "discord-1";
  d.EventType = "task.failed";
  d.Success = false;
  d.StatusCode = 502;
  d.DurationMS = 120;
  d.Error = "bad gateway";
  ASSERT_TRUE(store->RecordIntegrationDelivery(ctx, d).has_value());
  auto list = store->IntegrationDeliveries(ctx, "discord-1", 10);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_NE((*list)[0].ID, 77);
  EXPECT_LT(Time::now().sub((*list)[0].AttemptedAt), std::chrono::minutes(1));
  EXPECT_EQ((*list)[0].StatusCode, 502);
  EXPECT_EQ((*list)[0].DurationMS, 120);
  EXPECT_EQ((*list)[0].Error, "bad gateway");
  EXPECT_EQ((*list)[0].EventType, "task.failed");

  exec("TRUNCATE integration_deliveries");
  // 150 rows for one integration and 100 for the other put the first above the default keep count
  // and the second exactly on it.
  exec(
      "INSERT INTO integration_deliveries (integration_id, success, attempted_at) "
      "SELECT 'big', true, now() - g * interval '1 second' FROM generate_series(1, 150) g");
  exec(
      "INSERT INTO integration_deliveries (integration_id, success, attempted_at) "
      "SELECT 'small', true, now() - g * interval '1 second' FROM generate_series(1, 100) g");
  // Limits outside 1 to 200 fall back to 25, while 200 itself is accepted by the next call.
  for (int limit : {0, 201, -1}) {
    auto got = store->IntegrationDeliveries(ctx, "", limit);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 25u) << limit;
  }
  auto two = store->IntegrationDeliveries(ctx, "small", 200);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 100u);

  // A keep count of 0 means the default of 100 for each integration, not "delete all": "big" loses
  // 150 - 100 = 50 rows and "small" loses none.
  auto pruned = store->PruneIntegrationDeliveries(ctx, 0);
  ASSERT_TRUE(pruned.has_value()) << pruned.error().message();
  EXPECT_EQ(*pruned, 50);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM integration_deliveries "
                                 "WHERE integration_id = 'big'"),
            100);
  // The newest ones stay.
  EXPECT_LT(scalar<double>("SELECT extract(epoch FROM now() - min(attempted_at))::float8 "
                           "FROM integration_deliveries WHERE integration_id = 'big'"),
            101.0);
  // Both integrations now hold 100 rows, so keeping 99 removes one from each. A single limit
  // across the table would have removed 101.
  pruned = store->PruneIntegrationDeliveries(ctx, 99);
  ASSERT_TRUE(pruned.has_value());
  EXPECT_EQ(*pruned, 2);

  exec("TRUNCATE integration_deliveries");
  // The latest attempt is a success placed after two failures, so the summary must find the last
  // failure and its text separately from the last attempt.
  delivery("hook", true, "'2026-01-01T10:00:00Z'");
  delivery("hook", false, "'2026-01-02T10:00:00Z'", "older failure");
  delivery("hook", false, "'2026-01-03T10:00:00Z'", "newest failure");
  delivery("hook", true, "'2026-01-04T10:00:00Z'");
  auto h = store->IntegrationHealthFor(ctx, "hook");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->IntegrationID, "hook");
  EXPECT_EQ(h->LastSuccess, Time::unix(1767520800));
  EXPECT_EQ(h->LastFailure, Time::unix(1767434400));
  EXPECT_EQ(h->LastError, "newest failure");
  EXPECT_EQ(h->Deliveries, 4);
  EXPECT_EQ(h->Failures, 2);

  // An integration without attempts is no error: it gives zero counts and echoes the id it was
  // asked for. The JSON then leaves out both times and the error text.
  auto none = store->IntegrationHealthFor(ctx, "unknown");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(none->IntegrationID, "unknown");
  EXPECT_EQ(none->Deliveries, 0);
  EXPECT_EQ(none->Failures, 0);
  EXPECT_FALSE(none->LastSuccess.has_value());
  EXPECT_FALSE(none->LastFailure.has_value());
  EXPECT_EQ(none->LastError, "");
  EXPECT_EQ(json(*none), R"({"integrationId":"unknown","deliveries":0,"failures":0})");
}

// Takes three import runs through success, failure and interruption, and checks what each leaves
// behind.
TEST_F(Runs, SyncRuns) {
  // Two levels are tested: the outer result says that the query worked, and the inner optional is
  // empty because no import has succeeded yet.
  auto never = store->LastSuccessfulSyncAt(ctx);
  ASSERT_TRUE(never.has_value()) << never.error().message();
  EXPECT_FALSE(never->has_value());

  auto ok = store->StartSyncRun(ctx, "full", "startup");
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // The row is chosen by the id argument. The ID of 999 inside the record is ignored, which the
  // later lookup by *ok confirms.
  ASSERT_TRUE(store
                  ->FinishSyncRun(ctx, *ok,
                                  {.ID = 999,
                                   .Status = "success",
                                   .ItemsSeen = 10,
                                   .ItemsUpserted = 4,
                                   .ItemsRemoved = 1})
                  .has_value());
  auto failed = store->StartSyncRun(ctx, "incremental", "schedule");
  ASSERT_TRUE(failed.has_value());
  ASSERT_TRUE(
      store->FinishSyncRun(ctx, *failed, {.Status = "failed", .ItemsSeen = 2, .Error = "emby down"})
          .has_value());
  auto stale = store->StartSyncRun(ctx, "incremental", "manual");
  ASSERT_TRUE(stale.has_value());
  // Writes progress straight into the open row, so that the end of the test can show that closing
  // a stale run keeps its counts.
  exec("UPDATE sync_runs SET items_seen = 7 WHERE id = $1", {*stale});

  auto last = store->LastSuccessfulSyncAt(ctx);
  ASSERT_TRUE(last.has_value());
  ASSERT_TRUE(last->has_value());
  auto recent = store->RecentSyncRuns(ctx, 10);
  ASSERT_TRUE(recent.has_value()) << recent.error().message();
  ASSERT_EQ(recent->size(), 3u);
  const SyncRun* okRun = nullptr;
  const SyncRun* staleRun = nullptr;
  // Picks the runs by id so the checks do not depend on list order. Both pointers refer to
  // elements inside recent and hold only until it is assigned again.
  for (const SyncRun& r : *recent) {
    if (r.ID == *ok) okRun = &r;
    if (r.ID == *stale) staleRun = &r;
  }
  ASSERT_NE(okRun, nullptr);
  ASSERT_NE(staleRun, nullptr);
  EXPECT_EQ(**last, okRun->StartedAt);  // the start, not the finish, and not the newer failure
  EXPECT_EQ(okRun->Kind, "full");
  EXPECT_EQ(okRun->Trigger, "startup");
  EXPECT_EQ(okRun->ItemsUpserted, 4);
  EXPECT_TRUE(okRun->FinishedAt.has_value());
  EXPECT_FALSE(staleRun->FinishedAt.has_value());
  // Import runs write absent values as null or "", whereas task runs leave those members out, so a
  // reader of one form cannot assume the other.
  std::string running = json(*staleRun);
  EXPECT_NE(running.find(R"("finishedAt":null)"), std::string::npos) << running;
  EXPECT_NE(running.find(R"("error":"")"), std::string::npos) << running;

  ASSERT_TRUE(store->MarkStaleRunsFailed(ctx).has_value());
  // The assignment replaces the vector that okRun and staleRun point into, so neither may be used
  // from here on. A limit of 1 returns the run started last, which is the stale one.
  recent = store->RecentSyncRuns(ctx, 1);
  ASSERT_TRUE(recent.has_value());
  ASSERT_EQ(recent->size(), 1u);
  const SyncRun& closed = (*recent)[0];
  EXPECT_EQ(closed.ID, *stale);
  EXPECT_EQ(closed.Status, "failed");
  EXPECT_EQ(closed.Error, "interrupted \u2014 the gateway restarted while this import was running");
  EXPECT_TRUE(closed.FinishedAt.has_value());
  EXPECT_EQ(closed.ItemsSeen, 7);
}

// PruneRowEvents clears two tables and reports one total. The test also checks that no age given
// can empty them.
TEST_F(Runs, AnalyticsPruneCountsBothTablesAndNeverDeletesEverything) {
  // 90 days are 7776000 s. One row event and two journey events lie 100 s beyond that, one row
  // event lies 100 s inside it, and each table has one current row.
  auto seed = [&] {
    exec("TRUNCATE row_events, journey_events");
    exec(
        "INSERT INTO row_events (emby_user_id, row_id, event, occurred_at) VALUES "
        "('u', 'r', 'focus', now() - interval '7776100 seconds'), "
        "('u', 'r', 'focus', now() - interval '7775900 seconds'), "
        "('u', 'r', 'focus', now())");
    exec(
        "INSERT INTO journey_events (emby_user_id, journey_id, sequence, category, action, "
        "occurred_at) VALUES "
        "('u', 'j', 1, 'c', 'a', now() - interval '7776100 seconds'), "
        "('u', 'j', 2, 'c', 'a', now() - interval '7776100 seconds'), "
        "('u', 'j', 3, 'c', 'a', now())");
  };
  // The extra half second in the first age still falls between the old and the kept rows. Zero and
  // a negative age fall back to 90 days, so all three ages remove 1 + 2 = 3 rows.
  for (Duration age : {Duration(std::chrono::hours(90 * 24) + std::chrono::milliseconds(500)),
                       Duration::zero(), Duration(-std::chrono::hours(1))}) {
    // Each pass deletes rows, so the tables are filled again before the next age is tried.
    seed();
    PruneCount n = store->PruneRowEvents(ctx, age);
    // Err is a status that holds a value on success, so has_value() here means that there was no
    // error.
    ASSERT_TRUE(n.Err.has_value()) << n.Err.error().message();
    EXPECT_EQ(n.Removed, 3);
  }
}

}  // namespace
}  // namespace halvo::store
