// The month calendar: the month parameter, the grid, the neighbour links and the days.
#include "airing/calendar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::airing {
namespace {

// Loaded on first use and then shared. The load result is dereferenced directly, so these tests
// need the Auckland zone data to be present.
const Location& nz() {
  static const Location zone = *Location::load("Pacific/Auckland");
  return zone;
}
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }

// With now in June 2026 the accepted months run from 2025-06 to 2027-06, both included.
TEST(Calendar, MonthParameter) {
  const Time now = at("2026-06-15T10:00:00+12:00");
  struct Case {
    std::string text;
    std::string want;  // the month, or "" when not valid
  };
  // The refused texts each stop at a different check: "2027-07" and "2025-05" are 13 months away,
  // "2026-9" and "2026-09-01" have the wrong length, "+026-09" has the right length but a sign,
  // "2026/09" lacks the dash, and months 13 and 00 pass the digit test but not the range.
  const Case cases[] = {
      {"", "2026-06"},        {" 2026-09 \t", "2026-09"},
      {"2027-06", "2027-06"}, {"2025-06", "2025-06"},
      {"2027-07", ""},        {"2025-05", ""},
      {"2026-9", ""},         {"2026-09-01", ""},
      {"September", ""},      {"2026-13", ""},
      {"2026-00", ""},        {"+026-09", ""},
      {"2026/09", ""},
  };
  for (const auto& c : cases) {
    auto got = parseCalendarMonth(c.text, now, nz());
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(monthText(*got), c.want);
      // Auckland changes its clocks in the small hours, not at midnight, so its months do start at
      // hour 0.
      EXPECT_EQ(got->in(nz()).hour(), 0);
      EXPECT_EQ(got->in(nz()).day(), 1);
    }
  }
}

// Asunción's clocks jumped from midnight to 01:00 on 1 October 2023: the month still starts on
// its first day, holds what airs from then, and its neighbours are named by the calendar.
TEST(Calendar, AMonthWhoseFirstMidnightIsSkipped) {
  const Location asuncion = *Location::load("America/Asuncion");
  const Time now = at("2023-10-15T12:00:00-03:00");
  auto month = parseCalendarMonth("", now, asuncion);
  ASSERT_TRUE(month);
  EXPECT_EQ(month->in(asuncion).formatRFC3339(), "2023-10-01T01:00:00-03:00");
  EXPECT_EQ(monthText(*month), "2023-10");
  auto start = parseCalendarMonth("2023-10", now, asuncion);
  ASSERT_TRUE(start);
  // Empty text and the current month's own name must lead to the same instant.
  EXPECT_EQ(*start, *month);
  // Exactly twelve months either way is still accepted, although these month starts need not share
  // October 2023's skipped midnight or its 01:00 start.
  for (std::string_view edge : {"2022-10", "2024-10"}) {
    auto m = parseCalendarMonth(edge, now, asuncion);
    ASSERT_TRUE(m) << edge;
    EXPECT_EQ(monthText(*m), edge);
  }
  EXPECT_FALSE(parseCalendarMonth("2022-09", now, asuncion));
  EXPECT_FALSE(parseCalendarMonth("2024-11", now, asuncion));

  sonarr::Episode first;
  first.ID = 7;
  first.SeriesID = 1;
  first.Series.ID = 1;
  // Half an hour after the month starts at 01:00-03:00, which is 04:00Z.
  first.AirDateUTC = at("2023-10-01T01:30:00-03:00");
  sonarr::Episode before = first;
  before.ID = 6;
  // This is 03:30Z, half an hour before the month starts, so the episode must be left out even
  // though the list holds it first.
  before.AirDateUTC = at("2023-09-30T23:30:00-04:00");
  const CalendarResponse cal = buildCalendarMonth({before, first}, *month, now, asuncion, nullptr);
  EXPECT_EQ(cal.Month, "2023-10");
  EXPECT_EQ(cal.Previous, "2023-09");
  EXPECT_EQ(cal.Next, "2023-11");
  // 1 October 2023 was a Sunday, which counts as 0.
  EXPECT_EQ(cal.FirstWeekday, 0);
  EXPECT_EQ(cal.DayCount, 31);
  EXPECT_EQ(cal.Today, "2023-10-15");
  ASSERT_EQ(cal.Days.size(), 1u);
  EXPECT_EQ(cal.Days[0].Date, "2023-10-01");
}

// Only June 2026 holds now, so it alone has a value for today. June 2027 and June 2025 lie at the
// two ends of the range and lose their next and previous links.
TEST(Calendar, GridsAndNeighbours) {
  const Time now = at("2026-06-15T10:00:00+12:00");
  struct Case {
    std::string month, label, previous, next, today;
    std::int64_t firstWeekday, dayCount;
  };
  const Case cases[] = {
      // The clocks move forward in September: still 30 days, starting on a Tuesday.
      {"2026-09", "September 2026", "2026-08", "2026-10", "", 2, 30},
      {"2026-02", "February 2026", "2026-01", "2026-03", "", 0, 28},
      {"2027-02", "February 2027", "2027-01", "2027-03", "", 1, 28},
      {"2026-06", "June 2026", "2026-05", "2026-07", "2026-06-15", 1, 30},
      {"2027-06", "June 2027", "2027-05", "", "", 2, 30},
      {"2025-06", "June 2025", "", "2025-07", "", 0, 30},
  };
  for (const auto& c : cases) {
    // Names the month in each failure message, since all cases share the same expectations.
    SCOPED_TRACE(c.month);
    auto start = parseCalendarMonth(c.month, now, nz());
    ASSERT_TRUE(start);
    CalendarResponse cal = buildCalendarMonth({}, *start, now, nz(), nullptr);
    EXPECT_TRUE(cal.Available);
    EXPECT_EQ(cal.Month, c.month);
    EXPECT_EQ(cal.Label, c.label);
    EXPECT_EQ(cal.Previous, c.previous);
    EXPECT_EQ(cal.Next, c.next);
    EXPECT_EQ(cal.Today, c.today);
    EXPECT_EQ(cal.FirstWeekday, c.firstWeekday);
    EXPECT_EQ(cal.DayCount, c.dayCount);
    EXPECT_TRUE(cal.Days.empty());
  }
}

// Sets SeriesID but leaves Series.ID alone, so the item ids come from the fallback in
// itemSeriesID: episode 3 becomes "sonarr:2:3".
sonarr::Episode airing(std::int64_t id, std::string_view air) {
  sonarr::Episode e;
  e.ID = id;
  e.SeriesID = 2;
  e.SeasonNumber = 1;
  e.EpisodeNumber = id;
  e.AirDateUTC = at(air);
  e.Series.Title = "Show";
  return e;
}

TEST(Calendar, EpisodesAreGroupedByLocalDate) {
  const Time now = at("2026-09-20T10:00:00+12:00");
  // The list is out of air order on purpose of the checks below: episode 3 airs an hour before
  // episode 2 but comes after it here.
  const std::vector<sonarr::Episode> episodes = {
      airing(1, "2026-09-30T11:30:00Z"),  // 00:30 on 1 October in Auckland: next month
      airing(2, "2026-09-05T21:00:00+12:00"), airing(3, "2026-09-05T20:00:00+12:00"),
      airing(4, "2026-09-27T01:30:00+12:00"),  // just before the clocks move forward
      airing(5, "2026-08-31T11:59:00Z"),       // 23:59 on 31 August
      airing(6, "2026-09-27T03:30:00+13:00"),
  };
  auto september =
      buildCalendarMonth(episodes, *parseCalendarMonth("2026-09", now, nz()), now, nz(), nullptr);
  ASSERT_EQ(september.Days.size(), 2u);
  EXPECT_EQ(september.Days[0].Date, "2026-09-05");
  EXPECT_EQ(september.Days[0].Day, 5);
  ASSERT_EQ(september.Days[0].Items.size(), 2u);
  // Episode 3 at 20:00 has to come before episode 2 at 21:00, whatever their order in the input.
  EXPECT_THAT(september.Days[0].Items[0], ::testing::HasSubstr(R"("Id":"sonarr:2:3")"));
  EXPECT_THAT(september.Days[0].Items[1], ::testing::HasSubstr(R"("Id":"sonarr:2:2")"));
  EXPECT_EQ(september.Days[1].Date, "2026-09-27");
  // Episodes 4 and 6 have different offsets, +12:00 and +13:00, and are one hour apart (13:30Z and
  // 14:30Z on the 26th), yet share the local date of the 27th.
  EXPECT_EQ(september.Days[1].Items.size(), 2u);
  EXPECT_EQ(september.Today, "2026-09-20");

  auto october =
      buildCalendarMonth(episodes, *parseCalendarMonth("2026-10", now, nz()), now, nz(), nullptr);
  // The same list gives October just episode 1, which shows that an episode on the edge lands in
  // one month and not in both.
  ASSERT_EQ(october.Days.size(), 1u);
  EXPECT_EQ(october.Days[0].Date, "2026-10-01");
  EXPECT_EQ(october.Days[0].Day, 1);
}

TEST(Calendar, JSONRoundTripAndTheEmptyCalendar) {
  // The three optional members vanish when empty, while month, label, the numbers and the days
  // list are written even then.
  EXPECT_EQ(encodeCalendar(emptyCalendar()),
            R"({"available":false,"month":"","label":"","firstWeekday":0,"dayCount":0,"days":[]})");
  const Time now = at("2026-09-20T10:00:00+12:00");
  // 08:00Z is 20:00 on the same day in Auckland, so the item is filed under the 21st while today
  // is the 20th.
  auto cal = buildCalendarMonth({airing(7, "2026-09-21T08:00:00Z")},
                                *parseCalendarMonth("", now, nz()), now, nz(), nullptr);
  const std::string json = encodeCalendar(cal);
  EXPECT_THAT(json, ::testing::StartsWith(
                        R"({"available":true,"month":"2026-09","label":"September 2026",)"
                        R"("previous":"2026-08","next":"2026-10","today":"2026-09-20",)"
                        R"("firstWeekday":2,"dayCount":30,"days":[{"date":"2026-09-21","day":21,)"
                        R"("items":[{"Id":"sonarr:2:7","Name":"Show",)"));
  auto back = decodeCalendar(json);
  ASSERT_TRUE(back);
  // Byte equality holds because decoding keeps each item as its raw text and the other members are
  // written in a fixed order.
  EXPECT_EQ(encodeCalendar(*back), json);
  // Valid JSON, but an array where an object is needed, so nothing comes back.
  EXPECT_FALSE(decodeCalendar("[1]"));
}

}  // namespace
}  // namespace halvo::airing
