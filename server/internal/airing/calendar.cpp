/*
 * Builds one month's calendar from Sonarr episodes and turns it into JSON and back. The month text
 * goes through parseCalendarMonth, whose result is the monthStart that buildCalendarMonth expects;
 * that one sorts the episodes, keeps those airing in the month and files each, already encoded as
 * JSON, under its local date. Writing and decoding treat those items as opaque bytes, so their
 * members are not interpreted here. The limits on months are worked out on month numbers, the
 * limits on episodes on instants, both in the same zone.
 */
#include "airing/calendar.h"

#include <fmt/format.h>

#include <array>

#include "airing/rows.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"

namespace halvo::airing {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 12> kMonths = {
    "January", "February", "March",     "April",   "May",      "June",
    "July",    "August",   "September", "October", "November", "December"};

Time monthStartOf(const Time& t, const Location& zone) {
  const platform::CivilTime c = t.in(zone).civil();
  return Time::dayStart(c.year, c.month, 1, zone);
}

// Months counted from year 0, to compare months by their names rather than by instants.
std::int64_t monthNumber(std::int64_t year, int month) { return year * 12 + (month - 1); }

// The zone decides the month: 2026-09-30T11:30Z is already October in Auckland, which gives 2026 *
// 12 + 9 = 24321.
std::int64_t monthNumber(const Time& t, const Location& zone) {
  const platform::CivilTime c = t.in(zone).civil();
  return monthNumber(c.year, c.month);
}

// True for an empty view too, so the caller has to check the length itself.
bool digits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

void writeJSON(json::Writer& w, const CalendarResponse& c) {
  w.beginObject();
  w.key("available").boolean(c.Available);
  w.key("month").string(c.Month).key("label").string(c.Label);
  if (!c.Previous.empty()) w.key("previous").string(c.Previous);
  if (!c.Next.empty()) w.key("next").string(c.Next);
  if (!c.Today.empty()) w.key("today").string(c.Today);
  w.key("firstWeekday").int64(c.FirstWeekday).key("dayCount").int64(c.DayCount);
  w.key("days").beginArray();
  for (const auto& day : c.Days) {
    w.beginObject().key("date").string(day.Date).key("day").int64(day.Day);
    w.key("items").beginArray();
    // Each item is a complete JSON object already, so it goes in unquoted; text that is not valid
    // JSON would spoil the whole document.
    for (const auto& item : day.Items) w.raw(item);
    w.endArray().endObject();
  }
  w.endArray();
  w.endObject();
}

std::string encodeCalendar(const CalendarResponse& calendar) {
  std::string out;
  json::Writer w(out);
  writeJSON(w, calendar);
  return out;
}

const json::Binding<CalendarDay>& jsonBinding(const CalendarDay*) {
  static const auto b =
      json::Binding<CalendarDay>("airing.CalendarDay")
          .field("date", &CalendarDay::Date)
          .field("day", &CalendarDay::Day)
          .field("items", [](CalendarDay& d, const json::Value& v, json::DecodeState& st) {
            // Null leaves an empty list. A value that is not an array is recorded as a type error
            // in the decode state, while the function itself still returns Ok.
            d.Items.clear();
            if (v.isNull()) return platform::Ok();
            if (!v.isArray()) {
              st.typeError(json::kindName(v), "[]json.RawMessage");
              return platform::Ok();
            }
            // Keeps the item's own bytes instead of decoding it, so that writeJSON can put them
            // back unchanged.
            for (json::Value item : v.elements()) d.Items.emplace_back(item.raw());
            return platform::Ok();
          });
  return b;
}
const json::Binding<CalendarResponse>& jsonBinding(const CalendarResponse*) {
  using C = CalendarResponse;
  static const auto b = json::Binding<C>("airing.CalendarResponse")
                            .field("available", &C::Available)
                            .field("month", &C::Month)
                            .field("label", &C::Label)
                            .field("previous", &C::Previous)
                            .field("next", &C::Next)
                            .field("today", &C::Today)
                            .field("firstWeekday", &C::FirstWeekday)
                            .field("dayCount", &C::DayCount)
                            .field("days", &C::Days);
  return b;
}

std::optional<CalendarResponse> decodeCalendar(std::string_view text) {
  CalendarResponse calendar;
  if (!json::unmarshal(text, calendar)) return std::nullopt;
  return calendar;
}

CalendarResponse emptyCalendar() { return CalendarResponse{}; }

// Reads the date in the zone the time already carries, so the caller must set it: the start of 1
// September in Auckland is still 31 August in UTC.
std::string monthText(const Time& monthStart) {
  const platform::CivilTime c = monthStart.civil();
  return fmt::format("{:04}-{:02}", c.year, c.month);
}

// Steps by calendar month, not by a number of days, so month lengths and clock changes need no
// handling here. For December it passes month 13, which dayStart has to carry into January.
Time nextMonthStart(const Time& monthStart, const Location& zone) {
  const platform::CivilTime c = monthStart.in(zone).civil();
  return Time::dayStart(c.year, c.month + 1, 1, zone);
}

std::optional<Time> parseCalendarMonth(std::string_view text, const Time& now,
                                       const Location& zone) {
  const std::string_view value = platform::trimSpace(text);
  if (value.empty()) return monthStartOf(now, zone);
  // The length is tested first because value[4] and both substr calls need all seven characters.
  // Testing for digits also refuses a sign, as in "+026-09".
  if (value.size() != 7 || value[4] != '-' || !digits(value.substr(0, 4)) ||
      !digits(value.substr(5, 2)))
    return std::nullopt;
  const int year =
      (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
  const int month = (value[5] - '0') * 10 + (value[6] - '0');
  if (month < 1 || month > 12) return std::nullopt;
  // With now in June 2026 (24317), June 2027 is 24329: a distance of 12, accepted. July 2027 is 13
  // away and refused.
  const std::int64_t distance = monthNumber(year, month) - monthNumber(now, zone);
  if (distance < -kCalendarMonthRange || distance > kCalendarMonthRange) return std::nullopt;
  return Time::dayStart(year, month, 1, zone);
}

CalendarResponse buildCalendarMonth(std::vector<sonarr::Episode> episodes, const Time& monthStart,
                                    const Time& now, const Location& zone,
                                    const SeriesIndex* index) {
  const Time start = monthStart.in(zone);
  const Time end = nextMonthStart(start, zone);
  const platform::CivilTime c = start.civil();
  const std::int64_t distance = monthNumber(c.year, c.month) - monthNumber(now, zone);

  CalendarResponse cal;
  cal.Available = true;
  cal.Month = monthText(start);
  cal.Label = fmt::format("{} {:04}", kMonths[static_cast<std::size_t>(c.month - 1)], c.year);
  cal.FirstWeekday = c.weekday;
  cal.DayCount = platform::daysInMonth(c.year, c.month);
  // A link is given only to a month parseCalendarMonth would accept. At distance -12 the previous
  // month would be -13, so Previous stays empty.
  if (distance - 1 >= -kCalendarMonthRange) {
    cal.Previous = monthText(Time::dayStart(c.year, c.month - 1, 1, zone));
  }
  if (distance + 1 <= kCalendarMonthRange) cal.Next = monthText(end);
  // The month includes start but not end, so the first instant of the next month counts for that
  // month alone.
  if (!(now < start) && now < end) cal.Today = localDate(now, zone);

  // The early break and the grouping below both rely on this order: undated episodes come last and
  // those of one date are adjacent.
  sortByAirTime(episodes);
  for (const auto& e : episodes) {
    if (!e.AirDateUTC) break;  // the rest have no air time either
    const Time& air = *e.AirDateUTC;
    if (air < start || !(air < end)) continue;
    const std::string date = localDate(air, zone);
    // Comparing with the last day is enough once sorted. A date without episodes gets no entry.
    if (cal.Days.empty() || cal.Days.back().Date != date)
      cal.Days.push_back({date, air.in(zone).day(), {}});
    cal.Days.back().Items.push_back(encodeItem(toSonarrScheduleItem(e, now, zone, index)));
  }
  return cal;
}

}  // namespace halvo::airing
