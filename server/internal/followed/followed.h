// What viewers are told about shows. A followed show is listed with a lifecycle label; when its
// next episode comes within the viewer's lead days a "show-return" notice is filed; and the
// Sonarr lifecycle scan files "show-added" and "show-cancelled" notices for every viewer. A
// notice's source key is deterministic, so one event is filed once per viewer however often it
// is seen.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/timeutil.h"

namespace halvo::followed {

using platform::Time;

// A notification to file: its source key, kind, item id (may be empty), title, message and the
// time it is about.
struct Notice {
  std::string SourceKey;
  std::string Kind;
  std::string ItemID;
  std::string Title;
  std::string Message;
  std::optional<Time> EventAt;
};

// The label of a Sonarr series status (lower-cased): "ended" and "deleted" read "Cancelled",
// "continuing" and "upcoming" read "Continuing", an empty status "Unknown", anything else the
// status with its first byte upper-cased ("tba" reads "Tba").
std::string seriesLifecycle(std::string_view status);

// --- return notices ------------------------------------------------------------------------

// Whole days to an airing as the notice counts them: the hours from now to it divided by 24,
// truncated, plus one (under 24 hours is 1).
std::int64_t returnDays(const Time& now, const Time& airs);

// "<title> returns tomorrow." (1 day or less), "<title> returns next week." (7), else
// "<title> returns in <n> days.".
std::string returnMessage(std::string_view title, std::int64_t days);

// The "show-return" notice of a followed show whose next episode airs at `nextAiring`, when
// that lies from now to now plus `leadDays` calendar days (both ends included); nothing
// otherwise. Source key "show-return:<item id>:<UTC date of the airing>", title "New episode
// coming", dated by the airing.
std::optional<Notice> returnNotice(std::string_view itemId, std::string_view title,
                                   const std::optional<Time>& nextAiring, const Time& now,
                                   int leadDays);

// --- Sonarr lifecycle ----------------------------------------------------------------------

// The durable key of a Sonarr series across scans: "tvdb:<id>" when it has a TVDB id, else
// "sonarr:<id>" with Sonarr's id, else empty (the series is not observed).
std::string sonarrSeriesStatusKey(std::int64_t tvdbId, std::int64_t sonarrId);

inline constexpr std::string_view kShowAdded = "show-added";
inline constexpr std::string_view kShowCancelled = "show-cancelled";

// Whether a running series ("continuing", "upcoming") stopped ("ended", "deleted",
// "cancelled", "canceled"); both trimmed, any case.
bool sonarrBecameCancelled(std::string_view previous, std::string_view current);

// "show-added" for a series without earlier history (an empty previous status), "show-cancelled"
// when sonarrBecameCancelled, else empty.
std::string_view sonarrLifecycleNotificationKind(std::string_view previous,
                                                 std::string_view current);

// The notice of a recorded lifecycle change: "show-added:<key>:<history id>" with "Show added"
// and "<title> was added to Sonarr.", or "show-cancelled:<key>:<history id>" with "Show
// cancelled" and "<title> is now listed as cancelled in Sonarr.", dated by the scan, without an
// item id. `kind` is one of the two kinds above.
Notice lifecycleNotice(std::string_view kind, std::string_view seriesKey, std::int64_t historyId,
                       std::string_view title, const Time& scannedAt);

}  // namespace halvo::followed
