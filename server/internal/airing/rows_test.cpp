// The schedule rows and the pre-roll schedule: their windows, order, caps and JSON.
#include "airing/rows.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace halvo::airing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const Location& nz() {
  static const Location zone = *Location::load("Pacific/Auckland");
  return zone;
}
Time at(std::string_view rfc3339) { return *Time::parseRFC3339(rfc3339); }
const Time kNow = at("2026-03-14T12:00:00+13:00");  // Saturday

sonarr::Episode airing(std::int64_t id, std::optional<Time> air) {
  sonarr::Episode e;
  e.ID = id;
  e.SeriesID = 1;
  e.SeasonNumber = 1;
  e.EpisodeNumber = id;
  e.Title = "E" + std::to_string(id);
  e.AirDateUTC = air;
  e.Series.ID = 1;
  e.Series.Title = "Show";
  return e;
}

std::vector<std::string> ids(const Row& row) {
  std::vector<std::string> out;
  for (const auto& item : row.Items) {
    auto doc = platform::json::parse(item);
    out.emplace_back(*doc->root().find("Id")->asString());
  }
  return out;
}

TEST(Rows, SonarrRowCoversFiveLocalDaysInAirOrder) {
  const std::vector<sonarr::Episode> episodes = {
      airing(1, at("2026-03-19T23:59:00+13:00")),  // the fifth day after today: out
      airing(2, at("2026-03-14T00:00:00+13:00")),  // midnight today: in
      airing(3, std::nullopt),                     // no air time: skipped
      airing(4, at("2026-03-18T23:59:00+13:00")),
      airing(5, at("2026-03-13T23:59:00+13:00")),  // yesterday: out
      airing(6, at("2026-03-14T00:00:00+13:00")),  // same time as 2: after it, as Sonarr sent
  };
  Row row = buildSonarrRow(episodes, kNow, nz(), nullptr);
  EXPECT_EQ(row.ID, "sonarr-airing-today");
  EXPECT_EQ(row.Title, "Shows airing in the next 5 days");
  EXPECT_EQ(row.Kind, "schedule");
  EXPECT_THAT(ids(row), ElementsAre("sonarr:1:2", "sonarr:1:6", "sonarr:1:4"));
}

TEST(Rows, RadarrRowUsesTheEffectiveRelease) {
  radarr::Movie cinema;  // in cinemas 27 days ago: estimated digital release in three days
  cinema.ID = 1;
  cinema.InCinemas = at("2026-02-15T12:00:00+13:00");
  radarr::Movie yesterday;  // digital release yesterday: out
  yesterday.ID = 2;
  yesterday.DigitalRelease = at("2026-03-13T12:00:00+13:00");
  radarr::Movie today;
  today.ID = 3;
  today.DigitalRelease = at("2026-03-14T08:00:00+13:00");
  today.InCinemas = at("2026-02-01T00:00:00Z");
  radarr::Movie none;  // no dates at all
  none.ID = 4;
  Row row = buildRadarrRow({cinema, yesterday, today, none}, kNow, nz());
  EXPECT_EQ(row.ID, "radarr-upcoming-movies");
  EXPECT_EQ(row.Title, "Upcoming Movie releases");
  EXPECT_EQ(row.Kind, "movie-schedule");
  EXPECT_THAT(ids(row), ElementsAre("radarr:3", "radarr:1"));
  EXPECT_THAT(row.Items[1], HasSubstr(R"("HalvoAirsAt":"2026-03-17T12:00:00+13:00")"));
  EXPECT_THAT(row.Items[1], HasSubstr(R"("HalvoAirLabel":"Estimated digital release Tuesday")"));
}

TEST(Rows, RowsRoundTripThroughTheirJSON) {
  Row row = buildSonarrRow({airing(2, at("2026-03-14T20:00:00+13:00"))}, kNow, nz(), nullptr);
  const std::string json = encodeRow(row);
  EXPECT_THAT(json, ::testing::StartsWith(
                        R"({"id":"sonarr-airing-today","title":"Shows airing in the next 5 days",)"
                        R"("kind":"schedule","items":[{"Id":"sonarr:1:2",)"));
  auto back = decodeRow(json);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeRow(*back), json);
  EXPECT_EQ(encodeRow(Row{"a", "b", "c", {}}), R"({"id":"a","title":"b","kind":"c","items":null})");
  EXPECT_FALSE(decodeRow("[]"));
  EXPECT_FALSE(decodeRow("{"));
}

TEST(Preroll, TodayAndThisWeekAreCappedWithTheEarliest) {
  std::vector<sonarr::Episode> episodes;
  for (int i = 0; i < 20; ++i)  // this week, latest first
    episodes.push_back(
        airing(100 + i, at("2026-03-20T20:00:00+13:00").add(-std::chrono::hours(i))));
  for (int i = 0; i < 10; ++i)  // today, two of them already aired
    episodes.push_back(airing(i, at("2026-03-14T10:00:00+13:00").add(std::chrono::hours(i))));
  PrerollSchedule s = buildPrerollSchedule(episodes, kNow, nz());
  ASSERT_EQ(s.Today.size(), 4u);
  ASSERT_EQ(s.ThisWeek.size(), 6u);
  EXPECT_EQ(s.Today[0].ItemID, "sonarr:1:0");
  EXPECT_EQ(s.Today[0].Schedule, "10:00 AM");
  EXPECT_EQ(s.Today[3].Schedule, "1:00 PM");
  EXPECT_EQ(s.ThisWeek[0].ItemID, "sonarr:1:119");
  EXPECT_EQ(s.ThisWeek[0].Schedule, "Friday \u00B7 1:00 AM");
  EXPECT_EQ(s.ThisWeek[5].ItemID, "sonarr:1:114");
}

// In Santiago the clocks jump from midnight to 01:00 on 7 September 2025: on the eve, the day
// still runs to midnight, and an episode at 23:30 is today's, in the row's window and the
// pre-roll's "today" alike; the day after starts at 01:00.
TEST(Preroll, TheEveOfADayWhoseMidnightIsSkipped) {
  const Location santiago = *Location::load("America/Santiago");
  const Time eve = at("2025-09-06T20:00:00-04:00");
  const std::vector<sonarr::Episode> episodes = {
      airing(1, at("2025-09-06T23:30:00-04:00")),  // the eve
      airing(2, at("2025-09-07T01:00:00-03:00")),  // the day's first instant
      airing(3, at("2025-09-10T23:30:00-03:00")),  // the fifth day from the eve: in
      airing(4, at("2025-09-11T23:30:00-03:00")),  // the sixth: out, but in from the day after
      airing(5, at("2025-09-12T00:00:00-03:00")),
  };
  PrerollSchedule s = buildPrerollSchedule(episodes, eve, santiago);
  ASSERT_EQ(s.Today.size(), 1u);
  EXPECT_EQ(s.Today[0].ItemID, "sonarr:1:1");
  EXPECT_EQ(s.Today[0].Schedule, "11:30 PM");
  ASSERT_EQ(s.ThisWeek.size(), 4u);
  EXPECT_EQ(s.ThisWeek[0].Schedule, "Sunday \u00B7 1:00 AM");
  EXPECT_THAT(ids(buildSonarrRow(episodes, eve, santiago, nullptr)),
              ElementsAre("sonarr:1:1", "sonarr:1:2", "sonarr:1:3"));
  // From the day itself, the window starts at its first instant.
  EXPECT_THAT(ids(buildSonarrRow(episodes, at("2025-09-07T12:00:00-03:00"), santiago, nullptr)),
              ElementsAre("sonarr:1:2", "sonarr:1:3", "sonarr:1:4"));
}

TEST(Preroll, EntriesAndTheirJSON) {
  sonarr::Episode both = airing(1, at("2026-03-14T20:30:00+13:00"));
  both.Series.Images = std::vector<arr::Image>{{"poster", "", ""}, {"Fanart", "", ""}};
  both.HasFile = true;
  sonarr::Episode poster = airing(2, at("2026-03-19T20:30:00+13:00"));
  poster.Series.Images = std::vector<arr::Image>{{"POSTER", "", ""}};
  poster.Grabbed = true;
  poster.Series.ID = 0;
  poster.SeriesID = 44;
  sonarr::Episode bare = airing(3, at("2026-03-19T21:00:00+13:00"));
  PrerollSchedule s =
      buildPrerollSchedule({bare, poster, both, airing(4, std::nullopt)}, kNow, nz());
  EXPECT_EQ(
      encodePreroll(s),
      R"({"today":[{"itemId":"sonarr:1:1","imageType":"backdrop","series":"Show",)"
      R"("episode":"E1","episodeCode":"S01E01","schedule":"8:30 PM","availability":"Downloaded"}],)"
      R"("thisWeek":[{"itemId":"sonarr:44:2","imageType":"primary","series":"Show",)"
      R"("episode":"E2","episodeCode":"S01E02","schedule":"Thursday · 8:30 PM",)"
      R"("availability":"Downloading"},{"itemId":"sonarr:1:3","series":"Show","episode":"E3",)"
      R"("episodeCode":"S01E03","schedule":"Thursday · 9:00 PM"}]})");
  EXPECT_EQ(encodePreroll({}), R"({"today":[],"thisWeek":[]})");

  auto cached = decodePreroll(R"({"today":[{"itemId":"x"}],"thisWeek":null})");
  ASSERT_TRUE(cached);
  EXPECT_EQ(encodePreroll(*cached),
            R"({"today":[{"itemId":"x","series":"","episode":"","episodeCode":"","schedule":""}],)"
            R"("thisWeek":[]})");
  EXPECT_FALSE(decodePreroll("\"x\""));
}

}  // namespace
}  // namespace halvo::airing
