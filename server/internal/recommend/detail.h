// Small helpers shared by the engine's own sources; not part of its contract.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "recommend/profile.h"

namespace halvo::recommend::detail {

inline bool isASCII(std::string_view s) noexcept {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Adds `w` to the entry `key`, creating it at `w`.
inline void addWeight(WeightMap& weights, std::string_view key, double w) {
  auto it = weights.find(key);
  if (it == weights.end()) {
    weights.emplace(std::string(key), w);
  } else {
    it->second += w;
  }
}

}  // namespace halvo::recommend::detail
