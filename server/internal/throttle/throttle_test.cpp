// The failure count per key: the limit within a window, the refusal for the rest of it, a new
// window after it, independent keys, counting before the check, and the bound on the keys kept
// (no live window given up for a new key).
#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>

namespace halvo::throttle {
namespace {

using namespace std::chrono_literals;

Key k(std::string_view name) { return nameKey(name); }

class ThrottleTest : public ::testing::Test {
 protected:
  Clock::time_point now{};
  Throttle throttle{
      {.limit = 10, .window = 1min, .maxKeys = 4, .reserveKeys = 1, .now = [this] { return now; }}};

  // One failure under `key`, which must be counted; whether it reached the limit.
  bool fail(const Key& key) {
    const auto t = throttle.take(key);
    EXPECT_EQ(t.refused, 0s);
    return t.reached;
  }
};

TEST_F(ThrottleTest, TenFailuresWithinAMinuteRefuseTheRestOfIt) {
  for (int i = 1; i <= 9; ++i) {
    EXPECT_FALSE(fail(k("203.0.113.7"))) << i;
    now += 2s;
  }
  EXPECT_EQ(throttle.refusedFor(k("203.0.113.7")), 0s);
  // The tenth failure, 18 s into the window, reaches the limit (and says so once).
  EXPECT_TRUE(fail(k("203.0.113.7")));
  EXPECT_EQ(throttle.refusedFor(k("203.0.113.7")), 42s);
  EXPECT_EQ(retryAfterSeconds(throttle.refusedFor(k("203.0.113.7"))), 42);
  EXPECT_EQ(throttle.take(k("203.0.113.7")).refused, 42s);
  // Another key is not touched.
  EXPECT_EQ(throttle.refusedFor(k("203.0.113.8")), 0s);

  now += 41s + 500ms;
  EXPECT_EQ(retryAfterSeconds(throttle.refusedFor(k("203.0.113.7"))), 1);
  now += 500ms;
  EXPECT_EQ(throttle.refusedFor(k("203.0.113.7")), 0s);
  // A new window: nine more failures are allowed again.
  for (int i = 1; i <= 9; ++i) EXPECT_FALSE(fail(k("203.0.113.7")));
  EXPECT_EQ(throttle.refusedFor(k("203.0.113.7")), 0s);
}

TEST_F(ThrottleTest, TakeCountsBeforeTheCheckAndForgiveGivesBack) {
  // Attempts under way at once each hold their count: the eleventh is refused before any of
  // the ten is judged.
  Throttle::Taken first;
  for (int i = 1; i <= 10; ++i) {
    const auto t = throttle.take(k("alice"));
    EXPECT_EQ(t.refused, 0s) << i;
    EXPECT_EQ(t.reached, i == 10) << i;
    if (i == 1) first = t;
  }
  now += 15s;
  EXPECT_EQ(throttle.take(k("alice")).refused, 45s);
  // One of them proved right: it is given back, and one more may try.
  throttle.forgive(k("alice"), first.window);
  EXPECT_EQ(throttle.refusedFor(k("alice")), 0s);
  EXPECT_EQ(throttle.take(k("alice")).refused, 0s);
  EXPECT_EQ(throttle.take(k("alice")).refused, 45s);
  // Nothing to give back: nothing happens.
  throttle.forgive(k("bob"), first.window);
  EXPECT_EQ(throttle.take(k("bob")).refused, 0s);
}

TEST_F(ThrottleTest, FailuresSpreadOverMoreThanAMinuteAreNotRefused) {
  for (int i = 0; i < 30; ++i) {
    EXPECT_FALSE(fail(k("bob")));
    EXPECT_EQ(throttle.refusedFor(k("bob")), 0s);
    now += 7s;  // nine failures in each minute at most
  }
}

TEST_F(ThrottleTest, AFullTableRefusesNewKeysAndGivesUpNoLiveWindow) {
  for (int i = 0; i < 10; ++i) fail(k("blocked"));
  ASSERT_EQ(throttle.refusedFor(k("blocked")), 60s);
  now += 1s;
  for (const char* name : {"a", "b", "c"}) fail(k(name));
  EXPECT_EQ(throttle.size(), 4u);
  // A fifth key finds no room: refused, counting nothing, until the oldest window ends. The
  // limit reached stays, and the keys held still count.
  EXPECT_EQ(throttle.take(k("d")).refused, 59s);
  EXPECT_EQ(throttle.size(), 4u);
  EXPECT_EQ(throttle.refusedFor(k("blocked")), 59s);
  EXPECT_FALSE(fail(k("a")));
  // The reserve takes one more key, and only for those who may use it.
  EXPECT_EQ(throttle.take(k("e"), Throttle::Room::kReserved).refused, 0s);
  EXPECT_EQ(throttle.take(k("f"), Throttle::Room::kReserved).refused, 59s);
  EXPECT_EQ(throttle.take(k("f")).refused, 59s);
  EXPECT_EQ(throttle.size(), 5u);
  // The oldest window ends and goes; the others, a second younger, still fill the table.
  now += 59s;
  EXPECT_EQ(throttle.refusedFor(k("blocked")), 0s);
  EXPECT_EQ(throttle.take(k("d")).refused, 1s);
  now += 1s;
  EXPECT_EQ(throttle.take(k("d")).refused, 0s);
  EXPECT_EQ(throttle.size(), 1u);
}

TEST_F(ThrottleTest, AKeyWhoseFailuresAreAllGivenBackGoesAtOnce) {
  // Attempts never judged (Emby out of reach) leave nothing behind, whatever their names.
  for (int i = 0; i < 100; ++i) {
    const Key guess = k(std::string(8000, 'x') + std::to_string(i));
    const auto t = throttle.take(guess);
    EXPECT_EQ(t.refused, 0s);
    throttle.forgive(guess, t.window);
  }
  EXPECT_EQ(throttle.size(), 0u);
  const auto one = throttle.take(k("alice"));
  const auto two = throttle.take(k("alice"));
  throttle.forgive(k("alice"), one.window);
  EXPECT_EQ(throttle.size(), 1u);
  throttle.forgive(k("alice"), two.window);
  EXPECT_EQ(throttle.size(), 0u);
}

TEST_F(ThrottleTest, OneNetworksFurtherAddressesShareItsKey) {
  Throttle t{{.limit = 2, .maxKeys = 100, .perNetwork = 2, .now = [this] { return now; }}};
  const auto take = [&](std::string_view ip, Throttle::Room room = Throttle::Room::kShared,
                        bool own = false) { return t.take(Client::of(ip), room, own); };
  // Two addresses of one /24 count as themselves; the next ones as the network, sharing its
  // two failures, and are then refused with it.
  EXPECT_FALSE(take("203.0.113.1").network);
  const auto second = take("203.0.113.2");
  EXPECT_FALSE(second.network);
  const auto third = take("203.0.113.3");
  EXPECT_TRUE(third.network);
  EXPECT_EQ(third.key, Address::of("203.0.113.3").network()->key());
  EXPECT_TRUE(take("203.0.113.4").reached);
  EXPECT_EQ(take("203.0.113.5").refused, 60s);
  EXPECT_EQ(t.refusedFor(third.key), 60s);
  // An address with a window of its own keeps it, one the caller says is its own counts as
  // itself (the reserve alone does not make it so), and another network is not touched.
  EXPECT_TRUE(take("203.0.113.1").reached);
  EXPECT_EQ(t.refusedFor(Client::of("203.0.113.2").key()), 0s);
  EXPECT_EQ(take("203.0.113.8", Throttle::Room::kReserved).refused, 60s);
  const auto reserved = take("203.0.113.9", Throttle::Room::kReserved, true);
  EXPECT_EQ(reserved.refused, 0s);
  EXPECT_FALSE(reserved.network);
  EXPECT_FALSE(take("203.0.114.1").network);
  EXPECT_EQ(t.size(), 5u);
  EXPECT_EQ(t.networks(), 2u);
  // The census follows the table: addresses given back to no failures leave it, and a new one
  // counts as itself again; windows that end leave it too.
  t.forgive(reserved.key, reserved.window);
  EXPECT_TRUE(take("203.0.113.6").network);
  t.forgive(second.key, second.window);
  EXPECT_FALSE(take("203.0.113.6").network);
  now += 1min;
  EXPECT_FALSE(take("203.0.113.5").network);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(t.networks(), 1u);
}

TEST_F(ThrottleTest, ACredentialCheckedWhereItsClientIsNotRefusedIsJudgedAsTakeJudges) {
  Throttle t{
      {.limit = 2, .maxKeys = 3, .reserveKeys = 1, .perNetwork = 1, .now = [this] { return now; }}};
  // A right credential, then a wrong one: the two must be judged alike, the credential asked
  // for only where its client is not refused, and only the wrong one counted.
  const auto both = [&](std::string_view ip, Throttle::Room room = Throttle::Room::kShared,
                        bool own = false) {
    const std::size_t size = t.size();
    int asked = 0;
    const auto right = t.takeIf(Client::of(ip), room, own, [&] {
      ++asked;
      return false;
    });
    EXPECT_EQ(t.size(), size) << ip;
    EXPECT_FALSE(right.counted) << ip;
    EXPECT_EQ(asked, right.refused == 0s ? 1 : 0) << ip;
    const auto wrong = t.takeIf(Client::of(ip), room, own, [&] {
      ++asked;
      return true;
    });
    EXPECT_EQ(asked, right.refused == 0s ? 2 : 0) << ip;
    EXPECT_EQ(wrong.counted, wrong.refused == 0s) << ip;
    EXPECT_EQ(right.refused, wrong.refused) << ip;
    EXPECT_EQ(right.full, wrong.full) << ip;
    EXPECT_EQ(right.network, wrong.network) << ip;
    EXPECT_EQ(right.key, wrong.key) << ip;
    return wrong;
  };
  // A new address; the same again, reaching its limit; then refused.
  EXPECT_EQ(both("203.0.113.1").refused, 0s);
  EXPECT_TRUE(both("203.0.113.1").reached);
  now += 10s;
  EXPECT_EQ(both("203.0.113.1").refused, 50s);
  // A further address of that /24 counts as the network; one its caller owns as itself.
  EXPECT_TRUE(both("203.0.113.2").network);
  EXPECT_FALSE(both("203.0.113.3", Throttle::Room::kShared, true).network);
  // The table is full: a new address is refused, the reserve still takes one.
  EXPECT_TRUE(both("198.51.100.1").full);
  EXPECT_EQ(both("198.51.100.2", Throttle::Room::kReserved).refused, 0s);
  EXPECT_TRUE(both("198.51.100.3", Throttle::Room::kReserved).full);
  // A right credential alone opens no window.
  now += 1min;
  EXPECT_EQ(t.takeIf(Client::of("192.0.2.1"), Throttle::Room::kShared, false, [] { return false; })
                .refused,
            0s);
  EXPECT_EQ(t.size(), 0u);
}

TEST(Throttle, AGiveBackFindsItsWindowWhateverOrderAttemptsTookTheLock) {
  // Attempt A reads the clock; before it takes the lock, attempt B reads a later time, takes
  // the lock first and opens the window (the previous one had ended). A is counted in B's
  // window with an earlier time. Both prove right and are given back: nothing may stay counted.
  // (B runs inside A's reading of the clock, so the order holds without threads.)
  Clock::time_point now{1h};
  std::function<void()> between;
  Throttle t{{.limit = 10, .window = 1min, .now = [&] {
                const auto at = now;
                if (auto b = std::exchange(between, nullptr)) b();
                return at;
              }}};
  const Key key = k("203.0.113.7");
  Throttle::Taken b;
  between = [&] {
    now += 1ms;
    b = t.take(key);
  };
  const auto a = t.take(key);
  ASSERT_EQ(a.refused, 0s);
  ASSERT_EQ(b.refused, 0s);
  t.forgive(key, a.window);
  t.forgive(key, b.window);
  EXPECT_EQ(t.size(), 0u);
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(t.take(key).refused, 0s) << i;
  EXPECT_GT(t.take(key).refused, 0s);
}

TEST(RetryAfter, WholeSecondsRoundedUpAtLeastOne) {
  EXPECT_EQ(retryAfterSeconds(0s), 1);
  EXPECT_EQ(retryAfterSeconds(1ms), 1);
  EXPECT_EQ(retryAfterSeconds(1s), 1);
  EXPECT_EQ(retryAfterSeconds(1001ms), 2);
  EXPECT_EQ(retryAfterSeconds(60s), 60);
}

}  // namespace
}  // namespace halvo::throttle
