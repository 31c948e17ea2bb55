// What a media request's status is and how it reads on the television. Radarr and Sonarr keep
// no record of who asked for a title and the gateway stores no status: a status is derived each
// time it is shown, from four facts about the title and, in a search, from whether the viewer
// asked for it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arr/client.h"
#include "platform/core/timeutil.h"

namespace halvo::mediarequest {

// The two catalogues a request can name: films by TMDB id (Radarr), series by TVDB id (Sonarr).
inline constexpr std::string_view kMovie = "movie";
inline constexpr std::string_view kSeries = "series";

// The status words.
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kRequested = "requested";
inline constexpr std::string_view kProcessing = "processing";
inline constexpr std::string_view kPending = "pending";
inline constexpr std::string_view kRequestable = "requestable";

// The facts a status is derived from.
struct Subject {
  bool Tracked = false;    // the service knows the title
  bool HasFile = false;    // Radarr holds a file of it (never for a series)
  bool InLibrary = false;  // the imported Emby library carries it
  bool Released = false;
};

// A search result's status, first rule that holds: in the library or a file: "available"; the
// viewer asked for it: "requested"; tracked: "processing" when released, else "pending";
// otherwise "requestable".
std::string_view lookupStatusFor(const Subject& subject, bool mine);

// A listed request's status, first rule that holds: neither tracked nor in the library:
// "requested"; in the library or a file: "available"; released: "processing"; otherwise
// "pending".
std::string_view requestStatusFor(const Subject& subject);

// "Available", "Processing", "Pending", "Request" for "requestable", and "Requested" for
// "requested" and any other word.
std::string_view requestStatusLabel(std::string_view status);

// The list's line under the label: "Ready to watch now", "Searching for a copy", "Waiting for
// it to air" (a pending series) or "Waiting for release" (a pending film), else "Waiting on the
// film service" / "Waiting on the series service".
std::string requestStatusDetail(std::string_view status, std::string_view mediaType);

// A film counts as released unless its status (trimmed, any case) is "announced" or
// "incinemas"; "tba", "deleted" and an empty status count as released.
bool movieReleased(std::string_view status);

// A series counts as released unless its status (trimmed, any case) is "upcoming", or the
// status is empty and its next airing lies after `now`.
bool seriesReleased(std::string_view status, const std::optional<platform::Time>& nextAiring,
                    const platform::Time& now);

// How well a title answers a search term, both trimmed and lower-cased: 0 equal, 1 the title
// begins with the term, 2 contains it further on, 3 otherwise.
int requestMatchScore(std::string_view term, std::string_view title);

// The first image whose cover type is exactly "poster": its remote address when there is one,
// else its local one; empty without such an image.
std::string posterURL(const std::optional<std::vector<arr::Image>>& images);

// The key of a viewer's request among their others: the media type, ":" and the id.
std::string requestKey(std::string_view mediaType, std::int64_t foreignId);

}  // namespace halvo::mediarequest
