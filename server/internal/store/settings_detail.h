// How every settings document is read and written (settings.cpp, service_documents.cpp); not
// for other packages.
#pragma once

#include <fmt/format.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/text.h"
#include "platform/core/timeutil.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::store::detail {

inline constexpr std::string_view kUpsertSettings =
    "INSERT INTO app_settings (key, value, updated_at) VALUES ($1, $2, now()) "
    "ON CONFLICT (key) DO UPDATE SET value = EXCLUDED.value, updated_at = now()";

inline platform::Time nowUTC() { return platform::Time::now().utc(); }

// The first `n` code points of `s` (an invalid byte counts as one and becomes U+FFFD, as
// slicing a Go rune list does); `s` itself when it is not longer.
inline std::string firstRunes(std::string_view s, std::size_t n) {
  if (platform::runeCount(s) <= n) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    auto r = platform::decodeRune(s);
    platform::appendRune(out, r.rune);
    s.remove_prefix(r.width);
  }
  return out;
}

// The document's JSON text; the writer's error when a time cannot be written.
template <class T>
platform::Result<std::string> encode(const T& doc) {
  std::string out;
  platform::json::Writer w(out);
  if (auto st = writeJSON(w, doc); !st) return std::unexpected(st.error());
  return out;
}

// Reads one document: no row gives `fallback`; a failed read or decode gives the error
// ("store: read <name>" / "store: decode <name>"). `prepare` runs on the decoded record
// (opening credentials, normalising) and may fail.
template <class T, class Prepare>
platform::Result<T> readDocument(platform::Result<std::optional<std::string>> stored,
                                 std::string_view name, T fallback, Prepare prepare) {
  if (!stored) return platform::Wrap(fmt::format("store: read {}", name), stored.error());
  if (!*stored) return fallback;
  T doc;
  if (auto st = decodeJSON(**stored, doc); !st) {
    return platform::Wrap(fmt::format("store: decode {}", name), st.error());
  }
  return prepare(std::move(doc));
}

// The `prepare` of a document without normaliser.
template <class T>
platform::Result<T> plain(T doc) {
  return doc;
}

}  // namespace halvo::store::detail

namespace halvo::store {

template <class T>
Status Store::writeDocument(const Context& ctx, std::string_view key, std::string_view name,
                            T doc) {
  doc.UpdatedAt = detail::nowUTC();
  auto text = detail::encode(doc);
  if (!text) return platform::Fail(text.error());
  return upsertSetting(ctx, key, name, *text);
}

}  // namespace halvo::store
