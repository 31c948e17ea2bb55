/*
 * Turns Cookie request headers into name/value pairs and Cookie objects into Set-Cookie lines.
 * Both readers share one scanner, which splits and checks pairs and hands views to a callback; the
 * callback copies what it keeps and returns true to stop early. Reading rejects a pair whose value
 * has a forbidden byte, while writing drops such bytes and keeps the rest.
 */
#include "platform/http/cookie.h"

#include <fmt/format.h>

namespace halvo::platform::http {
namespace {

// Spaces and tabs around a part (textproto.TrimString).
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool validValueByte(unsigned char b) { return 0x20 <= b && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

// The value without surrounding quotes; nullopt when it holds a byte a cookie may not hold.
std::optional<std::string_view> parseValue(std::string_view raw, bool& quoted) {
  quoted = false;
  // The size test keeps a lone quote from counting as both ends; it stays in the value and is
  // rejected below. A pair of quotes with nothing between gives an empty value with quoted set.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') {
    raw = raw.substr(1, raw.size() - 2);
    quoted = true;
  }
  for (unsigned char b : raw) {
    if (!validValueByte(b)) return std::nullopt;
  }
  return raw;
}

// Calls `visit(name, value, quoted)` for each well-formed pair of the Cookie headers, in order,
// until it returns true or kMaxCookiePairs pairs (well-formed or not) have been looked at. Views
// into the header: nothing is copied, so a huge header costs no more than its own bytes.
template <typename Visit>
void scanCookies(const Header& header, Visit&& visit) {
  std::size_t pairs = 0;
  for (std::string_view line : header.values("Cookie")) {
    line = trimOWS(line);
    while (!line.empty()) {
      const auto semi = line.find(';');
      std::string_view part = trimOWS(line.substr(0, semi));
      // Advances before any check can skip the part, so each pass makes progress. The npos case
      // needs its own branch: npos + 1 wraps to 0 and would give the same text again, forever.
      line = semi == std::string_view::npos ? std::string_view{} : line.substr(semi + 1);
      if (part.empty()) continue;
      // Empty parts between semicolons are not counted. The count runs across header lines, so
      // passing the bound ends the whole scan.
      if (++pairs > kMaxCookiePairs) return;
      const auto eq = part.find('=');
      std::string_view name = trimOWS(part.substr(0, eq));
      // Splits at the first "=", so "e=x=y" gives the value "x=y". A part without "=" is a name
      // with an empty value.
      std::string_view raw = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
      if (name.empty() || !validHeaderFieldName(name)) continue;
      bool quoted = false;
      auto value = parseValue(raw, quoted);
      if (!value) continue;
      if (visit(name, *value, quoted)) return;
    }
  }
}

std::string sanitizeValue(std::string_view v, bool quoted) {
  std::string out;
  out.reserve(v.size() + 2);
  for (unsigned char b : v) {
    if (validValueByte(b)) out.push_back(static_cast<char>(b));
  }
  // Tested after filtering: a b;"c first becomes a bc, then gets quotes for its space.
  if (quoted || out.find_first_of(" ,") != std::string::npos) return "\"" + out + "\"";
  return out;
}

}  // namespace

std::string Cookie::toString() const {
  if (name.empty() || !validHeaderFieldName(name)) return "";
  std::string out = name + "=" + sanitizeValue(value, quoted);
  if (!path.empty()) {
    out += "; Path=";
    for (unsigned char b : path) {
      // A ";" left in the path would end it and begin another attribute.
      if (0x20 <= b && b < 0x7f && b != ';') out.push_back(static_cast<char>(b));
    }
  }
  if (!domain.empty()) out += "; Domain=" + domain;
  if (maxAge > 0) {
    out += fmt::format("; Max-Age={}", maxAge);
  } else if (maxAge < 0) {
    out += "; Max-Age=0";
  }
  if (httpOnly) out += "; HttpOnly";
  if (secure) out += "; Secure";
  switch (sameSite) {
    case SameSite::kDefault:
      break;
    case SameSite::kLax:
      out += "; SameSite=Lax";
      break;
    case SameSite::kStrict:
      out += "; SameSite=Strict";
      break;
    case SameSite::kNone:
      out += "; SameSite=None";
      break;
  }
  return out;
}

std::vector<Cookie> readCookies(const Header& header) {
  std::vector<Cookie> out;
  scanCookies(header, [&](std::string_view name, std::string_view value, bool quoted) {
    Cookie c;
    c.name = std::string(name);
    c.value = std::string(value);
    c.quoted = quoted;
    out.push_back(std::move(c));
    // Keeps scanning, so repeated names all stay in the result.
    return false;
  });
  return out;
}

std::optional<std::string> cookieValue(const Header& header, std::string_view name) {
  std::optional<std::string> found;
  scanCookies(header, [&](std::string_view n, std::string_view value, bool) {
    if (n != name) return false;
    found.emplace(value);
    return true;
  });
  return found;
}

void setCookie(ResponseWriter& w, const Cookie& cookie) {
  std::string line = cookie.toString();
  if (!line.empty()) w.header().add("Set-Cookie", std::move(line));
}

}  // namespace halvo::platform::http
