#include "api/revocations.h"

namespace halvo::api {

using platform::Clock;

PendingRevocations::~PendingRevocations() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void PendingRevocations::add(std::string tokenHash, std::string key, Clock::time_point expiresBy) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto& e = entries_[std::move(tokenHash)];
  e.key = std::move(key);
  e.expiresBy = std::max(e.expiresBy, expiresBy);
  count_.store(entries_.size(), std::memory_order_release);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

bool PendingRevocations::pending(std::string_view tokenHash) const {
  if (count_.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard lock(mu_);
  return entries_.find(tokenHash) != entries_.end();
}

std::size_t PendingRevocations::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void PendingRevocations::run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (entries_.empty()) {
      wake_.wait(lock, [&] { return stopping_ || !entries_.empty(); });
      continue;
    }
    if (wake_.wait_for(lock, kRetryInterval, [&] { return stopping_; })) break;

    // A copy past its lifetime is gone from Redis whether or not Redis could be reached.
    const auto now = Clock::now();
    std::vector<std::string> hashes;
    std::vector<std::string> keys;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expiresBy <= now) {
        it = entries_.erase(it);
        continue;
      }
      hashes.push_back(it->first);
      keys.push_back(it->second.key);
      ++it;
    }
    count_.store(entries_.size(), std::memory_order_release);
    if (keys.empty()) continue;

    lock.unlock();
    auto limit = platform::Context::background().withTimeout(kAttemptTimeout);
    const bool deleted = deleteKeys_(limit, keys).has_value();
    lock.lock();
    if (deleted) {
      for (const std::string& h : hashes) entries_.erase(h);
      count_.store(entries_.size(), std::memory_order_release);
    }
  }
}

}  // namespace halvo::api
