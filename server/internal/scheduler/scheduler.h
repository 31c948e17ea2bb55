// The in-process scheduler of the gateway's periodic work: named tasks with an interval, a time
// limit and a group, which operators can list, start by hand, switch off and on, and re-time.
//
// Every run is recorded in the store (opened before the task function runs, closed after)
// with its trigger ("schedule" or "manual"), outcome ("success" or "failed"), detail text and
// duration; it is logged, and announced on the admin event bus when it failed ("task.failed")
// or reported a detail ("task.completed"). Operator overrides (enabled flag, interval) live in
// memory and in the store and are read back at every Start, together with each task's last
// run and last success, from which the first timed run after a restart is placed.
//
// Threads: the timer loop (a tick every 30 s, the first 30 s after Start); one thread per run;
// admin request threads calling RunNow, SetInterval, SetEnabled, Snapshot and Groups. Two runs
// of one task never overlap; different tasks run side by side without limit. No lock is held
// while a task function runs, while the store is called or while a run is announced.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "store/runs.h"

namespace halvo::store {
class Store;
}
namespace halvo::adminevents {
class Bus;
}
namespace halvo::platform::json {
class Writer;
}

namespace halvo::scheduler {

using platform::Context;
using platform::Duration;
using platform::Time;

// What a task function reports: a detail worth announcing (empty: nothing to say) and its
// error, which fails the run. A detail may come with an error (work done before a failure).
struct TaskOutcome {
  std::string Detail;
  platform::Status Err;
};

// The body of a task. Its context carries the run's time limit and the process's (or, for a
// manual run, the requester's) values; a function that ignores it runs to its end. An
// exception that escapes fails the run with "task panicked: <what()>" and harms nothing else.
using TaskFunc = std::function<TaskOutcome(const Context& ctx)>;

struct Task {
  std::string ID;  // unique, never empty
  std::string Name;
  std::string Description;
  std::string Group;  // may be empty
  // 0 or less: runs only by hand unless an operator gives it an interval.
  Duration Interval{};
  // 0 or less: kDefaultTimeout.
  Duration Timeout{};
  // First run 45 s after Start, whatever the task's history.
  bool RunOnStart = false;
  TaskFunc Run;  // never empty
};

// The operator's view of one task.
// JSON: "id", "name", "description", "group", "intervalSeconds" (the effective interval in
// whole seconds), "enabled", "running", "nextRun" (left out when none is planned or the task is
// off), "lastRun" (left out when no run is known).
struct Status {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Group;
  std::int64_t Interval = 0;
  bool Enabled = false;
  bool Running = false;
  std::optional<Time> NextRun;
  std::optional<store::TaskRun> LastRun;
};

platform::Status writeJSON(platform::json::Writer& w, const Status& s);

inline constexpr Duration kTick = std::chrono::seconds(30);
inline constexpr Duration kDefaultTimeout = std::chrono::minutes(10);
inline constexpr Duration kRunOnStartDelay = std::chrono::seconds(45);
// The shortest interval an operator can set.
inline constexpr Duration kMinInterval = std::chrono::seconds(60);
// The longest: the store keeps an override as 32-bit whole seconds (about 68 years).
inline constexpr Duration kMaxInterval = std::chrono::seconds(2147483647);
// A run that ended after its next planned start is due again this long after it ended.
inline constexpr Duration kOverrunDelay = std::chrono::seconds(30);
// Time given to closing a run's record, which must happen even during shut-down.
inline constexpr Duration kCloseTimeout = std::chrono::seconds(10);

inline constexpr std::string_view kTriggerSchedule = "schedule";
inline constexpr std::string_view kTriggerManual = "manual";

// Where the scheduler reads the time and waits for its ticks. Tests steer a fake one.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time now() const = 0;
  // Blocks until the clock shows `t` or later, or `ctx` ends; true when `ctx` ended.
  virtual bool sleepUntil(const Context& ctx, Time t) = 0;
};

// The wall clock (Time::now, waits on the steady clock).
Clock& systemClock();

class Scheduler {
 public:
  // `log` is the scheduler's logger (the caller tags it "component" = "scheduler"); `events`
  // may be null (nothing is announced on a bus then). Store, bus and clock must outlive the
  // scheduler.
  Scheduler(store::Store& store, logging::Logger log, adminevents::Bus* events,
            Clock& clock = systemClock());
  // Stops the timer loop and waits for runs under way (timed runs see their context end).
  ~Scheduler();
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // Adds a task: enabled, without override, next run or last run, its timeout defaulted.
  // Meant for start-up, before Start. An empty ID or Run stops the process with
  // "scheduler: a task needs an id and a function"; an ID already registered with
  // `scheduler: duplicate task id "<id>"`.
  void Register(Task task);

  // The first call restores the operators' overrides and the tasks' history from the store
  // (on this thread), then starts the timer loop, which ends with `ctx`. Later calls do
  // nothing. Store failures here are logged and the defaults apply.
  void Start(const Context& ctx);

  // Starts one run of the task now, on its own thread, with the trigger "manual", under a
  // context that keeps ctx's values but not its cancellation; a task switched off runs too.
  // Errors: `scheduler: no task "<id>"`; "scheduler: <id> is already running".
  platform::Status RunNow(const Context& ctx, std::string_view id);

  // Sets the operator's interval: 0 or below removes the override (the declared interval
  // applies), above 0 and below kMinInterval becomes kMinInterval, above kMaxInterval becomes
  // kMaxInterval. The next run becomes now plus the effective interval (none when that is 0).
  // Saved to the store; a store error is returned while the change stays in force.
  platform::Status SetInterval(const Context& ctx, std::string_view id, Duration interval);

  // Switches the task's timed runs on or off. Switching on a task with no planned run and an
  // effective interval plans one for now plus that interval; switching off keeps the planned
  // time (hidden and ignored while off). Saved and reported as SetInterval.
  platform::Status SetEnabled(const Context& ctx, std::string_view id, bool enabled);

  // One Status per task, in registration order.
  std::vector<Status> Snapshot() const;

  // The distinct non-empty groups, in ascending byte order.
  std::vector<std::string> Groups() const;

 private:
  struct Entry;

  std::shared_ptr<Entry> find(std::string_view id) const;
  std::vector<std::shared_ptr<Entry>> entries() const;
  void restore(const Context& ctx);
  void loop(Context ctx);
  void runDue(const Context& ctx);
  // Runs `execute` on a thread of its own, counted in active_.
  void spawn(Context ctx, std::shared_ptr<Entry> entry, std::string_view trigger);
  void execute(const Context& ctx, Entry& entry, std::string_view trigger);
  void announce(const Context& ctx, const Task& task, const store::TaskRun& run);
  platform::Status override(const Context& ctx, std::string_view id,
                            const std::function<void(Entry&)>& change);

  store::Store& store_;
  logging::Logger log_;
  adminevents::Bus* events_;
  Clock& clock_;

  mutable std::shared_mutex mu_;  // tasks_, order_, started_
  std::map<std::string, std::shared_ptr<Entry>, std::less<>> tasks_;
  std::vector<std::string> order_;
  bool started_ = false;

  std::optional<platform::CancelScope> loopScope_;  // the process context, ended on destruction
  std::jthread loopThread_;

  std::mutex activeMu_;  // runs under way, waited for on destruction
  std::condition_variable activeDone_;
  int active_ = 0;
};

}  // namespace halvo::scheduler
