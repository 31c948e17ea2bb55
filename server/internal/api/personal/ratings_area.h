// External ratings (MDBList) on the television's titles: the ratings page of a title, the
// decoration of every list of items with the ratings already stored, the warmer that fetches
// missing and stale ones in the background within MDBList's budget, and the operator's MDBList
// settings. Browsing, home and the recommendation rows decorate their items through this area.
//
// Ratings are decoration: nothing here fails a request or changes its status, and the
// viewer's request never waits on MDBList except on the ratings page of a title the gateway
// has never seen (one such fetch at a time for the whole process).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api/gateway.h"
#include "api/personal/ratings_state.h"
#include "mdblist/client.h"
#include "recommend/item.h"
#include "store/ratings.h"

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// The MDBList settings.
inline constexpr std::uint64_t kMDBListSettingsBodyLimit = 16384;

class RouteTable;

class RatingsArea {
 public:
  RatingsArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
              mdblist::Client* mdblist);
  // Waits for the reference writes still running; then the warmer stops.
  ~RatingsArea();
  RatingsArea(const RatingsArea&) = delete;
  RatingsArea& operator=(const RatingsArea&) = delete;

  // GET /v1/items/{id}/ratings and POST /admin/api/mdblist-settings.
  void routes(RouteTable& r);

  // Ratings are decoration: nothing here fails a request or changes its status, and the
  // viewer's request never waits on MDBList except on the ratings page of a title the gateway
  // has never seen (one such fetch at a time for the whole process).

  // GET /v1/items/{id}/ratings: always 200 {"ratings": [...]}, [] when there is nothing to show.
  void handleMovieRatings(ResponseWriter& w, Request& req, store::Session session);
  // POST /admin/api/mdblist-settings (behind the admin guard): saves the settings (the key is
  // write-only) and answers the admin view.
  void handleAdminMDBListSettings(ResponseWriter& w, Request& req);
  // The admin view with the dashboard's counts (titles stored, and stored more than 30 days
  // ago; 0 when they cannot be counted), the built-in defaults when the settings cannot be read.
  MDBListAdminSettings mdblistAdminSettings(const Context& ctx);

  // Adds "HalvoRatings" in place to the items of the lists whose titles have stored ratings
  // (items without keep their bytes) and offers missing or stale titles to the warmer. At most
  // 600 distinct ids, in list order, are looked up; one settings read (usually cached), one
  // reference read, one library read and one batched ratings read whatever the number of
  // items. Never fails its caller.
  void decorateItemRatings(const Context& ctx,
                           std::initializer_list<std::vector<std::string>*> lists);
  // The same for the items of each row, in row order.
  void decorateRowRatings(const Context& ctx, std::vector<recommend::Row>& rows);
  // The home page: the items of every row in row order, then Continue Watching, Next Up,
  // Favourites and the latest films (this order decides which ids fall under the cap). Call it
  // after the rows are personalised and before the page is encoded and cached.
  void decorateHomeRatings(const Context& ctx, std::vector<recommend::Row>& rows,
                           std::vector<std::string>& continueWatching,
                           std::vector<std::string>& nextUp, std::vector<std::string>& favorites,
                           std::vector<std::string>& latestMovies);
  // Any mix of item lists, in the order given.
  void decorateRatedItems(const Context& ctx, std::span<const RatedItems> lists);

  // The settings, from the 30-second copy or the store (a failed read: WARN "MDBList settings
  // unavailable", not usable, nothing cached); not usable without a store.
  MDBListSettingsRead mdblistSettings(const Context& ctx);
  // Empties the copy, so the next read goes to the store (after every admin save).
  void forgetMDBListSettings();
  // One title's ratings: Redis; else the store (its list cached in Redis for 24 h and, when
  // stale, offered to the warmer); else, holding mdblistMu_, Redis and the store again, then
  // fetchAndStoreRatings. MDBList's failure is returned; nothing is cached then.
  Result<std::vector<mdblist::Rating>> loadMDBListRatings(const Context& ctx,
                                                          std::string_view apiKey,
                                                          const store::RatingKey& key);
  // One MDBList request; its list (possibly empty) is stored (fetched now) and cached for 24 h,
  // write failures only logged (WARN). Used by the lookup and the warmer.
  Result<std::vector<mdblist::Rating>> fetchAndStoreRatings(const Context& ctx,
                                                            std::string_view apiKey,
                                                            const store::RatingKey& key);
  // The three reads and the write of the lookup: a Redis value that does not decode is a miss;
  // a store failure other than "not found" logs WARN "MDBList rating database read failed".
  struct PersistedRatings {
    std::vector<mdblist::Rating> ratings;
    platform::Time fetchedAt;
  };
  std::optional<std::vector<mdblist::Rating>> cachedMDBListRatings(const Context& ctx,
                                                                   std::string_view key) const;
  std::optional<PersistedRatings> persistedMDBListRatings(const Context& ctx,
                                                          const store::RatingKey& key) const;
  void cacheMDBListRatings(const Context& ctx, std::string_view key,
                           const std::vector<mdblist::Rating>& ratings) const;
  // DEBUG "MDBList <message>" with "item" and "error".
  void logMDBListFailure(const Context& ctx, std::string_view message, std::string_view itemId,
                         const Error& err) const;

  // Item id to rating key: the remembered references, then the library's ids for the rest.
  std::map<std::string, store::RatingKey> ratingKeysForItems(const Context& ctx,
                                                             std::span<const std::string> ids);
  // Offers keys to the warmer without waiting (nothing without an MDBList client or a store);
  // the first offer starts it.
  void warmRatings(std::span<const store::RatingKey> keys);
  // Writes the item's reference beside the answer (book-keeping). One row per item at a time:
  // a visit meanwhile leaves its key for one more write once that one ends.
  void rememberRatingRef(const Context& ctx, std::string_view itemId, const store::RatingKey& key);
  // The warmer (tests: its pace and state).
  RatingsWarmer& ratingsWarmer() { return ratingsWarm_; }

 private:
  // One warm fetch: settings usable, a budget unit, fetchAndStoreRatings without mdblistMu_.
  void warmOne(const store::RatingKey& key, const Context& life);

  Gateway& gateway_;
  const logging::Logger& log_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  mdblist::Client* mdblist_;
  MDBListSettingsCache mdblistSettingsCache_;
  std::mutex mdblistMu_;  // one request-path MDBList fetch at a time
  RatingRefWrites ratingRefWrites_;
  // The item references waiting to be written (book-keeping), and its write.
  Bookkeeping::Lane<store::ItemRatingRef> ratingRefs_;
  Status writeRatingRefs(const Context& ctx, std::vector<store::ItemRatingRef>& rows);
  // Queues the reference, or forgets the item when the lane is full.
  void queueRatingRef(store::ItemRatingRef ref);
  // Last: destroyed first, its thread uses the rest.
  RatingsWarmer ratingsWarm_{
      [this](const store::RatingKey& key, const Context& life) { warmOne(key, life); }};
};

}  // namespace halvo::api
