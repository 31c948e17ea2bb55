#include "platform/redis/tracking.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>

#include "testing/eventually.h"
#include "testing/redis_fixture.h"
#include "testing/tcp_proxy.h"

namespace halvo::platform::redis {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::RedisFixture;

const Context& bg() {
  static const Context c = Context::background();
  return c;
}

// What the handlers were told, with a wait for the next change.
class Heard {
 public:
  InvalidationListener::Handlers handlers() {
    return {.invalidated =
                [this](const std::vector<std::string>& keys) {
                  std::lock_guard lock(mu_);
                  keys_.insert(keys_.end(), keys.begin(), keys.end());
                  cv_.notify_all();
                },
            .lost =
                [this] {
                  std::lock_guard lock(mu_);
                  ++lost_;
                  cv_.notify_all();
                },
            .note = nullptr};
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }
  // Waits up to a minute for `done` (called under the lock) to hold.
  template <class F>
  bool waitFor(F done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 60s, [&] { return done(keys_, lost_); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> keys_;
  int lost_ = 0;
};

using testing::eventually;

class Tracking : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!RedisFixture::available()) GTEST_SKIP() << "HALVO_TEST_REDIS_URL is not set";
    auto f = RedisFixture::claim();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fixture = std::move(*f);
    // Keys and a connection name no other test program uses.
    prefix = fmt::format("trk{}:", ::getpid());
    settings.clientName = fmt::format("halvo-tracking-test-{}", ::getpid());
  }
  Options server() const { return *parseURL(fixture->url()); }
  Client& redis() { return fixture->client(); }

  std::unique_ptr<RedisFixture> fixture;
  std::string prefix;
  InvalidationListener::Settings settings;
};

TEST_F(Tracking, ChangesToKeysUnderThePrefixesAreAnnounced) {
  Heard heard;
  InvalidationListener l(server(), {prefix + "a:", prefix + "b:"}, heard.handlers(), settings);
  ASSERT_TRUE(eventually([&] { return l.current(Clock::now()); }));

  ASSERT_TRUE(redis().set(bg(), prefix + "a:1", "v").has_value());
  ASSERT_TRUE(redis().set(bg(), prefix + "other", "v").has_value());
  ASSERT_TRUE(redis().set(bg(), prefix + "b:2", "v", Expiry::milliseconds(50)).has_value());
  const std::string gone[] = {prefix + "a:1"};
  ASSERT_TRUE(redis().del(bg(), gone).has_value());
  // The expiry is announced when Redis removes the key (at the latest when it is next read).
  ASSERT_TRUE(eventually([&] {
    (void)redis().get(bg(), prefix + "b:2");
    return heard.keys().size() >= 4;
  }));
  EXPECT_THAT(heard.keys(),
              ElementsAre(prefix + "a:1", prefix + "b:2", prefix + "a:1", prefix + "b:2"));

  // A flushed database names no keys: every copy is to go.
  ASSERT_TRUE(fixture->flush().has_value());
  EXPECT_TRUE(heard.waitFor([](const auto&, int lost) { return lost >= 1; }));
  EXPECT_TRUE(l.up());
}

TEST_F(Tracking, ALostConnectionIsReportedAndDialedAgain) {
  Heard heard;
  InvalidationListener l(server(), {prefix}, heard.handlers(), settings);
  ASSERT_TRUE(eventually([&] { return l.current(Clock::now()); }));
  // Close the listener's own connection, found by its name.
  auto list = redis().command(bg(), {"CLIENT", "LIST"});
  ASSERT_TRUE(list.has_value());
  std::string id;
  std::istringstream lines(list->str);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" name=" + settings.clientName + " ") == std::string::npos) continue;
    id = line.substr(3, line.find(' ') - 3);  // "id=<n> ..."
  }
  ASSERT_FALSE(id.empty()) << list->str;
  ASSERT_TRUE(redis().command(bg(), {"CLIENT", "KILL", "ID", id}).has_value());
  EXPECT_TRUE(heard.waitFor([](const auto&, int lost) { return lost >= 1; }));
  ASSERT_TRUE(eventually([&] { return l.connections() >= 2 && l.current(Clock::now()); }));
  ASSERT_TRUE(redis().set(bg(), prefix + "after", "v").has_value());
  EXPECT_TRUE(heard.waitFor([&](const std::vector<std::string>& keys, int) {
    return !keys.empty() && keys.back() == prefix + "after";
  }));
}

TEST_F(Tracking, AFrozenServerStopsTheCopiesBeingTrustedThenTheConnectionIsGivenUp) {
  auto relay = testing::TcpProxy::start("127.0.0.1", server().port);
  ASSERT_TRUE(relay.has_value());
  Options via = server();
  via.port = (*relay)->port();
  Heard heard;
  InvalidationListener l(via, {prefix}, heard.handlers(), settings);
  ASSERT_TRUE(eventually([&] { return l.current(Clock::now()); }));

  (*relay)->freeze();
  ASSERT_TRUE(eventually([&] { return !l.current(Clock::now()); }));
  // Told at least once: another test program's FLUSHDB on the shared server may have told it
  // already, before the freeze, so being told is no sign the connection was given up yet.
  EXPECT_TRUE(heard.waitFor([](const auto&, int lost) { return lost >= 1; }));
  EXPECT_TRUE(eventually([&] { return !l.up(); }));
  (*relay)->restore();
  ASSERT_TRUE(eventually([&] { return l.current(Clock::now()); }));
  EXPECT_GE(l.connections(), 2u);
}

}  // namespace
}  // namespace halvo::platform::redis
