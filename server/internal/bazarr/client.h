// The client of the Bazarr HTTP API: Bazarr's catalogues of Radarr films and Sonarr series and
// episodes, the subtitles its providers offer for one film or episode, and asking it to download
// one of them next to the media file (where Emby finds it after a metadata refresh).
//
// Built once at start-up when HALVO_BAZARR_URL is set, and shared by every request thread: it
// has no mutable state besides its own connection pool (10 idle connections, 5 per host, closed
// after 90 s idle), takes no lock, logs nothing and never retries. One time limit (the
// `timeout` of the constructor, HALVO_BAZARR_TIMEOUT) covers each whole exchange, body included;
// the caller's context cancels it too.
//
// Every request carries `X-API-KEY` and `Accept: application/json`; the downloads are form posts
// (`Content-Type: application/x-www-form-urlencoded`). Queries and forms are form-encoded with
// their keys in ascending byte order ("seriesid%5B%5D=7").
//
// Failures (every operation; an empty list goes with an error):
//   - no answer (refused, reset, the time limit, the caller's cancellation): "bazarr: <cause>",
//     the cause kept for Error::is (ErrCanceled, ErrDeadlineExceeded, http::ErrClientTimeout);
//   - a 2xx answer that does not decode into the expected shape: "bazarr: decode response:
//     <cause>";
//   - any other status: an APIError, "bazarr: status %d: %s".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"

namespace halvo::bazarr {

using platform::Context;
using platform::Result;
using platform::Status;

// A film Bazarr knows (from Radarr).
struct Movie {
  std::int64_t RadarrID = 0;  // "radarrId": the key of film searches and downloads
  std::string Title;          // "title"
  std::string Year;           // "year": a JSON text ("2019"); parsing it is the caller's
  std::string Path;           // "path": the file as Bazarr reports it; informative only
  bool operator==(const Movie&) const = default;
};

// A series Bazarr knows (from Sonarr).
struct Series {
  std::int64_t SonarrSeriesID = 0;  // "sonarrSeriesId"
  std::string Title;                // "title"
  std::string Year;                 // "year", a JSON text
  bool operator==(const Series&) const = default;
};

// One episode of a series.
struct Episode {
  std::int64_t SonarrEpisodeID = 0;  // "sonarrEpisodeId": the key of episode searches/downloads
  std::int64_t SonarrSeriesID = 0;   // "sonarrSeriesId"
  std::int64_t Season = 0;           // "season": season number (0 for specials)
  std::int64_t Episode = 0;          // "episode": number within the season
  std::string Title;                 // "title"
  bool operator==(const struct Episode&) const = default;
};

// Catalogue records decode strictly: a member of another JSON type ("year" as a number,
// "season" as a text) fails the whole answer; a missing member or null leaves the zero value;
// unknown members are ignored. They encode (for the catalogue cache) with the same member names,
// every member always written: {"radarrId":1,"title":"...","year":"2019","path":"..."}.
std::string EncodeMovies(const std::vector<Movie>& movies);
std::string EncodeSeries(const std::vector<Series>& series);
std::string EncodeEpisodes(const std::vector<Episode>& episodes);
// A JSON list of the records, as Go's json.Unmarshal reads it (null is an empty list).
Result<std::vector<Movie>> DecodeMovies(std::string_view json);
Result<std::vector<Series>> DecodeSeries(std::string_view json);
Result<std::vector<Episode>> DecodeEpisodes(std::string_view json);

// One subtitle a Bazarr provider offers. Decoded leniently, for the shapes Bazarr's providers
// use:
//   - "language": a text (trimmed), or an object whose first non-blank text member of "code2",
//     "code3", "name" (trimmed) is taken; anything else (absent, null, a number, a list, an
//     object without a usable member) is "";
//   - "forced", "hearing_impaired", "original_format": a boolean as it is (null is false), or a
//     text that is "1", "true" or "yes" once trimmed and lower-cased; anything else is false;
//   - the other members strictly typed: "provider", "subtitle", "uploader" texts, "score" an
//     integer, "release_info" a list of texts; a mismatch ("score": 8.5) fails the whole answer.
struct Subtitle {
  std::string Language;          // "language"
  bool Forced = false;           // "forced"
  bool HearingImpaired = false;  // "hearing_impaired"
  std::string Provider;          // "provider": the Bazarr provider offering it
  std::string Token;             // "subtitle": Bazarr's opaque id, handed back to download it
  std::int64_t Score = 0;        // "score"
  std::vector<std::string> ReleaseInfo;  // "release_info"
  std::string Uploader;                  // "uploader"
  bool OriginalFormat = false;           // "original_format"
  bool operator==(const Subtitle&) const = default;
};

// An answer with a status outside 200-299. Found by kind: err.as<bazarr::APIError>().
struct APIError : platform::ErrorDetail {
  APIError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  // "bazarr: status %d: %s" with the beginning of Body (platform::excerpt: at most 200 bytes,
  // "…" when cut), so that no log line quotes a whole error page.
  std::string message() const override;
  // The same with the whole of Body, for the operator who asked what the service answers.
  std::string wholeMessage() const;

  int StatusCode;
  std::string Body;  // the first 4096 bytes of the answer body, then trimmed of white space
};

// The most of an answer body kept in an APIError, and read and dropped after a download.
inline constexpr std::size_t kErrorBodyLimit = 4096;

// What a download form may carry (the candidate a television echoes back ends up here, and
// Bazarr names a file beside the media after it): the language 2 or 3 lower-case ASCII letters,
// the provider 1 to 128 bytes and the token 1 to 32768 bytes, none with a control character.
// Checked before anything is sent; the failure reads "bazarr: unusable subtitle: <why>".
inline constexpr std::size_t kMaxProviderBytes = 128;
inline constexpr std::size_t kMaxTokenBytes = 32768;

class Client {
 public:
  // Every trailing "/" of `baseURL` is removed. Never fails; a malformed address shows up as
  // the failure of each call.
  Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }

  // GET /api/movies?length=-1: every film ({"data": [...]}; no "data" is an empty list).
  Result<std::vector<Movie>> Movies(const Context& ctx) const;
  // GET /api/series?length=-1: every series.
  Result<std::vector<bazarr::Series>> Series(const Context& ctx) const;
  // GET /api/episodes?seriesid[]=<id>: the episodes of one series.
  Result<std::vector<Episode>> Episodes(const Context& ctx, std::int64_t seriesID) const;
  // GET /api/providers/movies?radarrid=<id>: the subtitles offered for a film, in Bazarr's
  // order (a bare JSON list).
  Result<std::vector<Subtitle>> SearchMovie(const Context& ctx, std::int64_t radarrID) const;
  // GET /api/providers/episodes?episodeid=<id>: the same for an episode.
  Result<std::vector<Subtitle>> SearchEpisode(const Context& ctx, std::int64_t episodeID) const;
  // POST /api/providers/movies with the form radarrid, forced, hi, language, original_format,
  // provider, subtitle ("true"/"false" for the flags; Score, ReleaseInfo and Uploader are not
  // sent). The answer body is not interpreted (at most 4096 bytes are read and dropped).
  Status DownloadMovie(const Context& ctx, std::int64_t radarrID, const Subtitle& sub) const;
  // POST /api/providers/episodes with the form episodeid, forced, hi, language,
  // original_format, provider, seriesid, subtitle.
  Status DownloadEpisode(const Context& ctx, std::int64_t seriesID, std::int64_t episodeID,
                         const Subtitle& sub) const;
  // GET /api/system/status: success when Bazarr answers 2xx with a JSON object whose "data",
  // when present, is an object (or null).
  Status Ping(const Context& ctx) const;

 private:
  // One exchange: the request, then the status judged and, for 2xx, the body returned (or,
  // with `readAnswer` false, read up to 4096 bytes and dropped).
  Result<std::string> exchange(const Context& ctx, std::string method, std::string_view path,
                               const platform::http::Values& query, std::string form,
                               bool readAnswer) const;
  Status download(const Context& ctx, std::string_view path, platform::http::Values form,
                  const Subtitle& sub) const;

  std::string baseURL_;
  std::string apiKey_;
  mutable platform::http::Client http_;
};

}  // namespace halvo::bazarr
