// Records of the library index (the `library_items` table): the store's mirror of the Emby
// catalogue, one row per imported movie, series and episode. The operations on it are methods
// of Store (store.h), implemented in library_items.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One imported Emby item as the library importer hands it to the store.
struct LibraryItem {
  std::string ID;  // Emby item id; never empty
  std::string Type;
  std::string Name;
  std::string SeriesID;    // an episode's series, else empty
  std::string SeriesName;  // that series' name
  std::optional<int> ProductionYear;
  std::optional<double> CommunityRating;  // stored at 32-bit precision
  std::vector<std::string> Genres;        // Emby's order
  std::vector<std::string> Studios;       // Emby's order
  std::optional<platform::Time> DateCreated;
  std::string SearchText;  // the text the search vector is built from
  std::string Payload;     // the item's JSON as Emby sent it
};

// A compact reference to an imported series.
struct SeriesRef {
  std::string ID;
  std::string Name;
  int Year = 0;         // 0 when the series has no production year
  std::string LogoTag;  // the payload's ImageTags.Logo; empty when it has none
};

// What the admin dashboard shows of the index. JSON: "total", "byType", "lastSynced" (the
// newest import stamp: of the last successful import, or of a row written since; null when the
// table is empty).
struct LibraryStats {
  std::int64_t Total = 0;
  std::map<std::string, std::int64_t> ByType;
  std::optional<platform::Time> LastSynced;
};

// The JSON form above; an error only for a time that cannot be written.
platform::Status writeJSON(platform::json::Writer& w, const LibraryStats& s);

}  // namespace halvo::store
