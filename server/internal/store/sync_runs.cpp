// Library import runs: opened and closed by the importer, listed on the console's status page,
// and closed at process start when an earlier process left one running.
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Time;
using platform::Wrap;

// Keeps one sync_runs row per import run, with the status text linking the steps. A run is
// inserted as 'running', and the id handed back is what the closing update uses to find it. The
// sweep for interrupted runs touches every row still marked 'running', so it has to come before
// this process starts a run of its own. The reads work on the same rows, and a failed statement or
// scan returns an error in place of a partial result.
Result<std::int64_t> Store::StartSyncRun(const Context& ctx, std::string_view kind,
                                         std::string_view trigger) {
  auto row = pool_.queryRow(ctx,
                            "INSERT INTO sync_runs (kind, trigger, status) "
                            "VALUES ($1, $2, 'running') RETURNING id",
                            {kind, trigger});
  if (!row) return Wrap("store: start sync run", row.error());
  std::int64_t id = 0;
  if (auto st = row->scan(id); !st) return Wrap("store: start sync run", st.error());
  return id;
}

// Only the outcome, the counters and the error text are taken from run; the row is chosen by the
// id argument, not by run.ID, and the finish time is the database's clock.
Status Store::FinishSyncRun(const Context& ctx, std::int64_t id, const SyncRun& run) {
  auto n =
      pool_.exec(ctx,
                 "UPDATE sync_runs SET status = $2, items_seen = $3, items_upserted = $4, "
                 "items_removed = $5, error = $6, finished_at = now() WHERE id = $1",
                 {id, run.Status, run.ItemsSeen, run.ItemsUpserted, run.ItemsRemoved, run.Error});
  if (!n) return Wrap("store: finish sync run", n.error());
  return Ok();
}

// With no successful run max() still yields one row, holding NULL, so the result is an empty
// optional and not an error. The time is a run's start: one that ran from 10:00 to 10:20 gives
// 10:00.
Result<std::optional<Time>> Store::LastSuccessfulSyncAt(const Context& ctx) {
  auto row = pool_.queryRow(ctx, "SELECT max(started_at) FROM sync_runs WHERE status = 'success'");
  if (!row) return Wrap("store: last successful sync", row.error());
  std::optional<Time> at;
  if (auto st = row->scan(at); !st) return Wrap("store: last successful sync", st.error());
  return at;
}

Result<std::vector<SyncRun>> Store::RecentSyncRuns(const Context& ctx, int limit) {
  auto rows = pool_.query(ctx,
                          "SELECT id, kind, trigger, status, started_at, finished_at, items_seen, "
                          "items_upserted, items_removed, error FROM sync_runs "
                          "ORDER BY started_at DESC LIMIT $1",
                          {limit});
  if (!rows) return Wrap("store: recent sync runs", rows.error());
  std::vector<SyncRun> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    SyncRun r;
    // Fields are filled by position, so their order has to follow the select list above.
    if (auto st = row.scan(r.ID, r.Kind, r.Trigger, r.Status, r.StartedAt, r.FinishedAt,
                           r.ItemsSeen, r.ItemsUpserted, r.ItemsRemoved, r.Error);
        !st) {
      return Fail(st.error());
    }
    out.push_back(std::move(r));
  }
  return out;
}

Status Store::MarkStaleRunsFailed(const Context& ctx) {
  auto n = pool_.exec(ctx,
                      "UPDATE sync_runs SET status = 'failed', finished_at = now(), "
                      "error = 'interrupted \u2014 the gateway restarted while this import was "
                      "running' WHERE status = 'running'");
  if (!n) return Fail(n.error());
  return Ok();
}

// --- JSON form -----------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const SyncRun& r) {
  w.beginObject();
  w.key("id").int64(r.ID);
  w.key("kind").string(r.Kind);
  w.key("trigger").string(r.Trigger);
  w.key("status").string(r.Status);
  if (auto st = detail::timeMember(w, "startedAt", r.StartedAt); !st) return st;
  // The key is written for an unfinished run too, as null, so a reader of the JSON finds it in
  // both cases.
  w.key("finishedAt");
  if (r.FinishedAt) {
    if (auto st = platform::writeTime(w, *r.FinishedAt); !st) return st;
  } else {
    w.null();
  }
  w.key("itemsSeen").int64(r.ItemsSeen);
  w.key("itemsUpserted").int64(r.ItemsUpserted);
  w.key("itemsRemoved").int64(r.ItemsRemoved);
  w.key("error").string(r.Error);
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
