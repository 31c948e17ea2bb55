/*
 * Keeps strings in memory across independently locked shards, each pairing a recency list that
 * owns the entries with a map that indexes them by key. A fill first puts a valueless placeholder
 * in its shard; completing it swaps the value in, but only if the placeholder still carries the
 * same ticket and no flush has come between. Removals go through one helper, except in a flush, so
 * that the shard's byte count and the cache-wide totals move together. Whatever grows a shard then
 * evicts from the list's tail until it fits.
 */
#include "cache/local.h"

namespace halvo::cache {

// The division rounds down: 65536 bytes give each of the 16 shards 4096. Below 2048 in total a
// shard gets less than kEntryOverhead, so beginFill refuses every key.
LocalCache::LocalCache(size_t maxBytes) : shardBudget_(maxBytes / kShards) {}

LocalCache::Shard& LocalCache::shardOf(std::string_view key) {
  return shards_[Hash{}(key) % kShards];
}

// The caller holds s.mu. The map's key is a view into the entry's own string, so the map lets go
// of it before the list node is destroyed.
void LocalCache::removeLocked(Shard& s, std::list<Entry>::iterator it) {
  s.bytes -= it->bytes;
  bytes_.fetch_sub(it->bytes, std::memory_order_relaxed);
  entries_.fetch_sub(1, std::memory_order_relaxed);
  s.map.erase(std::string_view(it->key));
  s.lru.erase(it);
}

Held LocalCache::findHeld(std::string_view key, Clock::time_point now) {
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto found = s.map.find(key);
  // A placeholder counts as a miss, like an absent key.
  if (found == s.map.end() || found->second->value == nullptr) {
    misses_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  auto it = found->second;
  if (it->expires && *it->expires <= now) {
    removeLocked(s, it);
    misses_.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  // Splicing relinks the node without moving it, so the iterator in the map stays valid.
  s.lru.splice(s.lru.begin(), s.lru, it);
  hits_.fetch_add(1, std::memory_order_relaxed);
  return {it->value, it->memo};
}

bool LocalCache::remember(std::string_view key, const std::shared_ptr<const std::string>& value,
                          std::shared_ptr<const Memo> memo) {
  if (value == nullptr || memo == nullptr) return false;
  const size_t extra = memo->bytes();
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto found = s.map.find(key);
  // The caller holds `value`, so no other string lives at its address: the same pointer is
  // the same copy.
  if (found == s.map.end() || found->second->value != value || found->second->memo != nullptr)
    return false;
  auto it = found->second;
  // Refused before anything is evicted: with a 4096-byte shard and a 628-byte copy, a memo of 3468
  // bytes fits and one of 3469 does not.
  if (it->bytes + extra > shardBudget_) return false;
  it->memo = std::move(memo);
  it->bytes += extra;
  s.bytes += extra;
  bytes_.fetch_add(extra, std::memory_order_relaxed);
  s.lru.splice(s.lru.begin(), s.lru, it);
  while (s.bytes > shardBudget_ && s.lru.size() > 1) {
    removeLocked(s, std::prev(s.lru.end()));
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  return true;
}

uint64_t LocalCache::beginFill(std::string_view key) {
  const size_t bytes = key.size() + kEntryOverhead;
  if (bytes > shardBudget_) return 0;
  // Tickets start at 1, which leaves 0 free to mean "no fill".
  const uint64_t ticket = nextTicket_.fetch_add(1, std::memory_order_relaxed);
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  if (auto found = s.map.find(key); found != s.map.end()) {
    if (found->second->value == nullptr) return 0;  // another read of it is under way
    removeLocked(s, found->second);                 // an expired copy
  }
  s.lru.push_front(Entry{.key = std::string(key), .value = nullptr, .ticket = ticket,
                         .expires = std::nullopt, .bytes = bytes});
  // The view is taken from the stored entry, not from the caller's key, which may not outlive this
  // call.
  s.map.emplace(std::string_view(s.lru.front().key), s.lru.begin());
  s.bytes += bytes;
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
  entries_.fetch_add(1, std::memory_order_relaxed);
  // The new placeholder is at the front, so the loop never drops it.
  while (s.bytes > shardBudget_ && s.lru.size() > 1) {
    removeLocked(s, std::prev(s.lru.end()));
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
  return ticket;
}

void LocalCache::completeFill(std::string_view key, uint64_t ticket, uint64_t generation,
                              std::shared_ptr<const std::string> value,
                              std::optional<Clock::time_point> expires) {
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto found = s.map.find(key);
  // A filled entry has ticket 0, so a caller refused by beginFill must not come here with its 0:
  // it would match a finished copy.
  if (found == s.map.end() || found->second->ticket != ticket) return;
  auto it = found->second;
  // Read under the shard's lock: a flush that started a new generation before this point has
  // cleared this shard after it, or will clear it once this call lets go.
  const size_t bytes = key.size() + value->size() + kEntryOverhead;
  if (generation != generation_.load(std::memory_order_acquire) || bytes > shardBudget_) {
    removeLocked(s, it);
    return;
  }
  // The placeholder already paid for key and overhead, so only the value is added: a 6-byte key
  // with a 3-byte value goes from 134 to 137.
  s.bytes += bytes - it->bytes;
  bytes_.fetch_add(bytes - it->bytes, std::memory_order_relaxed);
  it->bytes = bytes;
  it->value = std::move(value);
  it->memo = nullptr;
  it->ticket = 0;
  it->expires = expires;
  s.lru.splice(s.lru.begin(), s.lru, it);
  while (s.bytes > shardBudget_ && s.lru.size() > 1) {
    removeLocked(s, std::prev(s.lru.end()));
    evictions_.fetch_add(1, std::memory_order_relaxed);
  }
}

// As with completeFill, ticket 0 must not be passed.
void LocalCache::abandonFill(std::string_view key, uint64_t ticket) {
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  auto found = s.map.find(key);
  if (found != s.map.end() && found->second->ticket == ticket) removeLocked(s, found->second);
}

void LocalCache::eraseLocked(Shard& s, std::string_view key, bool counted) {
  auto found = s.map.find(key);
  if (found == s.map.end()) return;
  removeLocked(s, found->second);
  if (counted) invalidations_.fetch_add(1, std::memory_order_relaxed);
}

void LocalCache::erase(std::string_view key, bool counted) {
  Shard& s = shardOf(key);
  std::lock_guard lock(s.mu);
  eraseLocked(s, key, counted);
}

void LocalCache::erase(std::span<const std::string> keys, bool counted) {
  for (const std::string& key : keys) erase(key, counted);
}

void LocalCache::erasePrefix(std::string_view prefix) {
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    for (auto it = s.lru.begin(); it != s.lru.end();) {
      // Taken first, since removal invalidates `it`.
      auto next = std::next(it);
      if (std::string_view(it->key).starts_with(prefix)) removeLocked(s, it);
      it = next;
    }
  }
}

void LocalCache::flush() {
  // Raised before any shard is cleared, so a fill holding the old generation that begins in an
  // already cleared shard is still refused.
  generation_.fetch_add(1, std::memory_order_acq_rel);
  for (Shard& s : shards_) {
    std::lock_guard lock(s.mu);
    bytes_.fetch_sub(s.bytes, std::memory_order_relaxed);
    entries_.fetch_sub(s.lru.size(), std::memory_order_relaxed);
    s.map.clear();
    s.lru.clear();
    s.bytes = 0;
  }
  flushes_.fetch_add(1, std::memory_order_relaxed);
}

// The counters are read one by one without the shard locks, so under load they may not agree with
// each other.
LocalStats LocalCache::stats() const {
  return LocalStats{.hits = hits_.load(),
                    .misses = misses_.load(),
                    .invalidations = invalidations_.load(),
                    .flushes = flushes_.load(),
                    .evictions = evictions_.load(),
                    .bytes = bytes_.load(),
                    .entries = entries_.load()};
}

}  // namespace halvo::cache
