// The gateway's one Redis wrapper: a handful of operations on opaque byte values, and the key
// scheme of gateway sessions and per-user pages, so that one call can clear every page of a
// user.
//
// Keys (texts joined exactly as shown; user ids are inserted unchanged):
//   "sess:" + lower-case hex SHA-256 of the gateway token   SessionKey
//   "u:" + user id + ":" + view                              UserKey (InvalidateUser clears)
//   "r:" + user id + ":rows:v3"                              RecommendationsKey
//   "installer:signout:" + lower-case hex session id + ":v1" InstallerSignOutKey
// Every other key is named by the subsystem that writes it.
//
// One Cache is shared by every thread; all operations may run at once. Each takes a Context
// and ends its command when the context ends. Errors of the Redis client are returned
// unchanged (they never quote the URL or its password).
//
// Redis is a cache here, so a Redis that stops answering must not hold requests: each call
// ends after Options::callTimeout, and after a few calls in a row have timed out the cache is
// given up on for a moment (calls fail at once, then one probe at a time until Redis answers;
// platform/redis/redis.h). Callers treat those failures like any other cache failure.
//
// With Options::localBytes above 0 the values of session and page keys ("sess:", "u:") are
// also kept in memory: Redis announces every change to those keys on a connection of its own
// (CLIENT TRACKING, platform/redis/tracking.h), and a changed, deleted or expired key's copy is
// dropped the moment the announcement arrives, whichever process changed it. A copy is served
// only while that connection is known to be current; when it breaks, every copy is dropped and
// Get reads Redis until tracking is back. This process's own Set, Delete and InvalidateUser drop
// their keys' copies before they return, so it always reads its own writes.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cache/local.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/redis/redis.h"
#include "platform/redis/tracking.h"

namespace halvo::cache {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// Get of a key that does not exist.
inline const Error ErrMiss = Error::sentinel("cache: miss");

// The keys whose values may be kept in memory.
inline constexpr std::string_view kLocalPrefixes[] = {"sess:", "u:"};

// How much memory the in-process copies may take when the setting says nothing.
inline constexpr size_t kDefaultLocalBytes = size_t{64} << 20;

struct Options {
  // The in-process copies' budget in bytes; 0 keeps none.
  size_t localBytes = 0;
  // The most one Redis call may take; a frozen Redis costs a caller no more than this.
  std::chrono::milliseconds callTimeout{250};
  // Calls timed out in a row before Redis is given up on, and for how long each time.
  int breakAfterTimeouts = 3;
  std::chrono::milliseconds breakFor{1000};
  // Where the invalidation connection's losses and returns are logged.
  logging::Logger log;
  // The invalidation connection's heartbeat and time limits.
  platform::redis::InvalidationListener::Settings tracking;
  // With local copies, the invalidation connection waits for StartTracking instead of dialing
  // at Open: the start asks Redis first, so that a Redis it cannot reach is said once, by the
  // start's fatal line, and not before it as a lost connection.
  bool deferTracking = false;
};

class Cache {
 public:
  // Parses the URL ("redis://", "rediss://" for TLS, "unix://" for a socket; see
  // platform::redis::parseURL) and builds the client with its default pool and time limits,
  // bounded as `options` says. Connects nothing for commands (the first command does); with
  // local copies, the invalidation connection starts dialing at once. Errors: "cache: parse
  // url: <cause>" for a URL that does not parse, "cache: open: <cause>" when the client cannot
  // be set up (an unusable TLS trust store).
  static Result<Cache> Open(std::string_view url, Options options = {});

  // Starts the invalidation connection that Open left for later (Options::deferTracking);
  // nothing when there is none or it runs already. No copy is served before it is current.
  // Called before the cache is shared between threads.
  void StartTracking();

  Cache(Cache&&) noexcept = default;
  Cache& operator=(Cache&&) noexcept = default;

  // Closes the client and its connections; later calls fail.
  Status Close();

  // The stored bytes; ErrMiss when the key does not exist.
  Result<std::string> Get(const Context& ctx, std::string_view key);
  // The same, shared with the in-process copy rather than copied (a large page is then
  // written out from the copy itself).
  Result<std::shared_ptr<const std::string>> GetShared(const Context& ctx, std::string_view key);
  // GetShared's bytes with the memo Remember kept with that copy (none when the bytes did not
  // come from a copy, or nothing was remembered yet).
  Result<Held> GetHeld(const Context& ctx, std::string_view key);
  // Keeps `memo` (what the caller made of `value`) with the in-process copy of `key` while
  // `value` is that copy: it goes when the copy goes, for whatever reason, so a memo never
  // outlives the bytes it was made from. Nothing is kept when `value` was not read from a copy
  // or the copy has changed since.
  void Remember(std::string_view key, const std::shared_ptr<const std::string>& value,
                std::shared_ptr<const Memo> memo);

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

  // A key Scan found, and the time it has left (nullopt: it has no lifetime).
  struct ScannedKey {
    std::string key;
    std::optional<std::chrono::milliseconds> left;
  };
  // Every key beginning with `prefix` and ending with `suffix` (glob characters in both
  // escaped), each once, with its remaining lifetime: a SCAN walk (COUNT 200) and one PTTL per
  // key found; a key gone in between is left out. For the few keys of a small family, read at
  // start: the walk visits the whole key space. The first failing call's error.
  Result<std::vector<ScannedKey>> Scan(const Context& ctx, std::string_view prefix,
                                       std::string_view suffix);

  // One PING.
  Status Ping(const Context& ctx);

  // What the in-process copies did (all zero without them).
  LocalStats localStats() const;
  // Whether copies may be served now (false without them); and how many times the
  // invalidation connection has come up (tests wait on these).
  bool localCurrent() const;
  uint64_t invalidationConnections() const;

 private:
  Cache() = default;
  std::unique_ptr<platform::redis::Client> client_;
  // Shared with the listener's handlers, which must never outlive it.
  std::shared_ptr<LocalCache> local_;
  std::unique_ptr<platform::redis::InvalidationListener> listener_;
  // What StartTracking starts the listener with, until it does.
  std::function<std::unique_ptr<platform::redis::InvalidationListener>()> startListener_;
};

// "sess:" + the hexadecimal token hash.
std::string SessionKey(std::string_view tokenHashHex);
// "u:<userId>:<view>".
std::string UserKey(std::string_view userId, std::string_view view);
// "r:<userId>:rows:v3".
std::string RecommendationsKey(std::string_view userId);

// "installer:signout:<sessionIdHex>:v1": an installer session's sign-out that the store has not
// taken yet, living no longer than any cookie of that session could (api/install).
inline constexpr std::string_view kInstallerSignOutPrefix = "installer:signout:";
inline constexpr std::string_view kInstallerSignOutSuffix = ":v1";
std::string InstallerSignOutKey(std::string_view sessionIdHex);

// How Set sends a lifetime (exposed for tests).
platform::redis::Expiry expiryFor(platform::Duration lifetime);

}  // namespace halvo::cache
