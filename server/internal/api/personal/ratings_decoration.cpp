// Ratings on item lists: every item of a list whose title has stored ratings gets "HalvoRatings",
// from one batched store read per list set and never a call to MDBList on the viewer's path;
// titles whose stored ratings are missing or stale go to the warmer. Also the item-to-title
// references the ratings page remembers, which let a list of Emby ids become rating keys in one
// indexed read.
#include <map>
#include <set>

#include "api/personal/ratings_area.h"
#include "mdblist/client.h"
#include "platform/core/text.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

std::string_view bytesOf(const std::string& item) { return item; }
std::string_view bytesOf(const recommend::RawJSON& item) { return item.bytes(); }
void replace(std::string& slot, std::string bytes) { slot = std::move(bytes); }
void replace(recommend::RawJSON& slot, std::string bytes) {
  slot = recommend::RawJSON(std::move(bytes));
}

// Calls fn(item bytes) for every item of every list, in order.
template <class Fn>
void eachItem(std::span<const RatedItems> lists, Fn&& fn) {
  for (const RatedItems& list : lists) {
    std::visit(
        [&](auto* items) {
          if (items == nullptr) return;
          for (const auto& item : *items) fn(bytesOf(item));
        },
        list);
  }
}

}  // namespace

std::string itemIDOf(std::string_view item) {
  auto doc = json::parse(std::string(item));
  if (!doc || !doc->root().isObject()) return {};
  auto id = doc->root().findFold("Id");
  if (!id || !id->isString()) return {};
  return std::string(*id->asString());
}

std::vector<std::string> itemIDsIn(std::span<const RatedItems> lists, std::size_t limit) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  eachItem(lists, [&](std::string_view item) {
    if (ids.size() >= limit) return;
    std::string id = itemIDOf(item);
    if (!id.empty() && seen.insert(id).second) ids.push_back(std::move(id));
  });
  return ids;
}

std::optional<store::RatingKey> ratingKeyFor(std::string_view type,
                                             const std::map<std::string, std::string>& ids) {
  std::string mediaType;
  if (platform::equalFold(type, "Movie")) {
    mediaType = "movie";
  } else if (platform::equalFold(type, "Series") || platform::equalFold(type, "Episode")) {
    mediaType = "show";
  } else {
    return std::nullopt;
  }
  auto provider = mdblist::movieProvider(ids);
  if (!provider) return std::nullopt;
  return store::RatingKey{std::move(mediaType), std::move(provider->Provider),
                          std::move(provider->ID)};
}

std::optional<std::string> injectItemRatings(std::string_view item,
                                             const std::vector<mdblist::MovieRating>& ratings) {
  if (ratings.empty()) return std::nullopt;
  auto doc = json::parse(std::string(item));
  if (!doc || !doc->root().isObject()) return std::nullopt;
  // Members by name, the last of repeated names winning; std::map orders names byte-wise.
  std::map<std::string, std::string_view> members;
  for (const json::Member& m : doc->root().members())
    members.insert_or_assign(std::string(m.key), m.value.raw());
  const std::string rated = mdblist::encodeMovieRatings(ratings);
  members.insert_or_assign("HalvoRatings", rated);
  std::string out;
  out.reserve(item.size() + rated.size() + 16);
  json::Writer w(out);
  w.beginObject();
  for (const auto& [name, raw] : members) w.key(name).rawMessage(raw);
  w.endObject();
  if (!w.ok()) return std::nullopt;
  return out;
}

std::map<std::string, store::RatingKey> RatingsArea::ratingKeysForItems(
    const Context& ctx, std::span<const std::string> ids) {
  std::map<std::string, store::RatingKey> keys;
  if (store_ == nullptr || ids.empty()) return keys;
  const logging::Logger log = gateway_.loggerFor(ctx);
  if (auto refs = store_->ItemRatingRefs(gateway_.storeCall(ctx), ids)) {
    keys = std::move(*refs);
  } else {
    log.warn("rating references read failed", {{"error", refs.error()}});
  }
  std::vector<std::string> unknown;
  for (const std::string& id : ids) {
    if (!keys.contains(id)) unknown.push_back(id);
  }
  if (unknown.empty()) return keys;
  // Learnt for this decoration only: they are not written as references.
  auto library = store_->LibraryProviderIDs(gateway_.storeCall(ctx), unknown);
  if (!library) {
    log.warn("library provider ids read failed", {{"error", library.error()}});
    return keys;
  }
  for (const auto& [id, ref] : *library) {
    if (auto key = ratingKeyFor(ref.Type, ref.ProviderIDs)) keys.emplace(id, std::move(*key));
  }
  return keys;
}

void RatingsArea::decorateRatedItems(const Context& ctx, std::span<const RatedItems> lists) {
  if (store_ == nullptr) return;
  const MDBListSettingsRead read = mdblistSettings(ctx);
  if (!read.usable) return;
  const std::vector<std::string> ids = itemIDsIn(lists, kMaxRatedItemIDs);
  if (ids.empty()) return;
  const std::map<std::string, store::RatingKey> keys = ratingKeysForItems(ctx, ids);
  if (keys.empty()) return;

  std::vector<store::RatingKey> distinct;
  {
    std::set<store::RatingKey> seen;
    for (const auto& [id, key] : keys) {
      if (seen.insert(key).second) distinct.push_back(key);
    }
  }
  auto stored = store_->MediaRatingsBatch(gateway_.storeCall(ctx), distinct);
  if (!stored) {
    gateway_.loggerFor(ctx).warn("stored ratings read failed", {{"error", stored.error()}});
    return;
  }

  const platform::Time at = gateway_.now();
  std::map<store::RatingKey, std::vector<mdblist::MovieRating>> shown;
  std::vector<store::RatingKey> stale;
  for (const store::RatingKey& key : distinct) {
    auto entry = stored->find(key);
    if (entry == stored->end()) {
      stale.push_back(key);
      continue;
    }
    const std::vector<mdblist::Rating> ratings =
        mdblist::DecodeRatings(entry->second.Ratings).value_or(std::vector<mdblist::Rating>{});
    if (mdblist::ratingsNeedRefresh(ratings.size(), entry->second.FetchedAt, at))
      stale.push_back(key);
    auto display = mdblist::selectedMovieRatings(read.settings.Sources, ratings);
    if (!display.empty()) shown.emplace(key, std::move(display));
  }

  // Every item, not only those among the first ids: a title met again later in the lists is
  // decorated at every place.
  if (!shown.empty()) {
    for (const RatedItems& list : lists) {
      std::visit(
          [&](auto* items) {
            if (items == nullptr) return;
            for (auto& item : *items) {
              const std::string id = itemIDOf(bytesOf(item));
              if (id.empty()) continue;
              auto key = keys.find(id);
              if (key == keys.end()) continue;
              auto display = shown.find(key->second);
              if (display == shown.end()) continue;
              if (auto rated = injectItemRatings(bytesOf(item), display->second))
                replace(item, std::move(*rated));
            }
          },
          list);
    }
  }
  warmRatings(stale);
}

void RatingsArea::decorateItemRatings(const Context& ctx,
                                      std::initializer_list<std::vector<std::string>*> lists) {
  std::vector<RatedItems> rated(lists.begin(), lists.end());
  decorateRatedItems(ctx, rated);
}

void RatingsArea::decorateRowRatings(const Context& ctx, std::vector<recommend::Row>& rows) {
  std::vector<RatedItems> rated;
  rated.reserve(rows.size());
  for (recommend::Row& row : rows) rated.emplace_back(&row.Items);
  decorateRatedItems(ctx, rated);
}

void RatingsArea::decorateHomeRatings(const Context& ctx, std::vector<recommend::Row>& rows,
                                      std::vector<std::string>& continueWatching,
                                      std::vector<std::string>& nextUp,
                                      std::vector<std::string>& favorites,
                                      std::vector<std::string>& latestMovies) {
  std::vector<RatedItems> rated;
  rated.reserve(rows.size() + 4);
  for (recommend::Row& row : rows) rated.emplace_back(&row.Items);
  for (std::vector<std::string>* list : {&continueWatching, &nextUp, &favorites, &latestMovies})
    rated.emplace_back(list);
  decorateRatedItems(ctx, rated);
}

void RatingsArea::rememberRatingRef(const Context&, std::string_view itemId,
                                    const store::RatingKey& key) {
  if (store_ == nullptr || itemId.empty()) return;
  std::string id(itemId);
  {
    // A write of this item already on its way: leave the newest key for one more write after
    // it (the later upsert wins either way), so a title many televisions open at once costs one
    // row at a time in the lane, not one per visit.
    std::lock_guard lock(ratingRefWrites_.mu);
    auto [slot, fresh] = ratingRefWrites_.next.try_emplace(id);
    if (!fresh) {
      slot->second = key;
      return;
    }
  }
  queueRatingRef({std::move(id), key});
}

void RatingsArea::queueRatingRef(store::ItemRatingRef ref) {
  std::string id = ref.ItemID;
  if (ratingRefs_.push(std::move(ref))) return;
  // Not written now: the item's next decoration writes it.
  std::lock_guard lock(ratingRefWrites_.mu);
  ratingRefWrites_.next.erase(id);
}

Status RatingsArea::writeRatingRefs(const Context& ctx, std::vector<store::ItemRatingRef>& rows) {
  const Status written = store_->SaveItemRatingRefs(ctx, rows);
  // The keys later visits left meanwhile go next; items without one are done.
  std::vector<store::ItemRatingRef> again;
  {
    std::lock_guard lock(ratingRefWrites_.mu);
    for (const store::ItemRatingRef& r : rows) {
      auto slot = ratingRefWrites_.next.find(r.ItemID);
      if (slot == ratingRefWrites_.next.end()) continue;
      if (!slot->second) {
        ratingRefWrites_.next.erase(slot);
        continue;
      }
      again.push_back({r.ItemID, std::move(*slot->second)});
      slot->second.reset();
    }
  }
  for (store::ItemRatingRef& r : again) queueRatingRef(std::move(r));
  return written;
}

}  // namespace halvo::api
