// The admin activity feed: recording, the filtered page, the read state, per-type counts and
// the age prune.
#include <algorithm>

#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Ok;
using platform::Time;
using platform::Wrap;

namespace {

constexpr int kDefaultAdminEventLimit = 50;
constexpr int kMaxAdminEventLimit = 200;

using detail::Where;

Where adminEventWhere(const AdminEventFilter& f) {
  Where w;
  if (!f.Types.empty()) {
    w.add(fmt::format("type = ANY({}::text[])", w.next()));
    w.params.emplace_back(f.Types);
  }
  if (!f.Severities.empty()) {
    w.add(fmt::format("severity = ANY({}::text[])", w.next()));
    w.params.emplace_back(f.Severities);
  }
  if (f.UnreadOnly) w.add("read_at IS NULL");
  if (!f.Since.isZero()) {
    w.add(fmt::format("occurred_at >= {}", w.next()));
    w.params.emplace_back(f.Since);
  }
  return w;
}

constexpr std::string_view kAdminEventColumns =
    "id, occurred_at, type, severity, title, summary, actor, target, link, metadata, read_at";

Result<std::vector<AdminEvent>> scanAdminEvents(const pg::Rows& rows) {
  std::vector<AdminEvent> events;
  events.reserve(rows.size());
  for (const pg::Row& row : rows) {
    AdminEvent e;
    if (auto st = row.scan(e.ID, e.OccurredAt, e.Type, e.Severity, e.Title, e.Summary, e.Actor,
                           e.Target, e.Link, e.Metadata, e.ReadAt);
        !st) {
      return Wrap("store: scan admin event", st.error());
    }
    events.push_back(std::move(e));
  }
  return events;
}

}  // namespace

Result<AdminEvent> Store::RecordAdminEvent(const Context& ctx, const AdminEvent& event) {
  AdminEvent e = event;
  if (e.Severity.empty()) e.Severity = "info";
  if (e.Metadata.empty()) e.Metadata = "{}";
  e.ReadAt.reset();
  // The id is drawn only once the lock is held, and the lock is let go when the insert has been
  // committed: concurrent publishers' events become visible in id order. (Drawn freely, a
  // higher id could be committed, read and streamed before a lower one that commits a moment
  // later, and a stream that had moved past it would skip it.)
  auto row = pool_.queryRow(
      ctx,
      "INSERT INTO admin_events (type, severity, title, summary, actor, target, link, metadata) "
      "SELECT $1::text, $2::text, $3::text, $4::text, $5::text, $6::text, $7::text, $8::jsonb "
      "FROM (SELECT pg_advisory_xact_lock(hashtextextended('halvo:admin_events', 0))) AS turn "
      "RETURNING id, occurred_at",
      {e.Type, e.Severity, e.Title, e.Summary, e.Actor, e.Target, e.Link,
       pg::Param::jsonb(e.Metadata)});
  if (!row) return Wrap("store: record admin event", row.error());
  if (auto st = row->scan(e.ID, e.OccurredAt); !st) {
    return Wrap("store: record admin event", st.error());
  }
  return e;
}

Result<AdminEventPage> Store::AdminEvents(const Context& ctx, const AdminEventFilter& filter) {
  Where where = adminEventWhere(filter);
  AdminEventPage page;
  page.Limit = filter.Limit >= 1 && filter.Limit <= kMaxAdminEventLimit ? filter.Limit
                                                                        : kDefaultAdminEventLimit;
  page.Offset = filter.Offset < 0 ? 0 : filter.Offset;

  // The unread number ignores the filter: it is the bell's count for the whole feed.
  auto counts = pool_.queryRow(
      ctx,
      fmt::format("SELECT count(*) FILTER (WHERE {}), count(*) FILTER (WHERE read_at IS NULL) "
                  "FROM admin_events",
                  where.sql),
      where.params);
  if (!counts) return Wrap("store: count admin events", counts.error());
  if (auto st = counts->scan(page.Total, page.Unread); !st) {
    return Wrap("store: count admin events", st.error());
  }

  std::string limit = where.next();
  where.params.emplace_back(page.Limit);
  std::string offset = where.next();
  where.params.emplace_back(page.Offset);
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT {} FROM admin_events WHERE {} "
                  "ORDER BY occurred_at DESC, id DESC LIMIT {} OFFSET {}",
                  kAdminEventColumns, where.sql, limit, offset),
      where.params);
  if (!rows) return Wrap("store: list admin events", rows.error());
  auto events = scanAdminEvents(*rows);
  if (!events) return platform::Fail(events.error());
  page.Events = std::move(*events);
  return page;
}

Result<std::vector<AdminEvent>> Store::AdminEventsAfter(const Context& ctx, std::int64_t after,
                                                        std::int64_t through, int limit,
                                                        bool newest) {
  if (limit < 1 || limit > kMaxAdminEventLimit) limit = kMaxAdminEventLimit;
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT {} FROM admin_events WHERE id > $1 AND id <= $2 ORDER BY id {} LIMIT $3",
                  kAdminEventColumns, newest ? "DESC" : "ASC"),
      {after, through, limit});
  if (!rows) return Wrap("store: list admin events", rows.error());
  auto events = scanAdminEvents(*rows);
  if (events && newest) std::reverse(events->begin(), events->end());
  return events;
}

Result<std::int64_t> Store::MarkAdminEventsRead(const Context& ctx,
                                                std::span<const std::int64_t> ids) {
  Result<std::int64_t> n =
      ids.empty() ? pool_.exec(ctx, "UPDATE admin_events SET read_at = now() WHERE read_at IS NULL")
                  : pool_.exec(ctx,
                               "UPDATE admin_events SET read_at = now() "
                               "WHERE id = ANY($1::bigint[]) AND read_at IS NULL",
                               {std::vector<std::int64_t>(ids.begin(), ids.end())});
  if (!n) return Wrap("store: mark admin events read", n.error());
  return *n;
}

Result<std::int64_t> Store::UnreadAdminEvents(const Context& ctx) {
  auto row = pool_.queryRow(ctx, "SELECT count(*) FROM admin_events WHERE read_at IS NULL");
  if (!row) return Wrap("store: count unread admin events", row.error());
  std::int64_t n = 0;
  if (auto st = row->scan(n); !st) return Wrap("store: count unread admin events", st.error());
  return n;
}

Result<std::vector<AdminEventTypeCount>> Store::AdminEventTypes(const Context& ctx,
                                                                const Time& since) {
  std::optional<Time> bound;
  if (!since.isZero()) bound = since;
  auto rows = pool_.query(ctx,
                          "SELECT type, count(*) FROM admin_events "
                          "WHERE $1::timestamptz IS NULL OR occurred_at >= $1 "
                          "GROUP BY type ORDER BY count(*) DESC, type ASC",
                          {bound});
  if (!rows) return Wrap("store: admin event types", rows.error());
  std::vector<AdminEventTypeCount> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    AdminEventTypeCount c;
    if (auto st = row.scan(c.Type, c.Count); !st) {
      return Wrap("store: scan admin event type", st.error());
    }
    out.push_back(std::move(c));
  }
  return out;
}

Result<std::int64_t> Store::PruneAdminEvents(const Context& ctx, platform::Duration retention) {
  auto n = detail::deleteOlderThan(
      pool_, ctx, "DELETE FROM admin_events WHERE occurred_at < now() - $1::interval", retention,
      kDefaultAdminEventRetention);
  if (!n) return Wrap("store: prune admin events", n.error());
  return *n;
}

// --- JSON forms ----------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const AdminEvent& e) {
  w.beginObject();
  w.key("id").int64(e.ID);
  if (auto st = detail::timeMember(w, "occurredAt", e.OccurredAt); !st) return st;
  w.key("type").string(e.Type);
  w.key("severity").string(e.Severity);
  w.key("title").string(e.Title);
  w.key("summary").string(e.Summary);
  if (!e.Actor.empty()) w.key("actor").string(e.Actor);
  if (!e.Target.empty()) w.key("target").string(e.Target);
  if (!e.Link.empty()) w.key("link").string(e.Link);
  if (!e.Metadata.empty()) w.key("metadata").rawMessage(e.Metadata);
  if (auto st = detail::optionalTimeMember(w, "readAt", e.ReadAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const AdminEventPage& p) {
  w.beginObject();
  if (auto st = detail::listMember(w, "events", p.Events); !st) return st;
  w.key("total").int64(p.Total);
  w.key("unread").int64(p.Unread);
  w.key("limit").int64(p.Limit);
  w.key("offset").int64(p.Offset);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const AdminEventTypeCount& c) {
  w.beginObject();
  w.key("type").string(c.Type);
  w.key("count").int64(c.Count);
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
