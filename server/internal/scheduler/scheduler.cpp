/*
 * Runs registered tasks on their own threads, either when a timer loop finds them due or when an
 * operator asks, and keeps their plan, state and last result in memory. Start restores settings
 * and history from the store and then starts the loop, which passes due entries to spawn and from
 * there to execute. That step claims the task, opens a store record, calls the function under a
 * time limit, closes the record, keeps the result and announces it. The task list has one lock and
 * every entry has its own; where both are held, the list lock is taken first. Tasks have to be
 * registered before Start to get their restored plan.
 */
#include "scheduler/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <set>

#include "adminevents/bus.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::scheduler {

using platform::Fail;
using platform::Ok;

namespace {

class SystemClock final : public Clock {
 public:
  Time now() const override { return Time::now(); }
  bool sleepUntil(const Context& ctx, Time t) override {
    // A moment already past is not waited for. The answer is then just whether the context has
    // ended, so a late loop still does its tick, while a stopped one leaves.
    Duration left = t.sub(Time::now());
    if (left <= Duration::zero()) return ctx.done();
    return ctx.waitFor(left);
  }
};

// A programming error in the task table: stops the process, as a failed start would.
[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  // abort need not flush open streams, so the message could be lost without this.
  std::fflush(stderr);
  std::abort();
}

// The text of whatever a task function threw.
std::string crashText(std::exception_ptr crash) {
  try {
    // An exception_ptr cannot be inspected directly, so it is thrown again and sorted by the
    // handlers below. The last one catches whatever is left, because anything that escaped from
    // here would leave the run's thread and end the process.
    std::rethrow_exception(std::move(crash));
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return "unknown exception";
  }
}

// Cuts off towards zero: 1999 microseconds become 1 ms.
std::int64_t wholeMillis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

}  // namespace

// Built at first use and shared by every scheduler that takes the default clock.
Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

// What the scheduler knows about one task. Entries are held by shared_ptr, so a run or an operator
// call can go on using one after the list lock is released.
struct Scheduler::Entry {
  explicit Entry(Task t) : task(std::move(t)) {}

  // The operator's interval when set, else the declared one. Needs mu.
  Duration effectiveInterval() const {
    return interval > Duration::zero() ? interval : task.Interval;
  }

  // Const, so that execute, Snapshot and Groups can read it without the lock.
  const Task task;
  mutable std::mutex mu;  // everything below
  bool enabled = true;
  Duration interval{};  // the operator's override; 0 or less: none
  bool running = false;
  // Empty when nothing is planned. Switching a task off does not clear it; runDue and Snapshot
  // look at enabled as well.
  std::optional<Time> nextRun;
  std::optional<store::TaskRun> lastRun;
};

Scheduler::Scheduler(store::Store& store, logging::Logger log, adminevents::Bus* events,
                     Clock& clock)
    : store_(store), log_(std::move(log)), events_(events), clock_(clock) {}

Scheduler::~Scheduler() {
  // The order matters. Cancelling wakes the loop from its wait, and joining it ensures that no
  // further timed run can start. Only then is the count of active runs final enough to wait for.
  // Run threads are detached and use this object, so it must not go away before them. Manual runs
  // do not see the cancellation and are waited for until they return.
  if (loopScope_) loopScope_->cancel();
  if (loopThread_.joinable()) loopThread_.join();
  std::unique_lock lock(activeMu_);
  activeDone_.wait(lock, [this] { return active_ == 0; });
}

void Scheduler::Register(Task task) {
  if (task.ID.empty() || !task.Run) fatal("scheduler: a task needs an id and a function");
  if (task.Timeout <= Duration::zero()) task.Timeout = kDefaultTimeout;
  std::unique_lock lock(mu_);
  if (tasks_.count(task.ID) != 0) {
    fatal(fmt::format("scheduler: duplicate task id {}", platform::quote(task.ID)));
  }
  // Copied before the task is moved into its entry, as the id is needed as map key and again for
  // the order list.
  std::string id = task.ID;
  tasks_.emplace(id, std::make_shared<Entry>(std::move(task)));
  order_.push_back(std::move(id));
}

std::shared_ptr<Scheduler::Entry> Scheduler::find(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = tasks_.find(id);
  return it == tasks_.end() ? nullptr : it->second;
}

// Hands out a copy in registration order, so callers can lock entries one by one, or start runs,
// without holding the list lock.
std::vector<std::shared_ptr<Scheduler::Entry>> Scheduler::entries() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<Entry>> out;
  out.reserve(order_.size());
  for (const std::string& id : order_) out.push_back(tasks_.at(id));
  return out;
}

// --- start and the timer loop --------------------------------------------------------------------

void Scheduler::Start(const Context& ctx) {
  {
    // The lock covers only the flag and is released before restore, which takes the same mutex and
    // would otherwise block on itself.
    std::unique_lock lock(mu_);
    if (started_) return;
    started_ = true;
  }
  // Finished before the loop thread exists, so the first tick already sees the restored plans and
  // switches.
  restore(ctx);
  loopScope_.emplace(ctx.withCancel());
  loopThread_ = std::jthread([this, loopCtx = loopScope_->ctx()] { loop(loopCtx); });
}

void Scheduler::restore(const Context& ctx) {
  // A read that the end of `ctx` cut short (a signal during the start) is no failure to warn
  // of: the process is going.
  if (auto n = store_.AbandonRunningTasks(ctx); !n) {
    if (!ctx.done()) log_.warn("could not close interrupted task runs", {{"error", n.error()}});
  } else if (*n > 0) {
    log_.info("closed interrupted task runs", {{"runs", *n}});
  }
  std::map<std::string, store::TaskSettings> settings;
  if (auto s = store_.TaskSettingsAll(ctx); !s) {
    if (!ctx.done()) log_.warn("could not read task settings", {{"error", s.error()}});
  } else {
    settings = std::move(*s);
  }
  std::map<std::string, Time> lastSuccess;
  if (auto s = store_.TaskLastSuccess(ctx); !s) {
    if (!ctx.done()) log_.warn("could not read task history", {{"error", s.error()}});
  } else {
    lastSuccess = std::move(*s);
  }
  std::map<std::string, store::TaskRun> latest;
  if (auto s = store_.LatestTaskRuns(ctx); !s) {
    if (!ctx.done()) log_.warn("could not read latest task runs", {{"error", s.error()}});
  } else {
    latest = std::move(*s);
  }

  Time now = clock_.now();
  std::shared_lock lock(mu_);
  for (auto& [id, entry] : tasks_) {
    std::lock_guard entryLock(entry->mu);
    if (auto it = settings.find(id); it != settings.end()) {
      entry->enabled = it->second.Enabled;
      // A stored 0 means no override, so effectiveInterval falls back to the declared interval.
      entry->interval = std::chrono::seconds(it->second.IntervalSeconds);
    }
    if (auto it = latest.find(id); it != latest.end()) entry->lastRun = it->second;
    Duration every = entry->effectiveInterval();
    // Takes precedence over the history and also plans a first run for a task without an interval.
    // After that run, execute clears the plan of such a task again.
    if (entry->task.RunOnStart) {
      entry->nextRun = now.add(kRunOnStartDelay);
    } else if (every > Duration::zero()) {
      // Counts from the last success, so a failed run does not delay the next attempt after a
      // restart. With an interval of one hour, a success 20 minutes ago plans the run 40 minutes
      // ahead, and one 3 hours ago gives a time already past. A task that never succeeded waits a
      // full interval.
      auto it = lastSuccess.find(id);
      // A run that is overdue by now becomes due at the first tick.
      entry->nextRun = it != lastSuccess.end() ? it->second.add(every) : now.add(every);
    } else {
      entry->nextRun.reset();
    }
  }
}

void Scheduler::loop(Context ctx) {
  Time next = clock_.now().add(kTick);
  while (!clock_.sleepUntil(ctx, next)) {
    runDue(ctx);
    // Ticks missed while the clock jumped (a suspended host, a test) are dropped, as a
    // ticker drops them: the next tick is the first one still ahead.
    next = next.add(kTick);
    Time now = clock_.now();
    // Moves to the first grid point after now. If the next tick was due at 1:00 and it is 2:10, 70
    // s / 30 s gives 2, plus 1 makes three ticks, so the next is 2:30. If now is exactly 1:00, the
    // result is 1:30.
    if (next <= now) next = next.add(kTick * (now.sub(next) / kTick + 1));
  }
}

void Scheduler::runDue(const Context& ctx) {
  Time now = clock_.now();
  for (const auto& entry : entries()) {
    bool due = false;
    {
      std::lock_guard lock(entry->mu);
      // Only the check is made under the lock, and the run starts after it is released. The plan
      // is not moved forward here; while the run lasts, the running flag keeps later ticks from
      // starting it again.
      due = entry->enabled && !entry->running && entry->nextRun && *entry->nextRun <= now;
    }
    if (due) spawn(ctx, entry, kTriggerSchedule);
  }
}

// --- one run -------------------------------------------------------------------------------------

void Scheduler::spawn(Context ctx, std::shared_ptr<Entry> entry, std::string_view trigger) {
  {
    // Counted before the thread exists. Otherwise the destructor could read 0 while a run is about
    // to begin.
    std::lock_guard lock(activeMu_);
    ++active_;
  }
  // The lambda owns its context and its share of the entry, as the caller may return first. The
  // trigger is only a view, so it must refer to lasting text, as the two trigger constants do.
  std::thread([this, ctx = std::move(ctx), entry = std::move(entry), trigger] {
    execute(ctx, *entry, trigger);
    // The notification is sent with the lock held: once the destructor sees 0 it may finish, and
    // the condition variable would be gone.
    std::lock_guard lock(activeMu_);
    if (--active_ == 0) activeDone_.notify_all();
  }).detach();
}

void Scheduler::execute(const Context& ctx, Entry& entry, std::string_view trigger) {
  Duration every;
  {
    // Testing and setting the flag under one lock is what keeps runs of a task from overlapping.
    // The checks in runDue and RunNow come earlier and can be outdated by now; a run that loses
    // here ends without a record.
    std::lock_guard lock(entry.mu);
    if (entry.running) return;  // a task never runs twice at once
    entry.running = true;
    every = entry.effectiveInterval();
  }
  const Task& task = entry.task;
  Time start = clock_.now();

  // Completion: whatever happened, the task is free again and its next run is planned from
  // this run's start, so a manual run also pushes the timed schedule back.
  struct Complete {
    Scheduler* s;
    Entry& e;
    Time start;
    Duration every;
    // Runs on every way out of execute, after the result is stored and announced, so the task
    // counts as running until then.
    ~Complete() {
      std::lock_guard lock(e.mu);
      e.running = false;
      if (every > Duration::zero()) {
        Time now = s->clock_.now();
        Time next = start.add(every);
        // With an interval of 60 s, a run of 20 s is followed by the next one 40 s later. After a
        // run of 90 s the planned time has passed, and the next run is due 30 s from now.
        e.nextRun = next > now ? next : now.add(kOverrunDelay);
      } else {
        e.nextRun.reset();
      }
    }
  } complete{this, entry, start, every};

  // Stays empty when the record could not be opened. The task runs all the same, no attempt is
  // made to close a record, and the kept result has the id 0.
  std::optional<std::int64_t> runId;
  if (auto id = store_.BeginTaskRun(ctx, task.ID, trigger); !id) {
    log_.warn("could not open task run", {{"task", task.ID}, {"error", id.error()}});
  } else {
    runId = *id;
  }

  TaskOutcome outcome;
  {
    auto limit = ctx.withTimeout(task.Timeout);
    try {
      outcome = task.Run(limit.ctx());
    } catch (...) {
      // An exception becomes an ordinary failure. The assignment did not take place, so any detail
      // the function had prepared is lost and only the error text remains.
      outcome.Err = Fail("task panicked: " + crashText(std::current_exception()));
    }
  }
  // The clock can be set back during a run, so a negative time is raised to 0.
  Duration elapsed = std::max(clock_.now().sub(start), Duration::zero());
  bool ok = outcome.Err.has_value();
  std::string failure = ok ? "" : outcome.Err.error().message();
  std::string_view status = ok ? "success" : "failed";

  if (runId) {
    // The run's context may have ended, as it does at shutdown, and the record must still be
    // closed. The new limit keeps a slow store from holding up the destructor for long.
    auto closing = ctx.withoutCancel().withTimeout(kCloseTimeout);
    if (auto st = store_.FinishTaskRun(closing.ctx(), *runId, status, outcome.Detail, failure);
        !st) {
      log_.warn("could not close task run", {{"task", task.ID}, {"error", st.error()}});
    }
  }

  // Put together from local values and not read back from the store, so operators see the result
  // even if the store could not record it.
  store::TaskRun run;
  run.ID = runId.value_or(0);
  run.TaskID = task.ID;
  run.Trigger = std::string(trigger);
  run.Status = std::string(status);
  run.StartedAt = start;
  run.FinishedAt = clock_.now();
  run.DurationMS = wholeMillis(elapsed);
  run.Detail = outcome.Detail;
  run.Error = failure;
  {
    std::lock_guard lock(entry.mu);
    entry.lastRun = run;
  }
  announce(ctx, task, run);
}

void Scheduler::announce(const Context& ctx, const Task& task, const store::TaskRun& run) {
  logging::Logger log =
      log_.with({{"task", task.ID}, {"trigger", run.Trigger}, {"duration_ms", run.DurationMS}});
  adminevents::AdminEvent event;
  // Failure is tested first, so a run with both an error and a detail is announced with its error.
  // A success without a detail is only logged at debug level and causes no event, which keeps
  // frequent tasks from flooding the bus.
  if (run.Status != "success") {
    log.error("scheduled task failed", {{"error", run.Error}});
    event.Type = "task.failed";
    event.Severity = "error";
    event.Title = task.Name + " failed";
    event.Summary = run.Error;
  } else if (!run.Detail.empty()) {
    log.info("scheduled task finished", {{"detail", run.Detail}});
    event.Type = "task.completed";
    event.Severity = "info";
    event.Title = task.Name;
    event.Summary = run.Detail;
  } else {
    log.debug("scheduled task finished");
    return;
  }
  event.Actor = run.Trigger;
  event.Target = task.ID;
  event.Link = "/admin/tasks";
  event.Metadata = adminevents::Meta({{"taskId", task.ID}, {"durationMs", run.DurationMS}});
  adminevents::Publish(events_, ctx, std::move(event));
}

// --- operators -----------------------------------------------------------------------------------

platform::Status Scheduler::RunNow(const Context& ctx, std::string_view id) {
  auto entry = find(id);
  if (!entry) return Fail(fmt::format("scheduler: no task {}", platform::quote(id)));
  {
    // Gives the requester an immediate answer. The binding check is the one in execute.
    std::lock_guard lock(entry->mu);
    if (entry->running) return Fail(fmt::format("scheduler: {} is already running", id));
  }
  // The run outlives the admin request that asked for it.
  spawn(ctx.withoutCancel(), std::move(entry), kTriggerManual);
  // Success means that the run was handed to a thread, not that it has finished or succeeded.
  return Ok();
}

platform::Status Scheduler::SetInterval(const Context& ctx, std::string_view id,
                                        Duration interval) {
  // Zero passes through all three limits and removes the override, so it must not be raised to the
  // minimum: -5 s becomes 0, while 10 s becomes 60 s.
  if (interval < Duration::zero()) interval = Duration::zero();
  if (interval > Duration::zero() && interval < kMinInterval) interval = kMinInterval;
  if (interval > kMaxInterval) interval = kMaxInterval;
  Time now = clock_.now();
  return override(ctx, id, [&](Entry& e) {
    e.interval = interval;
    Duration every = e.effectiveInterval();
    if (every > Duration::zero()) {
      // Counts from now and not from the last run, so a shorter interval does not make the task
      // due at once.
      e.nextRun = now.add(every);
    } else {
      e.nextRun.reset();
    }
  });
}

platform::Status Scheduler::SetEnabled(const Context& ctx, std::string_view id, bool enabled) {
  Time now = clock_.now();
  return override(ctx, id, [&](Entry& e) {
    Duration every = e.effectiveInterval();
    // An existing plan is kept. If its time passed while the task was off, the task is due at the
    // next tick after it is switched on.
    if (enabled && !e.nextRun && every > Duration::zero()) {
      e.nextRun = now.add(every);
    }
    e.enabled = enabled;
  });
}

platform::Status Scheduler::override(const Context& ctx, std::string_view id,
                                     const std::function<void(Entry&)>& change) {
  auto entry = find(id);
  if (!entry) return Fail(fmt::format("scheduler: no task {}", platform::quote(id)));
  store::TaskSettings settings;
  settings.TaskID = std::string(id);
  {
    std::lock_guard lock(entry->mu);
    // The change runs under the entry's lock, so it must not take that lock again or call the
    // store. Both settings are then copied, whichever was changed, because they are saved as one
    // record after the lock is released.
    change(*entry);
    settings.Enabled = entry->enabled;
    settings.IntervalSeconds =
        entry->interval > Duration::zero()
            ? std::chrono::duration_cast<std::chrono::seconds>(entry->interval).count()
            : 0;
  }
  return store_.SetTaskSettings(ctx, settings);
}

std::vector<Status> Scheduler::Snapshot() const {
  std::vector<Status> out;
  for (const auto& entry : entries()) {
    const Task& t = entry->task;
    Status s{.ID = t.ID, .Name = t.Name, .Description = t.Description, .Group = t.Group};
    // Taken for each entry in turn: every status is consistent in itself, but the list as a whole
    // is not a picture of a single moment.
    std::lock_guard lock(entry->mu);
    s.Interval =
        std::chrono::duration_cast<std::chrono::seconds>(entry->effectiveInterval()).count();
    s.Enabled = entry->enabled;
    s.Running = entry->running;
    if (entry->enabled) s.NextRun = entry->nextRun;
    s.LastRun = entry->lastRun;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> Scheduler::Groups() const {
  // The set removes duplicates and sorts at the same time.
  std::set<std::string> groups;
  for (const auto& entry : entries()) {
    if (!entry->task.Group.empty()) groups.insert(entry->task.Group);
  }
  return {groups.begin(), groups.end()};
}

// --- JSON form -----------------------------------------------------------------------------------

platform::Status writeJSON(platform::json::Writer& w, const Status& s) {
  w.beginObject();
  w.key("id").string(s.ID);
  w.key("name").string(s.Name);
  w.key("description").string(s.Description);
  w.key("group").string(s.Group);
  w.key("intervalSeconds").int64(s.Interval);
  w.key("enabled").boolean(s.Enabled);
  w.key("running").boolean(s.Running);
  if (s.NextRun) {
    w.key("nextRun");
    if (auto st = platform::writeTime(w, *s.NextRun); !st) return st;
  }
  if (s.LastRun) {
    w.key("lastRun");
    if (auto st = store::writeJSON(w, *s.LastRun); !st) return st;
  }
  w.endObject();
  // The chained calls return the writer and no status, so an error in one of them is reported
  // here.
  return w.status();
}

}  // namespace halvo::scheduler
