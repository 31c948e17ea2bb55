// The one way the Sonarr and Radarr views are read: Redis first, and on a miss one fetch at a
// time per lock, with a second cache read under the lock so that requests that waited reuse
// what the first one stored. Internal to the API's shows feature.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cache/cache.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace halvo::api::shows {

// The view under `key`: `decode(bytes)` of the cached value when it gives one (a failed read or
// a value it refuses is a miss); otherwise, holding `mu`, the cache once more, then `fetch()`,
// whose success is stored for `ttl` as `encode(value)` (a failed write logs WARN `writeFailed`
// with "error" and changes nothing else). A failed fetch is returned and nothing is stored.
// Without a cache every read misses and nothing is stored.
template <class Decode, class Fetch, class Encode>
auto readThrough(const platform::Context& ctx, cache::Cache* cache, std::mutex& mu,
                 std::string_view key, platform::Duration ttl, const logging::Logger& log,
                 std::string_view writeFailed, Decode&& decode, Fetch&& fetch, Encode&& encode)
    -> decltype(fetch()) {
  const auto cached = [&]() -> decltype(decode(std::string_view())) {
    if (cache == nullptr) return std::nullopt;
    auto bytes = cache->Get(ctx, key);
    if (!bytes) return std::nullopt;
    return decode(std::string_view(*bytes));
  };
  if (auto hit = cached()) return std::move(*hit);
  std::lock_guard lock(mu);
  if (auto hit = cached()) return std::move(*hit);
  auto fresh = fetch();
  if (!fresh || cache == nullptr) return fresh;
  if (auto encoded = encode(*fresh)) {
    if (auto stored = cache->Set(ctx, key, *encoded, ttl); !stored)
      log.warn(writeFailed, {{"error", stored.error()}});
  }
  return fresh;
}

}  // namespace halvo::api::shows
