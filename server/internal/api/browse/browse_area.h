// The television's browsing reads: search (with the viewer's search history), genre and
// library pages, the screensaver, the item page (details, a series' episodes, whether an episode
// ends its season, the local trailer, the viewer's favourite and watched flags), people, the
// related shelf, and images (Emby's, or the Sonarr and Radarr covers of schedule items).
//
// Every read is made at Emby as the viewer and cached per viewer under "u:<user>:<page>" keys
// (so sign-out and a flag change clear them), answered byte for byte from the cache while it
// lasts, with X-Halvo-Cache "hit" or "miss".
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "api/browse/browse.h"
#include "api/browse/season_finale.h"
#include "api/gateway.h"
#include "platform/core/duration.h"
#include "platform/http/client.h"
#include "recommend/item.h"
#include "store/search_history.h"

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// A search to remember.
inline constexpr std::uint64_t kHistoryBodyLimit = 2048;

class RouteTable;
class PersonalArea;
class RatingsArea;
class ShowsArea;

class BrowseArea {
 public:
  BrowseArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
             recommend::Engine* recommender, sonarr::Client* sonarr, radarr::Client* radarr,
             ShowsArea& shows, RatingsArea& ratings, PersonalArea& personal);
  // Waits for the book-keeping jobs its handlers started (they use its state).
  ~BrowseArea();
  BrowseArea(const BrowseArea&) = delete;
  BrowseArea& operator=(const BrowseArea&) = delete;

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- browsing (browse/) ---------------------------------------------------------------------
  //
  // The television's browsing reads, made at Emby as the viewer and cached per viewer under
  // "u:<user>:<page>" keys (so sign-out and a flag change clear them), answered byte for byte
  // from the cache while it lasts, with X-Halvo-Cache "hit" or "miss".

  // GET /v1/search: q of at least 2 bytes (else an empty list, nothing else done), the text
  // recorded in the viewer's history, hits re-ranked and rated. browse/search.cpp.
  void handleSearch(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/search/history: the viewer's last 10 distinct texts of the past 30 days.
  void handleRecentSearches(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/search/history: records {"query"} (2 to 200 characters once trimmed); 204.
  void handleSearchHistory(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/genres/{genre}/items and GET /v1/library/items (type Movie or Series required):
  // one page of a genre or a library, newest first, with a total. browse/genres.cpp.
  void handleGenreItems(ResponseWriter& w, Request& req, store::Session session);
  void handleLibraryItems(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/screensaver: titles with a backdrop, cached in Emby's order and shuffled on every
  // answer. browse/screensaver.cpp.
  void handleScreensaver(ResponseWriter& w, Request& req, store::Session session);

  // The item page (browse/items.cpp): details (rated), a series' episodes, whether an episode
  // ends its season (through Sonarr), the local trailer, and the viewer's flags, each flag
  // change clearing the viewer's cached pages and marking the For You pool.
  void handleItem(ResponseWriter& w, Request& req, store::Session session);
  void handleSeasonFinale(ResponseWriter& w, Request& req, store::Session session);
  void handleSeriesEpisodes(ResponseWriter& w, Request& req, store::Session session);
  void handleTrailer(ResponseWriter& w, Request& req, store::Session session);
  void handleHideFromResume(ResponseWriter& w, Request& req, store::Session session);
  void handleFavorite(ResponseWriter& w, Request& req, store::Session session);
  void handlePlayed(ResponseWriter& w, Request& req, store::Session session);

  // GET /v1/people/{id} and /v1/people/{id}/filmography (browse/people.cpp).
  void handlePerson(ResponseWriter& w, Request& req, store::Session session);
  void handlePersonFilmography(ResponseWriter& w, Request& req, store::Session session);

  // GET /v1/items/{id}/related (browse/related.cpp): the recommendation engine's reasons and
  // related titles for one item, cut to what the viewer's own Emby lists, cached per viewer.
  void handleRelated(ResponseWriter& w, Request& req, store::Session session);
  // The related shelf's subject: from Emby as the viewer, or from the imported library when
  // Emby could not answer (5xx, unreachable) or answered something that is not an item. Empty
  // when it has answered the request itself, or when the client has gone.
  std::optional<recommend::Item> relatedSubject(ResponseWriter& w, Request& req,
                                                const store::Session& session,
                                                const std::string& id);
  // The ids among `ids` that the viewer's own Emby item listing returns (asked in batches of
  // 100, films and series), for showing engine picks that come from the household's library.
  Result<std::unordered_set<std::string>> visibleItemIDs(const Context& ctx,
                                                         const store::Session& session,
                                                         const std::vector<std::string>& ids) const;

  // GET /v1/images/{itemId}/{imageType} (browse/images.cpp): an Emby image streamed through
  // (304 without an upstream call when If-None-Match names the tag), or the Sonarr or Radarr
  // cover of a schedule item ("sonarr:S:E", "radarr:M").
  void handleImage(ResponseWriter& w, Request& req, store::Session session);

 private:
  // Browsing helpers (browse/).
  // Records a searched text in the viewer's history beside the answer (book-keeping) when it is
  // 2 to 200 characters once trimmed; nothing without a store.
  void recordSearchQuery(std::string_view text, const store::Session& session);
  // The genre page (genre not empty) or the library page (`library`).
  void handleBrowseItems(ResponseWriter& w, Request& req, const store::Session& session,
                         std::string_view genre, bool library);
  // The favourite and watched routes: {"value": bool} applied by `apply` (Emby's answer or its
  // failure), then the viewer's pages cleared and the For You pool marked.
  using FlagOperation =
      std::function<Result<std::string>(const Context&, std::string_view id, bool value)>;
  void setFlag(ResponseWriter& w, Request& req, const store::Session& session,
               const FlagOperation& apply);
  // After a flag change at Emby: the viewer's cached pages cleared (WARN "cache invalidation
  // failed" when that fails) and the For You pool marked.
  void afterFlagChange(const Context& ctx, const store::Session& session);
  // The cached page under `key` (a miss, a Redis failure or no cache alike: nullopt).
  std::optional<std::string> cachedPage(const Context& ctx, const std::string& key) const;
  // Stores a page for `ttl`; a failure is logged at WARN `failureMessage` with "error".
  void cachePage(const Context& ctx, const std::string& key, std::string_view page,
                 platform::Duration ttl, std::string_view failureMessage) const;
  // Answers the cached page under `key` (200, X-Halvo-Cache "hit"); false when there is none.
  bool writeCachedPage(const Context& ctx, ResponseWriter& w, const std::string& key) const;
  // Caches a page just built (cachePage) and answers it (200, X-Halvo-Cache "miss").
  void writeFreshPage(const Context& ctx, ResponseWriter& w, const std::string& key,
                      std::string_view page, platform::Duration ttl,
                      std::string_view failureMessage) const;
  // The road of a per-viewer page of one Emby object named by the path's "id": 400
  // `missingID` for an empty id; the page cached under `pagePrefix` + id when there is one;
  // else the page `build` makes, cached for `ttl` (WARN `cacheWriteFailed` when that fails).
  // `build` answers its own failure and gives nullopt.
  using PageBuilder = std::function<std::optional<std::string>(const std::string& id)>;
  void serveObjectPage(ResponseWriter& w, Request& req, const store::Session& session,
                       std::string_view missingID, std::string_view pagePrefix,
                       platform::Duration ttl, std::string_view cacheWriteFailed,
                       const PageBuilder& build);
  // Caches and answers a season-finale answer (browse/season_finale.cpp).
  void writeSeasonFinaleResponse(const Context& ctx, const std::string& key, ResponseWriter& w,
                                 const browse::SeasonFinaleResponse& answer);
  // Schedule items' covers (images of "sonarr:..." and "radarr:..." ids).
  void handleSonarrImage(ResponseWriter& w, Request& req, std::string_view itemId,
                         std::string_view imageType);
  void handleRadarrImage(ResponseWriter& w, Request& req, std::string_view itemId,
                         std::string_view imageType);
  // What tells the two services' covers apart: the parts of the item id, the fetch, and the
  // names of the warning and of its id attribute.
  struct CoverSource {
    std::string_view name;  // "sonarr", "radarr": the log lines' source
    std::size_t idParts;    // 3 for "sonarr:S:E", 2 for "radarr:M"
    std::function<Result<platform::http::ClientStream>(const Context&, std::int64_t id,
                                                       std::string_view coverType)>
        fetch;
    std::string_view failure;  // "sonarr image failed", "radarr image failed"
    std::string_view idKey;    // "series_id", "movie_id"
  };
  void serveCover(ResponseWriter& w, Request& req, std::string_view itemId,
                  std::string_view imageType, const CoverSource& source);

  Gateway& gateway_;
  const config::Config& cfg_;
  const logging::Logger& log_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  recommend::Engine* recommender_;
  sonarr::Client* sonarr_;
  radarr::Client* radarr_;
  ShowsArea& shows_;
  RatingsArea& ratings_;
  PersonalArea& personal_;
  // Search texts lately recorded (browse/search.cpp); the lane's writes use it.
  browse::RecentRecordings recordedSearches_;
  // The searched texts waiting for the viewers' histories (book-keeping).
  Bookkeeping::Lane<store::SearchRecord> searches_;
  // The lane's write: the texts in one statement, each remembered once recorded.
  Status writeSearches(const Context& ctx, std::vector<store::SearchRecord>& rows);
};

}  // namespace halvo::api
