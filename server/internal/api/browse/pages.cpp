// The per-viewer page cache of the browsing handlers, and the item-list document they answer.
#include "api/browse/browse.h"
#include "api/browse/browse_area.h"
#include "api/respond.h"
#include "cache/cache.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace browse {

// Serves browsing pages from a cache kept per viewer, and builds the items document around titles
// that are already JSON. serveObjectPage runs the whole path: it checks the id, lets
// writeCachedPage try to answer, and otherwise runs the caller's builder and hands the result to
// writeFreshPage, which stores the page before sending it. With no cache configured, reads count
// as misses and writes are skipped, so handlers need no branch for it. The items go in unchanged,
// so each must be valid JSON already; an empty list gives {"items":[]}.
std::string itemsDocument(const std::vector<std::string>& items) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject().key("items").beginArray();
  for (const auto& item : items) w.raw(item);
  w.endArray().endObject();
  return out;
}

}  // namespace browse

namespace {

void setCacheResult(platform::http::ResponseWriter& w, bool hit) {
  w.header().set("X-Halvo-Cache", hit ? "hit" : "miss");
}

}  // namespace

std::optional<std::string> BrowseArea::cachedPage(const Context& ctx,
                                                  const std::string& key) const {
  if (cache_ == nullptr) return std::nullopt;
  auto page = cache_->Get(ctx, key);
  if (!page) return std::nullopt;  // a miss and a Redis failure alike: fetch afresh
  return std::move(*page);
}

void BrowseArea::cachePage(const Context& ctx, const std::string& key, std::string_view page,
                           platform::Duration ttl, std::string_view failureMessage) const {
  if (cache_ == nullptr) return;
  if (auto st = cache_->Set(ctx, key, page, ttl); !st)
    gateway_.loggerFor(ctx).warn(failureMessage, {{"error", st.error()}});
}

bool BrowseArea::writeCachedPage(const Context& ctx, ResponseWriter& w,
                                 const std::string& key) const {
  // The caller stops on true and fetches on false, so without a page it is answerAbandoned's
  // result that decides whether the work goes on.
  if (cache_ == nullptr) return gateway_.answerAbandoned(ctx, w);
  // Shared with the cache's copy in memory, when it keeps one: written out without a copy.
  auto page = cache_->GetShared(ctx, key);
  if (!page) return gateway_.answerAbandoned(ctx, w);  // a miss and a Redis failure alike
  // The header has to be set before writeRaw sends the answer.
  setCacheResult(w, true);
  writeRaw(w, 200, std::move(*page));
  return true;
}

void BrowseArea::writeFreshPage(const Context& ctx, ResponseWriter& w, const std::string& key,
                                std::string_view page, platform::Duration ttl,
                                std::string_view failureMessage) const {
  // A failed cache write is only logged, so the viewer still gets the page.
  cachePage(ctx, key, page, ttl, failureMessage);
  setCacheResult(w, false);
  writeRaw(w, 200, page);
}

void BrowseArea::serveObjectPage(ResponseWriter& w, Request& req, const store::Session& session,
                                 std::string_view missingID, std::string_view pagePrefix,
                                 platform::Duration ttl, std::string_view cacheWriteFailed,
                                 const PageBuilder& build) {
  const std::string id(req.pathValue("id"));
  if (id.empty()) {
    writeError(w, 400, missingID);
    return;
  }
  const Context& ctx = req.ctx();
  // The viewer's id is part of the key because two viewers may see different documents for one id.
  const std::string key = cache::UserKey(session.EmbyUserID, std::string(pagePrefix) + id);
  if (writeCachedPage(ctx, w, key)) return;
  // An empty result means that build has already written its error answer, so nothing is added or
  // cached here.
  if (auto page = build(id)) writeFreshPage(ctx, w, key, *page, ttl, cacheWriteFailed);
}

}  // namespace halvo::api
