// Gateway tokens and what the session layer reads from a request: the bearer token, the app's
// capability list, and the Emby identity of a session.
//
// A gateway token is 32 random bytes in unpadded URL-safe base64 (43 characters), handed to
// the television once at sign-in; only its SHA-256 is kept (the store's key, and in hex the
// Redis key "sess:<hex>" of the session's copy).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"
#include "store/sessions.h"

namespace halvo::emby {
struct Credentials;
}

namespace halvo::api {

// The token of a request, first source that applies: an Authorization header beginning with
// exactly "Bearer " (the rest trimmed, even when nothing is left), else a non-empty
// X-Halvo-Token header (trimmed), else the first query parameter "t" (trimmed). "" when none.
std::string bearerToken(const platform::http::Request& req);

// The Redis key of the session copy of a token hash: "sess:" and the hash in lower-case hex.
std::string sessionKey(std::string_view tokenHash);

// A new gateway token from the secure random source.
std::string newToken();

// The 32-byte SHA-256 digest of the token.
std::string hashToken(std::string_view token);

// The most capabilities kept from one header, and the longest one.
inline constexpr std::size_t kMaxCapabilities = 64;
inline constexpr std::size_t kMaxCapabilityBytes = 64;

// X-Halvo-Capabilities read as a list: split at commas, each item trimmed and lower-cased,
// kept when 1 to 64 bytes long, not seen before and text the database can store (valid UTF-8
// without control characters), sorted by bytes; reading stops once kMaxCapabilities are kept.
// Never null: empty list.
std::vector<std::string> parseCapabilities(std::string_view raw);
// parseCapabilities of the request's first X-Halvo-Capabilities header.
std::vector<std::string> clientCapabilities(const platform::http::Request& req);

// Changes `session` in place with the request's announced version, protocol and capabilities
// (each when announced and different) and reports whether anything changed. Fills in the
// request's X-Halvo-Version and X-Halvo-Protocol headers from the session when the app sent
// none, so later readings of the request see the stored values.
bool mergeClientIdentity(platform::http::Request& req, store::Session& session);

// The Emby identity of calls made for the session's television: its Emby user id and token and
// its device id, name and app version.
emby::Credentials credentials(const store::Session& session);

// The heap a session's texts and capability list hold beyond the session itself (heapBytes
// of each text): what a copy of it adds to whatever holds one, a lane's row or a memo.
std::size_t sessionHeapBytes(const store::Session& session);

// The JSON text of a session's Redis copy, with `sealedToken` as "t":
// {"u","t","n","s","d"[,"dn"][,"v"][,"p"][,"c"]}, "c" the capability list when not empty.
std::string encodeCachedSession(const store::Session& session, std::string_view sealedToken);

}  // namespace halvo::api
