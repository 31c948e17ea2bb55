// The genre page and the library page (all films or all series), one page at a time.
#include "api/browse/genres.h"

#include <fmt/format.h>

#include <limits>

#include "api/browse/browse.h"
#include "api/browse/browse_area.h"
#include "api/logcontext.h"
#include "api/personal/ratings_area.h"
#include "api/query_params.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// Used when the request names no usable limit. The limit in force is part of the cache key and is
// repeated in the answer, so changing this also changes which cached pages a plain request finds.
constexpr std::int64_t kDefaultBrowseLimit = 48;
constexpr std::int64_t kMaxBrowseLimit = 100;

}  // namespace

namespace browse {

// Trimming comes before the empty test, so "  " counts as no type, and " SERIES " becomes "series"
// and matches. A list such as "movie,series" is refused: both types are had only by leaving the
// type out.
std::optional<std::string> genreItemType(std::string_view raw) {
  const std::string type = platform::toLower(platform::trimSpace(raw));
  if (type.empty()) return "Movie,Series";
  if (type == "movie") return "Movie";
  if (type == "series") return "Series";
  return std::nullopt;
}

// A number too large for 64 bits fails to parse and so gives 0, while one that parses but passes
// kMaxOffset is lowered to it: 99999999999999999999 gives 0, 2147483648 gives 2147483647.
std::int64_t queryOffset(const platform::http::Request& req) {
  auto n = platform::parseInt64(req.query().get("offset"));
  if (!n || *n < 0) return 0;
  return std::min<std::int64_t>(*n, kMaxOffset);
}

std::int64_t pageTotal(std::int64_t reported, std::int64_t offset, std::size_t items,
                       std::int64_t limit) {
  // A count of 0 is taken as "not known", not as "no titles". With limit 48, a full page at offset
  // 96 gives 96 + 48 + 1 = 145, and an empty page there gives 96, which ends the paging.
  if (reported > 0) return reported;
  const auto n = static_cast<std::int64_t>(items);
  return offset + n + (n >= limit ? 1 : 0);
}

}  // namespace browse

void BrowseArea::handleGenreItems(ResponseWriter& w, Request& req, store::Session session) {
  // A genre no title can carry (a NUL, bytes that are not UTF-8) would reach Emby and the cache
  // key as sent: it is a missing genre, as such a value is on every route that reads one.
  const std::string genre = pathID(req, "genre");
  // This must stay ahead of handleBrowseItems, which tests no genre itself and sends the one it is
  // given as the Genres filter.
  if (genre.empty()) {
    writeError(w, 400, "a genre is required");
    return;
  }
  handleBrowseItems(w, req, session, genre, false);
}

void BrowseArea::handleLibraryItems(ResponseWriter& w, Request& req, store::Session session) {
  // The flag, not the empty genre, is what selects the library page: it forbids the mixed type,
  // leaves out the Genres filter and picks the "all" key.
  handleBrowseItems(w, req, session, {}, true);
}

void BrowseArea::handleBrowseItems(ResponseWriter& w, Request& req, const store::Session& session,
                                   std::string_view genre, bool library) {
  const Context& ctx = req.ctx();
  const std::int64_t limit = queryInt(req, "limit", kDefaultBrowseLimit, kMaxBrowseLimit);
  const std::int64_t offset = browse::queryOffset(req);
  const auto type = browse::genreItemType(req.query().get("type"));
  // The library page always names one type; only a genre page may mix both.
  if (!type || (library && *type == "Movie,Series")) {
    writeError(w, 400, "type must be Movie or Series");
    return;
  }
  // The key holds every request value that shapes the page, after normalising, so "MOVIE" and "
  // movie " share an entry. The "genre:" prefix keeps a genre named "all" apart from the library:
  // "browse:Movie:genre:all:0:48" against "browse:Movie:all:0:48".
  const std::string key = cache::UserKey(
      session.EmbyUserID,
      fmt::format("browse:{}:{}:{}:{}", *type,
                  library ? std::string("all") : fmt::format("genre:{}", genre), offset, limit));
  if (writeCachedPage(ctx, w, key)) return;

  platform::http::Values query;
  query.set("IncludeItemTypes", *type);
  query.set("Recursive", "true");
  if (!library) query.set("Genres", std::string(genre));
  query.set("StartIndex", std::to_string(offset));
  query.set("Limit", std::to_string(limit));
  // SortName settles the order of titles that share a premiere date.
  query.set("SortBy", "PremiereDate,SortName");
  query.set("SortOrder", "Descending");
  query.set("Fields", std::string(browse::kListFields));
  query.set("ImageTypeLimit", "1");
  query.set("EnableImages", "true");
  query.set("EnableImageTypes", "Backdrop,Primary,Logo");
  // pageTotal prefers this count and falls back to its own estimate only when the count is not
  // above 0.
  query.set("EnableTotalRecordCount", "true");
  query.set("EnableUserData", "true");
  auto found = emby_->Items(ctx, credentials(session), query);
  if (!found) {
    gateway_.writeUpstreamError(ctx, w, found.error(), "could not browse genre");
    return;
  }
  std::vector<std::string>& items = found->Items;
  // The ratings have to be in the items before the page is written, because the page is cached as
  // finished text and later hits repeat it unchanged.
  ratings_.decorateItemRatings(ctx, {&items});
  const std::int64_t total =
      browse::pageTotal(found->TotalRecordCount, offset, items.size(), limit);

  const auto log = gateway_.loggerFor(ctx);
  // Only the first page is logged at info; scrolling further logs at debug, so one visit does not
  // fill the log.
  if (offset == 0) {
    if (library)
      log.info("library browsed", {{"type", *type}, {"results", items.size()}, {"total", total}});
    else
      log.info("genre browsed", {{"genre", genre}, {"results", items.size()}, {"total", total}});
  } else if (library) {
    log.debug("library page", {{"type", *type}, {"offset", offset}, {"results", items.size()}});
  } else {
    log.debug("genre page", {{"genre", genre}, {"offset", offset}, {"results", items.size()}});
  }

  std::string page;
  json::Writer jw(page);
  jw.beginObject().key("genre").string(genre).key("items").beginArray();
  // The items are JSON texts already and go in as they are; writing them as strings would quote
  // them a second time.
  for (const auto& item : items) jw.raw(item);
  jw.endArray();
  jw.key("offset").int64(offset).key("limit").int64(limit).key("total").int64(total);
  jw.endObject();
  writeFreshPage(ctx, w, key, page, cfg_.SearchTTL, "genre cache write failed");
}

}  // namespace halvo::api
