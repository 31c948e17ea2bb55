// The analytics reports: aggregates over row_events and journey_events computed by the database
// on every call.
#include <fmt/format.h>

#include "platform/json/json.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Fail;
using platform::Wrap;

namespace {

// The steps that open a visit, for the views report.
constexpr std::string_view kOpening = "action IN ('home_open', 'journey_start')";

// The idle limit as the statements write it, against the database's own clock.
const std::string kIdleCutoff =
    fmt::format("now() - interval '{} minutes'", kJourneyIdleLimit.count());

// A step's node: its target, else its screen, else its feature.
constexpr std::string_view kNode =
    "CASE WHEN target <> '' THEN target WHEN screen <> '' THEN screen ELSE feature END";

// The journey steps since `since`, of one viewer unless `userID` is empty. The viewer condition
// is only added when there is one, so the planner can use the per-viewer index.
detail::Where journeyScope(std::string_view userID, const platform::Time& since) {
  // Each placeholder is taken just before its value is appended, so conditions and parameters must
  // be added in the same order. The time comes first and the viewer, if there is one, second.
  detail::Where where;
  where.add("occurred_at >= " + where.next());
  where.params.emplace_back(since);
  if (!userID.empty()) {
    where.add("emby_user_id = " + where.next());
    where.params.emplace_back(userID);
  }
  return where;
}

// Reads every row of `rows` into a list with `scan`; the first failure unprefixed.
template <class T, class Scan>
Result<std::vector<T>> collect(const pg::Rows& rows, Scan scan) {
  // The list is sized first and each row is scanned into its own element, so T must be default
  // constructible. On a failure the rows already read are dropped with the list.
  std::vector<T> out(static_cast<std::size_t>(rows.size()));
  for (int i = 0; i < rows.size(); ++i) {
    if (auto st = scan(rows[i], out[static_cast<std::size_t>(i)]); !st) return Fail(st.error());
  }
  return out;
}

}  // namespace

// --- views ---------------------------------------------------------------------------------------

Result<store::ViewsReport> Store::ViewsReport(const Context& ctx, const platform::Time& now,
                                              const platform::Location& zone) {
  const platform::Time todayStart = now.in(zone).startOfDay();
  // Both spans are equally long, so a part of today is compared with an equal part of the day a
  // week ago. At 15:30 on a day without a clock change, today runs from 00:00 for 15.5 hours and
  // the other span covers 15.5 hours starting 168 hours earlier.
  const platform::Duration sinceMidnight = now.sub(todayStart);
  const platform::Time weekAgoStart = todayStart.add(-std::chrono::hours(7 * 24));
  const platform::Time weekAgoEnd = weekAgoStart.add(sinceMidnight);
  // Local midnight 29 calendar days back, so the oldest bucket is a whole day whatever the
  // daylight-saving changes in between.
  const platform::Time dailyStart = todayStart.startOfDay(-29);
  // The database has its own copy of the zone database and knows nothing of "Local".
  const std::string zoneName = zone.tzName();

  store::ViewsReport out;
  // Shared by both spans. They are half-open: a step at midnight belongs to the day that starts,
  // and one exactly at the end is left out. The distinct counts keep a visit that logs both
  // opening actions from counting twice.
  const std::string span = fmt::format(
      "SELECT count(DISTINCT journey_id), count(DISTINCT emby_user_id) FROM journey_events "
      "WHERE {} AND occurred_at >= $1 AND occurred_at < $2",
      kOpening);
  {
    auto row = pool_.queryRow(ctx, span, {todayStart, now});
    if (!row) return Wrap("store: today views", row.error());
    if (auto st = row->scan(out.Today.Visits, out.Today.Viewers); !st) {
      return Wrap("store: today views", st.error());
    }
  }
  {
    auto row = pool_.queryRow(ctx, span, {weekAgoStart, weekAgoEnd});
    if (!row) return Wrap("store: last-week views", row.error());
    if (auto st = row->scan(out.LastWeek.Visits, out.LastWeek.Viewers); !st) {
      return Wrap("store: last-week views", st.error());
    }
  }
  // Serves the daily and the hourly query, which must both select label, visits and viewers in
  // this order.
  const auto bucketScan = [](const pg::Row& r, ViewBucket& b) {
    return r.scan(b.Label, b.Visits, b.Viewers);
  };
  {
    // Days are cut at midnight in the requested zone, and the year-first label sorts as text in
    // date order. A day without an opening step yields no bucket, so the list can have gaps.
    // Viewers are distinct within a day only, so adding up the buckets counts a returning viewer
    // once per day.
    auto rows = pool_.query(
        ctx,
        fmt::format("SELECT to_char(occurred_at AT TIME ZONE $2, 'YYYY-MM-DD') AS label, "
                    "count(DISTINCT journey_id), count(DISTINCT emby_user_id) "
                    "FROM journey_events WHERE {} AND occurred_at >= $1 "
                    "GROUP BY label ORDER BY label",
                    kOpening),
        {dailyStart, zoneName});
    if (!rows) return Wrap("store: daily views", rows.error());
    auto daily = collect<ViewBucket>(*rows, bucketScan);
    if (!daily) return Fail(daily.error());
    out.Daily = std::move(*daily);
  }
  {
    // Grouped by local hour, so when clocks go back the repeated hour shares one label. As with
    // the days, quiet hours are missing, and a visit with opening steps in two hours counts in
    // both, so the buckets can add up to more than today's total.
    auto rows = pool_.query(
        ctx,
        fmt::format("SELECT to_char(occurred_at AT TIME ZONE $3, 'HH24:00') AS label, "
                    "count(DISTINCT journey_id), count(DISTINCT emby_user_id) "
                    "FROM journey_events WHERE {} AND occurred_at >= $1 AND occurred_at < $2 "
                    "GROUP BY label ORDER BY label",
                    kOpening),
        {todayStart, now, zoneName});
    if (!rows) return Wrap("store: hourly views", rows.error());
    auto hourly = collect<ViewBucket>(*rows, bucketScan);
    if (!hourly) return Fail(hourly.error());
    out.Hourly = std::move(*hourly);
  }
  // The buckets come in label order and only a strictly larger count replaces the leader, so the
  // earliest hour wins a tie: with 5 visits at 09:00 and 5 at 12:00 the result is 09:00. Without
  // buckets the hour is left unset.
  std::int64_t busiest = 0;
  for (const ViewBucket& b : out.Hourly) {
    if (b.Visits > busiest) {
      busiest = b.Visits;
      out.BusiestHour = b.Label;
    }
  }
  return out;
}

// --- rows and viewers ----------------------------------------------------------------------------

Result<std::vector<RowStat>> Store::RowStats(const Context& ctx, const platform::Time& since) {
  // Counted per (row, viewer) first, so the viewers are a plain count of the second level
  // rather than a sorted distinct count over every event; the kind of each row's newest event
  // is one probe of row_events_row_idx per row.
  auto rows = pool_.query(ctx, R"sql(
WITH per_viewer AS (
  SELECT row_id, emby_user_id,
         count(*) FILTER (WHERE event = 'impression') AS impressions,
         count(*) FILTER (WHERE event = 'focus') AS focuses,
         count(*) FILTER (WHERE event = 'select') AS selects,
         COALESCE(sum(dwell_ms), 0) AS dwell
  FROM row_events
  WHERE occurred_at >= $1
  GROUP BY row_id, emby_user_id
), per_row AS (
  SELECT row_id, sum(impressions)::bigint AS impressions, sum(focuses)::bigint AS focuses,
         sum(selects)::bigint AS selects, sum(dwell)::bigint AS dwell, count(*) AS viewers
  FROM per_viewer
  GROUP BY row_id
)
SELECT p.row_id,
       (SELECT e.row_kind FROM row_events e
        WHERE e.row_id = p.row_id AND e.occurred_at >= $1
        ORDER BY e.occurred_at DESC, e.id DESC LIMIT 1),
       p.impressions, p.focuses, p.selects, p.dwell, p.viewers
FROM per_row p
ORDER BY p.dwell DESC, p.impressions DESC, p.row_id)sql",
                          {since});
  if (!rows) return Wrap("store: row stats", rows.error());
  // The return type is spelled out because the two returns, a status and empty braces, give the
  // compiler nothing common to deduce. The fields must follow the order of the selected columns.
  return collect<RowStat>(*rows, [](const pg::Row& r, RowStat& s) -> Status {
    if (auto st =
            r.scan(s.RowID, s.RowKind, s.Impressions, s.Focuses, s.Selects, s.DwellMs, s.Viewers);
        !st) {
      return st;
    }
    // The rate is taken from the totals over all viewers, not averaged per viewer, so a viewer
    // with many impressions weighs more.
    s.SelectRate =
        s.Impressions > 0 ? static_cast<double>(s.Selects) / static_cast<double>(s.Impressions) : 0;
    return {};
  });
}

Result<std::vector<AnalyticsUser>> Store::AnalyticsUsers(const Context& ctx,
                                                         const platform::Time& since) {
  // Each viewer's steps are counted before the session is looked up, so a viewer with several
  // sessions has every step counted once; counted per journey first, so the journeys are a
  // plain count rather than a sorted distinct count over every step.
  auto rows = pool_.query(ctx, R"sql(
WITH per_journey AS (
  SELECT emby_user_id, count(*) AS events, max(occurred_at) AS last_active
  FROM journey_events
  WHERE occurred_at >= $1
  GROUP BY emby_user_id, journey_id
), active AS (
  SELECT emby_user_id, sum(events)::bigint AS events, count(*) AS journeys,
         max(last_active) AS last_active
  FROM per_journey
  GROUP BY emby_user_id
)
SELECT a.emby_user_id,
       COALESCE((SELECT s.username FROM sessions s WHERE s.emby_user_id = a.emby_user_id
                 ORDER BY s.last_seen_at DESC LIMIT 1), ''),
       a.events, a.journeys, a.last_active
FROM active a
ORDER BY a.last_active DESC, a.emby_user_id)sql",
                          {since});
  if (!rows) return Wrap("store: analytics users", rows.error());
  // A viewer with steps but no session still appears, with an empty username from the COALESCE;
  // with several sessions, the one seen last gives the name.
  return collect<AnalyticsUser>(*rows, [](const pg::Row& r, AnalyticsUser& u) {
    return r.scan(u.UserID, u.Username, u.Events, u.Journeys, u.LastActiveAt);
  });
}

// --- journeys ------------------------------------------------------------------------------------

Result<store::JourneyStats> Store::JourneyStats(const Context& ctx, std::string_view userID,
                                                const platform::Time& since) {
  // Only the scope's values are bound as parameters. The idle cutoff goes into the text below, as
  // it is built from a constant and not from input.
  const detail::Where where = journeyScope(userID, since);
  // First folds the steps into one line per viewer and journey, then sorts each visit into exactly
  // one state: completed if it has a journey_end step, otherwise abandoned or active depending on
  // whether its last step is older than the idle cutoff. Steps before the period are not read, so
  // a visit that spans its start is measured from its first step inside. Average steps cover all
  // visits, average time only completed ones: one that lasted 90 seconds adds 90,000 ms.
  const std::string sql = fmt::format(R"sql(
WITH visits AS (
  SELECT emby_user_id, count(*) AS steps, min(occurred_at) AS started,
         max(occurred_at) AS last, bool_or(action = 'journey_end') AS completed
  FROM journey_events
  WHERE {0}
  GROUP BY emby_user_id, journey_id
)
SELECT COALESCE(sum(steps), 0)::bigint,
       count(*),
       count(DISTINCT emby_user_id),
       count(*) FILTER (WHERE completed),
       count(*) FILTER (WHERE NOT completed AND last < {1}),
       count(*) FILTER (WHERE NOT completed AND last >= {1}),
       COALESCE(avg(steps), 0)::float8,
       COALESCE(round(avg(extract(epoch FROM last - started) * 1000) FILTER (WHERE completed)),
                0)::bigint
FROM visits)sql",
                                      where.sql, kIdleCutoff);
  // An aggregate without GROUP BY returns one row even when no step matches, and the COALESCE
  // calls turn the averages and sum of nothing into 0.
  auto row = pool_.queryRow(ctx, sql, where.params);
  if (!row) return Wrap("store: journey stats", row.error());
  store::JourneyStats s;
  if (auto st = row->scan(s.Events, s.Journeys, s.Viewers, s.Completed, s.Abandoned, s.Active,
                          s.AverageSteps, s.AverageTimeMs);
      !st) {
    return Wrap("store: journey stats", st.error());
  }
  // Active visits have no outcome yet and stay out of the rate: 6 completed, 2 abandoned and 4
  // active give 6 / 8 = 0.75. With nothing decided the rate is 0.
  const std::int64_t decided = s.Completed + s.Abandoned;
  s.CompletionRate =
      decided > 0 ? static_cast<double>(s.Completed) / static_cast<double>(decided) : 0;
  return s;
}

Result<std::vector<JourneyActionStat>> Store::JourneyActionStats(const Context& ctx,
                                                                 std::string_view userID,
                                                                 const platform::Time& since) {
  const detail::Where where = journeyScope(userID, since);
  // The steps that merely mark a visit's start and end are left out. An action taken five times in
  // one visit counts as 5 events and 1 journey. ORDER BY 3 is the event count, and category and
  // action make the order of ties stable.
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT category, action, count(*), count(DISTINCT journey_id) "
                  "FROM journey_events WHERE {} AND action NOT IN ('journey_start', "
                  "'journey_end') GROUP BY category, action ORDER BY 3 DESC, category, action",
                  where.sql),
      where.params);
  if (!rows) return Wrap("store: journey action stats", rows.error());
  return collect<JourneyActionStat>(*rows, [](const pg::Row& r, JourneyActionStat& s) {
    return r.scan(s.Category, s.Action, s.Events, s.Journeys);
  });
}

Result<std::vector<FeatureStat>> Store::UserFeatureStats(const Context& ctx,
                                                         std::string_view userID,
                                                         const platform::Time& since) {
  const detail::Where where = journeyScope(userID, since);
  // Opening a screen does not count as using its feature, so screen views are left out along with
  // the start and end marks, as are steps that name no feature. ORDER BY 2 is the number of uses.
  auto rows = pool_.query(
      ctx,
      fmt::format("SELECT feature, count(*), max(occurred_at) FROM journey_events "
                  "WHERE {} AND feature <> '' AND action NOT IN ('screen_view', "
                  "'journey_start', 'journey_end') GROUP BY feature ORDER BY 2 DESC, feature",
                  where.sql),
      where.params);
  if (!rows) return Wrap("store: user feature stats", rows.error());
  return collect<FeatureStat>(*rows, [](const pg::Row& r, FeatureStat& s) {
    return r.scan(s.Feature, s.Uses, s.LastUsedAt);
  });
}

Result<std::vector<PathStat>> Store::UserPaths(const Context& ctx, std::string_view userID,
                                               const platform::Time& since) {
  // Take an idle visit with the nodes home, search, search, movie and no journey_end. The result
  // is home to search, search to movie, and movie to "abandoned", each once. The first step has no
  // previous node and the repeated search does not change node, so neither makes a move. A last
  // step gives an exit only if it is older than the idle cutoff and has a non-empty node.
  const detail::Where where = journeyScope(userID, since);
  // One window over each journey in step order gives both the node before a step and whether
  // the step ends an abandoned journey. The steps are first counted by (previous node, node,
  // abandoned), a few hundred groups, and only those are turned into moves.
  const std::string sql = fmt::format(R"sql(
WITH steps AS (
  SELECT {0} AS node,
         lag({0}) OVER w AS previous,
         lead(id) OVER w IS NULL AND action <> 'journey_end' AND occurred_at < {2} AS abandoned
  FROM journey_events
  WHERE {1}
  WINDOW w AS (PARTITION BY journey_id ORDER BY sequence, occurred_at, id)
), grouped AS (
  SELECT previous, node, abandoned, count(*) AS n FROM steps GROUP BY previous, node, abandoned
)
SELECT m.from_node, m.to_node, sum(g.n)::bigint
FROM grouped g,
     LATERAL (VALUES (g.previous, g.node, g.previous IS NOT NULL AND g.previous <> g.node),
                     (g.node, 'abandoned', g.abandoned AND g.node <> ''))
       AS m(from_node, to_node, keep)
WHERE m.keep
GROUP BY m.from_node, m.to_node
ORDER BY 3 DESC, m.from_node, m.to_node
LIMIT {3})sql",
                                      kNode, where.sql, kIdleCutoff, kPathReportSize);
  // Identical moves from different groups have been added up by the outer query, so each pair of
  // nodes appears once, the most frequent first, up to kPathReportSize pairs.
  auto rows = pool_.query(ctx, sql, where.params);
  if (!rows) return Wrap("store: user paths", rows.error());
  return collect<PathStat>(
      *rows, [](const pg::Row& r, PathStat& s) { return r.scan(s.From, s.To, s.Count); });
}

Result<std::vector<JourneyEvent>> Store::UserJourneyEvents(const Context& ctx,
                                                           std::string_view userID,
                                                           const platform::Time& since, int limit) {
  // Newest first; steps sharing one time are ordered by sequence, the later step first. A negative
  // limit is sent as 0, which returns no rows, because PostgreSQL would refuse it.
  auto rows = pool_.query(ctx, R"sql(
SELECT id, occurred_at, emby_user_id, journey_id, sequence, category, action, screen, feature,
       source, target, item_name, item_type, outcome
FROM journey_events
WHERE emby_user_id = $1 AND occurred_at >= $2
ORDER BY occurred_at DESC, sequence DESC
LIMIT $3)sql",
                          {userID, since, static_cast<std::int64_t>(limit < 0 ? 0 : limit)});
  if (!rows) return Wrap("store: user journey events", rows.error());
  // The order here must match the select list. Most columns go into strings, so swapping two of
  // them would go unnoticed by the scan.
  return collect<JourneyEvent>(*rows, [](const pg::Row& r, JourneyEvent& e) {
    return r.scan(e.ID, e.OccurredAt, e.UserID, e.JourneyID, e.Sequence, e.Category, e.Action,
                  e.Screen, e.Feature, e.Source, e.Target, e.ItemName, e.ItemType, e.Outcome);
  });
}

// --- JSON ----------------------------------------------------------------------------------------

platform::Status writeJSON(platform::json::Writer& w, const ViewStats& s) {
  w.beginObject().key("visits").int64(s.Visits).key("viewers").int64(s.Viewers).endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const ViewBucket& b) {
  w.beginObject()
      .key("label")
      .string(b.Label)
      .key("visits")
      .int64(b.Visits)
      .key("viewers")
      .int64(b.Viewers)
      .endObject();
  return w.status();
}

namespace {
// A bucket list written as null when empty, as the console has always received it.
platform::Status bucketsOrNull(platform::json::Writer& w, std::string_view key,
                               const std::vector<ViewBucket>& buckets) {
  // Applied to both lists of the views report, so a reader has to accept null as well as an array
  // there.
  if (buckets.empty()) {
    w.key(key).null();
    return w.status();
  }
  return detail::listMember(w, key, buckets);
}
}  // namespace

platform::Status writeJSON(platform::json::Writer& w, const ViewsReport& r) {
  // Each nested object is written right after its key. A failure in any part returns at once with
  // the outer object unfinished, so the output is only usable when the call succeeds.
  w.beginObject().key("today");
  if (auto st = writeJSON(w, r.Today); !st) return st;
  w.key("lastWeek");
  if (auto st = writeJSON(w, r.LastWeek); !st) return st;
  if (auto st = bucketsOrNull(w, "daily", r.Daily); !st) return st;
  if (auto st = bucketsOrNull(w, "hourly", r.Hourly); !st) return st;
  // Written even when no hour had a visit, unlike the bucket lists, which turn into null.
  w.key("busiestHour").string(r.BusiestHour).endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const AnalyticsUser& u) {
  w.beginObject()
      .key("userId")
      .string(u.UserID)
      .key("username")
      .string(u.Username)
      .key("events")
      .int64(u.Events)
      .key("journeys")
      .int64(u.Journeys);
  // The only member whose writing is checked on the spot; errors of the others are left to the
  // status returned at the end.
  if (auto st = detail::timeMember(w, "lastActiveAt", u.LastActiveAt); !st) return st;
  w.endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const JourneyStats& s) {
  // The three states add up to "journeys", while "completionRate" is a fraction from 0 to 1, not a
  // percentage, and leaves "active" out.
  w.beginObject()
      .key("events")
      .int64(s.Events)
      .key("journeys")
      .int64(s.Journeys)
      .key("viewers")
      .int64(s.Viewers)
      .key("completed")
      .int64(s.Completed)
      .key("abandoned")
      .int64(s.Abandoned)
      .key("active")
      .int64(s.Active)
      .key("averageSteps")
      .float64(s.AverageSteps)
      .key("averageTimeMs")
      .int64(s.AverageTimeMs)
      .key("completionRate")
      .float64(s.CompletionRate)
      .endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const JourneyActionStat& s) {
  w.beginObject()
      .key("category")
      .string(s.Category)
      .key("action")
      .string(s.Action)
      .key("events")
      .int64(s.Events)
      .key("journeys")
      .int64(s.Journeys)
      .endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const FeatureStat& s) {
  w.beginObject().key("feature").string(s.Feature).key("uses").int64(s.Uses);
  // Returns before the object is closed if the time cannot be written.
  if (auto st = detail::timeMember(w, "lastUsedAt", s.LastUsedAt); !st) return st;
  w.endObject();
  return w.status();
}

platform::Status writeJSON(platform::json::Writer& w, const PathStat& s) {
  // For a visit that was given up, "to" holds the word "abandoned" in place of a node.
  w.beginObject()
      .key("from")
      .string(s.From)
      .key("to")
      .string(s.To)
      .key("count")
      .int64(s.Count)
      .endObject();
  return w.status();
}

}  // namespace halvo::store
