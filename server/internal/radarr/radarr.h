// The client of Radarr's version 3 API (films): the film catalogue, the calendar, lookups, adding
// a requested film, and cover images. The twin of the Sonarr client (sonarr/sonarr.h): the same
// construction, request building, error handling and cover fetch (arr/client.h), with Radarr's
// paths, query flags and add options. Every error begins "radarr: "; a status outside 200-299 is
// a radarr::APIError.
//
// Records are written back whole in the order declared below (absent times and lists as null).
//
// Thread-safe: one Client is shared by every request thread and background loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "arr/client.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"

namespace halvo::radarr {

using arr::Image;
using arr::OptionalTime;
using arr::QualityProfile;
using arr::RootFolder;
using platform::Context;
using platform::Result;
using platform::Status;

// Radarr's answer with a status outside 200-299: "radarr: status %d: %s".
struct APIError : arr::APIError {
  APIError(int status, std::string body) : arr::APIError("radarr", status, std::move(body)) {}
};

struct MovieFile {
  OptionalTime DateAdded;
};

// JSON members in this order: "id", "tmdbId", "title", "titleSlug", "overview", "year",
// "runtime", "genres", "images", "digitalRelease", "physicalRelease", "inCinemas", "status",
// "hasFile", "monitored", "movieFile", "rootFolderPath" (left out when empty),
// "qualityProfileId" (left out when 0), "minimumAvailability" (left out when empty).
struct Movie {
  std::int64_t ID = 0;  // 0 in an add body
  std::int64_t TMDBID = 0;
  std::string Title;
  std::string TitleSlug;
  std::string Overview;
  std::int64_t Year = 0;     // 0 when Radarr has none
  std::int64_t Runtime = 0;  // minutes
  std::optional<std::vector<std::string>> Genres;
  std::optional<std::vector<Image>> Images;
  OptionalTime DigitalRelease;
  OptionalTime PhysicalRelease;  // kept, never interpreted
  OptionalTime InCinemas;
  std::string Status;  // "tba", "announced", "incinemas", "released", "deleted", ...
  bool HasFile = false;
  bool Monitored = false;
  std::optional<radarr::MovieFile> MovieFile;
  std::string RootFolderPath;
  std::int64_t QualityProfileID = 0;
  std::string MinimumAvailability;
};

Status writeJSON(platform::json::Writer& w, const Movie& movie);
// Every member of the film, without the braces (an add body appends "addOptions").
Status writeMembers(platform::json::Writer& w, const Movie& movie);
// A list as the catalogue cache keeps it (a JSON array of the records).
Result<std::string> encodeMovieList(const std::vector<Movie>& list);

const platform::json::Binding<radarr::MovieFile>& jsonBinding(const radarr::MovieFile*);
const platform::json::Binding<Movie>& jsonBinding(const Movie*);

class Client {
 public:
  // New: the base address (every trailing "/" removed), the API key and the time limit of each
  // whole exchange. Sends nothing.
  Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return service_.baseURL(); }

  // GET /api/v3/movie: every film Radarr manages.
  Result<std::vector<Movie>> Movies(const Context& ctx) const;
  // GET /api/v3/calendar with "start", "end" (see arr::calendarInstant) and "unmonitored"
  // "true": the films with a release date between the two instants, monitored or not.
  Result<std::vector<Movie>> Calendar(const Context& ctx, const platform::Time& start,
                                      const platform::Time& end) const;
  // GET /api/v3/movie/lookup?term=<term>, the term unchanged (free text or "tmdb:<id>").
  Result<std::vector<Movie>> Lookup(const Context& ctx, std::string_view term) const;
  // Adds a film as Radarr's lookup gave it: reads the root folders and the quality profiles,
  // then POSTs /api/v3/movie with the copy's "id" 0, the first root folder, the first quality
  // profile, "monitored" true (the rest, "minimumAvailability" included, as given) and
  // "addOptions" {"searchForMovie": true}. The film Radarr created.
  Result<Movie> AddRequested(const Context& ctx, const Movie& movie) const;
  // The cover of a film: "poster" or "fanart" (exactly), GET /MediaCover/<id>/<type>.jpg
  // (see arr::Service::mediaCover).
  Result<platform::http::ClientStream> MediaCover(const Context& ctx, std::int64_t movieID,
                                                  std::string_view coverType) const;

 private:
  arr::Service service_;
};

}  // namespace halvo::radarr
