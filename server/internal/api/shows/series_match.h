// How a followed show is found among Sonarr's series, and which Sonarr statuses mean a show
// is still running. Pure functions over values.
#pragma once

#include <string_view>
#include <vector>

#include "sonarr/sonarr.h"
#include "store/shows.h"

namespace halvo::api::shows {

// The first series whose normalised title (airing::normalizeShowTitle) equals the show's,
// passing over one with a year other than the show's when both have a year (a series of year
// 0 matches whatever the show's year). Only the show's title and year are read. Null when
// nothing matches.
const sonarr::Series* matchSonarrSeries(const std::vector<sonarr::Series>& series,
                                        const store::UserShow& show);

// "continuing" or "upcoming", ignoring case.
bool isContinuingSonarrStatus(std::string_view status);

}  // namespace halvo::api::shows
