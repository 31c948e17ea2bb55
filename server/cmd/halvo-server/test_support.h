// Shared set-up of the entry's tests: a loopback stand-in for the gateway's /healthz, and a
// suite base with a PostgreSQL database and a Redis database of its own.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "platform/http/server.h"
#include "testing/pg_fixture.h"
#include "testing/redis_fixture.h"

namespace halvo::entry::testing {

// Answers GET /healthz with `status` and a body the probe must not wait for; anything else
// with 404.
class HealthStandIn {
 public:
  explicit HealthStandIn(int status)
      : server_(platform::http::ServerOptions{.addr = "127.0.0.1:0"},
                [status](platform::http::ResponseWriter& w, platform::http::Request& r) {
                  bool health = r.method() == "GET" && r.path() == "/healthz";
                  w.WriteHeader(health ? status : 404);
                  (void)w.write(std::string(64 * 1024, 'x'));
                }) {
    EXPECT_TRUE(server_.listen().has_value());
    thread_ = std::jthread([this] { (void)server_.serve(); });
  }
  ~HealthStandIn() {
    server_.close();
    thread_.join();
  }
  std::string port() const {
    auto a = server_.address();
    return a.substr(a.rfind(':') + 1);
  }

 private:
  platform::http::Server server_;
  std::jthread thread_;
};

// A suite whose tests skip without the test PostgreSQL or Redis.
class BackedTest : public halvo::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!halvo::testing::RedisFixture::available())
      GTEST_SKIP() << "HALVO_TEST_REDIS_URL is not set";
    auto r = halvo::testing::RedisFixture::claim();
    ASSERT_TRUE(r.has_value()) << r.error().message();
    redis = std::move(*r);
  }

  std::unique_ptr<halvo::testing::RedisFixture> redis;
};

}  // namespace halvo::entry::testing
