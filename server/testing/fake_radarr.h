// A stand-in Radarr (API version 3) for tests and benchmarks: the shared stand-in server (recording,
// scripted faults, held requests) around a small film catalogue seeded relative to a given "now",
// answered in the shape of Radarr's published API document (null members left out).
//
// What it serves (every route needs the API key: X-Api-Key or "apikey"; else 401):
//   GET  /api/v3/movie                     every film (optional "tmdbId" filter)
//   GET  /api/v3/movie/lookup?term=        "tmdb:<id>" or a title fragment (any case), over the
//                                          catalogue and the lookup-only films (id 0)
//   POST /api/v3/movie                     adds a film: 400 without a root folder, quality
//                                          profile or TMDB id, or when the TMDB id is already
//                                          there; 201 with the created film
//   GET  /api/v3/calendar                  films with a cinema, disc or digital release in
//                                          [start, end] (both inclusive), only monitored ones
//                                          unless "unmonitored" is true
//   GET  /api/v3/rootfolder, /api/v3/qualityprofile
//   GET  /MediaCover/{id}/{poster|fanart}.jpg   a JPEG; 404 for an unknown film or cover
//
// Seeded catalogue (FakeRadarrOptions::movies films): cinema releases from 30 days before now to
// 9 days after, two films in three with a digital release 40 days after the cinema, every other
// one with a disc release, a "tba" film without dates, some unmonitored or downloaded.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/timeutil.h"
#include "testing/stand_in.h"

namespace halvo::testing {

struct FakeRadarrMovie {
  std::int64_t id = 0;
  std::int64_t tmdbId = 0;
  std::string title;
  std::string overview;
  std::int64_t year = 0;
  std::int64_t runtime = 110;
  std::vector<std::string> genres;
  bool poster = true;
  bool fanart = true;
  std::optional<platform::Time> inCinemas;
  std::optional<platform::Time> digitalRelease;
  std::optional<platform::Time> physicalRelease;
  std::string status = "announced";  // Radarr's spelling: "tba", "announced", "inCinemas", ...
  bool hasFile = false;
  bool monitored = true;
  std::optional<platform::Time> fileAdded;
  std::string minimumAvailability = "released";
};

struct FakeRadarrOptions {
  std::string apiKey = "fake-radarr-api-key";
  platform::Time now = platform::Time::now();
  int movies = 12;
};

class FakeRadarr : public StandIn {
 public:
  explicit FakeRadarr(FakeRadarrOptions options = {});
  ~FakeRadarr();
  FakeRadarr(const FakeRadarr&) = delete;
  FakeRadarr& operator=(const FakeRadarr&) = delete;

  const std::string& apiKey() const;

  void clear();
  void addMovie(FakeRadarrMovie movie);
  std::vector<FakeRadarrMovie> movies() const;
  // Changes a film between two reads (Radarr holding its file, say); false when no film of the
  // catalogue has the TMDB id.
  bool updateMovie(std::int64_t tmdbId, const std::function<void(FakeRadarrMovie&)>& change);
  // A film the lookup finds but the catalogue lacks (answered with id 0).
  void addLookupOnly(FakeRadarrMovie movie);
  void setRootFolders(std::vector<std::string> paths);
  void setQualityProfiles(std::vector<std::int64_t> ids);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
