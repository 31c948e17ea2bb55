// Records of the operational histories that must outlive the process: scheduled task runs and
// the operators' task overrides (`scheduled_task_runs`, `scheduled_task_settings`), webhook
// delivery attempts (`integration_deliveries`) and library import runs (`sync_runs`). The task
// ids, integration ids, triggers and kinds are the callers' vocabulary; the store checks none.
// The operations on them are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One run of a scheduled task; also the scheduler's in-memory last run of a task.
// JSON: "id", "taskId", "trigger", "status", "startedAt", "finishedAt" (left out while
// running), "durationMs", "detail" and "error" (each left out when empty).
struct TaskRun {
  std::int64_t ID = 0;
  std::string TaskID;
  std::string Trigger;  // "schedule" or "manual"
  std::string Status;   // "running", "success" or "failed"
  platform::Time StartedAt;
  std::optional<platform::Time> FinishedAt;
  std::int64_t DurationMS = 0;
  std::string Detail;
  std::string Error;
};

// An operator's override of one task. IntervalSeconds 0 keeps the declared interval.
// JSON: "taskId", "enabled", "intervalSeconds", "updatedAt".
struct TaskSettings {
  std::string TaskID;
  bool Enabled = true;
  std::int64_t IntervalSeconds = 0;  // the column holds 32 bits: at most 2147483647
  platform::Time UpdatedAt;
};

// One webhook delivery attempt; the message body is never kept.
// JSON: "id", "integrationId", "eventType", "attemptedAt", "success", "statusCode",
// "durationMs", "error" (left out when empty).
struct IntegrationDelivery {
  std::int64_t ID = 0;
  std::string IntegrationID;
  std::string EventType;
  platform::Time AttemptedAt;
  bool Success = false;
  int StatusCode = 0;  // 0 when there was no answer
  std::int64_t DurationMS = 0;
  std::string Error;
};

// Summary of one integration's kept attempts.
// JSON: "integrationId", "lastSuccess", "lastFailure" (each left out when absent), "lastError"
// (left out when empty), "deliveries", "failures".
struct IntegrationHealth {
  std::string IntegrationID;
  std::optional<platform::Time> LastSuccess;
  std::optional<platform::Time> LastFailure;
  std::string LastError;
  std::int64_t Deliveries = 0;
  std::int64_t Failures = 0;
};

// One library import run. Every JSON member is always written: "id", "kind", "trigger",
// "status", "startedAt", "finishedAt" (null while running), "itemsSeen", "itemsUpserted",
// "itemsRemoved", "error".
struct SyncRun {
  std::int64_t ID = 0;
  std::string Kind;     // "full" or "incremental"
  std::string Trigger;  // "schedule", "manual" or "startup"
  std::string Status;   // "running", "success" or "failed"
  platform::Time StartedAt;
  std::optional<platform::Time> FinishedAt;
  int ItemsSeen = 0;
  int ItemsUpserted = 0;
  int ItemsRemoved = 0;
  std::string Error;
};

// The JSON forms above; an error only for a time that cannot be written.
platform::Status writeJSON(platform::json::Writer& w, const TaskRun& r);
platform::Status writeJSON(platform::json::Writer& w, const TaskSettings& s);
platform::Status writeJSON(platform::json::Writer& w, const IntegrationDelivery& d);
platform::Status writeJSON(platform::json::Writer& w, const IntegrationHealth& h);
platform::Status writeJSON(platform::json::Writer& w, const SyncRun& r);

}  // namespace halvo::store
