// The link from a Sonarr show to the imported library's Emby series item (its id and logo),
// matched by normalised title and, where known, year. Built per use from the store's series
// references; never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace halvo::airing {

// Show-title normalisation: ASCII letters lower-cased, digits kept, every other byte dropped
// ("Salt & Pepper (2012)" -> "saltpepper2012").
std::string normalizeShowTitle(std::string_view title);

struct SeriesReference {
  std::string ID;       // the Emby item id of an imported series
  std::string LogoTag;  // the image tag of its logo; empty when it has none
};

class SeriesIndex {
 public:
  // Adds one imported series: under "<normalised name>|<year>" when the year is above 0, then
  // under the bare normalised name; a key already claimed keeps its first series. A name that
  // normalises to nothing is skipped.
  void add(std::string_view name, std::int64_t year, std::string id, std::string logoTag);

  // Builds the index from rows with ID, Name, Year and LogoTag members, in their order.
  template <class Rows>
  static SeriesIndex build(const Rows& rows) {
    SeriesIndex index;
    index.entries_.reserve(2 * std::size(rows));
    for (const auto& r : rows) index.add(r.Name, r.Year, r.ID, r.LogoTag);
    return index;
  }

  // The Emby series id for a show: the year key when the year is above 0 and present, else the
  // bare title key; empty when neither matches.
  std::string lookup(std::string_view title, std::int64_t year) const;
  // The entry whose logo to show: the year key's when present (year above 0), else the bare
  // key's; nothing unless both its id and its logo tag are set.
  const SeriesReference* logo(std::string_view title, std::int64_t year) const;

  bool empty() const { return entries_.empty(); }

 private:
  const SeriesReference* find(const std::string& title, std::int64_t year) const;
  std::unordered_map<std::string, SeriesReference> entries_;
};

}  // namespace halvo::airing
