// Pick-ups: which abandoned first-season shows are offered again, in which order, with which
// reason, and the Next Up read behind them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "recommend/engine.h"
#include "recommend/household_history.h"
#include "recommend/prepared.h"
#include "recommend/test_support.h"
#include "testing/log_capture.h"

namespace halvo::recommend {
namespace {

using platform::Time;
using testsupport::ItemSpec;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A fixed present keeps every age in these tests exact, which the 21-day boundary case needs.
const Time kNow = Time::unix(1'800'000'000);

// Sessions carry their times as text, so the age goes through RFC 3339 and is parsed again by the
// code under test. Fractions of a second are cut off.
std::string daysAgo(double days) {
  const auto seconds = static_cast<std::int64_t>(days * 86400);
  return kNow.add(-std::chrono::seconds(seconds)).utc().formatRFC3339();
}

// An episode session of `show` watched to `completion`, stopped `days` ago.
tracearr::Session episode(std::string show, std::optional<std::int64_t> season,
                          std::optional<std::int64_t> number, double completion, double days) {
  tracearr::Session s;
  // The id is built before show is moved into ShowTitle below; the other way round it would read a
  // moved-from string.
  s.ID = show + "-" + std::to_string(season.value_or(0)) + "x" + std::to_string(number.value_or(0));
  s.MediaType = "episode";
  s.ShowTitle = std::move(show);
  s.MediaTitle = "Episode";
  s.SeasonNumber = season;
  s.EpisodeNumber = number;
  // With a total of 1000, the watched length is the completion in thousandths: 0.95 becomes 950.
  s.TotalDurationMs = 1000;
  s.DurationMs = static_cast<std::int64_t>(completion * 1000);
  s.StoppedAt = daysAgo(days);
  return s;
}

Item nextEpisode(std::string series, std::int64_t season, std::string id = "") {
  Item e;
  // The id and the name are made from series first, because SeriesID takes it by move further
  // down.
  e.ID = id.empty() ? series + "-next" : std::move(id);
  e.Name = "Next of " + series;
  e.Type = "Episode";
  e.SeriesID = std::move(series);
  e.ParentIndexNumber = season;
  // 45 minutes and 5 ticks: the extra ticks must vanish when the runtime is cut to whole minutes.
  e.RunTimeTicks = 45LL * 600'000'000 + 5;
  return e;
}

class PickUpTest : public ::testing::Test {
 protected:
  // Each series has its name as its id, so the expected lists below read as titles.
  void SetUp() override {
    for (const char* name : {"Alpha", "Bravo", "Charlie", "Delta"}) {
      catalogue.push_back(testsupport::item({.id = name, .name = name, .type = "Series"}));
    }
    catalogue.push_back(testsupport::item({.id = "movie", .name = "Alpha Movie"}));
  }
  // Runs the candidates over an index built afresh from the current catalogue, so a test may
  // change the catalogue between calls. Only the ids come back, in the order offered.
  std::vector<std::string> offered(const std::vector<tracearr::Session>& sessions,
                                   const std::vector<Item>& nextUp) {
    const catalogueIndex index(catalogue);
    std::vector<std::string> out;
    for (const auto& c : abandonedShowCandidates(index, sessions, nextUp, {}, kNow)) {
      out.push_back(c.ItemID);
    }
    return out;
  }
  std::vector<Item> catalogue;
};

TEST_F(PickUpTest, EligibilityRules) {
  struct Case {
    std::string name;
    std::vector<tracearr::Session> sessions;
    std::vector<Item> nextUp;
    bool offered;
  };
  // Clears the stop time so that the start time has to serve; an empty start then leaves the
  // session with no time at all.
  auto stopless = [](tracearr::Session s, std::string started) {
    s.StoppedAt = "";
    s.StartedAt = std::move(started);
    return s;
  };
  // The first two rows stand on either side of the limit: activity 20 days ago is later than the
  // cutoff, 21 days ago is equal to it and passes. In the glance row with two sessions, the one
  // from 2 days ago would block the offer if its time counted.
  const Case cases[] = {
      {"idle 20 days", {episode("Alpha", 1, 2, 0.5, 20)}, {nextEpisode("Alpha", 1)}, false},
      {"idle exactly 21 days", {episode("Alpha", 1, 2, 0.5, 21)}, {nextEpisode("Alpha", 1)}, true},
      {"reached season 3", {episode("Alpha", 3, 1, 0.5, 30)}, {nextEpisode("Alpha", 1)}, false},
      {"season 1 left, next in season 3",
       {episode("Alpha", 1, 9, 0.5, 30)},
       {nextEpisode("Alpha", 3)},
       false},
      {"no season seen, next in season 2",
       {episode("Alpha", std::nullopt, std::nullopt, 0.5, 30)},
       {nextEpisode("Alpha", 2)},
       false},
      {"no Next Up episode", {episode("Alpha", 1, 2, 0.5, 30)}, {nextEpisode("Bravo", 1)}, false},
      {"Next Up without season", {episode("Alpha", 1, 2, 0.5, 30)}, {nextEpisode("Alpha", 0)}, false},
      {"below 0.1 counts for nothing, not even its time",
       {episode("Alpha", 1, 2, 0.05, 2), episode("Alpha", 1, 1, 0.5, 30)},
       {nextEpisode("Alpha", 1)},
       true},
      {"only a glance", {episode("Alpha", 1, 2, 0.09, 30)}, {nextEpisode("Alpha", 1)}, false},
      {"no stop time: the start counts",
       {stopless(episode("Alpha", 1, 2, 0.5, 0), daysAgo(30))},
       {nextEpisode("Alpha", 1)},
       true},
      {"no time at all", {stopless(episode("Alpha", 1, 2, 0.5, 0), "")}, {nextEpisode("Alpha", 1)},
       false},
      {"episode of a show not in the library",
       {episode("Zulu", 1, 2, 0.5, 30)},
       {nextEpisode("Zulu", 1)},
       false},
  };
  for (const Case& c : cases) {
    // Each row has at most one series to offer, so a list that is not empty is answer enough; the
    // row's name is printed on failure.
    EXPECT_EQ(!offered(c.sessions, c.nextUp).empty(), c.offered) << c.name;
  }
  // A movie session never makes a pick-up, even of a same-named series.
  tracearr::Session movie = episode("Alpha", 1, 2, 0.5, 30);
  // The show title still matches the series Alpha, so it is the media type that has to keep this
  // session out.
  movie.MediaType = "movie";
  movie.MediaTitle = "Alpha";
  EXPECT_THAT(offered({movie}, {nextEpisode("Alpha", 1)}), IsEmpty());
}

TEST_F(PickUpTest, CandidateFieldsAndReasons) {
  const catalogueIndex index(catalogue);
  // Alpha's three sessions cover two episodes, 1:8 and 1:7, all past the 0.9 that counts as
  // completed. Bravo has no season and is only 0.3 watched.
  const std::vector<tracearr::Session> sessions = {
      episode("Alpha", 1, 8, 1.0, 40), episode("Alpha", 1, 7, 0.95, 41),
      episode("Alpha", 1, 7, 0.95, 42),  // the same episode twice counts once
      episode("Bravo", std::nullopt, std::nullopt, 0.3, 50),
  };
  // Alpha has two Next Up episodes. The season 2 one is listed first and wins, which decides both
  // the source id and the wording of the reason.
  const std::vector<Item> nextUp = {nextEpisode("Alpha", 2, "a-s2e1"),
                                    nextEpisode("Alpha", 1, "a-later"), nextEpisode("Bravo", 1)};
  CompatibilityProfile compat;
  auto got = abandonedShowCandidates(index, sessions, nextUp, compat, kNow);
  ASSERT_EQ(got.size(), 2u);
  const PreparedCandidate& a = got[0];
  EXPECT_EQ(a.ItemID, "Alpha");
  // abandonedShowCandidates does not set a rank; the order of the list carries it.
  EXPECT_EQ(a.BaseRank, 0);
  EXPECT_EQ(a.BaseScore, 2);
  EXPECT_EQ(a.AffinityScore, 2);
  EXPECT_EQ(a.RuntimeMinutes, 45);
  EXPECT_EQ(a.ReasonKind, "pick-up");
  EXPECT_EQ(a.ReasonSourceItemID, "a-s2e1");  // the first Next Up episode of the series
  EXPECT_EQ(a.ReasonSourceTitle, "Next of Alpha");
  EXPECT_EQ(a.RecommendationReason, "You finished season 1 · season 2 is waiting");
  // An empty compatibility profile has nothing to judge by, and the label says so.
  EXPECT_EQ(a.CompatibilityLabel, "TV compatibility not yet learned");
  EXPECT_EQ(a.ReasonGenre, "");
  EXPECT_EQ(a.ReasonSourceSessionID, "");
  // Alpha was last watched 40 days ago and Bravo 50, so Bravo comes second.
  EXPECT_EQ(got[1].ItemID, "Bravo");
  EXPECT_EQ(got[1].RecommendationReason, "You left this in season 1 · pick it up again");
  // Nothing of Bravo was completed, yet it is still offered: the count affects the order, not
  // whether a show qualifies.
  EXPECT_EQ(got[1].BaseScore, 0);

  // Season 1 followed by season 1 does not come up above, so the wording is checked directly.
  EXPECT_EQ(abandonedShowReason(1, 1), "You left this in season 1 · pick it up again");
}

TEST_F(PickUpTest, OrderAndCap) {
  // Same last activity: more completed episodes first; otherwise latest activity first.
  EXPECT_THAT(offered({episode("Alpha", 1, 1, 0.5, 30), episode("Bravo", 1, 1, 1, 30),
                       episode("Bravo", 1, 2, 1, 35), episode("Charlie", 1, 1, 0.5, 25)},
                      {nextEpisode("Alpha", 1), nextEpisode("Bravo", 1), nextEpisode("Charlie", 1)}),
              ElementsAre("Charlie", "Bravo", "Alpha"));

  // 25 eligible series: the 20 with the latest activity.
  catalogue.clear();
  // The catalogue was emptied first, so the series from SetUp cannot take part in the count.
  std::vector<tracearr::Session> sessions;
  std::vector<Item> nextUp;
  for (int i = 0; i < 25; ++i) {
    const std::string name = "Show " + std::string(1, static_cast<char>('A' + i));
    catalogue.push_back(testsupport::item({.id = name, .name = name, .type = "Series"}));
    // The ages run from 22 days for Show A to 46 for Show Y, so all 25 are past the limit and A is
    // the most recent.
    sessions.push_back(episode(name, 1, 1, 0.5, 22 + i));
    nextUp.push_back(nextEpisode(name, 1));
  }
  auto got = offered(sessions, nextUp);
  ASSERT_EQ(got.size(), 20u);
  EXPECT_EQ(got.front(), "Show A");
  // T is the twentieth letter, so Show U to Show Y, the longest idle, are the five cut.
  EXPECT_EQ(got.back(), "Show T");
}

TEST(PrepareAbandonedShowsTest, AsksNextUpAndSurvivesItsFailure) {
  std::vector<Item> catalogue = {testsupport::item({.id = "Alpha", .name = "Alpha", .type = "Series"})};
  const catalogueIndex index(catalogue);
  // The session alone would qualify, so the empty results below come from the Next Up side.
  const std::vector<tracearr::Session> sessions = {episode("Alpha", 1, 2, 0.5, 30)};

  testsupport::FakeNextUpSource source;
  source.nextUp.items = {testsupport::itemJSON({.id = "ep",
                                                .name = "Next",
                                                .type = "Episode",
                                                .seriesId = "Alpha",
                                                .seriesName = "Alpha"})};
  halvo::testing::LogCapture logs;
  // The engine keeps using this same source object, which is why setting an error on it further
  // down changes the next answer.
  Engine engine(source, logs.logger());
  // The stand-in document has no season number, so no pick-up; the query is what matters.
  EXPECT_THAT(engine.prepareAbandonedShows(platform::Context::background(), {}, index, sessions,
                                           {}, kNow),
              IsEmpty());
  // Asserted first, because the next check reads element 0.
  ASSERT_EQ(source.nextUpAsked.size(), 1u);
  // The whole query is compared, so a change to its limit, fields or flags shows up here.
  // abandonedShowCandidates reads the series id, season and runtime that Fields asks for.
  EXPECT_EQ(source.nextUpAsked[0],
            (Query{{"Limit", "5000"},
                   {"Fields", "SeriesName,SeriesId,ParentIndexNumber,IndexNumber,RunTimeTicks"},
                   {"EnableImages", "false"},
                   {"EnableUserData", "true"},
                   {"EnableTotalRecordCount", "false"}}));

  source.nextUp.error = "emby: status 500: down";
  EXPECT_THAT(engine.prepareAbandonedShows(platform::Context::background(), {}, index, sessions,
                                           {}, kNow),
              IsEmpty());
  // The result is empty with or without the failure, so the log line is what shows that the error
  // path ran.
  EXPECT_THAT(logs.text(), ::testing::HasSubstr("could not check abandoned shows against Emby Next Up"));

  // This source does not offer the Next Up interface, so the engine returns before it asks
  // anything.
  testsupport::FakeSource plain;  // no Next Up at all
  Engine without(plain, logs.logger());
  EXPECT_THAT(without.prepareAbandonedShows(platform::Context::background(), {}, index, sessions,
                                            {}, kNow),
              IsEmpty());
}

}  // namespace
}  // namespace halvo::recommend
