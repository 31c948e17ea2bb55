// The records the request endpoints answer with: a search result (candidate) and a listed
// request, and how each is filled from the services' records, the library and the viewer's own
// requests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mediarequest/status.h"
#include "platform/core/timeutil.h"
#include "platform/json/json.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"

namespace halvo::mediarequest {

// The most candidates one service contributes to a search.
inline constexpr std::size_t kCandidatesPerService = 5;

// One search result. JSON members in this order: "mediaType", "foreignId", "title", "year",
// "overview", "posterUrl" (left out when empty), "alreadyAdded", "inLibrary", "status",
// "statusLabel", "mine", "released".
struct Candidate {
  std::string MediaType;
  std::int64_t ForeignID = 0;  // TMDB id of a film, TVDB id of a series
  std::string Title;
  std::int64_t Year = 0;
  std::string Overview;
  std::string PosterURL;
  bool AlreadyAdded = false;  // the service tracks it (a service id above 0)
  bool InLibrary = false;
  std::string Status;
  std::string StatusLabel;
  bool Mine = false;
  bool Released = false;
  bool HasFile = false;  // not sent
};

void writeJSON(platform::json::Writer& w, const Candidate& candidate);

// The films of Radarr's lookup, in its order, that carry a TMDB id: at most 5.
std::vector<Candidate> movieCandidates(const std::vector<radarr::Movie>& found);
// The series of Sonarr's lookup, in its order, that carry a TVDB id: at most 5. Released as
// seriesReleased says at `now`.
std::vector<Candidate> seriesCandidates(const std::vector<sonarr::Series>& found,
                                        const platform::Time& now);

// Fills each candidate's library presence (from the set of its side), whether the viewer asked
// for it (its requestKey among `mine`), its status and label.
void settleCandidates(std::vector<Candidate>& candidates,
                      const std::set<std::int64_t>& moviesInLibrary,
                      const std::set<std::int64_t>& seriesInLibrary,
                      const std::set<std::string>& mine);

// Orders the candidates by requestMatchScore against `term`, best first; equal scores keep
// their order.
void sortByMatch(std::vector<Candidate>& candidates, std::string_view term);

// {"candidates": [...]}, the member null when there is none.
void writeLookupAnswer(platform::json::Writer& w, const std::vector<Candidate>& candidates);

// What a service's catalogue says of one title, by its foreign id.
struct CatalogueEntry {
  bool Tracked = true;  // every entry comes from the service's catalogue
  bool HasFile = false;
  bool Released = false;
  std::string Overview;
  std::string Poster;
};
using Catalogue = std::map<std::int64_t, CatalogueEntry>;

// The catalogue entries of every film with a TMDB id (a later one under the same id wins).
Catalogue movieCatalogue(const std::vector<radarr::Movie>& movies);
// The entries of every series with a TVDB id, released as seriesReleased says at `now`; a
// series never has a file.
Catalogue seriesCatalogue(const std::vector<sonarr::Series>& series, const platform::Time& now);

// A viewer's request as recorded.
struct Recorded {
  std::string MediaType;
  std::int64_t ForeignID = 0;
  std::string Title;
  std::int64_t Year = 0;
  std::string PosterURL;
  platform::Time RequestedAt;
};

// One listed request. JSON members in this order: "mediaType", "foreignId", "title", "year"
// (left out when 0), "overview" (left out when empty), "posterUrl" (left out when empty),
// "requestedAt" (UTC, whole seconds), "status", "statusLabel", "statusDetail", "embyItemId"
// (left out when empty).
struct MyRequest {
  std::string MediaType;
  std::int64_t ForeignID = 0;
  std::string Title;
  std::int64_t Year = 0;
  std::string Overview;
  std::string PosterURL;
  platform::Time RequestedAt;
  std::string Status;
  std::string StatusLabel;
  std::string StatusDetail;
  std::string EmbyItemID;
};

void writeJSON(platform::json::Writer& w, const MyRequest& request);

// The request as listed: `entry` is the catalogue's (null when the service has none, or its
// catalogue could not be read), `libraryItem` the library item carrying the id (empty when the
// title is not in the library). The recorded poster wins over the catalogue's.
MyRequest describeRequest(const Recorded& recorded, const CatalogueEntry* entry,
                          std::string_view libraryItem);

}  // namespace halvo::mediarequest
