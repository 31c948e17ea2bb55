// The Radarr client against the stand-in Radarr: its paths, query flags, add options and records.
// How answers are judged is shared with the Sonarr client and tested there; here only what is
// Radarr's own.
#include "radarr/radarr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/fake_radarr.h"

namespace halvo::radarr {
namespace {

using namespace std::chrono_literals;
using halvo::testing::FakeRadarr;
using halvo::testing::FakeRadarrMovie;
using platform::Location;
using platform::Time;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// GoogleTest builds a new fixture for each test, so requests recorded and faults added in one test
// never show up in another.
class RadarrClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(radarr.status()); }
  // The added "/" exercises the trimming of the base address: left in place, it would turn the
  // first path into "//api/v3/movie" and fail the path checks.
  Client client() { return Client(radarr.url() + "/", radarr.apiKey(), 20s); }

  // Must stay above radarr: members are initialised in declaration order, and the fake's options
  // read now.
  Time now = *Time::parseRFC3339("2026-03-14T09:00:00+13:00");
  FakeRadarr radarr{{.now = now}};
  Context ctx = Context::background();
};

TEST_F(RadarrClientTest, EachOperationSendsItsMethodPathAndSortedQuery) {
  Client c = client();
  const Location auckland = *Location::load("Pacific/Auckland");
  // Auckland is on daylight time (+13:00) on both dates, so local midnight on 12 February is 11:00
  // UTC on the 11th and midnight on 19 March is 11:00 UTC on the 18th, the instants expected in
  // the query below.
  const Time start = Time::date(2026, 2, 12, 0, 0, 0, 0, auckland);
  const Time end = Time::date(2026, 3, 19, 0, 0, 0, 0, auckland);
  auto movies = c.Movies(ctx);
  ASSERT_TRUE(movies) << movies.error().message();
  EXPECT_EQ(movies->size(), 12u);
  auto calendar = c.Calendar(ctx, start, end);
  ASSERT_TRUE(calendar) << calendar.error().message();
  EXPECT_FALSE(calendar->empty());
  ASSERT_TRUE(c.Lookup(ctx, "tmdb:600002"));

  auto got = radarr.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/api/v3/movie");
  EXPECT_EQ(got[0].rawQuery, "");
  EXPECT_EQ(got[1].path, "/api/v3/calendar");
  // The keys are in byte order, not in the order of Calendar's parameters, and each ":" is escaped
  // as %3A.
  EXPECT_EQ(got[1].rawQuery,
            "end=2026-03-18T11%3A00%3A00Z&start=2026-02-11T11%3A00%3A00Z&unmonitored=true");
  EXPECT_EQ(got[2].path, "/api/v3/movie/lookup");
  EXPECT_EQ(got[2].rawQuery, "term=tmdb%3A600002");
  for (const auto& r : got) {
    EXPECT_EQ(r.header.get("X-Api-Key"), radarr.apiKey());
    EXPECT_EQ(r.header.get("Accept"), "application/json");
  }
}

TEST_F(RadarrClientTest, MoviesAreWrittenBackWholeInTheirOwnOrder) {
  // Status 200 sends this body down the normal decoding path. Its members are out of order and
  // include "popularity", which Movie lacks; the second record has only an id, to show the
  // defaults.
  radarr.addFault(
      {.path = "/api/v3/movie",
       .status = 200,
       .body = R"([{"title":"Fox & Hound","tmdbId":600006,"status":"inCinemas",)"
               R"("inCinemas":"2026-02-20T00:00:00Z","digitalRelease":null,"images":[],)"
               R"("movieFile":{"dateAdded":"2026-03-01T10:00:00Z"},"hasFile":true,"id":6,)"
               R"("minimumAvailability":"released","qualityProfileId":1,"popularity":3.5},)"
               R"({"id":7}])"});
  auto got = client().Movies(ctx);
  ASSERT_TRUE(got) << got.error().message();
  auto encoded = encodeMovieList(*got);
  ASSERT_TRUE(encoded);
  // An absent list becomes null ("genres") while an empty one stays [] ("images"). Of the members
  // that may be left out, the first record lacks only "rootFolderPath"; the second lacks
  // "qualityProfileId" and "minimumAvailability" as well.
  EXPECT_EQ(*encoded,
            R"([{"id":6,"tmdbId":600006,"title":"Fox \u0026 Hound","titleSlug":"","overview":"",)"
            R"("year":0,"runtime":0,"genres":null,"images":[],"digitalRelease":null,)"
            R"("physicalRelease":null,"inCinemas":"2026-02-20T00:00:00Z","status":"inCinemas",)"
            R"("hasFile":true,"monitored":false,"movieFile":{"dateAdded":"2026-03-01T10:00:00Z"},)"
            R"("qualityProfileId":1,"minimumAvailability":"released"},)"
            R"({"id":7,"tmdbId":0,"title":"","titleSlug":"","overview":"","year":0,"runtime":0,)"
            R"("genres":null,"images":null,"digitalRelease":null,"physicalRelease":null,)"
            R"("inCinemas":null,"status":"","hasFile":false,"monitored":false,"movieFile":null}])");
}

TEST_F(RadarrClientTest, AddRequestedKeepsTheLookupsAvailabilityAndSearchesForTheFilm) {
  radarr.addLookupOnly(
      {.tmdbId = 700001, .title = "Brand New", .minimumAvailability = "inCinemas"});
  Client c = client();
  auto found = c.Lookup(ctx, "brand");
  ASSERT_TRUE(found) << found.error().message();
  ASSERT_EQ(found->size(), 1u);
  auto added = c.AddRequested(ctx, found->front());
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(added->ID, 13);

  // Filtering by method and path leaves out the lookup and the reads of root folders and quality
  // profiles that precede the POST.
  auto posts = radarr.requests("POST", "/api/v3/movie");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header.get("Content-Type"), "application/json");
  EXPECT_THAT(posts[0].body, StartsWith(R"({"id":0,"tmdbId":700001,"title":"Brand New",)"));
  EXPECT_THAT(posts[0].body,
              HasSubstr(R"("monitored":true,"movieFile":null,"rootFolderPath":"/movies",)"
                        R"("qualityProfileId":1,"minimumAvailability":"inCinemas",)"
                        R"("addOptions":{"searchForMovie":true}})"));

  // With no profile to choose, AddRequested must fail before it posts: the count below stays at 1,
  // the POST of the first add.
  radarr.setQualityProfiles({});
  auto none = c.AddRequested(ctx, found->front());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "radarr: no root folder or quality profile configured");
  EXPECT_EQ(radarr.requests("POST", "/api/v3/movie").size(), 1u);
}

TEST_F(RadarrClientTest, ErrorsAndCoversCarryRadarrsName) {
  Client c = client();
  radarr.addFault({.path = "/api/v3/movie", .status = 502, .body = " bad gateway \n"});
  auto failed = c.Movies(ctx);
  ASSERT_FALSE(failed);
  // The error must be found as radarr::APIError, not just as the shared arr::APIError, so that
  // callers can tell Radarr's answers apart by type.
  ASSERT_NE(failed.error().as<APIError>(), nullptr);
  EXPECT_EQ(failed.error().message(), "radarr: status 502: bad gateway");

  auto invalid = c.MediaCover(ctx, 3, "banner");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "radarr: invalid media cover");
  auto poster = c.MediaCover(ctx, 3, "poster");
  ASSERT_TRUE(poster) << poster.error().message();
  EXPECT_EQ(radarr.requests("GET", "/MediaCover/3/poster.jpg").size(), 1u);
}

}  // namespace
}  // namespace halvo::radarr
