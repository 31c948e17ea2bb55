// The process context: a Context that ends with ErrCanceled at the first interrupt or terminate
// signal (SIGINT, SIGTERM) that reaches the process.
//
// While a SignalContext exists, both signals are blocked in the thread that built it and taken
// by a watcher thread of its own with sigwait, so no work happens inside an asynchronous signal
// handler. The first signal cancels ctx(); later ones are taken and dropped, so they neither
// hurry nor interrupt a shutdown in progress. Destroying it stops the watcher and restores the
// building thread's signal mask, which gives both signals their usual effect again (a signal
// that arrives after that ends the process as it would have without this object).
//
// Needs: built on the main thread before any other thread of the process is started, so that
// every later thread inherits the blocked mask and a signal cannot land in a thread that does
// not expect it. One at a time per process.
#pragma once

#include <atomic>
#include <csignal>
#include <thread>

#include "platform/core/context.h"

namespace halvo::entry {

class SignalContext {
 public:
  explicit SignalContext(const platform::Context& parent);
  ~SignalContext();
  SignalContext(const SignalContext&) = delete;
  SignalContext& operator=(const SignalContext&) = delete;

  const platform::Context& ctx() const { return scope_.ctx(); }
  // The first signal taken (SIGINT or SIGTERM), or 0 while none has come.
  int received() const { return received_.load(); }

 private:
  void watch();

  platform::CancelScope scope_;
  sigset_t watched_;
  sigset_t previous_;
  std::atomic<bool> stopping_{false};  // set before the watcher is woken to leave
  std::atomic<int> received_{0};
  std::thread watcher_;
};

}  // namespace halvo::entry
