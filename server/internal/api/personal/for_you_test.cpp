// The prepared For You pool from end to end against the stand-in Emby and Tracearr on the real
// PostgreSQL and Redis: history imported, a viewer's pool built by the real builder and served
// on the home screen and at GET /v1/for-you; a chosen card and a sign-in mark the pool, the
// sign-in and a viewer without a pool start a rebuild in the background.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/engine_test_support.h"
#include "api/test_support.h"
#include "foryou/service.h"
#include "platform/json/json.h"
#include "testing/fake_tracearr.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ForYouTest : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tracearr.status());
    exec("TRUNCATE library_items, tracearr_sessions, recommendation_user_profiles, "
         "for_you_candidates, row_events CASCADE");
    ASSERT_NO_FATAL_FAILURE(lib.build(ctx, *embyClient, *store, fakeEmby, log.logger()));
    lib.engine->Behavior = &*lib.library;
    client.emplace(tracearr.url(), tracearr.apiKey(), "", 10s);
    // A dirty pool is rebuilt whatever its age; a clean one lasts a day.
    forYou.emplace(*store, *client, *lib.engine, log.logger(), 0s, 24h);
    forYou->ConfigureHouseholdUsers(embyClient.get(),
                                    {.UserID = fakeEmby.userID("alice"),
                                     .Token = fakeEmby.apiKey(),
                                     .DeviceID = std::string(foryou::kBuilderDeviceID),
                                     .DeviceName = std::string(foryou::kBuilderDeviceName),
                                     .Gateway = true});
    cfg.RecommendTimeout = 1min;
    cfg.RecommendTTL = 24h;
    cfg.SonarrLocation = eveningZone();
    rebuild();
    alice = sessionFor("tok-a");
    alice.EmbyUserID = fakeEmby.userID("alice");
    alice.EmbyToken = fakeEmby.signIn("alice");
    signIn(alice);
  }
  void TearDown() override {
    if (gateway) gateway->waitBackground();
    if (forYou) forYou->waitBackground();
    EmbyApiTest::TearDown();
  }
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    if (lib.engine) d.Recommender = &*lib.engine;
    if (forYou) d.ForYou = &*forYou;
    return d;
  }
  platform::http::ResponseRecorder call(std::string method, std::string_view target,
                                        std::string_view token = "tok-a", std::string body = {}) {
    const std::string auth = "Bearer " + std::string(token);
    return testing::serve(routes(), std::move(method), target,
                          {{"Authorization", auth}, {"X-Halvo-Version", "0.2.27"}},
                          std::move(body));
  }
  // The home screen's For You row only holds titles that fit the viewing window of the hour,
  // and the catalogue's films run 85 minutes and more: only the evening's two hours fit most of
  // them. A household zone where it is 20:00 now keeps the page the same whenever this runs.
  static platform::Location eveningZone() {
    const int hour = static_cast<int>((platform::Time::now().unixSeconds() / 3600) % 24);
    int offset = (20 - hour + 24) % 24;
    if (offset > 12) offset -= 24;
    return platform::Location::fixed(offset * 3600);
  }
  // Alice's Tracearr history: she finished the first films of the catalogue.
  void history() {
    std::vector<std::string> sessions;
    const auto movies = fakeEmby.ids("Movie");
    for (int i = 0; i < 6; ++i) {
      auto doc = platform::json::parse(*fakeEmby.itemJSON(movies.at(i)));
      ASSERT_TRUE(doc);
      sessions.push_back(halvo::testing::FakeTracearr::session(
          {.id = fmt::format("s{}", i),
           .mediaTitle = std::string(*doc->root().find("Name")->asString()),
           .durationMs = 5'400'000,
           .totalDurationMs = 5'400'000,
           .startedAt = fmt::format("2026-12-0{}T20:00:00Z", i + 1),
           .watched = true,
           .userId = "t-alice",
           .username = "alice"}));
    }
    tracearr.setSessions(std::move(sessions));
    auto imported = forYou->Import(ctx, true);
    ASSERT_TRUE(imported.Err) << imported.Err.error().message();
  }
  std::int64_t rebuilt() {
    std::int64_t n = 0;
    for (const auto& l : log.lines()) n += l.find("For You pool rebuilt") != std::string::npos;
    return n;
  }
  // The viewer's cached pages gone, so the next home screen is composed afresh.
  void flushHome() { ASSERT_TRUE(cache->InvalidateUser(ctx, alice.EmbyUserID)); }
  bool dirty(const std::string& user) {
    return scalar<std::int64_t>("SELECT count(*) FROM recommendation_user_profiles "
                                "WHERE emby_user_id = $1 AND dirty_since IS NOT NULL",
                                {user}) == 1;
  }
  static std::vector<std::string> rowIDs(std::string_view body) {
    std::vector<std::string> out;
    auto doc = platform::json::parse(std::string(body));
    EXPECT_TRUE(doc);
    if (!doc) return out;
    for (auto row : doc->root().find("rows")->elements()) {
      out.emplace_back(*row.find("id")->asString());
    }
    return out;
  }

  testing::EngineOverLibrary lib;
  halvo::testing::FakeTracearr tracearr;
  std::optional<tracearr::Client> client;
  std::optional<foryou::Service> forYou;
  store::Session alice;
};

TEST_F(ForYouTest, ThePreparedPoolIsServedAndKeptCurrent) {
  ASSERT_NO_FATAL_FAILURE(history());
  ASSERT_TRUE(forYou->Rebuild(ctx, alice, true));
  EXPECT_GT(scalar<std::int64_t>("SELECT count(*) FROM for_you_candidates WHERE emby_user_id = $1",
                                 {alice.EmbyUserID}),
            0);
  // The sessions tied to library titles carry their Emby ids now.
  EXPECT_GT(scalar<std::int64_t>("SELECT count(*) FROM tracearr_sessions WHERE emby_item_id <> ''"),
            0);

  auto rec = call("GET", "/v1/for-you");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().get("X-Halvo-For-You"), "prepared");
  const auto ids = rowIDs(rec.body());
  ASSERT_FALSE(ids.empty());
  for (const auto& id : ids) EXPECT_THAT(id, StartsWith("for-you:"));
  EXPECT_THAT(rec.body(), HasSubstr("HalvoRecommendationReason"));
  // refresh=1 asks for the live row.
  EXPECT_EQ(call("GET", "/v1/for-you?refresh=1").header().get("X-Halvo-For-You"),
            "live-fallback");

  auto home = call("GET", "/v1/home");
  ASSERT_EQ(home.code(), 200) << home.body();
  EXPECT_THAT(home.body(), HasSubstr(R"("id":"for-you:home:)"));
  // A fresh pool is not stale: nothing was marked by serving it.
  EXPECT_FALSE(dirty(alice.EmbyUserID));
  EXPECT_EQ(rebuilt(), 1);

  // A pool a day old is still served, and rebuilt behind the answer: at /v1/for-you and on the
  // home screen alike.
  for (std::string_view target : {"/v1/for-you", "/v1/home"}) {
    exec("UPDATE recommendation_user_profiles SET pool_built_at = now() - interval '25 hours'");
    ASSERT_NO_FATAL_FAILURE(flushHome());
    const std::int64_t before = rebuilt();
    auto stale = call("GET", target);
    ASSERT_EQ(stale.code(), 200) << target;
    if (target == "/v1/for-you") {
      EXPECT_EQ(stale.header().get("X-Halvo-For-You"), "prepared");
    }
    gateway->waitBackground();  // the mark, made beside the answer, starts the rebuild
    forYou->waitBackground();
    EXPECT_EQ(rebuilt(), before + 1) << target;
  }

  // A chosen card marks the pool before the answer, so the television's next request finds it
  // marked; nothing is rebuilt for it.
  EXPECT_EQ(call("POST", "/v1/analytics/rows", "tok-a",
                 R"({"events":[{"rowId":"for-you:picks","event":"select","itemId":"x"}]})")
                .code(),
            204);
  EXPECT_TRUE(dirty(alice.EmbyUserID));
  forYou->waitBackground();
  EXPECT_EQ(rebuilt(), 3);

  // A sign-in marks it and rebuilds it in the background.
  auto login = testing::serve(
      routes(), "POST", "/v1/auth/login", {{"X-Halvo-Version", "1.4.0"}},
      R"({"username":"alice","password":"alice-password","deviceId":"tv-2","deviceName":"Den"})");
  ASSERT_EQ(login.code(), 200) << login.body();
  forYou->waitBackground();
  EXPECT_EQ(rebuilt(), 4);
  EXPECT_FALSE(dirty(alice.EmbyUserID));

  // Feedback on a title marks it before the answer too, and rebuilds it (held here until the
  // mark has been seen: the rebuild's pool write waits for the candidates' table).
  {
    auto hold = db->begin(ctx);
    ASSERT_TRUE(hold.has_value()) << hold.error().message();
    ASSERT_TRUE(hold->exec(ctx, "LOCK TABLE for_you_candidates IN EXCLUSIVE MODE"));
    EXPECT_EQ(
        call("PUT", "/v1/recommendations/m1/action", "tok-a", R"({"action":"not_for_me"})").code(),
        204);
    EXPECT_TRUE(dirty(alice.EmbyUserID));
  }
  forYou->waitBackground();
  EXPECT_EQ(rebuilt(), 5);
  EXPECT_FALSE(dirty(alice.EmbyUserID));
}

TEST_F(ForYouTest, AViewerWithoutAPoolGetsTheLiveRowAndARebuild) {
  store::Session bob = sessionFor("tok-b");
  bob.EmbyUserID = fakeEmby.userID("bob");
  bob.EmbyToken = fakeEmby.signIn("bob");
  bob.Username = "bob";
  bob.DeviceID = "dev-b";
  signIn(bob);
  auto rec = call("GET", "/v1/for-you", "tok-b");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.header().get("X-Halvo-For-You"), "live-fallback");
  forYou->waitBackground();
  EXPECT_EQ(rebuilt(), 1);
  EXPECT_FALSE(dirty(bob.EmbyUserID));
  EXPECT_THAT(log.text(), Not(HasSubstr("For You background rebuild failed")));
}

// Emby forgot the viewer's sign-in (a restart, a changed password): the live row cannot be
// built, and the television is told to sign in again as on every other page.
TEST_F(ForYouTest, AForgottenEmbySignInAnswers401) {
  store::Session gone = sessionFor("tok-gone");
  gone.EmbyUserID = fakeEmby.userID("bob");
  gone.EmbyToken = "a-token-emby-forgot";
  gone.Username = "bob";
  gone.DeviceID = "dev-gone";
  signIn(gone);
  auto rec = call("GET", "/v1/for-you?refresh=1", "tok-gone");
  EXPECT_EQ(rec.code(), 401) << rec.body();
  EXPECT_EQ(rec.body(), "{\"error\":\"emby rejected the session\"}\n");
}

}  // namespace
}  // namespace halvo::api
