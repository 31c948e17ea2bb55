/*
 * Looks up a followed show by a linear scan, so list order decides between equal matches, and
 * classifies status text.
 */
#include "api/shows/series_match.h"

#include "airing/series_index.h"
#include "platform/core/text.h"

namespace halvo::api::shows {

const sonarr::Series* matchSonarrSeries(const std::vector<sonarr::Series>& series,
                                        const store::UserShow& show) {
  const std::string title = airing::normalizeShowTitle(show.Title);
  for (const sonarr::Series& s : series) {
    if (airing::normalizeShowTitle(s.Title) != title) continue;
    if (show.Year && s.Year != 0 && s.Year != *show.Year) continue;
    // Points into the caller's vector, so it must not outlive that vector or any change to it.
    return &s;
  }
  return nullptr;
}

bool isContinuingSonarrStatus(std::string_view status) {
  return platform::equalFold(status, "continuing") || platform::equalFold(status, "upcoming");
}

}  // namespace halvo::api::shows
