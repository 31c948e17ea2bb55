// The cache as the gateway ships it, for the benchmark servers: every Redis call bounded, and
// hot sessions and pages kept in memory unless HALVO_LOCAL_CACHE_MB says otherwise (as for the
// gateway; 0 reads Redis on every request).
#pragma once

#include <cstdlib>

#include "cache/cache.h"

namespace halvo::bench {

inline cache::Options shippedCacheOptions() {
  std::size_t mb = 64;
  if (const char* v = std::getenv("HALVO_LOCAL_CACHE_MB")) mb = std::strtoul(v, nullptr, 10);
  return {.localBytes = mb << 20};
}

}  // namespace halvo::bench
