#include "api/background.h"

#include <utility>

namespace halvo::api {

BackgroundTasks::BackgroundTasks(Options options)
    : queueLimit_(options.queueLimit),
      workers_(
          {.minThreads = 0, .maxThreads = options.workers, .idleTimeout = options.idleTimeout}) {}

bool BackgroundTasks::go(std::function<void()> job, std::function<void()> refused) {
  {
    std::unique_lock lock(mu_);
    if (queued_ >= queueLimit_) {
      ++refused_;
      lock.unlock();
      try {
        if (refused) refused();
      } catch (...) {  // the caller's own report; the request goes on either way
      }
      return false;
    }
    ++queued_;
  }
  post(std::move(job));
  return true;
}

void BackgroundTasks::goAlways(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    ++queued_;
  }
  post(std::move(job));
}

void BackgroundTasks::post(std::function<void()> job) {
  workers_.post([this, job = std::move(job)]() mutable {
    {
      std::lock_guard lock(mu_);
      --queued_;
      ++running_;
    }
    try {
      job();
    } catch (...) {  // a job's failure is its own to report; it must not end the process
    }
    job = nullptr;  // what the job captured goes before the owner hears it has ended
    std::lock_guard lock(mu_);
    if (--running_ == 0 && queued_ == 0) idle_.notify_all();
  });
}

void BackgroundTasks::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return queued_ == 0 && running_ == 0; });
}

BackgroundTasks::Stats BackgroundTasks::stats() const {
  const platform::TaskPool::Stats pool = workers_.stats();
  std::lock_guard lock(mu_);
  return {.threadsCreated = pool.threadsCreated,
          .threads = pool.threads,
          .queued = queued_,
          .refused = refused_};
}

}  // namespace halvo::api
