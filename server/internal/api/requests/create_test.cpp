// POST /v1/requests against the stand-in Radarr and Sonarr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/requests/test_support.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Both titles can be found by lookup but are not held by their service, so a first request takes
// the add path.
class RequestCreateTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked here before the store and the fakes are used.
    if (IsSkipped() || HasFatalFailure()) return;
    allow({"u-1"});
    fakeRadarr.addLookupOnly({.tmdbId = 900001, .title = "Dune Sea", .year = 2026,
                              .status = "announced", .minimumAvailability = "inCinemas"});
    fakeSonarr.addLookupOnly({.tvdbId = 990001, .title = "Night Shift", .year = 2025,
                              .seasons = {0, 1, 2}});
  }
  // The viewer's records as "<type>:<id> <title> <year> <poster>".
  std::vector<std::string> records() {
    // Reads the store directly, so these tests check what POST saved without relying on the list
    // endpoint.
    auto list = store->MediaRequests(ctx, "u-1");
    EXPECT_TRUE(list);
    std::vector<std::string> out;
    for (const auto& r : *list) {
      out.push_back(fmt::format("{}:{} {} {} {}", r.MediaType, r.ForeignID, r.Title, r.Year,
                                r.PosterURL));
    }
    return out;
  }
};

// Follows one film through both outcomes: the first POST adds it and answers 201, the second finds
// it tracked and answers 200.
TEST_F(RequestCreateTest, AFilmIsAddedUnderTheFirstFolderAndProfile) {
  // The title sent differs from Radarr's on purpose; the response, the record and the log line
  // must all carry "Dune Sea".
  auto rec = call("POST", "/v1/requests",
                  R"({"mediaType":"movie","foreignId":900001,"title":"whatever the TV said"})");
  ASSERT_EQ(rec.status(), 201) << rec.body();
  EXPECT_EQ(rec.body(), "{\"status\":\"requested\",\"title\":\"Dune Sea\"}\n");
  // The term is "tmdb:" followed by the id, and its colon arrives percent-encoded as %3A.
  EXPECT_EQ(fakeRadarr.requests("GET", "/api/v3/movie/lookup").at(0).rawQuery, "term=tmdb%3A900001");
  const auto adds = fakeRadarr.requests("POST", "/api/v3/movie");
  ASSERT_EQ(adds.size(), 1u);
  // The id of 0 shows that the lookup result itself is posted, before Radarr has given it an id of
  // its own.
  EXPECT_THAT(adds[0].body, AllOf(StartsWith(R"({"id":0,"tmdbId":900001,"title":"Dune Sea",)"),
                                  HasSubstr(R"("monitored":true,)"),
                                  HasSubstr(R"("rootFolderPath":"/movies","qualityProfileId":1,)"
                                            R"("minimumAvailability":"inCinemas",)"
                                            R"("addOptions":{"searchForMovie":true}})")));
  EXPECT_EQ(records(), std::vector<std::string>{
                           "movie:900001 Dune Sea 2026 https://image.tmdb.org/t/p/original/900001-poster.jpg"});
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("INFO  media request successful"),
                                          HasSubstr("type=movie"), HasSubstr("title=\"Dune Sea\""),
                                          HasSubstr("foreign_id=900001"),
                                          HasSubstr("outcome=successful"))));

  // Asking again: Radarr tracks it now; the record's time moves on, nothing is added.
  exec("UPDATE media_requests SET requested_at = now() - interval '1 day'");
  // No title is sent this time, so the one in the answer can only come from the lookup match.
  auto again = call("POST", "/v1/requests", R"({"mediaType":"movie","foreignId":900001})");
  ASSERT_EQ(again.status(), 200) << again.body();
  EXPECT_EQ(again.body(), "{\"status\":\"already_added\",\"title\":\"Dune Sea\"}\n");
  // Still the single add from the first call, which shows the tracked path does not post again.
  EXPECT_EQ(fakeRadarr.requests("POST", "/api/v3/movie").size(), 1u);
  // The record was set back by a day just before, so a time within the last minute proves that the
  // repeated request refreshed it.
  EXPECT_EQ(scalar<bool>("SELECT requested_at > now() - interval '1 minute' FROM media_requests"),
            true);
  EXPECT_THAT(log.lines(), Contains(StartsWith("INFO  media request already added")));
}

// The lookup result has seasons 0, 1 and 2, and each must be sent as monitored, season 0 included.
TEST_F(RequestCreateTest, ASeriesIsAddedWithEverySeasonMonitored) {
  auto rec = call("POST", "/v1/requests", R"({"mediaType":"series","foreignId":990001})");
  ASSERT_EQ(rec.status(), 201) << rec.body();
  EXPECT_EQ(rec.body(), "{\"status\":\"requested\",\"title\":\"Night Shift\"}\n");
  const auto adds = fakeSonarr.requests("POST", "/api/v3/series");
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_THAT(adds[0].body,
              AllOf(HasSubstr(R"("rootFolderPath":"/tv","qualityProfileId":4,"monitored":true,)"
                              R"("seasonFolder":true,"seasons":[{"seasonNumber":0,"monitored":true},)"
                              R"({"seasonNumber":1,"monitored":true},{"seasonNumber":2,"monitored":true}])"),
                    HasSubstr(R"("addOptions":{"searchForMissingEpisodes":true}})")));
  // Only the start of the poster address is compared; the type, id, title and year are checked in
  // full.
  EXPECT_THAT(records(), Contains(StartsWith("series:990001 Night Shift 2025 https://artworks")));
}

// Each case posts one body after arranging its fault and checks the status, the exact error body
// and how many ERROR lines were added. None of them may leave a record behind.
TEST_F(RequestCreateTest, RefusalsAndFailures) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string body;
    int status;
    std::string error;
    bool upstreamFailure = false;  // the handler's ERROR line and the request line's
  };
  const auto noop = [] {};
  // The order matters for the last case: it empties Sonarr's root folders and nothing in the loop
  // puts them back, so a later series case would run without them.
  const std::vector<Case> cases = {
      {"not JSON", noop, "{", 400, "malformed request body"},
      {"over 4 KiB", noop,
       R"({"mediaType":"movie","foreignId":900001,"title":")" + std::string(4100, 'x') + "\"}", 400,
       "malformed request body"},
      {"a foreign id of the wrong type", noop, R"({"mediaType":"movie","foreignId":"900001"})",
       400, "malformed request body"},
      {"no foreign id (tested before the type)", noop, R"({"mediaType":"Movie"})", 400,
       "foreignId is required"},
      {"a negative foreign id", noop, R"({"mediaType":"movie","foreignId":-4})", 400,
       "foreignId is required"},
      {"the type in another case", noop, R"({"mediaType":"Movie","foreignId":900001})", 400,
       "mediaType must be \"movie\" or \"series\""},
      {"an id no result carries", noop, R"({"mediaType":"movie","foreignId":123})", 404,
       "title was not found"},
      {"Radarr refuses the add", [&] {
         // The fault is limited to POST, so the lookup still succeeds and it is the add that gets
         // the 400.
         fakeRadarr.addFault({.method = "POST", .path = "/api/v3/movie", .status = 400,
                              .body = R"([{"errorMessage":"exists"}])"});
       },
       R"({"mediaType":"movie","foreignId":900001})", 409,
       "the title could not be added; it may already exist"},
      {"Radarr refuses the lookup", [&] {
         // The same 400 on the lookup gives the same 409 body, because both errors pass through
         // one writer.
         fakeRadarr.addFault({.path = "/api/v3/movie/lookup", .status = 400, .body = "bad term"});
       },
       R"({"mediaType":"movie","foreignId":900001})", 409,
       "the title could not be added; it may already exist"},
      {"Radarr's lookup fails", [&] {
         // A 500 is not a refusal of the title, so it becomes a 502 with the lookup's own message
         // and is logged as an error.
         fakeRadarr.addFault({.path = "/api/v3/movie/lookup", .status = 500, .body = "boom"});
       },
       R"({"mediaType":"movie","foreignId":900001})", 502, "movie lookup failed", true},
      {"Sonarr has no root folder", [&] { fakeSonarr.setRootFolders({}); },
       R"({"mediaType":"series","foreignId":990001})", 502, "could not request that series",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's Radarr fault, which could otherwise decide this case's result.
    fakeRadarr.clearFaults();
    c.arrange();
    // The log keeps growing across the cases, so each one is judged by the difference from this
    // count.
    const std::size_t errorsBefore = errorLines().size();
    auto rec = call("POST", "/v1/requests", c.body);
    EXPECT_EQ(rec.status(), c.status);
    EXPECT_EQ(rec.body(), testing::errorBody(c.error));
    // A 502 adds two ERROR lines, the handler's and the request's; the 4xx refusals add none,
    // including the 409 for a service's 400.
    EXPECT_EQ(errorLines().size(), errorsBefore + (c.upstreamFailure ? 2 : 0));
  }
  EXPECT_THAT(records(), IsEmpty());
  // Without a root folder the add fails before any series is posted to Sonarr.
  EXPECT_TRUE(fakeSonarr.requests("POST", "/api/v3/series").empty());
  // This line comes from the case with id 123: its body has no title and no match was found to
  // supply one, hence "unknown".
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN  media request failed"),
                                          HasSubstr("title=unknown"),
                                          HasSubstr("error=\"title was not found\""))));

  // A service that is not configured.
  withSonarr = false;
  // The flag takes effect only once the server is built again.
  rebuild();
  auto rec = call("POST", "/v1/requests", R"({"mediaType":"series","foreignId":990001})");
  EXPECT_EQ(rec.status(), 503);
  EXPECT_EQ(rec.body(), "{\"error\":\"series requests are not configured\"}\n");
  // Films still work without Sonarr, since requestFrom checks only the client it was given. The
  // last loop pass cleared Radarr's faults, so this add goes through.
  auto film = call("POST", "/v1/requests", R"({"mediaType":"movie","foreignId":900001})");
  EXPECT_EQ(film.status(), 201);
}

}  // namespace
}  // namespace halvo::api
