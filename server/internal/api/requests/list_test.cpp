// GET /v1/requests and DELETE /v1/requests/{mediaType}/{foreignId}.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/requests/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Starts with both fakes emptied, so each test sees only the titles it adds itself.
class RequestListTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    allow({"u-1"});
    fakeRadarr.clear();
    fakeSonarr.clear();
  }
  // Saves straight to the store without going through POST, so a test can hold requests for titles
  // that no service knows.
  void request(std::string type, std::int64_t id, std::string title, std::string poster = "") {
    ASSERT_TRUE(store->SaveMediaRequest(ctx, "u-1", {.MediaType = std::move(type), .ForeignID = id,
                                                     .Title = std::move(title),
                                                     .PosterURL = std::move(poster)}));
  }
  // Each listed request as "<type>:<id> <status> | <label> | <detail> [emby id]".
  std::vector<std::string> summary() {
    // Goes through the real endpoint, so the order of the returned strings is the order the viewer
    // would get.
    auto rec = call("GET", "/v1/requests");
    EXPECT_EQ(rec.status(), 200) << rec.body();
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc);
    EXPECT_EQ(doc->root().find("allowed")->asBool(), true);
    std::vector<std::string> out;
    for (const auto& r : doc->root().find("requests")->elements()) {
      // The field is absent when the library has no matching item, and the string then ends after
      // the detail.
      const auto item = r.find("embyItemId");
      out.push_back(std::string(*r.find("mediaType")->asString()) + ":" +
                    std::to_string(*r.find("foreignId")->asInt64()) + " " +
                    std::string(*r.find("status")->asString()) + " | " +
                    std::string(*r.find("statusLabel")->asString()) + " | " +
                    std::string(*r.find("statusDetail")->asString()) +
                    (item ? " " + std::string(*item->asString()) : ""));
    }
    return out;
  }
};

// The fakes count the calls they receive, so this fails if an empty list still fetches a
// catalogue.
TEST_F(RequestListTest, NoRequestsReadsNothingElse) {
  auto rec = call("GET", "/v1/requests");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(rec.body(), "{\"requests\":[],\"allowed\":true}\n");
  EXPECT_TRUE(fakeRadarr.requests().empty());
  EXPECT_TRUE(fakeSonarr.requests().empty());
}

// Mixes the sources so that each status has a known cause: Radarr or Sonarr alone, the library
// alone, both, or neither. The second half repeats the films with Radarr failing.
TEST_F(RequestListTest, StatusesFromTheCataloguesAndTheLibrary) {
  fakeRadarr.addMovie({.id = 1, .tmdbId = 601, .title = "Released", .overview = "From Radarr.",
                       .status = "released"});
  fakeRadarr.addMovie({.id = 2, .tmdbId = 602, .title = "Announced", .status = "announced"});
  // Radarr has the file but the library has no item for it, so this one is available without an
  // Emby id.
  fakeRadarr.addMovie({.id = 3, .tmdbId = 603, .title = "Downloaded", .status = "released",
                       .hasFile = true});
  fakeSonarr.addSeries({.id = 4, .tvdbId = 804, .title = "Upcoming", .status = "upcoming"});
  fakeSonarr.addSeries({.id = 5, .tvdbId = 805, .title = "Running", .status = "continuing"});
  libraryItem("emby-b", "Movie", "Tmdb", 604);
  libraryItem("emby-a", "Movie", "Tmdb", 604);  // the lowest item id carrying it is named
  // Sonarr lists this series as still running, yet the library item decides, and it reads as
  // available.
  libraryItem("emby-s", "Series", "Tvdb", 805);
  request("movie", 601, "Released");
  request("movie", 602, "Announced");
  request("movie", 603, "Downloaded");
  // Known to the library but not to Radarr, which is enough for "available".
  request("movie", 604, "Only In Emby");
  // Known to neither source, so it stays at "requested".
  request("movie", 605, "Forgotten");
  request("series", 804, "Upcoming");
  request("series", 805, "Running");
  request("series", 806, "Unknown Show");
  // Gives each record its own time from its id, so the order is fixed: 806 is 806 minutes after
  // midnight, or 13:26, and 601 is 10:01. The list is newest first and so starts with 806.
  exec("UPDATE media_requests SET requested_at = '2026-03-01T00:00:00Z'::timestamptz + "
       "(foreign_id % 1000) * interval '1 minute'");

  const std::vector<std::string> want = {
      "series:806 requested | Requested | Waiting on the series service",
      "series:805 available | Available | Ready to watch now emby-s",
      "series:804 pending | Pending | Waiting for it to air",
      "movie:605 requested | Requested | Waiting on the film service",
      "movie:604 available | Available | Ready to watch now emby-a",
      "movie:603 available | Available | Ready to watch now",
      "movie:602 pending | Pending | Waiting for release",
      "movie:601 processing | Processing | Searching for a copy",
  };
  EXPECT_EQ(summary(), want);
  auto rec = call("GET", "/v1/requests");
  // The overview and the poster were not stored with the request, so both must come from Radarr's
  // catalogue. The time is the 601 minutes set above.
  EXPECT_THAT(rec.body(),
              HasSubstr(R"({"mediaType":"movie","foreignId":601,"title":"Released",)"
                        R"("overview":"From Radarr.","posterUrl":"https://image.tmdb.org/t/p/)"
                        R"(original/601-poster.jpg","requestedAt":"2026-03-01T10:01:00Z",)"
                        R"("status":"processing","statusLabel":"Processing",)"
                        R"("statusDetail":"Searching for a copy"})"));

  // Radarr unreachable: films outside the library read "requested"; the library still counts.
  exec("TRUNCATE media_requests");
  // Saved before 604, so it is the older of the two and is listed second. Its poster is stored
  // this time, to be checked once Radarr is out of reach.
  request("movie", 601, "Released", "https://my-poster");
  request("movie", 604, "Only In Emby");
  // Without this the cached catalogue from the first half would answer and the fault below would
  // not be noticed.
  ASSERT_TRUE(redisClient().del(ctx, std::vector<std::string>{"radarr:movies:v1"}));
  fakeRadarr.addFault({.path = "/api/v3/movie", .times = 0, .status = 503});
  EXPECT_EQ(summary(), (std::vector<std::string>{
                           "movie:604 available | Available | Ready to watch now emby-a",
                           "movie:601 requested | Requested | Waiting on the film service",
                       }));
  // With no catalogue entry to draw on, the poster saved with the request is used.
  EXPECT_THAT(call("GET", "/v1/requests").body(), HasSubstr(R"("posterUrl":"https://my-poster")"));
  EXPECT_THAT(log.lines(), Contains(StartsWith("WARN  radarr catalogue unavailable for requests")));
  // A catalogue that cannot be read is only a warning, because the viewer still gets a list.
  EXPECT_THAT(errorLines(), IsEmpty());
}

// The ids run from 1001 to 1101 and a higher id is made newer: 1101 is 899 seconds old and 1001 is
// 999. One record too many is stored, so the oldest, 1001, must drop out.
TEST_F(RequestListTest, AtMostTheHundredNewest) {
  for (int i = 1; i <= 101; ++i) request("movie", 1000 + i, "Film " + std::to_string(i));
  exec("UPDATE media_requests SET requested_at = now() - (2000 - foreign_id) * interval '1 second'");
  const auto listed = summary();
  // Fatal on purpose, since front and back below need a list that is not empty.
  ASSERT_EQ(listed.size(), 100u);
  EXPECT_THAT(listed.front(), StartsWith("movie:1101 "));
  EXPECT_THAT(listed.back(), StartsWith("movie:1002 "));
}

// Two viewers hold a record for the same film, which shows that the delete is bound to the
// signed-in user as well as to the title.
TEST_F(RequestListTest, CancellingForgetsOnlyTheViewersRecord) {
  signInSecondViewer();
  allow({"u-1", "u-2"});
  fakeRadarr.addMovie({.id = 1, .tmdbId = 601, .title = "Tracked", .status = "released"});
  request("movie", 601, "Tracked");
  ASSERT_TRUE(store->SaveMediaRequest(ctx, "u-2", {.MediaType = "movie", .ForeignID = 601,
                                                   .Title = "Tracked"}));
  struct Case {
    std::string target;
    int status;
  };
  // The first four are refused for their id. The last two name records that were never stored and
  // still answer 204; the first of those uses an id that is stored, but as a movie.
  const std::vector<Case> cases = {
      {"/v1/requests/movie/abc", 400}, {"/v1/requests/movie/0", 400},
      {"/v1/requests/movie/-3", 400},  {"/v1/requests/movie/1.5", 400},
      {"/v1/requests/series/601", 204},  // never recorded: nothing removed
      {"/v1/requests/movie/999", 204},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto rec = call("DELETE", c.target);
    EXPECT_EQ(rec.status(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), testing::errorBody("a media type and foreign id are required"));
    }
  }
  // Both viewers' records are still there, so none of the calls above removed a row.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM media_requests"), 2);

  // The encoded blanks decode to " movie " and " 601 ", which the handler trims before it compares
  // them.
  auto removed = call("DELETE", "/v1/requests/%20movie%20/%20601%20");
  EXPECT_EQ(removed.status(), 204);
  EXPECT_EQ(removed.body(), "");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM media_requests WHERE emby_user_id = 'u-1'"), 0);
  // The second viewer's record for the same film must survive the first one's delete.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM media_requests WHERE emby_user_id = 'u-2'"), 1);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("INFO  media request removed"),
                                          HasSubstr("type=movie"), HasSubstr("foreign_id=601"))));
  // The title is still Radarr's, and the search still shows it tracked.
  auto found = call("GET", "/v1/requests/lookup?q=tracked");
  EXPECT_THAT(found.body(), HasSubstr(R"("alreadyAdded":true)"));
  // The status comes from Radarr's entry, released but without a file, and no longer from a
  // request of the viewer's own.
  EXPECT_THAT(found.body(), HasSubstr(R"("status":"processing")"));
}

}  // namespace
}  // namespace halvo::api
