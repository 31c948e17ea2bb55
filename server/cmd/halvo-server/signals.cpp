#include "cmd/halvo-server/signals.h"

#include <pthread.h>

namespace halvo::entry {

SignalContext::SignalContext(const platform::Context& parent) : scope_(parent.withCancel()) {
  sigemptyset(&watched_);
  sigaddset(&watched_, SIGINT);
  sigaddset(&watched_, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched_, &previous_);
  watcher_ = std::thread([this] { watch(); });
}

SignalContext::~SignalContext() {
  // Wake the watcher with a signal aimed at its thread alone; it sees stopping_ and leaves.
  stopping_.store(true);
  pthread_kill(watcher_.native_handle(), SIGTERM);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

void SignalContext::watch() {
  for (;;) {
    int sig = 0;
    if (sigwait(&watched_, &sig) != 0) continue;
    if (stopping_.load()) return;
    int none = 0;
    received_.compare_exchange_strong(none, sig);  // set before the context ends
    scope_.cancel();  // only the first one counts; cancelling again changes nothing
  }
}

}  // namespace halvo::entry
