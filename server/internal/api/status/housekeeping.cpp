/*
 * Turns the store's clean-up calls and two pings into tasks the scheduler can run.
 * HousekeepingTasks builds the list; each body captures a plain pointer to the store or the cache
 * and calls it when the task runs, not when the list is made. Clean-up results become a
 * TaskOutcome with a short detail text or an error, while a successful health check returns an
 * empty outcome. The StatusArea method supplies the configured limits, and the free function moves
 * the finished tasks into the scheduler.
 */
#include "api/status/housekeeping.h"

#include <fmt/format.h>

#include "api/status/status_area.h"
#include "cache/cache.h"
#include "store/store.h"

namespace halvo::api {

using platform::Context;
using platform::Duration;
using scheduler::Task;
using scheduler::TaskOutcome;

namespace {

constexpr std::string_view kHousekeeping = "Housekeeping";

// Both steps cut off the remainder: 720h gives 30, and 36h gives 1, not 1.5. This affects the
// descriptions alone; the store is given the full duration.
std::int64_t wholeDays(Duration d) {
  return std::chrono::duration_cast<std::chrono::hours>(d).count() / 24;
}

// What a clean-up reports: the rows it removed, with the error that may have stopped it.
TaskOutcome cleanedUp(const platform::Result<std::int64_t>& removed, std::string_view noun) {
  // On failure the detail stays empty, so a run reports either a count or an error here. The empty
  // braces in the success case are an Err without an error.
  if (!removed) return {"", platform::Fail(removed.error())};
  return {countDetail(*removed, noun), {}};
}

// Timeout and RunOnStart keep their defaults; a task that needs another value sets it on the
// returned object, as the health checks do.
Task task(std::string id, std::string name, std::string_view group, Duration interval,
          std::string description, scheduler::TaskFunc run) {
  Task t;
  t.ID = std::move(id);
  t.Name = std::move(name);
  t.Description = std::move(description);
  t.Group = std::string(group);
  t.Interval = interval;
  t.Run = std::move(run);
  return t;
}

}  // namespace

// The plural is formed by adding "s" to the end, so a noun must suit that: 12 with "idle session"
// gives "12 idle sessions removed".
std::string countDetail(std::int64_t count, std::string_view noun) {
  if (count <= 0) return "";
  if (count == 1) return fmt::format("1 {} removed", noun);
  return fmt::format("{} {}s removed", count, noun);
}

std::vector<Task> HousekeepingTasks(store::Store& store, cache::Cache& cache,
                                    HousekeepingLimits limits) {
  using namespace std::chrono_literals;
  // The store reads a limit of zero or less as its default; say so in the descriptions too.
  Duration analytics = limits.AnalyticsRetention > Duration::zero()
                           ? limits.AnalyticsRetention
                           : store::kDefaultAnalyticsRetention;
  // From here on the effective value is used both for the text and for the call, so the two cannot
  // disagree: a limit of 0 becomes the store's default in both.
  Duration idle = limits.SessionIdleExpiry > Duration::zero() ? limits.SessionIdleExpiry
                                                              : store::kDefaultSessionIdleExpiry;
  // The bodies copy these pointers. They run long after this function has returned, so they must
  // not refer to its locals.
  store::Store* s = &store;
  cache::Cache* c = &cache;

  std::vector<Task> tasks;
  tasks.push_back(
      task("login-retention", "Login history retention", kHousekeeping, 24h,
           fmt::format("Removes sign-in records older than {} days.", wholeDays(kLoginRetention)),
           [s](const Context& ctx) {
             return cleanedUp(s->PruneLoginEvents(ctx, kLoginRetention), "sign-in record");
           }));
  tasks.push_back(task("notification-cleanup", "Notification cleanup", kHousekeeping, 24h,
                       fmt::format("Removes administrative events older than {} days.",
                                   wholeDays(kNotificationRetention)),
                       [s](const Context& ctx) {
                         return cleanedUp(s->PruneAdminEvents(ctx, kNotificationRetention),
                                          "notification");
                       }));
  tasks.push_back(task("integration-cleanup", "Integration delivery cleanup", kHousekeeping, 12h,
                       "Keeps the most recent hundred delivery attempts for each integration.",
                       [s](const Context& ctx) {
                         // This limit is a number of rows, not an age: an integration with 102
                         // attempts loses its two oldest, however recent they are.
                         return cleanedUp(s->PruneIntegrationDeliveries(ctx, kDeliveriesKept),
                                          "delivery record");
                       }));
  tasks.push_back(task("task-history-cleanup", "Task history cleanup", kHousekeeping, 24h,
                       "Removes this table's own old rows, so the scheduler cannot outgrow the "
                       "database it reports from.",
                       [s](const Context& ctx) {
                         return cleanedUp(s->PruneTaskRuns(ctx, kTaskHistoryRetention), "task run");
                       }));
  tasks.push_back(task("analytics-retention", "Analytics retention", "Analytics", 24h,
                       fmt::format("Removes row engagement and journey events older than {} days.",
                                   wholeDays(analytics)),
                       [s, analytics](const Context& ctx) {
                         // Row events removed before a failed journey delete are still reported.
                         store::PruneCount n = s->PruneRowEvents(ctx, analytics);
                         // Does not go through cleanedUp, which drops the count when there is an
                         // error. PruneCount carries both, and both are passed on.
                         return TaskOutcome{countDetail(n.Removed, "analytics event"), n.Err};
                       }));
  tasks.push_back(
      task("session-sweep", "Idle session sweep", kHousekeeping, 6h,
           fmt::format("Retires gateway tokens unused for {} days, along with the Emby token each "
                       "one holds.",
                       wholeDays(idle)),
           [s, idle](const Context& ctx) {
             return cleanedUp(s->DeleteIdleSessions(ctx, idle), "idle session");
           }));

  Task cacheCheck =
      task("cache-check", "Cache health check", "System", 30min,
           "Confirms Redis is answering. Nothing is deleted: the cache evicts by itself.",
           [c](const Context& ctx) {
             // The wrapped error reads "redis did not answer: " followed by the cause, which stays
             // attached to it.
             if (auto st = c->Ping(ctx); !st) {
               return TaskOutcome{"", platform::Wrap("redis did not answer", st.error())};
             }
             return TaskOutcome{};
           });
  // Set so that a service that accepts the connection but does not reply cannot hold the run open
  // without limit.
  cacheCheck.Timeout = kHealthCheckTimeout;
  tasks.push_back(std::move(cacheCheck));
  Task databaseCheck =
      task("database-check", "Database health check", "System", 30min,
           "Confirms Postgres is answering.", [s](const Context& ctx) {
             if (auto st = s->Ping(ctx); !st) {
               return TaskOutcome{"", platform::Wrap("postgres did not answer", st.error())};
             }
             return TaskOutcome{};
           });
  databaseCheck.Timeout = kHealthCheckTimeout;
  tasks.push_back(std::move(databaseCheck));
  return tasks;
}

void RegisterHousekeeping(scheduler::Scheduler& scheduler, store::Store& store, cache::Cache& cache,
                          HousekeepingLimits limits) {
  // The temporary vector lives until the loop ends, so its tasks can be moved out one by one. They
  // arrive in list order, which the scheduler's snapshot keeps.
  for (Task& t : HousekeepingTasks(store, cache, limits)) scheduler.Register(std::move(t));
}

void StatusArea::RegisterHousekeeping(scheduler::Scheduler& scheduler) {
  // The api:: prefix is needed: inside this member the bare name would find the member itself, not
  // the free function. The braces fill HousekeepingLimits by position, so analytics must come
  // before idle expiry; both are durations, and a swap would compile.
  api::RegisterHousekeeping(scheduler, *store_, *cache_,
                            {cfg_.AnalyticsRetention, cfg_.SessionIdleExpiry});
}

}  // namespace halvo::api
