// Shared set-up of the API's tests against the real PostgreSQL and Redis: a migrated database
// of the suite's own with a Store, a Redis database of the test's own with a Cache, the whole API
// on both whose log lines are captured, and helpers to sign a television in and send requests.
//
//   class HomeTest : public api::testing::ApiTest {};
//   TEST_F(HomeTest, ...) {
//     signIn("tok-1");
//     auto rec = serve(routes(), "GET", "/v1/home", {{"Authorization", "Bearer tok-1"}});
//   }
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "adminevents/bus.h"
#include "api/testing/whole_api.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/crypto.h"
#include "store/test_support.h"
#include "testing/fake_emby.h"
#include "testing/log_capture.h"
#include "testing/redis_fixture.h"

namespace halvo::api {
class FeatureSwitches;
}  // namespace halvo::api

namespace halvo::api {
class PrefsArea;
class StatusArea;
}  // namespace halvo::api

namespace halvo::api {
class AuthArea;
}  // namespace halvo::api

namespace halvo::api {
class ShowsArea;
}  // namespace halvo::api

namespace halvo::api {
class AlertsArea;
class RequestsArea;
class MyShowsArea;
}  // namespace halvo::api

namespace halvo::api {
class RatingsArea;
}  // namespace halvo::api

namespace halvo::api {
class PersonalArea;
}  // namespace halvo::api

namespace halvo::api {
class BrowseArea;
}  // namespace halvo::api

namespace halvo::api {
class SubtitleOptions;
}  // namespace halvo::api

namespace halvo::api {
class PlaybackArea;
}  // namespace halvo::api

namespace halvo::api {
class SubtitlesArea;
}  // namespace halvo::api

namespace halvo::api {
class HomeArea;
}  // namespace halvo::api

namespace halvo::api {
class InstallArea;
}  // namespace halvo::api

namespace halvo::api {
class AdminArea;
class LoginsArea;
class ActivityArea;
class ReportsArea;
class JobsArea;
class InspectorArea;
class DashboardArea;
class AccountsArea;
}  // namespace halvo::api

namespace halvo::api::testing {

using Headers = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// A request for `target` with these headers and body.
inline platform::http::Request makeRequest(std::string method, std::string_view target,
                                           Headers headers = {}, std::string body = {}) {
  auto r = platform::http::Request::make(std::move(method), target, std::move(body));
  EXPECT_TRUE(r.has_value()) << target;
  for (const auto& [name, value] : headers) r->header().add(name, std::string(value));
  return std::move(*r);
}

// Runs `handler` on the request, arriving from the peer `peer` ("192.0.2.7:51000") as the engine
// hands it over, and gives what the client would have received.
inline platform::http::ResponseRecorder serveFrom(const platform::http::Handler& handler,
                                                  std::string_view peer, std::string method,
                                                  std::string_view target, Headers headers = {},
                                                  std::string body = {}) {
  platform::http::Request req = makeRequest(std::move(method), target, headers, std::move(body));
  req.setRemoteAddr(std::string(peer));
  platform::http::ResponseRecorder rec;
  handler(rec, req);
  return rec;
}

// The same without a peer (an in-process call).
inline platform::http::ResponseRecorder serve(const platform::http::Handler& handler,
                                              std::string method, std::string_view target,
                                              Headers headers = {}, std::string body = {}) {
  return serveFrom(handler, "", std::move(method), target, headers, std::move(body));
}

class ApiTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!halvo::testing::RedisFixture::available())
      GTEST_SKIP() << "HALVO_TEST_REDIS_URL is not set";
    auto fx = halvo::testing::RedisFixture::claim();
    ASSERT_TRUE(fx.has_value()) << fx.error().message();
    redis = std::move(*fx);
    auto c = cache::Cache::Open(redis->url(), cacheOptions());
    ASSERT_TRUE(c.has_value()) << c.error().message();
    cache.emplace(std::move(*c));
    exec("TRUNCATE sessions, device_versions");
    rebuild();
  }
  void TearDown() override {
    api_.reset();
    if (cache) (void)cache->Close();
    StoreTest::TearDown();
  }

  // (Re)builds the API from `cfg` and `deps()`; call after changing either.
  void rebuild() {
    routes_.reset();
    api_.reset();
    api_ = wholeApi(cfg, deps());
    gateway = api_->gateway.get();
    features = api_->features.get();
    prefsArea = api_->prefs.get();
    statusArea = api_->status.get();
    authArea = api_->auth.get();
    showsArea = api_->shows.get();
    alertsArea = api_->alerts.get();
    requestsArea = api_->requests.get();
    myShowsArea = api_->myShows.get();
    ratingsArea = api_->ratings.get();
    personalArea = api_->personal.get();
    browseArea = api_->browse.get();
    subtitleOptions = api_->subtitleOptions.get();
    playbackArea = api_->playback.get();
    subtitlesArea = api_->subtitles.get();
    homeArea = api_->home.get();
    installArea = api_->install.get();
    adminArea = api_->admin.get();
    loginsArea = api_->logins.get();
    activityArea = api_->activity.get();
    reportsArea = api_->reports.get();
    jobsArea = api_->jobs.get();
    inspectorArea = api_->inspector.get();
    dashboardArea = api_->dashboard.get();
    accountsArea = api_->accounts.get();
  }
  // How the cache is opened. A generous bound on each Redis call, so that a busy machine does
  // not turn a slow answer into a failed test; no copies in memory (suites that test them say
  // so), so that keys a test changes behind the gateway's back are read as they are at once.
  virtual cache::Options cacheOptions() const {
    return {.localBytes = 0, .callTimeout = std::chrono::seconds(5)};
  }
  // The shared objects the server is built with; tests may add their own.
  virtual Deps deps() { return Deps{.Store = &*store, .Cache = &*cache, .Log = log.logger()}; }

  // The API's complete handler (built on first use).
  const platform::http::Handler& routes() {
    if (!routes_) routes_ = api_->handler();
    return *routes_;
  }
  // The patterns of the route table routes() serves.
  const std::vector<std::string>& routePatterns() {
    (void)routes();
    return api_->routePatterns;
  }
  // `options` with what the process gives its engine beside routes() (ServerOptions::planBody
  // and judgeHeader).
  platform::http::ServerOptions withDoors(platform::http::ServerOptions options) {
    (void)routes();
    return api_->withDoors(std::move(options));
  }

  // A stored session for `token`: user "u-1" named "alice" on device "dev-1" named "Lounge",
  // app 1.2.0, protocol 1, capabilities hevc and trickplay. Change what a test needs.
  static store::Session sessionFor(std::string_view token) {
    store::Session s;
    s.TokenHash = platform::sha256(token);
    s.EmbyUserID = "u-1";
    s.EmbyToken = "emby-token-1";
    s.Username = "alice";
    s.ServerID = "server-1";
    s.DeviceID = "dev-1";
    s.DeviceName = "Lounge";
    s.ClientVersion = "1.2.0";
    s.ClientProtocol = "1";
    s.ClientCapabilities = {"hevc", "trickplay"};
    return s;
  }
  // Stores the session (as sign-in does) and gives it back.
  store::Session signIn(const store::Session& s) {
    auto r = store->CreateSession(ctx, s);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return s;
  }
  store::Session signIn(std::string_view token) { return signIn(sessionFor(token)); }

  // The Redis key of a token's session copy.
  static std::string sessionKey(std::string_view token) {
    return cache::SessionKey(platform::sha256Hex(token));
  }
  platform::redis::Client& redisClient() { return redis->client(); }

  config::Config cfg;
  halvo::testing::LogCapture log;
  std::unique_ptr<halvo::testing::RedisFixture> redis;
  std::optional<cache::Cache> cache;
  // The API's parts, as built by rebuild().
  Gateway* gateway = nullptr;
  FeatureSwitches* features = nullptr;
  PrefsArea* prefsArea = nullptr;
  StatusArea* statusArea = nullptr;
  AuthArea* authArea = nullptr;
  ShowsArea* showsArea = nullptr;
  AlertsArea* alertsArea = nullptr;
  RequestsArea* requestsArea = nullptr;
  MyShowsArea* myShowsArea = nullptr;
  RatingsArea* ratingsArea = nullptr;
  PersonalArea* personalArea = nullptr;
  BrowseArea* browseArea = nullptr;
  SubtitleOptions* subtitleOptions = nullptr;
  PlaybackArea* playbackArea = nullptr;
  SubtitlesArea* subtitlesArea = nullptr;
  HomeArea* homeArea = nullptr;
  InstallArea* installArea = nullptr;
  AdminArea* adminArea = nullptr;
  LoginsArea* loginsArea = nullptr;
  ActivityArea* activityArea = nullptr;
  ReportsArea* reportsArea = nullptr;
  JobsArea* jobsArea = nullptr;
  InspectorArea* inspectorArea = nullptr;
  DashboardArea* dashboardArea = nullptr;
  AccountsArea* accountsArea = nullptr;

 private:
  std::unique_ptr<WholeApi> api_;
  std::optional<platform::http::Handler> routes_;
};

// ApiTest with the stand-in Emby behind a real Emby client, an admin event bus on the store,
// and HALVO_SYNC_API_KEY set to the stand-in's key, so the gateway's own Emby calls go out.
class EmbyApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeEmby.status().has_value());
    exec("TRUNCATE login_events, admin_events");
    embyClient = std::make_unique<emby::Client>(
        emby::ClientOptions{.baseURL = fakeEmby.url(), .publicURL = fakeEmby.url()});
    bus = std::make_unique<adminevents::Bus>(&*store, log.logger());
    cfg.SyncAPIKey = fakeEmby.apiKey();
    rebuild();
  }
  void TearDown() override {
    ApiTest::TearDown();
    bus.reset();
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.Emby = embyClient.get();
    d.AdminEvents = bus.get();
    return d;
  }
  // A stored session for `token` whose Emby identity is the stand-in's user `embyUser`, signed
  // in there.
  store::Session signInAs(std::string_view token, std::string_view embyUser) {
    store::Session s = sessionFor(token);
    s.EmbyUserID = fakeEmby.userID(embyUser);
    s.EmbyToken = fakeEmby.signIn(embyUser);
    return signIn(s);
  }

  halvo::testing::FakeEmby fakeEmby;
  std::unique_ptr<emby::Client> embyClient;
  std::unique_ptr<adminevents::Bus> bus;
};

}  // namespace halvo::api::testing
