// The scheduler on a fake clock, against the real PostgreSQL.
#include "scheduler/scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "adminevents/bus.h"
#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/log_capture.h"

namespace halvo::scheduler {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// A clock that moves only when told. sleepUntil counts its callers so a test can tell that the
// timer loop has handled a tick and gone back to sleep.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Returns true when the context has ended and false when the clock has reached `t`. If both hold
  // at the same moment the result is true, so the end of the context wins.
  bool sleepUntil(const Context& ctx, Time t) override {
    // The callback takes mu_ so that its notify cannot fall between the check of the condition and
    // the start of the wait, where it would be lost. It is registered before this function locks
    // mu_, because the mutex is not recursive and the callback must never meet it held by its own
    // thread.
    auto wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    ++sleeps_;
    // Sleepers and awaitSleeps share one condition variable, so every change notifies all;
    // notify_one could wake a waiter whose condition has not changed and leave the right one
    // asleep.
    cv_.notify_all();
    cv_.wait(lock, [&] { return now_ >= t || ctx.done(); });
    return ctx.done();
  }
  // Returns as soon as the time has moved, without waiting for any sleeper to react. Use tick()
  // where the test depends on the loop having done its work.
  void advance(Duration d) {
    std::lock_guard lock(mu_);
    now_ = now_.add(d);
    cv_.notify_all();
  }
  int sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // Waits until sleepUntil has been entered `n` times in all.
  void awaitSleeps(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return sleeps_ >= n; });
  }
  // Moves on one tick and waits until the loop has handled it.
  void tick() {
    // The count is read before the clock moves. Read afterwards, it could already include the new
    // sleep, and the wait for n + 1 would hang. The loop must be asleep before the call, or its
    // very first sleep would be taken for the handled tick; tests therefore call awaitSleeps(1)
    // before their first tick.
    int n = sleeps();
    advance(kTick);
    awaitSleeps(n + 1);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  Time now_;
  // Total number of entries into sleepUntil, not of current sleepers; it never goes down.
  int sleeps_ = 0;
};

// Holds task functions at a gate until the test opens it.
class Gate {
 public:
  // Announces its arrival before blocking, so awaitWaiting can tell that the task function is
  // really inside its run. The gate never closes again: once open, later callers pass straight
  // through.
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void awaitWaiting(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

// Fixture that gives each test empty scheduler tables, a fake clock, a captured log and a real
// event bus. Tests register tasks on the scheduler from make(), start it, and then compare its
// snapshot with the run counters and the stored rows.
class SchedulerTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE scheduled_task_runs, scheduled_task_settings, admin_events");
    bus.emplace(&*store, logging::Logger());
  }
  // The scheduler goes first, while the store, bus and clock it was given still exist. Leaving it
  // to the destructor would be too late for the counters as well: `calls` is declared after
  // `sched` and so is destroyed before it, though task functions still refer to it.
  void TearDown() override {
    sched.reset();
    StoreTest::TearDown();
  }

  Scheduler& make() {
    // The old scheduler is destroyed before the new one is built. Assignment alone would construct
    // the new one first, and two of them would briefly share the store and the clock.
    sched.reset();
    sched = std::make_unique<Scheduler>(*store, log.logger(), &*bus, clock);
    return *sched;
  }

  // A task that counts its runs and returns `outcome`.
  Task counting(std::string id, Duration interval, TaskOutcome outcome = {}) {
    calls[id] = 0;  // made here, before any run thread can count
    Task t;
    t.ID = id;
    t.Name = "Task " + id;
    t.Interval = interval;
    // The id and the outcome are captured by copy, since the function outlives this call. Tests
    // that replace Run still start from counting(), because that creates the counter their own
    // function raises.
    t.Run = [this, id, outcome](const Context&) {
      calls[id]++;
      return outcome;
    };
    return t;
  }

  // Takes a fresh snapshot at each call, so two calls in a row may see different states. An
  // unknown id fails the test without stopping it and gives an empty Status.
  Status status(std::string_view id) {
    for (Status& s : sched->Snapshot()) {
      if (s.ID == id) return s;
    }
    ADD_FAILURE() << "no task " << id;
    return {};
  }
  // Waits (briefly, by polling) until the task has finished `runs` runs since it was made.
  void awaitRuns(std::string_view id, int runs) {
    // Sleeps 1 ms between at most 10000 polls, so a stuck task fails after ten seconds or a little
    // more. This is real time; the fake clock does not move here.
    for (int i = 0; i < 10000; ++i) {
      Status s = status(id);
      // The counter goes up at the start of a task function, so it does not prove on its own that
      // the run has ended; the task must also be idle and have a last run on show.
      if (!s.Running && calls[std::string(id)] >= runs && s.LastRun) return;
      std::this_thread::sleep_for(1ms);
    }
    FAIL() << id << " did not finish " << runs << " run(s)";
  }
  // Counts rows of every status, including those put in by history().
  std::int64_t storedRuns(std::string_view id) {
    return scalar<std::int64_t>("SELECT count(*) FROM scheduled_task_runs WHERE task_id = $1",
                                {id});
  }
  std::int64_t events(std::string_view type) {
    return scalar<std::int64_t>("SELECT count(*) FROM admin_events WHERE type = $1", {type});
  }
  // Inserts a run that started `ago` (an interval text) before the database's now().
  void history(std::string_view id, std::string_view status, std::string_view ago) {
    exec(
        "INSERT INTO scheduled_task_runs (task_id, status, started_at) "
        "VALUES ($1, $2, now() - $3::interval)",
        {id, status, ago});
  }

  // Starts at the real time because history() dates its rows by the database's now(). With an
  // arbitrary start, "3 days ago" would not be overdue by this clock.
  FakeClock clock{Time::now()};
  halvo::testing::LogCapture log;
  std::optional<adminevents::Bus> bus;
  std::unique_ptr<Scheduler> sched;
  // Atomic because task functions raise the counters while the test thread reads them.
  std::map<std::string, std::atomic<int>> calls;
};

// Covers where Start places the first run of a task, given its stored history, its stored settings
// and its own options, and then ticks through the first two minutes to see the runs happen in that
// order.
TEST_F(SchedulerTest, RestorePlacesEachFirstRun) {
  history("daily-old", "success", "3 days");
  history("daily-recent", "success", "1 hour");
  // A newer failure after a success: the plan must count from the success an hour ago, while
  // LastRun shows this failed run.
  history("daily-recent", "failed", "10 minutes");
  history("on-start", "success", "1 hour");
  // A row still marked as running, as a stopped process leaves it. Start has to close it.
  history("crashed", "running", "5 minutes");
  exec(
      "INSERT INTO scheduled_task_settings (task_id, enabled, interval_seconds) VALUES "
      "('overridden', false, 7200), ('retimed', true, 120)");
  // The expected times are taken from the stored rows, since the database's now() and the fake
  // clock do not agree exactly. They are read before Start so that no new run can alter them.
  auto lastSuccess = store->TaskLastSuccess(ctx);
  ASSERT_TRUE(lastSuccess.has_value());

  Scheduler& s = make();
  s.Register(counting("daily-old", 24h));
  s.Register(counting("daily-recent", 24h));
  s.Register(counting("hourly-new", 1h));
  Task onStart = counting("on-start", 24h);
  onStart.RunOnStart = true;
  s.Register(onStart);
  s.Register(counting("manual", 0s));
  s.Register(counting("overridden", 24h));
  s.Register(counting("retimed", 24h));
  Time started = clock.now();
  s.Start(ctx);
  s.Start(ctx);  // a second start does nothing

  // Three days ago plus 24 h lies two days in the past, so this task is overdue from the outset.
  // The plan keeps that past time and the first tick picks it up.
  EXPECT_EQ(status("daily-old").NextRun, lastSuccess->at("daily-old").add(24h));
  EXPECT_EQ(status("daily-recent").NextRun, lastSuccess->at("daily-recent").add(24h));
  ASSERT_TRUE(status("daily-recent").LastRun.has_value());
  EXPECT_EQ(status("daily-recent").LastRun->Status, "failed");
  // With no success on record, the first run comes one full interval after the start.
  EXPECT_EQ(status("hourly-new").NextRun, started.add(1h));
  EXPECT_FALSE(status("hourly-new").LastRun.has_value());
  // RunOnStart beats the history: the success an hour ago would otherwise put the next run 23 h
  // away.
  EXPECT_EQ(status("on-start").NextRun, started.add(45s));
  EXPECT_FALSE(status("manual").NextRun.has_value());
  EXPECT_FALSE(status("overridden").Enabled);
  EXPECT_FALSE(status("overridden").NextRun.has_value());  // hidden while off
  EXPECT_EQ(status("overridden").Interval, 7200);
  EXPECT_EQ(status("retimed").Interval, 120);
  EXPECT_EQ(status("retimed").NextRun, started.add(120s));
  EXPECT_EQ(scalar<std::string>("SELECT error FROM scheduled_task_runs WHERE task_id = 'crashed'"),
            "interrupted by a server restart");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("INFO  closed interrupted task runs"),
                                          HasSubstr("runs=1"))));

  // First tick, 30 s in: only the overdue daily task runs.
  clock.awaitSleeps(1);
  clock.tick();
  awaitRuns("daily-old", 1);
  EXPECT_EQ(calls["on-start"], 0);
  EXPECT_EQ(status("daily-old").LastRun->Trigger, "schedule");
  // The overdue run started at 30 s, and the next is planned 24 h after that, not 24 h after the
  // missed time.
  EXPECT_EQ(status("daily-old").NextRun, started.add(30s).add(24h));
  // Second tick, 60 s in: the start-up task, due since 45 s.
  clock.tick();
  awaitRuns("on-start", 1);
  EXPECT_EQ(calls["daily-old"], 1);
  EXPECT_EQ(calls["daily-recent"], 0);
  EXPECT_EQ(calls["manual"], 0);
  EXPECT_EQ(calls["overridden"], 0);
  // Two minutes in: the re-timed task.
  clock.tick();
  clock.tick();
  awaitRuns("retimed", 1);
  EXPECT_EQ(calls["hourly-new"], 0);
  // One row from history() and one from the run at the first tick; the overdue days are not made
  // up for with extra runs.
  EXPECT_EQ(storedRuns("daily-old"), 2);
}

// Checks how the next run is planned after a run that ends at once and after one that takes longer
// than its interval.
TEST_F(SchedulerTest, NextRunAfterARun) {
  Scheduler& s = make();
  s.Register(counting("hourly", 1h));
  Task slow = counting("slow", 60s);
  // Moving the fake clock from inside the task makes the run last exactly 90 s without any real
  // waiting.
  slow.Run = [this](const Context&) {
    calls["slow"]++;
    clock.advance(90s);  // outlasts its interval
    return TaskOutcome{};
  };
  s.Register(slow);
  s.Start(ctx);

  Time t0 = clock.now();
  ASSERT_TRUE(s.RunNow(ctx, "hourly").has_value());
  awaitRuns("hourly", 1);
  EXPECT_EQ(status("hourly").NextRun, t0.add(1h));  // a manual run moves the schedule

  ASSERT_TRUE(s.RunNow(ctx, "slow").has_value());
  awaitRuns("slow", 1);
  Status st = status("slow");
  ASSERT_TRUE(st.LastRun && st.LastRun->FinishedAt);
  EXPECT_EQ(st.LastRun->DurationMS, 90000);
  // The run starts at 0 s and ends at 90 s, so the time at 60 s has already gone by. The next run
  // is at 120 s, 30 s after the end, and not a time in the past that would be due at once.
  EXPECT_EQ(st.NextRun, st.LastRun->FinishedAt->add(30s));
  EXPECT_EQ(st.LastRun->Trigger, "manual");
}

// Covers who may be started by hand: an unknown or already running task is refused, while a task
// without an interval or one switched off is run.
TEST_F(SchedulerTest, RunNowRules) {
  Gate gate;
  Scheduler& s = make();
  Task blocker = counting("blocker", 60s);
  blocker.Run = [&](const Context&) {
    // Counted before the gate, so the counter already stands at 1 while the run is held.
    calls["blocker"]++;
    gate.wait();
    return TaskOutcome{};
  };
  s.Register(blocker);
  s.Register(counting("manual-only", 0s));
  s.Register(counting("off", 1h));
  s.Start(ctx);
  ASSERT_TRUE(s.SetEnabled(ctx, "off", false).has_value());

  auto unknown = s.RunNow(ctx, "nope");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "scheduler: no task \"nope\"");

  ASSERT_TRUE(s.RunNow(ctx, "blocker").has_value());
  // RunNow returns without waiting for the task, so the test waits here until the run has reached
  // the gate before it looks at Running.
  gate.awaitWaiting(1);
  EXPECT_TRUE(status("blocker").Running);
  auto busy = s.RunNow(ctx, "blocker");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().message(), "scheduler: blocker is already running");
  // Due at the next ticks, but still running: the timer skips it without a word.
  clock.awaitSleeps(1);
  // Three ticks make 90 s, past the 60 s interval. That tick() returns at all also shows that a
  // blocked task does not hold up the timer loop.
  clock.tick();
  clock.tick();
  clock.tick();
  EXPECT_EQ(calls["blocker"], 1);
  gate.open();
  awaitRuns("blocker", 1);
  // Neither the refused request nor the skipped ticks left a row behind.
  EXPECT_EQ(storedRuns("blocker"), 1);

  ASSERT_TRUE(s.RunNow(ctx, "manual-only").has_value());
  awaitRuns("manual-only", 1);
  EXPECT_FALSE(status("manual-only").NextRun.has_value());
  ASSERT_TRUE(s.RunNow(ctx, "off").has_value());  // switched off, runs all the same
  awaitRuns("off", 1);
  EXPECT_EQ(scalar<std::string>("SELECT trigger FROM scheduled_task_runs WHERE task_id = 'off'"),
            "manual");

  // A run requested by a request that has gone away still runs to its end.
  auto request = ctx.withCancel();
  ASSERT_TRUE(s.RunNow(request.ctx(), "manual-only").has_value());
  request.cancel();
  awaitRuns("manual-only", 2);
  EXPECT_EQ(status("manual-only").LastRun->Status, "success");
}

// A task function that throws must end as a failed run with the thrown text in the snapshot, the
// table, the log and the admin event. Both a std::exception and a plain std::string are tried,
// since a handler for the first does not catch the second.
TEST_F(SchedulerTest, ACrashingTaskFailsItsRunAndIsAnnounced) {
  Scheduler& s = make();
  Task bomb = counting("bomb", 1h);
  bomb.Name = "Bomb";
  bomb.Run = [this](const Context&) -> TaskOutcome {
    calls["bomb"]++;
    throw std::runtime_error("boom");
  };
  s.Register(bomb);
  Task text = counting("text", 1h);
  text.Run = [this](const Context&) -> TaskOutcome {
    calls["text"]++;
    throw std::string("plain text");
  };
  s.Register(text);
  s.Start(ctx);

  ASSERT_TRUE(s.RunNow(ctx, "bomb").has_value());
  ASSERT_TRUE(s.RunNow(ctx, "text").has_value());
  awaitRuns("bomb", 1);
  awaitRuns("text", 1);
  Status st = status("bomb");
  ASSERT_TRUE(st.LastRun.has_value());
  EXPECT_FALSE(st.Running);
  EXPECT_EQ(st.LastRun->Status, "failed");
  EXPECT_EQ(st.LastRun->Error, "task panicked: boom");
  EXPECT_EQ(status("text").LastRun->Error, "task panicked: plain text");
  EXPECT_EQ(scalar<std::string>(
                "SELECT status || ': ' || error FROM scheduled_task_runs WHERE task_id = 'bomb'"),
            "failed: task panicked: boom");

  // The duration is exactly 0 because it is measured on the fake clock, which stands still in this
  // test.
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("ERROR scheduled task failed"), HasSubstr("task=bomb"),
                             HasSubstr("trigger=manual"), HasSubstr("duration_ms=0"),
                             HasSubstr("error=\"task panicked: boom\""))));
  // Filtered by target as well as type, since the "text" task fails too and has an event of its
  // own.
  auto row = db->queryRow(ctx,
                          "SELECT severity, title, summary, actor, target, link, metadata::text "
                          "FROM admin_events WHERE type = 'task.failed' AND target = 'bomb'");
  ASSERT_TRUE(row.has_value()) << row.error().message();
  std::string severity, title, summary, actor, target, link, meta;
  ASSERT_TRUE(row->scan(severity, title, summary, actor, target, link, meta).has_value());
  EXPECT_EQ(severity, "error");
  EXPECT_EQ(title, "Bomb failed");
  EXPECT_EQ(summary, "task panicked: boom");
  EXPECT_EQ(actor, "manual");
  EXPECT_EQ(link, "/admin/tasks");
  // Compared as PostgreSQL prints it, with a space after each colon and comma.
  EXPECT_EQ(meta, R"({"taskId": "bomb", "durationMs": 0})");
}

// Three outcomes, three levels of notice: without detail a run is logged at debug level and raises
// no event, with detail it is logged at info level and announced, and with an error it counts as
// failed.
TEST_F(SchedulerTest, AnnouncementsFollowTheOutcome) {
  Scheduler& s = make();
  s.Register(counting("quiet", 1h));
  Task chatty = counting("chatty", 1h, {.Detail = "3 things removed"});
  chatty.Name = "Chatty";
  s.Register(chatty);
  s.Register(counting("partial", 1h,
                      {.Detail = "2 things removed", .Err = platform::Fail("disk on fire")}));
  s.Start(ctx);
  for (const char* id : {"quiet", "chatty", "partial"}) {
    ASSERT_TRUE(s.RunNow(ctx, id).has_value());
    awaitRuns(id, 1);
  }

  auto lines = log.lines();
  EXPECT_THAT(
      lines, Contains(AllOf(StartsWith("DEBUG scheduled task finished"), HasSubstr("task=quiet"))));
  EXPECT_THAT(lines,
              Contains(AllOf(StartsWith("INFO  scheduled task finished"), HasSubstr("task=chatty"),
                             HasSubstr("detail=\"3 things removed\""))));
  // No filter on the task is needed: of the three runs only "chatty" raises task.completed, as the
  // count below confirms.
  EXPECT_EQ(scalar<std::string>("SELECT title || '|' || summary || '|' || severity FROM "
                                "admin_events WHERE type = 'task.completed'"),
            "Chatty|3 things removed|info");
  EXPECT_EQ(events("task.completed"), 1);
  EXPECT_EQ(events("task.failed"), 1);
  // A failed run keeps its detail, so work done before the error is still on record.
  EXPECT_EQ(scalar<std::string>("SELECT detail || '|' || error || '|' || status FROM "
                                "scheduled_task_runs WHERE task_id = 'partial'"),
            "2 things removed|disk on fire|failed");
}

TEST_F(SchedulerTest, OverridesAreClampedSavedAndSurviveARestart) {
  // Stands in for a process start: a new scheduler with the same three tasks, on the same
  // database. make() destroys the previous scheduler, so a pointer from an earlier call is dead
  // afterwards.
  auto build = [&] {
    Scheduler& s = make();
    s.Register(counting("a", 24h));
    s.Register(counting("b", 24h));
    s.Register(counting("manual-only", 0s));
    return &s;
  };
  Scheduler* s = build();
  s->Start(ctx);
  Time now = clock.now();

  // wantStatus is the interval in force and wantStored the column's value, both in seconds. They
  // differ when an override is removed: zero or a negative value is stored as 0, and the task's
  // own 24 h, or 86400 s, applies again. At the other end, 1000000 h is 3600000000 s and is cut to
  // 2147483647, the largest 32-bit integer; 30 s is raised to 60.
  struct Case {
    Duration given;
    std::int64_t wantStatus, wantStored;
  } cases[] = {
      {30s, 60, 60},
      {90s, 90, 90},
      {Duration::max(), 2147483647, 2147483647},
      {std::chrono::hours(1000000), 2147483647, 2147483647},
      {0s, 86400, 0},
      {-5s, 86400, 0},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(s->SetInterval(ctx, "a", c.given).has_value()) << c.given.count();
    Status st = status("a");
    EXPECT_EQ(st.Interval, c.wantStatus) << c.given.count();
    // The task has never run, so each change plans the next run afresh from the current time.
    EXPECT_EQ(st.NextRun, now.add(std::chrono::seconds(c.wantStatus))) << c.given.count();
    EXPECT_EQ(scalar<std::int64_t>("SELECT interval_seconds::int8 FROM scheduled_task_settings "
                                   "WHERE task_id = 'a'"),
              c.wantStored)
        << c.given.count();
  }

  // Switching off hides the planned run and keeps it; switching on shows it again.
  ASSERT_TRUE(s->SetInterval(ctx, "b", 2h).has_value());
  ASSERT_TRUE(s->SetEnabled(ctx, "b", false).has_value());
  EXPECT_FALSE(status("b").NextRun.has_value());
  // The clock passes the planned time while the task is off, which shows that switching it on
  // again does not move the plan three hours ahead.
  clock.advance(3h);
  ASSERT_TRUE(s->SetEnabled(ctx, "b", true).has_value());
  EXPECT_EQ(status("b").NextRun, now.add(2h));  // kept, and already due
  // A task without a planned run gets one when it has an interval and is switched on.
  ASSERT_TRUE(s->SetEnabled(ctx, "manual-only", true).has_value());
  // Enabled alone is not enough: with an interval of zero there is nothing to plan from.
  EXPECT_FALSE(status("manual-only").NextRun.has_value());
  ASSERT_TRUE(s->SetInterval(ctx, "manual-only", 10min).has_value());
  EXPECT_EQ(status("manual-only").NextRun, clock.now().add(10min));
  ASSERT_TRUE(s->SetEnabled(ctx, "a", false).has_value());

  auto unknown = s->SetEnabled(ctx, "zzz", true);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "scheduler: no task \"zzz\"");

  // A new process reads the overrides back.
  s = build();
  s->Start(ctx);
  EXPECT_FALSE(status("a").Enabled);
  // The stored 0 is read back as "no override", not as an interval of zero.
  EXPECT_EQ(status("a").Interval, 86400);
  EXPECT_EQ(status("b").Interval, 7200);
  EXPECT_TRUE(status("b").Enabled);
  EXPECT_EQ(status("manual-only").Interval, 600);
  // No successful run is on record, so the plan starts again from the current clock with the
  // restored 600 s.
  EXPECT_EQ(status("manual-only").NextRun, clock.now().add(10min));

  // A failed save is reported while the change stays in force.
  store->Close();
  auto failed = s->SetInterval(ctx, "b", 5min);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("store: set task settings: "));
  EXPECT_EQ(status("b").Interval, 300);
}

TEST_F(SchedulerTest, GroupsLateRegistrationAndStatusJson) {
  Scheduler& s = make();
  for (auto [id, group] :
       {std::pair{"x", "System"}, std::pair{"y", "Housekeeping"}, std::pair{"z", "Analytics"},
        std::pair{"w", ""}, std::pair{"v", "System"}}) {
    Task t = counting(id, 1h);
    t.Group = group;
    s.Register(t);
  }
  // Sorted by name, with the repeated "System" listed once and the empty group of "w" left out.
  EXPECT_THAT(s.Groups(), ElementsAre("Analytics", "Housekeeping", "System"));
  s.Start(ctx);
  s.Register(counting("late", 1h));
  // Only Start plans first runs, so a task registered later has none until it is switched on,
  // although its interval is set.
  EXPECT_FALSE(status("late").NextRun.has_value());
  ASSERT_TRUE(s.SetEnabled(ctx, "late", true).has_value());
  EXPECT_EQ(status("late").NextRun, clock.now().add(1h));

  std::vector<std::string> ids;
  for (const Status& st : s.Snapshot()) ids.push_back(st.ID);
  // The snapshot keeps the order of registration, unlike the sorted groups.
  EXPECT_THAT(ids, ElementsAre("x", "y", "z", "w", "v", "late"));

  Status st{.ID = "x", .Name = "X", .Group = "System", .Interval = 3600, .Enabled = true};
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, st).has_value());
  // An empty description is still written, whereas nextRun and lastRun are left out entirely when
  // they have no value.
  EXPECT_EQ(out, R"({"id":"x","name":"X","description":"","group":"System",)"
                 R"("intervalSeconds":3600,"enabled":true,"running":false})");
  st.NextRun = Time::unix(1767261600);
  st.LastRun = store::TaskRun{.ID = 4,
                              .TaskID = "x",
                              .Trigger = "schedule",
                              .Status = "running",
                              .StartedAt = Time::unix(1767261500)};
  out.clear();
  // A new writer for the second document, since the first has already finished its object.
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, st).has_value());
  // The run began 100 s before nextRun, hence 09:58:20 and 10:00:00. startedAt is followed
  // directly by durationMs: a run still going has no finish time to write, but its duration
  // appears as 0.
  EXPECT_THAT(out, HasSubstr(R"("nextRun":"2026-01-01T10:00:00Z","lastRun":{"id":4,"taskId":"x",)"
                             R"("trigger":"schedule","status":"running",)"
                             R"("startedAt":"2026-01-01T09:58:20Z","durationMs":0}})"));
}

TEST_F(SchedulerTest, BadRegistrationsStopTheProcess) {
  // The "threadsafe" style runs the test binary afresh for each death check instead of only
  // forking, which matters when the process may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The statement runs in a child process, so the scheduler made there never reaches this
  // process's `sched`.
  EXPECT_DEATH(make().Register(counting("", 1h)), "scheduler: a task needs an id and a function");
  Task noFunction = counting("x", 1h);
  noFunction.Run = nullptr;
  EXPECT_DEATH(make().Register(noFunction), "scheduler: a task needs an id and a function");
  // The two registrations differ in interval, so it is the id alone that makes them duplicates.
  EXPECT_DEATH(
      {
        Scheduler& s = make();
        s.Register(counting("twice", 1h));
        s.Register(counting("twice", 2h));
      },
      "scheduler: duplicate task id \"twice\"");
}

}  // namespace
}  // namespace halvo::scheduler
