/*
 * Turns received ratings into the rows a viewer sees, driven by two constant tables: one maps a
 * received spelling to a canonical key, the other gives that key its name, scale and maximum.
 * selectedMovieRatings ties them together: it first reduces the received list to one value per
 * key, then walks the chosen sources and formats what was kept. Keys and rows are handed around as
 * views and pointers into the tables, which last as long as the process. Nothing here changes
 * shared state, so calls need no order or lock.
 */
#include "mdblist/display.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <map>

#include "platform/json/json.h"

namespace halvo::mdblist {

namespace {

// A new row also needs its key in kAliases: received names are resolved there first, so without it
// no rating would ever reach the row. Scale is only text; the limit and the decimals come from
// Maximum.
constexpr std::array<RatingSource, 14> kSources = {{
    {"imdb", "IMDb", "/10", 10},
    {"tomatoes", "Rotten Tomatoes", "%", 100},
    {"audience", "Rotten Tomatoes Audience", "%", 100},
    {"metacritic", "Metacritic", "/100", 100},
    {"letterboxd", "Letterboxd", "/5", 5},
    {"rogerebert", "Roger Ebert", "/4", 4},
    {"tmdb", "TMDb", "/10", 10},
    {"trakt", "Trakt", "%", 100},
    {"mal", "MyAnimeList", "/10", 10},
    {"anilist", "AniList", "%", 100},
    {"anidb", "AniDB", "/10", 10},
    {"kitsu", "Kitsu", "%", 100},
    {"score", "MDBList Score", "/100", 100},
    {"score_average", "MDBList Average", "/100", 100},
}};

// Every canonical key maps to itself; eight more spellings MDBList has used.
constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kAliases = {{
    {"imdb", "imdb"},
    {"tomatoes", "tomatoes"},
    {"rottentomatoes", "tomatoes"},
    {"rtomatoes", "tomatoes"},
    {"rttomatoes", "tomatoes"},
    {"audience", "audience"},
    {"tomatoesaudience", "audience"},
    {"rtaudience", "audience"},
    {"metacritic", "metacritic"},
    {"letterboxd", "letterboxd"},
    {"rogerebert", "rogerebert"},
    {"roger_ebert", "rogerebert"},
    {"tmdb", "tmdb"},
    {"trakt", "trakt"},
    {"mal", "mal"},
    {"myanimelist", "mal"},
    {"anilist", "anilist"},
    {"anidb", "anidb"},
    {"kitsu", "kitsu"},
    {"score", "score"},
    {"score_average", "score_average"},
    {"scoreaverage", "score_average"},
}};

// Compared with the age in ratingsNeedRefresh. A list with ratings lasts 720 hours, ten times as
// long as an empty one.
constexpr auto kFreshWithRatings = std::chrono::hours(30 * 24);
constexpr auto kFreshWhenEmpty = std::chrono::hours(72);

}  // namespace

std::span<const RatingSource> movieRatingSources() { return kSources; }

// Compares exactly, so callers trim and lower-case first. The pointer leads into the static table
// and is not to be freed.
const RatingSource* ratingSource(std::string_view key) {
  for (const RatingSource& s : kSources) {
    if (s.Key == key) return &s;
  }
  return nullptr;
}

// Only the ends are trimmed: " IMDb " gives "imdb", but "rotten tomatoes" with its inner space
// matches nothing. The returned view points at the table's literal and not at the local `name`, so
// it stays valid after the return.
std::optional<std::string_view> canonicalSource(std::string_view received) {
  const std::string name = platform::toLower(platform::trimSpace(received));
  for (const auto& [alias, key] : kAliases) {
    if (alias == name) return key;
  }
  return std::nullopt;
}

void writeJSON(platform::json::Writer& w, const MovieRating& r) {
  w.beginObject()
      .key("source")
      .string(r.Source)
      .key("name")
      .string(r.Name)
      .key("score")
      .string(r.Score)
      .key("scale")
      .string(r.Scale)
      .endObject();
}

// The writer appends to `out`, which is complete only once endArray has run.
std::string encodeMovieRatings(const std::vector<MovieRating>& ratings) {
  std::string out;
  platform::json::Writer w(out);
  w.beginArray();
  for (const MovieRating& r : ratings) writeJSON(w, r);
  w.endArray();
  return out;
}

std::vector<MovieRating> selectedMovieRatings(std::span<const std::string> chosen,
                                              std::span<const Rating> ratings) {
  // The keys are views of the table's literals, so they do not depend on `ratings` staying alive.
  std::map<std::string_view, double> kept;
  for (const Rating& r : ratings) {
    auto key = canonicalSource(r.Source);
    if (!key) continue;
    const RatingSource* row = ratingSource(*key);
    // Written as !(value > 0) so that NaN is refused too; value <= 0 would be false for it and let
    // it through.
    if (row == nullptr || !(r.Value > 0) || r.Value > row->Maximum) continue;
    // Rejected values never take the slot: for imdb, 10.5 followed by 10 keeps 10.
    kept.emplace(row->Key, r.Value);  // the first accepted value of a source wins
  }
  std::vector<MovieRating> out;
  std::vector<std::string_view> emitted;
  for (const std::string& c : chosen) {
    const std::string key = platform::toLower(platform::trimSpace(c));
    // Chosen names must be canonical keys. Aliases are not resolved here, so a chosen "rtomatoes"
    // is skipped.
    const RatingSource* row = ratingSource(key);
    if (row == nullptr) continue;
    auto value = kept.find(row->Key);
    if (value == kept.end()) continue;
    if (std::find(emitted.begin(), emitted.end(), row->Key) != emitted.end()) continue;
    emitted.push_back(row->Key);
    out.push_back(MovieRating{std::string(row->Key), std::string(row->Name),
                              formatRatingScore(*row, value->second), std::string(row->Scale)});
  }
  return out;
}

std::string formatRatingScore(const RatingSource& source, double value) {
  // printf rounds the exact binary value correctly, ties to even, in the "C" locale the process
  // keeps.
  char buf[512];
  const int decimals = source.Maximum <= 10 ? 1 : 0;
  // The largest double has 309 digits before the point, so sign, point and one decimal still fit
  // in the 512 bytes.
  const int n = std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
  if (n < 0) return {};
  // snprintf returns the length the full text would need, so it is capped at what the buffer can
  // hold without its terminating zero.
  return std::string(buf, static_cast<std::size_t>(std::min<int>(n, sizeof buf - 1)));
}

bool ratingsNeedRefresh(std::size_t ratings, const platform::Time& fetchedAt,
                        const platform::Time& now) {
  // Tested first, since the age of a zero time would mean nothing.
  if (fetchedAt.isZero()) return true;
  // A fetch time later than `now` gives a negative age, which counts as fresh.
  const platform::Duration age = now.sub(fetchedAt);
  if (ratings > 0) return age >= kFreshWithRatings;
  return age >= kFreshWhenEmpty;
}

}  // namespace halvo::mdblist
