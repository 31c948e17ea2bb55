#include "api/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using platform::Context;
using platform::Status;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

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

// --- book-keeping -------------------------------------------------------------------------------

// The lines of `log` that speak of book-keeping.
std::vector<std::string> bookkeepingLines(const halvo::testing::LogCapture& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines())
    if (l.find("book-keeping") != std::string::npos) out.push_back(l);
  return out;
}

TEST(Bookkeeping, WaitingRowsGoManyToAStatementAndTheLanesTakeTurns) {
  halvo::testing::LogCapture log;
  Bookkeeping runner(log.logger(), {.writers = 1, .batchLimit = 100});
  std::mutex mu;
  std::vector<std::pair<std::string, std::size_t>> writes;
  std::vector<int> seen[2];
  std::latch started(1), release(1);
  const auto writer = [&](std::string kind, int lane) {
    return [&, kind, lane](const Context&, std::vector<int>& rows) -> Status {
      std::lock_guard lock(mu);
      if (writes.empty()) {
        started.count_down();
        release.wait();  // the one writer is held while the rest queue up
      }
      writes.emplace_back(kind, rows.size());
      seen[lane].insert(seen[lane].end(), rows.begin(), rows.end());
      return platform::Ok();
    };
  };
  Bookkeeping::Lane<int> a(runner, "a", 1000, writer("a", 0));
  Bookkeeping::Lane<int> b(runner, "b", 1000, writer("b", 1));
  ASSERT_TRUE(a.push(0));
  started.wait();
  for (int i = 1; i < 251; ++i) ASSERT_TRUE(a.push(i));
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(b.push(i));
  release.count_down();
  runner.flush();

  std::lock_guard lock(mu);
  // 301 rows in five statements: b's turn comes after a's first, not after all of a's.
  using W = std::pair<std::string, std::size_t>;
  EXPECT_THAT(writes, ElementsAre(W{"a", 1}, W{"b", 50}, W{"a", 100}, W{"a", 100}, W{"a", 50}));
  ASSERT_EQ(seen[0].size(), 251u);
  for (int i = 0; i < 251; ++i) EXPECT_EQ(seen[0][static_cast<std::size_t>(i)], i);
  EXPECT_EQ(a.stats().written, 251u);
  EXPECT_EQ(b.stats().written, 50u);
  EXPECT_THAT(bookkeepingLines(log), ::testing::IsEmpty());
}

TEST(Bookkeeping, AFullLaneDropsOnlyItsOwnRowsAndSaysSoOncePerInterval) {
  halvo::testing::LogCapture log;
  Bookkeeping runner(log.logger(), {.writers = 1, .batchLimit = 10, .reportEvery = 1h});
  std::atomic<int> held{0};
  std::latch started(1), release(1), startedAgain(1), releaseAgain(1);
  Bookkeeping::Lane<int> flood(runner, "failed_logins", 20,
                               [&](const Context&, std::vector<int>&) -> Status {
                                 const int n = ++held;
                                 if (n == 1) {
                                   started.count_down();
                                   release.wait();
                                 } else if (n == 4) {
                                   startedAgain.count_down();
                                   releaseAgain.wait();
                                 }
                                 return platform::Ok();
                               });
  Bookkeeping::Lane<int> audit(runner, "logins", 5, [](const Context&, std::vector<int>&) {
    return Status(platform::Ok());
  });
  // The one writer is held with one row of the flood; 20 more wait, 80 find the lane full.
  ASSERT_TRUE(flood.push(0));
  started.wait();
  int accepted = 0;
  for (int i = 1; i <= 100; ++i) accepted += flood.push(i) ? 1 : 0;
  EXPECT_EQ(accepted, 20);
  // The flood takes none of the audit's room.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(audit.push(i)) << i;
  release.count_down();
  runner.flush();
  EXPECT_EQ(flood.stats().written, 21u);
  EXPECT_EQ(flood.stats().dropped, 80u);
  EXPECT_EQ(audit.stats().written, 5u);
  EXPECT_EQ(audit.stats().dropped, 0u);
  auto lines = bookkeepingLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARN  book-keeping dropped"));
  EXPECT_THAT(lines[0], HasSubstr("failed_logins=80"));
  EXPECT_THAT(lines[0], Not(HasSubstr("logins=5")));

  // More drops within the interval wait for the next line: here the one at the end.
  ASSERT_TRUE(flood.push(0));
  startedAgain.wait();
  for (int i = 1; i <= 25; ++i) (void)flood.push(i);
  releaseAgain.count_down();
  runner.flush();
  EXPECT_EQ(bookkeepingLines(log).size(), 1u);
  runner.finish(platform::Clock::now() + 5s);
  lines = bookkeepingLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[1], StartsWith("WARN  book-keeping not written"));
  EXPECT_THAT(lines[1], HasSubstr("failed_logins=5"));
  EXPECT_FALSE(flood.push(1));  // nothing is taken once finished
}

TEST(Bookkeeping, FinishGivesTheRowsUntilItsDeadlineThenSaysWhatIsLeftByKind) {
  halvo::testing::LogCapture log;
  Bookkeeping runner(log.logger(), {.writers = 2, .batchLimit = 100});
  // A store that stopped answering: a write ends only with its context.
  std::atomic<int> writing{0};
  const auto frozen = [&](const Context& ctx, std::vector<int>&) -> Status {
    ++writing;
    ctx.waitUntilDone();
    return platform::Fail(ctx.err().value_or(platform::ErrCanceled));
  };
  Bookkeeping::Lane<int> logins(runner, "logins", 1000, frozen);
  Bookkeeping::Lane<int> searches(runner, "searches", 500, frozen);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(logins.push(i));
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(searches.push(i));
  // Both writers hold a batch each; the rest waits behind them.
  ASSERT_TRUE(halvo::testing::eventually([&] { return writing.load() == 2; }));

  const auto start = platform::Clock::now();
  runner.finish(start + 300ms);
  // Well before the writes' own limit of 5 s.
  EXPECT_LT(platform::Clock::now() - start, 4s);
  auto lines = bookkeepingLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARN  book-keeping not written"));
  // What waited and what was being written.
  EXPECT_THAT(lines[0], HasSubstr("logins=1000"));
  EXPECT_THAT(lines[0], HasSubstr("searches=500"));
  EXPECT_EQ(logins.stats().dropped, 1000u);
}

}  // namespace
}  // namespace halvo::api
