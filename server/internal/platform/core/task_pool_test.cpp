/*
 * Exercises a real pool with real threads: exceptions, reuse of workers, nested groups at the
 * thread limit, and the shrinking of an idle pool. Where a test needs several tasks running at
 * once, a Barrier blocks them until enough have arrived, so a pool that supplied too few threads
 * would hang the test rather than pass it by luck.
 */
#include "platform/core/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace halvo::platform {
namespace {

using namespace std::chrono_literals;

// Holds every task of a round until `n` of them are running at once.
class Barrier {
 public:
  explicit Barrier(int n) : left_(n) {}
  void arriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) cv_.notify_all();
    // The count stays at or below zero once reached, so a task that wakes late still gets through.
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

TEST(TaskPool, EveryTaskRunsAndWaitRethrowsTheFirstFailure) {
  TaskPool pool;
  TaskGroup group(pool);
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) {
    group.spawn([&, i] {
      ++ran;
      if (i == 20) throw std::runtime_error("task 20 failed");
    });
  }
  try {
    group.wait();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "task 20 failed");
  }
  // A throw ends only its own task, and task 20 counts itself before throwing.
  EXPECT_EQ(ran.load(), 50);
  // The group goes on being usable, and its failure is not reported twice.
  group.spawn([&] { ++ran; });
  group.wait();
  EXPECT_EQ(ran.load(), 51);
}

TEST(TaskPool, WorkersAreKeptForTheNextGroupsInsteadOfStartingThreads) {
  TaskPool pool;
  // Eight tasks that must all run at once: the waiting thread takes one, workers the others.
  const auto round = [&] {
    Barrier together(8);
    TaskGroup group(pool);
    for (int i = 0; i < 8; ++i) group.spawn([&] { together.arriveAndWait(); });
    group.wait();
  };
  round();
  round();
  const std::uint64_t created = pool.stats().threadsCreated;
  // The waiter can hold only one of the eight blocked tasks, so at least seven workers exist;
  // eight when workers took them all.
  EXPECT_GE(created, 7u);
  EXPECT_LE(created, 8u);
  for (int i = 0; i < 100; ++i) round();
  EXPECT_EQ(pool.stats().threadsCreated, created);
  // 102 rounds with at least seven tasks each on workers make 714 or more.
  EXPECT_GT(pool.stats().tasksRun, 700u);
}

TEST(TaskPool, AtItsLimitGroupsRunTheirOwnTasksSoNestingCannotDeadlock) {
  // With a single worker, an outer task that blocked on its inner tasks without running them could
  // hold the only thread they need.
  TaskPool pool({.minThreads = 0, .maxThreads = 1, .idleTimeout = 60s});
  std::atomic<int> ran{0};
  TaskGroup outer(pool);
  for (int i = 0; i < 4; ++i) {
    outer.spawn([&] {
      TaskGroup inner(pool);
      for (int j = 0; j < 4; ++j) inner.spawn([&] { ++ran; });
      inner.wait();
    });
  }
  outer.wait();
  EXPECT_EQ(ran.load(), 16);
  EXPECT_LE(pool.stats().threadsCreated, 1u);
  EXPECT_GT(pool.stats().tasksRunByWaiters, 0u);
}

TEST(TaskPool, IdleWorkersEndDownToTheFloor) {
  TaskPool pool({.minThreads = 1, .maxThreads = 8, .idleTimeout = 20ms});
  {
    Barrier together(4);
    TaskGroup group(pool);
    for (int i = 0; i < 4; ++i) group.spawn([&] { together.arriveAndWait(); });
    group.wait();
  }
  // Four tasks at once, at most one of them on the waiting thread.
  EXPECT_GE(pool.stats().threadsCreated, 3u);
  // The deadline only bounds a failing run; normally the loop leaves as soon as one worker
  // remains.
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (pool.stats().threads > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.stats().threads, 1u);
  // Ended workers are replaced when work comes again.
  Barrier together(3);
  TaskGroup group(pool);
  // One worker and the waiting thread cover two of the three, so the barrier opens only if the
  // pool grows again.
  for (int i = 0; i < 3; ++i) group.spawn([&] { together.arriveAndWait(); });
  group.wait();
}

}  // namespace
}  // namespace halvo::platform
