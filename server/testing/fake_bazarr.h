// A stand-in Bazarr: the part of Bazarr's HTTP API the gateway uses, over a small seeded
// catalogue of films, series and episodes and the subtitles its providers offer for them.
//
//   halvo::testing::FakeBazarr bazarr;
//   bazarr::Client client(bazarr.url(), bazarr.apiKey(), 45s);
//   auto subs = client.SearchMovie(ctx, 1);
//   EXPECT_EQ(bazarr.requests("GET", "/api/providers/movies").at(0).rawQuery, "radarrid=1");
//
// What it serves (every request needs X-API-KEY equal to the key, else 401):
//   GET  /api/movies?length=-1              {"data": [films], "total": n}
//   GET  /api/series?length=-1              {"data": [series], "total": n}
//   GET  /api/episodes?seriesid[]=<id>      {"data": [episodes of those series]}
//   GET  /api/providers/movies?radarrid=    a bare list of the subtitles offered for the film
//   GET  /api/providers/episodes?episodeid= the same for an episode
//   POST /api/providers/movies              form radarrid, language, hi, forced,
//                                           original_format, provider, subtitle: 204, recorded
//                                           as a download; 404 for an unknown film, 400 when a
//                                           field is missing or the token was never offered
//   POST /api/providers/episodes            form seriesid, episodeid and the same fields
//   GET  /api/system/status                 {"data": {"bazarr_version": ...}}
// Offered subtitles come in the shapes Bazarr writes: flags as the texts "True" and "False",
// languages as a code or as an object with "code2", "code3" and "name".
//
// Seeded catalogue: films 1 "Example Movie" (2019), 2 "Another Film" (2021) and 3 "Another
// Film" (1984); series 7 "Example Show" (2020) with episodes 701-703 (season 1, episodes 1 to 3)
// and 704 (season 0, episode 3); series 8 "Quiet Show" with no year and episode 801 (1x1).
// Film 1 and episode 701 have two offered subtitles each (tokens "movie-1-en", "movie-1-fr",
// "episode-701-en", "episode-701-de"); the others none.
//
// Scripting: faults (stand_in.h) answer matching requests with any status or body (a catalogue
// with a "year" given as a number, say), slowly, or cut short.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stand_in.h"

namespace halvo::testing {

struct FakeBazarrOptions {
  std::string apiKey = "fake-bazarr-key";
};

// One download Bazarr was asked for: the form as received.
struct FakeBazarrDownload {
  std::string kind;  // "movie" or "episode"
  std::map<std::string, std::string> form;
};

class FakeBazarr : public StandIn {
 public:
  explicit FakeBazarr(FakeBazarrOptions options = {});
  ~FakeBazarr();
  FakeBazarr(const FakeBazarr&) = delete;
  FakeBazarr& operator=(const FakeBazarr&) = delete;

  const std::string& apiKey() const;

  // Replaces what the providers offer for a film or an episode: a JSON list (any text: the
  // lenient decoder's cases go through here).
  void setMovieSubtitles(std::int64_t radarrID, std::string jsonList);
  void setEpisodeSubtitles(std::int64_t episodeID, std::string jsonList);

  std::vector<FakeBazarrDownload> downloads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
