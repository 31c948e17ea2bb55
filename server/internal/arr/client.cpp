/*
 * Carries out the HTTP exchanges of a Service and writes and binds the records the clients have in
 * common. Each request is built by request() and sent by open(), which settles transport failures
 * and statuses outside 200-299. exchange() goes on to read and parse the body for get and post,
 * while mediaCover hands the open stream to its caller. The settings are fixed at construction,
 * and calls on one Service share its HTTP client.
 */
#include "arr/client.h"

#include <fmt/format.h>

#include <utility>

#include "platform/core/text.h"
#include "platform/json/json_time.h"

namespace halvo::arr {

namespace json = platform::json;
using platform::Fail;
using platform::http::ClientRequest;
using platform::http::ClientStream;

std::string APIError::message() const {
  return fmt::format("{}: status {}: {}", service_, StatusCode, platform::excerpt(Body));
}

// Returns nothing: a failure stays in the writer, where encodeList finds it through ok().
void writeJSON(json::Writer& w, const Image& image) {
  w.beginObject()
      .key("coverType")
      .string(image.CoverType)
      .key("url")
      .string(image.URL)
      .key("remoteUrl")
      .string(image.RemoteURL)
      .endObject();
}

Status writeOptionalTime(json::Writer& w, const OptionalTime& t) {
  if (!t) {
    w.null();
    return platform::Ok();
  }
  return platform::writeTime(w, *t);
}

// Absent and empty stay apart: no list is written as null, an empty one as [].
Status writeStringList(json::Writer& w, const std::optional<std::vector<std::string>>& list) {
  return writeOptionalList(w, list, [](json::Writer& jw, const std::string& s) {
    jw.string(s);
    return platform::Ok();
  });
}

// The lambda adds the Status that writeOptionalList expects, since writeJSON of an Image returns
// none.
Status writeImageList(json::Writer& w, const std::optional<std::vector<Image>>& list) {
  return writeOptionalList(w, list, [](json::Writer& jw, const Image& image) {
    writeJSON(jw, image);
    return platform::Ok();
  });
}

const json::Binding<Image>& jsonBinding(const Image*) {
  static const auto b = json::Binding<Image>("arr.Image")
                            .field("coverType", &Image::CoverType)
                            .field("url", &Image::URL)
                            .field("remoteUrl", &Image::RemoteURL);
  return b;
}
// Only the path is bound, as addTarget needs nothing else of a root folder.
const json::Binding<RootFolder>& jsonBinding(const RootFolder*) {
  static const auto b =
      json::Binding<RootFolder>("arr.RootFolder").field("path", &RootFolder::Path);
  return b;
}
const json::Binding<QualityProfile>& jsonBinding(const QualityProfile*) {
  static const auto b =
      json::Binding<QualityProfile>("arr.QualityProfile").field("id", &QualityProfile::ID);
  return b;
}

// Converting to UTC first is what makes the text end in "Z" instead of an offset: 10:00 at +02:00
// becomes 08:00Z.
std::string calendarInstant(const platform::Time& t) { return t.utc().formatRFC3339Nano(); }

namespace {

// Paths are appended with their own leading "/", so a slash left here would be doubled:
// "host/base//" becomes "host/base". A text of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// The apiError function must be set, because open() calls it unchecked for a status outside
// 200-299. The timeout and the body cap are handed to the HTTP client here and hold for all its
// exchanges.
Service::Service(ServiceOptions options)
    : name_(std::move(options.name)),
      baseURL_(trimTrailingSlashes(std::move(options.baseURL))),
      apiKey_(std::move(options.apiKey)),
      apiError_(options.apiError),
      http_(platform::http::ClientOptions{.timeout = options.timeout,
                                          .maxIdleConns = 20,
                                          .maxIdleConnsPerHost = 10,
                                          .idleConnTimeout = std::chrono::seconds(90),
                                          .maxBodyBytes = options.maxAnswerBytes}) {}

// The path is appended as it stands, so it must begin with "/" and need no escaping; only the
// parameters are encoded.
ClientRequest Service::request(std::string method, std::string_view path,
                               const platform::http::Values& params) const {
  ClientRequest req;
  req.method = std::move(method);
  req.url = baseURL_;
  req.url.append(path);
  if (!params.empty()) req.url.append("?").append(params.encode());
  req.headers.set("X-Api-Key", apiKey_);
  req.headers.set("Accept", "application/json");
  return req;
}

Error Service::decodeError(const Error& cause) const {
  return Error::wrap(name_ + ": decode response", cause);
}

Error Service::encodeError(const Error& cause) const {
  return Error::wrap(name_ + ": encode request", cause);
}

Result<ClientStream> Service::open(const Context& ctx, ClientRequest req) const {
  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(Error::wrap(name_, stream.error()));
  const int status = stream->status();
  // The stream goes back with its body unread; reading it is left to exchange() or to the caller
  // of mediaCover.
  if (status >= 200 && status <= 299) return stream;
  std::string body;
  // A failure half-way keeps what arrived: the status is what the caller needs.
  (void)stream->readInto(body, kErrorBodyLimit);
  // More of the body may be waiting beyond the limit; closing gives it up.
  stream->close();
  return Fail(apiError_(status, std::string(platform::trimSpace(body))));
}

Result<json::Document> Service::exchange(const Context& ctx, ClientRequest req) const {
  auto stream = open(ctx, std::move(req));
  if (!stream) return Fail(stream.error());
  // The cap on the body takes effect here: a body over it fails the read and is reported as a
  // decoding error, not as a shortened document.
  auto body = stream->readAll();
  if (!body) return Fail(decodeError(body.error()));
  // Only the first JSON value counts, as for a streaming decoder.
  auto doc = json::firstValue(*body);
  if (!doc) return Fail(decodeError(doc.error()));
  return doc;
}

Result<Service::AddTarget> Service::addTarget(const Context& ctx) const {
  std::vector<RootFolder> folders;
  if (auto s = get(ctx, "/api/v3/rootfolder", {}, folders); !s) return Fail(s.error());
  std::vector<QualityProfile> profiles;
  if (auto s = get(ctx, "/api/v3/qualityprofile", {}, profiles); !s) return Fail(s.error());
  // Must come before front(), which is undefined on an empty vector.
  if (folders.empty() || profiles.empty())
    return Fail(name_ + ": no root folder or quality profile configured");
  return AddTarget{folders.front().Path, profiles.front().ID};
}

Result<ClientStream> Service::mediaCover(const Context& ctx, std::int64_t id,
                                         std::string_view coverType) const {
  // The cover type goes into the path unescaped, so the exact match also keeps any other text out
  // of the URL. Id 7 with "poster" asks for /MediaCover/7/poster.jpg.
  if (id <= 0 || (coverType != "poster" && coverType != "fanart"))
    return Fail(name_ + ": invalid media cover");
  ClientRequest req = request("GET", fmt::format("/MediaCover/{}/{}.jpg", id, coverType), {});
  // Replaces the JSON type that request() has put there.
  req.headers.set("Accept", "image/*");
  return open(ctx, std::move(req));
}

}  // namespace halvo::arr
