// What the television is shown of a title's ratings: the fixed table of the 14 rating sources
// (display name, scale, maximum), the 22 spellings MDBList may use for them, the display list in
// the operator's order of chosen sources, and the small rules around it (which outside id an item
// is looked up by, when a stored list is due for a refresh). Pure functions of their arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mdblist/client.h"
#include "platform/core/error.h"
#include "platform/core/text.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::mdblist {

// One row of the sources table. A value above Maximum is discarded; Maximum also sets the
// decimals of the score (one up to 10, none above).
struct RatingSource {
  std::string_view Key;    // the canonical source key ("imdb")
  std::string_view Name;   // shown to the viewer ("IMDb")
  std::string_view Scale;  // shown after the score ("/10")
  double Maximum = 0;
};

// The 14 sources, in the order of the store's known sources (and the default selection).
std::span<const RatingSource> movieRatingSources();
// The row of a canonical key; nullptr for anything else.
const RatingSource* ratingSource(std::string_view key);
// The canonical key of a source name as MDBList spells it (trimmed and lower-cased first, then
// one of the 22 known spellings); nothing for any other name.
std::optional<std::string_view> canonicalSource(std::string_view received);

// One display rating. JSON members in this order: "source" (canonical key), "name", "score"
// (text), "scale". A JSON array of them is the "ratings" of GET /v1/items/{id}/ratings and the
// item member "HalvoRatings".
struct MovieRating {
  std::string Source;
  std::string Name;
  std::string Score;
  std::string Scale;
  bool operator==(const MovieRating&) const = default;
};
void writeJSON(platform::json::Writer& w, const MovieRating& rating);
// The array form ([] when empty).
std::string encodeMovieRatings(const std::vector<MovieRating>& ratings);

// The display list: for each received rating in order, its source mapped to a canonical key
// (unknown: skipped) and its value kept when above 0 and at most the source's Maximum, the first
// accepted value of a source winning; then, for each chosen source in the given order (trimmed,
// lower-cased, each once), its rating when a value was kept. Empty, never absent, when nothing
// matches.
std::vector<MovieRating> selectedMovieRatings(std::span<const std::string> chosen,
                                              std::span<const Rating> ratings);

// The score text: fixed-point with one decimal when the source's Maximum is 10 or less, none
// otherwise, the exact binary value rounded to the nearest such text (halfway to even): IMDb 7.85
// (stored just below) shows "7.8", 7.25 "7.2", 10 "10.0"; Rotten Tomatoes 92.5 "92", 93.5 "94".
std::string formatRatingScore(const RatingSource& source, double value);

// Whether a stored list is due for a refresh: never fetched (a zero time), holding at least one
// rating and 30 days old or older, or empty and 72 hours old or older.
bool ratingsNeedRefresh(std::size_t ratings, const platform::Time& fetchedAt,
                        const platform::Time& now);

// The outside id a title is looked up by.
struct ProviderID {
  std::string Provider;  // "tmdb" or "imdb"
  std::string ID;        // trimmed
  bool operator==(const ProviderID&) const = default;
};

// From an item's ProviderIds (name and value pairs in their order): the value of the first
// member named "tmdb" ignoring case, unless that is missing or blank; else that of the first
// member named "imdb" ignoring case; else nothing.
template <class Pairs>
std::optional<ProviderID> movieProvider(const Pairs& providerIds) {
  for (std::string_view provider : {std::string_view("tmdb"), std::string_view("imdb")}) {
    for (const auto& [name, value] : providerIds) {
      if (!platform::equalFold(name, provider)) continue;
      const std::string_view id = platform::trimSpace(value);
      if (!id.empty()) return ProviderID{std::string(provider), std::string(id)};
      break;  // only the first member of that name counts
    }
  }
  return std::nullopt;
}

}  // namespace halvo::mdblist
