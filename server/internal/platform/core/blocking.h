// Telling the thread pool a thread belongs to that the thread is about to wait.
//
// The HTTP engine runs handlers on a pool sized to the cores: a handler that waits for
// PostgreSQL, Redis, an upstream answer or a slow client leaves its core idle unless the pool
// knows, and lets another thread take the next request in the meantime. Every place that blocks
// on I/O or on another thread (the drivers' socket waits, their pool queues, Context sleeps)
// marks the wait with a BlockingRegion:
//
//   platform::BlockingRegion waiting;  // for as long as the poll below waits
//   int n = ::poll(&p, 1, timeoutMs);
//
// On a thread no pool watches, a region costs a test of one thread-local pointer. Regions nest;
// only the outermost one is told. A region ends on the thread that began it.
#pragma once

namespace halvo::platform {

// What a pool is told about one of its threads. Called on that thread; must not block.
class BlockingObserver {
 public:
  virtual void blockingBegins() noexcept = 0;
  virtual void blockingEnds() noexcept = 0;

 protected:
  ~BlockingObserver() = default;
};

namespace detail {
inline thread_local BlockingObserver* blockingObserver = nullptr;
inline thread_local int blockingDepth = 0;
}  // namespace detail

// Set by a pool on each of its own threads (null to stop watching it).
inline void setBlockingObserver(BlockingObserver* observer) noexcept {
  detail::blockingObserver = observer;
  detail::blockingDepth = 0;
}

class BlockingRegion {
 public:
  BlockingRegion() noexcept : observer_(detail::blockingObserver) {
    if (observer_ != nullptr && detail::blockingDepth++ == 0) observer_->blockingBegins();
  }
  ~BlockingRegion() {
    if (observer_ != nullptr && --detail::blockingDepth == 0) observer_->blockingEnds();
  }
  BlockingRegion(const BlockingRegion&) = delete;
  BlockingRegion& operator=(const BlockingRegion&) = delete;

 private:
  BlockingObserver* observer_;
};

}  // namespace halvo::platform
