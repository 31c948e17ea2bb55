// Continue Watching and the order of the home rows: which started titles and next episodes the
// shelf holds and in which order, the lift of shows airing today, and the engagement order of
// the rows from the viewer's row statistics. Pure functions over raw Emby item JSON; an item
// is read only for the few members named below and passed on as the same bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/timeutil.h"
#include "platform/json/json.h"
#include "recommend/item.h"

namespace halvo::home {

using platform::Time;
using recommend::RawJSON;
using recommend::Row;

// Series id -> when the viewer last played an episode of it.
using PlayedSeries = std::unordered_map<std::string, Time>;

// A play date: trimmed; empty or Emby's empty date ("0001-01-01...") is none; RFC 3339 (a
// fraction allowed, a zone required), else the same without a zone read as UTC.
std::optional<Time> parsePlayedAt(std::string_view text);

// An item's SeriesId and UserData.LastPlayedDate, found only when both read.
struct SeriesPlay {
  std::string seriesId;
  Time at;
};
std::optional<SeriesPlay> seriesPlayedAt(std::string_view item);

// The played-series map from Emby's most recently played episodes, newest first: each series
// keeps the first (latest) time met.
PlayedSeries playedSeriesFrom(const std::vector<std::string>& episodes);
// The same from episodes already parsed (a page read in place).
PlayedSeries playedSeriesFrom(const std::vector<platform::json::Value>& episodes);

// An item's ids and the time it sorts by: its own play date, else its series' time from
// `played`, else undated. An object that does not decode gives empty ids and no time.
struct ContinueFields {
  std::string itemId;
  std::string seriesId;
  std::optional<Time> at;
};
ContinueFields continueItemFields(std::string_view item, const PlayedSeries& played);

// Resume items all kept; Next Up items dropped when their item or series was seen; the two
// interleaved by time (a dated Next Up item goes before an undated or strictly earlier resume
// item), then the rest of resume, then the rest of Next Up.
std::vector<std::string> mergeContinueWatching(const std::vector<std::string>& resume,
                                               const std::vector<std::string>& nextUp,
                                               const PlayedSeries& played);

// Full Unicode lower-casing, keeping only letters and decimal digits ("Night Shift (2024)" ->
// "nightshift2024").
std::string normalizedShowKey(std::string_view text);

// Episodes and series of shows the schedule row labels "Today" (any case) moved to the front,
// both groups in input order. Fewer than 2 items, no row, or no key: unchanged.
std::vector<std::string> prioritizeAiringTodayContinue(std::vector<std::string> items,
                                                       const std::vector<std::string>* scheduleItems);

// One row's engagement counts over the statistics window.
struct RowStat {
  std::string RowID;
  std::int64_t Impressions = 0;
  std::int64_t Focuses = 0;
  std::int64_t Selects = 0;
  std::int64_t DwellMs = 0;
};

// Rows ordered by engagement, highest first, stable: 1, or with 5 or more impressions
// (6*selects + focuses + dwell/30000 + 2) / (impressions + 2); "continue" 1000 and
// "for-you:pick-up" 900 whatever their statistics. Fewer than 2 rows or no statistics:
// unchanged.
std::vector<Row> personalizeHomeRows(std::vector<Row> rows, const std::vector<RowStat>& stats);
double homeRowScore(const RowStat* stat);

// The For You viewing window of a local hour.
struct HomeForYouWindow {
  std::string ID;
  std::string Title;
  int Minutes = 0;
};
// `local` is already in the household zone.
HomeForYouWindow homeForYouWindowAt(const Time& local);

// The For You rows the home page shows from the prepared rows: "for-you:picks" renamed
// "for-you:home:<window id>" with the window's title, "for-you:pick-up" titled "Pick this show
// up again", each cut to its first 12 items; every other row dropped; order kept.
std::vector<Row> homeForYouRows(std::vector<Row> prepared, const HomeForYouWindow& window);
inline constexpr std::size_t kForYouHomeItems = 12;

}  // namespace halvo::home
