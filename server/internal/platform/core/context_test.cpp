#include "platform/core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace halvo::platform {
namespace {

inline const ContextKey<std::string> kTestKey;

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
  auto bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
  EXPECT_FALSE(bg.waitFor(5ms));
}

TEST(Context, DeadlineEndsTheContextAndRunsItsCallbacks) {
  // The clock starts before the deadline is set, so however late this thread runs, the
  // context cannot have ended sooner than 30 ms after it.
  auto start = Clock::now();
  auto scope = Context::background().withTimeout(30ms);
  std::promise<void> called;
  auto reg = scope.ctx().onDone([&] { called.set_value(); });
  scope.ctx().waitUntilDone();
  auto took = Clock::now() - start;
  EXPECT_GE(took, 30ms);
  EXPECT_LT(took, 30s);  // only a deadline that never fires comes near this on a busy machine
  ASSERT_TRUE(scope.ctx().err().has_value());
  EXPECT_TRUE(scope.ctx().err()->is(ErrDeadlineExceeded));
  // The timer thread runs the callbacks, possibly after the waiter woke.
  EXPECT_EQ(called.get_future().wait_for(30s), std::future_status::ready);
}

TEST(Context, CancelPropagatesToChildrenWithCause) {
  auto parent = Context::background().withCancel();
  auto child = parent.ctx().withTimeout(1h);
  auto valued = child.ctx().withValue(kTestKey, std::string("req-1"));
  EXPECT_FALSE(valued.done());
  parent.cancel();
  EXPECT_TRUE(child.ctx().done());
  EXPECT_TRUE(valued.done());
  EXPECT_TRUE(valued.err()->is(ErrCanceled));
  // A child made after the parent ended starts ended.
  auto late = parent.ctx().withCancel();
  EXPECT_TRUE(late.ctx().err()->is(ErrCanceled));
}

TEST(Context, ChildDeadlineIsTheEarlierOne) {
  auto outer = Context::background().withTimeout(50ms);
  auto inner = outer.ctx().withTimeout(1h);
  ASSERT_TRUE(inner.ctx().deadline().has_value());
  EXPECT_EQ(*inner.ctx().deadline(), *outer.ctx().deadline());
  inner.ctx().waitUntilDone();
  EXPECT_TRUE(inner.ctx().err()->is(ErrDeadlineExceeded));
}

TEST(Context, ScopeEndCancelsAndRegistrationDrops) {
  std::atomic<int> calls{0};
  Context kept = Context::background();
  Context::Registration reg;
  {
    auto scope = Context::background().withCancel();
    kept = scope.ctx();
    reg = scope.ctx().onDone([&] { calls++; });
    {
      auto dropped = scope.ctx().onDone([&] { calls += 100; });
    }
  }
  EXPECT_TRUE(kept.done());
  EXPECT_EQ(calls, 1);
  // Registering on an ended context runs the callback at once.
  auto late = kept.onDone([&] { calls++; });
  EXPECT_EQ(calls, 2);
}

// The owner of a registration may destroy what its callback touches as soon as the handle is
// gone, so dropping the handle while the callback runs on another thread waits for it.
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  for (int round = 0; round < 20; ++round) {
    auto scope = Context::background().withCancel();
    std::promise<void> entered;
    std::promise<void> proceed;
    std::shared_future<void> go = proceed.get_future().share();
    std::atomic<bool> finished{false};
    auto reg = std::make_unique<Context::Registration>(scope.ctx().onDone([&] {
      entered.set_value();
      go.wait();
      finished = true;
    }));
    std::thread canceller([&] { scope.cancel(); });
    entered.get_future().wait();
    std::thread releaser([&] {
      std::this_thread::sleep_for(1ms);  // lets the drop below start first, most rounds
      proceed.set_value();
    });
    reg.reset();
    EXPECT_TRUE(finished) << "round " << round;
    releaser.join();
    canceller.join();
  }
}

// A callback may drop its own registration (its owner released by the callback itself).
TEST(Context, ACallbackMayDropItsOwnRegistration) {
  auto scope = Context::background().withCancel();
  auto reg = std::make_unique<Context::Registration>();
  bool ran = false;
  *reg = scope.ctx().onDone([&] {
    ran = true;
    reg.reset();
  });
  scope.cancel();
  EXPECT_TRUE(ran);
  EXPECT_EQ(reg, nullptr);
}

inline const ContextKey<std::string> kOtherKey;

TEST(Context, ValuesAndWithoutCancel) {
  auto scope = Context::background().withCancel();
  Context v = scope.ctx().withValue(kTestKey, std::string("abc"));
  Context detached = v.withoutCancel();
  scope.cancel();
  ASSERT_NE(detached.value(kTestKey), nullptr);
  EXPECT_EQ(*detached.value(kTestKey), "abc");
  EXPECT_EQ(detached.value(kOtherKey), nullptr);
  EXPECT_TRUE(v.done());
  EXPECT_FALSE(detached.done());
  auto bounded = detached.withTimeout(1ms);
  bounded.ctx().waitUntilDone();
  EXPECT_EQ(*bounded.ctx().value(kTestKey), "abc");
}

TEST(Context, WaitForWakesOnCancelFromAnotherThread) {
  auto scope = Context::background().withCancel();
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    scope.cancel();
  });
  auto start = Clock::now();
  EXPECT_TRUE(scope.ctx().waitFor(60s));
  EXPECT_LT(Clock::now() - start, 30s);  // woken by the cancel, long before its own limit
  t.join();
}

}  // namespace
}  // namespace halvo::platform
