// The related-titles shelf against the stand-in Emby, the imported library, Redis and the
// recommendation engine over its real sources.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/browse/test_support.h"
#include "api/engine_test_support.h"
#include "platform/json/json.h"
#include "testing/fake_emby.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;

namespace json = platform::json;

// Runs the related-titles route with a real engine over an imported library and a fake Emby, and
// checks who may see which titles, what is cached and for how long. SetUp builds the engine first
// and then rebuilds the server, so that deps() can hand the engine over. The tests read three
// traces of a request: the answer parsed by shelf(), the requests Emby recorded, and the page with
// its remaining life in Redis. Tests that ask for one item twice must drop the viewer's cached
// pages in between, or the second answer is the first one again.
class Related : public testing::BrowseTest {
 protected:
  void SetUp() override {
    BrowseTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so it has to be
    // checked here before its members are used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The library starts empty for each test; CASCADE also empties the tables that refer to these
    // two.
    exec("TRUNCATE library_items, sync_runs CASCADE");
    ASSERT_NO_FATAL_FAILURE(recs.build(ctx, *embyClient, *store, fakeEmby, log.logger()));
    // The engine did not exist when the base class set up, so the server is built again with it.
    rebuild();
    // Requests made during the setup are dropped, so that the tests count only their own.
    fakeEmby.clearRequests();
  }
  Deps deps() override {
    Deps d = BrowseTest::deps();
    // Without an engine the base dependencies stay as they are, which lets deps() be called before
    // recs.build has run.
    if (recs.engine) d.Recommender = &*recs.engine;
    return d;
  }

  std::string movie(std::size_t i = 0) { return fakeEmby.ids("Movie").at(i); }
  std::string itemPath(std::string_view id) {
    return "/Users/" + viewer.EmbyUserID + "/Items/" + std::string(id);
  }
  // The requests of the viewer's permission check (item listings by id).
  std::vector<halvo::testing::RecordedRequest> permissionChecks() {
    std::vector<halvo::testing::RecordedRequest> out;
    for (auto& r : listings()) {
      // Other listings may be recorded as well; the permission check is told apart by its Ids
      // parameter, which visibleItemIDs sets.
      if (!r.query.get("Ids").empty()) out.push_back(std::move(r));
    }
    return out;
  }
  // The answer's reasons and item ids.
  struct Shelf {
    std::vector<std::string> reasons;
    std::vector<std::string> ids;
  };
  static Shelf shelf(const std::string& body) {
    Shelf s;
    auto doc = json::parse(body);
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value; a body that does not parse gives an empty shelf.
    EXPECT_TRUE(doc.has_value()) << body;
    if (!doc) return s;
    for (const auto& r : doc->root().find("reasons")->elements())
      s.reasons.emplace_back(*r.asString());
    for (const auto& item : doc->root().find("items")->elements())
      s.ids.emplace_back(*item.find("Id")->asString());
    return s;
  }
  // The page is named without its viewer, as in "related:v2:" and the item id; UserKey adds the
  // viewer as the handler does.
  std::int64_t ttlSeconds(std::string_view page) {
    const std::string key = cache::UserKey(viewer.EmbyUserID, page);
    auto r = redis->client().command(ctx, {"TTL", key});
    // Redis itself answers -1 for a key without expiry and -2 for a missing one, so -100 marks a
    // failed command. All three are below zero, which is why an upper bound alone would not prove
    // that the page is there.
    return r ? r->integer : -100;
  }

  testing::EngineOverLibrary recs;
};

TEST_F(Related, ReasonsAndTitlesMissThenHit) {
  const std::string id = movie();
  auto first = get("/v1/items/" + id + "/related");
  ASSERT_EQ(first.code(), 200) << first.body();
  EXPECT_EQ(first.sentHeader().get("X-Halvo-Cache"), "miss");
  EXPECT_THAT(first.body(), StartsWith(R"({"reasons":[)"));
  const Shelf s = shelf(first.body());
  EXPECT_THAT(s.reasons, AllOf(Not(IsEmpty()), ::testing::SizeIs(::testing::Le(3u))));
  // At most 12 titles, the limit handleRelated passes to the engine.
  EXPECT_THAT(s.ids, AllOf(Not(IsEmpty()), SizeIs(::testing::Le(12u))));
  EXPECT_THAT(s.ids, Not(Contains(id)));

  auto subject = fakeEmby.requests("GET", itemPath(id));
  ASSERT_EQ(subject.size(), 1u);
  EXPECT_EQ(subject[0].query.get("Fields"),
            "Overview,Genres,MediaStreams,People,ProductionYear,OfficialRating,CommunityRating,"
            "RunTimeTicks,SeriesId,SeriesName,Status,ParentIndexNumber,IndexNumber,"
            "PrimaryImageAspectRatio,CollectionName,Studios");
  auto checks = permissionChecks();
  // Up to 12 ids fit in one batch of 100, so a single listing covers the shelf.
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].query.get("IncludeItemTypes"), "Movie,Series");
  EXPECT_EQ(checks[0].query.get("Recursive"), "true");
  // The check must carry the viewer's own token: a listing made with wider access would return
  // titles this viewer may not see.
  EXPECT_EQ(checks[0].token(), viewer.EmbyToken);

  fakeEmby.clearRequests();
  auto second = get("/v1/items/" + id + "/related");
  EXPECT_EQ(second.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(second.body(), first.body());
  // The hit skips the subject, the engine and the permission check alike, so Emby sees no request
  // at all.
  EXPECT_THAT(fakeEmby.requests(), IsEmpty());
  EXPECT_EQ(cachedPage("related:v2:" + id), first.body());
  // More than 60 seconds shows that the shelf got the item lifetime and not the short one for
  // empty shelves.
  EXPECT_GT(ttlSeconds("related:v2:" + id), 60);
}

TEST_F(Related, OnlyTitlesTheViewerMaySee) {
  // Without Emby's similar titles the engine offers library titles of the subject's genres:
  // the imported library holds every title of the household.
  const std::string id = movie();
  fakeEmby.addFault({.path = "/Items/" + id + "/Similar", .times = 0, .status = 500});
  const Shelf before = shelf(get("/v1/items/" + id + "/related").body());
  // Two titles are needed: one to hide, and at least one more to keep the later shelf from being
  // empty.
  ASSERT_GE(before.ids.size(), 2u);

  fakeEmby.hideFromUser("alice", before.ids[0]);
  // Without this the shelf cached by the first request would be served again, hidden title
  // included.
  ASSERT_TRUE(cache->InvalidateUser(ctx, viewer.EmbyUserID));
  fakeEmby.clearRequests();
  const Shelf after = shelf(get("/v1/items/" + id + "/related").body());
  // The engine offered it again; the viewer's own listing left it out.
  ASSERT_THAT(permissionChecks(), SizeIs(1u));
  EXPECT_THAT(std::string(permissionChecks()[0].query.get("Ids")), HasSubstr(before.ids[0]));
  EXPECT_THAT(after.ids, Not(Contains(before.ids[0])));
  EXPECT_THAT(after.ids, Not(IsEmpty()));

  // When the check itself fails, no title is shown, and the answer is asked again soon.
  const std::string asked(permissionChecks().back().query.get("Ids"));
  // The shelf just cached has to go again, or the failing check would never be reached.
  ASSERT_TRUE(cache->InvalidateUser(ctx, viewer.EmbyUserID));
  // The fault names the exact id list of the previous check, so that it hits the permission query
  // and leaves the viewer's other listings working. It relies on the engine offering the same
  // titles in the same order.
  fakeEmby.addFault({.path = "/Users/" + viewer.EmbyUserID + "/Items",
                     .query = [&] {
                       platform::http::Values q;
                       q.set("Ids", asked);
                       return q;
                     }(),
                     .status = 500});
  auto failed = get("/v1/items/" + id + "/related");
  // A failed check does not fail the request: the reasons are still answered, with the titles
  // cleared.
  ASSERT_EQ(failed.code(), 200) << failed.body();
  const Shelf none = shelf(failed.body());
  EXPECT_THAT(none.ids, IsEmpty());
  EXPECT_THAT(none.reasons, Not(IsEmpty()));
  EXPECT_THAT(failed.body(), HasSubstr(R"("items":[]})"));
  // Both bounds matter: above 0 the page exists and expires, and at most 60 it has the lifetime of
  // an empty shelf.
  EXPECT_GT(ttlSeconds("related:v2:" + id), 0);
  EXPECT_LE(ttlSeconds("related:v2:" + id), 60);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("WARN"),
                                          HasSubstr("related permission check failed"),
                                          HasSubstr("item=" + id))));
}

TEST_F(Related, TheSubjectFromEmbyOrTheImportedLibrary) {
  // Each case has an item of its own, so that no fault or cached page of one can affect another.
  const std::string hidden = movie(1), unavailable = movie(2), busy = movie(4);
  fakeEmby.hideFromUser("alice", hidden);
  fakeEmby.addFault({.path = itemPath(unavailable), .times = 0, .status = 502});
  fakeEmby.addFault({.path = itemPath(busy), .times = 0, .status = 429});
  fakeEmby.addFault({.path = itemPath("not-in-library"), .times = 0, .status = 502});
  fakeEmby.addFault({.path = itemPath("busy-not-in-library"), .times = 0, .status = 429});
  struct Case {
    std::string id;
    int status;
    std::string error;  // empty: a shelf
  };
  for (const Case& c : {
           // Emby down or busy: the household's library copy stands in.
           Case{unavailable, 200, ""},
           Case{busy, 200, ""},
           // Emby's 404 means this viewer may not see it: the library copy is not shown.
           Case{hidden, 404, "not found on the emby server"},
           Case{"no-such-item", 404, "not found on the emby server"},
           Case{"not-in-library", 502, "could not load the item"},
           Case{"busy-not-in-library", 429, "the emby server is receiving too many requests"},
       }) {
    auto rec = get("/v1/items/" + c.id + "/related");
    EXPECT_EQ(rec.code(), c.status) << c.id << " " << rec.body();
    if (c.status == 429) {
      EXPECT_EQ(rec.sentHeader().get("Retry-After"), "60") << c.id;
    }
    if (c.error.empty()) {
      EXPECT_THAT(shelf(rec.body()).ids, Not(IsEmpty())) << c.id;
    } else {
      EXPECT_EQ(rec.body(), "{\"error\":\"" + c.error + "\"}\n") << c.id;
      // Once relatedSubject has written an error, handleRelated returns before the cache write, so
      // a later request asks Emby again.
      EXPECT_EQ(cachedPage("related:v2:" + c.id), "") << c.id;
    }
  }
  // The error field shows that the library stood in for a failed fetch; a fetched document that
  // did not decode is logged without it.
  for (const std::string& id : {unavailable, busy}) {
    EXPECT_THAT(log.lines(),
                Contains(AllOf(StartsWith("WARN"),
                               HasSubstr("related item served from the imported catalogue"),
                               HasSubstr("item=" + id), HasSubstr("error="))));
  }

  // A session Emby refuses is refused, whatever the library holds.
  const std::string known = movie(3);
  // This movie was not asked for earlier in the test, so no cached shelf can answer in place of
  // the 401.
  fakeEmby.addFault({.path = itemPath(known), .status = 401});
  auto rejected = get("/v1/items/" + known + "/related");
  EXPECT_EQ(rejected.code(), 401);
  EXPECT_EQ(rejected.body(), "{\"error\":\"emby rejected the session\"}\n");
}

TEST_F(Related, AClientGoneWhileTheEngineWorksGetsNothing) {
  const std::string id = movie();
  // One context serves as the request's own and as the fault's release, so a single cancel both
  // ends the request and lets the fake Emby go on.
  auto hangUp = platform::Context::background().withCancel();
  fakeEmby.addFault({.path = "/Items/" + id + "/Similar", .holdUntil = hangUp});
  auto req = testing::makeRequest("GET", "/v1/items/" + id + "/related",
                                  {{"Authorization", "Bearer tok-1"}});
  req.setContext(hangUp);
  std::thread client([&] {
    // Waiting for the similar-titles request places the cancel inside the engine's work; an
    // earlier one would end the request at the cache or the subject fetch and test another branch.
    while (fakeEmby.requests("GET", "/Items/" + id + "/Similar").empty())
      std::this_thread::sleep_for(1ms);
    hangUp.cancel();
  });
  platform::http::ResponseRecorder rec;
  // The handler runs on this thread and the cancel comes from the other, which is joined before
  // the results are read.
  routes()(rec, req);
  client.join();
  // Not even a status is written, since nobody is left to read it.
  EXPECT_FALSE(rec.wroteHeader());
  EXPECT_EQ(rec.body(), "");
  // The engine may still return its reasons after the cancel; keeping them would serve later
  // visits a shelf without titles.
  EXPECT_EQ(cachedPage("related:v2:" + id), "");
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("DEBUG related request abandoned"),
                                          HasSubstr("item=" + id))));
}

}  // namespace
}  // namespace halvo::api
