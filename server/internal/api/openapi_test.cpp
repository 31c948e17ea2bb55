// docs/openapi.yaml against the running gateway: the document is valid OpenAPI 3.1, every route
// of the route table is in it and every route in it is in the table, and every device operation
// (/v1/, /healthz, /readyz) answers, in success and in each documented error, as the document
// says (the admin routes': openapi_admin_test.cpp). The device operations are split by area,
// one test each; the first test sees that the areas together hold every device route.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/openapi_test_support.h"
#include "api/recommend_sources.h"
#include "api/subtitles/stored_paths.h"
#include "appupdate/policy.h"
#include "platform/core/text.h"
#include "radarr/radarr.h"
#include "recommend/engine.h"
#include "sonarr/sonarr.h"
#include "store/store.h"
#include "testing/fake_opensubtitles.h"
#include "testing/fake_radarr.h"
#include "testing/fake_sonarr.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using platform::http::ResponseRecorder;

// The device operations of each test below, as the checker's --cover paths.
const std::vector<std::string> kSessionPaths = {
    "/healthz", "/readyz", "/v1/auth/*", "/v1/config", "/v1/update", "/v1/status", "/v1/features"};
const std::vector<std::string> kBrowsePaths = {"/v1/home",
                                               "/v1/screensaver",
                                               "/v1/search",
                                               "/v1/search/history",
                                               "/v1/genres/*",
                                               "/v1/library/*",
                                               "/v1/people/*",
                                               "/v1/images/*",
                                               "/v1/items/{id}",
                                               "/v1/items/{id}/season-finale",
                                               "/v1/items/{id}/episodes",
                                               "/v1/items/{id}/related",
                                               "/v1/items/{id}/favorite",
                                               "/v1/items/{id}/played",
                                               "/v1/items/{id}/hide-from-resume"};
// The place of the star matters. "/v1/items/{id}/trailers*" has no slash before it, so it covers
// ".../trailers" itself as well as ".../trailers/resolve" and ".../trailers/report". It does not
// cover ".../trailer", which needs its own entry.
const std::vector<std::string> kPlaybackPaths = {
    "/v1/playback/*",       "/v1/subtitles/*",           "/v1/items/{id}/playback",
    "/v1/items/{id}/next",  "/v1/items/{id}/trailer",    "/v1/items/{id}/trailers*",
    "/v1/items/{id}/intro", "/v1/items/{id}/trickplay*", "/v1/items/{id}/subtitles/*"};
const std::vector<std::string> kPersonalPaths = {
    "/v1/recommendations*",   "/v1/for-you", "/v1/analytics/*",
    "/v1/items/{id}/ratings", "/v1/theme",   "/v1/preferences"};
// The entries with a star cover both a collection and its members: "/v1/requests*" matches
// "/v1/requests", "/v1/requests/lookup" and "/v1/requests/{mediaType}/{foreignId}".
const std::vector<std::string> kShowsPaths = {"/v1/preroll", "/v1/calendar", "/v1/requests*",
                                              "/v1/my-shows*", "/v1/notifications*"};

// Whether `path` is among `covers` as the checker reads them (exact, or a prefix ending in "*").
bool coveredBy(std::string_view path, const std::vector<std::string>& covers) {
  // The first matching entry decides, so overlapping entries do no harm, and an empty list covers
  // nothing.
  for (const auto& c : covers) {
    if (c.ends_with('*') ? path.starts_with(std::string_view(c).substr(0, c.size() - 1))
                         : path == c) {
      return true;
    }
  }
  return false;
}

// Checks both directions at once: the route table goes to the checker as a JSON file for
// comparison with the document, then the same table is walked here to see that no device route
// escapes the tests below.
TEST_F(OpenAPI, TheDocumentIsValidAndMatchesTheRouteTable) {
  const auto& patterns = routePatterns();
  // One device route and one admin route are looked for first. With an empty or half-filled table
  // the loop further down would have little or nothing to check and would pass without proving
  // anything.
  ASSERT_THAT(patterns, ::testing::Contains("GET /v1/home"));
  ASSERT_THAT(patterns, ::testing::Contains("POST /admin/api/release"));
  std::string list;
  // The writer appends to `list`, giving a JSON array of strings in the table's own form, such as
  // ["GET /v1/home", ...].
  platform::json::Writer w(list);
  w.beginArray();
  for (const auto& p : patterns) w.string(p);
  w.endArray();
  // write() puts the list in a file and its result is quoted into the checker's arguments. The
  // checker's output is printed with a failure, since the status alone does not tell which route
  // differs.
  const auto [status, out] = check("--routes '" + write("routes.json", list) + "'");
  EXPECT_EQ(status, 0) << out;

  // Every device route is in one of the areas whose answers the tests below check.
  for (const auto& p : patterns) {
    // A pattern is a method, a space and a path: "GET /v1/home" is split at index 3 and leaves
    // "/v1/home". One without a space has no method to split off and is passed over.
    const auto space = p.find(' ');
    if (space == std::string::npos) continue;
    const std::string_view path = std::string_view(p).substr(space + 1);
    // What remains after this is the device side only; admin routes are checked for answers in
    // their own test file.
    if (!path.starts_with("/v1/") && path != "/healthz" && path != "/readyz") continue;
    bool covered = false;
    // The lists are walked by pointer, so none is copied for each route.
    for (const auto* area :
         {&kSessionPaths, &kBrowsePaths, &kPlaybackPaths, &kPersonalPaths, &kShowsPaths}) {
      covered = covered || coveredBy(path, *area);
    }
    // An EXPECT and not an ASSERT, so that one run names each uncovered route instead of stopping
    // at the first.
    EXPECT_TRUE(covered) << p << " is in no area whose answers are checked";
  }
}

// A description cut at an unquoted comma of a flow mapping leaves the rest of its sentence as
// a member of the schema, which JSON Schema lets pass unseen: the checker refuses it, and a
// key given twice, as a strict YAML parser does.
TEST_F(OpenAPI, TheCheckerRefusesWhatAYamlParserCutsFromADescription) {
  // Builds a small document around one schema property. The doubled braces are fmt's way to write
  // a single one, and the lone pair takes `property`. The text must be a single line, since only
  // its first line would get the indentation that puts it under "properties".
  const auto document = [](std::string_view property) {
    return fmt::format(R"(openapi: 3.1.0
info: {{ title: fixture, version: "1" }}
paths:
  /count:
    get:
      responses:
        "200":
          description: The count.
          content:
            application/json:
              schema:
                type: object
                properties:
                  {}
)",
                       property);
  };
  // One fixture: the property put in the document and the text the checker must print when it
  // refuses it.
  struct Case {
    std::string name;
    std::string property;
    std::string refusal;  // "" when the document passes
  };
  // In the second case the comma ends the description at "A count", and "never negative." becomes
  // a key of its own beside "type". The first case has the same comma within quotes and must pass,
  // so the checker is not merely refusing commas.
  const std::vector<Case> cases = {
      {"quoted", R"(n: { type: integer, description: "A count, never negative." })", ""},
      {"cut at the comma", "n: { type: integer, description: A count, never negative. }",
       R"("never negative." is no schema keyword)"},
      {"a key twice", "n: { type: integer, type: string }", "Map keys must be unique"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case gets its own file, fixture0.yaml to fixture2.yaml. The first argument is empty
    // here: no routes are compared, only the document given as the second argument is judged.
    const auto [status, out] =
        check("", write(fmt::format("fixture{}.yaml", i), document(c.property)));
    if (c.refusal.empty()) {
      EXPECT_EQ(status, 0) << c.name << "\n" << out;
    } else {
      // The status must be exactly 1 and the output must hold the reason. Either alone could come
      // from some other failure, such as a fixture broken in a way the case does not mean.
      EXPECT_EQ(status, 1) << c.name << "\n" << out;
      EXPECT_THAT(out, ::testing::HasSubstr(c.refusal)) << c.name;
    }
  }
}

// One request of a table: the operation as documented, what is sent, and the status it must
// get (0: whatever comes, which the checker holds against the document).
struct Call {
  // `path` is the template the document uses, "/v1/items/{id}", and `target` is what is really
  // requested, with its id and query. The checker looks the operation up by the first, so a wrong
  // template holds the answer against the wrong operation.
  std::string method;
  std::string path;
  std::string target;
  std::string body = {};
  int want = 0;
};

using Extra = std::vector<std::pair<std::string, std::string>>;

// The gateway with every stand-in a device route reaches (Emby, Sonarr, Radarr, OpenSubtitles,
// the recommender on Emby), alice's television signed in, and the answers gathered for the checker.
class DeviceRoutes : public OpenAPI {
 protected:
  void SetUp() override {
    OpenAPI::SetUp();
    // A skip or a fatal failure in the base SetUp() only returns from that function, so it has to
    // be asked for here; otherwise the setup would go on with a store or a gateway that is not
    // there.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeSonarr.status());
    ASSERT_TRUE(fakeRadarr.status());
    ASSERT_TRUE(fakeOS.status());
    // The tests leave rows that change later answers: the shows test, for one, fills user_shows to
    // its limit of a thousand, after which following a show is refused.
    exec(
        "TRUNCATE app_settings, downloaded_subtitles, media_requests, user_shows, "
        "user_notifications, user_notification_preferences, user_preferences, "
        "user_preference_revisions, user_preference_acks, user_themes, search_history, "
        "recommendation_actions, recommendation_onboarding, row_events, journey_events");
    // deps() hands out raw pointers to these clients and the engine, so they are made before
    // rebuild() puts the gateway together.
    sonarrClient = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                                    std::chrono::seconds(20));
    radarrClient = std::make_unique<radarr::Client>(fakeRadarr.url(), fakeRadarr.apiKey(),
                                                    std::chrono::seconds(20));
    // The source comes before the engine that is built on it. The members are declared in the same
    // order, so the engine is also destroyed first.
    itemSource = std::make_unique<EmbyItemSource>(*embyClient);
    engine = std::make_unique<recommend::Engine>(*itemSource, log.logger());
    cfg.RemoteConfig = config::DefaultRemoteConfig();
    cfg.OpenSubtitlesURL = fakeOS.url();
    cfg.SonarrTTL = std::chrono::minutes(5);
    cfg.RadarrTTL = std::chrono::minutes(5);
    cfg.RecommendTTL = std::chrono::hours(24);
    cfg.RecommendTimeout = std::chrono::minutes(1);
    rebuild();
    // The sign-in goes through send() like other calls, so its 200 is also among the answers the
    // checker sees. `rec` refers into `answers` and is read before the next call can move it.
    const auto& rec = send({"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn(), 200}, false);
    auto doc = platform::json::parse(rec.body());
    ASSERT_TRUE(doc) << rec.body();
    token = std::string(*doc->root().find("token")->asString());
    userID = std::string(*doc->root().find("userId")->asString());
  }
  void TearDown() override {
    if (gateway != nullptr) gateway->waitBackground();
    OpenAPI::TearDown();
  }
  // Adds to the base's dependencies what only the device routes need. The pointers stay owned by
  // this fixture.
  Deps deps() override {
    Deps d = OpenAPI::deps();
    d.Sonarr = sonarrClient.get();
    d.Radarr = radarrClient.get();
    d.Recommender = engine.get();
    return d;
  }

  // The values go into the JSON as they are, without escaping, so a quote or backslash in them
  // would break the body. The device is the same each time: repeated sign-ins are those of one
  // television, "tv-1".
  static std::string aliceSignIn(std::string_view password = "alice-password",
                                 std::string_view user = "alice") {
    return fmt::format(
        R"({{"username":"{}","password":"{}","deviceId":"tv-1","deviceName":"Lounge"}})", user,
        password);
  }

  // Sends the call from alice's television (with its token when `authed`), expects its status
  // when the call names one, and keeps the answer for the checker.
  const ResponseRecorder& send(const Call& c, bool authed = true, const Extra& extra = {},
                               std::string_view peer = "") {
    // The version sent matters to the update test: 0.2.30 lies below the floor of 1.0 that
    // SessionsAndStatus sets, which is what makes its sign-in answer 426.
    platform::http::Request req =
        testing::makeRequest(c.method, c.target,
                             {{"X-Halvo-Version", "0.2.30"},
                              {"X-Halvo-Protocol", "1"},
                              {"X-Halvo-Capabilities", "trickplay_v1,skip_intro_v1"}},
                             c.body);
    // `token` is still empty during the sign-in in SetUp(), which therefore passes `authed` as
    // false.
    if (authed) req.header().set("Authorization", "Bearer " + token);
    // The extra headers are set after the standard ones, so a call can replace one of those by
    // giving its name again.
    for (const auto& [name, value] : extra) req.header().set(name, value);
    // The address is empty unless the call names one. The sign-in limits are tested by giving each
    // attempt its own.
    req.setRemoteAddr(std::string(peer));
    ResponseRecorder rec;
    routes()(rec, req);
    // Only an EXPECT: a wrong status is reported with the body, and the answer is still kept, so
    // the checker gets to judge it too. An ASSERT could not stand here, as the function returns a
    // value.
    if (c.want != 0) {
      EXPECT_EQ(rec.code(), c.want) << c.method << " " << c.target << ": " << rec.body();
    }
    // The method is lowered because OpenAPI names the operations of a path "get", "post" and so
    // on. The recorder is moved in, so `rec` must not be read after this.
    answers.push_back({platform::toLower(c.method), c.path, std::move(rec)});
    // The reference points into the vector and may dangle after the next send(), which can make
    // the vector grow. Callers that need a value for longer copy it, as the ETag is copied below.
    return answers.back().rec;
  }
  // Sends in the order of the table, with alice's token. The order is part of many tables: what
  // one call stores, a later one lists or deletes.
  void sendAll(const std::vector<Call>& calls) {
    for (const auto& c : calls) send(c);
  }

  // What the routes answer alike: 401 without a token and 503 while maintenance is on.
  void refusals(const std::vector<Call>& calls) {
    // Each call is copied, so its expected status can be replaced while the caller's table keeps
    // its own for the successes.
    for (Call c : calls) {
      c.want = 401;
      send(c, false);
    }
    underMaintenance(calls);
  }
  // Switches maintenance on in the running gateway, expects a 503 from each call although it
  // carries a valid token, and switches it off again. Left on, it would turn the following
  // successes into 503s.
  void underMaintenance(const std::vector<Call>& calls) {
    store::Maintenance on;
    on.Enabled = true;
    gateway->maintenance().set(on);
    for (Call c : calls) {
      c.want = 503;
      send(c);
    }
    gateway->maintenance().set(store::Maintenance{});
  }
  // The routes' answers while Emby fails with 404, 429 and 500.
  void embyFailures(const std::vector<Call>& calls) {
    // One round for each status. The fault is cleared before the next is added, so the three do
    // not pile up, and none is left for the calls that follow.
    for (int status : {404, 429, 500}) {
      fakeEmby.addFault({.times = 0, .status = status, .body = "failing", .retryAfter = "7"});
      for (Call c : calls) {
        // No single status can be expected: what a route makes of Emby's failure differs from
        // route to route. The document alone decides whether the answer is allowed.
        c.want = 0;
        send(c);
      }
      fakeEmby.clearFaults();
    }
  }
  // The routes' answers while the store fails: `tables` are renamed away meanwhile.
  void withoutTables(const std::vector<std::string>& tables, const std::vector<Call>& calls) {
    // "{0}" stands twice for the same name: sessions becomes sessions_away and comes back
    // afterwards. The calls in between only use EXPECT, so a wrong status does not leave the
    // function before the tables have their names again.
    for (const auto& t : tables) exec(fmt::format("ALTER TABLE {0} RENAME TO {0}_away", t));
    sendAll(calls);
    for (const auto& t : tables) exec(fmt::format("ALTER TABLE {0}_away RENAME TO {0}", t));
  }
  // The calls, expecting whatever status comes.
  static std::vector<Call> anyStatus(std::vector<Call> calls) {
    // The table comes in by value, so the caller's copy keeps its statuses.
    for (auto& c : calls) c.want = 0;
    return calls;
  }

  std::string movie() { return fakeEmby.ids("Movie").at(0); }
  std::string series() { return fakeEmby.ids("Series").at(0); }
  std::string episode() { return fakeEmby.ids("Episode").at(0); }
  std::string person() { return fakeEmby.ids("Person").at(0); }
  // Gives "" when the item is unknown, its JSON does not parse or it has no text as "Name", so it
  // never fails a test by itself.
  std::string itemName(std::string_view id) {
    auto doc = platform::json::parse(fakeEmby.itemJSON(id).value_or("{}"));
    if (!doc) return {};
    auto name = doc->root().find("Name");
    auto text = name ? name->asString() : std::nullopt;
    return text ? std::string(*text) : std::string();
  }

  halvo::testing::FakeSonarr fakeSonarr;
  halvo::testing::FakeRadarr fakeRadarr;
  halvo::testing::FakeOpenSubtitles fakeOS;
  std::unique_ptr<sonarr::Client> sonarrClient;
  std::unique_ptr<radarr::Client> radarrClient;
  std::unique_ptr<EmbyItemSource> itemSource;
  std::unique_ptr<recommend::Engine> engine;
  std::string token;
  std::string userID;
  // Holds what send() recorded and what tests push by hand when they ask another gateway. Each
  // test hands the whole list to expectAnswersMatch() at its end, so an answer left out of it is
  // not checked.
  std::vector<Answer> answers;
};

TEST_F(DeviceRoutes, SessionsAndStatus) {
  // Sign-out is kept out of this table: the table is sent again for its successes, and a 204 from
  // logout would end the session the rest of the test needs.
  const std::vector<Call> calls = {
      {"GET", "/v1/auth/session", "/v1/auth/session", "", 200},
      {"GET", "/v1/auth/devices", "/v1/auth/devices", "", 200},
      {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1", R"({"deviceName":"Den"})",
       204},
      {"GET", "/v1/features", "/v1/features", "", 200},
  };
  refusals(calls);
  // Only maintenance is asked for here. refusals() would also expect a 401 without a token, and
  // signing in needs none.
  underMaintenance({{"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn()}});
  // The status is outside the maintenance gate (it reports maintenance itself).
  send({"GET", "/v1/status", "/v1/status", "", 401}, false);
  // These two are only refused at this point, so alice's session and the device tv-2 are left
  // alone until their successes further down.
  refusals({{"POST", "/v1/auth/logout", "/v1/auth/logout"},
            {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-2"}});
  embyFailures({{"GET", "/readyz", "/readyz"}});
  sendAll(calls);
  // The config must stay the last of this table: the ETag is taken from the latest answer right
  // after it.
  sendAll({
      {"GET", "/v1/status", "/v1/status", "", 200},
      {"GET", "/healthz", "/healthz", "", 200},
      {"GET", "/readyz", "/readyz", "", 200},
      {"GET", "/v1/update", "/v1/update", "", 200},
      {"GET", "/v1/config", "/v1/config", "", 200},
  });
  // Copied out of the recorder, as the next send() may move the answers.
  const std::string etag(answers.back().rec.sentHeader().get("ETag"));
  ASSERT_FALSE(etag.empty());
  // The same tag sent back must give a 304 without a body of its own. No token goes along: the
  // config is answered without one.
  send({"GET", "/v1/config", "/v1/config", "", 304}, false, {{"If-None-Match", etag}});

  // Sign-in refusals.
  for (const auto& [body, want] : std::vector<std::pair<std::string, int>>{
           {"not json", 400},
           {R"({"username":" ","password":"x"})", 400},
           {R"({"username":"alice","password":"x","deviceId":")" + std::string(300, 'd') + "\"}",
            400},
           {R"({"username":"alice","password":"x","deviceId":"tv\u0001"})", 400},
           {R"({"username":"alice","password":"x","deviceName":")" + std::string(81, 'n') + "\"}",
            400},
           {aliceSignIn("wrong"), 401},
       }) {
    // The 400s are for forms that are refused as such: no JSON, a blank name, a device id of 300
    // characters, a control character, a device name of 81. The last body is well formed and fails
    // on its password, hence 401.
    send({"POST", "/v1/auth/login", "/v1/auth/login", body, want}, false);
  }
  // Ten wrong passwords from one address refuse it; thirty addresses failing for one name
  // refuse that name to every address that never signed in as it.
  for (int i = 0; i < 10; ++i) {
    // The failures are carol's on purpose. When alice's right password is then refused from the
    // same address, it is the address that is blocked and not her name.
    send({"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn("wrong", "carol"), 401}, false,
         {}, "192.0.2.1:5000");
  }
  send({"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn(), 429}, false, {},
       "192.0.2.1:5000");
  for (int i = 0; i < 30; ++i) {
    send({"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn("wrong", "bob"), 401}, false, {},
         fmt::format("192.0.2.{}:5000", 10 + i));
  }
  send({"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn("wrong", "bob"), 429}, false, {},
       "192.0.2.99:5000");
  // Emby failing refuses the sign-in alike.
  embyFailures({{"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn(), 0}});

  // An app below a mandatory update's floor.
  appupdate::Policy policy;
  // The television sends version 0.2.30, which is below the 1.0 given as RetireBelowVersion, so
  // its sign-in is answered with 426 even though the password is right.
  policy.Enabled = true;
  policy.LatestVersion = "2.0";
  policy.MinimumVersion = "1.0";
  policy.RetireBelowVersion = "1.0";
  policy.DownloadURL = "https://example.test/halvo.apk";
  gateway->updatePolicy().set(policy);
  send({"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn(), 426}, false);
  // An empty policy lifts the floor again; the sign-in that must fail with 500 further down would
  // otherwise be stopped with 426.
  gateway->updatePolicy().set(appupdate::Policy{});

  // The devices: renamed and removed, with their refusals.
  const std::string other = fakeEmby.signIn("alice", "tv-2");
  // A second television of the same user, put straight into the store so that there is a device to
  // remove besides the one that asks. The value is kept and serves as the pattern for tv-3 and
  // tv-4.
  store::Session second = sessionFor("tok-2");
  second.EmbyUserID = userID;
  second.EmbyToken = other;
  second.DeviceID = "tv-2";
  second.DeviceName = "Den";
  signIn(second);
  // tv-1 is the device that asks: it may be renamed, but removing it is refused with 400, as
  // logout is for that. tv-9 does not exist and gives 404. tv-2 is removed last, as the one
  // success.
  sendAll({
      {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1", "[", 400},
      {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1", R"({"deviceName":" "})", 400},
      {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1",
       R"({"deviceName":"a\u0007b"})", 400},
      {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1",
       R"({"deviceName":")" + std::string(81, 'n') + "\"}", 400},
      {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-9", R"({"deviceName":"Den"})",
       404},
      {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/%20", "", 400},
      {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1", "", 400},
      {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-9", "", 404},
      {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/%00", "", 404},
      {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-2", "", 204},
  });
  // The store failing: the session still reads from its Redis copy.
  withoutTables({"sessions"},
                {{"GET", "/v1/auth/devices", "/v1/auth/devices", "", 500},
                 {"PUT", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-1",
                  R"({"deviceName":"Den"})", 500},
                 {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-3", "", 500},
                 {"POST", "/v1/auth/logout", "/v1/auth/logout", "", 500},
                 {"POST", "/v1/auth/login", "/v1/auth/login", aliceSignIn(), 500}});
  // The real sign-out comes after the calls that need the token. The same token is then sent once
  // more and must give 401, which shows that the session has ended.
  send({"POST", "/v1/auth/logout", "/v1/auth/logout", "", 204});
  send({"GET", "/v1/status", "/v1/status", "", 401});

  // Redis out of reach once the session is read from the store: signed out, and the Redis copy
  // still to be deleted.
  {
    // The proxy stands between a second gateway and Redis, so that the connection can be cut for
    // that gateway alone. viaPort() is asked here only for the second half of its result, the port
    // to forward to.
    auto proxy = halvo::testing::TcpProxy::start("127.0.0.1",
                                                 halvo::testing::viaPort(redis->url(), 0).second);
    ASSERT_TRUE(proxy.has_value());
    // This time the first half is used: the Redis URL with the proxy's port in it.
    auto proxied =
        cache::Cache::Open(halvo::testing::viaPort(redis->url(), (*proxy)->port()).first);
    ASSERT_TRUE(proxied.has_value());
    // It shares the store and the settings with the first gateway but reaches Redis through the
    // proxy. `routes()` still leads to the first one, whose connection is not touched by the cut.
    auto behind =
        testing::wholeApi(cfg, Deps{.Store = &*store, .Cache = &*proxied, .Log = log.logger()});
    // Each device has its own bearer token, "tok-tv-3" and "tok-tv-4"; the store is given only the
    // SHA-256 of it. Each also gets its own Emby sign-in.
    for (const char* device : {"tv-3", "tv-4"}) {
      store::Session s = second;
      s.TokenHash = platform::sha256(std::string("tok-") + device);
      s.EmbyToken = fakeEmby.signIn("alice", device);
      s.DeviceID = device;
      s.DeviceName = std::string("Room ") + device;
      signIn(s);
    }
    // Shows that the session works before the connection is cut. Without this, a mistake in its
    // setup could not be told from the effect of the cut.
    ASSERT_EQ(
        testing::serve(routes(), "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-tv-3"}})
            .code(),
        200);
    (*proxy)->cut();
    // The order is needed: tv-3 first removes tv-4 and then signs itself out. The other way round,
    // its token would no longer be good for the removal.
    for (const auto& [method, path, target] : std::vector<std::array<std::string, 3>>{
             {"DELETE", "/v1/auth/devices/{deviceID}", "/v1/auth/devices/tv-4"},
             {"POST", "/v1/auth/logout", "/v1/auth/logout"}}) {
      // send() cannot be used, since it asks the first gateway. The answers are therefore added by
      // hand, with the lowered method and the template path the checker needs.
      ResponseRecorder rec =
          testing::serve(behind->handler(), method, target, {{"Authorization", "Bearer tok-tv-3"}});
      // 202 in place of the usual 204: the session is ended, but part of the work is still
      // outstanding.
      EXPECT_EQ(rec.code(), 202) << method << " " << target << ": " << rec.body();
      answers.push_back({platform::toLower(method), path, std::move(rec)});
    }
    (*proxy)->restore();
    // The gateway goes before the cache is closed, because it holds a pointer to it.
    behind.reset();
    (void)proxied->Close();
  }

  // Not ready without Redis.
  auto withoutRedis = testing::wholeApi(cfg, Deps{.Store = &*store, .Log = log.logger()});
  // This gateway was built without a Cache, so its readiness must be 503 although the store is
  // there.
  ResponseRecorder unready = testing::serve(withoutRedis->handler(), "GET", "/readyz");
  EXPECT_EQ(unready.code(), 503) << unready.body();
  answers.push_back({"get", "/readyz", std::move(unready)});

  // The last argument names documented answers that no call here brings about, each with its
  // reason. An entry belongs there only if the answer cannot be provoked, as it takes that answer
  // out of the check.
  expectAnswersMatch(*this, answers, kSessionPaths,
                     {{"GET /v1/config 500",
                       "the writer sends bytes that are not UTF-8 as U+FFFD: it never fails"}});
}

TEST_F(DeviceRoutes, BrowseAndSearch) {
  const std::string film = "/v1/items/" + movie();
  // One successful call for each route of the area. The same table is used three times: refused,
  // with Emby failing, and last for the successes.
  const std::vector<Call> calls = {
      {"GET", "/v1/home", "/v1/home", "", 200},
      {"GET", "/v1/screensaver", "/v1/screensaver", "", 200},
      {"GET", "/v1/search", "/v1/search?q=the", "", 200},
      {"GET", "/v1/search/history", "/v1/search/history", "", 200},
      {"POST", "/v1/search/history", "/v1/search/history", R"({"query":"dune"})", 204},
      {"GET", "/v1/genres/{genre}/items", "/v1/genres/Drama/items?type=Movie", "", 200},
      {"GET", "/v1/library/items", "/v1/library/items?type=Series", "", 200},
      {"GET", "/v1/items/{id}", film, "", 200},
      {"GET", "/v1/people/{id}", "/v1/people/" + person(), "", 200},
      {"GET", "/v1/people/{id}/filmography", "/v1/people/" + person() + "/filmography", "", 200},
      {"GET", "/v1/items/{id}/season-finale", "/v1/items/" + episode() + "/season-finale", "", 200},
      {"GET", "/v1/items/{id}/episodes", "/v1/items/" + series() + "/episodes", "", 200},
      {"GET", "/v1/items/{id}/related", film + "/related", "", 200},
      {"POST", "/v1/items/{id}/favorite", film + "/favorite", R"({"value":true})", 200},
      {"POST", "/v1/items/{id}/played", film + "/played", R"({"value":true})", 200},
      {"POST", "/v1/items/{id}/hide-from-resume", film + "/hide-from-resume", "", 200},
      {"GET", "/v1/images/{itemId}/{imageType}", "/v1/images/" + movie() + "/Primary?tag=t1", "",
       200},
  };
  refusals(calls);
  embyFailures(calls);
  sendAll(calls);
  // The 400s are forms the gateway refuses itself. Odd search texts are no error: 300 letters, a
  // zero byte or a byte that is not UTF-8 still give 200.
  sendAll({
      // A search text under two bytes, or none (`query` is not its name), finds nothing.
      {"GET", "/v1/search", "/v1/search", "", 200},
      {"GET", "/v1/search", "/v1/search?q=a", "", 200},
      {"GET", "/v1/search", "/v1/search?query=dune", "", 200},
      {"GET", "/v1/search", "/v1/search?q=" + std::string(300, 'x'), "", 200},
      {"GET", "/v1/search", "/v1/search?q=%00%ff", "", 200},
      {"POST", "/v1/search/history", "/v1/search/history", "not json", 400},
      {"POST", "/v1/search/history", "/v1/search/history", R"({"query":" a "})", 400},
      {"GET", "/v1/genres/{genre}/items", "/v1/genres/%20/items", "", 400},
      {"GET", "/v1/genres/{genre}/items", "/v1/genres/Drama/items?type=Book", "", 400},
      {"GET", "/v1/library/items", "/v1/library/items", "", 400},
      // Ids the gateway only hands on: Emby judges them.
      {"GET", "/v1/items/{id}", "/v1/items/%00", "", 0},
      {"GET", "/v1/items/{id}/related", "/v1/items/%20/related", "", 0},
      {"GET", "/v1/items/{id}/season-finale", "/v1/items/%20/season-finale", "", 0},
      {"GET", "/v1/items/{id}/episodes", "/v1/items/%20/episodes", "", 0},
      {"GET", "/v1/people/{id}", "/v1/people/%20", "", 0},
      {"POST", "/v1/items/{id}/favorite", film + "/favorite", "[", 400},
      {"POST", "/v1/items/{id}/played", film + "/played", "[", 400},
      {"POST", "/v1/items/{id}/hide-from-resume", "/v1/items/%20/hide-from-resume", "", 0},
      {"GET", "/v1/images/{itemId}/{imageType}", "/v1/images/" + movie() + "/Bogus", "", 404},
      // Schedule covers come from Radarr (and Sonarr).
      {"GET", "/v1/images/{itemId}/{imageType}", "/v1/images/radarr:1/Primary", "", 0},
      {"GET", "/v1/images/{itemId}/{imageType}", "/v1/images/radarr:999999/Primary", "", 0},
  });
  fakeRadarr.addFault({.times = 0, .status = 500, .body = "boom"});
  // Asks for the Backdrop, which no earlier call has fetched, so the answer has to come from the
  // failing Radarr.
  send({"GET", "/v1/images/{itemId}/{imageType}", "/v1/images/radarr:1/Backdrop", "", 502});
  fakeRadarr.clearFaults();
  // The tag in the query is the image's ETag: "tag=t1" together with If-None-Match "t1", quotes
  // included, gives 304.
  send({"GET", "/v1/images/{itemId}/{imageType}", "/v1/images/" + movie() + "/Primary?tag=t1", "",
        304},
       true, {{"If-None-Match", "\"t1\""}});
  // Only the search history lives in this table, so only its two routes are asked while it is
  // away.
  withoutTables({"search_history"},
                {{"GET", "/v1/search/history", "/v1/search/history", "", 500},
                 {"POST", "/v1/search/history", "/v1/search/history", R"({"query":"dune"})", 500}});

  expectAnswersMatch(*this, answers, kBrowsePaths,
                     {{"GET /v1/home 500", "encoding the page does not fail"},
                      {"GET /v1/items/{id}/season-finale 500", "encoding the answer does not fail"},
                      {"GET /v1/items/{id}/related 500", "encoding the answer does not fail"}});
}

TEST_F(DeviceRoutes, PlaybackAndSubtitles) {
  store::SubtitlePolicy subtitles;
  subtitles.OpenSubtitlesEnabled = true;
  subtitles.OpenSubtitlesAPIKey = fakeOS.apiKey();
  ASSERT_TRUE(store->SetSubtitlePolicy(ctx, subtitles).has_value());
  // Each route once, on a film and an episode of the stand-in's; the refusals and Emby's
  // failures are asked on other titles than the successes, whose answers they would not reach.
  const auto calls = [&](std::size_t n) {
    const std::string id = fakeEmby.ids("Movie").at(n);
    const std::string film = "/v1/items/" + id;
    const std::string report = fmt::format(R"({{"itemId":"{}","positionMs":1000}})", id);
    // Three preview frames of 320 by 180: frame 1, asked for below, exists, and frame 999 does
    // not.
    fakeEmby.setTrickplayFile(id, halvo::testing::FakeBIF(3, 320, 180));
    // The subtitle carries the film's own title, so a search for the film can find it. For n = 0
    // its file id is 7000, the same number the download below sends as its token.
    fakeOS.addSubtitle({.subtitleId = "70" + std::to_string(n),
                        .title = itemName(id),
                        .language = "en",
                        .fileIds = {7000 + static_cast<std::int64_t>(n)},
                        .fileName = "x.srt",
                        .content = "1\n00:00:01,000 --> 00:00:02,000\nHi\n"});
    return std::vector<Call>{
        {"GET", "/v1/items/{id}/playback", film + "/playback", "", 200},
        {"GET", "/v1/items/{id}/next", "/v1/items/" + fakeEmby.ids("Episode").at(n) + "/next", "",
         200},
        {"POST", "/v1/playback/{phase}", "/v1/playback/started", report, 200},
        {"POST", "/v1/playback/{phase}", "/v1/playback/progress", report, 200},
        {"POST", "/v1/playback/{phase}", "/v1/playback/stopped", report, 200},
        {"GET", "/v1/items/{id}/trailer", film + "/trailer", "", 0},
        {"GET", "/v1/items/{id}/trailers", film + "/trailers", "", 200},
        {"POST", "/v1/items/{id}/trailers/resolve", film + "/trailers/resolve",
         R"({"excludedCandidateIds":[]})", 0},
        {"POST", "/v1/items/{id}/trailers/report", film + "/trailers/report",
         R"({"candidateId":"c1","provider":"emby","phase":"started"})", 204},
        {"GET", "/v1/items/{id}/intro", film + "/intro", "", 200},
        {"GET", "/v1/items/{id}/trickplay", film + "/trickplay", "", 200},
        {"GET", "/v1/items/{id}/trickplay/{frame}", film + "/trickplay/1.jpg", "", 200},
        {"GET", "/v1/items/{id}/subtitles/search", film + "/subtitles/search?language=en", "", 200},
        {"POST", "/v1/items/{id}/subtitles/download", film + "/subtitles/download",
         fmt::format(
             R"({{"candidate":{{"source":"opensubtitles","token":"{}","language":"eng"}}}})",
             7000 + n),
         200},
        {"POST", "/v1/items/{id}/subtitles/fix", film + "/subtitles/fix", R"({"subtitleId":"x"})",
         404},
        {"GET", "/v1/subtitles/{file}", "/v1/subtitles/nothing.srt", "", 404},
    };
  };
  refusals(calls(1));
  embyFailures(calls(2));
  const std::vector<Call> mine = calls(0);
  sendAll(mine);
  const std::string film = "/v1/items/" + movie();
  const std::string report = fmt::format(R"({{"itemId":"{}"}})", movie());
  // "start" is no phase, unlike "started", and gives 404 although its body is good. The bodies "["
  // and "{}" fail with 400, one as broken JSON and one for the item id it lacks.
  sendAll({
      {"GET", "/v1/items/{id}/playback", "/v1/items/%20/playback", "", 0},
      {"GET", "/v1/items/{id}/playback", "/v1/items/" + series() + "/playback?type=Series", "", 0},
      {"GET", "/v1/items/{id}/next", film + "/next", "", 404},
      {"POST", "/v1/playback/{phase}", "/v1/playback/start", report, 404},
      {"POST", "/v1/playback/{phase}", "/v1/playback/stopped", "[", 400},
      {"POST", "/v1/playback/{phase}", "/v1/playback/stopped", "{}", 400},
      {"POST", "/v1/items/{id}/trailers/resolve", "/v1/items/%20/trailers/resolve", "{}", 400},
      {"POST", "/v1/items/{id}/trailers/resolve", film + "/trailers/resolve", "[", 400},
      {"GET", "/v1/items/{id}/trailers", "/v1/items/%20/trailers", "", 400},
      {"POST", "/v1/items/{id}/trailers/report", film + "/trailers/report", R"({"phase":"x"})",
       400},
      {"GET", "/v1/items/{id}/trickplay/{frame}", film + "/trickplay/999.jpg", "", 404},
      {"POST", "/v1/items/{id}/subtitles/download", film + "/subtitles/download", "[", 400},
      {"POST", "/v1/items/{id}/subtitles/download", film + "/subtitles/download",
       R"({"candidate":{}})", 400},
      {"POST", "/v1/items/{id}/subtitles/fix", film + "/subtitles/fix", "[", 400},
      {"POST", "/v1/items/{id}/subtitles/fix", film + "/subtitles/fix", R"({"subtitleId":" "})",
       400},
  });
  // The downloaded file.
  const auto text = [](const platform::json::Value& v, std::string_view key) {
    // Gives "" for a member that is missing or is no string, which the assertion on `stored` then
    // catches.
    auto member = v.find(key);
    auto s = member ? member->asString() : std::nullopt;
    return s ? std::string(*s) : std::string();
  };
  std::string stored;
  // Looks through the kept answers for the successful downloads. The last one wins, and that is
  // the one from title 0, since its table was sent after the others.
  for (const auto& a : answers) {
    if (a.path != "/v1/items/{id}/subtitles/download" || a.rec.code() != 200) continue;
    auto doc = platform::json::parse(a.rec.body());
    ASSERT_TRUE(doc) << a.rec.body();
    stored = text(doc->root(), "selectedSubtitleId");
  }
  ASSERT_FALSE(stored.empty());
  // The id from the download is turned into the path it is served under, which proves that the
  // file was really kept.
  send({"GET", "/v1/subtitles/{file}", storedSubtitlePath(stored, "srt"), "", 200});
  // A subtitle's timing checked against the title's other one, which has too few lines to
  // serve (told in a 200), and the subtitle itself not to be had from Emby.
  const std::string fixing = fakeEmby.ids("Movie").at(4);
  // A copy is changed and handed back. The title gets two text subtitles, stream 2 in English and
  // stream 3 in French, so that one can be timed against the other.
  auto media = *fakeEmby.media(fixing);
  media.subtitles = {{.index = 2, .codec = "subrip", .language = "eng", .title = "English"},
                     {.index = 3, .codec = "subrip", .language = "fre", .title = "French"}};
  ASSERT_TRUE(fakeEmby.setMedia(fixing, media));
  const auto streamOf = [&](int index) {
    // The item id stands twice in the path and the stream number once. The faults below are tied
    // to this exact path and so tell the two streams apart.
    return fmt::format("/Videos/{0}/mediasource_{0}/Subtitles/{1}/Stream.srt", fixing, index);
  };
  std::string cues;
  // One cue every seven seconds, each half a second long. For k = 9 that is 63 seconds, written
  // 00:01:03, and the last, k = 299, starts at 00:34:53. The French file has a single cue, too few
  // to compare with.
  for (int k = 0; k < 300; ++k) {
    cues += fmt::format("{}\n00:{:02}:{:02},000 --> 00:{:02}:{:02},500\nLine {}\n\n", k + 1,
                        k * 7 / 60, k * 7 % 60, k * 7 / 60, k * 7 % 60, k + 1);
  }
  // The fault is used to supply content: with status 200 its body is served as the subtitle file.
  fakeEmby.addFault({.path = streamOf(2), .times = 0, .status = 200, .body = cues});
  fakeEmby.addFault({.path = streamOf(3),
                     .times = 0,
                     .status = 200,
                     .body = "1\n00:00:01,000 --> 00:00:02,000\nSalut\n\n"});
  // Kept in a variable because the same request is sent a second time with Emby failing, and must
  // then give 502.
  const Call fix = {"POST", "/v1/items/{id}/subtitles/fix",
                    "/v1/items/" + fixing + "/subtitles/fix", R"({"subtitleId":"2"})", 200};
  send(fix);
  fakeEmby.clearFaults();
  fakeEmby.addFault({.path = streamOf(2), .times = 0, .status = 500, .body = "boom"});
  send({fix.method, fix.path, fix.target, fix.body, 502});
  fakeEmby.clearFaults();
  // Emby failing to send a preview frame of a title whose index it sent.
  const std::string other = fakeEmby.ids("Movie").at(3);
  fakeEmby.setTrickplayFile(other, halvo::testing::FakeBIF(3, 320, 180));
  send({"GET", "/v1/items/{id}/trickplay", "/v1/items/" + other + "/trickplay", "", 200});
  fakeEmby.addFault({.path = "/Videos/" + other + "/index.bif", .times = 0, .status = 500});
  send({"GET", "/v1/items/{id}/trickplay/{frame}", "/v1/items/" + other + "/trickplay/1.jpg", "",
        502});
  fakeEmby.clearFaults();
  // The provider failing, then no provider at all.
  fakeOS.addFault({.times = 0, .status = 500, .body = "boom"});
  // The same file, 7000, was downloaded with success earlier. It must now fail with 502, so the
  // provider is asked again for each download.
  send({"POST", "/v1/items/{id}/subtitles/download", film + "/subtitles/download",
        R"({"candidate":{"source":"opensubtitles","token":"7000","language":"eng"}})", 502});
  fakeOS.clearFaults();
  // An empty policy switches the provider off, and search and download then answer 404 and not
  // 502.
  ASSERT_TRUE(store->SetSubtitlePolicy(ctx, store::SubtitlePolicy{}).has_value());
  sendAll({
      {"GET", "/v1/items/{id}/subtitles/search", film + "/subtitles/search", "", 404},
      {"POST", "/v1/items/{id}/subtitles/download", film + "/subtitles/download",
       R"({"candidate":{"source":"opensubtitles","token":"7000"}})", 404},
  });

  // The empty list means that no documented answer of this area is excused.
  expectAnswersMatch(*this, answers, kPlaybackPaths, {});
}

TEST_F(DeviceRoutes, Personal) {
  const std::string film = "/v1/items/" + movie();
  // The order matters in places: the action is set before it is deleted. The analytics event must
  // name the signed-in user, so its body is built with `userID` at run time.
  const std::vector<Call> calls = {
      {"GET", "/v1/recommendations", "/v1/recommendations?refresh=1", "", 200},
      {"GET", "/v1/for-you", "/v1/for-you?minutes=90", "", 200},
      {"PUT", "/v1/recommendations/{id}/action", "/v1/recommendations/" + movie() + "/action",
       R"({"action":"more_like_this"})", 204},
      {"DELETE", "/v1/recommendations/{id}/action", "/v1/recommendations/" + movie() + "/action",
       "", 204},
      {"GET", "/v1/recommendations/preferences", "/v1/recommendations/preferences", "", 200},
      {"PUT", "/v1/recommendations/preferences", "/v1/recommendations/preferences",
       fmt::format(R"({{"ratings":{{"{}":5}},"actors":["Ann Lee"]}})", movie()), 204},
      {"POST", "/v1/analytics/rows", "/v1/analytics/rows",
       R"({"events":[{"rowId":"r1","rowKind":"resume","event":"impression","itemId":"x"}]})", 204},
      {"POST", "/v1/analytics/events", "/v1/analytics/events",
       fmt::format(R"({{"events":[{{"userId":"{}","journeyId":"j1","sequence":1,)"
                   R"("category":"navigation","action":"open","screen":"home"}}]}})",
                   userID),
       204},
      {"GET", "/v1/items/{id}/ratings", film + "/ratings", "", 200},
      {"GET", "/v1/theme", "/v1/theme", "", 200},
      {"GET", "/v1/preferences", "/v1/preferences", "", 200},
      {"PUT", "/v1/preferences", "/v1/preferences",
       R"({"revision":-1,"preferences":{"themeId":"plum"}})", 200},
  };
  refusals(calls);
  embyFailures(calls);
  sendAll(calls);
  // A rating of 9 and the action "love" are refused as values, "[" as broken JSON. The preferences
  // sent with revision 0 come after the table above has saved some with -1, and must give a
  // conflict, 409.
  sendAll({
      {"PUT", "/v1/recommendations/{id}/action", "/v1/recommendations/%20/action",
       R"({"action":"more_like_this"})", 400},
      {"PUT", "/v1/recommendations/{id}/action", "/v1/recommendations/m1/action", "{}", 400},
      {"PUT", "/v1/recommendations/{id}/action", "/v1/recommendations/m1/action",
       R"({"action":"love"})", 400},
      {"DELETE", "/v1/recommendations/{id}/action", "/v1/recommendations/%00/action", "", 400},
      {"PUT", "/v1/recommendations/preferences", "/v1/recommendations/preferences", "[", 400},
      {"PUT", "/v1/recommendations/preferences", "/v1/recommendations/preferences",
       R"({"ratings":{"m1":9}})", 400},
      {"POST", "/v1/analytics/rows", "/v1/analytics/rows", R"({"events":[{"rowId":"\u0000"}]})",
       400},
      {"POST", "/v1/analytics/events", "/v1/analytics/events", "[", 400},
      {"PUT", "/v1/preferences", "/v1/preferences", R"({"revision":0})", 409},
      {"PUT", "/v1/preferences", "/v1/preferences", "not json", 400},
  });
  // The calls keep their bodies but not their expected statuses: some routes may still answer
  // without these tables, and the document decides whether they do so correctly.
  withoutTables(
      {"recommendation_actions", "recommendation_onboarding", "row_events", "journey_events",
       "user_preferences", "user_preference_revisions", "user_preference_acks", "user_themes"},
      anyStatus(calls));
  // The questionnaire offered but not answered reads the library for its choices.
  ASSERT_TRUE(store->SetRecommendationOnboarding(ctx, userID, R"({"prompted":true})"));
  // The table above has saved ratings and actors, so the stored answers were first replaced by a
  // mere "prompted". Only then does the route need library_items, and it must fail with 500 while
  // that table is away.
  withoutTables({"library_items"}, {{"GET", "/v1/recommendations/preferences",
                                     "/v1/recommendations/preferences", "", 500}});

  expectAnswersMatch(*this, answers, kPersonalPaths, {});
}

TEST_F(DeviceRoutes, ShowsRequestsAndNotifications) {
  // The requests routes are only open to users the policy names; without this line they answer
  // 403, which is tested near the end.
  ASSERT_TRUE(store->SetRequestPolicy(ctx, {.AllowedUserIDs = {userID}}));
  // These titles are known to the lookups but are not in the libraries of Radarr and Sonarr, so
  // they can still be requested. "Dune Sea" is what the search for "dune" is meant to find.
  fakeRadarr.addLookupOnly({.tmdbId = 900001, .title = "Dune Sea", .year = 2026});
  fakeSonarr.addLookupOnly(
      {.tvdbId = 990001, .title = "Night Shift", .year = 2025, .seasons = {1}});
  // The table cleans up after itself: the request and the followed show are created, listed and
  // deleted. The status of the request itself is left open and held against the document.
  const std::vector<Call> calls = {
      {"GET", "/v1/preroll", "/v1/preroll", "", 200},
      {"GET", "/v1/calendar", "/v1/calendar?month=2026-03", "", 200},
      {"GET", "/v1/requests/lookup", "/v1/requests/lookup?q=dune", "", 200},
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"movie","foreignId":900001})", 0},
      {"GET", "/v1/requests", "/v1/requests", "", 200},
      {"DELETE", "/v1/requests/{mediaType}/{foreignId}", "/v1/requests/movie/900001", "", 204},
      {"POST", "/v1/my-shows", "/v1/my-shows",
       fmt::format(R"({{"itemId":"{}","title":"A Show","year":2020}})", series()), 200},
      {"GET", "/v1/my-shows", "/v1/my-shows", "", 200},
      {"DELETE", "/v1/my-shows/{id}", "/v1/my-shows/" + series(), "", 204},
      {"GET", "/v1/notifications", "/v1/notifications", "", 200},
      {"PUT", "/v1/notifications", "/v1/notifications", R"({"enabled":true})", 200},
      {"POST", "/v1/notifications/{id}/{action}", "/v1/notifications/1/read", "", 204},
  };
  refusals(calls);
  sendAll(calls);
  // The film is requested again after the table above has deleted its request. 123 is a number no
  // lookup knows, hence 404, while "x" is no number at all and gives 400.
  sendAll({
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"movie","foreignId":900001})", 0},
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"series","foreignId":990001})", 0},
      {"POST", "/v1/requests", "/v1/requests", "[", 400},
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"movie","foreignId":123})", 404},
      {"GET", "/v1/requests/lookup", "/v1/requests/lookup?q=a", "", 400},
      {"DELETE", "/v1/requests/{mediaType}/{foreignId}", "/v1/requests/movie/x", "", 400},
      {"GET", "/v1/calendar", "/v1/calendar?month=2024-13", "", 0},
      {"POST", "/v1/my-shows", "/v1/my-shows", R"({"itemId":"x"})", 400},
      {"POST", "/v1/my-shows", "/v1/my-shows",
       R"({"itemId":")" + std::string(129, 'i') + R"(","title":"T"})", 400},
      {"POST", "/v1/my-shows", "/v1/my-shows", R"({"itemId":"x","title":"T","other":1})", 400},
      {"DELETE", "/v1/my-shows/{id}", "/v1/my-shows/%00", "", 400},
      {"PUT", "/v1/notifications", "/v1/notifications", R"({"other":1})", 400},
      {"POST", "/v1/notifications/{id}/{action}", "/v1/notifications/x/read", "", 400},
      {"POST", "/v1/notifications/{id}/{action}", "/v1/notifications/1/keep", "", 404},
  });
  // Radarr refusing the add, and both services failing.
  fakeRadarr.addLookupOnly({.tmdbId = 900003, .title = "Dune Sky", .year = 2027});
  // Tied to the POST on one path, so the lookup before it still works and only the add is refused.
  // Radarr's 400 reaches the viewer as 409.
  fakeRadarr.addFault({.method = "POST", .path = "/api/v3/movie", .status = 400, .body = "[]"});
  send(
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"movie","foreignId":900003})", 409});
  fakeRadarr.addFault({.path = "/api/v3/*", .times = 0, .status = 500, .body = "boom"});
  fakeSonarr.addFault({.path = "/api/v3/*", .times = 0, .status = 500, .body = "boom"});
  sendAll({
      {"GET", "/v1/requests/lookup", "/v1/requests/lookup?q=night", "", 502},
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"movie","foreignId":900002})", 502},
  });
  fakeRadarr.clearFaults();
  fakeSonarr.clearFaults();
  // A viewer the request policy leaves out.
  ASSERT_TRUE(store->SetRequestPolicy(ctx, {}));
  // The policy is now empty, so the same user who was served above gets 403 on each of the four
  // request routes.
  sendAll({
      {"GET", "/v1/requests/lookup", "/v1/requests/lookup?q=dune", "", 403},
      {"GET", "/v1/requests", "/v1/requests", "", 403},
      {"POST", "/v1/requests", "/v1/requests", R"({"mediaType":"movie","foreignId":900001})", 403},
      {"DELETE", "/v1/requests/{mediaType}/{foreignId}", "/v1/requests/movie/900001", "", 403},
  });
  // A thousand followed shows are the most.
  exec(
      "INSERT INTO user_shows (emby_user_id, item_id, title) "
      "SELECT $1, 's' || g, 'S' FROM generate_series(1, 1000) g",
      {userID});
  // The rows s1 to s1000 were written straight into the table, and the one show followed through
  // the API was deleted before, so exactly a thousand are there and the next one is refused with
  // 400.
  send({"POST", "/v1/my-shows", "/v1/my-shows", R"({"itemId":"new","title":"New"})", 400});
  // Comes last, when the policy no longer names the user and the show list is full, so the earlier
  // statuses would not hold in any case. Whatever comes is judged by the document.
  withoutTables({"app_settings", "media_requests", "user_shows", "user_notifications",
                 "user_notification_preferences"},
                anyStatus(calls));

  expectAnswersMatch(*this, answers, kShowsPaths, {});
}

}  // namespace
}  // namespace halvo::api
