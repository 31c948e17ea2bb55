// Local days and labels in the household zone (Pacific/Auckland), across both daylight-saving
// changes: clocks go back an hour at 03:00 on 5 April 2026 and forward at 02:00 on 27 September
// 2026.
#include "airing/labels.h"

#include <gtest/gtest.h>

namespace halvo::airing {
namespace {

using namespace std::chrono_literals;

// Loaded once and shared by the tests of this zone; the Santiago, Havana and Azores cases load
// their own.
const Location& nz() {
  static const Location zone = *Location::load("Pacific/Auckland");
  return zone;
}
// An invalid literal is not caught here, as the result is dereferenced unchecked.
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }

// Compares formatted text, not instants, so the offset in force at midnight is checked as well as
// the moment itself.
TEST(Labels, LocalDayStartAcrossDaylightSaving) {
  struct Case {
    std::string_view instant, want;
  };
  // The second instant is 11:00 UTC plus 13 hours, exactly midnight, so the start of a day belongs
  // to that day. The afternoon of 5 April is at +12 but its day began at +13; subtracting the
  // clock time from the instant would miss by an hour.
  const Case cases[] = {
      {"2026-03-14T09:00:00+13:00", "2026-03-14T00:00:00+13:00"},
      {"2026-03-13T11:00:00Z", "2026-03-14T00:00:00+13:00"},       // already the 14th in Auckland
      {"2026-04-05T14:00:00+12:00", "2026-04-05T00:00:00+13:00"},  // midnight was still +13
      {"2026-04-06T00:30:00+12:00", "2026-04-06T00:00:00+12:00"},
      {"2026-09-27T12:00:00+13:00", "2026-09-27T00:00:00+12:00"},  // midnight was still +12
  };
  for (const auto& c : cases) {
    EXPECT_EQ(localDayStart(at(c.instant), nz()).formatRFC3339(), c.want) << c.instant;
  }
  // The day the clocks go back lasts 25 hours, the day they go forward 23.
  const Time fallBack = localDayStart(at("2026-04-05T12:00:00+12:00"), nz());
  // addDate moves to the next local midnight, while sub measures elapsed time. From midnight at
  // +13 to the next one at +12 is 24 + 1 = 25 hours.
  EXPECT_EQ(fallBack.addDate(0, 0, 1).sub(fallBack), 25h);
  const Time springForward = localDayStart(at("2026-09-27T12:00:00+13:00"), nz());
  EXPECT_EQ(springForward.addDate(0, 0, 1).sub(springForward), 23h);
  EXPECT_EQ(localDate(at("2026-03-13T11:00:00Z"), nz()), "2026-03-14");
}

// Where a change skips midnight (Santiago, Havana, the Azores, west of UTC) the day begins at
// the jump; where midnight comes twice (the Azores in October) at the first.
TEST(Labels, LocalDayStartWhereMidnightIsSkippedOrRepeated) {
  struct Case {
    std::string_view zone, instant, want;
  };
  // In Santiago the clock jumps from midnight to 01:00 on 7 September, so that is the day's first
  // instant, while the evening before still belongs to a day that began at 00:00. The Havana
  // instant is itself the jump and must map to itself. In the last row 00:10 at -01:00 is 01:10
  // UTC, in the second pass through midnight, yet the day began at the first pass, 00:00 UTC.
  const Case cases[] = {
      {"America/Santiago", "2025-09-07T12:00:00-03:00", "2025-09-07T01:00:00-03:00"},
      {"America/Santiago", "2025-09-06T23:30:00-04:00", "2025-09-06T00:00:00-04:00"},
      {"America/Havana", "2026-03-08T01:00:00-04:00", "2026-03-08T01:00:00-04:00"},
      {"Atlantic/Azores", "2026-03-29T08:00:00Z", "2026-03-29T01:00:00Z"},
      {"Atlantic/Azores", "2026-10-25T00:10:00-01:00", "2026-10-25T00:00:00Z"},
  };
  for (const auto& c : cases) {
    const Location zone = *Location::load(c.zone);
    EXPECT_EQ(localDayStart(at(c.instant), zone).formatRFC3339(), c.want) << c.zone << c.instant;
  }
  // On the eve, 23:30 is today and 01:00 (the first instant of the next day) tomorrow.
  const Location santiago = *Location::load("America/Santiago");
  const Time eve = at("2025-09-06T20:00:00-04:00");
  EXPECT_EQ(scheduleAirDayLabel(at("2025-09-06T23:30:00-04:00"), eve, santiago), "Today");
  EXPECT_EQ(scheduleAirDayLabel(at("2025-09-07T01:00:00-03:00"), eve, santiago), "Tomorrow");
  // Two calendar days on, so the weekday name takes over although the day between has only 23
  // hours.
  EXPECT_EQ(scheduleAirDayLabel(at("2025-09-08T00:00:00-03:00"), eve, santiago), "Monday");
  // The start of a day without a midnight must still carry that day's date and not slip back to
  // the 6th.
  EXPECT_EQ(localDate(localDayStart(at("2025-09-07T12:00:00-03:00"), santiago), santiago),
            "2025-09-07");
}

// Covers both hours that read 12, the shift from UTC (08:05 plus 13 hours is 21:05), and seconds,
// which are dropped: 9:59:59 stays 9:59.
TEST(Labels, ClockTexts) {
  EXPECT_EQ(clockText(at("2026-03-14T00:00:00+13:00"), nz()), "12:00 AM");
  EXPECT_EQ(clockText(at("2026-03-14T12:00:00+13:00"), nz()), "12:00 PM");
  EXPECT_EQ(clockText(at("2026-03-14T08:05:00Z"), nz()), "9:05 PM");
  EXPECT_EQ(clockText(at("2026-03-14T09:59:59+13:00"), nz()), "9:59 AM");
}

// Checks both labels for the same pair of times, so the day word and the longer text cannot drift
// apart.
TEST(Labels, AirDayAndAirLabels) {
  struct Case {
    std::string_view now, air, day, label;
  };
  // The first rows sit around the one-hour limit: 60 minutes is "1 hours", 61 is "2 hours", and 59
  // min 30 s is still counted in minutes. An air time equal to now counts as aired. The Friday row
  // lies in the past and gets the plain weekday, just like a day to come. Near the clock changes
  // elapsed hours mislead: 26.5 hours after Saturday 22:00 in April is still tomorrow, while
  // exactly 24 hours after Saturday 23:00 in September is already Monday.
  const Case cases[] = {
      // Saturday 14 March, noon.
      {"2026-03-14T12:00:00+13:00", "2026-03-14T13:00:00+13:00", "Today", "In 1 hours (1:00 PM)"},
      {"2026-03-14T12:00:00+13:00", "2026-03-14T13:01:00+13:00", "Today", "In 2 hours (1:01 PM)"},
      {"2026-03-14T12:00:00+13:00", "2026-03-14T12:59:30+13:00", "Today",
       "In 60 minutes (12:59 PM)"},
      {"2026-03-14T12:00:00+13:00", "2026-03-14T12:00:30+13:00", "Today",
       "In 1 minutes (12:00 PM)"},
      {"2026-03-14T12:00:00+13:00", "2026-03-14T12:00:00+13:00", "Today",
       "Aired today at 12:00 PM"},
      {"2026-03-14T12:00:00+13:00", "2026-03-14T11:50:00+13:00", "Today",
       "Aired today at 11:50 AM"},
      {"2026-03-14T12:00:00+13:00", "2026-03-15T00:05:00+13:00", "Tomorrow", "Tomorrow: 12:05 AM"},
      {"2026-03-14T12:00:00+13:00", "2026-03-16T08:05:00Z", "Monday", "Monday: 9:05 PM"},
      {"2026-03-14T12:00:00+13:00", "2026-03-13T20:00:00+13:00", "Friday", "Friday: 8:00 PM"},
      // Clocks go back at 03:00: 02:30 comes twice, and the second one is two hours away.
      {"2026-04-05T01:30:00+13:00", "2026-04-05T02:30:00+12:00", "Today", "In 2 hours (2:30 AM)"},
      // The 25-hour Sunday: 23:30 that evening is still the next day from Saturday night.
      {"2026-04-04T22:00:00+13:00", "2026-04-05T23:30:00+12:00", "Tomorrow", "Tomorrow: 11:30 PM"},
      {"2026-04-04T22:00:00+13:00", "2026-04-06T00:30:00+12:00", "Monday", "Monday: 12:30 AM"},
      // Clocks go forward at 02:00: 03:30 is one hour after 01:30.
      {"2026-09-27T01:30:00+12:00", "2026-09-27T03:30:00+13:00", "Today", "In 1 hours (3:30 AM)"},
      {"2026-09-26T23:00:00+12:00", "2026-09-27T23:59:00+13:00", "Tomorrow", "Tomorrow: 11:59 PM"},
      {"2026-09-26T23:00:00+12:00", "2026-09-28T00:00:00+13:00", "Monday", "Monday: 12:00 AM"},
  };
  for (const auto& c : cases) {
    // Names the pair of times in a failure message, since both checks share one loop.
    SCOPED_TRACE(std::string(c.now) + " / " + std::string(c.air));
    EXPECT_EQ(scheduleAirDayLabel(at(c.air), at(c.now), nz()), c.day);
    EXPECT_EQ(scheduleAirLabel(at(c.air), at(c.now), nz()), c.label);
  }
}

// The first half checks the wording by local day, the second which date counts as the release.
TEST(Labels, DigitalReleaseLabelsAndTheEffectiveRelease) {
  const Time now = at("2026-03-31T10:00:00+13:00");  // Tuesday
  EXPECT_EQ(digitalReleaseLabel(at("2026-03-31T23:00:00+13:00"), now, nz(), false),
            "Digital release today");
  // Only 15 hours ahead, but past midnight, so it is tomorrow.
  EXPECT_EQ(digitalReleaseLabel(at("2026-04-01T01:00:00+13:00"), now, nz(), true),
            "Estimated digital release tomorrow");
  // A release three days back still gets its weekday name, with nothing to mark it as past.
  EXPECT_EQ(digitalReleaseLabel(at("2026-03-28T01:00:00+13:00"), now, nz(), true),
            "Estimated digital release Saturday");

  // The disc date lies before the estimate and must not be used: 1 March plus 30 days is 31 March.
  radarr::Movie cinemaOnly;
  cinemaOnly.InCinemas = at("2026-03-01T00:00:00Z");
  cinemaOnly.PhysicalRelease = at("2026-03-05T00:00:00Z");
  auto estimated = effectiveRadarrRelease(cinemaOnly);
  ASSERT_TRUE(estimated);
  EXPECT_TRUE(estimated->estimated);
  EXPECT_EQ(estimated->at.formatRFC3339(), "2026-03-31T00:00:00Z");

  // The copy keeps the cinema date, so this shows that a digital date wins when both are set.
  radarr::Movie digital = cinemaOnly;
  digital.DigitalRelease = at("2026-03-20T00:00:00Z");
  EXPECT_FALSE(effectiveRadarrRelease(digital)->estimated);
  EXPECT_EQ(effectiveRadarrRelease(digital)->at, at("2026-03-20T00:00:00Z"));

  // A disc date alone gives no release at all, so such a film has no date to be scheduled by.
  radarr::Movie discOnly;
  discOnly.PhysicalRelease = at("2026-03-05T00:00:00Z");
  EXPECT_FALSE(effectiveRadarrRelease(discOnly));
}

TEST(Labels, EpisodeEvents) {
  struct Case {
    std::int64_t season, number;
    std::string finale, want;
  };
  // The special is both an episode 1 and a season finale and still gets no label. The row of
  // season 3, episode 1 with "series" shows a finale beating the premiere, and "other" shows that
  // an unknown type falls through to the episode number.
  const Case cases[] = {
      {0, 1, "season", ""},  // specials have none
      {2, 1, "", "Season premiere"},
      {2, 5, " SeasonFinale ", "Season finale"},
      {2, 5, "season", "Season finale"},
      {3, 1, "series", "Series finale"},
      {3, 8, "SeriesFinale", "Series finale"},
      {1, 4, "midseason", "Mid-season finale"},
      {1, 4, "MidSeasonFinale", "Mid-season finale"},
      {1, 1, "other", "Season premiere"},
      {1, 2, "other", ""},
  };
  for (const auto& c : cases) {
    sonarr::Episode e;
    e.SeasonNumber = c.season;
    e.EpisodeNumber = c.number;
    e.FinaleType = c.finale;
    EXPECT_EQ(scheduleEpisodeEvent(e), c.want) << c.season << " " << c.number << " " << c.finale;
  }
}

// "released" and "continuing" are each tried against both tables, as each is known to only one of
// them. An unknown status must leave the word and the label both empty.
TEST(Labels, LifecycleTags) {
  struct Case {
    std::string_view status, word, label;
    bool movie;
  };
  const Case cases[] = {
      {"continuing", "continuing", "CONTINUING", false},
      {" Ended", "ended", "ENDED", false},
      {"UPCOMING", "upcoming", "UPCOMING", false},
      {"deleted", "deleted", "REMOVED", false},
      {"released", "", "", false},
      {"InCinemas", "incinemas", "IN CINEMAS", true},
      {" incinemas ", "incinemas", "IN CINEMAS", true},
      {"tba", "tba", "TBA", true},
      {"Announced", "announced", "ANNOUNCED", true},
      {"released", "released", "RELEASED", true},
      {"deleted", "deleted", "REMOVED", true},
      {"continuing", "", "", true},
  };
  for (const auto& c : cases) {
    // The flag picks the table, so one list of cases can hold the same status twice with different
    // results.
    LifecycleTag tag = c.movie ? movieLifecycleTag(c.status) : seriesLifecycleTag(c.status);
    EXPECT_EQ(tag.Status, c.word) << c.status;
    EXPECT_EQ(tag.Label, c.label) << c.status;
  }
}

}  // namespace
}  // namespace halvo::airing
