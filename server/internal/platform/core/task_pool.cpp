#include "platform/core/task_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <utility>

namespace halvo::platform {

struct TaskPool::GroupState {
  std::mutex mu;
  std::condition_variable done;
  std::size_t running = 0;  // spawned and not ended
  std::exception_ptr failure;
};

struct TaskPool::Job {
  std::function<void()> fn;
  std::shared_ptr<GroupState> group;
  std::atomic<bool> claimed{false};  // taken by a worker or by the group's waiter

  bool claim() { return !claimed.exchange(true); }
  // Runs the claimed task; what it threw.
  std::exception_ptr run() {
    std::exception_ptr failure;
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
    fn = nullptr;  // what the task captured goes now, not when the last reference does
    return failure;
  }
  // Tells the group the task has ended (a posted task has none).
  void finish(std::exception_ptr failure) {
    if (!group) return;
    std::lock_guard lock(group->mu);
    if (failure && !group->failure) group->failure = failure;
    if (--group->running == 0) group->done.notify_all();
  }
};

TaskPool::TaskPool(Options options) : options_(options) {
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < options_.minThreads; ++i) {
    workers_.emplace_back([this] { work(); });
    ++alive_;
    ++available_;
    ++stats_.threadsCreated;
  }
}

TaskPool::~TaskPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

TaskPool::Stats TaskPool::stats() const {
  std::lock_guard lock(mu_);
  Stats s = stats_;
  s.threads = alive_;
  s.idle = idle_;
  return s;
}

void TaskPool::post(std::function<void()> task) {
  auto job = std::make_shared<Job>();
  job->fn = std::move(task);
  if (submit(job)) return;
  // No worker to be had at all: the task runs here rather than wait for one that may never
  // come; it ends quietly as on a worker. Claimed first, so a worker started later skips it.
  {
    std::lock_guard lock(mu_);
    if (!job->claim()) return;
    ++taken_;
  }
  (void)job->run();
}

bool TaskPool::submit(std::shared_ptr<Job> job) {
  std::vector<std::thread> reaped;
  bool stranded = false;
  {
    std::lock_guard lock(mu_);
    queue_.push_back(std::move(job));
    if (queue_.size() - taken_ > available_ && alive_ < options_.maxThreads) {
      // Workers that ended on their idle time are joined here, outside the lock.
      for (std::thread::id id : ended_) {
        auto it = std::find_if(workers_.begin(), workers_.end(),
                               [&](const std::thread& t) { return t.get_id() == id; });
        if (it == workers_.end()) continue;
        reaped.push_back(std::move(*it));
        workers_.erase(it);
      }
      ended_.clear();
      try {
        workers_.emplace_back([this] { work(); });
        ++alive_;
        ++available_;
        ++stats_.threadsCreated;
      } catch (const std::system_error&) {
        // No thread to spare: the task waits for a worker or for its group's waiter.
        stranded = alive_ == 0;
      }
    }
  }
  wake_.notify_one();
  for (std::thread& t : reaped) t.join();
  return !stranded;
}

void TaskPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    while (queue_.empty()) {
      if (stopping_) {
        --alive_;
        --available_;
        return;
      }
      ++idle_;
      const bool woken = wake_.wait_for(lock, options_.idleTimeout,
                                        [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (!woken && queue_.empty() && alive_ > options_.minThreads) {
        --alive_;
        --available_;
        ended_.push_back(std::this_thread::get_id());
        return;
      }
    }
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    // Claimed under the lock, as the group's waiter does, so `taken_` stays exact.
    if (!job->claim()) {
      --taken_;
      continue;
    }
    --available_;
    lock.unlock();
    std::exception_ptr failure = job->run();
    // Counted available again before the group hears of the end, so the group's next spawn
    // finds this worker instead of starting another.
    lock.lock();
    ++available_;
    ++stats_.tasksRun;
    lock.unlock();
    job->finish(failure);
    job.reset();
    lock.lock();
  }
}

TaskGroup::TaskGroup(TaskPool& pool)
    : pool_(pool), state_(std::make_shared<TaskPool::GroupState>()) {}

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
    // wait() was not called by the owner: its tasks have ended, which is what matters here.
  }
}

void TaskGroup::spawn(std::function<void()> task) {
  auto job = std::make_shared<TaskPool::Job>();
  job->fn = std::move(task);
  job->group = state_;
  {
    std::lock_guard lock(state_->mu);
    ++state_->running;
  }
  jobs_.push_back(job);
  pool_.submit(std::move(job));
}

void TaskGroup::wait() {
  for (auto& job : jobs_) {
    {
      // A job claimed here stays in the pool's queue until a worker drops it; until then it
      // is not work a worker must be found for.
      std::lock_guard lock(pool_.mu_);
      if (!job->claim()) continue;
      ++pool_.taken_;
      ++pool_.stats_.tasksRunByWaiters;
    }
    job->finish(job->run());
  }
  jobs_.clear();
  std::unique_lock lock(state_->mu);
  state_->done.wait(lock, [&] { return state_->running == 0; });
  if (std::exception_ptr failure = std::exchange(state_->failure, nullptr)) {
    lock.unlock();
    std::rethrow_exception(failure);
  }
}

}  // namespace halvo::platform
