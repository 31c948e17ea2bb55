// The screensaver list: titles with a backdrop, asked of Emby once per viewer and limit while
// the cache lasts, and shuffled afresh for every answer.
#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "api/browse/browse.h"
#include "api/browse/browse_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

constexpr std::int64_t kDefaultScreensaverLimit = 200;
constexpr std::int64_t kMaxScreensaverLimit = 400;

// The stored list when it is a JSON array (an empty one too); nullopt otherwise.
std::optional<std::vector<std::string>> decodeItemList(std::string bytes) {
  auto doc = json::parse(std::move(bytes));
  if (!doc || !doc->root().isArray()) return std::nullopt;
  std::vector<std::string> items;
  items.reserve(doc->root().size());
  for (json::Value v : doc->root().elements()) items.emplace_back(v.raw());
  return items;
}

std::string encodeItemList(const std::vector<std::string>& items) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const auto& item : items) w.raw(item);
  w.endArray();
  return out;
}

// Each request thread shuffles with a generator of its own, seeded once from the system.
std::mt19937_64& shuffleSource() {
  thread_local std::mt19937_64 source{std::random_device{}()};
  return source;
}

}  // namespace

void BrowseArea::handleScreensaver(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::int64_t limit = queryInt(req, "limit", kDefaultScreensaverLimit, kMaxScreensaverLimit);
  const std::string key = cache::UserKey(session.EmbyUserID, fmt::format("screensaver:{}", limit));

  std::optional<std::vector<std::string>> items;
  if (auto stored = cachedPage(ctx, key)) items = decodeItemList(std::move(*stored));
  if (!items) {
    platform::http::Values query;
    query.set("IncludeItemTypes", "Movie,Series");
    query.set("Recursive", "true");
    query.set("Filters", "HasBackdrop");
    query.set("Limit", std::to_string(limit));
    query.set("SortBy", "Random");
    query.set("Fields",
              "Overview,Taglines,Genres,ProductionYear,CommunityRating,Studios,OfficialRating,"
              "RunTimeTicks");
    query.set("ImageTypeLimit", "1");
    query.set("EnableImageTypes", "Backdrop,Logo");
    query.set("EnableUserData", "true");
    auto found = emby_->Items(ctx, credentials(session), query);
    if (!found) {
      gateway_.writeUpstreamError(ctx, w, found.error(), "could not load screensaver items");
      return;
    }
    items = std::move(found->Items);
    // Kept in Emby's order; the shuffle below belongs to one answer only.
    if (cache_ != nullptr) (void)cache_->Set(ctx, key, encodeItemList(*items), cfg_.ScreensaverTTL);
  }

  std::shuffle(items->begin(), items->end(), shuffleSource());
  writeRaw(w, 200, browse::itemsDocument(*items));
}

}  // namespace halvo::api
