// The announcement listener against the real server: delivery, the heartbeat that makes it
// current, and what a lost connection (ended by the server, or frozen on the way) does.
#include "platform/pg/listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "testing/eventually.h"
#include "testing/pg_fixture.h"
#include "testing/tcp_proxy.h"

namespace halvo::platform::pg {
namespace {

using namespace std::chrono_literals;
using halvo::testing::eventually;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const Context kBg = Context::background();

// Quick enough for a test to see a loss, slow enough for a busy machine.
const Listener::Settings kQuick{.heartbeat = 20ms,
                                .trustWindow = 500ms,
                                .deadAfter = 1000ms,
                                .connectTimeout = 2000ms,
                                .retryFirst = 10ms,
                                .retryMax = 100ms};

class ListenerTest : public halvo::testing::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto p = Pool::create(databaseUrl());
    ASSERT_TRUE(p.has_value());
    pool.emplace(std::move(*p));
  }
  void TearDown() override {
    listener.reset();
    if (pool) pool->close();
  }

  void listen(const std::string& url, Listener::Settings settings = kQuick) {
    auto cfg = parseConfig(url);
    ASSERT_TRUE(cfg.has_value());
    Listener::Handlers h;
    h.notified = [this](std::string_view payload) {
      std::lock_guard lock(mu);
      got.emplace_back(payload);
    };
    h.reset = [this] { resets.fetch_add(1); };
    h.note = [this](const std::string& what) {
      std::lock_guard lock(mu);
      notes.push_back(what);
    };
    auto l = Listener::start(*cfg, "test_changes", std::move(h), settings);
    ASSERT_TRUE(l.has_value()) << l.error().message();
    listener = std::move(*l);
  }
  void notify(std::string_view payload) {
    auto n = pool->exec(kBg, "SELECT pg_notify('test_changes', $1::text)", {payload});
    ASSERT_TRUE(n.has_value()) << n.error().message();
  }
  bool gotPayload(const std::string& payload) {
    std::lock_guard lock(mu);
    return std::find(got.begin(), got.end(), payload) != got.end();
  }
  bool current() const { return listener->current(Clock::now()); }

  std::optional<Pool> pool;
  std::unique_ptr<Listener> listener;
  std::mutex mu;
  std::vector<std::string> got;
  std::vector<std::string> notes;
  std::atomic<int> resets{0};
};

TEST_F(ListenerTest, DeliversInOrderAndTurnsCurrentOnlyAfterTheFirstReset) {
  listen(databaseUrl());
  ASSERT_TRUE(eventually([&] { return current(); }));
  EXPECT_EQ(resets.load(), 1);  // the connection began with one
  EXPECT_EQ(listener->connections(), 1u);
  EXPECT_GT(listener->backendPid(), 0);
  notify("a");
  notify("b");
  {
    // Another channel, and the listener's own heartbeats, are never handed on.
    auto n = pool->exec(kBg, "SELECT pg_notify('other_channel', 'c')");
    ASSERT_TRUE(n.has_value());
  }
  notify("d");
  ASSERT_TRUE(eventually([&] { return gotPayload("d"); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_THAT(notes, Contains("up"));
}

TEST_F(ListenerTest, AConnectionEndedByTheServerIsReportedAndReplaced) {
  listen(databaseUrl());
  ASSERT_TRUE(eventually([&] { return current(); }));
  const int pid = listener->backendPid();
  auto killed = pool->exec(kBg, "SELECT pg_terminate_backend($1)", {pid});
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  // Lost (one reset), back (another), and announcements flow on the new connection.
  ASSERT_TRUE(eventually([&] { return listener->connections() >= 2 && current(); }));
  EXPECT_GE(resets.load(), 3);
  EXPECT_NE(listener->backendPid(), pid);
  notify("after");
  EXPECT_TRUE(eventually([&] { return gotPayload("after"); }));
  std::lock_guard lock(mu);
  EXPECT_THAT(notes, Contains(HasSubstr("down: ")));
}

TEST_F(ListenerTest, AFrozenConnectionStopsBeingCurrentAndIsDroppedOnceItsHeartbeatIsLate) {
  auto [unused, port] = halvo::testing::viaPort(databaseUrl(), 0);
  auto r = halvo::testing::TcpProxy::start("127.0.0.1", port);
  ASSERT_TRUE(r.has_value());
  auto relay = std::move(*r);
  listen(halvo::testing::viaPort(databaseUrl(), relay->port()).first);
  ASSERT_TRUE(eventually([&] { return current(); }));
  const int resetsBefore = resets.load();

  relay->freeze();
  // Announcements made now are not delivered: the listener stops vouching for its copies, then
  // gives the connection up.
  notify("while-frozen");
  ASSERT_TRUE(eventually([&] { return !current(); }));
  ASSERT_TRUE(eventually([&] { return resets.load() > resetsBefore; }));
  relay->restore();
  ASSERT_TRUE(eventually([&] { return listener->connections() >= 2 && current(); }));
  notify("after");
  EXPECT_TRUE(eventually([&] { return gotPayload("after"); }));
  listener.reset();
}

TEST_F(ListenerTest, RefusesAnOddChannelAndNeverNotesThePassword) {
  auto cfg = parseConfig("postgres://u:Sekr3tPw@127.0.0.1:1/none?connect_timeout=2");
  ASSERT_TRUE(cfg.has_value());
  EXPECT_FALSE(Listener::start(*cfg, "a; DROP TABLE x", {}).has_value());
  EXPECT_FALSE(Listener::start(*cfg, "Upper", {}).has_value());

  std::mutex m;
  std::vector<std::string> seen;
  Listener::Handlers h;
  h.note = [&](const std::string& what) {
    std::lock_guard lock(m);
    seen.push_back(what);
  };
  auto l = Listener::start(*cfg, "test_changes", std::move(h), kQuick);
  ASSERT_TRUE(l.has_value());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(m);
    return seen.size() >= 2;
  }));
  EXPECT_FALSE((*l)->current(Clock::now()));
  l->reset();  // stops promptly while dialing
  std::lock_guard lock(m);
  EXPECT_THAT(seen, Contains(HasSubstr("down: connect")));
  EXPECT_THAT(seen, Not(Contains(HasSubstr("Sekr3tPw"))));
}

}  // namespace
}  // namespace halvo::platform::pg
