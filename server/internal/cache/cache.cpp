/*
 * Puts the in-process copies in front of the Redis client and keeps the two consistent. Open wires
 * the client, the copies and the invalidation listener together; reads then pass through GetHeld,
 * which answers from a copy only while the listener is current and otherwise asks Redis, filling a
 * copy where it may. Writes go to Redis first and drop the local copies afterwards, even when the
 * command failed. The listener's handlers and the readers share one LocalCache, whose generation
 * and fill tickets settle races between a read and an invalidation.
 */
#include "cache/cache.h"

#include <atomic>
#include <chrono>
#include <set>

namespace halvo::cache {

using platform::Fail;
using platform::Ok;
using platform::Wrap;

namespace {

// SCAN takes COUNT as a hint for the work per call, so a page may hold more or fewer keys than
// this.
constexpr int64_t kScanCount = 200;

// A user id as a literal inside a SCAN MATCH pattern: glob characters escaped, so that an id
// such as "*" matches only itself rather than every user's pages.
std::string escapeGlob(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Open gives the listener the same prefix list. A key kept here but not tracked there would never
// be announced as changed, and its copy would go stale.
bool kept(std::string_view key) {
  for (std::string_view p : kLocalPrefixes)
    if (key.starts_with(p)) return true;
  return false;
}

}  // namespace

Result<Cache> Cache::Open(std::string_view url, Options options) {
  auto parsed = platform::redis::parseURL(url);
  if (!parsed) return Wrap("cache: parse url", parsed.error());
  // The limits from the caller's options replace those of the parsed URL, and the listener later
  // gets these same options.
  platform::redis::Options redisOptions = *parsed;
  redisOptions.callTimeout = options.callTimeout;
  redisOptions.breakAfterTimeouts = options.breakAfterTimeouts;
  redisOptions.breakFor = options.breakFor;
  auto client = platform::redis::Client::create(redisOptions);
  if (!client) return Wrap("cache: open", client.error());
  Cache c;
  c.client_ = std::move(*client);
  // Without a budget local_, listener_ and startListener_ all stay empty, which is why the other
  // methods test them before use.
  if (options.localBytes == 0) return c;

  c.local_ = std::make_shared<LocalCache>(options.localBytes);
  platform::redis::InvalidationListener::Handlers handlers;
  // The handlers hold the LocalCache itself rather than the Cache, since the Cache is moved out of
  // Open and its address changes.
  handlers.invalidated = [local = c.local_](const std::vector<std::string>& keys) {
    local->erase(keys, true);
  };
  handlers.lost = [local = c.local_] { local->flush(); };
  // Logged once per change of state, not at every attempt while Redis is away.
  handlers.note = [log = options.log, down = std::make_shared<std::atomic<bool>>(false)](
                      const std::string& what) {
    // exchange returns the previous state, so two failures in a row give one warning, and the
    // first "up" after the start logs nothing.
    if (what == "up") {
      if (down->exchange(false)) log.info("redis invalidation connection back");
    } else if (!down->exchange(true)) {
      log.warn("redis invalidation connection lost; local copies unused",
               {{"error", std::string_view(what)}});
    }
  };
  std::vector<std::string> prefixes(std::begin(kLocalPrefixes), std::end(kLocalPrefixes));
  c.startListener_ = [redisOptions = std::move(redisOptions), prefixes = std::move(prefixes),
                      handlers = std::move(handlers), tracking = options.tracking] {
    return std::make_unique<platform::redis::InvalidationListener>(redisOptions, prefixes, handlers,
                                                                   tracking);
  };
  if (!options.deferTracking) c.StartTracking();
  return c;
}

void Cache::StartTracking() {
  if (listener_ || !startListener_) return;
  listener_ = startListener_();
  // Makes later calls do nothing, even after Close has reset listener_, and releases the captured
  // options and handlers.
  startListener_ = nullptr;
}

Status Cache::Close() {
  // With the listener gone GetHeld finds no current connection and goes to the closed client, so
  // no copy is served after this.
  listener_.reset();
  if (local_) local_->flush();
  return client_->close();
}

Result<Held> Cache::GetHeld(const Context& ctx, std::string_view key) {
  if (local_ && kept(key)) {
    // The generation is read before the listener is asked, so a loss noticed in between makes
    // the fill below keep nothing.
    const uint64_t generation = local_->generation();
    // Taken before the request, so a copy never outlasts its key: if Redis reports 5000 ms left 20
    // ms after this instant, the copy ends at now + 5000 ms, 20 ms before the key does.
    const auto now = platform::Clock::now();
    if (!listener_ || !listener_->current(now)) {
      local_->countMiss();
    } else if (Held held = local_->findHeld(key, now); held.value != nullptr) {
      // A ticket of zero means no fill was granted; the plain read at the end then answers and
      // keeps nothing.
      return held;
    } else if (const uint64_t ticket = local_->beginFill(key)) {
      auto got = client_->getWithTTL(ctx, key);
      if (!got) {
        // A granted ticket ends in either abandonFill or completeFill, so a failed read must give
        // it back here.
        local_->abandonFill(key, ticket);
        if (got.error().is(platform::redis::ErrNil)) return Fail(ErrMiss);
        return Fail(got.error());
      }
      auto value = std::make_shared<const std::string>(std::move(got->value));
      std::optional<platform::Clock::time_point> expires;
      if (got->ttl) expires = now + *got->ttl;
      // The caller gets the value whether or not it was kept as a copy.
      local_->completeFill(key, ticket, generation, value, expires);
      return Held{.value = std::move(value)};
    }
  }
  // Reached without local copies, for keys outside the kept prefixes, while the listener is not
  // current, or without a fill ticket.
  auto v = client_->get(ctx, key);
  if (!v) {
    if (v.error().is(platform::redis::ErrNil)) return Fail(ErrMiss);
    return Fail(v.error());
  }
  return Held{.value = std::make_shared<const std::string>(std::move(*v))};
}

Result<std::shared_ptr<const std::string>> Cache::GetShared(const Context& ctx,
                                                            std::string_view key) {
  auto held = GetHeld(ctx, key);
  if (!held) return Fail(held.error());
  return std::move(held->value);
}

void Cache::Remember(std::string_view key, const std::shared_ptr<const std::string>& value,
                     std::shared_ptr<const Memo> memo) {
  if (local_ && kept(key)) (void)local_->remember(key, value, std::move(memo));
}

Result<std::string> Cache::Get(const Context& ctx, std::string_view key) {
  // Keys that are never kept take the client's string directly, without the detour through a
  // shared pointer.
  if (!local_ || !kept(key)) {
    auto v = client_->get(ctx, key);
    if (!v && v.error().is(platform::redis::ErrNil)) return Fail(ErrMiss);
    return v;
  }
  auto v = GetShared(ctx, key);
  if (!v) return Fail(v.error());
  // Copied, not moved: the bytes are const and may be shared with the in-process copy and other
  // readers.
  return std::string(**v);
}

platform::redis::Expiry expiryFor(platform::Duration lifetime) {
  using namespace std::chrono;
  // Must come before the whole-second test: 0 s and -5 s also divide evenly and would be sent as 0
  // or -5 seconds.
  if (lifetime <= platform::Duration::zero()) return platform::redis::Expiry::none();
  if (lifetime % seconds(1) == platform::Duration::zero()) {
    return platform::redis::Expiry::seconds(duration_cast<seconds>(lifetime).count());
  }
  // Redis takes no unit below a millisecond; a shorter positive lifetime still expires.
  return platform::redis::Expiry::milliseconds(
      std::max<int64_t>(1, duration_cast<milliseconds>(lifetime).count()));
}

Status Cache::Set(const Context& ctx, std::string_view key, std::string_view value,
                  platform::Duration lifetime) {
  auto st = client_->set(ctx, key, value, expiryFor(lifetime));
  // After the write (whatever came of it): a read that raced with it cannot keep the old value.
  if (local_) local_->erase(key, false);
  return st;
}

Status Cache::Delete(const Context& ctx, std::span<const std::string> keys) {
  if (keys.empty()) return Ok();
  auto n = client_->del(ctx, keys);
  // Runs before the error check, because a DEL whose reply was lost may still have removed the
  // keys.
  if (local_) local_->erase(keys, false);
  if (!n) return Fail(n.error());
  return Ok();
}

Status Cache::InvalidateUser(const Context& ctx, std::string_view userId) {
  // Only the id is escaped; the last star stays a wildcard. The id "a*" gives u:a\*:* as the
  // pattern.
  const std::string pattern = "u:" + escapeGlob(userId) + ":*";
  Status result = Ok();
  uint64_t cursor = 0;
  do {
    auto page = client_->scan(ctx, cursor, pattern, kScanCount);
    if (!page) {
      result = Fail(page.error());
      // Leaves the loop instead of returning, so the local copies are still dropped below.
      break;
    }
    // SCAN may return an empty page with a nonzero cursor. DEL needs at least one key, so such a
    // page is passed over and the walk goes on.
    if (!page->keys.empty()) {
      if (auto n = client_->del(ctx, page->keys); !n) {
        result = Fail(n.error());
        break;
      }
    }
    cursor = page->cursor;
  } while (cursor != 0);
  // The id goes in unescaped here, since this is a literal prefix and not a glob pattern.
  if (local_) local_->erasePrefix("u:" + std::string(userId) + ":");
  return result;
}

Result<std::vector<Cache::ScannedKey>> Cache::Scan(const Context& ctx, std::string_view prefix,
                                                   std::string_view suffix) {
  const std::string pattern = escapeGlob(prefix) + "*" + escapeGlob(suffix);
  std::set<std::string> found;  // SCAN may give a key more than once
  uint64_t cursor = 0;
  do {
    auto page = client_->scan(ctx, cursor, pattern, kScanCount);
    if (!page) return Fail(page.error());
    found.insert(page->keys.begin(), page->keys.end());
    cursor = page->cursor;
  } while (cursor != 0);

  // The set is sorted, so the result comes out in key order.
  std::vector<ScannedKey> out;
  out.reserve(found.size());
  for (const std::string& key : found) {
    auto ttl = client_->command(ctx, {"PTTL", key});
    if (!ttl) return Fail(ttl.error());
    if (ttl->type != platform::redis::Reply::Type::kInteger)
      return Fail("cache: PTTL: unexpected reply");
    // -2: deleted since the walk; -1: no lifetime.
    if (ttl->integer == -2) continue;
    ScannedKey k{key, std::nullopt};
    // Zero counts as a lifetime, with under a millisecond left; -1 leaves the field empty.
    if (ttl->integer >= 0) k.left = std::chrono::milliseconds(ttl->integer);
    out.push_back(std::move(k));
  }
  return out;
}

Status Cache::Ping(const Context& ctx) { return client_->ping(ctx); }

LocalStats Cache::localStats() const { return local_ ? local_->stats() : LocalStats{}; }

bool Cache::localCurrent() const {
  return listener_ && listener_->current(platform::Clock::now());
}

uint64_t Cache::invalidationConnections() const {
  return listener_ ? listener_->connections() : 0;
}

std::string InstallerSignOutKey(std::string_view sessionIdHex) {
  std::string key;
  key.reserve(kInstallerSignOutPrefix.size() + sessionIdHex.size() +
              kInstallerSignOutSuffix.size());
  key.append(kInstallerSignOutPrefix).append(sessionIdHex).append(kInstallerSignOutSuffix);
  return key;
}

std::string SessionKey(std::string_view tokenHashHex) {
  std::string key;
  // 5 is the length of "sess:".
  key.reserve(5 + tokenHashHex.size());
  key.append("sess:").append(tokenHashHex);
  return key;
}

std::string UserKey(std::string_view userId, std::string_view view) {
  std::string key = "u:";
  key.append(userId).append(":").append(view);
  return key;
}

std::string RecommendationsKey(std::string_view userId) {
  // "r:" is not a kept prefix and InvalidateUser does not match it, so these rows are read from
  // Redis each time and outlive a clearing of the user's pages.
  return "r:" + std::string(userId) + ":rows:v3";
}

}  // namespace halvo::cache
