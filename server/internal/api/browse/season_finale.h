// The season-finale answer and the pure parts of its rule, apart so they can be tested alone.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sonarr/sonarr.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api::browse {

// The answer of GET /v1/items/{id}/season-finale. JSON members in this order: "seasonFinale",
// then "seriesName" (left out when empty), "seasonNumber" and "episodeNumber" (each left out
// when 0); the negative answer is exactly {"seasonFinale":false}.
struct SeasonFinaleResponse {
  bool seasonFinale = false;
  std::string seriesName;
  std::int64_t seasonNumber = 0;
  std::int64_t episodeNumber = 0;
};

void writeJSON(platform::json::Writer& w, const SeasonFinaleResponse& r);

// The TVDB id of an item's ProviderIds: the first entry whose key is "tvdb" in any case, read as
// a decimal number; 0 when there is none, it does not read, or it is below 1.
std::int64_t tvdbID(const std::map<std::string, std::string>& providerIds);

// Whether episode `number` of `season` ends that season: the highest episode number Sonarr lists
// for the season is above 0 and equals it (Sonarr's own finale marks are not consulted).
bool endsSeason(const std::vector<sonarr::Episode>& episodes, std::int64_t season,
                std::int64_t number);

}  // namespace halvo::api::browse
