// The hand-over between threads that log and the one thread that writes their lines out (the
// console writer, the history file): callers only append to a queue under a short lock, and the
// writer takes everything gathered at once, so one write call carries many lines and nobody
// waits on anybody else's write. Internal to the logging package.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace halvo::logging::detail {

// Starts a writer thread that never receives a process signal: loggers are built before the
// process decides how signals are handled (waiting for them on a thread of its own), and a
// thread that took a signal meant for that waiter would end the process or miss the stop.
template <class F>
std::thread startWriterThread(F&& body) {
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  std::thread t(std::forward<F>(body));
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return t;
}

// Lines handed over at once: their text back to back, and each line's length and number (the
// captured event's number for the history file, 0 for output). Its buffers are swapped between
// the callers' side and the writer's, so once they have grown no line allocates.
struct Batch {
  struct Line {
    int64_t seq = 0;
    std::size_t size = 0;
  };
  std::string text;
  std::vector<Line> lines;

  void clear() {
    text.clear();
    lines.clear();
  }
};

class BatchQueue {
 public:
  // `maxBytes`: how much text may wait; beyond it a caller waits for the writer to catch up
  // (a stalled disk or pipe slows logging down rather than losing lines or memory).
  explicit BatchQueue(std::size_t maxBytes) : maxBytes_(maxBytes) {}

  // Queues a copy of the line; false once the queue is closed (the line is not kept).
  bool push(int64_t seq, std::string_view text) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [&] {
      return closed_ || queued_.text.empty() || queued_.text.size() + text.size() <= maxBytes_;
    });
    if (closed_) return false;
    queued_.text.append(text);
    queued_.lines.push_back({seq, text.size()});
    ++pushed_;
    // The writer is woken only from idle: while it is busy it finds the new lines itself.
    if (idle_) {
      idle_ = false;
      work_.notify_one();
    }
    return true;
  }

  // The writer's side: waits for lines and swaps all of them into `out` (whose old, emptied
  // buffers take their place). After an idle spell it lingers a moment so that a burst leaves
  // in one batch. False once the queue is closed and drained.
  bool take(Batch& out) {
    out.clear();
    std::unique_lock lock(mu_);
    if (queued_.lines.empty() && !closed_) {
      idle_ = true;
      work_.wait(lock, [&] { return closed_ || !queued_.lines.empty(); });
      idle_ = false;
      if (!closed_) {
        work_.wait_for(lock, kLinger,
                       [&] { return closed_ || queued_.text.size() >= kBatchBytes; });
      }
    }
    if (queued_.lines.empty()) return false;  // closed and drained
    std::swap(out, queued_);
    // A burst's buffers are not kept for ever.
    if (queued_.text.capacity() > 4 * kBatchBytes) {
      std::string().swap(queued_.text);
      std::vector<Batch::Line>().swap(queued_.lines);
    }
    taken_ = pushed_;
    room_.notify_all();
    return true;
  }

  // The writer has finished with everything taken so far.
  void written() {
    std::lock_guard lock(mu_);
    written_ = taken_;
    done_.notify_all();
  }

  // Returns once every line queued before the call has been written (or the queue closed and
  // the writer stopped).
  void flush() {
    std::unique_lock lock(mu_);
    const uint64_t target = pushed_;
    done_.wait(lock, [&] { return written_ >= target || stopped_; });
  }

  // Refuses further lines and lets the writer drain what is queued.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    work_.notify_all();
    room_.notify_all();
  }

  // The writer has ended; flush() no longer waits.
  void stopped() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    done_.notify_all();
  }

 private:
  static constexpr auto kLinger = std::chrono::milliseconds(10);
  static constexpr std::size_t kBatchBytes = 256 * 1024;

  const std::size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable work_;  // the writer: lines arrived, or closed
  std::condition_variable room_;  // callers: the queue has room again, or closed
  std::condition_variable done_;  // flushers: lines were written
  Batch queued_;
  uint64_t pushed_ = 0;   // lines ever queued
  uint64_t taken_ = 0;    // of those, handed to the writer
  uint64_t written_ = 0;  // of those, written
  bool idle_ = false;
  bool closed_ = false;
  bool stopped_ = false;
};

}  // namespace halvo::logging::detail
