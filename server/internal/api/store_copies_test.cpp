// Sessions kept in memory from the store while Redis cannot be used: served only while the
// database's announcements are current, dropped as soon as another gateway ends the session,
// never kept from a read that raced an announcement. Redis, and for one test the database, are
// reached through relays the test controls (testing/tcp_proxy.h).
#include "api/store_copies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/gateway.h"
#include "api/test_support.h"
#include "testing/eventually.h"
#include "testing/tcp_proxy.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using halvo::testing::eventually;
using halvo::testing::TcpProxy;
using halvo::testing::viaPort;
using testing::serve;

// Quick to notice a loss, patient with a busy machine.
const platform::pg::Listener::Settings kQuick{.heartbeat = 20ms,
                                              .trustWindow = 1000ms,
                                              .deadAfter = 2000ms,
                                              .connectTimeout = 2000ms,
                                              .retryFirst = 10ms,
                                              .retryMax = 100ms};

// Two gateways on one database and one Redis, Redis frozen for both: each request's session
// comes from the store or from the gateway's own copies of it.
class FrozenRedis : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // A sign-out of an earlier test left its Redis copy pending: that session is not trusted.
    exec("TRUNCATE pending_revocations");
    auto [unused, port] = viaPort(redis->url(), 0);
    auto p = TcpProxy::start("127.0.0.1", port);
    ASSERT_TRUE(p.has_value());
    redisRelay = std::move(*p);
    one = gatewayOn(*store, oneCache);
    other = gatewayOn(*store, otherCache);
    redisRelay->freeze();
  }
  void TearDown() override {
    one.reset();
    other.reset();
    for (auto* c : {&oneCache, &otherCache})
      if (*c) (void)(*c)->Close();
    if (redisRelay) redisRelay->restore();
    redisRelay.reset();
    if (otherStore) otherStore->Close();
    if (dbRelay) dbRelay->restore();
    dbRelay.reset();
    ApiTest::TearDown();
  }

  // A gateway on `st` whose Redis (the relay) gives up quickly, listening for announcements.
  std::unique_ptr<testing::WholeApi> gatewayOn(store::Store& st, std::optional<cache::Cache>& c) {
    auto opened = cache::Cache::Open(viaPort(redis->url(), redisRelay->port()).first,
                                     {.callTimeout = 50ms, .breakAfterTimeouts = 1});
    EXPECT_TRUE(opened.has_value());
    c.emplace(std::move(*opened));
    auto api = testing::wholeApi(cfg, Deps{.Store = &st, .Cache = &*c, .Log = log.logger()});
    EXPECT_TRUE(api->gateway->WatchStoreSessions(kQuick).has_value());
    EXPECT_TRUE(eventually([&] { return api->gateway->storeSessionCopies().current(); }));
    return api;
  }
  // The status of a sign-out ("POST") or a session check ("GET") with tok-1.
  static int status(testing::WholeApi& api, const std::string& method) {
    const char* target = method == "POST" ? "/v1/auth/logout" : "/v1/auth/session";
    return serve(api.handler(), method, target, {{"Authorization", "Bearer tok-1"}}).code();
  }
  static std::size_t copies(testing::WholeApi& api) {
    return api.gateway->storeSessionCopies().size();
  }
  // Reads tok-1's session on `api` until it keeps a copy. (A listener that has just begun may
  // still be handed announcements from before it began, each of which drops copies: harmless,
  // but a test must not count on the first read.)
  static bool keepsACopy(testing::WholeApi& api) {
    return eventually([&] { return status(api, "GET") == 200 && copies(api) == 1; });
  }
  // Asserts that `api` answers from its copy: the store could not answer it now.
  void servedFromMemory(testing::WholeApi& api) {
    exec("ALTER TABLE sessions RENAME TO sessions_away");
    EXPECT_EQ(status(api, "GET"), 200);
    exec("ALTER TABLE sessions_away RENAME TO sessions");
  }

  std::unique_ptr<TcpProxy> redisRelay;
  std::optional<cache::Cache> oneCache, otherCache;
  std::unique_ptr<testing::WholeApi> one, other;
  // For a gateway whose database is reached through a relay.
  std::unique_ptr<TcpProxy> dbRelay;
  std::optional<store::Store> otherStore;
};

TEST_F(FrozenRedis, ASessionReadOnceIsServedFromMemoryUntilAnotherGatewayEndsIt) {
  signIn("tok-1");
  ASSERT_TRUE(keepsACopy(*other));
  servedFromMemory(*other);

  // The sign-out on one gateway reaches the other through the database, not Redis.
  ASSERT_EQ(status(*one, "POST"), 202);  // its Redis copy's deletion waits for Redis
  ASSERT_TRUE(eventually([&] { return copies(*other) == 0; }));
  EXPECT_EQ(status(*other, "GET"), 401);
  EXPECT_EQ(copies(*one), 0u);  // the gateway that ended it dropped its own at once
}

TEST_F(FrozenRedis, WithoutItsAnnouncementsAGatewayServesNoStaleSession) {
  // The other gateway reaches the database through a relay the test cuts.
  auto [unused, pgPort] = viaPort(databaseUrl(), 0);
  auto p = TcpProxy::start("127.0.0.1", pgPort);
  ASSERT_TRUE(p.has_value());
  dbRelay = std::move(*p);
  auto opened = store::Store::Open(ctx, viaPort(databaseUrl(), dbRelay->port()).first,
                                   store::testing::kTestSecretsKey);
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  otherStore.emplace(std::move(*opened));
  other.reset();
  (void)otherCache->Close();
  other = gatewayOn(*otherStore, otherCache);
  const platform::pg::Listener& listener = *other->gateway->storeSessionCopies().listener();

  signIn("tok-1");
  ASSERT_TRUE(keepsACopy(*other));
  dbRelay->cut();
  // Lost: no longer trusted, and every copy dropped.
  ASSERT_TRUE(eventually([&] {
    return !other->gateway->storeSessionCopies().current() && copies(*other) == 0;
  }));
  // Signed out meanwhile: the announcement cannot reach the other gateway, which does not
  // answer from memory (nor, with its database cut off, at all).
  ASSERT_EQ(status(*one, "POST"), 202);
  EXPECT_EQ(status(*other, "GET"), 500);

  dbRelay->restore();
  ASSERT_TRUE(eventually([&] {
    return listener.connections() >= 2 && other->gateway->storeSessionCopies().current();
  }));
  EXPECT_EQ(status(*other, "GET"), 401);
  // Back, its copies are used again.
  signIn("tok-1");
  ASSERT_TRUE(keepsACopy(*other));
  servedFromMemory(*other);
}

TEST_F(FrozenRedis, AReadThatRacedAnAnnouncementKeepsNothing) {
  StoreSessionCopies kept;
  ASSERT_TRUE(kept.watch(*store, log.logger(), kQuick).has_value());
  ASSERT_TRUE(eventually([&] { return kept.current(); }));
  const store::Session s = signIn("tok-1");
  const auto later = platform::Clock::now() + 1min;

  // The session changes between the generation taken and the copy kept.
  uint64_t before = kept.generation();
  ASSERT_TRUE(store->RenameUserDevice(ctx, s.EmbyUserID, s.DeviceID, "Den").has_value());
  ASSERT_TRUE(eventually([&] { return kept.generation() != before; }));
  kept.keep(before, s, later);
  EXPECT_EQ(kept.size(), 0u);
  EXPECT_FALSE(kept.find(s.TokenHash, platform::Clock::now()).has_value());

  // Nothing in between: kept, until its own announcement, or an emptied table.
  const auto keep = [&] {
    kept.keep(kept.generation(), s, later);
    return kept.find(s.TokenHash, platform::Clock::now()).has_value();
  };
  ASSERT_TRUE(eventually(keep));
  EXPECT_FALSE(kept.find(s.TokenHash, later).has_value());  // expired by then
  ASSERT_TRUE(store->DeleteSession(ctx, s.TokenHash).has_value());
  EXPECT_TRUE(eventually([&] { return kept.size() == 0; }));
  ASSERT_TRUE(eventually(keep));
  exec("TRUNCATE sessions");
  EXPECT_TRUE(eventually([&] { return kept.size() == 0; }));
}

}  // namespace
}  // namespace halvo::api
