// Helpers shared by the store's own .cpp files; not for other packages.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/duration.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "platform/pg/pg.h"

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

// Runs `sql`, a DELETE whose $1 is an age as an interval, with `age` as whole seconds, or with
// `fallback` when `age` is zero or less (an age of zero would make every row old enough).
// Returns the rows deleted; the error as the pool gave it.
inline platform::Result<std::int64_t> deleteOlderThan(platform::pg::Pool& pool,
                                                      const platform::Context& ctx,
                                                      std::string_view sql, platform::Duration age,
                                                      platform::Duration fallback) {
  if (age <= platform::Duration::zero()) age = fallback;
  return pool.exec(ctx, sql, {intervalText(age)});
}

// A filter condition being built and its bound parameters, numbered from $1 in the order they
// are added.
struct Where {
  std::string sql = "TRUE";
  platform::pg::Params params;

  // The placeholder the next parameter will have.
  std::string next() const { return fmt::format("${}", params.size() + 1); }
  // Appends " AND <clause>".
  void add(std::string_view clause) {
    sql += " AND ";
    sql += clause;
  }
};

// JSON members shared by the records' writers: a time, a time left out when absent, and a
// list that is written as [] when empty (never null). Each returns the first error.
inline platform::Status timeMember(platform::json::Writer& w, std::string_view key,
                                   const platform::Time& t) {
  w.key(key);
  return platform::writeTime(w, t);
}
inline platform::Status optionalTimeMember(platform::json::Writer& w, std::string_view key,
                                           const std::optional<platform::Time>& t) {
  if (!t) return {};
  return timeMember(w, key, *t);
}
template <class T>
platform::Status listMember(platform::json::Writer& w, std::string_view key,
                            const std::vector<T>& items) {
  w.key(key).beginArray();
  for (const T& item : items) {
    if (auto st = writeJSON(w, item); !st) return st;
  }
  w.endArray();
  return w.status();
}

}  // namespace halvo::store::detail
