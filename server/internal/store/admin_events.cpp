// The admin activity feed: recording, the filtered page, the read state, per-type counts and
// the age prune.
#include <algorithm>
#include <array>
#include <chrono>

#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Ok;
using platform::Time;
using platform::Wrap;

namespace {

// Keeps admin events in one table and reads them back as filtered pages, id ranges, counts and
// JSON. Both recording calls end in the same insert, which sends a batch as eight parallel text
// arrays and fills the returned copies with the ids and times the database gave. The two listing
// calls share one column list and one row scan, and these must agree in order. Whether an event
// was read is held in read_at alone: null means unread, and marking, counting and filtering all
// test for it.
constexpr int kDefaultAdminEventLimit = 50;
// The SQLSTATE of a lock not had within lock_timeout.
constexpr std::string_view kLockNotAvailable = "55P03";
constexpr int kMaxAdminEventLimit = 200;

using detail::Where;

// Builds the condition and its parameters side by side: each placeholder is taken just before its
// value is appended, so the numbering matches the list. With types and a start time given but no
// severities, the types are $1 and the time is $2. A filter left empty adds no condition.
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
  // Takes no placeholder, so it does not shift the numbers of the conditions after it.
  if (f.UnreadOnly) w.add("read_at IS NULL");
  if (!f.Since.isZero()) {
    w.add(fmt::format("occurred_at >= {}", w.next()));
    w.params.emplace_back(f.Since);
  }
  return w;
}

// The order is the one in which scanAdminEvents fills an event; a column added or moved here must
// be added or moved there as well.
constexpr std::string_view kAdminEventColumns =
    "id, occurred_at, type, severity, title, summary, actor, target, link, metadata, read_at";

// Keeps the order of the rows. The first row that cannot be read fails the whole call, so no
// partial list is returned. The error is already wrapped here, and callers pass it on as it is.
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

// Records one event as a batch of one, with no bound of its own on the wait for the lock. Taking
// the first element is sound because the insert fails unless it gets one row for each event.
Result<AdminEvent> Store::RecordAdminEvent(const Context& ctx, const AdminEvent& event) {
  auto stored = insertAdminEvents(ctx, std::span<const AdminEvent>(&event, 1), {});
  if (!stored) return Wrap("store: record admin event", stored.error());
  return std::move(stored->front());
}

// Records a batch and returns it with ids and times, in the order given. A positive lockWait
// bounds the wait for the lock; when it runs out the caller gets ErrAdminEventsBusy, a kind of its
// own that can be told from other failures.
Result<std::vector<AdminEvent>> Store::RecordAdminEvents(const Context& ctx,
                                                         std::span<const AdminEvent> events,
                                                         platform::Duration lockWait) {
  // Nothing to record: neither the database nor the lock is touched.
  if (events.empty()) return std::vector<AdminEvent>{};
  auto stored = insertAdminEvents(ctx, events, lockWait);
  if (!stored) {
    if (pg::sqlState(stored.error()) == kLockNotAvailable)
      return platform::Fail(ErrAdminEventsBusy);
    return Wrap("store: record admin events", stored.error());
  }
  return stored;
}

// Inserts the batch with one statement and returns copies of the events. Only the id and the time
// come back from the database; the other members are the caller's, after the defaults below.
Result<std::vector<AdminEvent>> Store::insertAdminEvents(const Context& ctx,
                                                         std::span<const AdminEvent> events,
                                                         platform::Duration lockWait) {
  std::vector<AdminEvent> out(events.begin(), events.end());
  // The columns hold views into the strings of the copies, so those strings must not be changed or
  // moved until the parameters have been used. The defaults are therefore set before an event's
  // views are taken.
  std::array<std::vector<std::string_view>, 8> columns;
  for (auto& c : columns) c.reserve(out.size());
  for (AdminEvent& e : out) {
    if (e.Severity.empty()) e.Severity = "info";
    // The text is cast to jsonb in the statement, and an empty string is not valid JSON: one such
    // event would fail the whole batch.
    if (e.Metadata.empty()) e.Metadata = "{}";
    // The insert does not write read_at, so a read time given by the caller must not appear in the
    // returned copy.
    e.ReadAt.reset();
    // The order of these members is that of $1 to $8 in the statement. Each column gets one entry
    // per event, which keeps the arrays equally long and lets unnest pair them up again by
    // position.
    for (std::size_t i = 0; const std::string* text : {&e.Type, &e.Severity, &e.Title, &e.Summary,
                                                       &e.Actor, &e.Target, &e.Link, &e.Metadata})
      columns[i++].push_back(*text);
  }
  pg::Params params(columns.begin(), columns.end());
  // The ids are drawn only once the lock is held, in the order given, and the lock is let go
  // when the insert has been committed: batches, from this process or another, become visible
  // in id order. (Drawn freely, a higher id could be committed, read and streamed before a lower
  // one that commits a moment later, and a stream that had moved past it would skip it.) One
  // lock per batch, not per event: book-keeping's batches keep up however many events come.
  constexpr std::string_view kInsert =
      "INSERT INTO admin_events (type, severity, title, summary, actor, target, link, metadata) "
      "SELECT e.type, e.severity, e.title, e.summary, e.actor, e.target, e.link, e.metadata::jsonb "
      "FROM (SELECT pg_advisory_xact_lock(hashtextextended('halvo:admin_events', 0))) AS turn, "
      "unnest($1::text[], $2::text[], $3::text[], $4::text[], $5::text[], $6::text[], $7::text[], "
      "$8::text[]) WITH ORDINALITY AS e(type, severity, title, summary, actor, target, link, "
      "metadata, ord) ORDER BY e.ord "
      "RETURNING id, occurred_at";
  const auto insert = [&]() -> Result<pg::Rows> {
    // Zero or a negative wait means no bound is set here, and the single statement is a
    // transaction by itself.
    if (lockWait <= platform::Duration::zero()) return pool_.query(ctx, kInsert, params);
    // The wait bound holds for this transaction only: the connection goes back to the pool as
    // it came.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(lockWait).count();
    // The wait is rounded up to whole milliseconds because PostgreSQL takes a lock_timeout of 0 as
    // no limit: 300 microseconds become 1ms, not 0ms.
    pg::Batch batch;
    // Must be queued ahead of the insert, which takes the lock and so has to find the limit
    // already in force.
    batch.queue("SELECT set_config('lock_timeout', $1, true)", {fmt::format("{}ms", ms)});
    batch.queue(std::string(kInsert), std::move(params));
    auto results = pool_.sendBatch(ctx, batch);
    if (!results) return platform::Fail(results.error());
    // The last result is the insert's; the one before it belongs to the setting.
    return std::move(results->back());
  };
  auto rows = insert();
  if (!rows) return platform::Fail(rows.error());
  // Checked before the rows are read, because the loop below writes into a list sized by the
  // events.
  if (static_cast<std::size_t>(rows->size()) != out.size())
    return platform::Fail("stored rows do not match the events");
  // The ids were drawn in the order of the rows: the lowest belongs to the first event.
  std::vector<std::pair<std::int64_t, Time>> stored(out.size());
  for (std::size_t i = 0; const pg::Row& row : *rows) {
    if (auto st = row.scan(stored[i].first, stored[i].second); !st)
      return platform::Fail(st.error());
    ++i;
  }
  // SQL promises no order for the rows of RETURNING, so they are sorted by id first. If 12, 10 and
  // 11 come back, the first event gets 10, the second 11 and the third 12, each with the time from
  // its own row.
  std::sort(stored.begin(), stored.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i].ID = stored[i].first;
    out[i].OccurredAt = stored[i].second;
  }
  return out;
}

// Runs two queries: one for the totals and one for the page. The total counts what the filter
// matches, not what the page holds, so a caller can work out how many pages there are.
Result<AdminEventPage> Store::AdminEvents(const Context& ctx, const AdminEventFilter& filter) {
  Where where = adminEventWhere(filter);
  AdminEventPage page;
  // A limit outside 1 to 200 is replaced by the default, not moved to the nearest bound: 200 stays
  // 200, but 201 and 0 both become 50.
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

  // Limit and offset are appended only after the count has run, since PostgreSQL refuses a
  // statement given more parameters than it names. With two filter values they become $3 and $4.
  // The id in the sort settles events of the same time, so that pages do not shuffle them.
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

// Lists events with an id above after and up to through, always oldest first. The newest flag
// chooses which end survives the limit: for ids 1 to 10 and a limit of 3, it gives 8, 9, 10 when
// set and 1, 2, 3 when not.
Result<std::vector<AdminEvent>> Store::AdminEventsAfter(const Context& ctx, std::int64_t after,
                                                        std::int64_t through, int limit,
                                                        bool newest) {
  // Unlike the page, a limit out of range becomes the maximum of 200 here.
  if (limit < 1 || limit > kMaxAdminEventLimit) limit = kMaxAdminEventLimit;
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT {} FROM admin_events WHERE id > $1 AND id <= $2 ORDER BY id {} LIMIT $3",
                  kAdminEventColumns, newest ? "DESC" : "ASC"),
      {after, through, limit});
  if (!rows) return Wrap("store: list admin events", rows.error());
  auto events = scanAdminEvents(*rows);
  // The newest rows are fetched in descending order so that the limit keeps them, then turned
  // round to ascending.
  if (events && newest) std::reverse(events->begin(), events->end());
  return events;
}

// An empty list of ids marks the whole feed, so a caller with nothing selected must not call this.
// Events already read keep their first read time and are not counted: of three ids with one
// already read, the result is 2. Unknown ids are passed over.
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

// Counts the events of each type, the most frequent first and equal counts by name.
Result<std::vector<AdminEventTypeCount>> Store::AdminEventTypes(const Context& ctx,
                                                                const Time& since) {
  std::optional<Time> bound;
  // A zero time leaves the bound empty, which is sent as NULL and makes the condition true for all
  // rows; one statement thus serves both cases.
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

// Deletes by age whether or not an event was read, and returns the number deleted. The age is
// measured by the database's clock.
Result<std::int64_t> Store::PruneAdminEvents(const Context& ctx, platform::Duration retention) {
  auto n = detail::deleteOlderThan(
      pool_, ctx, "DELETE FROM admin_events WHERE occurred_at < now() - $1::interval", retention,
      kDefaultAdminEventRetention);
  if (!n) return Wrap("store: prune admin events", n.error());
  return *n;
}

// Estimates the memory an event holds. A short string lives inside the object and is already in
// its size; only one with more capacity than an empty string has a buffer of its own, counted with
// one byte for the terminator. A capacity of 40 adds 41.
std::size_t footprint(const AdminEvent& e) {
  std::size_t bytes = sizeof(AdminEvent);
  for (const std::string* text :
       {&e.Type, &e.Severity, &e.Title, &e.Summary, &e.Actor, &e.Target, &e.Link, &e.Metadata})
    if (text->capacity() > std::string().capacity()) bytes += text->capacity() + 1;
  return bytes;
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
  // Metadata is already JSON and is written as it stands; written as a string it would reach the
  // reader quoted and escaped.
  if (!e.Metadata.empty()) w.key("metadata").rawMessage(e.Metadata);
  if (auto st = detail::optionalTimeMember(w, "readAt", e.ReadAt); !st) return st;
  w.endObject();
  return w.status();
}

// The limit and offset written are the ones applied, which may differ from those asked for.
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
