/*
 * Turns the release publish token into a signing key, then makes and checks browser session values
 * that carry their own expiry, so the checks here need no stored record. sessionCookieValue packs
 * and signs a payload, and sessionPayload takes the same layout apart, so the two must change
 * together. The version, file name and destination rules narrow request text before it becomes a
 * file path or a redirect. Nothing is kept between calls: key, clock and proxy list come in as
 * arguments.
 */
#include "api/install/installer.h"

#include <array>

#include "api/logcontext.h"
#include "appupdate/policy.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/http/cookie.h"

namespace halvo::api::install {
namespace {

// Separates this use of the release publish token from any other: 25 ASCII bytes and a zero.
constexpr std::string_view kKeyLabel{"halvo installer signing 1\0", 26};
// The explicit length keeps the final zero, which a view made from the bare literal would lose.
// The assertion stops the build when the label and its length no longer agree.
static_assert(kKeyLabel.size() == 26 && kKeyLabel.back() == '\0');

// 8 bytes of expiry and 16 of session id.
constexpr std::size_t kPayloadSize = 24;

// Compares bytes with the ASCII range, so neither locale nor non-ASCII digits matter. Refusing
// empty text is what makes "1..3" fail.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::string installerKey(std::string_view releasePublishToken) {
  if (releasePublishToken.empty()) return "";
  std::string material(kKeyLabel);
  material.append(releasePublishToken);
  return platform::sha256(material);
}

std::string installerMAC(std::string_view key, std::string_view purpose, std::string_view data) {
  std::string msg(purpose);
  // The purposes hold no zero byte, so the first zero ends the purpose, even when the data has
  // zeros of its own.
  msg.push_back('\0');
  msg.append(data);
  return platform::hmacSha256(key, msg);
}

std::string sessionCookieValue(std::string_view key, std::int64_t expiryUnix,
                               std::string_view random16) {
  std::string payload(8, '\0');
  auto u = static_cast<std::uint64_t>(expiryUnix);
  // Fills from the last byte back, giving big-endian order: an expiry of 258 ends in the bytes 1,
  // 2.
  for (int i = 7; i >= 0; --i) {
    payload[static_cast<std::size_t>(i)] = static_cast<char>(u & 0xff);
    u >>= 8;
  }
  // The id must be 16 bytes; with another length the value is still signed, but sessionPayload
  // refuses it by size.
  payload.append(random16);
  return platform::base64UrlEncode(payload) + "." +
         platform::base64UrlEncode(installerMAC(key, kPurposeSession, payload));
}

std::optional<SessionPayload> sessionPayload(std::string_view key, std::string_view cookieValue,
                                             const platform::Time& now) {
  // An empty key would still produce a MAC, one that anybody could compute.
  if (key.empty()) return std::nullopt;
  const auto dot = cookieValue.find('.');
  // Exactly one dot is allowed; the base64url alphabet has none, so the split is unambiguous.
  if (dot == std::string_view::npos || cookieValue.find('.', dot + 1) != std::string_view::npos)
    return std::nullopt;
  auto payload = platform::base64UrlDecode(cookieValue.substr(0, dot));
  auto mac = platform::base64UrlDecode(cookieValue.substr(dot + 1));
  if (!payload || !mac || payload->size() != kPayloadSize) return std::nullopt;
  // The MAC is compared before the expiry is read, so the bytes used below were signed with this
  // key.
  if (!platform::constantTimeEqual(*mac, installerMAC(key, kPurposeSession, *payload)))
    return std::nullopt;
  std::uint64_t u = 0;
  // The unsigned cast matters: a byte of 0x80 or more could otherwise sign-extend and overwrite
  // the higher bits.
  for (std::size_t i = 0; i < 8; ++i) u = (u << 8) | static_cast<unsigned char>((*payload)[i]);
  const auto expiry = static_cast<std::int64_t>(u);
  const std::int64_t nowUnix = now.unixSeconds();
  // With now at 1000, expiries 1001 to 44260 pass; 1000 itself has already ended.
  if (nowUnix >= expiry || expiry > nowUnix + kMaxSessionAheadSeconds) return std::nullopt;
  return SessionPayload{expiry, payload->substr(8)};
}

std::optional<std::int64_t> sessionExpiry(std::string_view key, std::string_view cookieValue,
                                          const platform::Time& now) {
  auto payload = sessionPayload(key, cookieValue, now);
  if (!payload) return std::nullopt;
  return payload->expiry;
}

bool renewalDue(std::int64_t expiryUnix, const platform::Time& now) {
  using namespace std::chrono_literals;
  // The added nanosecond makes the strict comparison include exactly six hours.
  return platform::Time::unix(expiryUnix).sub(now) <
         platform::Duration(6h) + platform::Duration(1ns);
}

std::string cleanInstallerDestination(std::string_view next) {
  const std::string_view v = platform::trimSpace(next);
  // Browsers may read a backslash as a slash, and a line break could end the redirect header
  // early.
  if (v.size() < 6 || !v.starts_with("/admin") ||
      v.find_first_of("\\\r\n") != std::string_view::npos)
    return "/install";
  // The closing slash is part of the prefix, so "/admin/apix" is kept as it is.
  if (v.starts_with("/admin/api/") || v == "/admin") return "/admin/";
  return std::string(v);
}

bool isConsoleDestination(std::string_view destination) {
  return destination.starts_with("/admin/");
}

bool validReleaseVersion(std::string_view version) {
  const auto a = version.find('.');
  if (a == std::string_view::npos) return false;
  const auto b = version.find('.', a + 1);
  if (b == std::string_view::npos) return false;
  // Each number must also be one the version order can compare: a part beyond 64 bits would
  // end the comparison there, so "99999999999999999999.0.0" would rank with "0.0.0" and a
  // later "1.0.1" be taken over it.
  return digits(version.substr(0, a)) && digits(version.substr(a + 1, b - a - 1)) &&
         digits(version.substr(b + 1)) && appupdate::parseVersion(version).size() == 3;
}

bool validReleaseFileName(std::string_view name) {
  // Prefix and suffix cannot overlap, so both removals stay in bounds. Only digits and dots can
  // remain between them, hence no path separator.
  if (!name.starts_with("halvo-") || !name.ends_with(".apk")) return false;
  name.remove_prefix(6);
  name.remove_suffix(4);
  return validReleaseVersion(name);
}

// Does no checking: the version must have passed validReleaseVersion before the name is joined to
// a directory.
std::string releaseFileName(std::string_view version) {
  return "halvo-" + std::string(version) + ".apk";
}

void preventDiscovery(platform::http::ResponseWriter& w) {
  auto& h = w.header();
  h.set("X-Robots-Tag", "noindex, nofollow, noarchive, nosnippet, noimageindex");
  h.set("Referrer-Policy", "no-referrer");
  h.set("X-Content-Type-Options", "nosniff");
}

bool requestIsHTTPS(const platform::http::Request& req) {
  return platform::http::asciiEqualFold(req.header().get("X-Forwarded-Proto"), "https");
}

bool arrivedInClear(const platform::http::Request& req,
                    const platform::IPNetworks& trustedProxies) {
  // The forwarded header is ignored from other peers, since they could write anything in it.
  if (!fromTrustedProxy(req, trustedProxies)) return true;
  return req.header().has("X-Forwarded-Proto") && !requestIsHTTPS(req);
}

bool httpsURL(std::string_view publicURL) {
  return platform::equalFoldASCII(publicURL.substr(0, 8), "https://");
}

namespace {

// Both cookies are set and expired through here. A browser replaces a cookie only when name and
// path match, so a changed path would leave the old one behind.
void setCookie(platform::http::ResponseWriter& w, std::string_view name, std::string value,
               std::string path, std::int64_t maxAge, bool secure) {
  platform::http::Cookie c;
  c.name = std::string(name);
  c.value = std::move(value);
  c.path = std::move(path);
  c.maxAge = maxAge;
  c.httpOnly = true;
  c.secure = secure;
  c.sameSite = platform::http::SameSite::kStrict;
  platform::http::setCookie(w, c);
}

}  // namespace

// Not the opposite of httpsURL: an empty address is neither.
bool plainHTTP(std::string_view publicURL) {
  return platform::equalFoldASCII(publicURL.substr(0, 7), "http://");
}

void setInstallerCookie(platform::http::ResponseWriter& w, std::string_view publicURL,
                        std::string value, std::int64_t maxAge) {
  setCookie(w, kInstallerCookie, std::move(value), "/", maxAge, !plainHTTP(publicURL));
}

void setAdminCookie(platform::http::ResponseWriter& w, const platform::http::Request& req,
                    std::string value, std::int64_t maxAge) {
  setCookie(w, kAdminCookie, std::move(value), "/admin", maxAge, requestIsHTTPS(req));
}

}  // namespace halvo::api::install
