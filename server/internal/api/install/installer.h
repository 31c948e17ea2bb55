// The installer's credentials and the rules around them, apart from any request: the key
// derived from the release publish token, the one MAC built on it, the browser session cookie
// `halvo_installer`, download tokens, destinations after sign-in, and the release name
// patterns. Server's installer operations (api.h) apply these to requests; tests judge the
// rules here with a clock of their own.
//
// The key is 32 bytes: SHA-256 of a fixed 26-byte label (ending in a zero byte) followed by the
// release publish token. Changing the token changes the key, which signs every browser out,
// voids every download link and every console cookie at once. No token, no key: nothing is
// ever valid.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/ipnet.h"
#include "platform/core/timeutil.h"
#include "platform/http/types.h"

namespace halvo::api::install {

inline constexpr std::string_view kInstallerCookie = "halvo_installer";
inline constexpr std::string_view kAdminCookie = "halvo_admin";

// MAC purposes.
inline constexpr std::string_view kPurposeSession = "session";
inline constexpr std::string_view kPurposeRelease = "release";
inline constexpr std::string_view kPurposeAdmin = "admin";

// Session lifetimes: a console sign-in (and every renewal), any other sign-in.
inline constexpr std::int64_t kConsoleSessionSeconds = 43200;
inline constexpr std::int64_t kInstallerSessionSeconds = 1800;
// A session claiming an expiry further ahead than this was not made by this gateway's rules.
inline constexpr std::int64_t kMaxSessionAheadSeconds = 43260;
// How long a session's sign-out is kept: every cookie of a session signed out now has expired
// kMaxSessionAheadSeconds from now (none can be renewed after the sign-out); the hour beyond
// covers a gateway clock behind the database's.
inline constexpr std::int64_t kSignOutKeptSeconds = kMaxSessionAheadSeconds + 3600;
// A console session is renewed once this little (or less) is left.
inline constexpr std::int64_t kRenewWithinSeconds = 6 * 3600;
// Lifetime of the console cookie `halvo_admin` (3650 days).
inline constexpr std::int64_t kAdminCookieSeconds = 315360000;

// The installer key; empty when the token is empty.
std::string installerKey(std::string_view releasePublishToken);
// HMAC-SHA-256 under `key` over the purpose, one zero byte, then `data` (32 raw bytes).
std::string installerMAC(std::string_view key, std::string_view purpose, std::string_view data);

// The cookie value of a session ending at `expiryUnix`, with 16 random bytes:
// base64url(8-byte big-endian expiry ++ random) "." base64url(MAC "session" over those 24 bytes).
std::string sessionCookieValue(std::string_view key, std::int64_t expiryUnix,
                               std::string_view random16);
// What a valid session cookie value holds: its expiry and its id, the 16 random bytes, which a
// renewal carries over so that a sign-out can end every cookie of one sign-in at once.
struct SessionPayload {
  std::int64_t expiry = 0;
  std::string id;
};
// The payload of a valid session cookie value at `now`: signed by `key`, expiring after now and
// no later than now plus 12 hours and 1 minute. nullopt otherwise (also for an empty key).
std::optional<SessionPayload> sessionPayload(std::string_view key, std::string_view cookieValue,
                                             const platform::Time& now);
// The expiry of sessionPayload.
std::optional<std::int64_t> sessionExpiry(std::string_view key, std::string_view cookieValue,
                                          const platform::Time& now);
// Whether a session ending at `expiryUnix` is due for renewal at `now` (6 hours or less left).
bool renewalDue(std::int64_t expiryUnix, const platform::Time& now);

// The destination after a sign-in: console paths only ("/admin" and "/admin/api/..." become
// "/admin/"); anything else, outside addresses included, becomes "/install".
std::string cleanInstallerDestination(std::string_view next);
// A console destination: begins with "/admin/".
bool isConsoleDestination(std::string_view destination);

// `^\d+\.\d+\.\d+$` (ASCII digits, the whole text), each number within 64 bits (signed).
bool validReleaseVersion(std::string_view version);
// `^halvo-\d+\.\d+\.\d+\.apk$`.
bool validReleaseFileName(std::string_view name);
// "halvo-<version>.apk".
std::string releaseFileName(std::string_view version);

// The anti-indexing headers of every installer page, console answer and download.
void preventDiscovery(platform::http::ResponseWriter& w);

// Whether the request came over https as far as the gateway can tell: it terminates no TLS
// itself, so only X-Forwarded-Proto "https" (any case) from a proxy in front counts.
bool requestIsHTTPS(const platform::http::Request& req);
// Whether the request surely reached the gateway over plain http: straight from a peer that is
// no trusted proxy (the gateway itself serves no TLS), or through one whose X-Forwarded-Proto
// says something other than https. A trusted proxy that says nothing may be the https front.
bool arrivedInClear(const platform::http::Request& req, const platform::IPNetworks& trustedProxies);
// Whether `publicURL` is an https address (any letter case).
bool httpsURL(std::string_view publicURL);
// Whether the gateway's public address (HALVO_PUBLIC_URL) is plain http. A browser keeps a
// Secure cookie set over http only from localhost, so on a household's LAN address a Secure
// installer cookie never came back and the sign-in never held; over plain http the password
// crosses in clear anyway, so Secure there protected nothing.
bool plainHTTP(std::string_view publicURL);
// Sets halvo_installer: path "/", Max-Age `maxAge` (below 0: expire now), HttpOnly, SameSite
// Strict, and Secure unless `publicURL` is plain http (an https address, none or one without a
// scheme keeps it).
void setInstallerCookie(platform::http::ResponseWriter& w, std::string_view publicURL,
                        std::string value, std::int64_t maxAge);
// Sets halvo_admin: path "/admin", Max-Age `maxAge` (below 0: expire now), HttpOnly, SameSite
// Strict, Secure when requestIsHTTPS.
void setAdminCookie(platform::http::ResponseWriter& w, const platform::http::Request& req,
                    std::string value, std::int64_t maxAge);

}  // namespace halvo::api::install
