// Short book-keeping jobs a handler starts and does not wait for (a sign-in record, a search
// remembered, a shelf rebuilt): they run on a few worker threads kept between jobs, so a request
// starts no thread, and the owner waits for all of them before it goes, so no job outlives the
// store or logger it writes to.
//
// Both the workers and the jobs waiting for them are bounded. A store that stops answering holds
// every worker for its jobs' time limits; the jobs behind them wait, up to Options::queueLimit.
// Beyond that a job is refused rather than kept without end or run on the request's thread
// (which would hold the request for the job's whole limit): go() then runs the job's `refused`
// step instead, on the caller's thread, which says what was not done and undoes the caller's
// marks of a job in flight. Jobs an operator started (a sync, a task run) are few and announced
// as started, so they are never refused (goAlways).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>

#include "platform/core/task_pool.h"

namespace halvo::api {

// What a refused job's line gives as its error.
inline constexpr std::string_view kBackgroundQueueFull = "book-keeping queue full";

class BackgroundTasks {
 public:
  struct Options {
    // The most jobs running at once; a worker is started only when no idle one can take a job.
    std::size_t workers = 16;
    // The most jobs waiting for a worker before go() refuses.
    std::size_t queueLimit = 4096;
    // A worker left without a job this long ends (started again when needed).
    std::chrono::milliseconds idleTimeout{60'000};
  };
  struct Stats {
    std::uint64_t threadsCreated = 0;  // since the runner was made
    std::size_t threads = 0;           // alive now
    std::size_t queued = 0;            // waiting for a worker now
    std::uint64_t refused = 0;         // since the runner was made
  };

  BackgroundTasks() : BackgroundTasks(Options{}) {}
  explicit BackgroundTasks(Options options);
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for every job queued or running, then stops the workers.
  ~BackgroundTasks() { wait(); }

  // Queues `job` for a worker and returns true at once. With queueLimit jobs already waiting
  // the job is dropped, `refused` runs on the calling thread (it must be quick and must not
  // block), and the result is false. A job must bound its own running time; what it throws is
  // dropped.
  bool go(std::function<void()> job, std::function<void()> refused);
  // Queues `job` whatever the queue holds. Only for rare jobs whose start was promised (an
  // operator's): their number is bounded by whoever starts them, not here.
  void goAlways(std::function<void()> job);
  // Blocks until no job is queued or running.
  void wait();

  Stats stats() const;

 private:
  void post(std::function<void()> job);

  const std::size_t queueLimit_;
  mutable std::mutex mu_;
  std::condition_variable idle_;  // wait(): nothing queued or running
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  std::uint64_t refused_ = 0;
  // Last: destroyed first, once wait() has seen every job end.
  platform::TaskPool workers_;
};

}  // namespace halvo::api
