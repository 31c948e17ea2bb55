// Analytics events: the batched capture of row engagement and journey steps, the retention
// prune of both, and the reads over row events (one viewer's row statistics, the titles a
// viewer browsed).
#include "platform/json/json.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

// Deletes old rows from row_events and then from journey_events, and returns the count and the
// error side by side. When the second delete fails, the caller still learns how many rows the
// first one removed. Calling again is harmless, since each delete takes whatever is past the age
// at that moment.
PruneCount Store::PruneRowEvents(const Context& ctx, platform::Duration olderThan) {
  // An age of zero would delete every event the gateway ever captured.
  if (olderThan <= platform::Duration::zero()) olderThan = kDefaultAnalyticsRetention;
  // The age travels as text and is cast to an interval in the statement, so the cutoff is reckoned
  // from the database's clock, not the gateway's.
  std::string age = detail::intervalText(olderThan);
  PruneCount out;
  auto rows =
      pool_.exec(ctx, "DELETE FROM row_events WHERE occurred_at < now() - $1::interval", {age});
  if (!rows) {
    out.Err = platform::Fail(rows.error());
    return out;
  }
  // Stored before the second delete runs, so that an early return below carries this count.
  out.Removed = *rows;
  auto journeys =
      pool_.exec(ctx, "DELETE FROM journey_events WHERE occurred_at < now() - $1::interval", {age});
  if (!journeys) {
    out.Err = platform::Fail(journeys.error());
    return out;
  }
  out.Removed += *journeys;
  return out;
}

// --- capture ---------------------------------------------------------------------------------

Status Store::InsertRowEvents(const Context& ctx, std::span<const RowEvent> events) {
  // An empty report returns before the pool is used.
  if (events.empty()) return Ok();
  pg::Batch batch;
  for (const RowEvent& e : events) {
    batch.queue(
        "INSERT INTO row_events (occurred_at, emby_user_id, row_id, row_kind, event, item_id, "
        "dwell_ms) VALUES ($1, $2, $3, $4, $5, $6, $7)",
        {e.OccurredAt, e.UserID, e.RowID, e.RowKind, e.Event, e.ItemID, e.DwellMs});
  }
  auto results = pool_.sendBatch(ctx, batch);
  if (!results) return Wrap("store: insert row events", results.error());
  return Ok();
}

Status Store::InsertJourneyEvents(const Context& ctx, std::span<const JourneyEvent> events) {
  if (events.empty()) return Ok();
  pg::Batch batch;
  for (const JourneyEvent& e : events) {
    // A viewer's step is identified by journey and sequence, and the first one stored wins. If a
    // report with steps 1 to 3 is followed by one with steps 2 to 4, only step 4 is added and the
    // repeated steps raise no error.
    batch.queue(
        "INSERT INTO journey_events (occurred_at, emby_user_id, journey_id, sequence, category, "
        "action, screen, feature, source, target, item_name, item_type, outcome) "
        "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13) "
        "ON CONFLICT (emby_user_id, journey_id, sequence) DO NOTHING",
        {e.OccurredAt, e.UserID, e.JourneyID, e.Sequence, e.Category, e.Action, e.Screen,
         e.Feature, e.Source, e.Target, e.ItemName, e.ItemType, e.Outcome});
  }
  auto results = pool_.sendBatch(ctx, batch);
  if (!results) return Wrap("store: insert journey events", results.error());
  return Ok();
}

// --- reads -----------------------------------------------------------------------------------

Result<std::vector<RowStat>> Store::UserRowStats(const Context& ctx, std::string_view userID,
                                                 const platform::Time& since) {
  // The row's kind comes from its newest event, with the higher id deciding between equal times,
  // because one row may have been reported under several kinds. There is no ORDER BY, so callers
  // must not rely on the order of the result.
  auto rows = pool_.query(ctx, R"sql(
SELECT row_id,
       (array_agg(row_kind ORDER BY occurred_at DESC, id DESC))[1],
       count(*) FILTER (WHERE event = 'impression'),
       count(*) FILTER (WHERE event = 'focus'),
       count(*) FILTER (WHERE event = 'select'),
       COALESCE(sum(dwell_ms), 0)::bigint
FROM row_events
WHERE emby_user_id = $1 AND occurred_at >= $2
GROUP BY row_id)sql",
                          {userID, since});
  if (!rows) return Wrap("store: user row stats", rows.error());
  std::vector<RowStat> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    RowStat& s = out[static_cast<std::size_t>(i)];
    if (auto st = (*rows)[i].scan(s.RowID, s.RowKind, s.Impressions, s.Focuses, s.Selects,
                                  s.DwellMs);
        !st) {
      return Fail(st.error());
    }
    // The query covers a single viewer, and a row is only returned if that viewer has an event on
    // it.
    s.Viewers = 1;
    // For example, 3 selects over 12 impressions give 0.25. A row with selects but no impressions
    // in the period gets 0 rather than a division by zero.
    s.SelectRate = s.Impressions > 0
                       ? static_cast<double>(s.Selects) / static_cast<double>(s.Impressions)
                       : 0;
  }
  return out;
}

Result<std::vector<std::string>> Store::BrowsingCandidates(const Context& ctx,
                                                           std::string_view userID,
                                                           const platform::Time& since,
                                                           int limit) {
  // Ranks titles by a score of 20 per select, 2 per focus and 1 per full ten seconds of dwell. One
  // select, three focuses and 45,000 ms give 20 + 6 + 4 = 30, as the integer division drops the
  // remainder. Equal scores put the most recently touched title first. The join drops items that
  // are no longer in library_items, and a negative limit is sent as 0 because PostgreSQL refuses a
  // negative LIMIT.
  auto rows = pool_.query(ctx, R"sql(
SELECT li.payload::text
FROM row_events re
JOIN library_items li ON li.id = re.item_id
WHERE re.emby_user_id = $1 AND re.occurred_at >= $2 AND re.event IN ('focus', 'select')
GROUP BY li.id, li.payload
ORDER BY 20 * count(*) FILTER (WHERE re.event = 'select')
         + 2 * count(*) FILTER (WHERE re.event = 'focus')
         + sum(re.dwell_ms)::bigint / 10000 DESC,
         max(re.occurred_at) DESC
LIMIT $3)sql",
                          {userID, since, static_cast<std::int64_t>(limit < 0 ? 0 : limit)});
  if (!rows) return Wrap("store: browsing candidates", rows.error());
  std::vector<std::string> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    // Each payload is scanned straight into its slot; a failure discards the whole list.
    if (auto st = (*rows)[i].scan(out[static_cast<std::size_t>(i)]); !st) return Fail(st.error());
  }
  return out;
}

// --- JSON ------------------------------------------------------------------------------------

platform::Status writeJSON(platform::json::Writer& w, const JourneyEvent& e) {
  w.beginObject().key("id").int64(e.ID);
  // A time that cannot be written ends the call with the object still open, so the caller must
  // discard the output on error.
  if (auto st = detail::timeMember(w, "occurredAt", e.OccurredAt); !st) return st;
  w.key("userId").string(e.UserID);
  w.key("journeyId").string(e.JourneyID);
  w.key("sequence").int64(e.Sequence);
  w.key("category").string(e.Category);
  w.key("action").string(e.Action);
  w.key("screen").string(e.Screen);
  w.key("feature").string(e.Feature);
  w.key("source").string(e.Source);
  w.key("target").string(e.Target);
  // Only these last three are optional; the members above are written even when empty.
  if (!e.ItemName.empty()) w.key("itemName").string(e.ItemName);
  if (!e.ItemType.empty()) w.key("itemType").string(e.ItemType);
  if (!e.Outcome.empty()) w.key("outcome").string(e.Outcome);
  w.endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const RowStat& s) {
  // Every member is written, zeros included, so readers need not handle missing counts.
  w.beginObject()
      .key("rowId")
      .string(s.RowID)
      .key("rowKind")
      .string(s.RowKind)
      .key("impressions")
      .int64(s.Impressions)
      .key("focuses")
      .int64(s.Focuses)
      .key("selects")
      .int64(s.Selects)
      .key("dwellMs")
      .int64(s.DwellMs)
      .key("viewers")
      .int64(s.Viewers)
      .key("selectRate")
      .float64(s.SelectRate);
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
