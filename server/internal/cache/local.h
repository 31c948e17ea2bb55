// The in-process copies of hot keys that Cache keeps while Redis tells it of every change to
// them (platform/redis/tracking.h). Bounded in bytes, least recently used first out, each copy
// living no longer than its key does in Redis.
//
// A copy is filled in three steps so that a change racing with the read that fetches it is
// never lost: beginFill marks the key as being read, the caller reads Redis, completeFill keeps
// the value only if nothing invalidated the key (nor flushed everything) in between. An
// invalidation that arrives before the read's answer thus wins over the answer, whichever
// connection brought it first.
//
// A copy may also carry a memo: what a caller made of those very bytes (a decoded value), so
// that it is made once per copy rather than once per read. The memo is part of the copy's
// entry: whatever drops the copy (a change, an expiry, an eviction, a flush) drops the memo
// with it, and a new copy of the key starts without one.
//
// Thread-safe; the work of each call is under one of kShards locks.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/context.h"

namespace halvo::cache {

using platform::Clock;

// What the local copies did since start (for the runtime figures and tests).
struct LocalStats {
  uint64_t hits = 0;           // answered from memory
  uint64_t misses = 0;         // looked for and not held (then read from Redis)
  uint64_t invalidations = 0;  // copies dropped because their key changed
  uint64_t flushes = 0;        // times every copy was dropped (connection lost, flush)
  uint64_t evictions = 0;      // copies dropped to stay within the budget
  uint64_t bytes = 0;          // held now
  uint64_t entries = 0;        // held now
};

// What a caller made of a copy's bytes. Shared with the readers that use it, so it must not
// change once remembered.
class Memo {
 public:
  virtual ~Memo() = default;
  // About what it holds in memory; counted in the budget with its copy.
  virtual size_t bytes() const = 0;
};

// A held copy and its memo (null when none was remembered).
struct Held {
  std::shared_ptr<const std::string> value;
  std::shared_ptr<const Memo> memo;
};

class LocalCache {
 public:
  static constexpr size_t kShards = 16;
  // What one copy costs beyond its key and value (map node, list node, bookkeeping).
  static constexpr size_t kEntryOverhead = 128;

  // `maxBytes` is the whole budget; each shard holds an equal part of it, so a value larger
  // than a shard's part is never kept.
  explicit LocalCache(size_t maxBytes);
  LocalCache(const LocalCache&) = delete;
  LocalCache& operator=(const LocalCache&) = delete;

  // The copy of `key` when one is held and has not expired at `now`.
  std::shared_ptr<const std::string> find(std::string_view key, Clock::time_point now) {
    return findHeld(key, now).value;
  }
  // The same with its memo.
  Held findHeld(std::string_view key, Clock::time_point now);
  // Keeps `memo` with the copy of `key` if `value` is that very copy (not one it replaced or
  // one read past the copies) and it has no memo yet; false otherwise, or when the two would
  // not fit in a shard's part of the budget.
  bool remember(std::string_view key, const std::shared_ptr<const std::string>& value,
                std::shared_ptr<const Memo> memo);

  // The flush generation, to be read before a fill is admitted (Cache::Get).
  uint64_t generation() const { return generation_.load(std::memory_order_acquire); }
  // Marks `key` as being read from Redis; 0 when it cannot be (another read of it is under
  // way, or it could never fit), in which case the caller reads without keeping the value.
  uint64_t beginFill(std::string_view key);
  // Keeps `value` for `key` until `expires` (none: until invalidated or evicted) if the fill
  // `ticket` is still the key's, nothing invalidated it and the generation is still
  // `generation`.
  void completeFill(std::string_view key, uint64_t ticket, uint64_t generation,
                    std::shared_ptr<const std::string> value,
                    std::optional<Clock::time_point> expires);
  // Gives up the fill `ticket` (the read failed or found nothing).
  void abandonFill(std::string_view key, uint64_t ticket);

  // Drops the copies of these keys (and any fill under way for them). `counted`: they changed
  // in Redis (an invalidation), rather than being dropped by this process's own write.
  void erase(std::span<const std::string> keys, bool counted);
  void erase(std::string_view key, bool counted);
  // Drops every copy whose key begins with `prefix`.
  void erasePrefix(std::string_view prefix);
  // Drops everything and starts a new generation, so no fill begun before completes.
  void flush();

  // A read that did not look (the copies could not be trusted at the time): a miss too.
  void countMiss() { misses_.fetch_add(1, std::memory_order_relaxed); }
  LocalStats stats() const;

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const std::string> value;  // null while a fill is under way
    std::shared_ptr<const Memo> memo;          // what was made of `value`, if anything
    uint64_t ticket = 0;                       // the fill under way, 0 when filled
    std::optional<Clock::time_point> expires;
    size_t bytes = 0;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Shard {
    std::mutex mu;
    std::list<Entry> lru;  // most recently used first
    std::unordered_map<std::string_view, std::list<Entry>::iterator, Hash, std::equal_to<>> map;
    size_t bytes = 0;
  };

  Shard& shardOf(std::string_view key);
  // Under the shard's lock.
  void removeLocked(Shard& s, std::list<Entry>::iterator it);
  void eraseLocked(Shard& s, std::string_view key, bool counted);

  const size_t shardBudget_;
  std::array<Shard, kShards> shards_;
  std::atomic<uint64_t> generation_{1};
  std::atomic<uint64_t> nextTicket_{1};
  std::atomic<uint64_t> hits_{0}, misses_{0}, invalidations_{0}, flushes_{0}, evictions_{0};
  std::atomic<uint64_t> bytes_{0}, entries_{0};
};

}  // namespace halvo::cache
