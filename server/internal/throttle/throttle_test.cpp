// The failure count per key: the limit within a window, the refusal for the rest of it, a new
// window after it, independent keys, counting before the check, and the bound on the keys kept
// (no live window given up for a new key).
#include "throttle/throttle.h"

#include <gtest/gtest.h>

#include <string>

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
    bool reached = false;
    EXPECT_EQ(throttle.take(key, &reached), 0s);
    return reached;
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
  EXPECT_EQ(throttle.take(k("203.0.113.7")), 42s);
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
  bool reached = false;
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(throttle.take(k("alice"), &reached), 0s) << i;
    EXPECT_EQ(reached, i == 10) << i;
  }
  now += 15s;
  EXPECT_EQ(throttle.take(k("alice")), 45s);
  // One of them proved right: it is given back, and one more may try.
  throttle.forgive(k("alice"));
  EXPECT_EQ(throttle.refusedFor(k("alice")), 0s);
  EXPECT_EQ(throttle.take(k("alice")), 0s);
  EXPECT_EQ(throttle.take(k("alice")), 45s);
  // Nothing to give back: nothing happens.
  throttle.forgive(k("bob"));
  EXPECT_EQ(throttle.take(k("bob")), 0s);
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
  EXPECT_EQ(throttle.take(k("d")), 59s);
  EXPECT_EQ(throttle.size(), 4u);
  EXPECT_EQ(throttle.refusedFor(k("blocked")), 59s);
  EXPECT_FALSE(fail(k("a")));
  // The reserve takes one more key, and only for those who may use it.
  EXPECT_EQ(throttle.take(k("e"), nullptr, Throttle::Room::kReserved), 0s);
  EXPECT_EQ(throttle.take(k("f"), nullptr, Throttle::Room::kReserved), 59s);
  EXPECT_EQ(throttle.take(k("f")), 59s);
  EXPECT_EQ(throttle.size(), 5u);
  // The oldest window ends and goes; the others, a second younger, still fill the table.
  now += 59s;
  EXPECT_EQ(throttle.refusedFor(k("blocked")), 0s);
  EXPECT_EQ(throttle.take(k("d")), 1s);
  now += 1s;
  EXPECT_EQ(throttle.take(k("d")), 0s);
  EXPECT_EQ(throttle.size(), 1u);
}

TEST_F(ThrottleTest, AKeyWhoseFailuresAreAllGivenBackGoesAtOnce) {
  // Attempts never judged (Emby out of reach) leave nothing behind, whatever their names.
  for (int i = 0; i < 100; ++i) {
    const Key guess = k(std::string(8000, 'x') + std::to_string(i));
    EXPECT_EQ(throttle.take(guess), 0s);
    throttle.forgive(guess);
  }
  EXPECT_EQ(throttle.size(), 0u);
  throttle.take(k("alice"));
  throttle.take(k("alice"));
  throttle.forgive(k("alice"));
  EXPECT_EQ(throttle.size(), 1u);
  throttle.forgive(k("alice"));
  EXPECT_EQ(throttle.size(), 0u);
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
