// Records of what the My Shows and notification features keep per viewer (`user_shows`,
// `user_notification_preferences`, `user_notifications`) and of the Sonarr lifecycle history
// (`sonarr_series_status_history`, `sonarr_lifecycle_scan_state`). Viewers are Emby user
// ids. The operations on them are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// A series the viewer follows. JSON: "itemId", "title", "year" (left out when absent),
// "imageTag" (left out when empty), "addedAt".
struct UserShow {
  std::string ItemID;  // the Emby series id
  std::string Title;
  std::optional<int> Year;
  std::string ImageTag;
  platform::Time AddedAt;  // set by the store at the first follow
};

// A viewer's notification settings. JSON: "enabled", "showReturnAlerts", "leadDays".
struct NotificationPreferences {
  bool Enabled = true;
  bool ShowReturnAlerts = true;
  int LeadDays = 7;  // 1 to 30 once stored
};

inline constexpr int kMinNotificationLeadDays = 1;
inline constexpr int kMaxNotificationLeadDays = 30;
inline constexpr int kNotificationListLimit = 100;
// How many shows one viewer may follow: far beyond any household's list, and a bound on the
// list every follow answers with.
inline constexpr int kMaxFollowedShows = 1000;

// Enabled, return alerts on, 7 lead days: what a viewer who never saved settings has.
inline NotificationPreferences DefaultNotificationPreferences() { return {}; }

// One notification of a viewer (never a dismissed one). JSON: "id", "kind", "itemId" (left
// out when empty), "title", "message", "eventAt" (left out when absent), "createdAt",
// "readAt" (left out while unread).
struct UserNotification {
  std::int64_t ID = 0;
  std::string Kind;
  std::string ItemID;
  std::string Title;
  std::string Message;
  std::optional<platform::Time> EventAt;
  platform::Time CreatedAt;
  std::optional<platform::Time> ReadAt;
};

// One reading of a series' lifecycle by the Sonarr scan (not serialised).
struct SonarrSeriesStatus {
  std::string SeriesKey;  // the scan's stable key ("tvdb:<id>" or "sonarr:<id>")
  int SonarrSeriesID = 0;
  int TVDBID = 0;
  std::string Title;
  int Year = 0;
  std::string Status;
  platform::Time ObservedAt;  // the zero time: now
};

// A recorded change (not serialised): the new history row, the status stored before it
// (empty for a series never seen) and the reading as stored (trimmed, status lower-cased,
// observed time filled in).
struct SonarrSeriesStatusChange {
  std::int64_t HistoryID = 0;
  std::string PreviousStatus;
  SonarrSeriesStatus Current;
};

// The JSON forms above; they fail only for a time that cannot be written.
platform::Status writeJSON(platform::json::Writer& w, const UserShow& show);
platform::Status writeJSON(platform::json::Writer& w, const NotificationPreferences& prefs);
platform::Status writeJSON(platform::json::Writer& w, const UserNotification& notification);

}  // namespace halvo::store
