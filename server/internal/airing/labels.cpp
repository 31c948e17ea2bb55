/*
 * Turns instants into the day words, clock texts and air labels of the schedules, and maps
 * episode, film and status fields to fixed texts. The day-dependent labels go through one
 * comparison of local day starts, so they agree on what is today and what is tomorrow. The current
 * time and the zone are always passed in and nothing is kept between calls, so a result depends on
 * the arguments alone. Callers that put several labels on one item should pass the same current
 * time to each, or they may disagree around midnight.
 */
#include "airing/labels.h"

#include <fmt/format.h>

#include <array>
#include <chrono>

#include "platform/core/text.h"

namespace halvo::airing {

// The shift into the zone must come first, as the day is cut in the zone the time carries.
Time localDayStart(const Time& t, const Location& zone) { return t.in(zone).startOfDay(); }

std::string localDate(const Time& t, const Location& zone) {
  const platform::CivilTime c = t.in(zone).civil();
  return fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day);
}

std::string_view weekdayName(int weekday) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
  // The modulo keeps the index inside the table, so 7 gives Sunday again. The views point at
  // literals and stay valid.
  return kNames[static_cast<std::size_t>(weekday) % kNames.size()];
}

std::string clockText(const Time& t, const Location& zone) {
  const platform::CivilTime c = t.in(zone).civil();
  // Hours 0 and 12 both leave remainder 0 and must read 12; 13 becomes 1.
  const int hour = c.hour % 12 == 0 ? 12 : c.hour % 12;
  return fmt::format("{}:{:02} {}", hour, c.minute, c.hour < 12 ? "AM" : "PM");
}

namespace {

enum class Day { kToday, kTomorrow, kOther };

// Compares day starts, not elapsed time, and steps to tomorrow by calendar day, so days of 23 or
// 25 hours come out right. Past days are kOther too.
Day dayOf(const Time& t, const Time& now, const Location& zone) {
  const Time day = localDayStart(t, zone);
  const Time today = localDayStart(now, zone);
  if (day == today) return Day::kToday;
  if (day == today.startOfDay(1)) return Day::kTomorrow;
  return Day::kOther;
}

// Whole units of `unit` in `d`, rounded up (d > 0).
std::int64_t ceilUnits(platform::Duration d, platform::Duration unit) {
  // Adding one less than a unit before the division rounds up: 61 minutes in hours is (61 + 59) /
  // 60 = 2, and exactly 60 stays 1.
  return (d.count() + unit.count() - 1) / unit.count();
}

}  // namespace

std::string scheduleAirDayLabel(const Time& air, const Time& now, const Location& zone) {
  switch (dayOf(air, now, zone)) {
    case Day::kToday:
      return "Today";
    case Day::kTomorrow:
      return "Tomorrow";
    case Day::kOther:
      break;
  }
  return std::string(weekdayName(air.in(zone).weekday()));
}

std::string scheduleAirLabel(const Time& air, const Time& now, const Location& zone) {
  const std::string clock = clockText(air, zone);
  switch (dayOf(air, now, zone)) {
    case Day::kToday: {
      // This has to come before the countdown, because ceilUnits needs a positive duration. An
      // episode airing exactly now has aired.
      if (air <= now) return "Aired today at " + clock;
      const platform::Duration left = air.sub(now);
      // The unrounded time picks the unit, so 59 min 30 s reads "In 60 minutes" while a full hour
      // reads "In 1 hours".
      if (left >= std::chrono::hours(1))
        return fmt::format("In {} hours ({})", ceilUnits(left, std::chrono::hours(1)), clock);
      return fmt::format("In {} minutes ({})", ceilUnits(left, std::chrono::minutes(1)), clock);
    }
    case Day::kTomorrow:
      return "Tomorrow: " + clock;
    case Day::kOther:
      break;
  }
  return fmt::format("{}: {}", weekdayName(air.in(zone).weekday()), clock);
}

std::string digitalReleaseLabel(const Time& release, const Time& now, const Location& zone,
                                bool estimated) {
  std::string label = estimated ? "Estimated digital release " : "Digital release ";
  switch (dayOf(release, now, zone)) {
    case Day::kToday:
      return label + "today";
    case Day::kTomorrow:
      return label + "tomorrow";
    case Day::kOther:
      break;
  }
  return label.append(weekdayName(release.in(zone).weekday()));
}

std::optional<RadarrRelease> effectiveRadarrRelease(const radarr::Movie& movie) {
  if (movie.DigitalRelease) return RadarrRelease{*movie.DigitalRelease, false};
  if (movie.InCinemas) return RadarrRelease{movie.InCinemas->addDate(0, 0, 30), true};
  return std::nullopt;
}

std::string scheduleEpisodeEvent(const sonarr::Episode& episode) {
  if (episode.SeasonNumber <= 0) return {};
  const std::string finale = platform::toLower(platform::trimSpace(episode.FinaleType));
  if (finale == "season" || finale == "seasonfinale") return "Season finale";
  if (finale == "series" || finale == "seriesfinale") return "Series finale";
  if (finale == "midseason" || finale == "midseasonfinale") return "Mid-season finale";
  // Checked after the finale types, so a first episode that is also a finale is labelled as the
  // finale.
  if (episode.EpisodeNumber == 1) return "Season premiere";
  return {};
}

namespace {

// The key is lower-cased and then compared exactly, so the words in a table must be lower case or
// they never match. The strings are copied into the result.
LifecycleTag lifecycle(std::string_view status,
                       std::initializer_list<std::pair<std::string_view, std::string_view>> table) {
  const std::string key = platform::toLower(platform::trimSpace(status));
  for (const auto& [word, label] : table) {
    if (key == word) return {std::string(word), std::string(label)};
  }
  return {};
}

}  // namespace

LifecycleTag seriesLifecycleTag(std::string_view status) {
  return lifecycle(status, {{"continuing", "CONTINUING"},
                            {"ended", "ENDED"},
                            {"upcoming", "UPCOMING"},
                            {"deleted", "REMOVED"}});
}

// "released" is known only here and "continuing" only in the series table, so a status sent to the
// wrong function gives an empty tag.
LifecycleTag movieLifecycleTag(std::string_view status) {
  return lifecycle(status, {{"tba", "TBA"},
                            {"announced", "ANNOUNCED"},
                            {"incinemas", "IN CINEMAS"},
                            {"released", "RELEASED"},
                            {"deleted", "REMOVED"}});
}

}  // namespace halvo::airing
