// The person page, against the stand-in Emby and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/browse/test_support.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Checks the two person pages through their routes: the query sent to Emby, the answer, and what
// is left in the cache. The tests ask for a page twice and then count the requests the fake Emby
// recorded, which shows whether the second answer came from the cache. They also separate an empty
// filmography, which is a page worth keeping, from an unknown person, which is an error and is not
// kept.
class People : public testing::BrowseTest {};

TEST_F(People, PersonAndFilmographyMissThenHit) {
  const std::string person = fakeEmby.ids("Person").at(0);
  auto first = get("/v1/people/" + person);
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_THAT(first.body(), HasSubstr("\"Type\":\"Person\""));
  EXPECT_EQ(get("/v1/people/" + person).body(), first.body());
  EXPECT_EQ(cachedPage("person:v1:" + person), first.body());
  auto calls = fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items/" + person);
  // Two gets and one recorded request: the second answer did not reach Emby.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].query.get("Fields"), "Overview,Genres,PrimaryImageAspectRatio");

  auto films = get("/v1/people/" + person + "/filmography");
  ASSERT_EQ(films.code(), 200) << films.body();
  EXPECT_THAT(films.body(), StartsWith(R"({"items":[{)"));
  EXPECT_EQ(get("/v1/people/" + person + "/filmography").sentHeader().get("X-Halvo-Cache"), "hit");
  const auto listing = listings();
  // The same holds for the filmography, whose listing is a separate Emby query with its own cache
  // entry.
  ASSERT_EQ(listing.size(), 1u);
  const auto& q = listing[0].query;
  EXPECT_EQ(q.get("PersonIds"), person);
  EXPECT_EQ(q.get("IncludeItemTypes"), "Movie,Series");
  EXPECT_EQ(q.get("SortBy"), "ProductionYear,SortName");
  EXPECT_EQ(q.get("SortOrder"), "Descending");
  EXPECT_EQ(q.get("Limit"), "60");
  EXPECT_EQ(q.get("EnableImageTypes"), "Primary");
}

TEST_F(People, ACreditlessPersonHasAnEmptyCachedFilmography) {
  // Emby answers 200 with no items here, so the builder succeeds with an empty list.
  fakeEmby.addFault({.path = "/Users/*",
                     .status = 200,
                     .body = R"({"Items":[],"TotalRecordCount":0})",
                     .contentType = "application/json"});
  auto rec = get("/v1/people/nobody/filmography");
  EXPECT_EQ(rec.body(), R"({"items":[]})");
  EXPECT_EQ(cachedPage("person-filmography:v1:nobody"), R"({"items":[]})");
}

TEST_F(People, AnUnknownPersonIsNotFoundAndNotCached) {
  auto rec = get("/v1/people/nobody");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"not found on the emby server\"}\n");
  // The builder returned no page after Emby's 404, so serveObjectPage never reached the cache
  // write.
  EXPECT_EQ(cachedPage("person:v1:nobody"), "");
}

}  // namespace
}  // namespace halvo::api
