// The weighted ranker's per-request inputs: household completion, the stored weighted profile,
// explicit feedback, onboarding answers and row exposures.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

namespace {

// What a viewer without a stored document reads.
constexpr std::string_view kEmptyDocument = "{}";

// One stored JSON document of a viewer, or "{}" when the viewer has no row.
Result<std::string> documentOrEmpty(Result<pg::Row> row) {
  // Only the missing row becomes a value; any other failure must stay an error, or an unreachable
  // database would read as a viewer with nothing stored. The error is passed on without a prefix,
  // which is left to the caller.
  if (!row) {
    if (row.error().is(pg::ErrNoRows)) return std::string(kEmptyDocument);
    return Fail(row.error());
  }
  std::string doc;
  if (auto st = row->scan(doc); !st) return Fail(st.error());
  return doc;
}

}  // namespace

// Scores each title by how many different viewers finished it, relative to the title finished by
// the most. With one title finished by four viewers and another by one, they score 1.0 and 0.25.
// An episode counts for its series, so finishing many episodes still makes one viewer. Finished
// means marked watched or at least 90 percent played, such as 54 of 60 minutes; a session without
// a duration counts only by the mark. Titles nobody finished since the given time are absent, not
// 0.
Result<std::map<std::string, double>> Store::HouseholdCompletionScores(
    const Context& ctx, const platform::Time& since) {
  // Names are folded here rather than by the database, whose lower() depends on its locale.
  auto rows = pool_.query(ctx, R"sql(
SELECT DISTINCT CASE WHEN emby_series_id <> '' THEN emby_series_id ELSE emby_item_id END, username
FROM tracearr_sessions
WHERE started_at >= $1
  AND (watched OR (total_duration_ms > 0
                   AND progress_ms::float8 / total_duration_ms::float8 >= 0.9))
  AND (emby_series_id <> '' OR emby_item_id <> ''))sql",
                          {since});
  if (!rows) return Wrap("store: household completion scores", rows.error());
  // A set per title, because DISTINCT leaves "Anna" and "anna" as two rows; folded to lower case
  // they count as one viewer.
  std::map<std::string, std::set<std::string>> viewers;
  for (int i = 0; i < rows->size(); ++i) {
    std::string key, username;
    if (auto st = (*rows)[i].scan(key, username); !st) return Fail(st.error());
    viewers[std::move(key)].insert(platform::toLower(username));
  }
  std::size_t most = 0;
  // Each title in the map got a name when it was added, so this is at least 1 whenever there is
  // something to divide. With no rows both loops are skipped and the result is an empty map.
  for (const auto& [key, names] : viewers) most = std::max(most, names.size());
  std::map<std::string, double> scores;
  for (const auto& [key, names] : viewers) {
    // Cast before dividing, since whole-number division would turn each share below 1 into 0.
    scores.emplace(key, static_cast<double>(names.size()) / static_cast<double>(most));
  }
  return scores;
}

// Returns the stored document as text, unparsed. A viewer without a row gets "{}" and no error, so
// callers can't tell that apart from a stored empty document.
Result<std::string> Store::WeightedRecommendationProfile(const Context& ctx,
                                                         std::string_view embyUserId) {
  auto doc = documentOrEmpty(pool_.queryRow(
      ctx,
      "SELECT weighted_profile::text FROM recommendation_user_profiles WHERE emby_user_id = $1",
      {embyUserId}));
  if (!doc) return Wrap("store: weighted recommendation profile", doc.error());
  return doc;
}

// Keeps one action per viewer and item: a later one replaces the earlier and renews its time, so
// the two actions can't both stand for the same item.
Status Store::SetRecommendationAction(const Context& ctx, std::string_view embyUserId,
                                      std::string_view itemId, std::string_view action) {
  // Refused before the database is asked, so an unknown action leaves an existing one untouched.
  if (action != kActionMoreLikeThis && action != kActionNotForMe) {
    return Fail("store: invalid recommendation action " + platform::quote(action));
  }
  auto n = pool_.exec(ctx, R"sql(
INSERT INTO recommendation_actions (emby_user_id, item_id, action, updated_at)
VALUES ($1, $2, $3, now())
ON CONFLICT (emby_user_id, item_id)
DO UPDATE SET action = EXCLUDED.action, updated_at = now())sql",
                      {embyUserId, itemId, action});
  if (!n) return Wrap("store: set recommendation action", n.error());
  return Ok();
}

Status Store::ClearRecommendationAction(const Context& ctx, std::string_view embyUserId,
                                        std::string_view itemId) {
  // The number of deleted rows is not looked at, so clearing an item that has no action succeeds
  // too.
  auto n =
      pool_.exec(ctx, "DELETE FROM recommendation_actions WHERE emby_user_id = $1 AND item_id = $2",
                 {embyUserId, itemId});
  if (!n) return Fail(n.error());
  return Ok();
}

Result<std::vector<RecommendationAction>> Store::RecommendationActions(
    const Context& ctx, std::string_view embyUserId) {
  // The query sets no order, so callers must not rely on the sequence of the items.
  auto rows = pool_.query(
      ctx, "SELECT item_id, action, updated_at FROM recommendation_actions WHERE emby_user_id = $1",
      {embyUserId});
  if (!rows) return Wrap("store: recommendation actions", rows.error());
  // Sized to the row count first, so each row is scanned straight into its place; on a scan error
  // the partly filled list is dropped and only the error returned.
  std::vector<RecommendationAction> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    RecommendationAction& a = out[static_cast<std::size_t>(i)];
    if (auto st = (*rows)[i].scan(a.ItemID, a.Action, a.UpdatedAt); !st) return Fail(st.error());
  }
  return out;
}

// Shares the "{}" answer for a viewer without a row, so unanswered onboarding is not an error.
Result<std::string> Store::RecommendationOnboarding(const Context& ctx,
                                                    std::string_view embyUserId) {
  return documentOrEmpty(pool_.queryRow(
      ctx, "SELECT preferences::text FROM recommendation_onboarding WHERE emby_user_id = $1",
      {embyUserId}));
}

Status Store::SetRecommendationOnboarding(const Context& ctx, std::string_view embyUserId,
                                          std::string_view preferences) {
  // Replaces the whole document; nothing is merged with the earlier answers. The cast to jsonb
  // makes malformed JSON fail the statement, which leaves the earlier answers in place.
  auto n = pool_.exec(ctx, R"sql(
INSERT INTO recommendation_onboarding (emby_user_id, preferences, updated_at)
VALUES ($1, $2::jsonb, now())
ON CONFLICT (emby_user_id)
DO UPDATE SET preferences = EXCLUDED.preferences, updated_at = now())sql",
                      {embyUserId, preferences});
  if (!n) return Fail(n.error());
  return Ok();
}

Status Store::ClearRecommendationOnboarding(const Context& ctx, std::string_view embyUserId) {
  // With the row gone, RecommendationOnboarding reads "{}" again. Clearing a viewer who has no row
  // succeeds as well.
  auto n = pool_.exec(ctx, "DELETE FROM recommendation_onboarding WHERE emby_user_id = $1",
                      {embyUserId});
  if (!n) return Fail(n.error());
  return Ok();
}

// Gives one entry for each item with at least one event since the given time, that moment
// included. The three counts are filtered by event but the latest time is not: an item shown on
// Monday and selected on Wednesday has Wednesday as its LastShown. Events without an item id are
// left out, as they would otherwise be grouped into one nameless entry.
Result<std::vector<ItemExposureStat>> Store::UserItemExposures(const Context& ctx,
                                                               std::string_view embyUserId,
                                                               const platform::Time& since) {
  auto rows = pool_.query(ctx, R"sql(
SELECT item_id,
       count(*) FILTER (WHERE event = 'impression'),
       count(*) FILTER (WHERE event = 'focus'),
       count(*) FILTER (WHERE event = 'select'),
       max(occurred_at)
FROM row_events
WHERE emby_user_id = $1 AND occurred_at >= $2 AND item_id <> ''
GROUP BY item_id)sql",
                          {embyUserId, since});
  if (!rows) return Wrap("store: user item exposures", rows.error());
  std::vector<ItemExposureStat> out(static_cast<std::size_t>(rows->size()));
  for (int i = 0; i < rows->size(); ++i) {
    ItemExposureStat& e = out[static_cast<std::size_t>(i)];
    // The fields are filled by position, so their order must follow the SELECT list; swapping two
    // of the counts would go unnoticed.
    if (auto st = (*rows)[i].scan(e.ItemID, e.Impressions, e.Focuses, e.Selects, e.LastShown);
        !st) {
      return Fail(st.error());
    }
  }
  return out;
}

platform::Status writeJSON(platform::json::Writer& w, const RecommendationAction& a) {
  w.beginObject().key("itemId").string(a.ItemID).key("action").string(a.Action);
  // Writing the time can fail by itself, so it is checked at once and returned with the object
  // still open; the other members' errors are picked up from the writer's status at the end.
  if (auto st = detail::timeMember(w, "updatedAt", a.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

}  // namespace halvo::store
