// A stand-in OpenSubtitles REST API (version 1): search, download with a daily allowance,
// sign-in and the formats list, over a small seeded set of subtitle files.
//
//   halvo::testing::FakeOpenSubtitles os;
//   opensubtitles::Client client({.apiKey = os.apiKey(), .userAgent = "Halvo/test",
//                                 .baseURL = os.url()});
//   auto found = client.Search(ctx, {.IMDBID = "tt0000001", .Languages = {"en"}});
//
// What it serves (every call but the file links needs `Api-Key` equal to the key, else 403; a
// call with a bearer token it did not issue answers 401):
//   GET  /subtitles        filters by exactly the one id parameter sent (imdb_id, tmdb_id,
//                          parent_imdb_id, parent_tmdb_id or query, matched against the
//                          title), season_number, episode_number, languages (comma-separated)
//                          and type; answers {"total_pages":1,"total_count":n,"page":1,
//                          "data":[{"id","type":"subtitle","attributes":{...,"files":[...]}}]}
//   POST /download         {"file_id": n}: {"link","file_name","requests","remaining",
//                          "message","reset_time","reset_time_utc"} with a one-time link on this
//                          server; 404 for an unknown file; when the allowance of the caller
//                          (per token, or anonymous) is used up, 406 or an answer without a
//                          link, as chosen with setQuotaAnswer
//   GET  /files/<n>/<one-time key>/<name>   the file's bytes (once per link)
//   POST /login            {"username","password"}: {"user":{...},"token":"...","status":200};
//                          401 for a wrong password
//   GET  /infos/formats    {"data":{"output_formats":[...]}}
//
// Seeded files (English and French of the film tt0000001 / tmdb 101 "Example Movie", English
// of episode 1x2 of the series tt0000002 / tmdb 202 "Example Show", and a machine-translated
// German one of the film whose first file has id 0):
//   file 1001 "Example.Movie.2019.1080p.srt" en, trusted, 15000 downloads, rating 9.2
//   file 1002 "Example.Movie.2019.FR.vtt"    fr, hearing impaired, rating 0, 10 downloads
//   file 2001 "Example.Show.S01E02.srt"      en, foreign parts only
//   files 0 and 3001 "Example.Movie.DE.srt"   de, machine translated (skipped by clients)
// Account: "viewer" / "viewer-password". Allowance: 5 downloads a day anonymously, 20 for an
// account (setAllowance changes both).
//
// Scripting: faults (stand_in.h) answer any request with a status or body of the test's
// choosing, slowly (a slow sign-in, say) or cut short.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stand_in.h"

namespace halvo::testing {

struct FakeOpenSubtitlesOptions {
  std::string apiKey = "fake-opensubtitles-key";
  std::string username = "viewer";
  std::string password = "viewer-password";
};

// One subtitle the stand-in offers.
struct FakeSubtitle {
  std::string subtitleId;
  std::string imdbId, tmdbId;              // the title's ids (digits, no "tt")
  std::string parentImdbId, parentTmdbId;  // the series' ids, for an episode
  std::string title;                       // what "query" matches (case-insensitive substring)
  std::string type = "movie";              // "movie" or "episode"
  int season = 0, episode = 0;
  std::string language = "en";
  std::string release;
  bool hearingImpaired = false, foreignPartsOnly = false, fromTrusted = false;
  bool machineTranslated = false;
  std::int64_t downloads = 0;
  double ratings = 0;
  // Its files; the first is what a client takes.
  std::vector<std::int64_t> fileIds;
  std::string fileName;
  std::string content;  // the bytes served for every file id of it
};

// How a used-up allowance is answered.
enum class FakeQuotaAnswer { kStatus406, kNoLink };

class FakeOpenSubtitles : public StandIn {
 public:
  explicit FakeOpenSubtitles(FakeOpenSubtitlesOptions options = {});
  ~FakeOpenSubtitles();
  FakeOpenSubtitles(const FakeOpenSubtitles&) = delete;
  FakeOpenSubtitles& operator=(const FakeOpenSubtitles&) = delete;

  const std::string& apiKey() const;

  void addSubtitle(FakeSubtitle subtitle);
  // Downloads allowed per caller (anonymous, or each signed-in token's account) from now on.
  void setAllowance(int anonymous, int account);
  void setQuotaAnswer(FakeQuotaAnswer answer, std::string resetTime = "5 hours");
  // Makes POST /download answer with this link (any text but empty) instead of a link of its
  // own; an empty text goes back to its own links.
  void setLink(std::string link);
  // Sign-ins answered so far, successful or not.
  int logins() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
