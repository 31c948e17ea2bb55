// Sessions that end while a backend misbehaves: a sign-out during a Redis outage must hold once
// Redis is back, and a database that stops answering must fail requests instead of holding
// them. Each backend is reached through a relay the test controls (testing/tcp_proxy.h), so the
// servers other suites share are never touched.
#include "api/revocations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <thread>

#include "api/install/install_area.h"
#include "api/install/test_support.h"
#include "api/test_support.h"
#include "testing/eventually.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using halvo::testing::eventually;
using halvo::testing::viaPort;
using testing::serve;

TEST(PendingRevocations, RetriesUntilTheDeletionIsTakenOrTheCopyHasExpired) {
  std::atomic<int> attempts{0};
  std::atomic<bool> redisBack{false};
  std::vector<std::string> deleted;
  std::mutex mu;
  PendingRevocations pending([&](const Context&, const std::vector<std::string>& keys) {
    ++attempts;
    if (!redisBack) return platform::Status(platform::Fail("dial tcp: connection refused"));
    std::lock_guard lock(mu);
    deleted.insert(deleted.end(), keys.begin(), keys.end());
    return platform::Status();
  });
  EXPECT_FALSE(pending.pending(Context::background(), "h1"));
  const auto now = platform::Clock::now();
  (void)pending.add(Context::background(), "h1", "sess:61", now + std::chrono::hours(1));
  (void)pending.add(Context::background(), "h2", "sess:62", now);  // already expired: dropped without being deleted
  EXPECT_TRUE(pending.pending(Context::background(), "h1"));
  ASSERT_TRUE(eventually([&] { return attempts >= 2; }));
  EXPECT_TRUE(pending.pending(Context::background(), "h1"));
  EXPECT_FALSE(pending.pending(Context::background(), "h2"));
  redisBack = true;
  ASSERT_TRUE(eventually([&] { return pending.size() == 0; }));
  EXPECT_FALSE(pending.pending(Context::background(), "h1"));
  std::lock_guard lock(mu);
  EXPECT_EQ(deleted, std::vector<std::string>{"sess:61"});
}

TEST(PendingRevocations, AJournalKeepsThemAcrossARestart) {
  struct Row {
    std::string key;
    std::chrono::steady_clock::duration left;
  };
  std::mutex mu;
  std::map<std::string, Row> journal;  // as the store keeps it
  std::atomic<bool> redisBack{false};
  auto journalOf = [&] {
    PendingRevocations::Journal j;
    j.record = [&](const Context&, std::string_view hash, platform::Clock::duration left) {
      std::lock_guard lock(mu);
      journal[std::string(hash)] = {"sess:" + std::string(hash), left};
      return platform::Status();
    };
    j.forget = [&](const Context&, const std::vector<std::string>& hashes) {
      std::lock_guard lock(mu);
      for (const auto& h : hashes) journal.erase(h);
      return platform::Status();
    };
    j.load = [&](const Context&) -> Result<std::vector<PendingRevocations::Recorded>> {
      std::lock_guard lock(mu);
      std::vector<PendingRevocations::Recorded> out;
      for (const auto& [h, row] : journal) out.push_back({h, row.key, row.left});
      return out;
    };
    return j;
  };
  auto deleteKeys = [&](const Context&, const std::vector<std::string>&) {
    return redisBack ? platform::Status() : platform::Status(platform::Fail("connection refused"));
  };
  {
    PendingRevocations first(deleteKeys, journalOf());
    ASSERT_TRUE(first.add(Context::background(), "h1", "sess:h1",
                          platform::Clock::now() + std::chrono::minutes(5))
                    .has_value());
  }  // the process ends with the deletion still pending
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(journal.size(), 1u);
  }

  // The next process trusts no copy until it has read the journal, then only h1 is pending.
  PendingRevocations second(deleteKeys, journalOf());
  EXPECT_TRUE(second.pending(Context::background(), "h1"));
  EXPECT_FALSE(second.pending(Context::background(), "h2"));
  EXPECT_EQ(second.size(), 1u);
  redisBack = true;
  ASSERT_TRUE(eventually([&] { return second.size() == 0; }));
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return journal.empty();
  }));

  // A journal that cannot be read leaves every copy untrusted until it can.
  PendingRevocations::Journal broken;
  std::atomic<bool> readable{false};
  broken.load = [&](const Context&) -> Result<std::vector<PendingRevocations::Recorded>> {
    if (!readable) return platform::Fail("database is down");
    return std::vector<PendingRevocations::Recorded>{};
  };
  PendingRevocations third(deleteKeys, broken);
  EXPECT_TRUE(third.pending(Context::background(), "anything"));
  EXPECT_FALSE(third.load(Context::background()).has_value());
  readable = true;
  EXPECT_FALSE(third.pending(Context::background(), "anything"));
}

TEST(PendingRevocations, OneTheJournalCouldNotTakeIsWrittenDownOnceItCan) {
  std::atomic<bool> journalBack{false};
  std::atomic<bool> deletable{false};
  std::mutex mu;
  std::map<std::string, platform::Clock::duration> journal;
  PendingRevocations::Journal j;
  j.record = [&](const Context&, std::string_view hash, platform::Clock::duration left) {
    if (!journalBack) return platform::Status(platform::Fail("database is down"));
    std::lock_guard lock(mu);
    journal[std::string(hash)] = left;
    return platform::Status();
  };
  j.forget = [&](const Context&, const std::vector<std::string>& hashes) {
    std::lock_guard lock(mu);
    for (const auto& h : hashes) journal.erase(h);
    return platform::Status();
  };
  const auto written = [&] {
    std::lock_guard lock(mu);
    return journal.size();
  };
  PendingRevocations pending(
      [&](const Context&, const std::vector<std::string>&) {
        return deletable ? platform::Status() : platform::Status(platform::Fail("refused"));
      },
      j);
  EXPECT_FALSE(pending
                   .add(Context::background(), "h1", "sess:h1",
                        platform::Clock::now() + std::chrono::minutes(5))
                   .has_value());
  journalBack = true;
  ASSERT_TRUE(eventually([&] { return written() == 1; }));
  {
    std::lock_guard lock(mu);
    EXPECT_GT(journal["h1"], std::chrono::minutes(4));
    EXPECT_LE(journal["h1"], std::chrono::minutes(5));
  }
  deletable = true;
  EXPECT_TRUE(eventually([&] { return pending.size() == 0 && written() == 0; }));
}

class Outage : public testing::ApiTest {
 protected:
  // A server on the same store whose Redis is reached through `proxy`.
  std::unique_ptr<testing::WholeApi> serverBehindProxy() {
    auto [url, port] = viaPort(redis->url(), 0);
    auto p = halvo::testing::TcpProxy::start("127.0.0.1", port);
    EXPECT_TRUE(p.has_value());
    proxy = std::move(*p);
    auto c = cache::Cache::Open(viaPort(redis->url(), proxy->port()).first);
    EXPECT_TRUE(c.has_value());
    proxiedCache.emplace(std::move(*c));
    return testing::wholeApi(cfg,
                             Deps{.Store = &*store, .Cache = &*proxiedCache, .Log = log.logger()});
  }
  void TearDown() override {
    behind.reset();
    if (proxiedCache) (void)proxiedCache->Close();
    proxy.reset();
    ApiTest::TearDown();
  }
  // The status `h` answers the request with tok-1.
  static int statusOf(const platform::http::Handler& h, std::string method,
                      std::string_view target) {
    return serve(h, std::move(method), target, {{"Authorization", "Bearer tok-1"}}).code();
  }

  std::unique_ptr<halvo::testing::TcpProxy> proxy;
  std::optional<cache::Cache> proxiedCache;
  std::unique_ptr<testing::WholeApi> behind;
};

TEST_F(Outage, ASignOutDuringARedisOutageHoldsAsSoonAsRedisIsBack) {
  cfg.SessionTTL = std::chrono::minutes(5);
  rebuild();
  behind = serverBehindProxy();
  const auto viaProxy = behind->handler();
  signIn("tok-1");
  // Another gateway (or this one) has the session's copy in Redis.
  ASSERT_EQ(statusOf(routes(), "GET", "/v1/auth/session"), 200);
  ASSERT_TRUE(redisClient().get(ctx, sessionKey("tok-1")).has_value());

  proxy->cut();
  // The session ends, but its copy could not be deleted: not a plain success.
  EXPECT_EQ(statusOf(viaProxy, "POST", "/v1/auth/logout"), 202);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM sessions"), 0);
  EXPECT_EQ(behind->gateway->pendingRevocations(), 1u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("session copy not deleted; retrying")));
  // The gateway that signed it out no longer trusts the copy, Redis or not.
  EXPECT_EQ(statusOf(viaProxy, "GET", "/v1/auth/session"), 401);

  proxy->restore();
  // Once Redis is reachable the copy goes, for every gateway sharing it.
  EXPECT_TRUE(eventually([&] { return !redisClient().get(ctx, sessionKey("tok-1")).has_value(); }));
  EXPECT_EQ(statusOf(routes(), "GET", "/v1/auth/session"), 401);
  EXPECT_TRUE(eventually([&] { return behind->gateway->pendingRevocations() == 0; }));
  EXPECT_EQ(statusOf(viaProxy, "GET", "/v1/auth/session"), 401);
}

TEST_F(Outage, ADeviceRemovedDuringARedisOutageStopsWorking) {
  behind = serverBehindProxy();
  const auto viaProxy = behind->handler();
  signIn("tok-1");
  store::Session other = sessionFor("tok-2");
  other.DeviceID = "dev-2";
  other.DeviceName = "Den";
  signIn(other);
  const auto& h = routes();
  ASSERT_EQ(serve(h, "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-2"}}).code(), 200);

  proxy->cut();
  EXPECT_EQ(statusOf(viaProxy, "DELETE", "/v1/auth/devices/dev-2"), 202);
  proxy->restore();
  EXPECT_TRUE(eventually([&] {
    return serve(h, "GET", "/v1/auth/session", {{"Authorization", "Bearer tok-2"}}).code() == 401;
  }));
}

TEST_F(Outage, ASignOutDuringARedisOutageHoldsAfterTheGatewayRestarts) {
  behind = serverBehindProxy();
  const auto viaProxy = behind->handler();
  signIn("tok-1");
  ASSERT_EQ(statusOf(routes(), "GET", "/v1/auth/session"), 200);  // its copy is in Redis

  proxy->cut();
  EXPECT_EQ(statusOf(viaProxy, "POST", "/v1/auth/logout"), 202);
  // The gateway that signed it out stops before Redis is back; another one starts.
  behind.reset();
  rebuild();
  proxy->restore();
  EXPECT_EQ(statusOf(routes(), "GET", "/v1/auth/session"), 401);
  // And it finishes the deletion the first one could not.
  EXPECT_TRUE(eventually([&] { return !redisClient().get(ctx, sessionKey("tok-1")).has_value(); }));
  EXPECT_TRUE(eventually([&] {
    return scalar<std::int64_t>("SELECT count(*) FROM pending_revocations") == 0;
  }));
}

TEST_F(Outage, AFrozenRedisCostsEachRequestABoundedWaitBeforeTheStoreAnswers) {
  behind = serverBehindProxy();
  const auto viaProxy = behind->handler();
  signIn("tok-1");
  ASSERT_EQ(statusOf(viaProxy, "GET", "/v1/auth/session"), 200);

  const auto seen = scalar<platform::Time>("SELECT last_seen_at FROM sessions");
  proxy->freeze();
  // Each request allows itself two seconds (a television's patience): Redis may take a small
  // part of that, never all of it, whatever the client's own read limits.
  const auto within = [&](std::string method, std::string_view target) {
    platform::http::Request req = testing::makeRequest(std::move(method), target,
                                       {{"Authorization", "Bearer tok-1"}});
    auto patience = ctx.withTimeout(std::chrono::seconds(2));
    req.setContext(patience);
    platform::http::ResponseRecorder rec;
    viaProxy(rec, req);
    return rec.code();
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(within("GET", "/v1/auth/session"), 200) << i;
  EXPECT_EQ(within("GET", "/v1/auth/devices"), 200);
  // Read from the store on every request, the session was still touched only once (before).
  EXPECT_EQ(scalar<platform::Time>("SELECT last_seen_at FROM sessions"), seen);
  // A sign-out is answered too; its copy's deletion waits for Redis.
  EXPECT_EQ(within("POST", "/v1/auth/logout"), 202);
  EXPECT_EQ(within("GET", "/v1/auth/session"), 401);
  proxy->restore();
  EXPECT_TRUE(eventually([&] { return !redisClient().get(ctx, sessionKey("tok-1")).has_value(); }));
}

// The whole API on a store reached through a relay the test can freeze.
class FrozenDatabase : public testing::ApiTest {
 protected:
  // Each request's store budget: short, so the tests are quick.
  static constexpr auto kBudget = std::chrono::seconds(1);

  void SetUp() override {
    testing::ApiTest::SetUp();
    auto [unused, pgPort] = viaPort(databaseUrl(), 0);
    auto p = halvo::testing::TcpProxy::start("127.0.0.1", pgPort);
    ASSERT_TRUE(p.has_value());
    relay = std::move(*p);
    auto opened = store::Store::Open(ctx, viaPort(databaseUrl(), relay->port()).first,
                                     store::testing::kTestSecretsKey);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    frozen.emplace(std::move(*opened));
    frozenApi = testing::wholeApi(
        cfg,
        Deps{.Store = &*frozen, .Cache = &*cache, .Log = log.logger(), .StoreBudget = kBudget});
  }
  void TearDown() override {
    if (relay) relay->restore();
    frozenApi.reset();
    if (frozen) frozen->Close();
    testing::ApiTest::TearDown();
  }

  // The whole API as a console browser reaches it, on the frozen store and `on` (Redis).
  std::unique_ptr<testing::WholeApi> consoleOn(cache::Cache& on) {
    cfg.AdminToken = std::string(testing::kAdminToken);
    cfg.ReleasePublishToken = std::string(testing::kPublishToken);
    return testing::wholeApi(cfg, Deps{.Store = &*frozen, .Cache = &on, .Log = log.logger()});
  }
  // A signed-in console browser's cookie pair, for an installer session of its own `id`.
  static std::string consolePair(std::string_view id) {
    const std::string session =
        install::sessionCookieValue(install::installerKey(testing::kPublishToken),
                                    platform::Time::now().unixSeconds() + 3600, id);
    return "halvo_installer=" + session + "; halvo_admin=" + testing::adminCookie(session);
  }
  // What `h` answers the request carrying the cookie pair, however long the store holds it.
  static platform::http::ResponseRecorder consoleCall(const platform::http::Handler& h,
                                                      std::string method, std::string_view target,
                                                      const std::string& pair) {
    auto answered = std::async(std::launch::async, [&, method] {
      return serve(h, method, target, {{"Cookie", pair}});
    });
    EXPECT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    return answered.get();
  }
  // Whether Redis holds the sign-out of the installer session `id` the store has not taken, and
  // for how long it keeps it.
  std::optional<std::chrono::milliseconds> signOutInRedis(std::string_view id) {
    auto ttl =
        redisClient().command(ctx, {"PTTL", cache::InstallerSignOutKey(platform::hexEncode(id))});
    if (!ttl || ttl->integer == -2) return std::nullopt;
    return std::chrono::milliseconds(ttl->integer);
  }

  // A gateway started while the database is away, on the same Redis, after the installer
  // session `id` was signed out: it refuses the pair at once, hands the sign-out to the database
  // once that is back, and Redis lets it go.
  void restartRefusesUntilTheStoreTakesIt(std::string_view id, const std::string& pair) {
    auto next = consoleOn(*cache);
    EXPECT_EQ(consoleCall(next->handler(), "GET", "/admin/api/status", pair).code(), 401);
    relay->restore();
    EXPECT_TRUE(eventually(
        [&] { return scalar<std::int64_t>("SELECT count(*) FROM installer_sign_outs") == 1; }));
    EXPECT_TRUE(eventually([&] { return !signOutInRedis(id).has_value(); }));
    EXPECT_TRUE(eventually([&] { return next->install->pendingSignOuts() == 0; }));
    EXPECT_EQ(consoleCall(next->handler(), "GET", "/admin/api/status", pair).code(), 401);
  }

  std::unique_ptr<halvo::testing::TcpProxy> relay;
  std::optional<store::Store> frozen;
  std::unique_ptr<testing::WholeApi> frozenApi;
};

TEST_F(FrozenDatabase, RequestsFailWithTheirOwnErrorInsteadOfHanging) {
  signIn("tok-1");

  relay->freeze();
  // No copy in Redis: the session must come from the database, which no longer answers. The
  // gateway has not read back its pending revocations yet either: that read is one of the
  // request's store calls too, and together they cost one budget, not one and a half.
  const auto start = std::chrono::steady_clock::now();
  auto answered = std::async(std::launch::async, [&] {
    return serve(frozenApi->handler(), "GET", "/v1/auth/session",
                 {{"Authorization", "Bearer tok-1"}});
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            kBudget + PendingRevocations::kAttemptTimeout - std::chrono::milliseconds(100));
  auto rec = answered.get();
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"session lookup failed\"}\n");
  relay->restore();
}

TEST_F(FrozenDatabase, ASignOutTheStoreDidNotTakeIsAFailureAndTheSessionStays) {
  signIn("tok-1");
  const testing::Headers auth{{"Authorization", "Bearer tok-1"}};
  // Its copy in Redis lets the sign-out past the session check while the database is frozen.
  ASSERT_EQ(serve(frozenApi->handler(), "GET", "/v1/auth/session", auth).code(), 200);

  relay->freeze();
  auto answered = std::async(std::launch::async, [&] {
    return serve(frozenApi->handler(), "POST", "/v1/auth/logout", auth);
  });
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto rec = answered.get();
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not sign out\"}\n");
  relay->restore();

  // Told it failed, the television is still signed in, and nothing says otherwise.
  EXPECT_EQ(serve(frozenApi->handler(), "GET", "/v1/auth/session", auth).code(), 200);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events WHERE type = 'auth.logout'"), 0);
}

TEST_F(FrozenDatabase, AConsoleSignOutTheStoreCannotTakeHoldsAtOnceAndReachesItLater) {
  exec("TRUNCATE installer_sign_outs");
  auto frozenConsole = consoleOn(*cache);
  const std::string pair = consolePair(platform::randomBytes(16));
  const auto call = [&](const platform::http::Handler& h, std::string method,
                        std::string_view target) { return consoleCall(h, method, target, pair); };
  ASSERT_EQ(call(frozenConsole->handler(), "GET", "/admin/api/hero/search").code(), 200);

  relay->freeze();
  // Whether the session was signed out cannot be read: it is not let through.
  auto unknown = call(frozenConsole->handler(), "GET", "/admin/api/hero/search");
  EXPECT_EQ(unknown.code(), 500);
  EXPECT_EQ(unknown.body(), "{\"error\":\"session lookup failed\"}\n");
  // The sign-out is answered, and this gateway refuses the session from then on.
  EXPECT_EQ(call(frozenConsole->handler(), "POST", "/admin/logout").code(), 303);
  auto after = call(frozenConsole->handler(), "GET", "/admin/api/hero/search");
  EXPECT_EQ(after.code(), 401);
  relay->restore();

  // Once the database is back the sign-out reaches it, and every gateway refuses the session.
  EXPECT_TRUE(eventually(
      [&] { return scalar<std::int64_t>("SELECT count(*) FROM installer_sign_outs") == 1; }));
  auto another = testing::wholeApi(cfg, Deps{.Store = &*store, .Cache = &*cache, .Log = log.logger()});
  EXPECT_EQ(call(another->handler(), "GET", "/admin/api/hero/search").code(), 401);
}

TEST_F(FrozenDatabase, AConsoleSignOutTheStoreCannotTakeSurvivesARestart) {
  exec("TRUNCATE installer_sign_outs");
  const std::string id = platform::randomBytes(16);
  const std::string pair = consolePair(id);
  auto first = consoleOn(*cache);
  ASSERT_EQ(consoleCall(first->handler(), "GET", "/admin/api/status", pair).code(), 200);

  relay->cut();
  EXPECT_EQ(consoleCall(first->handler(), "POST", "/admin/logout", pair).code(), 303);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("installer sign-out not recorded; retrying")));
  // Redis keeps it meanwhile, no longer than a cookie of that session could live.
  const auto kept = signOutInRedis(id);
  ASSERT_TRUE(kept.has_value());
  EXPECT_GT(*kept, std::chrono::hours(12));
  EXPECT_LE(*kept, std::chrono::seconds(install::kMaxSessionAheadSeconds));

  // The gateway stops before the database is back, and another starts on the same two.
  first.reset();
  restartRefusesUntilTheStoreTakesIt(id, pair);
  auto third = consoleOn(*cache);
  EXPECT_EQ(consoleCall(third->handler(), "GET", "/admin/api/status", pair).code(), 401);
}

TEST_F(FrozenDatabase, AConsoleSignOutNeitherBackendCanTakeIsWrittenToRedisOnceItIsBack) {
  exec("TRUNCATE installer_sign_outs");
  auto redisRelay = halvo::testing::TcpProxy::start("127.0.0.1", viaPort(redis->url(), 0).second);
  ASSERT_TRUE(redisRelay.has_value());
  auto relayedCache = cache::Cache::Open(viaPort(redis->url(), (*redisRelay)->port()).first);
  ASSERT_TRUE(relayedCache.has_value());
  const std::string id = platform::randomBytes(16);
  const std::string pair = consolePair(id);
  auto first = consoleOn(*relayedCache);
  ASSERT_EQ(consoleCall(first->handler(), "GET", "/admin/api/status", pair).code(), 200);

  relay->cut();
  (*redisRelay)->cut();
  // The browser is signed out all the same, and the log says the server holds it in memory.
  EXPECT_EQ(consoleCall(first->handler(), "POST", "/admin/logout", pair).code(), 303);
  EXPECT_THAT(log.lines(), Contains(AllOf(StartsWith("ERROR"),
                                          HasSubstr("installer sign-out held in memory only"))));
  EXPECT_EQ(consoleCall(first->handler(), "GET", "/admin/api/status", pair).code(), 401);

  // Redis comes back first: the sign-out is written there, so a restart no longer loses it.
  (*redisRelay)->restore();
  EXPECT_TRUE(eventually([&] { return signOutInRedis(id).has_value(); }));
  first.reset();
  restartRefusesUntilTheStoreTakesIt(id, pair);
  (void)relayedCache->Close();
}

}  // namespace
}  // namespace halvo::api
