// The television's month calendar: the grid of one calendar month in the household zone, links
// to the neighbouring months within a year either side of the current month, today's date when
// it falls in the month, and the month's episodes as schedule items grouped by local air date.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "airing/items.h"
#include "platform/core/timeutil.h"
#include "platform/json/json.h"

namespace halvo::airing {

// JSON "date" (the local date "2006-01-02"), "day" (day of the month), "items" (schedule items,
// earliest air time first).
struct CalendarDay {
  std::string Date;
  std::int64_t Day = 0;
  std::vector<std::string> Items;
};

// JSON members in this order: "available", "month" ("2026-09"), "label" ("September 2026"),
// "previous", "next", "today" (each omitted when empty), "firstWeekday" (0 Sunday to 6),
// "dayCount", "days" (the dates with episodes, earliest first; [] when none).
struct CalendarResponse {
  bool Available = false;
  std::string Month;
  std::string Label;
  std::string Previous;
  std::string Next;
  std::string Today;
  std::int64_t FirstWeekday = 0;
  std::int64_t DayCount = 0;
  std::vector<CalendarDay> Days;
};

void writeJSON(platform::json::Writer& w, const CalendarResponse& calendar);
std::string encodeCalendar(const CalendarResponse& calendar);
// A cached calendar (items kept as their bytes); nothing for another document.
std::optional<CalendarResponse> decodeCalendar(std::string_view json);

// What the calendar answers when it is off or Sonarr is absent: not available, every member
// empty or 0, no days.
CalendarResponse emptyCalendar();

// How many months either side of the current month can be asked for.
inline constexpr int kCalendarMonthRange = 12;

// "2006-01" of a month start.
std::string monthText(const Time& monthStart);

// The first instant of the month after the one starting at `monthStart`, in `zone`.
Time nextMonthStart(const Time& monthStart, const Location& zone);

// The first instant of the month named by `text` (surrounding white space ignored; empty means
// the current month), which must be four digits, "-" and two digits and lie within 12 months of
// now's month; nothing otherwise.
std::optional<Time> parseCalendarMonth(std::string_view text, const Time& now,
                                       const Location& zone);

// The month starting at `monthStart` with the items of the episodes airing in it, each dated by
// its local air date; `index` (may be null) links items to the library.
CalendarResponse buildCalendarMonth(std::vector<sonarr::Episode> episodes, const Time& monthStart,
                                    const Time& now, const Location& zone,
                                    const SeriesIndex* index);

}  // namespace halvo::airing
