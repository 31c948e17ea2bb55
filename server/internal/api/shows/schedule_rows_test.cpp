// The home schedule rows and GET /v1/preroll against the stand-ins, PostgreSQL and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "api/shows/shows_area.h"
#include "api/shows/test_support.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Checks the two home rows by calling the area directly and the pre-roll schedule through its
// route, with the clock at 14 March 2026 in a zone at +13:00. Each success test pins the span
// asked of the service, the dated Redis key and the stored bytes, then in the Sonarr cases repeats
// the call to show that no second request is made. The failure tests separate a service that
// fails, which is an error for a row, from one that is absent, which is a success without a row.
// The pre-roll route hides that difference and answers the empty schedule for both.
class ScheduleRowsTest : public testing::ShowsTest {
 protected:
  platform::http::ResponseRecorder preroll() {
    signIn("tok-1");
    return testing::serve(routes(), "GET", "/v1/preroll", {{"Authorization", "Bearer tok-1"}});
  }
};

TEST_F(ScheduleRowsTest, TheSonarrRowIsCachedPerLocalDate) {
  store::LibraryItem show;
  show.ID = "emby-series-1";
  show.Type = "Series";
  show.Name = "Harbour Lights";
  show.ProductionYear = 2007;
  show.SearchText = show.Name;
  show.Payload = R"({"ImageTags":{"Logo":"logo-1"}})";
  ASSERT_TRUE(
      store->UpsertLibraryItems(ctx, std::vector{show}, platform::Time::unix(1'700'000'000)));

  auto row = showsArea->sonarrAiringTodayRow(ctx);
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(row->has_value());
  const airing::Row& r = **row;
  EXPECT_EQ(r.ID, "sonarr-airing-today");
  ASSERT_FALSE(r.Items.empty());

  // Today is 14 March in the household zone: the span is local midnight on the 14th to local
  // midnight on the 19th.
  auto calls = fakeSonarr.requests("GET", "/api/v3/calendar");
  ASSERT_EQ(calls.size(), 1u);
  // Local midnight on the 14th at +13:00 is 11:00 UTC on the 13th.
  EXPECT_EQ(calls[0].query.get("start"), "2026-03-13T11:00:00Z");
  EXPECT_EQ(calls[0].query.get("end"), "2026-03-18T11:00:00Z");
  auto [bytes, ttl] = stored("sonarr:calendar:v4:2026-03-14");
  EXPECT_EQ(bytes, airing::encodeRow(r));
  EXPECT_GT(ttl, 290);
  // Items of the library's show carry its id and logo.
  EXPECT_THAT(bytes, HasSubstr(R"("HalvoSeriesItemId":"emby-series-1","ParentLogoItemId":)"
                               R"("emby-series-1","ParentLogoImageTag":"logo-1")"));

  auto again = showsArea->sonarrAiringTodayRow(ctx);
  ASSERT_TRUE(again && again->has_value());
  // The row decoded from Redis encodes to the same bytes, so a cached row equals the one first
  // built.
  EXPECT_EQ(airing::encodeRow(**again), bytes);
  EXPECT_EQ(fakeSonarr.requests().size(), 1u);

  // The first request of a new local day fetches afresh, the old entry notwithstanding.
  setNow(*platform::Time::parseRFC3339("2026-03-15T00:00:01+13:00"));
  // One second past local midnight the key ends in 2026-03-15, so the entry for the 14th is not
  // even looked at.
  ASSERT_TRUE(showsArea->sonarrAiringTodayRow(ctx));
  EXPECT_EQ(fakeSonarr.requests().size(), 2u);
  EXPECT_EQ(stored("sonarr:calendar:v4:2026-03-15").first.empty(), false);
}

TEST_F(ScheduleRowsTest, TheRadarrRowReadsThirtyDaysBack) {
  auto row = showsArea->radarrUpcomingMoviesRow(ctx);
  ASSERT_TRUE(row) << row.error().message();
  ASSERT_TRUE(row->has_value());
  EXPECT_EQ((*row)->ID, "radarr-upcoming-movies");
  auto calls = fakeRadarr.requests("GET", "/api/v3/calendar");
  ASSERT_EQ(calls.size(), 1u);
  // The start is local midnight on 12 February, 30 days before 14 March, and the end is local
  // midnight on 19 March.
  EXPECT_EQ(calls[0].rawQuery,
            "end=2026-03-18T11%3A00%3A00Z&start=2026-02-11T11%3A00%3A00Z&unmonitored=true");
  auto [bytes, ttl] = stored("radarr:calendar:v3:2026-03-14");
  EXPECT_EQ(bytes, airing::encodeRow(**row));
  EXPECT_GT(ttl, 410);
}

TEST_F(ScheduleRowsTest, FailuresAndAbsentServices) {
  fakeSonarr.addFault({.path = "/api/v3/calendar", .status = 500, .body = "x"});
  auto failed = showsArea->sonarrAiringTodayRow(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "sonarr: status 500: x");
  // -2 is Redis's answer for a missing key: the failure left nothing behind.
  EXPECT_EQ(stored("sonarr:calendar:v4:2026-03-14").second, -2);

  withSonarr = withRadarr = false;
  rebuild();
  auto none = showsArea->sonarrAiringTodayRow(ctx);
  // Without the service the result is a success holding no row, unlike the error above.
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  auto noMovies = showsArea->radarrUpcomingMoviesRow(ctx);
  ASSERT_TRUE(noMovies);
  EXPECT_FALSE(noMovies->has_value());
}

TEST_F(ScheduleRowsTest, ConcurrentMissesShareOneFetch) {
  fakeSonarr.addFault({.path = "/api/v3/calendar", .hold = true});
  std::vector<std::future<bool>> rows;
  for (int i = 0; i < 6; ++i) {
    rows.push_back(std::async(std::launch::async, [this] {
      auto row = showsArea->sonarrAiringTodayRow(ctx);
      // An error or an absent row both give false, so each reader has to receive a real row.
      return row && row->has_value();
    }));
  }
  while (fakeSonarr.held() == 0) std::this_thread::yield();
  // One fetch is now known to be waiting with the lock held. The other readers either queue behind
  // it or arrive later, and both find the stored row.
  fakeSonarr.release();
  for (auto& r : rows) EXPECT_TRUE(r.get());
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/calendar").size(), 1u);
}

TEST_F(ScheduleRowsTest, PrerollAnswersTheWeekAndIsCached) {
  auto rec = preroll();
  EXPECT_EQ(rec.code(), 200);
  auto calls = fakeSonarr.requests("GET", "/api/v3/calendar");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query.get("start"), "2026-03-13T11:00:00Z");
  // Local midnight on 21 March, seven days after the start, against five for the row.
  EXPECT_EQ(calls[0].query.get("end"), "2026-03-20T11:00:00Z");
  auto [bytes, ttl] = stored("sonarr:preroll:v2:2026-03-14");
  // The route's answer is the stored document plus a newline, on the first request and on the
  // cached one below.
  EXPECT_EQ(rec.body(), bytes + "\n");
  EXPECT_THAT(bytes, HasSubstr(R"("today":[{"itemId":"sonarr:)"));
  EXPECT_GT(ttl, 290);

  EXPECT_EQ(preroll().body(), bytes + "\n");
  EXPECT_EQ(fakeSonarr.requests().size(), 1u);

  // A cached document whose list is null answers an empty list.
  ASSERT_TRUE(
      redisClient().set(ctx, "sonarr:preroll:v2:2026-03-14", R"({"today":[],"thisWeek":null})"));
  // The handler writes the decoded schedule, not the cached bytes, which is why null can come out
  // as [].
  EXPECT_EQ(preroll().body(), "{\"today\":[],\"thisWeek\":[]}\n");
}

TEST_F(ScheduleRowsTest, PrerollIsTheEmptyScheduleWhenSonarrIsAbsentOrFails) {
  fakeSonarr.addFault({.path = "/api/v3/calendar", .status = 503, .body = "down"});
  auto rec = preroll();
  EXPECT_EQ(rec.code(), 200);
  // The same body as for an absent Sonarr below; only the log tells the two apart.
  EXPECT_EQ(rec.body(), "{\"today\":[],\"thisWeek\":[]}\n");
  EXPECT_THAT(log.text(), HasSubstr("preroll schedule unavailable"));
  EXPECT_THAT(log.text(), HasSubstr("sonarr: status 503: down"));
  EXPECT_EQ(stored("sonarr:preroll:v2:2026-03-14").second, -2);

  withSonarr = false;
  rebuild();
  auto absent = preroll();
  EXPECT_EQ(absent.code(), 200);
  EXPECT_EQ(absent.body(), "{\"today\":[],\"thisWeek\":[]}\n");
  // Still the one failed request from above: with Sonarr absent the handler answers before any
  // fetch.
  EXPECT_EQ(fakeSonarr.requests().size(), 1u);
}

}  // namespace
}  // namespace halvo::api
