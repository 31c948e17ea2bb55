// Scheduled task runs and the operators' task overrides: what the scheduler writes around
// every run, reads back at start, and the console lists.
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Ok;
using platform::Time;
using platform::Wrap;

namespace {

// Records each scheduled run as a row that opens as 'running' and is closed by id, with its length
// worked out in SQL from the stored start. Rows left open by an earlier process are closed in one
// sweep, which has to run before new runs begin because it cannot tell the two apart. The reads
// turn those rows into the newest run per task, the last success per task, or a plain list.
// Operator overrides live in a separate table with one row per task, and pruning the runs leaves
// them alone.
constexpr int kDefaultTaskRunLimit = 50;
constexpr int kMaxTaskRunLimit = 500;

// The run's length so far, computed by the database, rounded and never negative (a clock
// stepped back must not give a run a negative length).
constexpr std::string_view kElapsedMs =
    "GREATEST(0, round(EXTRACT(EPOCH FROM (now() - started_at)) * 1000))::bigint";

// The select list shared by the run queries. Its order is a contract with scanTaskRun, which reads
// by position, so a column added or moved here needs the same change there.
constexpr std::string_view kTaskRunColumns =
    "id, task_id, trigger, status, started_at, finished_at, duration_ms, detail, error";

Status scanTaskRun(const pg::Row& row, TaskRun& r) {
  return row.scan(r.ID, r.TaskID, r.Trigger, r.Status, r.StartedAt, r.FinishedAt, r.DurationMS,
                  r.Detail, r.Error);
}

}  // namespace

Result<std::int64_t> Store::BeginTaskRun(const Context& ctx, std::string_view taskId,
                                         std::string_view trigger) {
  auto row = pool_.queryRow(ctx,
                            "INSERT INTO scheduled_task_runs (task_id, trigger, status) "
                            "VALUES ($1, $2, 'running') RETURNING id",
                            {taskId, trigger});
  if (!row) return Wrap("store: begin task run", row.error());
  std::int64_t id = 0;
  if (auto st = row->scan(id); !st) return Wrap("store: begin task run", st.error());
  return id;
}

// The length is computed in the same UPDATE that sets finished_at, and now() has one value within
// a statement, so duration_ms agrees with the two stored times. A run finished 2.3456 seconds
// after its start is stored as 2346.
Status Store::FinishTaskRun(const Context& ctx, std::int64_t id, std::string_view status,
                            std::string_view detail, std::string_view failure) {
  auto n = pool_.exec(ctx,
                      fmt::format("UPDATE scheduled_task_runs SET status = $2, detail = $3, "
                                  "error = $4, finished_at = now(), duration_ms = {} "
                                  "WHERE id = $1",
                                  kElapsedMs),
                      {id, status, detail, failure});
  if (!n) return Wrap("store: finish task run", n.error());
  return Ok();
}

// The length runs up to this call, not to the moment the earlier process stopped: a run begun at
// 10:00, cut off at 10:05 and swept at 10:30 gets 1800000 ms. The result is the number of rows
// closed.
Result<std::int64_t> Store::AbandonRunningTasks(const Context& ctx) {
  auto n =
      pool_.exec(ctx, fmt::format("UPDATE scheduled_task_runs SET status = 'failed', "
                                  "finished_at = now(), error = 'interrupted by a server restart', "
                                  "duration_ms = {} WHERE status = 'running'",
                                  kElapsedMs));
  if (!n) return Wrap("store: abandon running tasks", n.error());
  return *n;
}

Result<std::map<std::string, TaskRun>> Store::LatestTaskRuns(const Context& ctx) {
  // DISTINCT ON keeps the first row of each task_id group, so the ORDER BY must lead with task_id
  // and then put the newest first. The id settles runs that share a start time: of ids 7 and 9, 9
  // is kept.
  auto rows = pool_.query(ctx, fmt::format("SELECT DISTINCT ON (task_id) {} "
                                           "FROM scheduled_task_runs "
                                           "ORDER BY task_id, started_at DESC, id DESC",
                                           kTaskRunColumns));
  if (!rows) return Wrap("store: latest task runs", rows.error());
  std::map<std::string, TaskRun> out;
  for (const pg::Row& row : *rows) {
    TaskRun r;
    if (auto st = scanTaskRun(row, r); !st) return Wrap("store: scan task run", st.error());
    // The key is copied out first because r, with its TaskID, is moved into the map in the next
    // statement.
    std::string id = r.TaskID;
    out.emplace(std::move(id), std::move(r));
  }
  return out;
}

Result<std::vector<TaskRun>> Store::TaskRuns(const Context& ctx, std::string_view taskId,
                                             int limit) {
  // A limit out of range falls back to the default and is not clamped: 500 stays 500, but 501, 0
  // and -1 all become 50.
  if (limit < 1 || limit > kMaxTaskRunLimit) limit = kDefaultTaskRunLimit;
  // An empty taskId switches the filter off and lists the runs of all tasks. The id in the
  // ordering keeps the list stable when start times are equal.
  auto rows = pool_.query(ctx,
                          fmt::format("SELECT {} FROM scheduled_task_runs "
                                      "WHERE $1::text = '' OR task_id = $1 "
                                      "ORDER BY started_at DESC, id DESC LIMIT $2",
                                      kTaskRunColumns),
                          {taskId, limit});
  if (!rows) return Wrap("store: list task runs", rows.error());
  std::vector<TaskRun> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    TaskRun r;
    if (auto st = scanTaskRun(row, r); !st) return Wrap("store: scan task run", st.error());
    out.push_back(std::move(r));
  }
  return out;
}

// A task without an override has no entry in the map, so a caller must treat a missing key as "not
// overridden".
Result<std::map<std::string, TaskSettings>> Store::TaskSettingsAll(const Context& ctx) {
  auto rows = pool_.query(
      ctx, "SELECT task_id, enabled, interval_seconds, updated_at FROM scheduled_task_settings");
  if (!rows) return Wrap("store: task settings", rows.error());
  std::map<std::string, TaskSettings> out;
  for (const pg::Row& row : *rows) {
    TaskSettings s;
    if (auto st = row.scan(s.TaskID, s.Enabled, s.IntervalSeconds, s.UpdatedAt); !st) {
      return Wrap("store: scan task settings", st.error());
    }
    std::string id = s.TaskID;
    out.emplace(std::move(id), std::move(s));
  }
  return out;
}

Status Store::SetTaskSettings(const Context& ctx, const TaskSettings& s) {
  // The first override inserts the task's row and later ones replace both values together, so the
  // caller has to pass the full settings, not just the changed one. The UpdatedAt in s is not
  // stored.
  auto n = pool_.exec(ctx,
                      "INSERT INTO scheduled_task_settings (task_id, enabled, interval_seconds) "
                      "VALUES ($1, $2, $3) ON CONFLICT (task_id) DO UPDATE SET "
                      "enabled = EXCLUDED.enabled, interval_seconds = EXCLUDED.interval_seconds, "
                      "updated_at = now()",
                      {s.TaskID, s.Enabled, s.IntervalSeconds});
  if (!n) return Wrap("store: set task settings", n.error());
  return Ok();
}

// Gives start times, not finish times, and a task with no successful run on record has no entry.
// Since it reads the run history, a success that PruneTaskRuns has deleted no longer counts.
Result<std::map<std::string, Time>> Store::TaskLastSuccess(const Context& ctx) {
  auto rows = pool_.query(ctx,
                          "SELECT task_id, max(started_at) FROM scheduled_task_runs "
                          "WHERE status = 'success' GROUP BY task_id");
  if (!rows) return Wrap("store: task last success", rows.error());
  std::map<std::string, Time> out;
  for (const pg::Row& row : *rows) {
    std::string id;
    Time at;
    if (auto st = row.scan(id, at); !st) return Wrap("store: scan task last success", st.error());
    out.emplace(std::move(id), at);
  }
  return out;
}

// Age is measured from started_at on the database's clock, whatever the run's status: with a
// retention of 30 days, a run begun 31 days ago goes.
Result<std::int64_t> Store::PruneTaskRuns(const Context& ctx, platform::Duration retention) {
  auto n = detail::deleteOlderThan(
      pool_, ctx, "DELETE FROM scheduled_task_runs WHERE started_at < now() - $1::interval",
      retention, kDefaultTaskRunRetention);
  if (!n) return Wrap("store: prune task runs", n.error());
  return *n;
}

// --- JSON forms ----------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const TaskRun& r) {
  w.beginObject();
  w.key("id").int64(r.ID);
  w.key("taskId").string(r.TaskID);
  w.key("trigger").string(r.Trigger);
  w.key("status").string(r.Status);
  if (auto st = detail::timeMember(w, "startedAt", r.StartedAt); !st) return st;
  if (auto st = detail::optionalTimeMember(w, "finishedAt", r.FinishedAt); !st) return st;
  w.key("durationMs").int64(r.DurationMS);
  // An empty detail or error is left out altogether, unlike the import run's form, which writes an
  // empty error string.
  if (!r.Detail.empty()) w.key("detail").string(r.Detail);
  if (!r.Error.empty()) w.key("error").string(r.Error);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const TaskSettings& s) {
  w.beginObject();
  w.key("taskId").string(s.TaskID);
  w.key("enabled").boolean(s.Enabled);
  w.key("intervalSeconds").int64(s.IntervalSeconds);
  if (auto st = detail::timeMember(w, "updatedAt", s.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
