// A stand-in Sonarr (API version 3) for tests and benchmarks: the shared stand-in server (recording,
// scripted faults, held requests) around a small series catalogue seeded relative to a given
// "now", answered in the shape of Sonarr's published API document (members the gateway does not
// read included, null members left out as Sonarr leaves them out).
//
//   FakeSonarr sonarr({.now = now});
//   sonarr::Client client(sonarr.url(), sonarr.apiKey(), 20s);
//   auto got = sonarr.requests("GET", "/api/v3/calendar");
//
// What it serves (every route needs the API key: X-Api-Key or "apikey"; else 401):
//   GET  /api/v3/series                    every series (optional "tvdbId" filter)
//   GET  /api/v3/series/lookup?term=       "tvdb:<id>" or a title fragment (any case), over the
//                                          catalogue (with ids) and the lookup-only series (id 0)
//   POST /api/v3/series                    adds a series: 400 without a root folder, quality
//                                          profile or TVDB id, or when the TVDB id is already
//                                          there; 201 with the created series
//   GET  /api/v3/episode?seriesId=         a series' episodes ("includeSeries" embeds the series);
//                                          400 without seriesId
//   GET  /api/v3/calendar                  episodes whose air time lies in [start, end] (both
//                                          inclusive; defaults today and two days later), only
//                                          monitored ones unless "unmonitored" is true, with
//                                          "includeSeries", "includeEpisodeFile" and
//                                          "includeEpisodeImages" honoured
//   GET  /api/v3/rootfolder, /api/v3/qualityprofile
//   GET  /MediaCover/{id}/{poster|fanart}.jpg   a JPEG; 404 for an unknown series or cover
//
// Seeded catalogue (FakeSonarrOptions::series series, deterministic): each series has seasons
// 1 and 2 of `episodesPerSeason` episodes (season 0 specials on every fourth series); season 2
// airs from four days before now to nine days after, at assorted hours; season 1 aired a year
// earlier. Some series lack a poster or a fan-art image, some are unmonitored, ended series end
// on a series finale, and one title holds "&" to exercise escaping.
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

struct FakeSonarrSeries {
  std::int64_t id = 0;
  std::int64_t tvdbId = 0;
  std::string title;
  std::string overview;
  std::int64_t year = 0;
  std::string network;
  std::vector<std::string> genres;
  bool poster = true;
  bool fanart = true;
  std::string status = "continuing";
  bool monitored = true;
  std::vector<std::int64_t> seasons;  // season numbers; season 0 is never monitored
};

struct FakeSonarrEpisode {
  std::int64_t id = 0;
  std::int64_t seriesId = 0;
  std::int64_t season = 1;
  std::int64_t number = 1;
  std::string finaleType;
  std::string title;
  std::string overview;
  std::optional<platform::Time> airs;
  std::int64_t runtime = 45;
  bool hasFile = false;
  bool monitored = true;
  bool grabbed = false;
  std::optional<platform::Time> fileAdded;
};

struct FakeSonarrOptions {
  std::string apiKey = "fake-sonarr-api-key";
  platform::Time now = platform::Time::now();
  int series = 12;
  int episodesPerSeason = 4;
};

class FakeSonarr : public StandIn {
 public:
  explicit FakeSonarr(FakeSonarrOptions options = {});
  ~FakeSonarr();
  FakeSonarr(const FakeSonarr&) = delete;
  FakeSonarr& operator=(const FakeSonarr&) = delete;

  const std::string& apiKey() const;

  // The catalogue: replace or extend it (ids are the caller's).
  void clear();
  void addSeries(FakeSonarrSeries series);
  void addEpisode(FakeSonarrEpisode episode);
  std::vector<FakeSonarrSeries> series() const;
  std::vector<FakeSonarrEpisode> episodes() const;
  // Changes a series between two reads (its status, say); false when no series has the id.
  bool updateSeries(std::int64_t id, const std::function<void(FakeSonarrSeries&)>& change);
  // Drops a series and its episodes; false when no series has the id.
  bool removeSeries(std::int64_t id);
  // A series the lookup finds but the catalogue lacks (answered with id 0).
  void addLookupOnly(FakeSonarrSeries series);
  void setRootFolders(std::vector<std::string> paths);
  void setQualityProfiles(std::vector<std::int64_t> ids);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
