// A walk of the whole route table: every route, called with the admin token (routes under
// /admin/) or a signed-in television's token (every other route), answers something other than
// 501, so no route of the table is left without its handler. Path values are filled with "x"
// and bodies are empty: the walk checks that a handler answers, not what. A second walk, with
// every outside service and the rows and settings each route reads first, fills each path value
// and the id and filter texts of the query with texts no stored row can hold: each is bad input.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "api/admin_test_support.h"
#include "api/engine_test_support.h"
#include "bazarr/client.h"
#include "foryou/service.h"
#include "radarr/radarr.h"
#include "scheduler/scheduler.h"
#include "sonarr/sonarr.h"
#include "testing/fake_admin_ui.h"
#include "testing/fake_bazarr.h"
#include "testing/fake_opensubtitles.h"
#include "testing/fake_radarr.h"
#include "testing/fake_sonarr.h"
#include "testing/fake_tracearr.h"
#include "tracearr/client.h"

namespace halvo::api {
namespace {

class RouteWalk : public testing::AdminEmbyApiTest {};

TEST_F(RouteWalk, NoRouteAnswersNotImplemented) {
  const std::regex wildcard(R"(\{[^}]*\})");
  const auto patterns = routePatterns();
  ASSERT_GT(patterns.size(), 100u);
  int walked = 0;
  for (const std::string& pattern : patterns) {
    const auto space = pattern.find(' ');
    const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    const std::string path = std::regex_replace(
        space == std::string::npos ? pattern : pattern.substr(space + 1), wildcard, "x");
    // The live stream answers for as long as the console stays; its own tests cover it.
    if (path == "/admin/api/notifications/stream") continue;
    // A fresh session each time: the walk signs the television out on its way.
    const std::string token = "tok-" + std::to_string(walked);
    signInAs(token, "alice");
    const bool admin = path.starts_with("/admin/");
    const std::string bearer = "Bearer " + (admin ? std::string(kAdminToken) : token);
    auto rec = testing::serve(
        routes(), method, path,
        {{"Authorization", bearer}, {"X-Halvo-Version", "1.2.0"}, {"X-Halvo-Protocol", "1"}});
    EXPECT_NE(rec.code(), 501) << pattern << ": " << rec.body();
    ++walked;
  }
  EXPECT_GT(walked, 100);
}

// A NUL or bytes that are not UTF-8 in a path value, or in a query text a route reads as an id or
// a filter, could never name a stored row: the database would refuse the text with an error. Every
// route answers them as the caller's mistake (its own 400, or a 404 where the value names
// something Emby is asked for), never with a 5xx and an ERROR line.
//
// So that each route reads the bad text, every route is walked with what it needs to get there:
// each outside service it uses (stand-ins), the rows its other path values name, the settings
// and the body it checks first. Each path value is walked on its own, the others real; each
// query text likewise, beside the query values the route needs.
class FullRouteWalk : public RouteWalk {
 protected:
  void SetUp() override {
    tracearrClient.emplace(tracearr.url(), tracearr.apiKey(), "", std::chrono::seconds(5));
    RouteWalk::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    for (const halvo::testing::StandIn* s : std::initializer_list<const halvo::testing::StandIn*>{
             &sonarr, &radarr, &bazarr, &openSubtitles}) {
      ASSERT_TRUE(s->status().has_value());
    }
    ASSERT_TRUE(adminUI.status().has_value());
    exec(
        "TRUNCATE library_items, sync_runs, app_settings, media_requests, user_shows, "
        "user_notifications, user_preferences, user_preference_revisions CASCADE");
    ASSERT_NO_FATAL_FAILURE(imported.build(ctx, *embyClient, *store, fakeEmby, log.logger()));
    forYou.emplace(*store, *tracearrClient, *imported.engine, log.logger(), std::chrono::hours(1),
                   std::chrono::hours(1));
    exec("TRUNCATE scheduled_task_runs, scheduled_task_settings");
    scheduler = std::make_unique<scheduler::Scheduler>(*store, log.logger(), nullptr);
    scheduler->Register({.ID = "cleanup",
                         .Name = "Clean up",
                         .Group = "Housekeeping",
                         .Interval = std::chrono::hours(24),
                         .Run = [](const platform::Context&) { return scheduler::TaskOutcome{}; }});
    std::string dir =
        (std::filesystem::temp_directory_path() / "halvo-walk-release.XXXXXX").string();
    ASSERT_NE(::mkdtemp(dir.data()), nullptr);
    releaseDir = dir;
    cfg.OpenSubtitlesURL = openSubtitles.url();
    cfg.AdminUIURL = adminUI.url();
    cfg.ReleasePublishToken = "release-secret";
    cfg.PublicURL = "https://tv.example.org";
    cfg.ReleaseDir = releaseDir;
    cfg.RadarrWebhookToken = "webhook-secret";
    cfg.SyncUserID = fakeEmby.userID("alice");
    cfg.RecommendTTL = std::chrono::hours(24);
    cfg.RecommendTimeout = std::chrono::minutes(1);
    cfg.SonarrTTL = std::chrono::minutes(5);
    cfg.RadarrTTL = std::chrono::minutes(5);
    rebuild();

    alice = fakeEmby.userID("alice");
    movie = fakeEmby.ids("Movie").at(0);
    series = fakeEmby.ids("Series").at(0);
    episode = fakeEmby.ids("Episode").at(0);
    person = fakeEmby.ids("Person").at(0);
    // Bazarr knows the film, so that a subtitle of it can be downloaded.
    auto film = platform::json::parse(fakeEmby.itemJSON(movie).value_or("{}"));
    ASSERT_TRUE(film.has_value());
    bazarr.addFault({.method = "GET",
                     .path = "/api/movies",
                     .times = 0,
                     .status = 200,
                     .body = fmt::format(R"({{"data":[{{"radarrId":1,"title":{},"year":"{}"}}]}})",
                                         film->root().find("Name")->raw(),
                                         film->root().find("ProductionYear")->raw()),
                     .contentType = "application/json"});
    // What the routes read before the texts walked: media requests allowed to alice, the
    // subtitle services switched on, a webhook integration, a followed show, a revision of
    // alice's settings and a notification of hers.
    const auto ok = [](const platform::http::ResponseRecorder& r) {
      EXPECT_LT(r.code(), 300) << r.body();
      return r.code() < 300;
    };
    signInAs("tok-setup", "alice");
    ASSERT_TRUE(ok(
        admin("POST", "/admin/api/request-policy", R"({"allowedUserIds":[")" + alice + R"("]})")));
    ASSERT_TRUE(ok(admin("POST", "/admin/api/subtitle-settings",
                         R"({"action":"save","bazarrEnabled":true,"openSubtitlesEnabled":true,)"
                         R"("openSubtitlesApiKey":")" +
                             openSubtitles.apiKey() + R"("})")));
    auto hook = admin("POST", "/admin/api/integrations",
                      R"({"kind":"discord","name":"Den","enabled":true,)"
                      R"("url":"https://discord.com/api/webhooks/1/x","events":["auth.login"]})");
    ASSERT_TRUE(ok(hook));
    auto doc = platform::json::parse(hook.body());
    ASSERT_TRUE(doc.has_value()) << hook.body();
    for (const auto saved : doc->root().find("integrations")->elements()) {
      if (const auto id = saved.find("id"); id && id->asString()) integration = *id->asString();
    }
    ASSERT_FALSE(integration.empty()) << hook.body();
    ASSERT_TRUE(ok(deviceCall("tok-setup", "POST", "/v1/my-shows",
                              R"({"itemId":")" + series + R"(","title":"A show"})")));
    ASSERT_TRUE(ok(deviceCall("tok-setup", "PUT", "/v1/preferences", "{}")));
    exec(
        "INSERT INTO user_notifications (emby_user_id, source_key, kind, item_id, title, message) "
        "VALUES ($1, 'walk', 'return', $2, 'Back', 'It is back')",
        {alice, series});
    notification = std::to_string(scalar<std::int64_t>(
        "SELECT max(id) FROM user_notifications WHERE emby_user_id = $1", {alice}));
  }
  void TearDown() override {
    if (gateway != nullptr) gateway->waitBackground();
    RouteWalk::TearDown();
    scheduler.reset();
    forYou.reset();
    if (!releaseDir.empty()) std::filesystem::remove_all(releaseDir);
  }
  Deps deps() override {
    Deps d = RouteWalk::deps();
    d.Sonarr = &sonarrClient;
    d.Radarr = &radarrClient;
    d.Bazarr = &bazarrClient;
    if (imported.engine) d.Recommender = &*imported.engine;
    d.ForYou = forYou ? &*forYou : nullptr;
    d.Scheduler = scheduler.get();
    return d;
  }

  platform::http::ResponseRecorder deviceCall(std::string_view token, std::string method,
                                              std::string_view target, std::string body) {
    return testing::serve(routes(), std::move(method), target,
                          {{"Authorization", "Bearer " + std::string(token)},
                           {"X-Halvo-Version", "1.2.0"},
                           {"X-Halvo-Protocol", "1"},
                           {"Content-Type", "application/json"}},
                          std::move(body));
  }

  // The real value of path value `name` in `path`.
  std::string valueOf(std::string_view path, std::string_view name) const {
    if (name == "userID") return alice;
    if (name == "deviceID") return "dev-2";
    if (name == "integrationID") return integration;
    if (name == "revision") return "1";
    if (name == "taskID") return "cleanup";
    if (name == "filename") return "halvo-1.0.0.apk";
    if (name == "genre") return "Drama";
    if (name == "imageType") return "Primary";
    if (name == "frame") return "0.jpg";
    if (name == "file") return "gw:x:en:plain.srt";
    if (name == "phase") return "progress";
    if (name == "mediaType") return "movie";
    if (name == "foreignId") return "1";
    if (name == "action") return "read";
    if (path.starts_with("/v1/people/")) return person;
    if (path.starts_with("/v1/my-shows/")) return series;
    if (path.starts_with("/v1/notifications/")) return notification;
    if (path.ends_with("/episodes")) return series;
    if (path.ends_with("/next")) return episode;
    return movie;  // an item
  }
  // A body the route takes, so that what it reads after the body is reached.
  std::string bodyFor(const std::string& method, std::string_view path) const {
    if (method == "GET" || method == "DELETE") return "";
    const std::map<std::string_view, std::string> bodies = {
        {"/v1/auth/login", R"({"username":"alice","password":"alice-password","deviceId":"tv-9"})"},
        {"/v1/auth/devices/{deviceID}", R"({"deviceName":"Den"})"},
        {"/v1/search/history", R"({"query":"garden"})"},
        {"/v1/my-shows", R"({"itemId":")" + series + R"(","title":"A show"})"},
        {"/v1/items/{id}/favorite", R"({"value":true})"},
        {"/v1/items/{id}/played", R"({"value":true})"},
        {"/v1/items/{id}/hide-from-resume", R"({"value":true})"},
        {"/v1/items/{id}/trailers/report",
         R"({"candidateId":"c1","provider":"emby","phase":"playback","reason":"broken"})"},
        {"/v1/playback/{phase}", R"({"itemId":")" + movie + R"(","positionMs":1000})"},
        {"/v1/recommendations/{id}/action", R"({"action":"more_like_this"})"},
        {"/admin/api/accounts/{userID}/devices/{deviceID}", R"({"deviceName":"Den"})"},
        {"/admin/api/accounts/{userID}/themes", R"({"themes":[]})"},
        {"/admin/api/tasks/{taskID}", R"({"enabled":true})"},
        {"/v1/items/{id}/subtitles/fix", R"({"subtitleId":"gw:x:en:plain.srt"})"},
        {"/v1/items/{id}/subtitles/download",
         R"({"candidate":{"token":"movie-1-en","language":"en","provider":"p"}})"},
    };
    const auto b = bodies.find(path);
    return b == bodies.end() ? "{}" : b->second;
  }
  // The query values a route needs to read the texts walked beside them.
  static std::string baseQuery(std::string_view path) {
    if (path == "/admin/api/recommendations") return "userId=" + std::string("{alice}");
    if (path == "/v1/library/items") return "type=Movie";
    if (path == "/v1/requests/lookup") return "q=garden";
    return "";
  }

  halvo::testing::FakeSonarr sonarr;
  halvo::testing::FakeRadarr radarr;
  halvo::testing::FakeBazarr bazarr;
  halvo::testing::FakeOpenSubtitles openSubtitles;
  halvo::testing::FakeTracearr tracearr;
  halvo::testing::FakeAdminUI adminUI;
  sonarr::Client sonarrClient{sonarr.url(), sonarr.apiKey(), std::chrono::seconds(20)};
  radarr::Client radarrClient{radarr.url(), radarr.apiKey(), std::chrono::seconds(20)};
  bazarr::Client bazarrClient{bazarr.url(), bazarr.apiKey(), std::chrono::seconds(20)};
  std::optional<tracearr::Client> tracearrClient;
  testing::EngineOverLibrary imported;
  std::optional<foryou::Service> forYou;
  std::unique_ptr<scheduler::Scheduler> scheduler;
  std::string releaseDir, alice, movie, series, episode, person, integration, notification;
};

TEST_F(FullRouteWalk, TextsNoRowCanHoldAreBadInput) {
  const std::regex wildcard(R"(\{([^}$]*)\})");
  // Every text query parameter a route reads as an id or a filter.
  const std::string_view params[] = {"userId", "user",   "device",   "ip",      "q",
                                     "outcome", "method", "task",     "type",    "severity",
                                     "context", "seriesId", "title",  "language", "month"};
  // Alice's second television, named by the device routes (some remove it, so it comes back
  // before each route).
  store::Session den = sessionFor("tok-den");
  den.EmbyUserID = alice;
  den.DeviceID = "dev-2";
  den.DeviceName = "Den";
  int walked = 0;
  for (const std::string& pattern : routePatterns()) {
    const auto space = pattern.find(' ');
    const std::string method = space == std::string::npos ? "GET" : pattern.substr(0, space);
    std::string path = space == std::string::npos ? pattern : pattern.substr(space + 1);
    if (const auto exact = path.find("{$}"); exact != std::string::npos) path.erase(exact);
    if (path == "/admin/api/notifications/stream") continue;
    SCOPED_TRACE(method + " " + path);
    const bool console = path.starts_with("/admin/");
    const std::string body = bodyFor(method, path);
    const auto call = [&](const std::string& target) {
      signIn(den);
      const std::string token = "tok-walk-" + std::to_string(walked++);
      signInAs(token, "alice");
      return console ? admin(method, target, body) : deviceCall(token, method, target, body);
    };
    // The path with every value real but the one at `bad` (none: -1).
    const auto pathWith = [&](int bad, std::string_view text) {
      std::string out;
      std::size_t at = 0;
      int i = 0;
      for (std::sregex_iterator it(path.begin(), path.end(), wildcard), end; it != end; ++it, ++i) {
        out.append(path, at, static_cast<std::size_t>(it->position(0)) - at);
        out += i == bad ? std::string(text) : valueOf(path, (*it)[1].str());
        at = static_cast<std::size_t>(it->position(0) + it->length(0));
      }
      return out + path.substr(at);
    };
    std::string base = baseQuery(path);
    if (const auto a = base.find("{alice}"); a != std::string::npos) base.replace(a, 7, alice);

    // Every route answers its real values: none is left out of the walk below.
    const auto plain = call(pathWith(-1, "") + (base.empty() ? "" : "?" + base));
    EXPECT_LT(plain.code(), 500) << plain.body();

    const int values = static_cast<int>(std::distance(
        std::sregex_iterator(path.begin(), path.end(), wildcard), std::sregex_iterator()));
    for (const std::string_view bad : {"%00", "s1%00", "%FF", "x%C3"}) {
      std::vector<std::string> targets;
      for (int i = 0; i < values; ++i) targets.push_back(pathWith(i, bad));
      // Every query text bad at once, then beside the values the route needs.
      std::string all, beside = base;
      for (const std::string_view p : params) {
        const std::string pair = std::string(p) + "=" + std::string(bad);
        all += (all.empty() ? "?" : "&") + pair;
        if (base.find(std::string(p) + "=") == std::string::npos)
          beside += (beside.empty() ? "" : "&") + pair;
      }
      targets.push_back(pathWith(-1, "") + all);
      if (!base.empty()) targets.push_back(pathWith(-1, "") + "?" + beside);
      for (const std::string& target : targets) {
        const std::size_t logged = log.text().size();
        auto rec = call(target);
        EXPECT_LT(rec.code(), 500) << target << ": " << rec.body();
        const std::string lines = log.text().substr(logged);
        EXPECT_EQ(lines.find(" ERROR "), std::string::npos) << target << ": " << lines;
      }
    }
  }
  EXPECT_GT(walked, 800);
}

// What the walk above requires, with the answers themselves: a required id answers the route's
// text for a missing one, an optional filter its own 400, a search text finds nothing.
TEST_F(RouteWalk, TextsNoRowCanHoldAnswerTheRoutesOwn400) {
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string_view body;
  };
  const Case cases[] = {
      {"GET", "/admin/api/accounts/u%00/preferences/history", 400, R"({"error":"user is required"})"},
      {"POST", "/admin/api/accounts/%FF/preferences/revisions/1/restore", 400,
       R"({"error":"user and revision are required"})"},
      {"PUT", "/admin/api/accounts/%FF/themes", 400, R"({"error":"user is required"})"},
      {"DELETE", "/admin/api/accounts/u%00/sessions", 400, R"({"error":"user is required"})"},
      {"GET", "/admin/api/logins/devices/d%FF", 400, R"({"error":"device id is required"})"},
      {"GET", "/admin/api/logins/devices?user=%00", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/logins?device=%C3", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/logins/devices/d1?q=x%00", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/analytics?userId=u%00", 400, R"({"error":"invalid userId"})"},
      {"GET", "/admin/api/journeys?userId=%FF", 400, R"({"error":"invalid userId"})"},
      {"GET", "/admin/api/recommendations?userId=%00", 400, R"({"error":"userId is required"})"},
      {"GET", "/admin/api/notifications?type=auth.login,%FF", 400, R"({"error":"invalid filter"})"},
      {"GET", "/admin/api/hero/search?q=x%00", 200, R"({"items":[]})"},
      {"DELETE", "/v1/my-shows/s1%00", 400, R"({"error":"show id is required"})"},
  };
  signInAs("tok-1", "alice");
  for (const Case& c : cases) {
    const bool admin = std::string_view(c.target).starts_with("/admin/");
    const std::string bearer = "Bearer " + std::string(admin ? kAdminToken : "tok-1");
    auto rec = testing::serve(routes(), c.method, c.target, {{"Authorization", bearer}});
    EXPECT_EQ(rec.code(), c.status) << c.target;
    EXPECT_EQ(rec.body(), std::string(c.body) + "\n") << c.target;
  }
}

}  // namespace
}  // namespace halvo::api
