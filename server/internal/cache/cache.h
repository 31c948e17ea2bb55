// The gateway's one Redis wrapper: a handful of operations on opaque byte values, and the key
// scheme of gateway sessions and per-user pages, so that one call can clear every page of a
// user.
//
// Keys (texts joined exactly as shown; user ids are inserted unchanged):
//   "sess:" + lower-case hex SHA-256 of the gateway token   SessionKey
//   "u:" + user id + ":" + view                              UserKey (InvalidateUser clears)
//   "r:" + user id + ":rows:v3"                              RecommendationsKey
// Every other key is named by the subsystem that writes it.
//
// One Cache is shared by every thread; all operations may run at once. Each takes a Context
// and ends its command when the context ends. Errors of the Redis client are returned
// unchanged (they never quote the URL or its password).
#pragma once

#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/redis/redis.h"

namespace halvo::cache {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// Get of a key that does not exist.
inline const Error ErrMiss = Error::sentinel("cache: miss");

class Cache {
 public:
  // Parses the URL ("redis://", "rediss://" for TLS, "unix://" for a socket; see
  // platform::redis::parseURL) and builds the client with its default pool and time limits.
  // Connects nothing: the first command does. Errors: "cache: parse url: <cause>" for a URL
  // that does not parse, "cache: open: <cause>" when the client cannot be set up (an unusable
  // TLS trust store).
  static Result<Cache> Open(std::string_view url);

  Cache(Cache&&) noexcept = default;
  Cache& operator=(Cache&&) noexcept = default;

  // Closes the client and its connections; later calls fail.
  Status Close();

  // The stored bytes; ErrMiss when the key does not exist.
  Result<std::string> Get(const Context& ctx, std::string_view key);

  // One SET. A lifetime of whole seconds is sent as EX; any other positive lifetime as PX in
  // milliseconds (a fraction of a millisecond dropped, but never below 1 ms); zero or less
  // stores the value without expiry.
  Status Set(const Context& ctx, std::string_view key, std::string_view value,
             platform::Duration lifetime);

  // One DEL of all the keys; none sends nothing. Missing keys are no error.
  Status Delete(const Context& ctx, std::span<const std::string> keys);
  Status Delete(const Context& ctx, std::initializer_list<std::string> keys) {
    return Delete(ctx, std::span<const std::string>(keys.begin(), keys.size()));
  }

  // Removes every key matching "u:" + user id + ":*" by walking SCAN (COUNT 200) and deleting
  // each page with one DEL, never fetching the whole key space at once. Glob characters in the
  // user id (* ? [ ] \) are escaped, so the pattern never reaches another user's keys. Not
  // atomic: the first failing SCAN or DEL is returned and what was deleted stays deleted.
  Status InvalidateUser(const Context& ctx, std::string_view userId);

  // One PING.
  Status Ping(const Context& ctx);

 private:
  explicit Cache(std::unique_ptr<platform::redis::Client> client) : client_(std::move(client)) {}
  std::unique_ptr<platform::redis::Client> client_;
};

// "sess:" + the hexadecimal token hash.
std::string SessionKey(std::string_view tokenHashHex);
// "u:<userId>:<view>".
std::string UserKey(std::string_view userId, std::string_view view);
// "r:<userId>:rows:v3".
std::string RecommendationsKey(std::string_view userId);

// How Set sends a lifetime (exposed for tests).
platform::redis::Expiry expiryFor(platform::Duration lifetime);

}  // namespace halvo::cache
