// The home screen's two schedule rows and the pre-roll schedule, built from what Sonarr and
// Radarr answered for a window of local days.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "airing/items.h"
#include "platform/core/error.h"
#include "platform/json/json.h"

namespace halvo::airing {

// One shelf for the television: JSON "id", "title", "kind", "items" (the items' JSON spliced
// as it is; null when there are none).
struct Row {
  std::string ID;
  std::string Title;
  std::string Kind;
  std::vector<std::string> Items;
};
void writeJSON(platform::json::Writer& w, const Row& row);
std::string encodeRow(const Row& row);
// A row as encodeRow wrote it (items kept as their bytes); nothing for another document.
std::optional<Row> decodeRow(std::string_view json);

inline constexpr std::string_view kSonarrRowID = "sonarr-airing-today";
inline constexpr std::string_view kSonarrRowTitle = "Shows airing in the next 5 days";
inline constexpr std::string_view kSonarrRowKind = "schedule";
inline constexpr std::string_view kRadarrRowID = "radarr-upcoming-movies";
inline constexpr std::string_view kRadarrRowTitle = "Upcoming Movie releases";
inline constexpr std::string_view kRadarrRowKind = "movie-schedule";

// How many local days the rows cover, from the start of today.
inline constexpr int kRowDays = 5;
// How far before today the Radarr calendar is read: an estimated release follows the cinema
// date by this much, so a film in cinemas that long ago may be released within the window.
inline constexpr int kRadarrLookbackDays = 30;
// How many local days the pre-roll schedule reads, from the start of today.
inline constexpr int kPrerollDays = 7;

// Episodes by air time, earliest first, keeping the service's order among equal times; those
// without an air time last.
void sortByAirTime(std::vector<sonarr::Episode>& episodes);

// "Shows airing in the next 5 days": the item of every episode airing from the start of now's
// local day (included) to five calendar days later (excluded), earliest first.
Row buildSonarrRow(std::vector<sonarr::Episode> episodes, const Time& now, const Location& zone,
                   const SeriesIndex* index);
// "Upcoming Movie releases": the item of every film whose effective release falls in the same
// window, earliest release first (the service's order among equals).
Row buildRadarrRow(const std::vector<radarr::Movie>& movies, const Time& now, const Location& zone);

// JSON members in this order: "itemId", "imageType" (omitted when empty), "series", "episode",
// "episodeCode", "schedule", "availability" (omitted when empty).
struct PrerollEntry {
  std::string ItemID;
  std::string ImageType;  // "backdrop", "primary" or empty
  std::string Series;
  std::string Episode;
  std::string EpisodeCode;
  std::string Schedule;
  std::string Availability;  // "Downloaded", "Downloading" or empty
};
// {"today": [...], "thisWeek": [...]}, both always lists.
struct PrerollSchedule {
  std::vector<PrerollEntry> Today;
  std::vector<PrerollEntry> ThisWeek;
};
inline constexpr std::size_t kPrerollToday = 4;
inline constexpr std::size_t kPrerollThisWeek = 6;

void writeJSON(platform::json::Writer& w, const PrerollSchedule& schedule);
std::string encodePreroll(const PrerollSchedule& schedule);
// A cached schedule (null lists read as empty); nothing for another document.
std::optional<PrerollSchedule> decodePreroll(std::string_view json);

// Episodes before tomorrow's local midnight go to "today" (the clock text as their schedule, at
// most 4, earliest first, those already aired today included); later ones to "thisWeek"
// ("<weekday> · <clock>", at most 6). Entries beyond a list's cap are dropped, not moved.
PrerollSchedule buildPrerollSchedule(std::vector<sonarr::Episode> episodes, const Time& now,
                                     const Location& zone);

}  // namespace halvo::airing
