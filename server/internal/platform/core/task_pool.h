// Fan-out without a thread per task: a pool of worker threads kept between requests, and the
// group of tasks one request starts side by side and joins before it goes on.
//
//   platform::TaskGroup fetches(pool);
//   fetches.spawn([&] { resume = emby.Resume(ctx, cred, q); });
//   fetches.spawn([&] { nextUp = emby.NextUp(ctx, cred, q); });
//   fetches.wait();  // every task has ended here
//
// Tasks are expected to block (upstream calls), so the pool adds a worker whenever a task is
// queued and no idle worker is there to take it, up to Options::maxThreads; a worker left idle
// for Options::idleTimeout ends, down to Options::minThreads. At the limit tasks queue, and
// wait() runs its own group's tasks that no worker has started on the waiting thread: a group
// never waits for a free worker, and a task that starts a group of its own cannot deadlock.
//
// A task that throws ends quietly; wait() rethrows the first exception of its group.
// Thread-safe: any thread may spawn into its own group; a group belongs to one thread.
//
// post() hands the pool a task of no group, which nobody waits for: it runs on a worker (at the
// limit, once one is free); its owner keeps its own count if it must wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace halvo::platform {

class TaskPool {
 public:
  struct Options {
    std::size_t minThreads = 0;
    std::size_t maxThreads = 256;
    std::chrono::milliseconds idleTimeout{60'000};
  };
  struct Stats {
    std::uint64_t threadsCreated = 0;  // since the pool was made
    std::size_t threads = 0;           // alive now
    std::size_t idle = 0;              // alive and waiting for work
    std::uint64_t tasksRun = 0;        // by workers
    std::uint64_t tasksRunByWaiters = 0;
  };

  TaskPool() : TaskPool(Options{}) {}
  explicit TaskPool(Options options);
  // Stops every worker once the tasks it runs have ended. Every group must be gone by then.
  ~TaskPool();
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  Stats stats() const;

  // Runs `task` on a worker and returns at once; what it throws is dropped. Only when no worker
  // is alive and none can be started does the task run on the calling thread.
  void post(std::function<void()> task);

 private:
  friend class TaskGroup;
  struct Job;
  struct GroupState;

  // Queues the job; false when no worker is alive and none could be started.
  bool submit(std::shared_ptr<Job> job);
  void work();

  const Options options_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> workers_;  // joined at destruction; ended ones are reaped on growth
  std::vector<std::thread::id> ended_;
  std::size_t alive_ = 0;
  std::size_t idle_ = 0;       // waiting for work
  std::size_t available_ = 0;  // not running a task: idle, or about to look at the queue
  std::size_t taken_ = 0;      // queued jobs a group's waiter has already run
  bool stopping_ = false;
  Stats stats_;
};

class TaskGroup {
 public:
  explicit TaskGroup(TaskPool& pool);
  // Waits for every task (an exception is dropped here; call wait() to see it).
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  void spawn(std::function<void()> task);
  // Runs this group's tasks no worker has started, waits for the others, and rethrows the first
  // exception a task threw. The group may be used again afterwards.
  void wait();

 private:
  TaskPool& pool_;
  std::shared_ptr<TaskPool::GroupState> state_;
  std::vector<std::shared_ptr<TaskPool::Job>> jobs_;
};

}  // namespace halvo::platform
