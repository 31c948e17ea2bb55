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

// Equality ignoring the case of ASCII letters only.
inline bool equalASCIIFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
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
