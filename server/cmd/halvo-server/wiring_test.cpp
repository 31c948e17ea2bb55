#include "cmd/halvo-server/wiring.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <thread>

#include "cmd/halvo-server/entry.h"
#include "cmd/halvo-server/test_support.h"
#include "platform/core/crypto.h"
#include "platform/pg/pg.h"
#include "platform/redis/redis.h"
#include "testing/fake_emby.h"
#include "testing/fake_tracearr.h"
#include "testing/log_capture.h"
#include "testing/loopback.h"

namespace halvo::entry {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Result;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kSecretsKey = "correct horse battery staple";
const StoreRetry kQuick{.tryLimit = 5s, .pause = 1ms};
// One try, with the production limit.
const StoreRetry kOneTry{.attempts = 1, .pause = 1ms};

// The WARN lines of a capture, each cut after its message's padding.
std::vector<std::string> warnings(const halvo::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.starts_with("WARN")) out.push_back(l);
  return out;
}

// Ten tries, each failure said and followed by the pause, the last one too; the tenth's error
// ends it.
TEST(OpenStore, TriesTenTimesAPauseApartWarningAfterEachAndReturnsTheLastError) {
  halvo::testing::LogCapture log;
  constexpr auto kPause = 50ms;
  std::vector<std::chrono::steady_clock::time_point> tries;
  const auto began = std::chrono::steady_clock::now();
  auto r = openStore(
      Context::background(),
      [&](const Context&) -> Result<store::Store> {
        tries.push_back(std::chrono::steady_clock::now());
        return platform::Fail("store: ping: refused " + std::to_string(tries.size()));
      },
      log.logger(), StoreRetry{.tryLimit = 5s, .pause = kPause});
  const auto ended = std::chrono::steady_clock::now();
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(tries.size(), 10u);
  EXPECT_EQ(r.error().message(), "store: ping: refused 10");
  ASSERT_NE(r.error().as<SettingFailure>(), nullptr);
  EXPECT_EQ(r.error().as<SettingFailure>()->setting, "HALVO_DATABASE_URL");
  // No try comes sooner than the pause after the one before, and the tenth is waited out.
  for (std::size_t i = 1; i < tries.size(); ++i) EXPECT_GE(tries[i] - tries[i - 1], kPause) << i;
  EXPECT_GE(ended - tries.back(), kPause);
  EXPECT_GE(ended - began, 10 * kPause);
  auto w = warnings(log);
  ASSERT_EQ(w.size(), 10u);
  for (std::size_t i = 0; i < w.size(); ++i) {
    EXPECT_THAT(w[i], StartsWith("WARN  waiting for postgres")) << w[i];
    EXPECT_THAT(
        w[i], HasSubstr(fmt::format("attempt={} error=\"store: ping: refused {}\"", i + 1, i + 1)));
  }
}

TEST(OpenStore, ASignalDuringTheWaitEndsItAtOnceWithTheCancellation) {
  halvo::testing::LogCapture log;
  auto process = Context::background().withCancel();
  int calls = 0;
  auto r = openStore(
      process.ctx(),
      [&](const Context&) -> Result<store::Store> {
        ++calls;
        process.cancel();  // the signal arrives while the first attempt fails
        return platform::Fail("store: ping: refused");
      },
      log.logger(), StoreRetry{.pause = 1h});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(platform::ErrCanceled)) << r.error().message();
  EXPECT_EQ(calls, 1);
  // The try the signal cut is the operator's stop, not a failure to warn of.
  EXPECT_TRUE(warnings(log).empty()) << log.text();
}

// A server that never answers ends the tries naming where its address came from: the address,
// or libpq's variables for the host and port it leaves to them. Each try names the server it
// tried, wherever its host and port came from.
TEST(OpenStore, AServerThatNeverAnswersIsNamedWhereItsAddressCameFrom) {
  const halvo::testing::RefusingPort closed;
  ASSERT_NE(closed.port(), 0);
  const std::string port = std::to_string(closed.port());
  struct Case {
    std::string url;
    std::string host, port;  // PGHOST, PGPORT ("" unset)
    std::string setting;
  };
  const std::vector<Case> cases = {
      {"postgres://127.0.0.1:" + port + "/postgres?sslmode=disable", "", "", "HALVO_DATABASE_URL"},
      {"postgres:///postgres?sslmode=disable", "127.0.0.1", port, "PGHOST,PGPORT"},
      {"postgres://127.0.0.1/postgres?sslmode=disable", "", port, "PGPORT"},
      {"postgres://:" + port + "/postgres?sslmode=disable", "127.0.0.1", "", "PGHOST"},
      // The address's own host and port win over the variables, as libpq reads them.
      {"postgres://127.0.0.1:" + port + "/postgres?sslmode=disable", "192.0.2.1", "1",
       "HALVO_DATABASE_URL"},
  };
  for (const auto& c : cases) {
    const auto set = [](const char* name, const std::string& value) {
      if (value.empty()) {
        ::unsetenv(name);
      } else {
        ::setenv(name, value.c_str(), 1);
      }
    };
    set("PGHOST", c.host);
    set("PGPORT", c.port);
    set("PGHOSTADDR", "");
    halvo::testing::LogCapture log;
    auto r = openStore(Context::background(), c.url, kSecretsKey, log.logger(), kOneTry);
    set("PGHOST", "");
    set("PGPORT", "");
    ASSERT_FALSE(r.has_value()) << c.url;
    const auto* failure = r.error().as<SettingFailure>();
    ASSERT_NE(failure, nullptr) << r.error().message();
    EXPECT_EQ(failure->setting, c.setting) << c.url << " PGHOST=" << c.host << " PGPORT=" << c.port;
    EXPECT_THAT(r.error().message(), HasSubstr("port " + port)) << c.url;
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 1u) << c.url;
    EXPECT_THAT(w[0], HasSubstr(" address=127.0.0.1:" + port + " ")) << c.url;
  }
}

// A server that takes the connection and never answers, and an address that drops every packet
// (a listener whose queue is full: its SYNs go unanswered), hold no try longer than its limit
// (the address's own connect_timeout where it sets a shorter one; a longer one is said once to
// be cut): each try is said with the limit it ran out of, and the last ends the tries naming
// where the address came from.
TEST(OpenStore, ASilentServerOrAnAddressThatDropsEveryPacketEndsEachTryAtItsLimit) {
  auto silent = halvo::testing::listenOnLoopback();  // the kernel takes connections; nobody reads
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  const halvo::testing::DroppingPort dropping;
  ASSERT_NE(dropping.port(), 0);
  const std::string quiet = std::to_string(silent->second);
  const std::string dark = std::to_string(dropping.port());
  const StoreRetry shortened{.attempts = 3, .tryLimit = 300ms, .pause = 100ms};
  struct Case {
    std::string name, url;
    std::string pgPort;  // "" unset
    StoreRetry retry;
    std::string limit, setting;
    std::string asked = "";  // the connect_timeout said to be cut; "" when none is
  };
  const std::vector<Case> cases = {
      {"silent", "postgres://halvo:Sekr3t@127.0.0.1:" + quiet + "/halvo", "", shortened, "300ms",
       "HALVO_DATABASE_URL"},
      {"dropping", "postgres://halvo:Sekr3t@127.0.0.1:" + dark + "/halvo?sslmode=disable", "",
       shortened, "300ms", "HALVO_DATABASE_URL"},
      {"dropping, its port from PGPORT", "postgres://halvo:Sekr3t@127.0.0.1/halvo", dark, shortened,
       "300ms", "PGPORT"},
      // The address's own limit, shorter than the production one.
      {"silent, with a short connect_timeout",
       "postgres://halvo:Sekr3t@127.0.0.1:" + quiet + "/halvo?connect_timeout=2", "", kOneTry, "2s",
       "HALVO_DATABASE_URL"},
      // A longer one does not hold a try past the limit that bounds the whole wait.
      {"silent, with a long connect_timeout",
       "postgres://halvo:Sekr3t@127.0.0.1:" + quiet + "/halvo?connect_timeout=200", "", shortened,
       "300ms", "HALVO_DATABASE_URL", "3m20s"},
  };
  ::unsetenv("PGHOSTADDR");
  for (const auto& c : cases) {
    if (c.pgPort.empty()) {
      ::unsetenv("PGPORT");
    } else {
      ::setenv("PGPORT", c.pgPort.c_str(), 1);
    }
    halvo::testing::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    auto r = openStore(Context::background(), c.url, kSecretsKey, log.logger(), c.retry);
    const auto took = std::chrono::steady_clock::now() - began;
    ::unsetenv("PGPORT");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_LT(took, 60s) << c.name;  // not the kernel's minutes, nor for ever
    const auto* failure = r.error().as<SettingFailure>();
    ASSERT_NE(failure, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(failure->setting, c.setting) << c.name;
    const std::string cut = "(no answer within " + c.limit + ", the limit of one try)";
    EXPECT_THAT(r.error().message(), AllOf(StartsWith("store: ping: "), HasSubstr(cut))) << c.name;
    auto w = warnings(log);
    if (c.asked.empty()) {
      EXPECT_THAT(w, Not(Contains(HasSubstr("connect_timeout cut")))) << c.name;
    } else {
      // Said once, before the first try.
      ASSERT_FALSE(w.empty()) << c.name;
      EXPECT_THAT(w.front(), AllOf(StartsWith("WARN  database connect_timeout cut"),
                                   HasSubstr("setting=HALVO_DATABASE_URL"),
                                   HasSubstr("asked=" + c.asked), HasSubstr("used=" + c.limit)))
          << c.name;
      w.erase(w.begin());
    }
    ASSERT_EQ(w.size(), static_cast<std::size_t>(c.retry.attempts)) << c.name << "\n" << log.text();
    for (std::size_t i = 0; i < w.size(); ++i) {
      EXPECT_THAT(w[i], AllOf(StartsWith("WARN  waiting for postgres"),
                              HasSubstr(fmt::format("attempt={} ", i + 1)), HasSubstr(cut)))
          << c.name;
    }
    EXPECT_THAT(log.text() + r.error().message(), Not(HasSubstr("Sekr3t"))) << c.name;
  }
  ::close(silent->first);
}

// Nor the error, whether of a server that is not there or of an address the client cannot read
// (each waited for like any failure).
TEST(OpenStore, NoWarningCarriesTheDatabasePassword) {
  for (const std::string url : {"postgres://halvo:Sekr3t@127.0.0.1:1/halvo?connect_timeout=5",
                                "postgres://halvo:Sekr3t@db/halvo?pool_max_conns=many"}) {
    halvo::testing::LogCapture log;
    auto r = openStore(Context::background(), url, kSecretsKey, log.logger(), kOneTry);
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), Not(HasSubstr("Sekr3t")));
    EXPECT_EQ(warnings(log).size(), 1u) << url;
    EXPECT_THAT(log.text(), Not(HasSubstr("Sekr3t")));
  }
}

// A refusal that lasts (a setting the server refuses, a wrong password) is tried as often as a
// server that is down, each said; when the last try is refused so, the tries end naming the
// setting to change rather than the server's address.
TEST(OpenStore, ARefusalIsTriedLikeAnyFailureAndTheLastNamesTheSettingToChange) {
  const auto refused = [] {
    return platform::Error::wrap(
        "store: ping",
        platform::Error::make<platform::pg::Refused>(
            "failed to connect: unrecognized configuration parameter", "PGOPTIONS", "42704"));
  };
  const platform::Error down("store: ping: the database system is starting up");
  struct Case {
    std::string name;
    std::vector<platform::Error> failures;  // by attempt
    std::string setting, error;
  };
  const std::vector<Case> cases = {
      {"refused to the end",
       {down, refused(), refused()},
       "PGOPTIONS",
       "store: ping: failed to connect: unrecognized configuration parameter"},
      {"refused, then down",
       {refused(), refused(), down},
       "HALVO_DATABASE_URL",
       "store: ping: the database system is starting up"},
  };
  for (const auto& c : cases) {
    halvo::testing::LogCapture log;
    std::size_t calls = 0;
    auto r = openStore(
        Context::background(),
        [&](const Context&) -> Result<store::Store> {
          return platform::Fail(c.failures.at(calls++));
        },
        log.logger(), StoreRetry{.attempts = 3, .tryLimit = 5s, .pause = 1ms});
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(calls, 3u) << c.name;
    const auto w = warnings(log);
    ASSERT_EQ(w.size(), 3u) << c.name;
    EXPECT_THAT(w[0], HasSubstr("attempt=1 ")) << c.name;
    EXPECT_THAT(w[2], HasSubstr("attempt=3 ")) << c.name;
    const auto* failure = r.error().as<SettingFailure>();
    ASSERT_NE(failure, nullptr) << c.name << ": " << r.error().message();
    EXPECT_EQ(failure->setting, c.setting) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

class WiringTest : public testing::BackedTest {
 protected:
  void SetUp() override {
    BackedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(emby.status().has_value()) << emby.status().error().message();
    cfg.EmbyURL = emby.url();
    cfg.EmbyPublicURL = emby.url();
    cfg.ClientName = "HlvATV";
    cfg.GatewayClientName = "HlvGateway";
    cfg.UpstreamTimeout = 20s;
    cfg.RecommendTimeout = 1min;
    cfg.SyncInterval = 1h;
    cfg.SyncTimeout = 30min;
    cfg.EmbyHealthInterval = 1min;
    cfg.SessionTTL = 5min;
    cfg.DatabaseURL = databaseUrl();
    cfg.SecretsKey = std::string(kSecretsKey);
    cfg.RedisURL = redis->url();

    auto p = platform::pg::Pool::create(databaseUrl());
    ASSERT_TRUE(p.has_value()) << p.error().message();
    db.emplace(std::move(*p));
    // The suite shares one database: start each test from the schema with empty tables.
    auto s = store::Store::Open(Context::background(), databaseUrl(), kSecretsKey);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    ASSERT_TRUE(s->Migrate(Context::background()).has_value());
    s->Close();
    exec("TRUNCATE sync_runs, library_items, admin_events, app_settings, sessions CASCADE");
  }
  void TearDown() override {
    wired.reset();  // its threads end before the backing services close
    backing.close();
  }

  // What each call to Redis is given here rather than the production 250 ms: a busy machine may
  // not run the test's Redis, or a stand-in of the test's own, within that, and only the test of
  // that limit is about it.
  static constexpr std::chrono::milliseconds kRedisCallLimit = 30s;

  Result<Wired> wireNow(std::chrono::milliseconds redisCallLimit = kRedisCallLimit) {
    return wire(process.ctx(), cfg, log.logger(), nullptr, backing, {}, redisCallLimit);
  }

  void exec(std::string_view sql, const platform::pg::Params& params = {}) {
    auto n = db->exec(Context::background(), sql, params);
    ASSERT_TRUE(n.has_value()) << sql << ": " << n.error().message();
  }
  std::int64_t count(std::string_view sql) {
    auto row = db->queryRow(Context::background(), sql);
    EXPECT_TRUE(row.has_value()) << sql;
    std::int64_t n = -1;
    if (row) {
      EXPECT_TRUE(row->scan(n).has_value());
    }
    return n;
  }

  // Waits (up to 60 s) for `done`; false when it never came.
  static bool eventually(const std::function<bool()>& done) {
    for (int i = 0; i < 6000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  platform::http::ResponseRecorder serve(const Wired& w, std::string method,
                                         std::string_view target, std::string_view token = "") {
    auto req = platform::http::Request::make(std::move(method), target);
    EXPECT_TRUE(req.has_value()) << target;
    if (!token.empty()) req->header().add("Authorization", "Bearer " + std::string(token));
    platform::http::ResponseRecorder rec;
    w.handler(rec, *req);
    return rec;
  }

  halvo::testing::FakeEmby emby;
  config::Config cfg;
  halvo::testing::LogCapture log;
  platform::CancelScope process = Context::background().withCancel();
  Backing backing;
  std::optional<Wired> wired;
  std::optional<platform::pg::Pool> db;
};

TEST_F(WiringTest, OpenStoreGoesOnOnceTheDatabaseAnswers) {
  int calls = 0;
  auto opened = openStore(
      Context::background(),
      [&](const Context& ctx) -> Result<store::Store> {
        if (++calls < 3) return platform::Fail("store: ping: not yet");
        return store::Store::Open(ctx, databaseUrl(), kSecretsKey);
      },
      log.logger(), kQuick);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(warnings(log).size(), 2u);
  EXPECT_TRUE(opened->Ping(Context::background()).has_value());
  opened->Close();
}

TEST_F(WiringTest, StartsInOrderServesTheRoutesAndItsThreadsEndWithTheProcess) {
  cfg.LocalCacheMB = 64;  // as shipped: the invalidation connection is started too
  // An import an earlier process left running.
  exec(
      "INSERT INTO sync_runs (kind, trigger, status, items_seen) "
      "VALUES ('full', 'schedule', 'running', 42)");

  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  wired.emplace(std::move(*w));
  ASSERT_TRUE(backing.store && backing.cache);
  Services& svc = *wired->services;

  // The interrupted run is closed as failed, keeping its counts.
  auto runs = backing.store->RecentSyncRuns(Context::background(), 10);
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].Status, "failed");
  EXPECT_EQ((*runs)[0].ItemsSeen, 42);
  EXPECT_THAT((*runs)[0].Error, HasSubstr("restarted"));

  // The housekeeping tasks are registered with the scheduler, which is running.
  EXPECT_EQ(svc.scheduler->Snapshot().size(), 8u);
  // No optional service is configured: none is named, and the server holds none.
  EXPECT_THAT(log.text(), Not(HasSubstr("not available in this build")));
  EXPECT_THAT(log.text(), Not(HasSubstr("integration enabled")));
  EXPECT_TRUE(warnings(log).empty()) << log.text();
  // Redis answered the start, so the in-process copies are kept current.
  EXPECT_TRUE(eventually([&] { return backing.cache->localCurrent(); }));

  // The listener's handler is the API server's router.
  auto health = serve(*wired, "GET", "/healthz");
  EXPECT_EQ(health.code(), 200);
  EXPECT_THAT(health.body(), HasSubstr("\"status\":\"ok\""));
  auto anonymous = serve(*wired, "GET", "/v1/auth/session");
  EXPECT_EQ(anonymous.code(), 401);
  EXPECT_EQ(anonymous.body(), "{\"error\":\"missing token\"}\n");

  store::Session session;
  session.TokenHash = platform::sha256("tv-token");
  session.EmbyUserID = emby.userID("alice");
  session.EmbyToken = emby.signIn("alice");
  session.Username = "alice";
  session.DeviceID = "tv-1";
  session.DeviceName = "Lounge";
  ASSERT_TRUE(backing.store->CreateSession(Context::background(), session).has_value());
  auto signedIn = serve(*wired, "GET", "/v1/auth/session", "tv-token");
  EXPECT_EQ(signedIn.code(), 200) << signedIn.body();
  EXPECT_THAT(signedIn.body(), HasSubstr("\"alice\""));

  // The MDBList client stands whatever the settings say; while they are off, a title's ratings
  // are an empty list and nothing is asked.
  ASSERT_NE(svc.mdblist, nullptr);
  EXPECT_EQ(svc.mdblist->baseURL(), mdblist::kDefaultBaseURL);
  auto ratings = serve(*wired, "GET", "/v1/items/x/ratings", "tv-token");
  EXPECT_EQ(ratings.code(), 200);
  EXPECT_EQ(ratings.body(), "{\"ratings\":[]}\n");

  // The start announcement reaches the activity feed and the notification dispatcher, the
  // bus's sink.
  ASSERT_NE(svc.dispatcher, nullptr);
  wired->announce();
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'server.started'"), 1);
  EXPECT_EQ(svc.dispatcher->Dropped(), 0);

  // Every background thread ends when the process context does.
  EXPECT_GT(svc.running(), 0);
  process.cancel();
  EXPECT_TRUE(eventually([&] { return svc.running() == 0; })) << svc.running();
}

TEST_F(WiringTest, AStartUpImportFillsTheLibraryIndexFromEmby) {
  cfg.SyncOnStart = true;
  cfg.SyncAPIKey = emby.apiKey();
  cfg.SyncUserID = emby.userID("alice");

  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  wired.emplace(std::move(*w));

  std::optional<store::SyncRun> run;
  ASSERT_TRUE(eventually([&] {
    auto runs = backing.store->RecentSyncRuns(Context::background(), 1);
    if (!runs || runs->empty() || (*runs)[0].Status == "running") return false;
    run = (*runs)[0];
    return true;
  }));
  EXPECT_EQ(run->Status, "success") << run->Error;
  EXPECT_EQ(run->Trigger, "startup");
  EXPECT_EQ(run->ItemsSeen, static_cast<int>(emby.itemCount()));
  EXPECT_GT(run->ItemsUpserted, 0);
  EXPECT_EQ(count("SELECT count(*) FROM library_items"), run->ItemsUpserted);
  // The importer called Emby as the configured service identity.
  auto calls = emby.requests("GET", "/Users/" + emby.userID("alice") + "/Items");
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].token(), emby.apiKey());
  EXPECT_EQ(calls[0].authorization()["DeviceId"], "halvo-gateway-sync");
  EXPECT_THAT(log.text(), Not(HasSubstr("startup sync failed")));
}

TEST_F(WiringTest, WithTracearrTheForYouServiceImportsAtStartAndFollowsLibraryChanges) {
  halvo::testing::FakeTracearr tracearr;
  ASSERT_TRUE(tracearr.status());
  tracearr.setSessions({halvo::testing::FakeTracearr::session({.id = "s1", .username = "alice"}),
                        halvo::testing::FakeTracearr::session({.id = "s2", .username = "bob"})});
  exec("TRUNCATE tracearr_sessions, recommendation_user_profiles");
  auto zone = platform::Location::load("Pacific/Auckland");
  ASSERT_TRUE(zone);
  cfg.SonarrLocation = *zone;
  cfg.TracearrURL = tracearr.url();
  cfg.TracearrAPIKey = tracearr.apiKey();
  cfg.TracearrSyncInterval = 5min;
  cfg.TracearrFullInterval = 24h;
  cfg.ForYouRebuildHour = 4;
  cfg.SyncAPIKey = emby.apiKey();
  cfg.SyncUserID = emby.userID("alice");
  // A viewer's clean pool, to be marked by a library import that changes titles.
  exec(
      "INSERT INTO recommendation_user_profiles (emby_user_id, algorithm_version, dirty_since) "
      "VALUES ('someone', '2026-07-31.2', NULL)");

  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  wired.emplace(std::move(*w));
  const Services& svc = *wired->services;
  ASSERT_NE(svc.forYou, nullptr);
  EXPECT_EQ(svc.engine->Location, cfg.SonarrLocation);

  // The start-up work imports the history (nothing was imported yet) and then prepares every
  // enabled Emby user, who gets a profile matched to Tracearr.
  ASSERT_TRUE(eventually([&] {
    return count("SELECT count(*) FROM tracearr_sessions") == 2 &&
           count("SELECT count(*) FROM recommendation_user_profiles") == 4;
  })) << log.text();
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("Tracearr auto-import scheduled"),
                                          HasSubstr("component=for-you"))));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("For You daily rebuild scheduled")));
  EXPECT_THAT(log.text(), Not(HasSubstr("startup Tracearr import failed")));

  auto synced = svc.syncer->Sync(Context::background(), "full", "test");
  ASSERT_TRUE(synced.Err) << synced.Err.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM recommendation_user_profiles "
                  "WHERE emby_user_id = 'someone' AND dirty_since IS NOT NULL"),
            1);
}

TEST_F(WiringTest, ConfiguredServicesAreNamedOnceWithoutTheirSecrets) {
  cfg.SonarrURL = "http://admin:Sekr3t@sonarr:8989";
  cfg.SonarrAPIKey = "sonarr-key";
  cfg.RadarrURL = "http://radarr:7878";
  cfg.RadarrAPIKey = "radarr-key";
  cfg.BazarrURL = "http://bazarr:6767";
  cfg.BazarrAPIKey = "bazarr-key";
  cfg.TracearrURL = "https://viewer:Hist0ry@tracearr:3000";
  cfg.TracearrAPIKey = "tracearr-key";
  cfg.TracearrServerID = "srv-1";
  cfg.MDBListURL = "http://mdblist-stand-in:8080";

  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  wired.emplace(std::move(*w));

  // Sonarr and Radarr get their clients, named with the address's password masked.
  ASSERT_NE(wired->services->sonarr, nullptr);
  ASSERT_NE(wired->services->radarr, nullptr);
  ASSERT_NE(wired->services->bazarr, nullptr);
  EXPECT_EQ(wired->services->sonarr->baseURL(), "http://admin:Sekr3t@sonarr:8989");
  EXPECT_EQ(wired->services->bazarr->baseURL(), "http://bazarr:6767");
  // The MDBList client goes where the setting points.
  EXPECT_EQ(wired->services->mdblist->baseURL(), "http://mdblist-stand-in:8080");
  ASSERT_GE(log.lines().size(), 3u);
  EXPECT_THAT(log.lines()[0], AllOf(StartsWith("INFO  sonarr integration enabled"),
                                    HasSubstr("url=http://admin:xxxxx@sonarr:8989")));
  EXPECT_THAT(log.lines()[1], AllOf(StartsWith("INFO  radarr integration enabled"),
                                    HasSubstr("url=http://radarr:7878")));
  EXPECT_THAT(log.lines()[2], AllOf(StartsWith("INFO  bazarr integration enabled"),
                                    HasSubstr("url=http://bazarr:6767")));
  // Tracearr's client becomes the engine's household history.
  const Services& svc = *wired->services;
  ASSERT_NE(svc.tracearr, nullptr);
  EXPECT_EQ(svc.tracearr->baseURL(), "https://viewer:Hist0ry@tracearr:3000");
  EXPECT_EQ(svc.tracearr->ConfiguredServerID(), "srv-1");
  EXPECT_EQ(svc.engine->Tracearr, svc.tracearrSource.get());
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("INFO  tracearr recommendation signals enabled"),
                             HasSubstr("url=https://viewer:xxxxx@tracearr:3000"))));

  // The lifecycle watcher scans Sonarr as soon as it starts; these hosts do not exist, so its
  // first scan may already have failed (masked like the rest). Wiring itself warns of nothing.
  std::vector<std::string> wiringWarnings;
  for (const auto& l : warnings(log))
    if (!l.starts_with("WARN  Sonarr lifecycle scan failed")) wiringWarnings.push_back(l);
  EXPECT_THAT(wiringWarnings, IsEmpty()) << log.text();
  EXPECT_THAT(log.text(),
              AllOf(Not(HasSubstr("Sekr3t")), Not(HasSubstr("Hist0ry")), Not(HasSubstr("-key"))));
}

// On a plain http public address the installer's cookie goes without Secure, so that its
// sign-in holds on a LAN address; the start and -check (both say the services) tell the
// operator what that costs, naming the setting. Without the installer there is nothing to say.
TEST(SayIntegrations, AnInstallerOnPlainHttpIsSaidToCrossTheNetworkInClear) {
  struct Case {
    std::string_view publicURL;
    std::string_view publishToken;
    std::string_view said;  // the url said; empty: no warning
  };
  for (const Case& c :
       {Case{"http://192.168.1.20:8080", "tok", "http://192.168.1.20:8080"},
        Case{"HTTP://op:Sekr3t@halvo.lan", "tok", "HTTP://op:xxxxx@halvo.lan"},
        Case{"https://tv.example.org", "tok", ""}, Case{"http://192.168.1.20:8080", "", ""}}) {
    halvo::testing::LogCapture log;
    config::Config cfg;
    cfg.PublicURL = c.publicURL;
    cfg.ReleasePublishToken = c.publishToken;
    sayIntegrations(log.logger(), cfg);
    if (c.said.empty()) {
      EXPECT_THAT(warnings(log), IsEmpty()) << c.publicURL;
      continue;
    }
    EXPECT_THAT(
        warnings(log),
        ElementsAre(AllOf(StartsWith("WARN  installer and console passwords and cookies cross the "
                                     "network in clear"),
                          HasSubstr("setting=HALVO_PUBLIC_URL"),
                          HasSubstr("url=" + std::string(c.said)))))
        << c.publicURL;
    EXPECT_THAT(log.text(), Not(HasSubstr("Sekr3t")));
  }
}

TEST_F(WiringTest, TheEngineReadsTheLibraryWithTheConfiguredWeights) {
  cfg.RecommendationWeights = R"({"explorationRate": 0.15, "MaxLeadPerson": "four"})";
  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  wired.emplace(std::move(*w));
  const Services& svc = *wired->services;
  ASSERT_TRUE(svc.engine);
  EXPECT_EQ(svc.engine->Library, svc.librarySource.get());
  EXPECT_EQ(svc.engine->WeightedConfig.ExplorationRate, 0.15);
  EXPECT_EQ(svc.engine->WeightedConfig.MaxLeadPerson, 2);  // a text for a number: the default
  EXPECT_FALSE(svc.engine->Location);
  EXPECT_EQ(svc.engine->Tracearr, nullptr);  // Tracearr is not configured
}

TEST_F(WiringTest, TheAddressesThatProvedATokenAreKnownBeforeTheFirstRequest) {
  cfg.AdminToken = "s3cret-admin";
  exec("TRUNCATE proven_sources");
  // The operator's address, proven before the restart (or at another gateway).
  exec("INSERT INTO proven_sources (door, address) VALUES ('admin', '192.0.2.10')");
  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  wired.emplace(std::move(*w));
  const auto call = [&](int host, std::string_view token) {
    auto req = platform::http::Request::make("GET", "/admin/api/hero/search");
    EXPECT_TRUE(req.has_value());
    req->header().add("Authorization", "Bearer " + std::string(token));
    req->setRemoteAddr(fmt::format("192.0.2.{}:40000", host));
    platform::http::ResponseRecorder rec;
    wired->handler(rec, *req);
    return rec.code();
  };
  // Wrong tokens from 42 addresses of its /24: past the first 32 they share the network's ten,
  // which they spend. A new address of it is refused then; the operator's is let in, as it
  // would be in a table full of live counts.
  for (int i = 0; i < 42; ++i) EXPECT_EQ(call(100 + i, "guess"), 401) << i;
  EXPECT_EQ(call(200, "s3cret-admin"), 429);
  EXPECT_EQ(call(10, "s3cret-admin"), 200);
}

TEST_F(WiringTest, AnUnreadableUpdatePolicyEndsTheStartAndStopsWhatHadBegun) {
  exec("INSERT INTO app_settings (key, value) VALUES ('update_policy', '{\"enabled\": \"yes\"}')");
  auto w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), StartsWith("store: decode update policy: "));
  // The store and cache stay with run, which closes them.
  EXPECT_TRUE(backing.store && backing.cache);
}

TEST_F(WiringTest, ABadRedisUrlFailsAfterTheStoreIsOpenAndHandedOver) {
  cfg.RedisURL = "http://user:Sekr3t@localhost:6379";
  auto w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(),
              AllOf(StartsWith("cache: parse url: "), Not(HasSubstr("Sekr3t"))));
  EXPECT_TRUE(backing.store.has_value());
  EXPECT_FALSE(backing.cache.has_value());
}

// An address the client cannot parse is refused before any attempt; a database Redis does not
// have, at its PING. Both name the setting that holds them.
TEST_F(WiringTest, AddressesTheClientsRefuseEndTheStartNamingTheSetting) {
  cfg.DatabaseURL =
      databaseUrl() + (databaseUrl().find('?') == std::string::npos ? "?" : "&") + "sslmode=bogus";
  auto w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), AllOf(StartsWith("store: connect: cannot parse `"),
                                         HasSubstr("invalid sslmode value: \"bogus\"")));
  ASSERT_NE(w.error().as<SettingFailure>(), nullptr);
  EXPECT_EQ(w.error().as<SettingFailure>()->setting, "HALVO_DATABASE_URL");
  EXPECT_TRUE(warnings(log).empty()) << log.text();
  EXPECT_FALSE(backing.store.has_value());

  cfg.DatabaseURL = databaseUrl();
  cfg.RedisURL = redis->url().substr(0, redis->url().rfind('/')) + "/99";
  w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "redis: PING: select: ERR DB index is out of range");
  ASSERT_NE(w.error().as<SettingFailure>(), nullptr);
  EXPECT_EQ(w.error().as<SettingFailure>()->setting, "HALVO_REDIS_URL");
}

// A Redis that asks every client for a password: each connection's first command is answered
// NOAUTH, and the connection closed. It answers from a thread of the test's own, which a busy
// machine may leave waiting longer than the production limit of a Redis call (kRedisCallLimit).
class PasswordAsked {
 public:
  PasswordAsked() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] {
      for (int conn; (conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
        char buf[512];
        constexpr std::string_view kAnswer = "-NOAUTH Authentication required.\r\n";
        if (::read(conn, buf, sizeof buf) > 0) (void)::write(conn, kAnswer.data(), kAnswer.size());
        ::close(conn);
      }
    });
  }
  ~PasswordAsked() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    server_.join();
    ::close(fd_);
  }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_) + "/0"; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread server_;
};

// A server that wants a password the address does not give answers the PING itself, with no
// AUTH sent to refuse: the address is as wrong as one with a password it refuses.
TEST_F(WiringTest, ARedisThatAsksForAPasswordNamesTheSetting) {
  PasswordAsked server;
  cfg.RedisURL = server.url();
  auto w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(), "NOAUTH Authentication required.");
  ASSERT_NE(w.error().as<SettingFailure>(), nullptr);
  EXPECT_EQ(w.error().as<SettingFailure>()->setting, "HALVO_REDIS_URL");
}

// Nothing listening is not waited for either, and names the address too; the invalidation
// connection, which would dial it only after the PING, says nothing of it.
TEST_F(WiringTest, RedisNotAnsweringThePingFailsWithoutRetry) {
  cfg.RedisURL = "redis://:Sekr3t@127.0.0.1:1/0";
  cfg.LocalCacheMB = 64;
  auto w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), Not(HasSubstr("Sekr3t")));
  ASSERT_NE(w.error().as<SettingFailure>(), nullptr);
  EXPECT_EQ(w.error().as<SettingFailure>()->setting, "HALVO_REDIS_URL");
  EXPECT_TRUE(backing.store.has_value());
  EXPECT_TRUE(backing.cache.has_value());
  EXPECT_TRUE(warnings(log).empty());
}

// A Redis whose PING comes too late (here never: the kernel takes the connection and nobody
// reads it) ends the start as at once as one that is not there, naming the setting and the
// limit it missed beside what the client met. With the production limit: no machine is too
// busy to see nothing come.
TEST_F(WiringTest, ARedisTooSlowForTheCallLimitNamesTheSettingAndTheLimit) {
  auto silent = halvo::testing::listenOnLoopback();
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  cfg.RedisURL = "redis://127.0.0.1:" + std::to_string(silent->second) + "/0";
  auto w = wireNow(cache::Options{}.callTimeout);
  ::close(silent->first);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().message(),
            "redis: PING: read: i/o timeout (no answer within 250ms, the limit of every Redis "
            "call)");
  ASSERT_NE(w.error().as<SettingFailure>(), nullptr);
  EXPECT_EQ(w.error().as<SettingFailure>()->setting, "HALVO_REDIS_URL");
  EXPECT_TRUE(warnings(log).empty()) << log.text();
}

}  // namespace
}  // namespace halvo::entry
