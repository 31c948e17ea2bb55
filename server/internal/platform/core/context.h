// Context: cancellation, deadline and request-scoped values handed down every blocking call.
//
// A Context is a cheap shared handle. It ends ("is done") when it is cancelled, when its
// deadline passes, or when its parent ends; err() then says why: ErrCanceled or
// ErrDeadlineExceeded (sentinels, compared with Error::is). Blocking code either waits on it
// (waitFor / waitUntilDone), polls done(), or registers a callback with onDone() to abort a
// socket or transfer the moment the context ends.
//
// Derived contexts are owned by a CancelScope, which cancels them when it is destroyed, so a
// derived timer never outlives the scope that made it:
//
//   auto scope = ctx.withTimeout(std::chrono::seconds(5));
//   auto r = store.Ping(scope.ctx());
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/error.h"

namespace halvo::platform {

inline const Error ErrCanceled = Error::sentinel("context canceled");
inline const Error ErrDeadlineExceeded = Error::sentinel("context deadline exceeded");

using Clock = std::chrono::steady_clock;

// The identity of one request-scoped value of type T. Define one per value, at namespace scope:
//   inline const ContextKey<RequestIdentity> kIdentityKey;
template <class T>
class ContextKey {
 public:
  ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;
};

class CancelScope;

class Context {
 public:
  // A context that never ends and holds no values.
  static Context background();

  bool done() const;
  // Why the context ended; nullopt while it has not.
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;
  // Time left until the deadline (zero or negative once passed); nullopt without a deadline.
  std::optional<Clock::duration> remaining() const;

  // Blocks until the context ends or `d` elapses; true when the context ended. This is the
  // interruptible sleep of background loops.
  bool waitFor(Clock::duration d) const;
  bool waitUntil(Clock::time_point t) const;
  void waitUntilDone() const;

  // Calls `fn` once when the context ends (at once, on this thread, if it already has). The
  // returned handle unregisters the callback when destroyed; keep it for as long as the
  // resource the callback aborts exists. Once the handle is gone the callback is not running
  // and never will: dropping it while the callback runs on another thread waits for the
  // callback to finish, so do not drop it while holding a lock the callback takes. Callbacks
  // run on the thread that ends the context and must be quick and must not block.
  class Registration {
   public:
    Registration();
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    struct Impl;
    std::unique_ptr<Impl> impl_;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn) const;

  // Derivations. The child ends when the parent does, and when the scope is cancelled or
  // destroyed.
  CancelScope withCancel() const;
  CancelScope withTimeout(Clock::duration d) const;
  CancelScope withDeadline(Clock::time_point t) const;
  // Keeps the values but never ends by the parent's cancellation or deadline (for book-keeping
  // writes that must outlive the request; give them a timeout of their own).
  Context withoutCancel() const;

  // A child carrying one more value. Values are looked up through the chain of ancestors.
  template <class T>
  Context withValue(const ContextKey<T>& key, T value) const {
    return withValueErased(&key, std::make_shared<const T>(std::move(value)));
  }
  template <class T>
  const T* value(const ContextKey<T>& key) const {
    return static_cast<const T*>(valueErased(&key));
  }

  struct State;

 private:
  friend class CancelScope;
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context withValueErased(const void* key, std::shared_ptr<const void> value) const;
  const void* valueErased(const void* key) const;
  std::shared_ptr<State> state_;
};

// Owns a derived context; cancels it when destroyed. Movable, not copyable.
class CancelScope {
 public:
  CancelScope(CancelScope&&) noexcept = default;
  CancelScope& operator=(CancelScope&&) noexcept;
  ~CancelScope();

  const Context& ctx() const { return ctx_; }
  operator const Context&() const { return ctx_; }  // NOLINT: a scope is used as its context
  // Ends the context with ErrCanceled (no effect once it has ended).
  void cancel() const;
  // Ends the context with this cause instead.
  void cancel(const Error& cause) const;

 private:
  friend class Context;
  explicit CancelScope(Context c) : ctx_(std::move(c)) {}
  Context ctx_;
};

}  // namespace halvo::platform
