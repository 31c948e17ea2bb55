// GET /v1/requests/lookup against the stand-in Radarr and Sonarr.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/requests/test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using halvo::testing::FakeRadarrMovie;
using halvo::testing::FakeSonarrSeries;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class RequestLookupTest : public testing::FeatureTest {
 protected:
  void SetUp() override {
    FeatureTest::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it has to be
    // checked again before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    allow({"u-1"});
    fakeRadarr.clear();
    fakeSonarr.clear();
  }
  // Each candidate as "<type>:<id> <status> <label>[ lib][ mine][ added]".
  std::vector<std::string> summary(const std::string& body) {
    auto doc = platform::json::parse(body);
    EXPECT_TRUE(doc) << body;
    std::vector<std::string> out;
    const auto list = doc->root().find("candidates");
    // An answer without finds carries null instead of an array, which gives an empty summary.
    // Tests that care about the difference compare the body itself.
    if (!list || !list->isArray()) return out;
    for (const auto& c : list->elements()) {
      out.push_back(std::string(*c.find("mediaType")->asString()) + ":" +
                    std::to_string(*c.find("foreignId")->asInt64()) + " " +
                    std::string(*c.find("status")->asString()) + " " +
                    std::string(*c.find("statusLabel")->asString()) +
                    (*c.find("inLibrary")->asBool() ? " lib" : "") +
                    (*c.find("mine")->asBool() ? " mine" : "") +
                    (*c.find("alreadyAdded")->asBool() ? " added" : ""));
    }
    return out;
  }
};

// The expected order has three steps: titles equal to the term whatever their case, titles that
// begin with it, then titles that contain it later. Within a step films precede series, so series
// 801 follows both equal films yet comes before film 702.
TEST_F(RequestLookupTest, CandidatesCarryTheirStatusesInMatchOrder) {
  fakeRadarr.addMovie({.id = 1, .tmdbId = 701, .title = "Harbour", .status = "released"});
  fakeRadarr.addMovie({.id = 2, .tmdbId = 702, .title = "Harbour Nights", .status = "inCinemas"});
  fakeRadarr.addMovie({.id = 3, .tmdbId = 704, .title = "HARBOUR", .status = "released", .hasFile = true});
  // Has no usable TMDB id, so it is left out and takes none of Radarr's five places. Those go to
  // 701, 702, 704, 703 and 705.
  fakeRadarr.addLookupOnly({.tmdbId = 0, .title = "Harbour Without An Id"});
  fakeRadarr.addLookupOnly({.tmdbId = 703, .title = "The Harbour Master", .year = 2019});
  fakeRadarr.addLookupOnly({.tmdbId = 705, .title = "Harbour 5"});
  fakeRadarr.addLookupOnly({.tmdbId = 706, .title = "Harbour 6"});  // the sixth: dropped
  fakeSonarr.addSeries({.id = 1, .tvdbId = 801, .title = "harbour", .status = "upcoming"});
  fakeSonarr.addLookupOnly({.tvdbId = 802, .title = "Old Harbour"});
  libraryItem("emby-801", "Series", "Tvdb", 801);
  libraryItem("emby-film", "Movie", "Tvdb", 701);  // another provider's id: not this film
  // Written straight to the store, so Radarr has not added the film. That is why 703 shows "mine"
  // without "added".
  ASSERT_TRUE(store->SaveMediaRequest(ctx, "u-1", {.MediaType = "movie", .ForeignID = 703,
                                                   .Title = "The Harbour Master"}));

  // The encoded spaces around the term must be gone before the services are asked; the raw queries
  // checked at the end show it.
  auto rec = call("GET", "/v1/requests/lookup?q=%20Harbour%20");
  ASSERT_EQ(rec.status(), 200) << rec.body();
  const std::vector<std::string> want = {
      "movie:701 processing Processing added",      // equal to the term; Radarr's first
      "movie:704 available Available added",        // a file counts as available
      "series:801 available Available lib added",   // in the library though Sonarr says upcoming
      "movie:702 pending Pending added",            // begins with it; in cinemas: not released
      "movie:705 requestable Request",
      "movie:703 requested Requested mine",         // contains it further on; asked for
      "series:802 requestable Request",
  };
  EXPECT_EQ(summary(rec.body()), want);
  // Pins the order of the fields and those that summary leaves out, such as the year, the poster
  // address and "released".
  EXPECT_THAT(rec.body(),
              HasSubstr(R"({"mediaType":"movie","foreignId":703,"title":"The Harbour Master",)"
                        R"("year":2019,"overview":"","posterUrl":"https://image.tmdb.org/t/p/)"
                        R"(original/703-poster.jpg","alreadyAdded":false,"inLibrary":false,)"
                        R"("status":"requested","statusLabel":"Requested","mine":true,)"
                        R"("released":false})"));
  EXPECT_EQ(fakeRadarr.requests("GET", "/api/v3/movie/lookup").at(0).rawQuery, "term=Harbour");
  EXPECT_EQ(fakeSonarr.requests("GET", "/api/v3/series/lookup").at(0).rawQuery, "term=Harbour");
}

TEST_F(RequestLookupTest, QueryLengthIsCountedInBytes) {
  struct Case {
    std::string q;
    int status;
  };
  // The values go into the address as they stand, so they are written percent-encoded and counted
  // once decoded. "%20a%20" decodes to three bytes but trims to one, and 160 and 161 sit on either
  // side of the upper limit.
  const std::vector<Case> cases = {
      {"a", 400}, {"%20a%20", 400}, {std::string(161, 'a'), 400}, {std::string(160, 'a'), 200},
      {"%C3%A9", 200},  // one character of two bytes
      {"", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.q);
    auto rec = call("GET", "/v1/requests/lookup?q=" + c.q);
    EXPECT_EQ(rec.status(), c.status);
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), "{\"error\":\"query must be between 2 and 160 characters\"}\n");
    }
  }
}

TEST_F(RequestLookupTest, ServicesThatFailOrAreAbsent) {
  fakeRadarr.addLookupOnly({.tmdbId = 710, .title = "Copper"});
  fakeSonarr.addLookupOnly({.tvdbId = 810, .title = "Copper Coast"});

  // One side failing leaves the other.
  fakeSonarr.addFault({.path = "/api/v3/series/lookup", .status = 503, .body = "down"});
  auto one = call("GET", "/v1/requests/lookup?q=copper");
  ASSERT_EQ(one.status(), 200);
  EXPECT_EQ(summary(one.body()), std::vector<std::string>{"movie:710 requestable Request"});
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN  Sonarr request lookup failed"),
                                          HasSubstr("sonarr: status 503: down"))));

  // Nothing found is an empty answer...
  auto none = call("GET", "/v1/requests/lookup?q=nothing%20like%20it");
  ASSERT_EQ(none.status(), 200);
  // Compared as text because summary would give the same empty list for null and for [].
  EXPECT_EQ(none.body(), "{\"candidates\":null}\n");

  // ...but every service failing is not.
  fakeRadarr.addFault({.path = "/api/v3/movie/lookup", .status = 500, .body = "boom"});
  fakeSonarr.addFault({.path = "/api/v3/series/lookup", .status = 500, .body = "boom"});
  auto both = call("GET", "/v1/requests/lookup?q=copper");
  // The answer is 502 with the route's own message; the services' "boom" does not reach the
  // viewer.
  EXPECT_EQ(both.status(), 502);
  EXPECT_EQ(both.body(), "{\"error\":\"title lookup failed\"}\n");

  // Only Radarr: films only.
  withSonarr = false;
  rebuild();
  auto films = call("GET", "/v1/requests/lookup?q=copper");
  ASSERT_EQ(films.status(), 200);
  EXPECT_EQ(summary(films.body()), std::vector<std::string>{"movie:710 requestable Request"});
}

// None of these films has a file, so the Radarr status alone decides: "inCinemas" and "announced"
// give pending, while "tba" counts as released enough to be processing. The three titles match
// "rule" equally well and stay in the order Radarr gave them, not in alphabetical order, which
// would put Three before Two.
TEST_F(RequestLookupTest, ReleaseRulesDecideProcessingAndPending) {
  fakeRadarr.addMovie({.id = 1, .tmdbId = 721, .title = "Rule One", .status = "inCinemas"});
  fakeRadarr.addMovie({.id = 2, .tmdbId = 722, .title = "Rule Two", .status = "tba"});
  fakeRadarr.addMovie({.id = 3, .tmdbId = 723, .title = "Rule Three", .status = "announced"});
  auto rec = call("GET", "/v1/requests/lookup?q=rule");
  ASSERT_EQ(rec.status(), 200);
  EXPECT_EQ(summary(rec.body()),
            (std::vector<std::string>{"movie:721 pending Pending added",
                                      "movie:722 processing Processing added",
                                      "movie:723 pending Pending added"}));
  EXPECT_THAT(errorLines(), IsEmpty());
}

}  // namespace
}  // namespace halvo::api
