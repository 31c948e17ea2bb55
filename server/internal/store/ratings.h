// Records of the external ratings cache: the rating lists fetched for titles (the
// `external_media_ratings` table), the outside identity learnt for Emby items (`item_rating_refs`)
// and the outside ids the imported library holds. The operations on them are methods of Store
// (store.h), implemented in ratings.cpp. The store judges no freshness: every list carries the
// time it was fetched and the caller decides when it is too old.
#pragma once

#include <compare>
#include <map>
#include <string>

#include "platform/core/timeutil.h"

namespace halvo::store {

// The identity of one title's external ratings: media type ("movie" or "show"), provider
// ("tmdb" or "imdb") and the provider's id. The store does not check the words.
struct RatingKey {
  std::string MediaType;
  std::string Provider;
  std::string ProviderID;

  // All three parts present: only such keys are stored, looked up or queued.
  bool valid() const { return !MediaType.empty() && !Provider.empty() && !ProviderID.empty(); }
  friend auto operator<=>(const RatingKey&, const RatingKey&) = default;
};

// An item's reference to be saved (SaveItemRatingRefs; no JSON form).
struct ItemRatingRef {
  std::string ItemID;
  RatingKey Key;
};

// One stored rating list: the JSON array as it was saved (in the database's text form) and the
// time of the save.
struct MediaRatingsEntry {
  std::string Ratings;
  platform::Time FetchedAt;
};

// The outside ids of one library item: its own Emby type and the members of the ProviderIds
// object that applies to it (an episode's series' ids); empty when there is none. Members whose
// value is not a text read as "".
struct LibraryProviderRef {
  std::string Type;
  std::map<std::string, std::string> ProviderIDs;
};

}  // namespace halvo::store
