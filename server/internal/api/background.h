// Short book-keeping jobs a handler starts and does not wait for (a sign-in record, ...): each
// runs on a thread of its own, and the owner waits for all of them before it goes, so no job
// outlives the store or logger it writes to.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>

namespace halvo::api {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  // Waits for every job still running.
  ~BackgroundTasks() { wait(); }

  // Runs `job` on a new thread and returns at once. A job must bound its own running time.
  void go(std::function<void()> job);
  // Blocks until no job runs.
  void wait();

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace halvo::api
