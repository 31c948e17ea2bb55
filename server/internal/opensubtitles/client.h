// The client of the OpenSubtitles REST API (version 1): searching subtitle files for a title,
// downloading one file by its id, signing in with an optional account (for that account's larger
// download allowance), and checking that the service answers.
//
// One Client is built from the operator's subtitle settings and shared by every request thread
// until those credentials change; the owner then builds a new one and drops the old (calls still
// using it finish with it), so hold it by std::shared_ptr. Besides its connection pool (10 idle
// connections, 5 per host, closed after 90 s idle) its only changing state is the sign-in token,
// guarded by a lock that is held across the sign-in itself: concurrent callers wait and then
// reuse the token one of them obtained, so at most one sign-in per client is in flight. A token
// is used for 12 hours from its receipt; a failed sign-in leaves no token, so searches and
// downloads go ahead anonymously and the next call tries again.
//
// Every API call carries `Api-Key`, `Accept: application/json`, `User-Agent` and, with a token,
// `Authorization: Bearer <token>`; bodies are JSON. One time limit (the `timeout` option) covers
// each whole exchange; the caller's context cancels it too. Nothing is logged or retried, and
// neither the key, the password nor the token appears in any error text.
//
// Failures:
//   - no answer: "opensubtitles: <cause>" (cause kept: ErrCanceled, ErrDeadlineExceeded, ...);
//   - a 2xx answer that does not decode: "opensubtitles: decode response: <cause>";
//   - any other status: an APIError, "opensubtitles: status %d: %s";
//   - the download allowance used up: a QuotaError (Download only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"

namespace halvo::opensubtitles {

using platform::Context;
using platform::Result;
using platform::Status;

// The public service. Tests point a client at a stand-in instead.
inline constexpr std::string_view kDefaultBaseURL = "https://api.opensubtitles.com/api/v1";
// The largest subtitle file Download accepts (a longer one is refused, never cut).
inline constexpr std::size_t kMaxFileBytes = std::size_t{4} << 20;
// The most of an error answer's body kept in APIError::Body.
inline constexpr std::size_t kErrorBodyLimit = 4096;
// How long a sign-in's token is used.
inline constexpr std::chrono::hours kTokenLifetime{12};

// What to search for. Exactly one identifying parameter is sent, the first that applies:
// IMDBID ("imdb_id", a leading "tt" removed), TMDBID ("tmdb_id"), then, for an episode query
// (Season or Episode above 0) only, ParentIMDBID ("parent_imdb_id", "tt" removed) and
// ParentTMDBID ("parent_tmdb_id"), then Query ("query"); all trimmed, blank ones skipped. Without
// one there is nothing to search by. An episode query also sends "season_number" (0 included)
// and "episode_number" when above 0. "languages" is the trimmed, lower-cased, de-duplicated
// codes sorted and joined with "," ("en,fr"); "type" the trimmed Type when not blank.
struct Query {
  std::string IMDBID;  // the title's own ids
  std::string TMDBID;
  std::string ParentIMDBID;  // the series' ids, for an episode
  std::string ParentTMDBID;
  std::string Query;        // free text, usually the title
  std::int64_t Season = 0;  // 0 when not an episode
  std::int64_t Episode = 0;
  std::vector<std::string> Languages;  // language codes
  std::string Type;                    // the service's "type" filter ("movie", "episode")
};

// One search result (from its first file only).
struct Subtitle {
  std::int64_t FileID = 0;  // the file to download
  std::string SubtitleID;   // as sent
  std::string Language;     // trimmed
  std::string Release;      // trimmed: the release the file was made for
  std::string FileName;     // trimmed
  std::string Format;       // "srt", "vtt", "ass" or "ssa", from the file name ("srt" else)
  bool Forced = false;      // covers passages in a foreign language only
  bool HearingImpaired = false;
  bool MachineOnly = false;  // machine or AI translated
  bool FromTrusted = false;  // uploaded by a trusted source
  std::int64_t Downloads = 0;
  double Rating = 0;  // the service's rating
  bool operator==(const Subtitle&) const = default;
};

// A downloaded file: its name as the service gave it and its bytes (1 to kMaxFileBytes).
struct File {
  std::string FileName;
  std::string Content;
};

// An answer with a status outside 200-299. Found by kind: err.as<opensubtitles::APIError>().
struct APIError : platform::ErrorDetail {
  APIError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  // "opensubtitles: status %d: %s" with the beginning of Body (platform::excerpt: at most 200
  // bytes, "…" when cut), so that no log line quotes a whole error page.
  std::string message() const override;
  // The same with the whole of Body, for the operator who asked what the service answers.
  std::string wholeMessage() const;

  int StatusCode;
  std::string Body;  // the first 4096 bytes of the answer body, trimmed ("download link" when
                     // the file itself was refused)
};

// The download allowance is used up. Found by kind: err.as<opensubtitles::QuotaError>().
struct QuotaError : platform::ErrorDetail {
  explicit QuotaError(std::string resetTime) : ResetTime(std::move(resetTime)) {}
  // "opensubtitles: download quota exhausted, resets in <ResetTime>" (its first 200 bytes), or
  // without ", resets in ..." when ResetTime is empty.
  std::string message() const override;

  std::string ResetTime;  // when it renews, as the service words it ("5 hours"); may be empty
};

struct ClientOptions {
  std::string apiKey;     // the application key (trimmed)
  std::string userAgent;  // sent with every call (trimmed): "Halvo/<version>"
  std::string username;   // the optional account (user name trimmed, password as given); both
  std::string password;   // must be non-empty for the client to sign in
  std::chrono::milliseconds timeout{std::chrono::seconds(45)};
  // The service's address; every trailing "/" is removed.
  std::string baseURL = std::string(kDefaultBaseURL);
  // The clock of the token's lifetime; the steady clock when empty.
  std::function<platform::Clock::time_point()> now;
};

class Client {
 public:
  // Never fails; a malformed address shows up as the failure of each call.
  explicit Client(ClientOptions options);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }
  // Both a user name and a password are set.
  bool HasAccount() const;
  // The query holds a key to search by (see Query). Needs no client.
  static bool CanSearch(const Query& query);

  // GET /subtitles with the query's parameters (keys sorted, values form-encoded). Results in
  // the service's order, one per element of "data" whose first file has a non-zero "file_id";
  // only the first page is read. Without a key to search by it fails with "opensubtitles:
  // nothing to search by" before anything is sent.
  Result<std::vector<Subtitle>> Search(const Context& ctx, const Query& query) const;

  // POST /download {"file_id": id}, then GET of the one-time link it answers with (only the
  // User-Agent header goes there: neither the key nor the token). The link, and every redirect
  // it answers with, may lead only to a public address or to the service's own origin; any
  // other address fails the download before anything is sent there ("opensubtitles: Get ...:
  // dial tcp 127.0.0.1:8080: http: address not allowed (loopback)", testing as
  // http::ErrAddressRefused). Fails with a QuotaError when
  // the service answers 406 (no reset time) or gives no link (its "reset_time"); with
  // "opensubtitles: download link is not an http or https address" for any other link, before
  // it is fetched; an APIError with the body "download link" when the link answers outside
  // 2xx; "opensubtitles: read subtitle: <cause>" when reading fails; "opensubtitles: subtitle
  // file larger than 4 MiB" past kMaxFileBytes (never cut); "opensubtitles: empty subtitle
  // file" for no bytes.
  Result<File> Download(const Context& ctx, std::int64_t fileID) const;

  // Signs in when the client has an account (a failed sign-in fails the check: a wrong
  // password is caught here), then GET /infos/formats.
  Status Ping(const Context& ctx) const;

 private:
  // The token for the next call: "" without an account; the held one while it is valid;
  // otherwise a sign-in (POST /login) under the lock.
  Result<std::string> authToken(const Context& ctx) const;
  // One API call with the token (a failed sign-in is dropped: the call goes out anonymously).
  Result<std::string> call(const Context& ctx, std::string method, std::string_view path,
                           const platform::http::Values& params, std::string body) const;
  // One API exchange: the answer body of a 2xx status, else the failure.
  Result<std::string> exchange(const Context& ctx, std::string method, std::string_view path,
                               const platform::http::Values& params, std::string body,
                               std::string_view token) const;

  std::string baseURL_;
  std::string apiKey_;
  std::string userAgent_;
  std::string username_;
  std::string password_;
  std::function<platform::Clock::time_point()> now_;
  mutable platform::http::Client http_;
  // The download link comes from the service's answer: it may lead to public addresses and to
  // the service's own origin, never into the gateway's network.
  std::shared_ptr<const platform::http::AddressGuard> linkGuard_;

  mutable std::mutex mu_;  // guards token_ and tokenExpiry_; held across a sign-in
  mutable std::string token_;
  mutable platform::Clock::time_point tokenExpiry_{};
};

}  // namespace halvo::opensubtitles
