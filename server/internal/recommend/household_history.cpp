/*
 * Matches viewing sessions to catalogue titles by a key of plain letters and digits, and provides
 * the median helper. The index is filled once and then only read; it points into the item vector
 * it was built from, so that vector must outlive it and stay unchanged. Movies are looked up by
 * key and year, then by key alone; episodes by their show. A key shared by several titles gives no
 * match rather than a guess.
 */
#include "recommend/household_history.h"

#include <algorithm>

#include "platform/core/text.h"
#include "recommend/engine.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

// Bytes outside ASCII are dropped, so "Amélie" becomes "amlie" and a title wholly in another
// script becomes empty.
std::string normalizePreparedTitle(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  const std::string lower = platform::toLower(value);
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

// An even count averages the middle two, rounding toward zero: 1 and 2 give 1.
std::int64_t medianInt(std::span<const std::int64_t> values) {
  if (values.empty()) return 0;
  std::vector<std::int64_t> sorted(values.begin(), values.end());
  std::sort(sorted.begin(), sorted.end());
  const std::size_t mid = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[mid];
  // Summed wide so that two large values cannot overflow before halving.
  __extension__ using Wide = __int128;
  return static_cast<std::int64_t>((static_cast<Wide>(sorted[mid - 1]) + sorted[mid]) / 2);
}

catalogueIndex::catalogueIndex(const std::vector<Item>& items) {
  for (const Item& item : items) {
    byID_.insert_or_assign(item.ID, &item);
    std::string key = normalizePreparedTitle(item.Name);
    if (item.Type == "Movie") {
      if (item.ProductionYear > 0) {
        movieExact_.insert_or_assign(key + "|" + std::to_string(item.ProductionYear), &item);
      }
      // The first holder of a key stays stored, but the mark makes match refuse it.
      if (movieLoose_.contains(key)) {
        ambiguous_.insert("movie|" + key);
      } else {
        movieLoose_.emplace(std::move(key), &item);
      }
    } else if (item.Type == "Series") {
      if (series_.contains(key)) {
        ambiguous_.insert("series|" + key);
      } else {
        series_.emplace(std::move(key), &item);
      }
    }
  }
}

const Item* catalogueIndex::match(const tracearr::Session& session) const {
  if (platform::equalFold(session.MediaType, "episode") &&
      !platform::trimSpace(session.ShowTitle).empty()) {
    const std::string key = normalizePreparedTitle(session.ShowTitle);
    if (ambiguous_.contains("series|" + key)) return nullptr;
    auto it = series_.find(key);
    return it == series_.end() ? nullptr : it->second;
  }
  const std::string key = normalizePreparedTitle(session.MediaTitle);
  // Tried before the ambiguity check, so a year can still separate films of the same name.
  if (session.Year && *session.Year > 0) {
    auto exact = movieExact_.find(key + "|" + std::to_string(*session.Year));
    if (exact != movieExact_.end()) return exact->second;
  }
  if (ambiguous_.contains("movie|" + key)) return nullptr;
  auto it = movieLoose_.find(key);
  return it == movieLoose_.end() ? nullptr : it->second;
}

Item catalogueIndex::evidenceItem(const Item& item) const {
  if (!platform::equalFold(item.Type, "Episode") || item.SeriesID.empty()) return item;
  auto it = byID_.find(item.SeriesID);
  if (it == byID_.end()) return item;
  // A copy, so the episode's viewing state never reaches the catalogue's own item.
  Item series = *it->second;
  series.UserData.Played = item.UserData.Played;
  series.UserData.PlayCount = item.UserData.PlayCount;
  series.UserData.PlaybackPositionTicks = item.UserData.PlaybackPositionTicks;
  series.UserData.IsFavorite = item.UserData.IsFavorite;
  return series;
}

}  // namespace halvo::recommend
