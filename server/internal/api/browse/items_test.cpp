// The item page and the viewer's flags, against the stand-in Emby and Redis.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "api/browse/test_support.h"
#include "api/served_test_support.h"
#include "testing/fake_emby.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each test starts with "alice" signed in as tok-1, the viewer whose Emby id the paths below are
// built from.
class Items : public testing::BrowseTest {
 protected:
  std::string movie() { return fakeEmby.ids("Movie").at(0); }
  // The path the gateway is expected to call on Emby for this viewer's item; the hide test appends
  // its own suffix to it.
  std::string itemPath(std::string_view id) {
    return "/Users/" + viewer.EmbyUserID + "/Items/" + std::string(id);
  }
};

TEST_F(Items, DetailsMissThenHitAndEachViewerApart) {
  const std::string id = movie();
  auto first = get("/v1/items/" + id);
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_THAT(first.body(), HasSubstr("\"Id\":\"" + id + "\""));
  auto second = get("/v1/items/" + id);
  EXPECT_EQ(second.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(second.body(), first.body());
  // What is stored is byte for byte what the client got, so a hit needs no further work on the
  // page.
  EXPECT_EQ(cachedPage("item:v5:" + id), first.body());

  auto calls = fakeEmby.requests("GET", itemPath(id));
  // Two requests reached the gateway but only one reached Emby, which confirms that the second was
  // really served from the cache.
  ASSERT_EQ(calls.size(), 1u);
  // Written out here instead of shared with items.cpp, so a change to the list there fails this
  // test until both agree.
  EXPECT_EQ(calls[0].query.get("Fields"),
            "Overview,Genres,MediaStreams,People,ProductionYear,OfficialRating,CommunityRating,"
            "RunTimeTicks,SeriesId,SeriesName,Status,ParentIndexNumber,IndexNumber,"
            "PrimaryImageAspectRatio,CollectionName");

  // Bob is a different Emby user. His first request for the same item must miss although Alice's
  // page is already stored.
  signIn(viewerSession("tok-bob", "bob", "dev-9"));
  EXPECT_EQ(get("/v1/items/" + id, "tok-bob").sentHeader().get("X-Halvo-Cache"), "miss");
}

TEST_F(Items, AnUnknownItemIsNotFoundAndNotCached) {
  auto rec = get("/v1/items/no-such-item");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"not found on the emby server\"}\n");
  // cachedPage gives an empty string when nothing is stored, so the 404 left no entry behind.
  EXPECT_EQ(cachedPage("item:v5:no-such-item"), "");
}

TEST_F(Items, EpisodesOfASeriesInEmbysOrder) {
  const std::string series = fakeEmby.ids("Series").at(0);
  auto first = get("/v1/items/" + series + "/episodes");
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_THAT(first.body(), StartsWith(R"({"items":[{)"));
  // Shows that the page is rebuilt from the items alone and is not Emby's answer passed through.
  EXPECT_THAT(first.body(), Not(HasSubstr("TotalRecordCount")));
  EXPECT_EQ(get("/v1/items/" + series + "/episodes").sentHeader().get("X-Halvo-Cache"), "hit");
  auto calls = fakeEmby.requests("GET", "/Shows/" + series + "/Episodes");
  // The second request, made two lines up, was a hit and added no call.
  ASSERT_EQ(calls.size(), 1u);
  const auto& q = calls[0].query;
  EXPECT_EQ(q.get("UserId"), viewer.EmbyUserID);
  EXPECT_EQ(q.get("Fields"),
            "Overview,RunTimeTicks,SeriesName,PremiereDate,PrimaryImageAspectRatio");
  EXPECT_EQ(q.get("EnableImageTypes"), "Primary,Thumb,Backdrop");
  EXPECT_EQ(q.get("Limit"), "1000");
}

TEST_F(Items, TrailerIsTheFirstLocalOneOrNone) {
  std::string withTrailer;
  std::string without;
  for (const auto& id : fakeEmby.ids("Movie")) {
    const auto json = fakeEmby.itemJSON(id).value_or("");
    // An item counts as having a trailer unless its JSON says "LocalTrailerCount":0. A wrong guess
    // would show below as a 404 where 200 is expected.
    const bool has = json.find("\"LocalTrailerCount\":0") == std::string::npos;
    if (has && withTrailer.empty()) withTrailer = id;
    if (!has && without.empty()) without = id;
  }
  ASSERT_FALSE(withTrailer.empty());
  ASSERT_FALSE(without.empty());
  auto rec = get("/v1/items/" + withTrailer + "/trailer");
  EXPECT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr("\"Type\":\"Trailer\""));
  // Without the cache header it is clear that the trailer did not go through the page cache.
  EXPECT_FALSE(rec.sentHeader().has("X-Halvo-Cache"));

  rec = get("/v1/items/" + without + "/trailer");
  EXPECT_EQ(rec.code(), 404);
  EXPECT_EQ(rec.body(), "{\"error\":\"no trailer available\"}\n");
}

TEST_F(Items, FavouriteReachesEmbyAndClearsTheViewersPagesOnly) {
  const std::string id = movie();
  get("/v1/items/" + id);
  // Without this check the empty page expected after the change could also mean that nothing had
  // ever been stored.
  ASSERT_FALSE(cachedPage("item:v5:" + id).empty());
  // This entry is keyed by the same viewer but is not a page, so it shows how far the clearing
  // reaches.
  const std::string rows = cache::RecommendationsKey(viewer.EmbyUserID);
  ASSERT_TRUE(cache->Set(ctx, rows, "[]", std::chrono::minutes(1)));
  signIn(viewerSession("tok-bob", "bob", "dev-9"));
  get("/v1/items/" + id, "tok-bob");

  auto rec = request("POST", "/v1/items/" + id + "/favorite", R"({"value":true})");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr("\"IsFavorite\":true"));
  EXPECT_TRUE(fakeEmby.userData("alice", id).favorite);
  EXPECT_EQ(cachedPage("item:v5:" + id), "");
  EXPECT_EQ(get("/v1/items/" + id).sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_TRUE(cache->Get(ctx, rows).has_value());  // recommendation rows are not pages
  // Bob's page was stored before Alice's change and must survive it.
  EXPECT_EQ(get("/v1/items/" + id, "tok-bob").sentHeader().get("X-Halvo-Cache"), "hit");
}

TEST_F(Items, FlagBodies) {
  const std::string id = movie();
  const std::string favPath = "/Users/" + viewer.EmbyUserID + "/FavoriteItems/" + id;
  struct Case {
    std::string body;
    int status;
    std::string_view embyMethod;  // empty: Emby is not called
  };
  // The limit counts only up to the end of the first value. {"value":true} ends at byte 14, so
  // 5000 spaces after it do no harm, though the body is 5014 bytes long. In the last row the
  // padding lies inside the object, which therefore does not end within 4096 bytes and is refused.
  const Case cases[] = {
      {R"({"value":true,"other":"x"})", 200, "POST"},
      {R"({"Value":false})", 200, "DELETE"},
      {"{}", 200, "DELETE"},
      {"null", 200, "DELETE"},
      {R"({"value":true} trailing text)", 200, "POST"},
      // Whatever follows the first value is not read, past the cap too.
      {R"({"value":true})" + std::string(5000, ' '), 200, "POST"},
      {R"({"value":"true"})", 400, ""},
      {"", 400, ""},
      {"[true]", 400, ""},
      {R"({"value":true,"pad":")" + std::string(5000, 'x') + R"("})", 400, ""},
  };
  for (const Case& c : cases) {
    // Each row must count only its own calls to Emby.
    fakeEmby.clearRequests();
    auto rec = request("POST", "/v1/items/" + id + "/favorite", c.body);
    EXPECT_EQ(rec.code(), c.status) << c.body;
    auto post = fakeEmby.requests("POST", favPath);
    auto del = fakeEmby.requests("DELETE", favPath);
    if (c.embyMethod.empty()) {
      EXPECT_EQ(rec.body(), "{\"error\":\"malformed request body\"}\n") << c.body;
      EXPECT_TRUE(post.empty() && del.empty()) << c.body;
    } else {
      // A true value is a POST to Emby's favourite path and a false one a DELETE on the same path,
      // so the method shows which value was decoded.
      EXPECT_EQ((c.embyMethod == "POST" ? post : del).size(), 1u) << c.body;
    }
  }
}

// Over a real engine, a flag whose first value ends within the route's 4096 bytes is served
// however long the client says its body is: the engine hands the route what it reads and never
// waits for the rest (which this client never sends), and closes the connection after the answer.
TEST_F(Items, AFlagWithinTheCapIsServedWhateverTheBodyRunsOnTo) {
  const std::string id = movie();
  testing::Served http(withDoors({.bodyTimeout = std::chrono::seconds(0)}), routes());
  const std::string body = R"({"value":true})" + std::string(5000, ' ');
  // The header promises 5014 + 100000 = 105014 bytes while only 5014 are sent. A server that
  // waited for the full body would never get to the answer.
  const int fd = http.send(fmt::format(
      "POST /v1/items/{}/favorite HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer tok-1\r\n"
      "X-Halvo-Version: 1.2.0\r\nX-Halvo-Protocol: 1\r\nContent-Length: {}\r\n\r\n{}",
      id, body.size() + 100000, body));
  const std::string answer = testing::Served::readAll(fd);
  ::close(fd);
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
  // The connection cannot be used again, because the unread rest of the body would be taken for
  // the start of the next request.
  EXPECT_THAT(answer, HasSubstr("\r\nConnection: close\r\n"));
  EXPECT_THAT(answer, HasSubstr("\"IsFavorite\":true"));
  EXPECT_TRUE(fakeEmby.userData("alice", id).favorite);
}

TEST_F(Items, PlayedAndHideReachEmbyAndAFailureLeavesTheCache) {
  const std::string id = movie();
  EXPECT_EQ(request("POST", "/v1/items/" + id + "/played", R"({"value":true})").code(), 200);
  EXPECT_TRUE(fakeEmby.userData("alice", id).played);

  get("/v1/items/" + id);
  // Fails only the call for this item's watched flag, so the hide request further down still gets
  // through.
  fakeEmby.addFault({.path = "/Users/" + viewer.EmbyUserID + "/PlayedItems/" + id, .status = 500});
  auto failed = request("POST", "/v1/items/" + id + "/played", R"({"value":false})");
  EXPECT_EQ(failed.code(), 502);
  EXPECT_EQ(failed.body(), "{\"error\":\"could not update the item\"}\n");
  // Emby refused the change, so the stored page is still right and must stay.
  EXPECT_FALSE(cachedPage("item:v5:" + id).empty());
  // This one succeeds in spite of the variable's name, and it clears the page that the failed
  // request left in place.
  failed = request("POST", "/v1/items/" + id + "/hide-from-resume");
  EXPECT_EQ(failed.code(), 200);
  EXPECT_EQ(cachedPage("item:v5:" + id), "");

  get("/v1/items/" + id);
  // Limited to POST under the user's paths, which covers the hide call.
  fakeEmby.addFault({.method = "POST", .path = "/Users/*", .status = 500});
  failed = request("POST", "/v1/items/" + id + "/hide-from-resume");
  EXPECT_EQ(failed.code(), 502);
  EXPECT_EQ(failed.body(), "{\"error\":\"could not remove the item from Continue Watching\"}\n");
  EXPECT_FALSE(cachedPage("item:v5:" + id).empty());
  auto hides = fakeEmby.requests("POST", itemPath(id) + "/HideFromResume");
  // Guards the call to back() below, which is undefined on an empty list.
  ASSERT_FALSE(hides.empty());
  EXPECT_EQ(hides.back().query.get("Hide"), "true");
}

}  // namespace
}  // namespace halvo::api
