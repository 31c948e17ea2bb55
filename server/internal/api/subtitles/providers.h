// What subtitle search and download share: how an Emby item becomes something Bazarr and
// OpenSubtitles can look up, and the rules that match an Emby title to Bazarr's catalogues.
// The operations that call Emby, Bazarr or Redis are methods of Server (api.h,
// subtitles/providers.cpp); the pure rules are here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bazarr/client.h"
#include "opensubtitles/client.h"

namespace halvo::api {

// A title as Bazarr knows it. An EpisodeID above 0 marks an episode.
struct BazarrTarget {
  std::string Title;  // for logs: the film's name, or "<series> S01E02"
  std::int64_t RadarrID = 0;
  std::int64_t SeriesID = 0;
  std::int64_t EpisodeID = 0;
};

// What one item is for the subtitle services.
struct SubtitleTarget {
  std::string Title;  // readable, for log lines
  BazarrTarget bazarr;
  bool hasBazarr = false;       // Bazarr can search and download for it
  opensubtitles::Query query;   // without languages (the search adds them)
  bool hasQuery = false;        // the query holds something to search by
};

// The fingerprint of the OpenSubtitles credentials a client was built with: SHA-256 of the
// parts joined with one NUL byte, the first 8 bytes as 16 lower-case hexadecimal digits. Only
// the fingerprint stays in memory, never the credentials themselves.
std::string credentialFingerprint(const std::vector<std::string>& parts);

// The film (or series) of a catalogue matching an Emby title and year: titles compared after
// the show-title normalisation (an empty one matches nothing); an entry whose year (its
// trimmed "year" text as a plain integer, else 0) equals a known wanted year wins at once;
// otherwise the first title match where either year is unknown; null when neither.
const bazarr::Movie* bazarrMovieFor(std::string_view title, std::int64_t year,
                                    const std::vector<bazarr::Movie>& movies);
const bazarr::Series* bazarrSeriesFor(std::string_view title, std::int64_t year,
                                      const std::vector<bazarr::Series>& series);
// The first episode with this season (0, the specials, included) and number; null for a number
// of 0 or less or a negative season.
const bazarr::Episode* bazarrEpisodeFor(const std::vector<bazarr::Episode>& episodes,
                                        std::int64_t season, std::int64_t number);

// "<series> S%02dE%02d" ("Show S01E02", "Show S101E02").
std::string episodeTitle(std::string_view series, std::int64_t season, std::int64_t episode);

}  // namespace halvo::api
