#include "cache/cache.h"

#include <chrono>

namespace halvo::cache {

using platform::Fail;
using platform::Ok;
using platform::Wrap;

namespace {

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

}  // namespace

Result<Cache> Cache::Open(std::string_view url) {
  auto options = platform::redis::parseURL(url);
  if (!options) return Wrap("cache: parse url", options.error());
  auto client = platform::redis::Client::create(std::move(*options));
  if (!client) return Wrap("cache: open", client.error());
  return Cache(std::move(*client));
}

Status Cache::Close() { return client_->close(); }

Result<std::string> Cache::Get(const Context& ctx, std::string_view key) {
  auto v = client_->get(ctx, key);
  if (!v && v.error().is(platform::redis::ErrNil)) return Fail(ErrMiss);
  return v;
}

platform::redis::Expiry expiryFor(platform::Duration lifetime) {
  using namespace std::chrono;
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
  return client_->set(ctx, key, value, expiryFor(lifetime));
}

Status Cache::Delete(const Context& ctx, std::span<const std::string> keys) {
  if (keys.empty()) return Ok();
  auto n = client_->del(ctx, keys);
  if (!n) return Fail(n.error());
  return Ok();
}

Status Cache::InvalidateUser(const Context& ctx, std::string_view userId) {
  const std::string pattern = "u:" + escapeGlob(userId) + ":*";
  uint64_t cursor = 0;
  do {
    auto page = client_->scan(ctx, cursor, pattern, kScanCount);
    if (!page) return Fail(page.error());
    if (!page->keys.empty()) {
      if (auto n = client_->del(ctx, page->keys); !n) return Fail(n.error());
    }
    cursor = page->cursor;
  } while (cursor != 0);
  return Ok();
}

Status Cache::Ping(const Context& ctx) { return client_->ping(ctx); }

std::string SessionKey(std::string_view tokenHashHex) {
  return "sess:" + std::string(tokenHashHex);
}

std::string UserKey(std::string_view userId, std::string_view view) {
  std::string key = "u:";
  key.append(userId).append(":").append(view);
  return key;
}

std::string RecommendationsKey(std::string_view userId) {
  return "r:" + std::string(userId) + ":rows:v3";
}

}  // namespace halvo::cache
