// Followed shows, notification settings and notifications, and the Sonarr lifecycle history.
#include "store/shows.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/text.h"
#include "store/detail.h"
#include "store/store.h"

namespace halvo::store {

namespace pg = platform::pg;
namespace json = platform::json;
using platform::Ok;
using platform::Time;
using platform::Wrap;

// --- JSON -----------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const UserShow& s) {
  w.beginObject();
  w.key("itemId").string(s.ItemID);
  w.key("title").string(s.Title);
  if (s.Year) w.key("year").int64(*s.Year);
  if (!s.ImageTag.empty()) w.key("imageTag").string(s.ImageTag);
  // A failed time returns with the object still open, so on an error the caller has to discard
  // what the writer holds.
  if (auto st = detail::timeMember(w, "addedAt", s.AddedAt); !st) return st;
  w.endObject();
  return w.status();
}

// Writes the values exactly as given. The range of leadDays is enforced when settings are saved,
// not here.
Status writeJSON(json::Writer& w, const NotificationPreferences& p) {
  w.beginObject();
  w.key("enabled").boolean(p.Enabled);
  w.key("showReturnAlerts").boolean(p.ShowReturnAlerts);
  w.key("leadDays").int64(p.LeadDays);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const UserNotification& n) {
  w.beginObject();
  w.key("id").int64(n.ID);
  w.key("kind").string(n.Kind);
  if (!n.ItemID.empty()) w.key("itemId").string(n.ItemID);
  w.key("title").string(n.Title);
  w.key("message").string(n.Message);
  if (auto st = detail::optionalTimeMember(w, "eventAt", n.EventAt); !st) return st;
  if (auto st = detail::timeMember(w, "createdAt", n.CreatedAt); !st) return st;
  if (auto st = detail::optionalTimeMember(w, "readAt", n.ReadAt); !st) return st;
  w.endObject();
  return w.status();
}

// --- followed shows ---------------------------------------------------------------------------

namespace {

// Follows of one viewer take turns, so two at once cannot both find room for one more show.
std::string userShowsLockKey(std::string_view userId) {
  // For viewer "u1" the key is "user_shows:u1", so follows by different viewers take different
  // keys.
  std::string key = "user_shows:";
  key += userId;
  return key;
}

// Adds the follow, or applies `onConflict` to an existing one, unless it is new and the viewer
// follows kMaxFollowedShows shows already: whether a row was inserted or changed, under the
// viewer's lock.
Result<bool> saveWithinLimit(pg::Pool& pool, const Context& ctx, std::string_view userId,
                             const UserShow& show, std::string_view onConflict) {
  auto tx = pool.begin(ctx);
  if (!tx) return std::unexpected(tx.error());
  // The lock has to come before the INSERT. The count inside that statement decides whether there
  // is room, and it only holds if no other follow of the same viewer sits between its own count
  // and its commit.
  if (auto st = tx->advisoryLock(ctx, userShowsLockKey(userId)); !st) {
    return std::unexpected(st.error());
  }
  // The SELECT yields one row or none. An existing follow passes through EXISTS even at the limit,
  // so a viewer with 1000 shows can still refresh one of them. A new show passes at 999 follows
  // and yields no row at 1000. onConflict becomes part of the SQL text rather than a bound
  // parameter, so it must stay a fixed fragment like those the two callers pass.
  auto n = tx->exec(
      ctx,
      std::string("INSERT INTO user_shows (emby_user_id, item_id, title, year, image_tag) "
                  "SELECT $1, $2, $3, $4, $5 "
                  "WHERE EXISTS (SELECT 1 FROM user_shows WHERE emby_user_id = $1 AND item_id = $2) "
                  "OR (SELECT count(*) FROM user_shows WHERE emby_user_id = $1) < $6 "
                  "ON CONFLICT (emby_user_id, item_id) ") +
          std::string(onConflict),
      {userId, show.ItemID, show.Title, show.Year, show.ImageTag,
       static_cast<std::int64_t>(kMaxFollowedShows)});
  if (!n) return std::unexpected(n.error());
  if (auto st = tx->commit(ctx); !st) return std::unexpected(st.error());
  // An insert or a DO UPDATE counts one row. A conflict under DO NOTHING, or a new show over the
  // limit, counts none.
  return *n == 1;
}

}  // namespace

// Follows a show or refreshes the details of one already followed. The update leaves added_at out,
// so a repeated follow keeps the first follow time and with it the show's place in UserShows.
Status Store::SaveUserShow(const Context& ctx, std::string_view userId, const UserShow& show) {
  auto saved = saveWithinLimit(pool_, ctx, userId, show,
                               "DO UPDATE SET title = EXCLUDED.title, year = EXCLUDED.year, "
                               "image_tag = EXCLUDED.image_tag");
  if (!saved) return platform::Fail(saved.error());
  // DO UPDATE counts a row for an existing follow too, so false can only mean a new show that
  // found the list full.
  if (!*saved) return platform::Fail(ErrTooManyShows);
  return Ok();
}

// Unlike SaveUserShow, this leaves an existing follow untouched and reports a full list as false
// rather than as an error. False therefore covers two cases: already followed, or no room.
Result<bool> Store::SaveUserShowIfAbsent(const Context& ctx, std::string_view userId,
                                         const UserShow& show) {
  return saveWithinLimit(pool_, ctx, userId, show, "DO NOTHING");
}

// Removes the follow and dismisses its notifications in one statement, so both happen or neither
// does. The update works from the rows the DELETE returns, so unfollowing a show that was not
// followed dismisses nothing. The null test keeps the time of earlier dismissals. The
// notifications stay in the table, so their source keys remain taken for UpsertNotification.
Status Store::DeleteUserShow(const Context& ctx, std::string_view userId, std::string_view itemId) {
  auto n = pool_.exec(
      ctx,
      "WITH unfollowed AS (DELETE FROM user_shows WHERE emby_user_id = $1 AND item_id = $2 "
      "RETURNING item_id) "
      "UPDATE user_notifications SET dismissed_at = now() WHERE emby_user_id = $1 "
      "AND item_id IN (SELECT item_id FROM unfollowed) AND dismissed_at IS NULL",
      {userId, itemId});
  // The count is of notifications dismissed, not of follows removed, so zero is an ordinary
  // outcome and is not checked.
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// Lists the longest-followed show first and settles equal follow times by title without regard to
// case. A viewer without follows gets an empty list, not an error.
Result<std::vector<UserShow>> Store::UserShows(const Context& ctx, std::string_view userId) {
  auto rows = pool_.query(ctx,
                          "SELECT item_id, title, year, image_tag, added_at FROM user_shows "
                          "WHERE emby_user_id = $1 ORDER BY added_at, lower(title)",
                          {userId});
  if (!rows) return Wrap("store: list user shows", rows.error());
  std::vector<UserShow> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    UserShow s;
    // The targets must stand in the order of the selected columns. One row that fails to scan
    // fails the whole list.
    if (auto st = row.scan(s.ItemID, s.Title, s.Year, s.ImageTag, s.AddedAt); !st) {
      return Wrap("store: scan user show", st.error());
    }
    out.push_back(std::move(s));
  }
  return out;
}

// --- notification settings and notifications -----------------------------------------------------

Result<store::NotificationPreferences> Store::NotificationPreferences(const Context& ctx,
                                                                      std::string_view userId) {
  store::NotificationPreferences p = DefaultNotificationPreferences();
  auto row = pool_.queryRow(ctx,
                            "SELECT enabled, show_return_alerts, lead_days "
                            "FROM user_notification_preferences WHERE emby_user_id = $1",
                            {userId});
  if (!row) {
    // No row means the viewer never saved settings, which is a normal answer. The defaults are
    // returned without being stored; other errors are passed on.
    if (row.error().is(pg::ErrNoRows)) return p;
    return Wrap("store: notification preferences", row.error());
  }
  if (auto st = row->scan(p.Enabled, p.ShowReturnAlerts, p.LeadDays); !st) {
    return Wrap("store: notification preferences", st.error());
  }
  return p;
}

// Replaces all the settings at once, so a caller changing one has to pass the others as well. Lead
// days out of range are moved to the nearest bound without an error: 0 becomes 1, 45 becomes 30,
// and 14 stays.
Status Store::SetNotificationPreferences(const Context& ctx, std::string_view userId,
                                         const store::NotificationPreferences& prefs) {
  const int leadDays =
      std::clamp(prefs.LeadDays, kMinNotificationLeadDays, kMaxNotificationLeadDays);
  auto n = pool_.exec(ctx,
                      "INSERT INTO user_notification_preferences "
                      "(emby_user_id, enabled, show_return_alerts, lead_days) "
                      "VALUES ($1, $2, $3, $4) ON CONFLICT (emby_user_id) DO UPDATE "
                      "SET enabled = EXCLUDED.enabled, "
                      "show_return_alerts = EXCLUDED.show_return_alerts, "
                      "lead_days = EXCLUDED.lead_days, updated_at = now()",
                      {userId, prefs.Enabled, prefs.ShowReturnAlerts, leadDays});
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// Files a notification at most once per viewer and source key. The first filing wins: a later call
// with the same key changes neither text nor event time, and does not bring back a dismissed
// notification, because the dismissed row still holds the key. The caller gets success either way.
Status Store::UpsertNotification(const Context& ctx, std::string_view userId,
                                 std::string_view sourceKey, std::string_view kind,
                                 std::string_view itemId, std::string_view title,
                                 std::string_view message, const std::optional<Time>& eventAt) {
  auto n = pool_.exec(ctx,
                      "INSERT INTO user_notifications "
                      "(emby_user_id, source_key, kind, item_id, title, message, event_at) "
                      "VALUES ($1, $2, $3, $4, $5, $6, $7) "
                      "ON CONFLICT (emby_user_id, source_key) DO NOTHING",
                      {userId, sourceKey, kind, itemId, title, message, eventAt});
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// Returns the newest first, read ones included, with the greater id breaking ties in creation
// time. Dismissed rows are filtered out before the limit applies, so they take up none of its
// places.
Result<std::vector<UserNotification>> Store::UserNotifications(const Context& ctx,
                                                               std::string_view userId) {
  auto rows = pool_.query(ctx,
                          "SELECT id, kind, item_id, title, message, event_at, created_at, read_at "
                          "FROM user_notifications WHERE emby_user_id = $1 AND dismissed_at IS NULL "
                          "ORDER BY created_at DESC, id DESC LIMIT $2",
                          {userId, kNotificationListLimit});
  if (!rows) return Wrap("store: list notifications", rows.error());
  std::vector<UserNotification> out;
  out.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    UserNotification n;
    if (auto st = row.scan(n.ID, n.Kind, n.ItemID, n.Title, n.Message, n.EventAt, n.CreatedAt,
                           n.ReadAt);
        !st) {
      return Wrap("store: scan notification", st.error());
    }
    out.push_back(std::move(n));
  }
  return out;
}

// The null test keeps the first read time when a notification is read again. An unknown id, or one
// belonging to another viewer, matches no row and still succeeds.
Status Store::MarkNotificationRead(const Context& ctx, std::string_view userId, std::int64_t id) {
  auto n = pool_.exec(ctx,
                      "UPDATE user_notifications SET read_at = now() "
                      "WHERE id = $1 AND emby_user_id = $2 AND read_at IS NULL",
                      {id, userId});
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// Hides the notification from UserNotifications while its row and source key remain. As with
// reading, an id that is not this viewer's matches nothing and succeeds.
Status Store::DismissNotification(const Context& ctx, std::string_view userId, std::int64_t id) {
  auto n = pool_.exec(ctx,
                      "UPDATE user_notifications SET dismissed_at = now() "
                      "WHERE id = $1 AND emby_user_id = $2",
                      {id, userId});
  if (!n) return platform::Fail(n.error());
  return Ok();
}

// --- Sonarr lifecycle history ---------------------------------------------------------------------

Result<std::vector<SonarrSeriesStatusChange>> Store::RecordSonarrSeriesStatuses(
    const Context& ctx, const std::vector<SonarrSeriesStatus>& readings) {
  // The seed check, the history rows and the scan marker share one transaction, and every failure
  // below returns before the commit.
  auto tx = pool_.begin(ctx);
  if (!tx) return Wrap("store: begin Sonarr status history", tx.error());

  // The marker is kept apart from the history because a first scan may record no series at all. An
  // empty history therefore does not prove that no scan has run.
  auto seed = tx->queryRow(ctx, "SELECT EXISTS (SELECT 1 FROM sonarr_lifecycle_scan_state)");
  if (!seed) return Wrap("store: read Sonarr lifecycle seed", seed.error());
  bool seeded = false;
  if (auto st = seed->scan(seeded); !st) return Wrap("store: read Sonarr lifecycle seed", st.error());

  // The latest status of each series: the newest observation, ties to the greater id.
  auto rows = tx->query(ctx,
                        "SELECT DISTINCT ON (series_key) series_key, status "
                        "FROM sonarr_series_status_history "
                        "ORDER BY series_key, observed_at DESC, id DESC");
  if (!rows) return Wrap("store: read Sonarr status history", rows.error());
  // Holds the stored status by series key, so each reading is compared in memory instead of by a
  // query of its own.
  std::unordered_map<std::string, std::string> latest;
  latest.reserve(static_cast<std::size_t>(rows->size()));
  for (const pg::Row& row : *rows) {
    std::string key, status;
    if (auto st = row.scan(key, status); !st) {
      return Wrap("store: scan Sonarr status history", st.error());
    }
    latest.emplace(std::move(key), std::move(status));
  }

  std::vector<SonarrSeriesStatusChange> changes;
  std::unordered_set<std::string> handled;
  for (const SonarrSeriesStatus& given : readings) {
    SonarrSeriesStatus r = given;
    r.SeriesKey = std::string(platform::trimSpace(r.SeriesKey));
    r.Title = std::string(platform::trimSpace(r.Title));
    r.Status = platform::toLower(platform::trimSpace(r.Status));
    // Incomplete readings are dropped before the key is marked as handled, so a later complete
    // reading of the same series still counts.
    if (r.SeriesKey.empty() || r.Title.empty() || r.Status.empty()) continue;
    // Within one call the first complete reading of a key wins and the rest are ignored.
    if (!handled.insert(r.SeriesKey).second) continue;

    auto before = latest.find(r.SeriesKey);
    const bool known = before != latest.end();
    // An unchanged status adds no history row, even if the title or year differs.
    if (known && platform::equalFold(before->second, r.Status)) continue;

    if (r.ObservedAt.isZero()) r.ObservedAt = Time::now().utc();
    auto inserted = tx->queryRow(ctx,
                                 "INSERT INTO sonarr_series_status_history "
                                 "(series_key, sonarr_series_id, tvdb_id, title, year, status, "
                                 "observed_at) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                                 {r.SeriesKey, r.SonarrSeriesID, r.TVDBID, r.Title, r.Year,
                                  r.Status, r.ObservedAt});
    if (!inserted) return Wrap("store: append Sonarr status history", inserted.error());
    std::int64_t id = 0;
    if (auto st = inserted->scan(id); !st) {
      return Wrap("store: append Sonarr status history", st.error());
    }
    // On the very first scan a series seen for the first time is the baseline, not news.
    if (known || seeded) {
      // A known series is reported with its former status, and one first seen after the baseline
      // with an empty one. The former status is copied here, before the assignment below
      // overwrites the string that `before` points to.
      changes.push_back({id, known ? before->second : std::string(), r});
    }
    latest[r.SeriesKey] = r.Status;
  }

  // The marker is written even when there were no readings, so the next scan reports new series.
  // ON CONFLICT lets this pass if another scan has already set the marker.
  if (!seeded) {
    if (auto n = tx->exec(ctx,
                          "INSERT INTO sonarr_lifecycle_scan_state (singleton) VALUES (true) "
                          "ON CONFLICT DO NOTHING");
        !n) {
      return Wrap("store: seed Sonarr lifecycle scan", n.error());
    }
  }
  // The changes are handed out only after the commit succeeds, so a caller never acts on history
  // that was not stored.
  if (auto st = tx->commit(ctx); !st) return Wrap("store: commit Sonarr status history", st.error());
  return changes;
}

}  // namespace halvo::store
