// The item page: details, a series' episodes, the local trailer, and the viewer's favourite,
// watched and hide-from-resume flags.
#include "api/browse/browse.h"
#include "api/browse/browse_area.h"
#include "api/personal/personal_area.h"
#include "api/personal/ratings_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The fields handleItem asks Emby for. Its pages are cached under "item:v5:", so after a change
// here pages stored earlier keep the old fields until they leave the cache, unless that prefix
// changes too.
constexpr std::string_view kItemFields =
    "Overview,Genres,MediaStreams,People,ProductionYear,OfficialRating,CommunityRating,"
    "RunTimeTicks,SeriesId,SeriesName,Status,ParentIndexNumber,IndexNumber,"
    "PrimaryImageAspectRatio,CollectionName";
// Body limit in bytes for the favourite and watched routes.
constexpr std::uint64_t kFlagBodyLimit = 4096;
// Searched texts that may wait for the viewers' histories.
constexpr std::size_t kSearchLaneLimit = 4096;
// 4 << 20 is 4194304 bytes, measured by the size function given to searches_. Spread over the 4096
// rows allowed, that is 1024 bytes a row.
constexpr std::size_t kSearchLaneBytes = std::size_t{4} << 20;

// The body of the favourite and watched routes; an absent value counts as false.
struct FlagRequest {
  // Stays false when the body is {} or null, so such a request clears the flag.
  bool value = false;
};

// The pointer is never read; its type only selects this overload. The binding is a local static,
// built once on the first call, which the language makes thread-safe.
const json::Binding<FlagRequest>& jsonBinding(const FlagRequest*) {
  static const auto b =
      json::Binding<FlagRequest>("api.flagRequest").field("value", &FlagRequest::value);
  return b;
}

}  // namespace

// cache may be null, which afterFlagChange checks for, while emby is used without a check by the
// handlers below. The destructor still calls the gateway, so the gateway has to outlive this
// object.
BrowseArea::BrowseArea(Gateway& gateway, emby::Client* emby, store::Store* store,
                       cache::Cache* cache, recommend::Engine* recommender, sonarr::Client* sonarr,
                       radarr::Client* radarr, ShowsArea& shows, RatingsArea& ratings,
                       PersonalArea& personal)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      log_(gateway.log()),
      emby_(emby),
      store_(store),
      cache_(cache),
      recommender_(recommender),
      sonarr_(sonarr),
      radarr_(radarr),
      shows_(shows),
      ratings_(ratings),
      personal_(personal),
      searches_(
          gateway.bookkeeping(),
          {.kind = "searches", .rows = kSearchLaneLimit, .bytes = kSearchLaneBytes},
          [this](const Context& ctx, std::vector<store::SearchRecord>& rows) {
            // Captures this, so no write may still be running once the object is gone; see the
            // destructor.
            return writeSearches(ctx, rows);
          },
          [](const store::SearchRecord& r) {
            // sizeof covers the record with its string objects, and heapBytes adds what the two
            // strings hold outside it.
            return sizeof(r) + heapBytes(r.UserID) + heapBytes(r.Query);
          }) {}

// A destructor's body runs before the members are destroyed, so background work that is waited for
// here can still use them.
BrowseArea::~BrowseArea() { gateway_.waitBackground(); }

// Each handler is bound to *this, so the area has to live as long as the table can still call it.
// Routes whose handler reads a body also state its size limit.
void BrowseArea::routes(RouteTable& r) {
  using B = BrowseArea;
  r.device("GET /v1/screensaver", *this, &B::handleScreensaver);
  r.device("GET /v1/search", *this, &B::handleSearch);
  r.device("GET /v1/search/history", *this, &B::handleRecentSearches);
  r.device("POST /v1/search/history", *this, &B::handleSearchHistory,
           RouteBody::upTo(kHistoryBodyLimit));
  r.device("GET /v1/genres/{genre}/items", *this, &B::handleGenreItems);
  r.device("GET /v1/library/items", *this, &B::handleLibraryItems);
  r.device("GET /v1/items/{id}", *this, &B::handleItem);
  r.device("GET /v1/people/{id}", *this, &B::handlePerson);
  r.device("GET /v1/people/{id}/filmography", *this, &B::handlePersonFilmography);
  r.device("GET /v1/items/{id}/season-finale", *this, &B::handleSeasonFinale);
  r.device("GET /v1/items/{id}/episodes", *this, &B::handleSeriesEpisodes);
  r.device("GET /v1/items/{id}/related", *this, &B::handleRelated);
  r.device("POST /v1/items/{id}/favorite", *this, &B::handleFavorite,
           RouteBody::upTo(kFlagBodyLimit));
  r.device("POST /v1/items/{id}/played", *this, &B::handlePlayed,
           RouteBody::upTo(kFlagBodyLimit));
  // Takes no body limit because the handler needs nothing but the id in the path.
  r.device("POST /v1/items/{id}/hide-from-resume", *this, &B::handleHideFromResume);
  r.device("GET /v1/items/{id}/trailer", *this, &B::handleTrailer);
  r.device("GET /v1/images/{itemId}/{imageType}", *this, &B::handleImage);
}

// serveObjectPage checks the id and the cache and calls the lambda only to load a page. On failure
// the lambda writes the error answer itself and returns nullopt, so there is nothing to cache.
void BrowseArea::handleItem(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  serveObjectPage(w, req, session, "item id is required", "item:v5:", cfg_.ItemTTL,
                  "item cache write failed",
                  [&](const std::string& id) -> std::optional<std::string> {
                    auto item = emby_->Item(ctx, credentials(session), id, kItemFields);
                    if (!item) {
                      gateway_.writeUpstreamError(ctx, w, item.error(), "could not load the item");
                      return std::nullopt;
                    }
                    // decorateItemRatings works in place on lists of items, so the single item is
                    // wrapped in a list of one and moved out again. This happens before the
                    // return, so the cached page already holds the ratings.
                    std::vector<std::string> decorated{std::move(*item)};
                    ratings_.decorateItemRatings(ctx, {&decorated});
                    return std::move(decorated.front());
                  });
}

void BrowseArea::handleSeriesEpisodes(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  serveObjectPage(
      w, req, session, "series id is required", "series-episodes:", cfg_.ItemTTL,
      "series episodes cache write failed",
      [&](const std::string& id) -> std::optional<std::string> {
        platform::http::Values query;
        query.set("Fields",
                  "Overview,RunTimeTicks,SeriesName,PremiereDate,PrimaryImageAspectRatio");
        // User data makes the answer belong to one viewer, so the page must not be shared between
        // viewers.
        query.set("EnableUserData", "true");
        query.set("EnableImages", "true");
        query.set("EnableImageTypes", "Primary,Thumb,Backdrop");
        query.set("ImageTypeLimit", "1");
        // Only this one call is made, so a series with more than 1000 episodes is cut off there.
        query.set("Limit", "1000");
        auto episodes = emby_->Episodes(ctx, credentials(session), id, query);
        if (!episodes) {
          gateway_.writeUpstreamError(ctx, w, episodes.error(), "could not load series episodes");
          return std::nullopt;
        }
        // Only the items go into the page; Emby's total count is left behind.
        return browse::itemsDocument(episodes->Items);
      });
}

void BrowseArea::handleTrailer(ResponseWriter& w, Request& req, store::Session session) {
  const std::string id(req.pathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  // Asked of Emby on every request, as this route does not use the page cache.
  auto trailers = emby_->LocalTrailers(req.ctx(), credentials(session), id);
  if (!trailers) {
    gateway_.writeUpstreamError(req.ctx(), w, trailers.error(), "could not load trailers");
    return;
  }
  if (trailers->Items.empty()) {
    writeError(w, 404, "no trailer available");
    return;
  }
  // Sends the first trailer's own JSON without a list around it. The check for an empty list above
  // is what makes front() valid.
  writeRaw(w, 200, trailers->Items.front());
}

void BrowseArea::handleHideFromResume(ResponseWriter& w, Request& req, store::Session session) {
  const std::string id(req.pathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  auto answer = emby_->HideFromResume(req.ctx(), credentials(session), id);
  if (!answer) {
    gateway_.writeUpstreamError(req.ctx(), w, answer.error(),
                                "could not remove the item from Continue Watching");
    return;
  }
  // Runs only after Emby has accepted the change, and before the answer is written, so a client
  // that reloads on seeing the answer does not get its old page.
  afterFlagChange(req.ctx(), session);
  writeRaw(w, 200, *answer);
}

void BrowseArea::handleFavorite(ResponseWriter& w, Request& req, store::Session session) {
  // The lambda holds cred by reference, which works because setFlag calls it before returning.
  const emby::Credentials cred = credentials(session);
  setFlag(w, req, session, [&](const Context& ctx, std::string_view id, bool value) {
    return emby_->SetFavorite(ctx, cred, id, value);
  });
}

void BrowseArea::handlePlayed(ResponseWriter& w, Request& req, store::Session session) {
  const emby::Credentials cred = credentials(session);
  setFlag(w, req, session, [&](const Context& ctx, std::string_view id, bool value) {
    return emby_->SetPlayed(ctx, cred, id, value);
  });
}

// The path shared by the favourite and watched routes. The id and body are checked first, then
// apply makes the Emby call, then the viewer's caches are cleared and Emby's answer is passed on
// as it came. A failure at any step before the clearing leaves the caches alone.
void BrowseArea::setFlag(ResponseWriter& w, Request& req, const store::Session& session,
                         const FlagOperation& apply) {
  const std::string id(req.pathValue("id"));
  if (id.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  FlagRequest flag;
  auto doc = readJSONBody(req);
  // A body that cannot be read as JSON and a value of the wrong type, such as "true" in quotes,
  // both end here, before Emby is called.
  if (!doc || !json::decode(doc->root(), flag)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  auto answer = apply(req.ctx(), id, flag.value);
  if (!answer) {
    gateway_.writeUpstreamError(req.ctx(), w, answer.error(), "could not update the item");
    return;
  }
  afterFlagChange(req.ctx(), session);
  writeRaw(w, 200, *answer);
}

void BrowseArea::afterFlagChange(const Context& ctx, const store::Session& session) {
  if (cache_ != nullptr) {
    // Clears by Emby user and not by gateway token, so the pages go for all of that user's
    // sessions. A failure is only logged, because Emby already holds the change and the request
    // has succeeded.
    if (auto st = cache_->InvalidateUser(ctx, session.EmbyUserID); !st)
      gateway_.loggerFor(ctx).warn("cache invalidation failed", {{"error", st.error()}});
  }
  // Done even when there is no cache or clearing it failed.
  personal_.markForYouPoolDirty(ctx, session);
}

}  // namespace halvo::api
