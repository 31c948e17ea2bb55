/*
 * Matches show titles to library series through string keys in one hash map. Adding and querying
 * both pass the title through normalizeShowTitle, so case and punctuation are gone before keys are
 * compared. A query tries title and year first, then the title alone.
 */
#include "airing/series_index.h"

#include <fmt/format.h>

namespace halvo::airing {

std::string normalizeShowTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  for (char c : title) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    }
  }
  return out;
}

void SeriesIndex::add(std::string_view name, std::int64_t year, std::string id,
                      std::string logoTag) {
  std::string key = normalizeShowTitle(name);
  if (key.empty()) return;
  SeriesReference ref{std::move(id), std::move(logoTag)};
  // The year key goes in first, while key and ref are still whole; the next statement moves both
  // away. A normalised name cannot contain "|", so "heat|1995" never collides with a bare key.
  if (year > 0) entries_.try_emplace(fmt::format("{}|{}", key, year), ref);
  entries_.try_emplace(std::move(key), std::move(ref));
}

const SeriesReference* SeriesIndex::find(const std::string& title, std::int64_t year) const {
  if (year > 0) {
    if (auto it = entries_.find(fmt::format("{}|{}", title, year)); it != entries_.end())
      return &it->second;
  }
  auto it = entries_.find(title);
  return it == entries_.end() ? nullptr : &it->second;
}

std::string SeriesIndex::lookup(std::string_view title, std::int64_t year) const {
  const std::string key = normalizeShowTitle(title);
  if (key.empty() || entries_.empty()) return {};
  const SeriesReference* ref = find(key, year);
  return ref == nullptr ? std::string() : ref->ID;
}

const SeriesReference* SeriesIndex::logo(std::string_view title, std::int64_t year) const {
  const std::string key = normalizeShowTitle(title);
  if (key.empty() || entries_.empty()) return nullptr;
  const SeriesReference* ref = find(key, year);
  // A year entry without a logo ends the search; the bare key is not tried after it.
  if (ref == nullptr || ref->ID.empty() || ref->LogoTag.empty()) return nullptr;
  return ref;
}

}  // namespace halvo::airing
