// The machinery the Sonarr and Radarr clients share. The two services speak the same version 3
// API shape: an API key in the X-Api-Key header, JSON answers, errors as a status with a short
// body, and cover images under /MediaCover/. Each client package (sonarr, radarr) builds one
// Service with its own name and its own APIError type and keeps only its paths and records.
//
// Every call's outcome, in this order:
//   - sending fails (refused, unresolvable, the time limit, the caller's context):
//     "<service>: <cause>", the cause kept so a cancelled or expired context is still found;
//   - a status outside 200-299: the package's APIError with the status and the first 4096 bytes
//     of the body, trimmed (the rest is not read); nothing is ever retried;
//   - a 2xx body that is not one JSON value of the expected shape (an empty body included), or
//     one larger than kMaxAnswerBytes: "<service>: decode response: <cause>".
// No error carries the API key, which travels only in its header.
//
// Thread-safe: a Service holds its settings and a connection pool of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/http/client.h"
#include "platform/http/types.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"

namespace halvo::arr {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// The most of an error answer's body kept in APIError::Body.
inline constexpr std::size_t kErrorBodyLimit = 4096;
// The largest 2xx body decoded. The catalogue of a large library is a few MiB; anything beyond
// this is refused rather than read without end.
inline constexpr std::size_t kMaxAnswerBytes = std::size_t{64} << 20;

// An answer with a status outside 200-299. Each client package derives its own type from it
// (sonarr::APIError, radarr::APIError) so callers can tell the services apart by kind.
struct APIError : platform::ErrorDetail {
  APIError(std::string service, int status, std::string body)
      : StatusCode(status), Body(std::move(body)), service_(std::move(service)) {}
  // "<service>: status %d: %s" with StatusCode and the beginning of Body (platform::excerpt:
  // at most 200 bytes, "…" when cut), so that no log line quotes a whole error page.
  std::string message() const override;

  int StatusCode;
  std::string Body;  // at most the first 4096 bytes of the body, surrounding white space removed

 private:
  std::string service_;
};

// An artwork reference ("coverType" "poster", "fanart" and others).
struct Image {
  std::string CoverType;
  std::string URL;
  std::string RemoteURL;
};
struct RootFolder {
  std::string Path;
};
struct QualityProfile {
  std::int64_t ID = 0;
};

// A time the services may leave out or send as null; written back as null.
using OptionalTime = std::optional<platform::Time>;

// Writes {"coverType","url","remoteUrl"}.
void writeJSON(platform::json::Writer& w, const Image& image);
// The time in RFC 3339 (fraction only when not zero) or null.
Status writeOptionalTime(platform::json::Writer& w, const OptionalTime& t);
// The list, or null when it was absent.
template <class T, class Fn>
Status writeOptionalList(platform::json::Writer& w, const std::optional<std::vector<T>>& list,
                         Fn&& writeOne) {
  if (!list) {
    w.null();
    return platform::Ok();
  }
  w.beginArray();
  for (const T& v : *list) {
    if (auto s = writeOne(w, v); !s) return s;
  }
  w.endArray();
  return platform::Ok();
}
Status writeStringList(platform::json::Writer& w,
                       const std::optional<std::vector<std::string>>& list);
Status writeImageList(platform::json::Writer& w, const std::optional<std::vector<Image>>& list);

// A list of records as one JSON array, each written by its ADL writeJSON (returning Status).
template <class T>
Result<std::string> encodeList(const std::vector<T>& list) {
  std::string out;
  platform::json::Writer w(out);
  w.beginArray();
  for (const T& v : list) {
    if (auto s = writeJSON(w, v); !s) return std::unexpected(s.error());
  }
  w.endArray();
  if (!w.ok()) return std::unexpected(w.status().error());
  return out;
}

const platform::json::Binding<Image>& jsonBinding(const Image*);
const platform::json::Binding<RootFolder>& jsonBinding(const RootFolder*);
const platform::json::Binding<QualityProfile>& jsonBinding(const QualityProfile*);

// "start" and "end" of a calendar request: the instant in UTC, RFC 3339 with a "Z" and a
// fraction of a second only when it is not zero.
std::string calendarInstant(const platform::Time& t);

struct ServiceOptions {
  std::string name;     // "sonarr" or "radarr": the prefix of every error text
  std::string baseURL;  // every trailing "/" is removed
  std::string apiKey;
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  // Builds the package's own APIError.
  Error (*apiError)(int status, std::string body) = nullptr;
  // The largest 2xx body decoded.
  std::size_t maxAnswerBytes = kMaxAnswerBytes;
};

class Service {
 public:
  // Builds a connection pool of its own: at most 20 idle connections, 10 per host, closed after
  // 90 s idle, no proxy, the time limit covering each whole exchange.
  explicit Service(ServiceOptions options);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  const std::string& name() const { return name_; }
  const std::string& baseURL() const { return baseURL_; }

  // GET baseURL + path (+ "?" and the parameters sorted by name, when any), decoded into `out`.
  template <class T>
  Status get(const Context& ctx, std::string_view path, const platform::http::Values& params,
             T& out) const {
    auto doc = exchange(ctx, request("GET", path, params));
    if (!doc) return std::unexpected(doc.error());
    return decodeInto(doc->root(), out);
  }
  // POST of an encoded JSON body to baseURL + path, the answer decoded into `out`.
  template <class T>
  Status post(const Context& ctx, std::string_view path, std::string body, T& out) const {
    platform::http::ClientRequest req = request("POST", path, {});
    req.body = std::move(body);
    req.headers.set("Content-Type", "application/json");
    auto doc = exchange(ctx, std::move(req));
    if (!doc) return std::unexpected(doc.error());
    return decodeInto(doc->root(), out);
  }

  // The first root folder's path and the first quality profile's id, in the order the service
  // lists them (GET /api/v3/rootfolder, then GET /api/v3/qualityprofile; a failure of the first
  // stops before the second). Either list empty: "<service>: no root folder or quality profile
  // configured".
  struct AddTarget {
    std::string rootFolderPath;
    std::int64_t qualityProfileID = 0;
  };
  Result<AddTarget> addTarget(const Context& ctx) const;

  // "<service>: encode request: <cause>".
  Error encodeError(const Error& cause) const;

  // GET /MediaCover/<id>/<coverType>.jpg with Accept "image/*". Refuses, without a request, an id
  // of 0 or below or a cover type other than exactly "poster" or "fanart" ("<service>: invalid
  // media cover"). A 2xx answer comes back open, its body unread: the caller streams and closes
  // it while the time limit keeps running. Any other status reads at most 4096 bytes of the body
  // and gives the APIError.
  Result<platform::http::ClientStream> mediaCover(const Context& ctx, std::int64_t id,
                                                  std::string_view coverType) const;

 private:
  platform::http::ClientRequest request(std::string method, std::string_view path,
                                        const platform::http::Values& params) const;
  // Sends and judges the answer; a 2xx body is read through the cap and its first JSON value
  // parsed.
  Result<platform::json::Document> exchange(const Context& ctx,
                                            platform::http::ClientRequest req) const;
  // Opens the exchange: a transport failure wrapped with the service's name; a status outside
  // 200-299 as the APIError (the body read up to 4096 bytes and closed).
  Result<platform::http::ClientStream> open(const Context& ctx,
                                            platform::http::ClientRequest req) const;
  template <class T>
  Status decodeInto(const platform::json::Value& root, T& out) const {
    if (auto s = platform::json::decode(root, out); !s)
      return std::unexpected(decodeError(s.error()));
    return platform::Ok();
  }
  Error decodeError(const Error& cause) const;

  std::string name_;
  std::string baseURL_;
  std::string apiKey_;
  Error (*apiError_)(int, std::string);
  mutable platform::http::Client http_;
};

}  // namespace halvo::arr
