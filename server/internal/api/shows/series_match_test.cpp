// Matching a followed show to a Sonarr series, and the continuing statuses.
#include "api/shows/series_match.h"

#include <gtest/gtest.h>

namespace halvo::api::shows {
namespace {

sonarr::Series series(std::int64_t id, std::string title, std::int64_t year) {
  sonarr::Series s;
  s.ID = id;
  s.Title = std::move(title);
  s.Year = year;
  return s;
}

store::UserShow show(std::string title, std::optional<int> year = {}) {
  store::UserShow s;
  s.Title = std::move(title);
  s.Year = year;
  return s;
}

TEST(MatchSonarrSeries, NormalisedTitleAndYear) {
  // Two series share a title so that the year has to decide: 2005 picks id 2, while a show without
  // a year takes the first in list order, id 1.
  const std::vector<sonarr::Series> list = {series(1, "Doctor Who", 1963),
                                            series(2, "Doctor Who", 2005), series(3, "Lost", 0)};
  struct Case {
    store::UserShow show;
    std::int64_t want;  // 0: none
  };
  // "doctor-who!" matches only through normalisation, and "Lost Girl" shows that whole titles are
  // compared, not prefixes.
  const Case cases[] = {
      {show("Doctor Who", 2005), 2},
      {show("Doctor Who"), 1},
      {show("doctor-who!", 1963), 1},
      {show("Doctor Who", 2023), 0},
      {show("LOST", 2004), 3},  // a series without a year matches any year
      {show("Lost Girl"), 0},
      {show("Café"), 0},
  };
  for (const Case& c : cases) {
    const sonarr::Series* got = matchSonarrSeries(list, c.show);
    // A null result is turned into 0 to compare with `want`, so no series in the list may have id
    // 0.
    EXPECT_EQ(got ? got->ID : 0, c.want) << c.show.Title;
  }
  EXPECT_EQ(matchSonarrSeries({}, show("Lost")), nullptr);
}

TEST(IsContinuingSonarrStatus, ContinuingOrUpcomingAnyCase) {
  for (const char* yes : {"continuing", "Continuing", "UPCOMING"}) {
    EXPECT_TRUE(isContinuingSonarrStatus(yes)) << yes;
  }
  // The leading space in " continuing" pins that the status is compared without trimming.
  for (const char* no : {"ended", "deleted", "", " continuing"}) {
    EXPECT_FALSE(isContinuingSonarrStatus(no)) << no;
  }
}

}  // namespace
}  // namespace halvo::api::shows
