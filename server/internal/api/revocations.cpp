/*
 * Keeps a map of pending deletions that request threads fill and query while one background thread
 * drains it. Entries arrive from add() or from the journal through load(), and both go through
 * insert(), which starts the thread on first use. run() then retries the deletions in rounds, and
 * pending() answers from the same map. mu_ guards the entries and the stop flag; loadMu_ is taken
 * before mu_ and serialises the journal read.
 */
#include "api/revocations.h"

namespace halvo::api {

using platform::Clock;

// The flag is set under mu_ so the thread cannot miss it between testing its predicate and going
// to sleep. The join comes after the lock is released because run() needs mu_ to finish; it may
// wait for an attempt already under way.
PendingRevocations::~PendingRevocations() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

platform::Status PendingRevocations::add(const platform::Context& ctx, std::string tokenHash,
                                         std::string key, Clock::time_point expiresBy) {
  const std::string hash = tokenHash;
  // Inserted before the journal is asked, so pending() already reports the session during that
  // call. Without a `record` function the entry counts as written, which keeps writeDown() from
  // calling an empty function.
  insert(std::move(tokenHash), std::move(key), expiresBy, !journal_.record);
  if (!journal_.record) return platform::Ok();
  platform::Status st = journal_.record(ctx, hash, expiresBy - Clock::now());
  if (st) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(hash); it != entries_.end()) it->second.written = true;
  }
  return st;
}

platform::Status PendingRevocations::load(const platform::Context& ctx) {
  if (loaded_.load(std::memory_order_acquire)) return platform::Ok();
  std::lock_guard lock(loadMu_);
  return loadLocked(ctx);
}

platform::Status PendingRevocations::loadLocked(const platform::Context& ctx) {
  if (loaded_.load(std::memory_order_acquire)) return platform::Ok();
  auto got = journal_.load(ctx);
  if (!got) return platform::Fail(got.error());
  const auto now = Clock::now();
  for (Recorded& r : *got) insert(std::move(r.tokenHash), std::move(r.key), now + r.left, true);
  // Set only after every row is inserted: a reader that sees true also sees those entries and
  // their count.
  loaded_.store(true, std::memory_order_release);
  return platform::Ok();
}

void PendingRevocations::insert(std::string tokenHash, std::string key, Clock::time_point expiresBy,
                                bool written) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  auto [it, added] = entries_.try_emplace(std::move(tokenHash));
  Entry& e = it->second;
  e.key = std::move(key);
  // A new entry starts at the clock's epoch, so the maximum is the given time; a repeated hash
  // keeps the later expiry.
  e.expiresBy = std::max(e.expiresBy, expiresBy);
  e.written = added ? written : (e.written || written);
  count_.store(entries_.size(), std::memory_order_release);
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

bool PendingRevocations::pending(const platform::Context& ctx, std::string_view tokenHash) {
  if (!loaded_.load(std::memory_order_acquire)) {
    // Requests meanwhile do not wait for the read: they trust no copy.
    std::unique_lock lock(loadMu_, std::try_to_lock);
    if (!lock) return true;
    auto limit = ctx.withTimeout(kAttemptTimeout);
    if (!loadLocked(limit)) return true;
  }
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
    // Only stopping ends this wait early. An entry added to an idle thread gets its first attempt
    // about one second later, and a new insert does not shorten the wait.
    if (wake_.wait_for(lock, kRetryInterval, [&] { return stopping_; })) break;

    // A copy past its lifetime is gone from Redis whether or not Redis could be reached.
    const auto now = Clock::now();
    std::vector<std::string> hashes;
    std::vector<std::string> keys;
    std::vector<std::string> done;
    std::vector<std::pair<std::string, Clock::time_point>> unwritten;
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.expiresBy <= now) {
        done.push_back(it->first);
        it = entries_.erase(it);
        continue;
      }
      hashes.push_back(it->first);
      keys.push_back(it->second.key);
      if (!it->second.written) unwritten.emplace_back(it->first, it->second.expiresBy);
      ++it;
    }
    count_.store(entries_.size(), std::memory_order_release);
    if (keys.empty() && done.empty()) continue;

    // The lists are copies, so add() and pending() can use the map during calls that may each take
    // two seconds.
    lock.unlock();
    bool deleted = false;
    if (!keys.empty()) {
      auto limit = platform::Context::background().withTimeout(kAttemptTimeout);
      deleted = deleteKeys_(limit, keys).has_value();
      if (deleted) done.insert(done.end(), hashes.begin(), hashes.end());
    }
    // A journal that cannot be reached keeps its rows: a later start deletes those copies again
    // (no harm) or finds them expired.
    if (journal_.forget && !done.empty()) {
      auto limit = platform::Context::background().withTimeout(kAttemptTimeout);
      (void)journal_.forget(limit, done);
    }
    // Still pending: what only this process knew of is written down as soon as the journal
    // takes it, so that a restart from here on does not lose it.
    if (!deleted && !unwritten.empty()) writeDown(unwritten);
    lock.lock();
    if (deleted) {
      for (const std::string& h : hashes) entries_.erase(h);
      count_.store(entries_.size(), std::memory_order_release);
    }
  }
}

void PendingRevocations::writeDown(
    const std::vector<std::pair<std::string, Clock::time_point>>& unwritten) {
  std::vector<std::string> written;
  for (const auto& [hash, expiresBy] : unwritten) {
    if (expiresBy <= Clock::now()) continue;  // gone on its own
    auto limit = platform::Context::background().withTimeout(kAttemptTimeout);
    // Stopping at the first failure costs one timeout per round, not one for each entry.
    if (!journal_.record(limit, hash, expiresBy - Clock::now())) break;  // still away
    written.push_back(hash);
  }
  std::lock_guard lock(mu_);
  for (const std::string& h : written) {
    if (auto it = entries_.find(h); it != entries_.end()) it->second.written = true;
  }
}

}  // namespace halvo::api
