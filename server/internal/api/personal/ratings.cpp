// GET /v1/items/{id}/ratings and the lookup of one title's ratings behind it: Redis, then the
// store, then (one at a time for the whole process) MDBList. Ratings are decoration: no failure
// here fails the request; the answer is then an empty list.
#include <mutex>

#include "api/personal/ratings_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "mdblist/client.h"
#include "mdblist/display.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

constexpr auto kRatingsCacheTTL = std::chrono::hours(24);
// Item references that may wait to be written.
constexpr std::size_t kRatingRefLaneLimit = 4096;
// 4 << 20 is 4,194,304 bytes, or 1,024 for each reference when the lane holds its full 4,096.
constexpr std::size_t kRatingRefLaneBytes = std::size_t{4} << 20;

// The members of an Emby item the ratings page reads, checked as Go's decoding into
// {Type, SeriesId string; ProviderIds map[string]string} would check them.
struct ItemIdentity {
  std::string Type;
  std::string SeriesId;
  std::map<std::string, std::string> ProviderIds;
};

// The pointer is never read; its type alone picks this overload. The static binding is built on
// the first call and shared afterwards.
const json::Binding<ItemIdentity>& jsonBinding(const ItemIdentity*) {
  static const auto b = json::Binding<ItemIdentity>("api.ratingsItem")
                            .field("Type", &ItemIdentity::Type)
                            .field("SeriesId", &ItemIdentity::SeriesId)
                            .field("ProviderIds", &ItemIdentity::ProviderIds);
  return b;
}

// An item's type, series and outside ids (in the order Emby sent them); nothing when the JSON
// does not decode into that shape.
struct EmbyIdentity {
  std::string type;
  std::string seriesId;
  std::vector<std::pair<std::string, std::string>> providerIds;
};
// Decoding checks the shape, but its std::map sorts the ids by key. The ids are therefore read
// again from the document: with "Tmdb" sent before "Imdb", the map would put Imdb first, while
// this list keeps Tmdb first.
std::optional<EmbyIdentity> embyIdentity(const std::string& item) {
  auto doc = json::parse(item);
  if (!doc) return std::nullopt;
  ItemIdentity decoded;
  if (!json::decode(doc->root(), decoded)) return std::nullopt;
  EmbyIdentity out{std::move(decoded.Type), std::move(decoded.SeriesId), {}};
  if (auto ids = doc->root().findFold("ProviderIds")) {
    for (const json::Member& m : ids->members()) {
      // A value that yields no string is kept as an empty one beside its key.
      out.providerIds.emplace_back(std::string(m.key), std::string(m.value.asString().value_or("")));
    }
  }
  return out;
}

}  // namespace

// The media type is part of the key, so a film and a show with the same provider and number stay
// apart: "movie", "p" and "7" give "mdblist:ratings:v2:movie:p:7". Readers and writers must both
// build the key here, or they would miss each other's entries.
std::string ratingsCacheKey(const store::RatingKey& key) {
  return "mdblist:ratings:v2:" + key.MediaType + ":" + key.Provider + ":" + key.ProviderID;
}

void RatingsArea::logMDBListFailure(const Context& ctx, std::string_view message,
                                    std::string_view itemId, const Error& err) const {
  gateway_.loggerFor(ctx).debug(std::string("MDBList ").append(message),
                                {{"item", itemId}, {"error", err}});
}

// --- the three levels ----------------------------------------------------------------------------

std::optional<std::vector<mdblist::Rating>> RatingsArea::cachedMDBListRatings(
    const Context& ctx, std::string_view key) const {
  // Without a cache each lookup goes on to the store.
  if (cache_ == nullptr) return std::nullopt;
  auto bytes = cache_->Get(ctx, key);
  if (!bytes) return std::nullopt;
  auto ratings = mdblist::DecodeRatings(*bytes);
  if (!ratings) return std::nullopt;
  return std::move(*ratings);
}

// Uses store_ without a null check, so callers need a store; handleMovieRatings answers early when
// there is none.
std::optional<RatingsArea::PersistedRatings> RatingsArea::persistedMDBListRatings(
    const Context& ctx, const store::RatingKey& key) const {
  auto entry = store_->MediaRatings(gateway_.storeCall(ctx), key);
  if (!entry) {
    // A title not stored yet is the ordinary case and stays out of the log; other failures are
    // logged, and both end as a miss.
    if (!entry.error().is(store::ErrMediaRatingsNotFound))
      gateway_.loggerFor(ctx).warn("MDBList rating database read failed",
                                   {{"error", entry.error()}});
    return std::nullopt;
  }
  auto ratings = mdblist::DecodeRatings(entry->Ratings);
  if (!ratings) return std::nullopt;  // overwritten by the next fetch
  return PersistedRatings{std::move(*ratings), entry->FetchedAt};
}

void RatingsArea::cacheMDBListRatings(const Context& ctx, std::string_view key,
                                      const std::vector<mdblist::Rating>& ratings) const {
  if (cache_ == nullptr) return;
  auto encoded = mdblist::EncodeRatings(ratings);
  if (!encoded) return;
  if (auto st = cache_->Set(ctx, key, *encoded, kRatingsCacheTTL); !st)
    gateway_.loggerFor(ctx).warn("MDBList rating cache write failed", {{"error", st.error()}});
}

// Takes no lock itself; the request path calls it while holding mdblistMu_. Only the MDBList
// request decides the result, so a failed write still returns the fetched list.
Result<std::vector<mdblist::Rating>> RatingsArea::fetchAndStoreRatings(
    const Context& ctx, std::string_view apiKey, const store::RatingKey& key) {
  auto ratings = mdblist_->Media(ctx, apiKey, key.Provider, key.ProviderID, key.MediaType);
  if (!ratings) return ratings;  // nothing written: the next demand asks again
  auto encoded = mdblist::EncodeRatings(*ratings);
  // A list that cannot be encoded reaches neither the store nor Redis, but the caller still gets
  // it.
  if (!encoded) return ratings;
  if (auto st = store_->SaveMediaRatings(gateway_.storeCall(ctx), key, *encoded); !st)
    gateway_.loggerFor(ctx).warn("MDBList rating database write failed", {{"error", st.error()}});
  // Runs even when the store write failed, so Redis can still answer for this title until the
  // entry expires.
  cacheMDBListRatings(ctx, ratingsCacheKey(key), *ratings);
  return ratings;
}

Result<std::vector<mdblist::Rating>> RatingsArea::loadMDBListRatings(const Context& ctx,
                                                                     std::string_view apiKey,
                                                                     const store::RatingKey& key) {
  const std::string redisKey = ratingsCacheKey(key);
  // An empty list is a hit too, here and in the store: the optional holds a vector with no
  // elements. A title without ratings thus does not cost an MDBList request on each visit.
  if (auto hit = cachedMDBListRatings(ctx, redisKey)) return std::move(*hit);
  if (auto stored = persistedMDBListRatings(ctx, key)) {
    cacheMDBListRatings(ctx, redisKey, stored->ratings);
    // The stale list is still the answer; the key is only offered for a refresh, so this request
    // does not wait for it.
    if (mdblist::ratingsNeedRefresh(stored->ratings.size(), stored->fetchedAt, gateway_.now()))
      warmRatings(std::span(&key, 1));
    return std::move(stored->ratings);
  }
  // A miss: one fetch at a time for the whole process. Whoever waited finds the first one's
  // answer on the second reads.
  std::lock_guard lock(mdblistMu_);
  // Example: two requests miss on the same title. The first takes the lock and fetches; the
  // second, let in afterwards, finds the list here and sends no request of its own.
  if (auto hit = cachedMDBListRatings(ctx, redisKey)) return std::move(*hit);
  if (auto stored = persistedMDBListRatings(ctx, key)) {
    cacheMDBListRatings(ctx, redisKey, stored->ratings);
    // No staleness check on this path: a row absent at the first read and present now has just
    // been written.
    return std::move(stored->ratings);
  }
  // The lock is held through the request and both writes. Released before the writes, it would let
  // the next waiter miss and fetch again. It covers all keys, so misses on other titles queue as
  // well.
  return fetchAndStoreRatings(ctx, apiKey, key);
}

// --- GET /v1/items/{id}/ratings ------------------------------------------------------------------

RatingsArea::RatingsArea(Gateway& gateway, emby::Client* emby, store::Store* store,
                         cache::Cache* cache, mdblist::Client* mdblist)
    : gateway_(gateway),
      log_(gateway.log()),
      emby_(emby),
      store_(store),
      cache_(cache),
      mdblist_(mdblist),
      ratingRefs_(
          gateway.bookkeeping(),
          {.kind = "rating_refs", .rows = kRatingRefLaneLimit, .bytes = kRatingRefLaneBytes},
          [this](const Context& ctx, std::vector<store::ItemRatingRef>& rows) {
            // The lane's write calls back into this object, so the area must outlive it; the
            // destructor's wait provides for that.
            return writeRatingRefs(ctx, rows);
          },
          [](const store::ItemRatingRef& r) {
            // sizeof covers the string objects themselves, heapBytes what they hold outside; the
            // sum is measured against the lane's byte limit.
            return sizeof(r) + heapBytes(r.ItemID) + heapBytes(r.Key.MediaType) +
                   heapBytes(r.Key.Provider) + heapBytes(r.Key.ProviderID);
          }) {}

// The wait happens in the body, before any member is destroyed, so a running write still finds the
// lane and the store pointer intact.
RatingsArea::~RatingsArea() { gateway_.waitBackground(); }

void RatingsArea::routes(RouteTable& r) {
  r.device("GET /v1/items/{id}/ratings", *this, &RatingsArea::handleMovieRatings);
  r.admin("POST /admin/api/mdblist-settings", *this, &RatingsArea::handleAdminMDBListSettings,
          RouteBody::upTo(kMDBListSettingsBodyLimit));
}

void RatingsArea::handleMovieRatings(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  std::vector<mdblist::MovieRating> shown;
  // Holds shown by reference and writes whatever it contains when called. Until the last step that
  // is nothing, so each early return sends an empty list. Each path must call it once.
  const auto answer = [&] {
    writeJSON(w, 200, [&](json::Writer& jw) {
      jw.beginObject().key("ratings").beginArray();
      for (const mdblist::MovieRating& r : shown) writeJSON(jw, r);
      jw.endArray().endObject();
    });
  };

  // An id made only of spaces becomes empty and is answered without asking Emby.
  const std::string itemId(platform::trimSpace(req.pathValue("id")));
  if (itemId.empty() || store_ == nullptr || emby_ == nullptr || mdblist_ == nullptr)
    return answer();
  const MDBListSettingsRead read = mdblistSettings(ctx);
  // Checked before the Emby calls, so unusable settings cost no item lookup.
  if (!read.usable) return answer();

  const emby::Credentials cred = credentials(session);
  auto item = emby_->Item(ctx, cred, itemId, "ProviderIds,SeriesId");
  if (!item) {
    logMDBListFailure(ctx, "movie identifiers unavailable", itemId, item.error());
    return answer();
  }
  auto identity = embyIdentity(*item);
  if (!identity) return answer();

  std::string mediaType;
  // Types are compared without regard to case. An episode without a series id matches no branch
  // and ends with an empty list, like other types.
  if (platform::equalFold(identity->type, "Series")) {
    mediaType = "show";
  } else if (platform::equalFold(identity->type, "Episode") && !identity->seriesId.empty()) {
    // An episode is rated as its series.
    auto series = emby_->Item(ctx, cred, identity->seriesId, "ProviderIds");
    if (!series) return answer();
    auto seriesIdentity = embyIdentity(*series);
    if (!seriesIdentity) return answer();
    // The episode's own ids name the episode, so the series' ids replace them. With "show" as
    // media type, the key equals that of the series, and both share one stored list.
    identity->providerIds = std::move(seriesIdentity->providerIds);
    mediaType = "show";
  } else if (platform::equalFold(identity->type, "Movie")) {
    mediaType = "movie";
  } else {
    return answer();
  }
  auto provider = mdblist::movieProvider(identity->providerIds);
  if (!provider) return answer();

  const store::RatingKey key{mediaType, provider->Provider, provider->ID};
  // Done before the lookup, so the reference is kept even if MDBList then fails. For an episode it
  // ties the episode's item id to the series' key.
  rememberRatingRef(ctx, itemId, key);
  auto ratings = loadMDBListRatings(ctx, read.settings.APIKey, key);
  if (!ratings) {
    logMDBListFailure(ctx, "ratings unavailable", itemId, ratings.error());
    return answer();
  }
  // The full list is stored and cached, and the chosen sources are applied only here, so a change
  // of sources needs no new fetch.
  shown = mdblist::selectedMovieRatings(read.settings.Sources, *ratings);
  answer();
}

}  // namespace halvo::api
