// Helpers shared by the store's own .cpp files; not for other packages.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>

#include "platform/duration.h"
#include "platform/pg.h"

namespace halvo::store::detail {

// A bytea value read from a row, as the raw-bytes string the store's records use.
inline std::string bytesText(const platform::pg::Bytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// An age as the interval text the database compares with now(): whole seconds, any fraction
// dropped ("7776000 seconds").
inline std::string intervalText(platform::Duration d) {
  return fmt::format("{} seconds", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace halvo::store::detail
