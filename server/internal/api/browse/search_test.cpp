// Search and the search history, against the stand-in Emby, PostgreSQL and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/browse/browse.h"
#include "api/browse/test_support.h"
#include "store/store.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class Search : public testing::BrowseTest {
 protected:
  // Recording happens in the background after the answer is sent, so the wait comes first; without
  // it a test could read the table before the row is in. The read covers the viewer's last hour
  // and at most 100 texts. A failed read marks the test as failed and gives an empty list, so a
  // test expecting no history still fails.
  std::vector<std::string> history() {
    gateway->waitBackground();
    auto r = store->RecentSearches(ctx, viewer.EmbyUserID,
                                   platform::Time::now().add(-std::chrono::hours(1)), 100);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<std::string>{};
  }
};

TEST_F(Search, MissThenHitWithTheSameBytesAndOneEmbyCall) {
  auto first = get("/v1/search?q=the");
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_EQ(first.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_THAT(first.body(), StartsWith(R"({"items":[{")"));

  gateway->waitBackground();  // the first recording is in before the repeat comes
  auto second = get("/v1/search?q=the");
  EXPECT_EQ(second.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(second.body(), first.body());

  // Two requests but one listing: the second answer was made without asking Emby. The assertion on
  // the size must stop the test, since the lines below index the first entry.
  const auto calls = listings();
  ASSERT_EQ(calls.size(), 1u);
  const auto& q = calls[0].query;
  EXPECT_EQ(q.get("SearchTerm"), "the");
  EXPECT_EQ(q.get("IncludeItemTypes"), "Movie,Series,Episode");
  EXPECT_EQ(q.get("Recursive"), "true");
  EXPECT_EQ(q.get("Limit"), "40");
  EXPECT_EQ(q.get("Fields"),
            "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
            "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio");
  EXPECT_EQ(q.get("ImageTypeLimit"), "1");
  EXPECT_EQ(q.get("EnableImages"), "true");
  EXPECT_EQ(q.get("EnableImageTypes"), "Backdrop,Primary,Logo");
  EXPECT_EQ(q.get("EnableTotalRecordCount"), "false");
  EXPECT_EQ(q.get("EnableUserData"), "true");
  EXPECT_EQ(calls[0].token(), viewer.EmbyToken);
  // The key is made of the effective limit (40 when none is given), the text and the device. The
  // device part is what keeps dev-2 from finding this page further down.
  EXPECT_FALSE(cachedPage("search:40:the:ddev-1").empty());

  // Answered from the cache, and still remembered (the repeat within 30 s stored once).
  EXPECT_THAT(history(), ElementsAre("the"));

  // Another television of the same viewer keeps search answers of its own.
  signIn(viewerSession("tok-2", "alice", "dev-2"));
  // Same viewer and same text, but the session's device is dev-2, so the key ends differently and
  // the lookup misses.
  EXPECT_EQ(get("/v1/search?q=the", "tok-2").sentHeader().get("X-Halvo-Cache"), "miss");
}

TEST_F(Search, TextsUnderTwoBytesAreNotSearched) {
  auto rec = get("/v1/search?q=a");
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(), "{\"items\":[]}\n");
  EXPECT_FALSE(rec.sentHeader().has("X-Halvo-Cache"));
  EXPECT_EQ(get("/v1/search").body(), "{\"items\":[]}\n");
  // Checked before the accented search below, so it covers both the one-byte text and the request
  // without any q.
  EXPECT_THAT(listings(), IsEmpty());

  // One letter of two bytes is searched, but is too short for the history.
  auto accented = get("/v1/search?q=%C3%A9");
  EXPECT_EQ(accented.sentHeader().get("X-Halvo-Cache"), "miss");
  ASSERT_EQ(listings().size(), 1u);
  // The threshold counts bytes: %C3%A9 decodes to the two bytes of é and passes, where the single
  // byte of "a" does not.
  EXPECT_EQ(listings()[0].query.get("SearchTerm"), "\xC3\xA9");
  EXPECT_THAT(history(), IsEmpty());
}

TEST_F(Search, TheTextGoesToEmbyAndTheKeyAsTypedAndToTheHistoryTrimmed) {
  get("/v1/search?q=+Alien+&limit=7");
  ASSERT_EQ(listings().size(), 1u);
  // Each + in the query string decodes to a space, and both spaces reach Emby and the cache key.
  // Only the history sees the text trimmed.
  EXPECT_EQ(listings()[0].query.get("SearchTerm"), " Alien ");
  EXPECT_FALSE(cachedPage("search:7: Alien :ddev-1").empty());
  EXPECT_THAT(history(), ElementsAre("Alien"));
  // Another letter case is another page.
  EXPECT_EQ(get("/v1/search?q=+alien+&limit=7").sentHeader().get("X-Halvo-Cache"), "miss");
}

// Zero, negative and unreadable limits fall back to 40, and larger ones are cut to 100. The key
// carries the limit after this step, so 0 and -3 would share a page for the same text.
TEST_F(Search, TheEffectiveLimitGoesToEmbyAndTheKey) {
  struct Case {
    std::string_view given;
    std::string_view effective;
  };
  for (const Case& c : {Case{"0", "40"}, Case{"-3", "40"}, Case{"many", "40"}, Case{"500", "100"},
                        Case{"100", "100"}, Case{"12", "12"}}) {
    // Each case must produce exactly one listing, so earlier ones are dropped. The given limit is
    // also put into the text: "500" and "100" both end at limit 100, and with one common text the
    // second would be a cache hit that never reaches Emby.
    fakeEmby.clearRequests();
    get("/v1/search?q=xx" + std::string(c.given) + "&limit=" + std::string(c.given));
    ASSERT_EQ(listings().size(), 1u) << c.given;
    EXPECT_EQ(listings()[0].query.get("Limit"), c.effective) << c.given;
    EXPECT_FALSE(
        cachedPage("search:" + std::string(c.effective) + ":xx" + std::string(c.given) + ":ddev-1")
            .empty())
        << c.given;
  }
}

TEST_F(Search, AnEmbyFailureIsMappedAndNothingIsCached) {
  fakeEmby.addFault({.path = "/Users/*", .status = 500, .body = "boom"});
  auto rec = get("/v1/search?q=dune");
  EXPECT_EQ(rec.code(), 502);
  EXPECT_EQ(rec.body(), "{\"error\":\"search failed\"}\n");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("ERROR"), HasSubstr("search failed"))));
  // An empty page here means the failure was not stored, so the next request for the same text
  // asks Emby again.
  EXPECT_EQ(cachedPage("search:40:dune:ddev-1"), "");

  // The same text now meets a 401, which gets a message of its own instead of the general "search
  // failed".
  fakeEmby.addFault({.path = "/Users/*", .status = 401});
  EXPECT_EQ(get("/v1/search?q=dune").body(), "{\"error\":\"emby rejected the session\"}\n");
}

TEST_F(Search, RecordingExplicitlyChecksTheBodyAndTheLength) {
  struct Case {
    std::string body;
    int status;
    std::string_view error;
  };
  // The bounds are 2 and 200 after trimming: 200 passes and 201 does not, and " a " shrinks to one
  // letter. Here letters count, not bytes, so "é" is too short. The text of 3000 gets the message
  // for a malformed request, not the one about length.
  const std::string exactly200(200, 'x');
  const Case cases[] = {
      {R"({"query":"  Dune  ","other":1})", 204, ""},
      {R"({"QUERY":"matrix"})", 204, ""},
      {R"({"query":")" + exactly200 + R"("})", 204, ""},
      {R"({"query":" a "})", 400, "search query length is invalid"},
      {R"({"query":")" + std::string(201, 'x') + R"("})", 400, "search query length is invalid"},
      {R"({"query":"é"})", 400, "search query length is invalid"},
      {"", 400, "invalid search history request"},
      {"{", 400, "invalid search history request"},
      {R"({"query":5})", 400, "invalid search history request"},
      {R"({"query":")" + std::string(3000, 'x') + R"("})", 400, "invalid search history request"},
  };
  for (const Case& c : cases) {
    auto rec = request("POST", "/v1/search/history", c.body);
    EXPECT_EQ(rec.code(), c.status) << c.body;
    if (c.status == 204) {
      EXPECT_EQ(rec.body(), "") << c.body;
    } else {
      EXPECT_EQ(rec.body(), "{\"error\":\"" + std::string(c.error) + "\"}\n") << c.body;
    }
  }
  // Newest first, so the three accepted texts come back in reverse order of the table, and the
  // refused ones left nothing behind.
  EXPECT_THAT(history(), ElementsAre(exactly200, "matrix", "Dune"));
}

TEST_F(Search, RecentSearchesAreTheLastTenDistinctTexts) {
  EXPECT_EQ(get("/v1/search/history").body(), "{\"queries\":[]}\n");
  // Row i is dated 100 - i minutes ago, so "query 0" is the oldest at 100 minutes and "query 11"
  // the newest at 89.
  for (int i = 0; i < 12; ++i) {
    exec(
        "INSERT INTO search_history (emby_user_id, query, occurred_at) "
        "VALUES ($1, $2, now() - make_interval(mins => $3))",
        {viewer.EmbyUserID, "query " + std::to_string(i), 100 - i});
  }
  // "QUERY 11" differs from "query 11" only in letter case and is newer, so the two count as one
  // text, shown in the newer spelling.
  exec(
      "INSERT INTO search_history (emby_user_id, query, occurred_at) "
      "VALUES ($1, 'QUERY 11', now()), ($1, 'ancient', now() - interval '721 hours')",
      {viewer.EmbyUserID});
  auto rec = get("/v1/search/history");
  EXPECT_EQ(rec.code(), 200);
  // QUERY 11 and query 10 down to query 2 make ten, which pushes out query 1 and query 0.
  EXPECT_EQ(rec.body(),
            R"({"queries":["QUERY 11","query 10","query 9","query 8","query 7","query 6",)"
            R"("query 5","query 4","query 3","query 2"]})"
            "\n");
}

TEST(RecentRecordings, OnlyTheSameViewersSameTextWithinThirtySeconds) {
  using Clock = browse::RecentRecordings::Clock;
  // The moment is passed in by the caller, so the window is tested without sleeping.
  browse::RecentRecordings recent;
  const auto t0 = Clock::now();
  EXPECT_FALSE(recent.fresh("u1", "Dune", t0));
  // Asking with fresh() does not record anything; only remember() starts the window. It is open at
  // 29 seconds and already closed at exactly 30.
  recent.remember("u1", "Dune", t0);
  EXPECT_TRUE(recent.fresh("u1", "Dune", t0 + std::chrono::seconds(29)));
  EXPECT_FALSE(recent.fresh("u1", "Dune", t0 + std::chrono::seconds(30)));
  // Another letter case is left to the store's own rule; another viewer is apart.
  EXPECT_FALSE(recent.fresh("u1", "dune", t0));
  EXPECT_FALSE(recent.fresh("u2", "Dune", t0));
  EXPECT_FALSE(recent.fresh("u1\0Du", "ne", t0));
}

TEST_F(Search, ARepeatWithinThirtySecondsIsNotSentToTheStore) {
  get("/v1/search?q=Dune");
  EXPECT_THAT(history(), ElementsAre("Dune"));
  // With the table emptied, a repeat that reached the store would show up as a new row. The empty
  // history therefore proves that the gateway's own memory held it back, not a rule of the store.
  exec("TRUNCATE search_history");
  get("/v1/search?q=Dune");
  EXPECT_THAT(history(), IsEmpty());
  get("/v1/search?q=DUNE");  // another letter case goes to the store, which decides
  EXPECT_THAT(history(), ElementsAre("DUNE"));
}

}  // namespace
}  // namespace halvo::api
