// The search history: the one writer (record and prune in one statement), the television's
// recent searches and the console's household reports.
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Ok;
using platform::Time;
using platform::Wrap;

// Passes a span over one local record, which stays alive until the call returns. A single search
// thus follows the same repeat and pruning rules as a batch.
Status Store::RecordSearch(const Context& ctx, std::string_view userId, std::string_view query) {
  const SearchRecord one{std::string(userId), std::string(query)};
  return RecordSearches(ctx, std::span<const SearchRecord>(&one, 1));
}

// Stores the batch and prunes old rows of the viewers named in it; other viewers' old rows stay
// until they search again. If one viewer sends "Dune" and then "dune", only "Dune" is stored, and
// not even that if the same text was recorded within kSearchRepeatWindow. An empty batch prunes
// nothing.
Status Store::RecordSearches(const Context& ctx, std::span<const SearchRecord> searches) {
  if (searches.empty()) return Ok();
  // Parallel arrays: entry i of both belongs to search i, and the SQL pairs them by position. The
  // views borrow the strings of the records, so these must stay unchanged until exec returns.
  std::vector<std::string_view> users, queries;
  users.reserve(searches.size());
  queries.reserve(searches.size());
  for (const SearchRecord& s : searches) {
    users.push_back(s.UserID);
    queries.push_back(s.Query);
  }
  // The insert is a data-modifying CTE nobody reads, so the insert and the prune each run
  // exactly once on one snapshot: the prune never sees the new rows. All rows share one now(),
  // so of the same text (without case) from one viewer only the first is new, as recording
  // them in turn would leave it; the rows keep the order given.
  auto n =
      pool_.exec(ctx,
                 "WITH given AS ("
                 "SELECT DISTINCT ON (u, lower(q)) u, q, ord "
                 "FROM unnest($1::text[], $2::text[]) WITH ORDINALITY AS g(u, q, ord) "
                 "ORDER BY u, lower(q), ord), "
                 "recorded AS ("
                 "INSERT INTO search_history (emby_user_id, query) SELECT u, q FROM given "
                 "WHERE NOT EXISTS (SELECT 1 FROM search_history h WHERE h.emby_user_id = given.u "
                 "AND lower(h.query) = lower(given.q) AND h.occurred_at > now() - $3::interval) "
                 "ORDER BY ord) "
                 "DELETE FROM search_history WHERE emby_user_id = ANY($1::text[]) "
                 "AND occurred_at < now() - $4::interval",
                 {users, queries, detail::intervalText(kSearchRepeatWindow),
                  detail::intervalText(kSearchHistoryRetention)});
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// Gives one viewer's searches newest first, each text once regardless of case and in its latest
// spelling. A search made exactly at since is included.
Result<std::vector<std::string>> Store::RecentSearches(const Context& ctx, std::string_view userId,
                                                       const Time& since, int limit) {
  std::vector<std::string> out;
  // Answers without a query; PostgreSQL would reject a negative LIMIT with an error.
  if (limit < 1) return out;
  // DISTINCT ON needs its rows sorted by text first, so the outer query sorts by time again before
  // the limit applies. "Dune" at 10:00, "Alien" at 10:05 and "dune" at 10:10 give "dune", "Alien".
  auto rows =
      pool_.query(ctx,
                  "SELECT query FROM (SELECT DISTINCT ON (lower(query)) query, occurred_at, id "
                  "FROM search_history WHERE emby_user_id = $1 AND occurred_at >= $2 "
                  "ORDER BY lower(query), occurred_at DESC, id DESC) latest "
                  "ORDER BY occurred_at DESC, id DESC LIMIT $3",
                  {userId, since, limit});
  if (!rows) return Wrap("store: recent searches", rows.error());
  // limit is at least 1 here, so the cast to an unsigned type cannot wrap.
  out.reserve(static_cast<std::size_t>(limit));
  for (const pg::Row& row : *rows) {
    std::string q;
    if (auto st = row.scan(q); !st) return Wrap("store: scan recent search", st.error());
    out.push_back(std::move(q));
  }
  return out;
}

// Unlike RecentSearches, passes limit on as it is: 0 gives an empty list, and a negative one comes
// back as a database error.
Result<std::vector<SearchTerm>> Store::SearchTerms(const Context& ctx, const Time& since,
                                                   int limit) {
  // Groups by text without case and shows the latest spelling. "Dune" and "dune" from one viewer,
  // then "DUNE" from another, make one term "DUNE" with 3 searches and 2 viewers. Equal counts are
  // ordered by the most recent use.
  auto rows =
      pool_.query(ctx,
                  "SELECT (array_agg(query ORDER BY occurred_at DESC, id DESC))[1], count(*), "
                  "count(DISTINCT emby_user_id), max(occurred_at) "
                  "FROM search_history WHERE occurred_at >= $1 GROUP BY lower(query) "
                  "ORDER BY count(*) DESC, max(occurred_at) DESC LIMIT $2",
                  {since, limit});
  if (!rows) return Wrap("store: search terms", rows.error());
  std::vector<SearchTerm> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    SearchTerm t;
    // scan fills its arguments by position, so their order must match the SELECT list.
    if (auto st = row.scan(t.Query, t.Searches, t.Viewers, t.LastAt); !st)
      return Wrap("store: scan search term", st.error());
    out.push_back(std::move(t));
  }
  return out;
}

// Lists single searches with repeats, newest first; the id settles equal times, which are common
// because a batch shares one now().
Result<std::vector<SearchEvent>> Store::SearchEvents(const Context& ctx, const Time& since,
                                                     int limit) {
  auto rows = pool_.query(ctx,
                          "SELECT query, emby_user_id, occurred_at FROM search_history "
                          "WHERE occurred_at >= $1 ORDER BY occurred_at DESC, id DESC LIMIT $2",
                          {since, limit});
  if (!rows) return Wrap("store: search events", rows.error());
  std::vector<SearchEvent> out;
  out.reserve(rows->size());
  for (const pg::Row& row : *rows) {
    // Username is not read from the table and keeps its default here, so a caller that wants it in
    // the JSON has to fill it in.
    SearchEvent e;
    if (auto st = row.scan(e.Query, e.UserID, e.OccurredAt); !st)
      return Wrap("store: scan search event", st.error());
    out.push_back(std::move(e));
  }
  return out;
}

Result<SearchTotals> Store::SearchTotals(const Context& ctx, const Time& since) {
  // An aggregate without GROUP BY returns one row even when nothing matches, so a quiet period
  // gives three zeros and not a missing row.
  auto row = pool_.queryRow(ctx,
                            "SELECT count(*), count(DISTINCT lower(query)), "
                            "count(DISTINCT emby_user_id) FROM search_history "
                            "WHERE occurred_at >= $1",
                            {since});
  // Needs the namespace because inside this method the plain name SearchTotals finds the method
  // and not the type.
  store::SearchTotals t;
  if (!row) return Wrap("store: search totals", row.error());
  if (auto st = row->scan(t.Searches, t.Queries, t.Viewers); !st)
    return Wrap("store: search totals", st.error());
  return t;
}

Status writeJSON(json::Writer& w, const SearchTerm& t) {
  w.beginObject();
  w.key("query").string(t.Query);
  w.key("searches").int64(t.Searches);
  w.key("viewers").int64(t.Viewers);
  // A time that cannot be written ends the function with the object still open, so after an error
  // the caller must discard the output.
  if (auto st = detail::timeMember(w, "lastAt", t.LastAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const SearchEvent& e) {
  w.beginObject();
  w.key("query").string(e.Query);
  w.key("userId").string(e.UserID);
  // Written even when empty, so readers can count on the member being present.
  w.key("username").string(e.Username);
  if (auto st = detail::timeMember(w, "occurredAt", e.OccurredAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const SearchTotals& t) {
  w.beginObject();
  w.key("searches").int64(t.Searches);
  w.key("queries").int64(t.Queries);
  w.key("viewers").int64(t.Viewers);
  w.endObject();
  // With no time among the members, the writer's own status is the only source of an error here.
  return w.status();
}

}  // namespace halvo::store
