// Webhook delivery attempts: the dispatcher's record of each attempt, the console's list and
// health summary, and the prune that keeps the newest attempts of each integration.
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Ok;
using platform::Time;
using platform::Wrap;

namespace {
// Keeps one row per attempt in integration_deliveries and answers the other operations from that
// table with single SQL statements, holding no state in the process. The health summary is
// computed from the rows still present, so pruning lowers its counts and can remove the last
// success or failure it reports. Database errors come back wrapped with the name of the operation,
// and the two writeJSON overloads turn the records read here into JSON.
constexpr int kDefaultDeliveryLimit = 25;
constexpr int kMaxDeliveryLimit = 200;
}  // namespace

// d.ID and d.AttemptedAt are not sent: those columns are left to the table, so values set by the
// caller have no effect.
Status Store::RecordIntegrationDelivery(const Context& ctx, const IntegrationDelivery& d) {
  auto n =
      pool_.exec(ctx,
                 "INSERT INTO integration_deliveries (integration_id, event_type, success, "
                 "status_code, duration_ms, error) VALUES ($1, $2, $3, $4, $5, $6)",
                 {d.IntegrationID, d.EventType, d.Success, d.StatusCode, d.DurationMS, d.Error});
  if (!n) return Wrap("store: record integration delivery", n.error());
  return Ok();
}

Result<std::vector<IntegrationDelivery>> Store::IntegrationDeliveries(
    const Context& ctx, std::string_view integrationId, int limit) {
  // A limit out of range is replaced by the default, not clamped: 200 stays 200, but 201 and 0
  // both become 25.
  if (limit < 1 || limit > kMaxDeliveryLimit) limit = kDefaultDeliveryLimit;
  // The id settles the order of attempts recorded at the same time, so repeated reads list them
  // alike.
  auto rows = pool_.query(ctx,
                          "SELECT id, integration_id, event_type, attempted_at, success, "
                          "status_code, duration_ms, error FROM integration_deliveries "
                          "WHERE $1::text = '' OR integration_id = $1 "
                          "ORDER BY attempted_at DESC, id DESC LIMIT $2",
                          {integrationId, limit});
  if (!rows) return Wrap("store: list integration deliveries", rows.error());
  std::vector<IntegrationDelivery> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    IntegrationDelivery d;
    // The targets must follow the order of the SELECT list. One row that does not scan fails the
    // whole list, so no partial result is returned.
    if (auto st = row.scan(d.ID, d.IntegrationID, d.EventType, d.AttemptedAt, d.Success,
                           d.StatusCode, d.DurationMS, d.Error);
        !st) {
      return Wrap("store: scan integration delivery", st.error());
    }
    out.push_back(std::move(d));
  }
  return out;
}

// An aggregate without GROUP BY yields one row even when nothing matches, so an integration with
// no attempts gets zero counts and no times, not an error.
Result<IntegrationHealth> Store::IntegrationHealthFor(const Context& ctx,
                                                      std::string_view integrationId) {
  IntegrationHealth h;
  h.IntegrationID = std::string(integrationId);
  // The FILTER clauses split successes from failures in one query: five attempts with two failed
  // give 5 deliveries and 2 failures. The subquery takes the error text of the newest failure
  // alone, and COALESCE covers the case of no failure, where it would be NULL.
  auto row =
      pool_.queryRow(ctx,
                     "SELECT max(attempted_at) FILTER (WHERE success), "
                     "max(attempted_at) FILTER (WHERE NOT success), "
                     "COALESCE((SELECT error FROM integration_deliveries WHERE integration_id = $1 "
                     "AND NOT success ORDER BY attempted_at DESC LIMIT 1), ''), "
                     "count(*), count(*) FILTER (WHERE NOT success) "
                     "FROM integration_deliveries WHERE integration_id = $1",
                     {integrationId});
  if (!row) return Wrap("store: integration health", row.error());
  if (auto st = row->scan(h.LastSuccess, h.LastFailure, h.LastError, h.Deliveries, h.Failures);
      !st) {
    return Wrap("store: integration health", st.error());
  }
  return h;
}

Result<std::int64_t> Store::PruneIntegrationDeliveries(const Context& ctx, int keep) {
  // Without this, a keep of 0 would delete every attempt, since row numbers start at 1.
  if (keep < 1) keep = kDefaultDeliveriesKept;
  // Numbering restarts for each integration, so a busy one cannot push out the attempts of a quiet
  // one. With keep = 3, an integration with five attempts loses numbers 4 and 5, its oldest. The
  // order matches that of IntegrationDeliveries.
  auto n = pool_.exec(ctx,
                      "DELETE FROM integration_deliveries WHERE id IN (SELECT id FROM ("
                      "SELECT id, row_number() OVER (PARTITION BY integration_id "
                      "ORDER BY attempted_at DESC, id DESC) AS n FROM integration_deliveries) r "
                      "WHERE r.n > $1)",
                      {keep});
  if (!n) return Wrap("store: prune integration deliveries", n.error());
  return *n;
}

// --- JSON forms ----------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const IntegrationDelivery& d) {
  w.beginObject();
  w.key("id").int64(d.ID);
  w.key("integrationId").string(d.IntegrationID);
  w.key("eventType").string(d.EventType);
  if (auto st = detail::timeMember(w, "attemptedAt", d.AttemptedAt); !st) return st;
  w.key("success").boolean(d.Success);
  w.key("statusCode").int64(d.StatusCode);
  w.key("durationMs").int64(d.DurationMS);
  // The member is left out when there is no error text, so readers must not expect it.
  if (!d.Error.empty()) w.key("error").string(d.Error);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const IntegrationHealth& h) {
  w.beginObject();
  w.key("integrationId").string(h.IntegrationID);
  // A time that is absent gives no member at all, not a null.
  if (auto st = detail::optionalTimeMember(w, "lastSuccess", h.LastSuccess); !st) return st;
  if (auto st = detail::optionalTimeMember(w, "lastFailure", h.LastFailure); !st) return st;
  if (!h.LastError.empty()) w.key("lastError").string(h.LastError);
  // Both counts are written even when zero.
  w.key("deliveries").int64(h.Deliveries);
  w.key("failures").int64(h.Failures);
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
