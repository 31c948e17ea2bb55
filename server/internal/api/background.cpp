#include "api/background.h"

#include <system_error>
#include <thread>

namespace halvo::api {

void BackgroundTasks::go(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    ++running_;
  }
  auto run = [this](const std::function<void()>& fn) {
    try {
      fn();
    } catch (...) {  // a job's failure is its own to report; it must not end the process
    }
    std::lock_guard lock(mu_);
    if (--running_ == 0) idle_.notify_all();
  };
  try {
    std::thread([run, job] { run(job); }).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the job still runs (and still ends within its own limit), only not
    // beside the caller.
    run(job);
  }
}

void BackgroundTasks::wait() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [this] { return running_ == 0; });
}

}  // namespace halvo::api
