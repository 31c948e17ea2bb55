// The gateway's eight built-in housekeeping tasks: six clean-ups that keep the store's history
// tables from growing without bound, and two health checks of Redis and PostgreSQL.
//
// Start-up registers them through StatusArea::RegisterHousekeeping (status_area.h), after the
// area is built and before the scheduler starts; that hands over the store, the cache and the
// two configured limits to RegisterHousekeeping below.
//
// None runs at start: each first runs one interval after its last success (or after start).
// A clean-up run reports "<n> <noun>s removed" (announced as "task.completed") or nothing when
// it removed nothing; a failing store or service fails the run ("task.failed").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "scheduler/scheduler.h"

namespace halvo::store {
class Store;
}
namespace halvo::cache {
class Cache;
}

namespace halvo::api {

// The configured limits the tasks read (fixed for the life of the process).
struct HousekeepingLimits {
  platform::Duration AnalyticsRetention{};  // HALVO_ANALYTICS_RETENTION
  platform::Duration SessionIdleExpiry{};   // HALVO_SESSION_IDLE_EXPIRY
};

// Retentions of the clean-ups that no setting changes.
inline constexpr platform::Duration kLoginRetention = std::chrono::hours(90 * 24);
inline constexpr platform::Duration kNotificationRetention = std::chrono::hours(30 * 24);
inline constexpr platform::Duration kTaskHistoryRetention = std::chrono::hours(30 * 24);
inline constexpr int kDeliveriesKept = 100;
// The health checks' time limit.
inline constexpr platform::Duration kHealthCheckTimeout = std::chrono::seconds(30);

// The detail of a clean-up run: "" for 0 or less, "1 <noun> removed", else
// "<count> <noun>s removed".
std::string countDetail(std::int64_t count, std::string_view noun);

// The eight tasks, in their registration order ("login-retention", "notification-cleanup",
// "integration-cleanup", "task-history-cleanup", "analytics-retention", "session-sweep",
// "cache-check", "database-check"). Their bodies call `store` and `cache`, which must outlive
// every run. A limit of zero or less means the store's default for it (90 days for both).
std::vector<scheduler::Task> HousekeepingTasks(store::Store& store, cache::Cache& cache,
                                               HousekeepingLimits limits);

// Registers HousekeepingTasks with the scheduler; called once, before Start.
void RegisterHousekeeping(scheduler::Scheduler& scheduler, store::Store& store, cache::Cache& cache,
                          HousekeepingLimits limits);

}  // namespace halvo::api
