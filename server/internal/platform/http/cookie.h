// HTTP cookies: reading a request's Cookie headers and writing Set-Cookie, with the parsing
// and serialisation rules of Go's net/http (RFC 6265).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace halvo::platform::http {

enum class SameSite { kDefault, kLax, kStrict, kNone };

struct Cookie {
  std::string name;
  std::string value;
  // The value came between double quotes (kept when the cookie is sent on).
  bool quoted = false;

  // Attributes of a Set-Cookie; not read from a request.
  std::string path;
  std::string domain;
  // Max-Age: above 0 that many seconds; below 0 "Max-Age=0" (delete now); 0 leaves it out.
  std::int64_t maxAge = 0;
  bool httpOnly = false;
  bool secure = false;
  SameSite sameSite = SameSite::kDefault;

  // The Set-Cookie form: "name=value; Path=/; Max-Age=60; HttpOnly; Secure; SameSite=Strict"
  // (attributes in that order, each only when set). A value holding a space or a comma is put
  // between double quotes; bytes a cookie value may not hold are dropped. "" for an invalid
  // name.
  std::string toString() const;
};

// Pairs of a request's Cookie headers looked at; the rest are ignored. Browsers keep far fewer
// for one site (a few hundred at most), and without a bound a header of tiny pairs ("a=b;")
// would cost a request many times its own size.
inline constexpr std::size_t kMaxCookiePairs = 3000;

// Every well-formed cookie of the request's Cookie headers, in order: pairs split at ";",
// names that are not tokens and values with forbidden bytes skipped, surrounding double quotes
// removed from a value; only the first kMaxCookiePairs pairs.
std::vector<Cookie> readCookies(const Header& header);
// The value of the first cookie named `name` among the first kMaxCookiePairs pairs, or nullopt.
// Reads the header in place, keeping nothing but the value found.
std::optional<std::string> cookieValue(const Header& header, std::string_view name);
// Adds a Set-Cookie header for the cookie (nothing for an invalid name).
void setCookie(ResponseWriter& w, const Cookie& cookie);

}  // namespace halvo::platform::http
