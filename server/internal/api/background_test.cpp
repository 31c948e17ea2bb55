#include "api/background.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <limits>
#include <mutex>
#include <numeric>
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

// A lane's options bounded in rows only, and the weight of an int row.
Bookkeeping::LaneOptions rowsOnly(std::string kind, std::size_t rows, std::string group = {}) {
  return {.kind = std::move(kind),
          .rows = rows,
          .bytes = std::numeric_limits<std::size_t>::max(),
          .group = std::move(group)};
}
std::size_t intBytes(const int&) { return sizeof(int); }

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
  Bookkeeping::Lane<int> a(runner, rowsOnly("a", 1000), writer("a", 0), intBytes);
  Bookkeeping::Lane<int> b(runner, rowsOnly("b", 1000), writer("b", 1), intBytes);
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
  Bookkeeping::Lane<int> flood(
      runner, rowsOnly("failed_logins", 20),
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
      },
      intBytes);
  Bookkeeping::Lane<int> audit(
      runner, rowsOnly("logins", 5),
      [](const Context&, std::vector<int>&) { return Status(platform::Ok()); }, intBytes);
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
  Bookkeeping::Lane<int> logins(runner, rowsOnly("logins", 1000), frozen, intBytes);
  Bookkeeping::Lane<int> searches(runner, rowsOnly("searches", 500), frozen, intBytes);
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

// A lane is bounded in bytes as well as rows: long texts fill it by their bytes, however few
// they are, and go fewer to a statement.
TEST(Bookkeeping, LongRowsFillALaneByItsBytesAndGoFewerToAStatement) {
  halvo::testing::LogCapture log;
  Bookkeeping runner(log.logger(), {.writers = 1, .batchLimit = 100, .batchBytes = 12'000});
  std::mutex mu;
  std::vector<std::size_t> batches;
  std::latch started(1), release(1);
  bool first = true;
  Bookkeeping::Lane<std::string> lane(
      runner, {.kind = "names", .rows = 100, .bytes = 30'000},
      [&](const Context&, std::vector<std::string>& rows) -> Status {
        std::unique_lock lock(mu);
        if (std::exchange(first, false)) {
          lock.unlock();
          started.count_down();
          release.wait();  // the rest queue up behind the held writer
          lock.lock();
        }
        batches.push_back(rows.size());
        return platform::Ok();
      },
      [](const std::string& row) { return sizeof(row) + heapBytes(row); });
  ASSERT_TRUE(lane.push("held"));
  started.wait();
  const std::string name(8'000, 'n');
  int accepted = 0;
  for (int i = 0; i < 10; ++i) accepted += lane.push(name) ? 1 : 0;
  // 8,033 bytes each: three fit in 30,000 bytes, far below the lane's 100 rows.
  EXPECT_EQ(accepted, 3);
  EXPECT_EQ(lane.stats().queued, 3u);
  EXPECT_GT(lane.stats().queuedBytes, 24'000u);
  EXPECT_EQ(lane.stats().dropped, 7u);
  // Short rows still fit in what is left.
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(lane.push("short")) << i;
  release.count_down();
  runner.flush();
  std::lock_guard lock(mu);
  // The held row; two long ones (16,066 bytes would pass 12,000 with a third); the third long
  // one with the 20 short ones.
  EXPECT_THAT(batches, ElementsAre(1u, 1u, 1u, 21u));
  EXPECT_EQ(lane.stats().queuedBytes, 0u);
}

// Lanes of one group wait on the same thing in the store: one writer at a time writes them, so
// a statement held there leaves the other writer to the other lanes; and a write that finds the
// store busy keeps its rows, in order, for when it is free, dropping none.
TEST(Bookkeeping, AHeldGroupTakesOneWriterAndABusyStoreKeepsItsRows) {
  halvo::testing::LogCapture log;
  Bookkeeping runner(log.logger(),
                     {.writers = 2, .batchLimit = 10, .reportEvery = 1h, .busyRest = 10ms});
  std::atomic<bool> hold{true}, busy{false};
  std::latch held(1), release(1);
  std::atomic<int> inGroup{0}, overlaps{0}, busyAnswers{0};
  std::mutex mu;
  std::vector<int> seen[2];
  const auto groupWrite = [&](int lane) {
    return [&, lane](const Context&, std::vector<int>& rows) -> Status {
      if (++inGroup > 1) ++overlaps;
      // The group's first write stays in the store until the test lets it go.
      if (hold.exchange(false)) {
        held.count_down();
        release.wait();
      }
      --inGroup;
      if (busy) {
        ++busyAnswers;
        return platform::Fail(ErrLaneBusy);
      }
      std::lock_guard lock(mu);
      seen[lane].insert(seen[lane].end(), rows.begin(), rows.end());
      return platform::Ok();
    };
  };
  Bookkeeping::Lane<int> events(runner, rowsOnly("admin_events", 1000, "feed"), groupWrite(0),
                                intBytes);
  Bookkeeping::Lane<int> refusals(runner, rowsOnly("failed_login_events", 1000, "feed"),
                                  groupWrite(1), intBytes);
  std::atomic<int> recorded{0};
  Bookkeeping::Lane<int> records(
      runner, rowsOnly("failed_logins", 1000),
      [&](const Context&, std::vector<int>& rows) -> Status {
        recorded += static_cast<int>(rows.size());
        return platform::Ok();
      },
      intBytes);

  // One writer is held inside the group. The other, free, writes record after record, each
  // pushed only once the one before was written, so it takes its turn over every lane again and
  // again: the group's other lane, waiting all along, is never among them.
  ASSERT_TRUE(events.push(-1));
  held.wait();
  ASSERT_TRUE(refusals.push(-1));
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(records.push(i));
    ASSERT_TRUE(halvo::testing::eventually([&] { return recorded.load() == i; })) << i;
  }
  EXPECT_EQ(refusals.stats().queued, 1u);
  EXPECT_EQ(refusals.stats().written, 0u);
  release.count_down();
  runner.flush();
  EXPECT_EQ(refusals.stats().written, 1u);
  EXPECT_EQ(overlaps.load(), 0);

  // While the group's store is busy, the records go on being written.
  busy = true;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(events.push(i));
    ASSERT_TRUE(refusals.push(i));
  }
  for (int i = 0; i < 500; ++i) ASSERT_TRUE(records.push(i));
  ASSERT_TRUE(halvo::testing::eventually([&] { return recorded.load() == 505; }));
  ASSERT_TRUE(halvo::testing::eventually([&] { return busyAnswers.load() >= 10; }));

  busy = false;
  runner.flush();
  EXPECT_EQ(overlaps.load(), 0);
  std::vector<int> want(101);
  std::iota(want.begin(), want.end(), -1);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen[0], want);
  EXPECT_EQ(seen[1], want);
  EXPECT_EQ(events.stats().dropped + refusals.stats().dropped, 0u);
  EXPECT_THAT(bookkeepingLines(log), ::testing::IsEmpty());
}

}  // namespace
}  // namespace halvo::api
