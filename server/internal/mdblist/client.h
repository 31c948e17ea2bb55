// The client of the MDBList HTTP API: the external ratings (IMDb, Rotten Tomatoes, Metacritic and
// others) of one title, looked up by its TMDb or IMDb id.
//
// Built once at start-up, whether or not MDBList is switched on (the API key comes with each call,
// from the operator's settings), and shared by every request thread and the ratings warmer. It
// keeps nothing but its base address and its own connection pool (20 idle connections, 10 per
// host, closed after 90 s idle), takes no lock, logs nothing and never retries. Its time limit
// covers each whole exchange, body included; the caller's context cancels it too.
//
// Failures of Media, each beginning "mdblist: ":
//   - an unusable lookup, refused before anything is sent: "mdblist: invalid media lookup";
//   - an address that does not parse: "mdblist: build request: <cause>";
//   - no answer (refused, reset, the time limit, the caller's cancellation): "mdblist: <cause>",
//     the cause kept for Error::is; the address in it is shown without its query, so the API key
//     (which travels in the query) is never part of an error text;
//   - a status outside 200-299: an APIError, "mdblist: status %d: %s";
//   - a 2xx body whose first JSON value does not decode within its first 1 MiB (a body cut off
//     there included): "mdblist: decode response: <cause>".
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"

namespace halvo::mdblist {

using platform::Context;
using platform::Result;
using platform::Status;

// The public MDBList API, used when start-up names no other address.
inline constexpr std::string_view kDefaultBaseURL = "https://api.mdblist.com";
// The most of a 2xx body read and decoded.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{1} << 20;
// The most of an error answer's body kept in APIError::Body.
inline constexpr std::size_t kErrorBodyLimit = 4096;

// An answer with a status outside 200-299. Found by kind: err.as<mdblist::APIError>().
struct APIError : platform::ErrorDetail {
  APIError(int status, std::string body) : StatusCode(status), Body(std::move(body)) {}
  // "mdblist: status %d: %s" with the beginning of Body (platform::excerpt: at most 200 bytes,
  // "…" when cut), so that no log line quotes a whole error page.
  std::string message() const override;

  int StatusCode;
  std::string Body;  // the first 4096 bytes of the answer body, then trimmed of white space
};

// One rating as MDBList gave it: the source name exactly as spelled there and its value. A JSON
// array of these ({"source": ..., "value": ...}) in MDBList's order is the stored and cached form
// of one title's ratings.
struct Rating {
  std::string Source;
  double Value = 0;
  bool operator==(const Rating&) const = default;
};

const platform::json::Binding<Rating>& jsonBinding(const Rating*);

// The stored form of a list: a JSON array, [] when empty. Fails only for a value that JSON cannot
// hold (which Media never keeps).
Result<std::string> EncodeRatings(const std::vector<Rating>& ratings);
// A stored or cached list back: a JSON array of ratings, or null (an empty list). Anything else,
// or a member of the wrong type, is an error.
Result<std::vector<Rating>> DecodeRatings(std::string_view json);

// A rating value as MDBList sends it, from its raw JSON text: a number, or a JSON string holding
// one ("7.8"), surrounding white space ignored in both. null, an empty text, anything that is
// not a finite 64-bit number in decimal notation, and any other JSON value give nothing.
std::optional<double> numericValue(std::string_view raw);

class Client {
 public:
  // New: `baseURL` with every trailing "/" removed (kDefaultBaseURL in the gateway; a stand-in's
  // address in tests) and the time limit of each whole exchange. Sends nothing.
  Client(std::string baseURL, std::chrono::milliseconds timeout);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& baseURL() const { return baseURL_; }

  // The ratings of one title: one GET of <base>/<provider>/<media type>/<id>/?apikey=<key>, with
  // Accept "application/json" and User-Agent "Halvo gateway". The key and the id are trimmed,
  // the provider and media type trimmed and lower-cased ("series" and "tv" mean "show"); the key
  // and id must be non-empty, the provider "tmdb" or "imdb", the media type "movie" or "show".
  // The id is escaped as one path segment, so "/" or "?" inside it never splits the path.
  // Keeps, in MDBList's order, each rating whose source is not blank and whose value
  // numericValue accepts; the source as received.
  Result<std::vector<Rating>> Media(const Context& ctx, std::string_view apiKey,
                                    std::string_view provider, std::string_view id,
                                    std::string_view mediaType) const;

 private:
  std::string baseURL_;
  mutable platform::http::Client http_;
};

}  // namespace halvo::mdblist
