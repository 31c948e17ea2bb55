#include "platform/core/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "platform/core/blocking.h"

namespace halvo::platform {
namespace {

using Callback = std::function<void(const Error&)>;

// The cancellation part of a context, shared by every context that only adds values.
struct Canceler : std::enable_shared_from_this<Canceler> {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> ended{false};
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  uint64_t nextId = 1;
  std::map<uint64_t, Callback> callbacks;
  // The callback cancel() is running outside the lock, and on which thread: a registration
  // dropped meanwhile on another thread waits for it (callbackDone), because the callback
  // may touch what the registration's owner is about to destroy.
  uint64_t running = 0;
  std::thread::id runningOn;
  std::condition_variable callbackDone;
  Context::Registration parentReg;  // our callback on the parent; dropped with us

  void cancel(const Error& cause) {
    std::unique_lock lock(mu);
    if (err) return;
    err = cause;
    ended.store(true, std::memory_order_release);
    lock.unlock();
    cv.notify_all();
    lock.lock();
    // One at a time, each taken out under the lock, so that a registration dropped before its
    // turn is simply not run.
    while (!callbacks.empty()) {
      auto next = callbacks.begin();
      running = next->first;
      runningOn = std::this_thread::get_id();
      {
        Callback fn = std::move(next->second);
        callbacks.erase(next);
        lock.unlock();
        fn(cause);
      }  // what the callback holds is released before its registration may go
      lock.lock();
      running = 0;
      callbackDone.notify_all();
    }
  }

  // Registers fn; returns 0 when the canceler has already ended (fn not stored).
  uint64_t add(Callback fn) {
    std::lock_guard lock(mu);
    if (err) return 0;
    uint64_t id = nextId++;
    callbacks.emplace(id, std::move(fn));
    return id;
  }

  // Unregisters callback `id`. When it is running on another thread, returns once it has
  // finished; on its own thread (a callback dropping its own registration) at once.
  void remove(uint64_t id) {
    std::unique_lock lock(mu);
    if (callbacks.erase(id) > 0) return;
    if (running == id && runningOn != std::this_thread::get_id()) {
      callbackDone.wait(lock, [&] { return running != id; });
    }
  }
};

// One thread that ends contexts whose deadline passed, so that onDone callbacks fire on time.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: threads may outlive main
    return *t;
  }

  void schedule(Clock::time_point at, std::weak_ptr<Canceler> c) {
    bool sooner;
    {
      std::lock_guard lock(mu_);
      sooner = queue_.empty() || at < queue_.top().at;
      queue_.push(Entry{at, std::move(c)});
    }
    // The timer sleeps until the earliest deadline; a later one needs no wake-up (most
    // deadlines are per-call time limits made by the thousand, each later than the last).
    if (sooner) cv_.notify_one();
  }

 private:
  struct Entry {
    Clock::time_point at;
    std::weak_ptr<Canceler> c;
    bool operator>(const Entry& o) const { return at > o.at; }
  };

  DeadlineTimer() {
    std::thread([this] { loop(); }).detach();
  }

  // Most entries belong to per-call time limits whose call ended long before: those are taken
  // out as soon as they reach the front, without a wake-up each, so the thread sleeps until the
  // earliest limit still running (a wake-up per call cost a futex round and the lock, thousands
  // of times a second, under store-bound load).
  void loop() {
    std::vector<std::shared_ptr<Canceler>> release;  // dropped outside the lock
    std::unique_lock lock(mu_);
    for (;;) {
      if (!release.empty()) {
        lock.unlock();
        release.clear();
        lock.lock();
        continue;
      }
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto c = queue_.top().c.lock();
      if (c == nullptr || c->ended.load(std::memory_order_acquire)) {
        queue_.pop();
        if (c != nullptr) release.push_back(std::move(c));
        continue;
      }
      auto at = queue_.top().at;
      if (Clock::now() < at) {
        release.push_back(std::move(c));  // not ours to keep alive while asleep
        lock.unlock();
        release.clear();
        lock.lock();
        if (!queue_.empty() && queue_.top().at == at) cv_.wait_until(lock, at);
        continue;
      }
      queue_.pop();
      lock.unlock();
      c->cancel(ErrDeadlineExceeded);
      c.reset();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_;
};

}  // namespace

struct Context::State {
  std::shared_ptr<const State> parent;  // for value lookup
  std::shared_ptr<Canceler> canceler;   // null: never ends
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

struct Context::Registration::Impl {
  std::weak_ptr<Canceler> c;
  uint64_t id = 0;
};

Context::Registration::Registration() = default;
Context::Registration::Registration(Registration&&) noexcept = default;
Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    if (impl_) {
      if (auto c = impl_->c.lock()) c->remove(impl_->id);
    }
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Context::Registration::~Registration() {
  if (impl_) {
    if (auto c = impl_->c.lock()) c->remove(impl_->id);
  }
}

Context Context::background() {
  static const std::shared_ptr<State> bg = std::make_shared<State>();
  return Context(bg);
}

bool Context::done() const {
  auto& c = state_->canceler;
  return c && c->ended.load(std::memory_order_acquire);
}

std::optional<Error> Context::err() const {
  auto& c = state_->canceler;
  if (!c || !c->ended.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(c->mu);
  return c->err;
}

std::optional<Clock::time_point> Context::deadline() const {
  auto& c = state_->canceler;
  if (!c) return std::nullopt;
  return c->deadline;
}

std::optional<Clock::duration> Context::remaining() const {
  auto d = deadline();
  if (!d) return std::nullopt;
  return *d - Clock::now();
}

bool Context::waitUntil(Clock::time_point t) const {
  BlockingRegion waiting;
  auto& c = state_->canceler;
  if (!c) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(c->mu);
  return c->cv.wait_until(lock, t, [&] { return c->err.has_value(); });
}

bool Context::waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

void Context::waitUntilDone() const {
  BlockingRegion waiting;
  auto& c = state_->canceler;
  if (!c) {
    // A context that never ends: block for ever, as the caller asked.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(c->mu);
  c->cv.wait(lock, [&] { return c->err.has_value(); });
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration reg;
  auto& c = state_->canceler;
  if (!c) return reg;
  uint64_t id = c->add([fn](const Error&) { fn(); });
  if (id == 0) {
    fn();
    return reg;
  }
  reg.impl_ = std::make_unique<Registration::Impl>();
  reg.impl_->c = c;
  reg.impl_->id = id;
  return reg;
}

CancelScope Context::withDeadline(Clock::time_point t) const {
  auto child = std::make_shared<Canceler>();
  auto& parent = state_->canceler;
  child->deadline = t;
  if (parent && parent->deadline && *parent->deadline < t) child->deadline = parent->deadline;

  auto s = std::make_shared<State>();
  s->parent = state_;
  s->canceler = child;
  Context ctx(s);

  if (parent) {
    std::weak_ptr<Canceler> weak = child;
    uint64_t id = parent->add([weak](const Error& e) {
      if (auto c = weak.lock()) c->cancel(e);
    });
    if (id == 0) {
      std::optional<Error> perr;
      {
        std::lock_guard lock(parent->mu);
        perr = parent->err;
      }
      child->cancel(perr.value_or(ErrCanceled));
      return CancelScope(std::move(ctx));
    }
    child->parentReg.impl_ = std::make_unique<Registration::Impl>();
    child->parentReg.impl_->c = parent;
    child->parentReg.impl_->id = id;
  }
  if (child->deadline != Clock::time_point::max()) {
    if (*child->deadline <= Clock::now()) {
      child->cancel(ErrDeadlineExceeded);
    } else if (child->deadline == t) {
      DeadlineTimer::instance().schedule(t, child);
    }
  }
  return CancelScope(std::move(ctx));
}

CancelScope Context::withCancel() const {
  CancelScope scope = withDeadline(Clock::time_point::max());
  auto& c = scope.ctx_.state_->canceler;
  if (c->deadline == Clock::time_point::max()) c->deadline.reset();
  return scope;
}

CancelScope Context::withTimeout(Clock::duration d) const {
  return withDeadline(Clock::now() + d);
}

Context Context::withoutCancel() const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  return Context(s);
}

Context Context::withValueErased(const void* key, std::shared_ptr<const void> value) const {
  auto s = std::make_shared<State>();
  s->parent = state_;
  s->canceler = state_->canceler;
  s->key = key;
  s->value = std::move(value);
  return Context(s);
}

const void* Context::valueErased(const void* key) const {
  for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
    if (s->key == key) return s->value.get();
  }
  return nullptr;
}

CancelScope& CancelScope::operator=(CancelScope&& o) noexcept {
  if (this != &o) {
    cancel();
    ctx_ = std::move(o.ctx_);
  }
  return *this;
}

CancelScope::~CancelScope() { cancel(); }

void CancelScope::cancel() const { cancel(ErrCanceled); }

void CancelScope::cancel(const Error& cause) const {
  // A moved-from scope has no state left to cancel.
  if (!ctx_.state_) return;
  if (auto& c = ctx_.state_->canceler) c->cancel(cause);
}

}  // namespace halvo::platform
