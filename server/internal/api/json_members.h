// Members of the console's answers written from records that have a writeJSON: one value, or a
// list written as [] when empty (never null). Each returns the writer's first error.
#pragma once

#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"

namespace halvo::api {

template <class T>
platform::Status writeValue(platform::json::Writer& w, const T& value) {
  if constexpr (std::is_void_v<decltype(writeJSON(w, value))>) {
    writeJSON(w, value);
    return w.status();
  } else {
    if (auto st = writeJSON(w, value); !st) return st;
    return w.status();
  }
}

inline platform::Status timeMember(platform::json::Writer& w, std::string_view key,
                                   const platform::Time& t) {
  w.key(key);
  return platform::writeTime(w, t);
}

template <class T>
platform::Status member(platform::json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  return writeValue(w, value);
}

template <class T>
platform::Status listMember(platform::json::Writer& w, std::string_view key,
                            const std::vector<T>& items) {
  w.key(key).beginArray();
  for (const T& item : items) {
    if (auto st = writeValue(w, item); !st) return st;
  }
  w.endArray();
  return w.status();
}

}  // namespace halvo::api
