// The personalisation endpoints against the stand-in Emby, the real PostgreSQL and Redis.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "api/personal/personal_area.h"
#include "api/personal/rows.h"
#include "api/recommend_sources.h"
#include "api/test_support.h"
#include "platform/json/json.h"
#include "recommend/engine.h"

namespace halvo::api {
namespace {

using recommend::RawJSON;
using recommend::Row;
using ::testing::HasSubstr;

class PersonalTest : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here. Going on would dereference fixtures that may not have been built.
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "TRUNCATE recommendation_actions, recommendation_onboarding, row_events, "
        "journey_events, library_items CASCADE");
    // The engine keeps working against this source, which in turn is built over the Emby client,
    // so the source comes first. The members are declared in the same order, and C++ destroys them
    // in reverse: the engine goes before its source.
    source = std::make_unique<EmbyItemSource>(*embyClient);
    engine = std::make_unique<recommend::Engine>(*source, log.logger());
    cfg.RecommendTTL = std::chrono::hours(24);
    cfg.RecommendTimeout = std::chrono::minutes(1);
    // Must follow the engine and the configuration, because deps() hands out engine.get() as it is
    // at that moment. A test that changes cfg later has to call rebuild() again before the change
    // takes effect.
    rebuild();
    alice = sessionFor("tok-a");
    alice.EmbyUserID = fakeEmby.userID("alice");
    alice.EmbyToken = fakeEmby.signIn("alice");
    signIn(alice);
  }
  void TearDown() override {
    // Background builds may still be using the engine, so they are waited for before the base
    // class takes its parts down. The gateway is null when SetUp stopped early.
    if (gateway) gateway->waitBackground();
    EmbyApiTest::TearDown();
  }
  // Adds the recommender to the base dependencies. The pointer is borrowed: the fixture keeps
  // ownership of the engine.
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    d.Recommender = engine.get();
    return d;
  }

  // Sends one request through the real routes as alice. The bearer token is fixed, so a test for
  // another viewer cannot use this helper.
  platform::http::ResponseRecorder call(std::string method, std::string_view target,
                                        std::string body = {}) {
    return testing::serve(routes(), std::move(method), target,
                          {{"Authorization", "Bearer tok-a"}}, std::move(body));
  }
  // The Emby path of alice's item queries. Faults are placed on it and requests counted by it, so
  // it has to match the path the code under test really asks for.
  std::string itemsPath() { return "/Users/" + alice.EmbyUserID + "/Items"; }
  RawJSON movie(std::size_t i) {
    return RawJSON(*fakeEmby.itemJSON(fakeEmby.ids("Movie").at(i), "alice"));
  }

  std::unique_ptr<EmbyItemSource> source;
  std::unique_ptr<recommend::Engine> engine;
  store::Session alice;
};

// Builds the exact error body the handlers send, with the message escaped as a JSON string and the
// closing newline included. For example, the message item id is required becomes {"error":"item id
// is required"} and a line feed.
std::string errorBody(std::string_view message) {
  std::string out = "{\"error\":";
  platform::json::appendString(out, message);
  return out + "}\n";
}

// Reads the row ids of an answer in the order they were sent. A body that is not JSON is reported
// as a failure and gives an empty list; one that is JSON must hold a rows array whose entries have
// text ids.
std::vector<std::string> rowIds(std::string_view body) {
  std::vector<std::string> out;
  auto doc = platform::json::parse(std::string(body));
  EXPECT_TRUE(doc.has_value());
  if (!doc) return out;
  for (auto row : doc->root().find("rows")->elements()) {
    out.emplace_back(*row.find("id")->asString());
  }
  return out;
}

// --- the permission filter ---------------------------------------------------------------------

TEST_F(PersonalTest, PermissionFilterKeepsWhatTheViewerMaySee) {
  // The film is hidden on the Emby side only. The rows below still carry it, so its absence from
  // the result can come from nothing but the question put to Emby.
  const std::string hidden = fakeEmby.ids("Movie").at(1);
  fakeEmby.hideFromUser("alice", hidden);
  const RawJSON episode(*fakeEmby.itemJSON(fakeEmby.ids("Episode").at(0), "alice"));
  std::vector<Row> rows = {
      {"continue", "Continue", "continue", {episode}},
      {"curated:x", "X", "curated", {movie(0), movie(1), episode, movie(0), RawJSON("nope")}},
  };
  // Setup and the calls to movie() must not count towards the requests checked below.
  fakeEmby.clearRequests();
  auto out = personalArea->filterRecommendationPermissions(ctx, alice, rows);
  ASSERT_EQ(out.size(), 2U);
  // The continue row is no candidate row, so its episode stays although the filter asks Emby for
  // films and series only.
  EXPECT_EQ(out[0].Items, rows[0].Items);
  // The hidden film, the episode (only films and series are asked for) and the undecodable
  // document go; a repeat stays repeated.
  EXPECT_EQ(out[1].Items, (std::vector<RawJSON>{movie(0), movie(0)}));
  auto asked = fakeEmby.requests("GET", itemsPath());
  ASSERT_EQ(asked.size(), 1U);
  EXPECT_EQ(asked[0].query.get("IncludeItemTypes"), "Movie,Series");
  // Four ids are asked for: the two films, the episode and the repeated first film. The
  // undecodable document has no id to ask about, and repeats are not merged before the request.
  EXPECT_EQ(asked[0].query.get("Limit"), "4");
  EXPECT_EQ(asked[0].query.get("EnableTotalRecordCount"), "false");

  // No candidate rows: no question to Emby.
  fakeEmby.clearRequests();
  // Neither row id is a candidate, so the list of ids stays empty and the filter returns the rows
  // as they came.
  std::vector<Row> plain = {{"continue", "", "", {episode}}, {"favorites", "", "", {movie(2)}}};
  EXPECT_EQ(personalArea->filterRecommendationPermissions(ctx, alice, plain), plain);
  EXPECT_TRUE(fakeEmby.requests().empty());
}

TEST_F(PersonalTest, PermissionFilterFailsClosed) {
  // 250 candidates: three batches; the second fails, so nothing is shown unchecked.
  std::vector<RawJSON> many;
  // Each of the two candidate rows gets 125 entries, drawn from the first 60 films over and over.
  // Together that is 250 ids, split into batches of 100, 100 and 50.
  for (std::size_t i = 0; i < 125; ++i) many.push_back(movie(i % 60));
  std::vector<Row> rows = {
      {"continue", "", "", {movie(3)}},
      {"similar:a", "", "", many},
      {"for-you:picks", "", "", many},
      {"latest-movies", "", "", {movie(4)}},
  };
  // Skipping one request lets the first batch through and makes the second answer 500, so the
  // failure arrives when part of the allowed set is already known.
  fakeEmby.addFault({.method = "GET", .path = itemsPath(), .skip = 1, .times = 1, .status = 500});
  auto out = personalArea->filterRecommendationPermissions(ctx, alice, rows);
  // Two requests, not three: the first failing batch ends the loop, and the last 50 ids are never
  // asked about.
  EXPECT_EQ(fakeEmby.requests("GET", itemsPath()).size(), 2U);
  EXPECT_EQ(out[0].Items, rows[0].Items);
  // The first batch had been answered for 100 of this row's titles, yet they go too. A partly
  // known answer is discarded rather than applied.
  EXPECT_TRUE(out[1].Items.empty());
  EXPECT_TRUE(out[2].Items.empty());
  // Rows that are not candidates are outside the check, so a failed check does not empty them.
  EXPECT_EQ(out[3].Items, rows[3].Items);
  EXPECT_THAT(log.text(), HasSubstr("recommendation permission check failed; hiding candidates"));
}

// --- re-ranking --------------------------------------------------------------------------------

RawJSON doc(std::string_view id, std::int64_t minutes, std::string_view premiere = "",
            std::string_view extra = "") {
  // Emby counts running time in ticks of 100 nanoseconds, so a minute is 600,000,000 of them and
  // 60 minutes come out as 36,000,000,000. The id doubles as the name, which keeps expected values
  // readable.
  std::string out = "{\"Id\":\"" + std::string(id) + "\",\"Name\":\"" + std::string(id) +
                    "\",\"Type\":\"Movie\",\"RunTimeTicks\":" +
                    std::to_string(minutes * 600'000'000);
  // Without a premiere the member is left out altogether, which gives the undated title the
  // new-releases case needs. The extra text is pasted in as it stands and so must begin with a
  // comma.
  if (!premiere.empty()) out += ",\"PremiereDate\":\"" + std::string(premiere) + "\"";
  out += std::string(extra) + "}";
  return RawJSON(out);
}

// The ids are sorted, so a comparison says which titles survived a row's intent and nothing about
// their ranking. Every document in the row must decode and have a text Id.
std::vector<std::string> itemIds(const Row& row) {
  std::vector<std::string> out;
  for (const RawJSON& r : row.Items) {
    auto d = platform::json::parse(std::string(r.bytes()));
    out.emplace_back(*d->root().find("Id")->asString());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PersonalTest, RowIdsNameTheIntent) {
  // Ages are taken from the gateway's clock, the same one the ranking reads. One film premiered 10
  // days ago and the other 400, well to either side of what counts as new.
  const std::string recent = gateway->now().addDate(0, 0, -10).utc().formatRFC3339();
  const std::string old = gateway->now().addDate(0, 0, -400).utc().formatRFC3339();
  std::vector<Row> rows = {
      {"continue", "", "", {doc("c1", 200), RawJSON("[]")}},
      {"for-you:one-episode-before-bed", "", "", {doc("short", 60), doc("long", 61)}},
      {"latest-movies", "", "", {doc("new", 90, recent), doc("old", 90, old), doc("undated", 90)}},
      {"curated:hidden-gems", "", "",
       {doc("fresh", 90), doc("started", 90, "", R"(,"UserData":{"PlaybackPositionTicks":5})")}},
      {"similar:x", "", "", {doc("a", 90, "", R"(,"HalvoCompatibility":"Direct plays well on this TV")"),
                             doc("b", 90, "", R"(,"HalvoCompatibility":"May need transcoding on this TV")")}},
  };
  auto out = personalArea->personalizeTitles(ctx, alice, rows);
  EXPECT_EQ(out[0].Items, rows[0].Items);  // untouched, undecodable document included
  // The row id contains one-episode, which sets a limit of 60 minutes. A film of exactly 60 stays
  // and one of 61 goes, so the limit itself is still allowed.
  EXPECT_EQ(itemIds(out[1]), std::vector<std::string>{"short"});
  // Both the film from 400 days ago and the one with no premiere date are dropped: an unknown date
  // does not pass as new.
  EXPECT_EQ(itemIds(out[2]), std::vector<std::string>{"new"});
  // The word hidden in the row id asks for unseen titles. A saved playback position, even one of 5
  // ticks, is enough to count as seen.
  EXPECT_EQ(itemIds(out[3]), std::vector<std::string>{"fresh"});
  // The compatibility label becomes a prior of +-0.7, so the direct player leads.
  ASSERT_EQ(out[4].Items.size(), 2U);
  // Here the order matters, so the documents are read in place instead of through itemIds, which
  // would sort the difference away.
  EXPECT_THAT(std::string(out[4].Items[0].bytes()), HasSubstr(R"("Id":"a")"));
  EXPECT_THAT(std::string(out[4].Items[0].bytes()), HasSubstr(R"("compatibility":0.7)"));
}

TEST_F(PersonalTest, SearchRelevanceAndTunings) {
  std::vector<std::string> hits;
  // One name for each step of the relevance scale: a name containing the term, the term itself, a
  // name starting with it and one without it. The search order is deliberately not the expected
  // order.
  for (std::string_view name : {"The Heat Wave", "heat", "Heatwave", "Cold"}) {
    hits.push_back(R"({"Id":")" + std::string(name) + R"(","Name":")" + std::string(name) +
                   R"(","Type":"Movie"})");
  }
  // The term is trimmed and lowercased to heat before names are compared. With a limit of 3, the
  // fourth hit, Cold at relevance 4, is the one left out.
  auto ranked = personalArea->personalizeSearch(ctx, "  HEAT ", hits, 3, alice);
  ASSERT_EQ(ranked.size(), 3U);
  std::vector<std::string> relevance;
  for (const std::string& r : ranked) {
    auto d = platform::json::parse(r);
    // The number is compared as its raw JSON text, which also fixes how it is written: 20 and not
    // 20.0.
    relevance.emplace_back(d->root().find("HalvoRecommendationComponents")->find("searchRelevance")->raw());
  }
  // Exact name, name starting with the term, name containing it: heat gets 20, Heatwave 12 and The
  // Heat Wave 8.
  EXPECT_EQ(relevance, (std::vector<std::string>{"20", "12", "8"}));

  // The first key is in lower case and still sets ExplorationRate, so names are matched without
  // regard to case. The member after the fractional one is applied as well, so an unsuitable
  // number does not end the reading of the document.
  cfg.RecommendationWeights = R"({"explorationrate":0.2,"MaxPrimaryGenre":2.5,"MaxLeadPerson":5})";
  rebuild();
  const recommend::WeightedConfig tuned = personalArea->weightedConfig();
  EXPECT_EQ(tuned.ExplorationRate, 0.2);
  EXPECT_EQ(tuned.MaxPrimaryGenre, 3);
  EXPECT_EQ(tuned.MaxLeadPerson, 5);
}

// --- GET /v1/recommendations -------------------------------------------------------------------

TEST_F(PersonalTest, RecommendationsMissThenHit) {
  // Nothing is cached for the viewer yet, so the rows are built during the request and stored
  // under the viewer's own key.
  auto miss = call("GET", "/v1/recommendations");
  ASSERT_EQ(miss.code(), 200) << miss.body();
  EXPECT_EQ(miss.sentHeader().get("X-Halvo-Cache"), "miss");
  ASSERT_TRUE(cache->Get(ctx, cache::RecommendationsKey(alice.EmbyUserID)).has_value());

  // A cached list is served as it stands, through the permission filter.
  const std::string hidden = fakeEmby.ids("Movie").at(1);
  // Hidden after the list was built, which is the case a cache could get wrong: the stored rows
  // will still contain the film.
  fakeEmby.hideFromUser("alice", hidden);
  std::string cached;
  platform::json::Writer w(cached);
  w.beginArray();
  // What is cached is the bare array of rows; the rows wrapper of the answer is added when it is
  // served. The row has an id of its own, so a hit can be told from a fresh build.
  recommend::writeJSON(w, Row{"curated:mine", "Mine", "curated", {movie(0), movie(1)}});
  w.endArray();
  ASSERT_TRUE(cache->Set(ctx, cache::RecommendationsKey(alice.EmbyUserID), cached,
                         std::chrono::hours(1)));
  auto hit = call("GET", "/v1/recommendations");
  ASSERT_EQ(hit.code(), 200);
  EXPECT_EQ(hit.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(rowIds(hit.body()), std::vector<std::string>{"curated:mine"});
  // The permission filter runs on hits too, because a viewer's rights may change while the list is
  // cached.
  EXPECT_THAT(hit.body(), ::testing::Not(HasSubstr(hidden)));

  // Only refresh=1 rebuilds; an empty cached list is a hit, a cached null a miss.
  EXPECT_EQ(call("GET", "/v1/recommendations?refresh=true").sentHeader().get("X-Halvo-Cache"),
            "hit");
  EXPECT_EQ(call("GET", "/v1/recommendations?refresh=1").sentHeader().get("X-Halvo-Cache"),
            "miss");
  // An empty array is a finished result with no rows and is served without building again.
  ASSERT_TRUE(cache->Set(ctx, cache::RecommendationsKey(alice.EmbyUserID), "[]",
                         std::chrono::hours(1)));
  auto empty = call("GET", "/v1/recommendations");
  EXPECT_EQ(empty.sentHeader().get("X-Halvo-Cache"), "hit");
  EXPECT_EQ(empty.body(), "{\"rows\":[]}\n");
  ASSERT_TRUE(cache->Set(ctx, cache::RecommendationsKey(alice.EmbyUserID), "null",
                         std::chrono::hours(1)));
  EXPECT_EQ(call("GET", "/v1/recommendations").sentHeader().get("X-Halvo-Cache"), "miss");
}

TEST_F(PersonalTest, RecommendationsBuildFailureMapsEmbysAnswer) {
  // The refusal meets the item reads of a build made within the request, since nothing is cached
  // for the viewer.
  fakeEmby.addFault({.method = "GET", .path = itemsPath(), .times = 0, .status = 401});
  auto rec = call("GET", "/v1/recommendations");
  // Emby's refusal of the viewer's session is passed on as 401, so the client can tell it from a
  // fault of the server.
  EXPECT_EQ(rec.code(), 401);
  EXPECT_EQ(rec.body(), "{\"error\":\"emby rejected the session\"}\n");
}

TEST_F(PersonalTest, OneBackgroundBuildPerViewer) {
  // The build's first Emby read waits until the test lets it go.
  platform::CancelScope release = platform::Context::background().withCancel();
  // Only the query for resumable items is held. It also serves as the mark of a build: counting
  // these queries at the end counts the builds.
  fakeEmby.addFault({.method = "GET",
                     .path = itemsPath(),
                     .query = [] {
                       platform::http::Values q;
                       q.set("Filters", "IsResumable");
                       return q;
                     }(),
                     .times = 0,
                     .holdUntil = release.ctx()});
  std::vector<std::thread> callers;
  for (int i = 0; i < 10; ++i) {
    // All ten calls return while the held build is still waiting, or the joins below would never
    // finish. Starting a build must therefore not wait for its result.
    callers.emplace_back([&] { personalArea->refreshRecommendationsInBackground(alice); });
  }
  for (auto& t : callers) t.join();
  // The build is certain to be unfinished here because its Emby read is still held, so the check
  // does not depend on timing.
  EXPECT_TRUE(personalArea->recommendationBuilds().running(alice.EmbyUserID));
  // The order matters: waiting first would block forever on a read that only this call lets go.
  release.cancel();
  gateway->waitBackground();
  EXPECT_FALSE(personalArea->recommendationBuilds().running(alice.EmbyUserID));
  std::size_t builds = 0;
  for (const auto& r : fakeEmby.requests("GET", itemsPath())) {
    // The comparison adds one for a match and nothing otherwise.
    builds += r.query.get("Filters") == "IsResumable";
  }
  // Ten callers, one build: those that come while a build for the same viewer is running start no
  // second one.
  EXPECT_EQ(builds, 1U);
  EXPECT_TRUE(cache->Get(ctx, cache::RecommendationsKey(alice.EmbyUserID)).has_value());
}

// --- GET /v1/for-you ---------------------------------------------------------------------------

TEST_F(PersonalTest, ForYouIsLiveWithoutAPool) {
  // The fixture prepares no pool, so the rows are made during the request, and the header tells
  // the client so.
  auto rec = call("GET", "/v1/for-you?minutes=500");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.sentHeader().get("X-Halvo-For-You"), "live-fallback");
  // Each row keeps the for-you: prefix. The permission filter recognises candidate rows by it, so
  // an id without the prefix would pass unchecked.
  for (const std::string& id : rowIds(rec.body())) EXPECT_THAT(id, ::testing::StartsWith("for-you:"));

  // The live path reports a refused session with the same status and body as the recommendations
  // endpoint.
  fakeEmby.addFault({.method = "GET", .path = itemsPath(), .times = 0, .status = 401});
  auto refused = call("GET", "/v1/for-you");
  EXPECT_EQ(refused.code(), 401);
  EXPECT_EQ(refused.body(), "{\"error\":\"emby rejected the session\"}\n");
}

// --- feedback ----------------------------------------------------------------------------------

TEST_F(PersonalTest, FeedbackRoundTrip) {
  // Any value will do for the cached home page; the test only watches whether it is still there
  // after the feedback.
  ASSERT_TRUE(cache->Set(ctx, cache::UserKey(alice.EmbyUserID, "home"), "x", std::chrono::hours(1)));
  // The action is trimmed before it is checked and stored. The title m1 is in no library, which
  // the check on the ranking context below relies on.
  auto put = call("PUT", "/v1/recommendations/m1/action", R"({"action":"  not_for_me "})");
  EXPECT_EQ(put.code(), 204) << put.body();
  auto actions = store->RecommendationActions(ctx, alice.EmbyUserID);
  ASSERT_TRUE(actions);
  ASSERT_EQ(actions->size(), 1U);
  EXPECT_EQ((*actions)[0].Action, "not_for_me");
  // Feedback changes what the viewer's pages should show, so the cached home page is dropped with
  // it.
  EXPECT_FALSE(cache->Get(ctx, cache::UserKey(alice.EmbyUserID, "home")).has_value());

  // The exclusion reaches the ranking context even for a title not in the library.
  EXPECT_TRUE(
      personalArea->rankingContext(ctx, alice.EmbyUserID).Profile.ExplicitNegative.at("m1"));

  EXPECT_EQ(call("DELETE", "/v1/recommendations/m1/action").code(), 204);
  // Deleting feedback that was never given succeeds as well, so a client can repeat a delete
  // without treating it as an error.
  EXPECT_EQ(call("DELETE", "/v1/recommendations/never/action").code(), 204);
  EXPECT_TRUE(store->RecommendationActions(ctx, alice.EmbyUserID)->empty());

  struct Case {
    std::string path, body, error;
  };
  // An item id must hold more than spaces and be storable text: %20 decodes to a single space and
  // is refused as missing. The action must be a short string, and its words are matched with case,
  // so NOT_FOR_ME is refused although not_for_me is known.
  for (const Case& c : std::vector<Case>{
           {"/v1/recommendations/%20/action", R"({"action":"not_for_me"})", "item id is required"},
           // Ids no column could hold: a NUL, invalid UTF-8.
           {"/v1/recommendations/m1%00/action", R"({"action":"not_for_me"})", "item id is required"},
           {"/v1/recommendations/%FF%FE/action", R"({"action":"not_for_me"})", "item id is required"},
           {"/v1/recommendations/m1/action", R"({"action":"not_for_me\u0000"})",
            "invalid recommendation action"},
           {"/v1/recommendations/m1/action", "not json", "invalid recommendation action"},
           {"/v1/recommendations/m1/action", R"({"action":5})", "invalid recommendation action"},
           {"/v1/recommendations/m1/action", "{\"action\":\"" + std::string(3000, 'a') + "\"}",
            "invalid recommendation action"},
           // A word the recommender does not know: the answer names the two it does.
           {"/v1/recommendations/m1/action", R"({"action":"NOT_FOR_ME"})",
            "invalid recommendation action: use more_like_this or not_for_me"},
           {"/v1/recommendations/m1/action", R"({"action":"not_interested"})",
            "invalid recommendation action: use more_like_this or not_for_me"},
       }) {
    auto rec = call("PUT", c.path, c.body);
    EXPECT_EQ(rec.code(), 400) << c.body;
    EXPECT_EQ(rec.body(), errorBody(c.error)) << c.body;
  }

  // A store failure is ours, not the viewer's.
  exec("ALTER TABLE recommendation_actions RENAME TO recommendation_actions_away");
  // With the table renamed, the statements fail while the database itself still answers, so valid
  // requests reach the store and fail there.
  auto broken = call("PUT", "/v1/recommendations/m1/action", R"({"action":"more_like_this"})");
  auto brokenDelete = call("DELETE", "/v1/recommendations/m1/action");
  // The name is put back before anything is checked, as the table is needed by the tests that
  // follow and by the TRUNCATE in SetUp.
  exec("ALTER TABLE recommendation_actions_away RENAME TO recommendation_actions");
  EXPECT_EQ(broken.code(), 500);
  EXPECT_EQ(broken.body(), "{\"error\":\"could not save recommendation feedback\"}\n");
  EXPECT_EQ(brokenDelete.code(), 500);
}

// --- onboarding --------------------------------------------------------------------------------

TEST_F(PersonalTest, OnboardingAnswersAreCheckedAndStored) {
  // Writes n ratings with one shared value, keyed i0, i1 and so on: two ratings of 4 give
  // {"i0":4,"i1":4}. The value is pasted in as raw JSON.
  auto ratings = [](int n, std::string_view value) {
    std::string out = "{";
    for (int i = 0; i < n; ++i) {
      if (i > 0) out += ",";
      out += "\"i" + std::to_string(i) + "\":" + std::string(value);
    }
    return out + "}";
  };
  // Writes an array of n distinct names: two give ["p0","p1"].
  auto names = [](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i > 0 ? ",\"p" : "\"p") + std::to_string(i) + "\"";
    return out + "]";
  };
  struct Case {
    std::string body, error;
  };
  // Several cases break two rules at once to fix which is reported. The 41 ratings of 9 are too
  // many before they are out of range, and the people are too many before the blank actress is
  // invalid. The director's name has 159 letters and two spaces, 161 characters, so its length is
  // judged with the spaces.
  for (const Case& c : std::vector<Case>{
           {"[", "invalid onboarding preferences"},
           {R"({"ratings":{"a":"5"}})", "invalid onboarding preferences"},
           {R"({"ratings":)" + ratings(41, "9") + "}", "too many onboarding ratings"},
           {R"({"ratings":{"a":0}})", "ratings must be between 1 and 5"},
           {R"({"ratings":{"a":6}})", "ratings must be between 1 and 5"},
           {R"({"ratings":{" ":3}})", "ratings must be between 1 and 5"},
           {R"({"actors":)" + names(40) + R"(,"directors":)" + names(21) + R"(,"actresses":[""]})",
            "too many onboarding people"},
           {R"({"actresses":["  "]})", "invalid onboarding person"},
           {"{\"directors\":[\"" + std::string(159, 'd') + "  \"]}", "invalid onboarding person"},
           // An actor's name with a NUL: no column could store the document.
           {R"({"actors":["Ann\u0000"]})", "invalid onboarding preferences"},
       }) {
    auto rec = call("PUT", "/v1/recommendations/preferences", c.body);
    EXPECT_EQ(rec.code(), 400) << c.body;
    EXPECT_EQ(rec.body(), errorBody(c.error)) << c.body;
  }
  // None of the refused bodies left a trace: the store still gives the empty document it has for a
  // viewer without answers.
  EXPECT_EQ(*store->RecommendationOnboarding(ctx, alice.EmbyUserID), "{}");

  // Never prompted: nothing to ask.
  auto before = call("GET", "/v1/recommendations/preferences");
  EXPECT_EQ(before.body(),
            R"({"completed":true,"prompted":false,"ratings":{},"items":[],"movies":[],)"
            R"("shows":[],"actors":[],"actresses":[],"directors":[]})"
            "\n");

  // The largest answer that is accepted: 40 ratings, 40 actors and 20 directors. The unknown
  // member extra does not make it invalid.
  const std::string full = R"({"ratings":)" + ratings(40, "4") + R"(,"actors":)" + names(40) +
                           R"(,"directors":)" + names(20) + R"(,"genres":["Drama"],"extra":1})";
  ASSERT_EQ(call("PUT", "/v1/recommendations/preferences", full).code(), 204);
  auto after = call("GET", "/v1/recommendations/preferences");
  EXPECT_THAT(after.body(), ::testing::StartsWith(R"({"completed":true,"prompted":true,"ratings":{"i0":4,)"));
  // What is stored is written from the fields that were understood, so the unknown member is gone
  // instead of being kept word for word.
  EXPECT_THAT(*store->RecommendationOnboarding(ctx, alice.EmbyUserID),
              ::testing::Not(HasSubstr("extra")));
}

TEST_F(PersonalTest, QuestionnaireOffersWhatTheViewerMaySee) {
  // Marks the viewer as prompted but not finished, the state in which the questionnaire offers
  // titles.
  ASSERT_TRUE(store->SetRecommendationOnboarding(ctx, alice.EmbyUserID, R"({"prompted":true})"));
  // An empty library offers no titles at all.
  auto none = call("GET", "/v1/recommendations/preferences");
  ASSERT_EQ(none.code(), 200) << none.body();
  // With nothing in the library, items is null, whereas a failed permission check further down
  // gives an empty array. Clients meet both forms.
  EXPECT_THAT(none.body(), HasSubstr(R"("completed":false,"prompted":true,"ratings":{},"items":null,"movies":[])"));

  // Two films in the library, one of them hidden from the viewer.
  std::vector<store::LibraryItem> items;
  for (std::size_t i : {0, 1}) {
    const std::string id = fakeEmby.ids("Movie").at(i);
    items.push_back({.ID = id, .Type = "Movie", .Name = id, .CommunityRating = 7,
                     .Payload = R"({"Id":")" + id + R"(","Type":"Movie","CommunityRating":7})"});
  }
  ASSERT_TRUE(store->UpsertLibraryItems(ctx, items, platform::Time::now()));
  // The film stays in the library table, which knows nothing of viewers' rights; only Emby's
  // answer can remove it from the offer.
  fakeEmby.hideFromUser("alice", items[1].ID);
  auto offered = call("GET", "/v1/recommendations/preferences");
  ASSERT_EQ(offered.code(), 200);
  EXPECT_THAT(offered.body(), HasSubstr(items[0].ID));
  EXPECT_THAT(offered.body(), ::testing::Not(HasSubstr(items[1].ID)));

  // The library still holds two titles, but with the permission check failing none may be offered.
  // The questionnaire fails closed like the recommendation rows, and the answer is still sent.
  fakeEmby.addFault({.method = "GET", .path = itemsPath(), .times = 0, .status = 500});
  EXPECT_THAT(call("GET", "/v1/recommendations/preferences").body(), HasSubstr(R"("items":[],)"));
}

// --- analytics ---------------------------------------------------------------------------------

TEST_F(PersonalTest, RowAnalyticsBatches) {
  // A cached page to watch: impressions must leave it alone and a select must remove it.
  ASSERT_TRUE(cache->Set(ctx, cache::UserKey(alice.EmbyUserID, "home"), "x", std::chrono::hours(1)));
  std::string body = R"({"events":[)";
  // 250 events against a batch limit of 200, each with a negative dwell time.
  for (int i = 0; i < 250; ++i) {
    if (i > 0) body += ",";
    body += R"({"rowId":"continue","event":"impression","itemId":"i)" + std::to_string(i) +
            R"(","dwellMs":-5})";
  }
  body += "]}";
  EXPECT_EQ(call("POST", "/v1/analytics/rows", body).code(), 204);
  // The events past the 200th are dropped, yet the request is answered as a success.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM row_events"), 200);
  // The -5 of each event was raised to 0. A maximum of 0 also shows that no other value came in.
  EXPECT_EQ(scalar<std::int64_t>("SELECT max(dwell_ms) FROM row_events"), 0);
  // No select: the viewer's pages stay.
  EXPECT_TRUE(cache->Get(ctx, cache::UserKey(alice.EmbyUserID, "home")).has_value());

  exec("TRUNCATE row_events");
  // Four events, two of them usable. Select with a capital letter is no known event, and an empty
  // row id is refused; both are skipped without failing the batch. An unreadable time does not
  // cost the event.
  EXPECT_EQ(call("POST", "/v1/analytics/rows",
                 R"({"events":[{"rowId":"r","event":"Select"},{"rowId":"","event":"select"},)"
                 R"({"rowId":"r","event":"select","dwellMs":3600000},)"
                 R"({"rowId":"r","event":"select","occurredAt":"yesterday"}]})")
                .code(),
            204);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM row_events"), 2);
  // The dwell time of an hour, 3,600,000 ms, is cut to the limit of half an hour, 1,800,000 ms.
  EXPECT_EQ(scalar<std::int64_t>("SELECT max(dwell_ms) FROM row_events"), 1'800'000);
  // The events name no user, so the id stored with them comes from the session.
  EXPECT_EQ(scalar<std::string>("SELECT min(emby_user_id) FROM row_events"), alice.EmbyUserID);
  // A select changes what the home page should show, so this batch drops the cached copy.
  EXPECT_FALSE(cache->Get(ctx, cache::UserKey(alice.EmbyUserID, "home")).has_value());

  // A body of 70,000 bytes is over the rows' cap and within the journeys'.
  const std::string padded = R"({"events":[)" + std::string(70'000, ' ') + "]}";
  // A value of the wrong type refuses the whole body, unlike an unknown event name, which loses
  // only its own event. A fraction and a quoted number are both wrong types for dwellMs.
  for (const std::string& bad : {std::string(R"({"events":[{"rowId":"r","event":"focus","dwellMs":1.5}]})"),
                                 std::string(R"({"events":[{"rowId":"r","event":"focus","dwellMs":"5"}]})"),
                                 padded, std::string("[")}) {
    auto rec = call("POST", "/v1/analytics/rows", bad);
    EXPECT_EQ(rec.code(), 400) << bad.substr(0, 80);
    EXPECT_EQ(rec.body(), errorBody("malformed request body"));
  }
  EXPECT_EQ(call("POST", "/v1/analytics/events", padded).code(), 204);
  // A body without "events" is an empty batch on either route, as the API's document says.
  exec("TRUNCATE row_events");
  for (const char* route : {"/v1/analytics/rows", "/v1/analytics/events"}) {
    EXPECT_EQ(call("POST", route, "{}").code(), 204) << route;
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM row_events"), 0);

  // A batch holding a text no column could store is refused whole, before anything is
  // written; one the store could not take is told as a failure, never as recorded.
  exec("TRUNCATE row_events");
  // The first two events are valid and stand before the bad one, so storing events while reading
  // them would leave two rows behind.
  auto nul = call("POST", "/v1/analytics/rows",
                  R"({"events":[{"rowId":"r","event":"focus"},{"rowId":"r","event":"focus"},)"
                  R"({"rowId":"r\u0000","event":"focus"}]})");
  EXPECT_EQ(nul.code(), 400);
  EXPECT_EQ(nul.body(), errorBody("malformed request body"));
  exec("ALTER TABLE row_events RENAME TO row_events_away");
  auto lost = call("POST", "/v1/analytics/rows", R"({"events":[{"rowId":"r","event":"focus"}]})");
  exec("ALTER TABLE row_events_away RENAME TO row_events");
  EXPECT_EQ(lost.code(), 500);
  EXPECT_EQ(lost.body(), errorBody("could not record the events"));
  // Counted after the table has its name back, so it covers both requests above: the refused one
  // and the one the store could not take.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM row_events"), 0);
}

TEST_F(PersonalTest, JourneyAnalyticsChecksEveryEvent) {
  // A journey event that is valid for alice except for its sequence, which each case supplies in
  // extra. The text is pasted before the closing brace and must begin with a comma.
  auto event = [&](std::string extra) {
    return R"({"userId":")" + alice.EmbyUserID +
           R"(","journeyId":"j-1","category":"navigation","action":"open")" + extra + "}";
  };
  const std::string name160(160, 'a');
  // Each case has its own sequence number, so no two can be taken for the same step. They cover
  // the limits from both sides: an item name of 160 characters is accepted and one of 161 refused,
  // and a target of 101 is too long. An event must also name the signed-in viewer; another id or
  // none is refused.
  std::vector<std::pair<std::string, bool>> cases = {
      {event(R"(,"sequence":0,"screen":"home.rows:continue","itemName":"  Heat  ")"), true},
      {event(R"(,"sequence":1,"outcome":"")"), true},
      {event(R"(,"sequence":2,"itemName":")" + std::string(80, 'a') + std::string(80, 'b') + "\""), true},
      {R"({"userId":"someone-else","journeyId":"j-1","sequence":3,"category":"navigation","action":"open"})", false},
      {R"({"journeyId":"j-1","sequence":4,"category":"navigation","action":"open"})", false},
      {event(R"(,"sequence":5,"outcome":"ok")"), false},
      {event(R"(,"sequence":6,"category":"Playback")"), false},
      {event(R"(,"sequence":-1)"), false},
      {event(R"(,"sequence":7,"screen":"home rows")"), false},
      {event(R"(,"sequence":8,"target":")" + std::string(101, 't') + "\""), false},
      {event(R"(,"sequence":9,"itemName":"a\tb")"), false},
      {event(R"(,"sequence":10,"itemName":")" + name160 + "é\""), false},
  };
  std::string body = R"({"events":[)";
  for (std::size_t i = 0; i < cases.size(); ++i) body += (i > 0 ? "," : "") + cases[i].first;
  body += "]}";
  // The refused events are left out one by one, and the batch as a whole still succeeds.
  ASSERT_EQ(call("POST", "/v1/analytics/events", body).code(), 204);
  // Twice: each step is stored once.
  ASSERT_EQ(call("POST", "/v1/analytics/events", body).code(), 204);
  // Three events pass the checks, and sending the batch again adds none, so a client may repeat a
  // batch whose answer it did not receive.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM journey_events"), 3);
  // The name was sent with two spaces on either side and is trimmed before it is stored.
  EXPECT_EQ(scalar<std::string>("SELECT item_name FROM journey_events WHERE sequence = 0"), "Heat");
  // A fractional sequence is a wrong type and refuses the whole request, whereas the -1 above was
  // a readable number out of range and cost only its own event.
  auto lateJourney = call("POST", "/v1/analytics/events", R"({"events":[)" + event(R"(,"sequence":1.5)") + "]}");
  EXPECT_EQ(lateJourney.code(), 400);
}

// Needs neither server nor database: the function works on a text and the time of receipt alone.
TEST(AnalyticsTimeTest, OccurredAtWithinTheWindow) {
  // The reference for every case. A time outside the window, or one that cannot be read, is
  // replaced by this one.
  const auto receipt = platform::Time::parseRFC3339("2026-03-07T12:00:00Z").value();
  struct Case {
    std::string text, want;
  };
  for (const Case& c : std::vector<Case>{
           {"2026-03-07T11:00:00Z", "2026-03-07T11:00:00Z"},
           {" 2026-03-07T11:00:00.5Z ", "2026-03-07T11:00:00.5Z"},
           {"2026-03-07T00:00:00+12:00", "2026-03-06T12:00:00Z"},    // exactly 24 h before
           {"2026-03-07T01:00:00+12:00", "2026-03-06T13:00:00Z"},    // 23 h before, in UTC
           {"2026-03-06T11:00:00Z", "2026-03-07T12:00:00Z"},         // 25 h before
           {"2026-03-07T14:00:00Z", "2026-03-07T12:00:00Z"},         // 2 h ahead
           {"yesterday", "2026-03-07T12:00:00Z"},
       }) {
    auto got = personal::analyticsOccurredAt(c.text, receipt);
    auto want = platform::Time::parseRFC3339(c.want).value();
    // Midnight at +12:00 is noon UTC on the day before, exactly 24 hours before receipt. The bound
    // is exclusive, so the receipt time is expected instead of the time listed in the table.
    if (c.text == "2026-03-07T00:00:00+12:00") want = receipt;  // not strictly inside
    EXPECT_EQ(got, want) << c.text;
  }
}

}  // namespace
}  // namespace halvo::api
