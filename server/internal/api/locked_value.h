// A small value shared by request threads and the one background loop that replaces it: readers
// take copies under the read lock, so no caller holds the lock across other work.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace halvo::api {

template <class T>
class LockedValue {
 public:
  T get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  T value_{};
};

}  // namespace halvo::api
