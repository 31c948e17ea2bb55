// The client of Sonarr's version 3 API (television series): the series catalogue, a series'
// episodes, the calendar, lookups, adding a requested series, and cover images.
//
// The client keeps its settings and a connection pool and nothing else: it caches nothing and
// never retries (callers cache; see the API's catalogue operations). How requests are sent and
// answers judged is arr::Service's (arr/client.h): every error begins "sonarr: " and a status
// outside 200-299 is an APIError, found by kind anywhere in the chain:
//   if (auto* api = err.as<sonarr::APIError>()) { ... api->StatusCode ... }
//
// Records hold the members the gateway reads, and are written back (the catalogue caches, the
// add body) whole, in the order declared below: an absent or null time is written as null, an
// absent list as null; members the service sends beyond these are dropped.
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

namespace halvo::sonarr {

using arr::Image;
using arr::OptionalTime;
using arr::QualityProfile;
using arr::RootFolder;
using platform::Context;
using platform::Result;
using platform::Status;

// Sonarr's answer with a status outside 200-299: "sonarr: status %d: %s".
struct APIError : arr::APIError {
  APIError(int status, std::string body) : arr::APIError("sonarr", status, std::move(body)) {}
};

struct Season {
  std::int64_t SeasonNumber = 0;  // 0 holds the specials
  bool Monitored = false;
};

// JSON members in this order: "id", "tvdbId", "title", "titleSlug", "overview", "year",
// "network", "genres", "images", "rootFolderPath" (left out when empty), "qualityProfileId"
// (left out when 0), "monitored", "seasonFolder", "seasons", "status", "nextAiring".
struct Series {
  std::int64_t ID = 0;  // 0 in an add body
  std::int64_t TVDBID = 0;
  std::string Title;
  std::string TitleSlug;
  std::string Overview;
  std::int64_t Year = 0;  // 0 when Sonarr has none
  std::string Network;
  std::optional<std::vector<std::string>> Genres;
  std::optional<std::vector<Image>> Images;
  std::string RootFolderPath;
  std::int64_t QualityProfileID = 0;
  bool Monitored = false;
  bool SeasonFolder = false;
  std::optional<std::vector<Season>> Seasons;
  std::string Status;  // "continuing", "ended", "upcoming", "deleted", ...
  OptionalTime NextAiring;
};

struct EpisodeFile {
  OptionalTime DateAdded;  // when the file was imported
};

// JSON members in this order: "id", "seriesId", "seasonNumber", "episodeNumber", "finaleType",
// "title", "overview", "airDateUtc", "runtime", "hasFile", "monitored", "grabbed", "series",
// "episodeFile".
struct Episode {
  std::int64_t ID = 0;
  std::int64_t SeriesID = 0;
  std::int64_t SeasonNumber = 0;
  std::int64_t EpisodeNumber = 0;
  std::string FinaleType;  // empty when none
  std::string Title;
  std::string Overview;
  OptionalTime AirDateUTC;
  std::int64_t Runtime = 0;  // minutes
  bool HasFile = false;
  bool Monitored = false;
  bool Grabbed = false;
  // Filled when the call asks Sonarr to include the series; every member empty otherwise.
  sonarr::Series Series;
  std::optional<sonarr::EpisodeFile> EpisodeFile;
};

Status writeJSON(platform::json::Writer& w, const sonarr::Series& series);
Status writeJSON(platform::json::Writer& w, const Episode& episode);
// Every member of the series, without the braces (an add body appends "addOptions").
Status writeMembers(platform::json::Writer& w, const sonarr::Series& series);

// A list as the catalogue cache keeps it (a JSON array of the records).
Result<std::string> encodeSeriesList(const std::vector<sonarr::Series>& list);
Result<std::string> encodeEpisodeList(const std::vector<Episode>& list);

const platform::json::Binding<Season>& jsonBinding(const Season*);
const platform::json::Binding<sonarr::Series>& jsonBinding(const sonarr::Series*);
const platform::json::Binding<sonarr::EpisodeFile>& jsonBinding(const sonarr::EpisodeFile*);
const platform::json::Binding<Episode>& jsonBinding(const Episode*);

class Client {
 public:
  // New: the base address (every trailing "/" removed), the API key and the time limit of each
  // whole exchange. Sends nothing; an unusable address shows as the failure of each call.
  Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return service_.baseURL(); }

  // GET /api/v3/series: every series Sonarr manages.
  Result<std::vector<sonarr::Series>> Series(const Context& ctx) const;
  // GET /api/v3/episode?includeSeries=true&seriesId=<id>: every episode of the series, each
  // with its series. An id of 0 or below: "sonarr: invalid series id", without a request.
  Result<std::vector<Episode>> Episodes(const Context& ctx, std::int64_t seriesID) const;
  // GET /api/v3/calendar with "start" and "end" (see arr::calendarInstant) and "unmonitored",
  // "includeSeries", "includeEpisodeFile", "includeEpisodeImages" all "true": the episodes airing
  // between the two instants, monitored or not, each with its series and file.
  Result<std::vector<Episode>> Calendar(const Context& ctx, const platform::Time& start,
                                        const platform::Time& end) const;
  // GET /api/v3/series/lookup?term=<term>, the term passed unchanged (free text or
  // "tvdb:<id>").
  Result<std::vector<sonarr::Series>> Lookup(const Context& ctx, std::string_view term) const;
  // Adds a series as Sonarr's lookup gave it: reads the root folders and the quality profiles,
  // then POSTs /api/v3/series with the copy's "id" 0, the first root folder, the first quality
  // profile, "monitored" and "seasonFolder" true, every season monitored, and "addOptions"
  // {"searchForMissingEpisodes": true}. The series Sonarr created.
  Result<sonarr::Series> AddRequested(const Context& ctx, const sonarr::Series& series) const;
  // The cover of a series: "poster" or "fanart" (exactly), GET /MediaCover/<id>/<type>.jpg
  // (see arr::Service::mediaCover).
  Result<platform::http::ClientStream> MediaCover(const Context& ctx, std::int64_t seriesID,
                                                  std::string_view coverType) const;

 private:
  arr::Service service_;
};

}  // namespace halvo::sonarr
