#include "cmd/halvo-server/wiring.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "buildinfo/buildinfo.h"
#include "cmd/halvo-server/test_support.h"
#include "testing/log_capture.h"

namespace halvo::entry {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Result;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kSecretsKey = "correct horse battery staple";
const StoreRetry kQuick{.attempts = 10, .pause = 1ms};

// The WARN lines of a capture, each cut after its message's padding.
std::vector<std::string> warnings(const halvo::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.starts_with("WARN")) out.push_back(l);
  return out;
}

TEST(OpenStore, WarnsAfterEveryFailureAndReturnsTheLastAttemptsError) {
  halvo::testing::LogCapture log;
  int calls = 0;
  auto r = openStore(
      Context::background(),
      [&](const Context&) -> Result<store::Store> {
        return platform::Fail("store: ping: refused " + std::to_string(++calls));
      },
      log.logger(), StoreRetry{.attempts = 3, .pause = 1ms});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "store: ping: refused 3");
  EXPECT_EQ(calls, 3);
  auto w = warnings(log);
  ASSERT_EQ(w.size(), 3u);
  for (int i = 0; i < 3; ++i) {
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
      log.logger(), StoreRetry{.attempts = 10, .pause = 1h});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is(platform::ErrCanceled)) << r.error().message();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(warnings(log).size(), 1u);
}

TEST(OpenStore, NoWarningCarriesTheDatabasePassword) {
  for (std::string url : {"postgres://halvo:Sekr3t@127.0.0.1:1/halvo?connect_timeout=5",
                          "postgres://halvo:Sekr3t@db/halvo?pool_max_conns=many"}) {
    halvo::testing::LogCapture log;
    auto r = openStore(Context::background(), url, kSecretsKey, log.logger(),
                       StoreRetry{.attempts = 2, .pause = 1ms});
    ASSERT_FALSE(r.has_value());
    EXPECT_THAT(r.error().message(), Not(HasSubstr("Sekr3t")));
    EXPECT_EQ(warnings(log).size(), 2u) << url;
    EXPECT_THAT(log.text(), Not(HasSubstr("Sekr3t")));
  }
}

class WiringTest : public testing::BackedTest {
 protected:
  void SetUp() override {
    BackedTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    cfg.DatabaseURL = databaseUrl();
    cfg.SecretsKey = std::string(kSecretsKey);
    cfg.RedisURL = redis->url();
  }

  Result<Wired> wireNow() {
    return wire(Context::background(), cfg, log.logger(), nullptr, backing);
  }

  config::Config cfg;
  halvo::testing::LogCapture log;
  Backing backing;
};

TEST_F(WiringTest, OpensTheBackingServicesAndServesTheLivenessAnswer) {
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
  opened->Close();

  auto w = wireNow();
  ASSERT_TRUE(w.has_value()) << w.error().message();
  ASSERT_TRUE(backing.store && backing.cache);
  EXPECT_TRUE(backing.store->Ping(Context::background()).has_value());
  ASSERT_TRUE(w->announce);

  for (const char* method : {"GET", "HEAD"}) {
    auto req = platform::Request::make(method, "/healthz");
    ASSERT_TRUE(req.has_value());
    platform::ResponseRecorder rec;
    w->handler(rec, *req);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.sentHeader().get("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(rec.body(),
              "{\"protocol\":1,\"status\":\"ok\",\"version\":\"" + buildinfo::Version() + "\"}\n");
  }
  for (auto [method, path] : {std::pair{"POST", "/healthz"}, std::pair{"GET", "/v1/home"}}) {
    auto req = platform::Request::make(method, path);
    ASSERT_TRUE(req.has_value());
    platform::ResponseRecorder rec;
    w->handler(rec, *req);
    EXPECT_EQ(rec.code(), 404) << method << " " << path;
  }

  backing.close();
  EXPECT_FALSE(backing.store || backing.cache);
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

TEST_F(WiringTest, RedisNotAnsweringThePingFailsWithoutRetry) {
  cfg.RedisURL = "redis://:Sekr3t@127.0.0.1:1/0";
  auto w = wireNow();
  ASSERT_FALSE(w.has_value());
  EXPECT_THAT(w.error().message(), Not(HasSubstr("Sekr3t")));
  EXPECT_TRUE(backing.store.has_value());
  EXPECT_TRUE(backing.cache.has_value());
  EXPECT_TRUE(warnings(log).empty());
}

}  // namespace
}  // namespace halvo::entry
