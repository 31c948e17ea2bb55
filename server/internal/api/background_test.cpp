#include "api/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

namespace halvo::api {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundTasks, JobsShareABoundedSetOfWorkersKeptBetweenJobs) {
  BackgroundTasks jobs({.workers = 4, .queueLimit = 1000, .idleTimeout = 60s});
  std::atomic<int> running{0}, most{0}, ran{0};
  std::latch release(1);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(jobs.go(
        [&, i] {
          const int now = ++running;
          int seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          if (i < 4) release.wait();  // the first four hold every worker for a while
          --running;
          ++ran;
          if (i == 7) throw std::runtime_error("a job's own failure");
        },
        [] { ADD_FAILURE() << "refused below the limit"; }));
  }
  release.count_down();
  jobs.wait();
  EXPECT_EQ(ran.load(), 40);
  EXPECT_LE(most.load(), 4);
  EXPECT_EQ(jobs.stats().threadsCreated, 4u);
  // Later jobs find the workers waiting.
  for (int i = 0; i < 20; ++i) {
    jobs.go([&] { ++ran; }, {});
    jobs.wait();
  }
  EXPECT_EQ(ran.load(), 60);
  EXPECT_EQ(jobs.stats().threadsCreated, 4u);
}

TEST(BackgroundTasks, AFullQueueRefusesOnTheCallersThreadButKeepsAnOperatorsJob) {
  BackgroundTasks jobs({.workers = 1, .queueLimit = 2, .idleTimeout = 60s});
  std::latch started(1), release(1);
  std::atomic<int> ran{0};
  jobs.go(
      [&] {
        started.count_down();
        release.wait();
        ++ran;
      },
      {});
  started.wait();  // the one worker is busy: what follows waits in the queue
  EXPECT_TRUE(jobs.go([&] { ++ran; }, {}));
  EXPECT_TRUE(jobs.go([&] { ++ran; }, {}));
  std::thread::id refusedOn;
  EXPECT_FALSE(jobs.go([&] { ++ran; }, [&] { refusedOn = std::this_thread::get_id(); }));
  EXPECT_EQ(refusedOn, std::this_thread::get_id());
  jobs.goAlways([&] { ran += 10; });
  EXPECT_EQ(jobs.stats().queued, 3u);
  EXPECT_EQ(jobs.stats().refused, 1u);
  release.count_down();
  jobs.wait();
  EXPECT_EQ(ran.load(), 13);  // all but the refused one
  // Room again once the queue has drained.
  EXPECT_TRUE(jobs.go([&] { ++ran; }, {}));
  jobs.wait();
  EXPECT_EQ(ran.load(), 14);
}

TEST(BackgroundTasks, TheOwnerWaitsForQueuedJobsBeforeItGoes) {
  std::atomic<int> ran{0};
  {
    BackgroundTasks jobs({.workers = 2, .queueLimit = 100, .idleTimeout = 60s});
    for (int i = 0; i < 50; ++i) {
      jobs.go(
          [&] {
            std::this_thread::yield();
            ++ran;
          },
          {});
    }
  }
  EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace halvo::api
