// Local days, clock texts and the labels schedule items carry, all computed in one time zone
// (the household's) for a given current time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/timeutil.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"

namespace halvo::airing {

using platform::Location;
using platform::Time;

// The first instant of the instant's calendar day in `zone`: its midnight, or where a clock
// change skips midnight the instant of the change, or where midnight comes twice the first
// (Time::startOfDay). Shown in `zone`.
Time localDayStart(const Time& t, const Location& zone);

// The local date "2006-01-02" of the instant in `zone`.
std::string localDate(const Time& t, const Location& zone);

// "Sunday" to "Saturday" for 0 to 6.
std::string_view weekdayName(int weekday);

// The instant in `zone` on a 12-hour clock: the hour without a leading zero, a colon, two-digit
// minutes, a space and "AM" or "PM" ("9:05 PM", "12:00 AM").
std::string clockText(const Time& t, const Location& zone);

// "Today" when the air time falls on now's local day, "Tomorrow" on the next, else the air
// time's weekday name (past and later days alike).
std::string scheduleAirDayLabel(const Time& air, const Time& now, const Location& zone);

// "Aired today at <clock>" (today, not after now); "In %d hours (<clock>)" or "In %d minutes
// (<clock>)" later today (the time left rounded up: exactly an hour is 1 hour, 61 minutes 2
// hours, 30 s 1 minute); "Tomorrow: <clock>"; otherwise "<weekday>: <clock>".
std::string scheduleAirLabel(const Time& air, const Time& now, const Location& zone);

// "Digital release " (or "Estimated digital release ") followed by "today", "tomorrow" or the
// weekday name, by the same day comparison as the air-day label.
std::string digitalReleaseLabel(const Time& release, const Time& now, const Location& zone,
                                bool estimated);

// The date a film counts as released for the schedules: the digital release when there is one
// (not estimated), else the cinema release plus 30 calendar days (estimated). The disc release
// plays no part.
struct RadarrRelease {
  Time at;
  bool estimated = false;
};
std::optional<RadarrRelease> effectiveRadarrRelease(const radarr::Movie& movie);

// "Season finale", "Series finale", "Mid-season finale" from the episode's finale type (trimmed,
// any case: "season"/"seasonfinale", "series"/"seriesfinale", "midseason"/"midseasonfinale"),
// else "Season premiere" for episode 1, else empty; always empty for specials (season 0 or
// below).
std::string scheduleEpisodeEvent(const sonarr::Episode& episode);

// A status word and the upper-case label of a show's or film's lifecycle; both empty for a
// status not in the table (the status is trimmed and lower-cased first).
struct LifecycleTag {
  std::string Status;
  std::string Label;
};
LifecycleTag seriesLifecycleTag(std::string_view status);
LifecycleTag movieLifecycleTag(std::string_view status);

}  // namespace halvo::airing
