// Session copies whose deletion did not reach Redis. A session that ends (sign-out, device
// removal, a superseded or replaced device, the required-update sign-out) loses its row at
// once, but its Redis copy would keep the token working until the copy expires if Redis was
// out of reach when the copy was to be deleted. Such copies are kept here: the session layer
// does not trust them, and a thread of this object keeps deleting them until Redis takes the
// deletion or the copy has expired on its own, so a token signed out during an outage stops
// working as soon as Redis is back, for every gateway sharing that Redis.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"

namespace halvo::api {

class PendingRevocations {
 public:
  // Deletes the given Redis keys in one call; the outcome of the attempt.
  using DeleteKeys =
      std::function<platform::Status(const platform::Context&, const std::vector<std::string>&)>;

  // How often a pending deletion is tried again, and how long one attempt may take.
  static constexpr auto kRetryInterval = std::chrono::seconds(1);
  static constexpr auto kAttemptTimeout = std::chrono::seconds(2);

  explicit PendingRevocations(DeleteKeys deleteKeys) : deleteKeys_(std::move(deleteKeys)) {}
  // Stops the retry thread (pending deletions are abandoned; their copies expire on their own).
  ~PendingRevocations();
  PendingRevocations(const PendingRevocations&) = delete;
  PendingRevocations& operator=(const PendingRevocations&) = delete;

  // Records the copy under `key` of the session with `tokenHash`, which will have expired by
  // `expiresBy`, and starts retrying its deletion.
  void add(std::string tokenHash, std::string key, platform::Clock::time_point expiresBy);

  // Whether the copy of this session may still be in Redis after its session ended. Costs one
  // atomic load while nothing is pending.
  bool pending(std::string_view tokenHash) const;

  // How many deletions are still pending (tests).
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    platform::Clock::time_point expiresBy;
  };
  void run();

  DeleteKeys deleteKeys_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Entry, std::less<>> entries_;  // by token hash
  std::atomic<std::size_t> count_{0};
  bool stopping_ = false;
  std::thread thread_;  // started with the first entry
};

}  // namespace halvo::api
