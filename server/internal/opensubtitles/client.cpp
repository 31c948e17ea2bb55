/*
 * Talks to the subtitle service over HTTP: searches, fetches subtitle files and checks that the
 * service answers. Search, Download and Ping send their requests through `call`, which adds a
 * sign-in token from authToken and hands over to `exchange`; decodeAnswer then turns the body into
 * one of the wire structs. The token and its expiry are the state that changes between calls, and
 * mu_ guards them. A file's link is fetched directly, outside `exchange`, so neither the API key
 * nor the token goes with that request.
 */
#include "opensubtitles/client.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"

namespace halvo::opensubtitles {

namespace json = platform::json;
namespace http = platform::http;
using platform::Error;
using platform::Fail;

namespace {

// The members of the service's answers that are read (others are ignored).
struct FileWire {
  // 0 when the answer leaves it out; Search drops such a result.
  std::int64_t FileID = 0;
  std::string FileName;
};
struct AttributesWire {
  std::string SubtitleID, Language, Release;
  std::int64_t DownloadCount = 0;
  bool HearingImpaired = false, ForeignPartsOnly = false, FromTrusted = false;
  bool AITranslated = false, MachineTranslated = false;
  double Ratings = 0;
  // Search reads the first file and ignores the rest.
  std::vector<FileWire> Files;
};
struct ResultWire {
  AttributesWire Attributes;
};
struct SearchWire {
  std::vector<ResultWire> Data;
};
// An answer can succeed and still carry no link; Download reads that as a spent quota and passes
// ResetTime on.
struct DownloadWire {
  std::string Link, FileName, ResetTime;
};
struct LoginWire {
  std::string Token;
};
// The data is kept raw because Ping needs to know that the answer decodes, not what is in it.
struct FormatsWire {
  json::RawMessage Data;
};

// The pointer is never read; its type picks the overload for a struct. The binding is a
// function-local static, so it is built once, on first use, and that is thread-safe. The overloads
// below work the same way.
const json::Binding<FileWire>& jsonBinding(const FileWire*) {
  static const auto b = json::Binding<FileWire>("opensubtitles.file")
                            .field("file_id", &FileWire::FileID, "int")
                            .field("file_name", &FileWire::FileName);
  return b;
}
const json::Binding<AttributesWire>& jsonBinding(const AttributesWire*) {
  static const auto b = json::Binding<AttributesWire>("opensubtitles.attributes")
                            .field("subtitle_id", &AttributesWire::SubtitleID)
                            .field("language", &AttributesWire::Language)
                            .field("download_count", &AttributesWire::DownloadCount, "int")
                            .field("hearing_impaired", &AttributesWire::HearingImpaired)
                            .field("foreign_parts_only", &AttributesWire::ForeignPartsOnly)
                            .field("from_trusted", &AttributesWire::FromTrusted)
                            .field("ai_translated", &AttributesWire::AITranslated)
                            .field("machine_translated", &AttributesWire::MachineTranslated)
                            .field("ratings", &AttributesWire::Ratings)
                            .field("release", &AttributesWire::Release)
                            .field("files", &AttributesWire::Files);
  return b;
}
const json::Binding<ResultWire>& jsonBinding(const ResultWire*) {
  static const auto b = json::Binding<ResultWire>("opensubtitles.result")
                            .field("attributes", &ResultWire::Attributes);
  return b;
}
const json::Binding<SearchWire>& jsonBinding(const SearchWire*) {
  static const auto b =
      json::Binding<SearchWire>("opensubtitles.searchResponse").field("data", &SearchWire::Data);
  return b;
}
const json::Binding<DownloadWire>& jsonBinding(const DownloadWire*) {
  static const auto b = json::Binding<DownloadWire>("opensubtitles.downloadResponse")
                            .field("link", &DownloadWire::Link)
                            .field("file_name", &DownloadWire::FileName)
                            .field("reset_time", &DownloadWire::ResetTime);
  return b;
}
const json::Binding<LoginWire>& jsonBinding(const LoginWire*) {
  static const auto b =
      json::Binding<LoginWire>("opensubtitles.loginResponse").field("token", &LoginWire::Token);
  return b;
}
const json::Binding<FormatsWire>& jsonBinding(const FormatsWire*) {
  static const auto b =
      json::Binding<FormatsWire>("opensubtitles.formatsResponse").field("data", &FormatsWire::Data);
  return b;
}

// Takes the result of a request as it is, so calls can be nested. A failed request passes through
// unwrapped, which lets Download still find the APIError inside; a decoding failure gets its own
// prefix.
template <class T>
Result<T> decodeAnswer(Result<std::string> body) {
  if (!body) return Fail(body.error());
  T out{};
  if (auto st = json::decodeFirst(*body, out); !st) {
    return Fail(Error::wrap("opensubtitles: decode response", st.error()));
  }
  return out;
}

std::string trimmed(std::string_view s) { return std::string(platform::trimSpace(s)); }

// "tt0123456" becomes "0123456": the leading zero stays, and an upper-case "TT" is not removed.
std::string withoutTT(std::string_view id) {
  id = platform::trimSpace(id);
  if (id.starts_with("tt")) id.remove_prefix(2);
  return std::string(id);
}

// The search parameters of a query; empty when it holds nothing to search by.
http::Values searchParams(const Query& q) {
  http::Values p;
  // Either number makes it an episode search, which opens the way to the parent ids below.
  const bool episode = q.Season > 0 || q.Episode > 0;
  // One identifier is sent, the first present in this order: the title's own ids, then the series'
  // ids for an episode, and free text last.
  if (!trimmed(q.IMDBID).empty()) {
    p.set("imdb_id", withoutTT(q.IMDBID));
  } else if (!trimmed(q.TMDBID).empty()) {
    p.set("tmdb_id", trimmed(q.TMDBID));
  } else if (episode && !trimmed(q.ParentIMDBID).empty()) {
    p.set("parent_imdb_id", withoutTT(q.ParentIMDBID));
  } else if (episode && !trimmed(q.ParentTMDBID).empty()) {
    p.set("parent_tmdb_id", trimmed(q.ParentTMDBID));
  } else if (!trimmed(q.Query).empty()) {
    p.set("query", trimmed(q.Query));
  } else {
    // Still empty here, which is the sign CanSearch and Search test for. Languages and type alone
    // are therefore not enough to search by.
    return p;
  }
  if (episode) {
    // Season 0 is sent when an episode is named: season 0, episode 3 gives both numbers. Season 2
    // without an episode gives the season alone, and a negative season is left out.
    if (q.Season >= 0) p.set("season_number", std::to_string(q.Season));
    if (q.Episode > 0) p.set("episode_number", std::to_string(q.Episode));
  }
  std::vector<std::string> languages;
  for (const auto& l : q.Languages) {
    std::string code = platform::toLower(platform::trimSpace(l));
    if (!code.empty()) languages.push_back(std::move(code));
  }
  // std::unique removes neighbours only, so the sort has to come first. {"en", " EN", "de"}
  // becomes "de,en", and the same choice in another order gives the same parameter.
  std::sort(languages.begin(), languages.end());
  languages.erase(std::unique(languages.begin(), languages.end()), languages.end());
  if (!languages.empty()) p.set("languages", fmt::format("{}", fmt::join(languages, ",")));
  if (!trimmed(q.Type).empty()) p.set("type", trimmed(q.Type));
  return p;
}

// The format named by a file's extension: the text after the last "." (when that dot is not
// the last character), lower-cased, when it is one the gateway serves; "srt" otherwise.
std::string formatOf(std::string_view fileName) {
  auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return "srt";
  std::string ext = platform::toLower(fileName.substr(dot + 1));
  if (ext == "srt" || ext == "vtt" || ext == "ass" || ext == "ssa") return ext;
  return "srt";
}

// An absolute http or https address, whatever the case of its scheme.
bool webAddress(std::string_view link) {
  // Without "://" there is no scheme to judge, so a relative link is refused.
  auto colon = link.find("://");
  if (colon == std::string_view::npos) return false;
  std::string scheme = platform::toLower(link.substr(0, colon));
  return scheme == "http" || scheme == "https";
}

// The request paths begin with "/", so a base ending in one would double it: "host/api//" becomes
// "host/api".
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Shortens the body to an excerpt; wholeMessage gives the body as stored, which `exchange` has
// already capped.
std::string APIError::message() const {
  return fmt::format("opensubtitles: status {}: {}", StatusCode, platform::excerpt(Body));
}

std::string APIError::wholeMessage() const {
  return fmt::format("opensubtitles: status {}: {}", StatusCode, Body);
}

// The reset time is missing when the quota error came from a 406 status.
std::string QuotaError::message() const {
  if (ResetTime.empty()) return "opensubtitles: download quota exhausted";
  return "opensubtitles: download quota exhausted, resets in " + platform::excerpt(ResetTime);
}

// The password is kept exactly as given, since spaces may belong to it, while the other
// credentials are trimmed. linkGuard_ is built from baseURL_, and members are initialised in the
// order of their declaration, so baseURL_ must stay declared before it. Without a clock in the
// options the platform's is used.
Client::Client(ClientOptions o)
    : baseURL_(trimTrailingSlashes(std::move(o.baseURL))),
      apiKey_(trimmed(o.apiKey)),
      userAgent_(trimmed(o.userAgent)),
      username_(trimmed(o.username)),
      password_(std::move(o.password)),
      now_(o.now ? std::move(o.now) : [] { return platform::Clock::now(); }),
      http_(http::ClientOptions{.timeout = o.timeout,
                                .maxIdleConns = 10,
                                .maxIdleConnsPerHost = 5,
                                .idleConnTimeout = std::chrono::seconds(90)}),
      linkGuard_(std::make_shared<http::AddressGuard>(http::AddressGuard().allowOrigin(baseURL_))) {}

// Both parts are needed; with one missing the client works anonymously.
bool Client::HasAccount() const { return !username_.empty() && !password_.empty(); }

// Uses the same parameters as Search, so the two cannot disagree on what is searchable.
bool Client::CanSearch(const Query& query) { return !searchParams(query).empty(); }

// Sends one request and returns the raw body of a 2xx answer. `params`, `body` and `token` may
// each be empty, and then leave no trace in the request. `path` is appended to the base as it
// stands and must begin with "/".
Result<std::string> Client::exchange(const Context& ctx, std::string method, std::string_view path,
                                     const http::Values& params, std::string body,
                                     std::string_view token) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = baseURL_;
  req.url.append(path);
  if (!params.empty()) req.url.append("?").append(params.encode());
  req.headers.set("Api-Key", apiKey_);
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", userAgent_);
  if (!body.empty()) {
    req.headers.set("Content-Type", "application/json");
    req.body = std::move(body);
  }
  if (!token.empty()) req.headers.set("Authorization", "Bearer " + std::string(token));

  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(Error::wrap("opensubtitles", stream.error()));
  const int status = stream->status();
  // The body of a refusal is read up to a limit, and a failure to read it is ignored because the
  // status alone makes the error. The typed APIError keeps the code for callers such as Download.
  if (status < 200 || status > 299) {
    std::string text;
    (void)stream->readInto(text, kErrorBodyLimit);
    return Fail(Error::make<APIError>(status, trimmed(text)));
  }
  auto answer = stream->readAll();
  if (!answer) return Fail(Error::wrap("opensubtitles: decode response", answer.error()));
  return std::move(*answer);
}

// Returns an empty token, not an error, without an account. The lock is held through the sign-in,
// so callers arriving together wait for one login and then share its token. A failure stores
// nothing, so the next call tries again.
Result<std::string> Client::authToken(const Context& ctx) const {
  if (!HasAccount()) return std::string();
  std::lock_guard lock(mu_);
  if (!token_.empty() && now_() < tokenExpiry_) return token_;

  std::string body;
  json::Writer w(body);
  w.beginObject().key("password").string(password_).key("username").string(username_).endObject();
  // Goes to `exchange` directly: `call` would come back into this function while the lock is held.
  auto login = decodeAnswer<LoginWire>(exchange(ctx, "POST", "/login", {}, std::move(body), ""));
  if (!login) return Fail(login.error());
  // A blank token must not be stored, as a successful login without one would otherwise pass for a
  // sign-in.
  if (platform::trimSpace(login->Token).empty()) {
    return Fail("opensubtitles: login returned no token");
  }
  token_ = std::move(login->Token);
  // The lifetime is counted from the moment the answer has arrived, by the client's own clock.
  tokenExpiry_ = now_() + kTokenLifetime;
  return token_;
}

Result<std::string> Client::call(const Context& ctx, std::string method, std::string_view path,
                                 const http::Values& params, std::string body) const {
  auto token = authToken(ctx);
  // A failed sign-in only costs the account's allowance: the call goes out anonymously.
  return exchange(ctx, std::move(method), path, params, std::move(body),
                  token ? *token : std::string());
}

// Fails before any request when the query holds nothing to search by. An answer without usable
// results is a success with an empty list.
Result<std::vector<Subtitle>> Client::Search(const Context& ctx, const Query& query) const {
  http::Values params = searchParams(query);
  if (params.empty()) return Fail("opensubtitles: nothing to search by");
  auto answer = decodeAnswer<SearchWire>(call(ctx, "GET", "/subtitles", params, {}));
  if (!answer) return Fail(answer.error());

  std::vector<Subtitle> out;
  for (const ResultWire& r : answer->Data) {
    const AttributesWire& a = r.Attributes;
    // Download works by file id, so a result whose first file is missing or has id 0 could not be
    // fetched.
    if (a.Files.empty() || a.Files.front().FileID == 0) continue;
    const FileWire& f = a.Files.front();
    out.push_back(Subtitle{.FileID = f.FileID,
                           .SubtitleID = a.SubtitleID,
                           .Language = trimmed(a.Language),
                           .Release = trimmed(a.Release),
                           .FileName = trimmed(f.FileName),
                           .Format = formatOf(f.FileName),
                           .Forced = a.ForeignPartsOnly,
                           .HearingImpaired = a.HearingImpaired,
                           .MachineOnly = a.AITranslated || a.MachineTranslated,
                           .FromTrusted = a.FromTrusted,
                           .Downloads = a.DownloadCount,
                           .Rating = a.Ratings});
  }
  return out;
}

// Works in two steps: the service is asked for a link to the file, then the link is fetched. A
// spent quota comes back as a QuotaError, apart from other failures.
Result<File> Client::Download(const Context& ctx, std::int64_t fileID) const {
  std::string body;
  json::Writer(body).beginObject().key("file_id").int64(fileID).endObject();
  auto answer = decodeAnswer<DownloadWire>(call(ctx, "POST", "/download", {}, std::move(body)));
  if (!answer) {
    // Null when the failure was not a refusal by status, such as a broken connection; that error
    // is returned unchanged.
    const auto* api = answer.error().as<APIError>();
    if (api != nullptr && api->StatusCode == 406) return Fail(Error::make<QuotaError>(""));
    return Fail(answer.error());
  }
  if (platform::trimSpace(answer->Link).empty()) {
    return Fail(Error::make<QuotaError>(answer->ResetTime));
  }
  if (!webAddress(answer->Link)) {
    return Fail("opensubtitles: download link is not an http or https address");
  }

  // Carries just the User-Agent, since the link may lead to another host.
  http::ClientRequest req;
  req.url = answer->Link;
  req.headers.set("User-Agent", userAgent_);
  // The guard was built with the origin of the base address allowed, so links back to the
  // configured service are accepted.
  req.addressGuard = linkGuard_;
  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(Error::wrap("opensubtitles", stream.error()));
  if (stream->status() < 200 || stream->status() > 299) {
    // A fixed text stands in for the body, which is not read here.
    return Fail(Error::make<APIError>(stream->status(), "download link"));
  }
  File file{std::move(answer->FileName), {}};
  // One byte past the cap tells a file that is too long from one that is exactly as long.
  if (auto st = stream->readInto(file.Content, kMaxFileBytes + 1); !st) {
    return Fail(Error::wrap("opensubtitles: read subtitle", st.error()));
  }
  // Exactly kMaxFileBytes still passes.
  if (file.Content.size() > kMaxFileBytes) {
    return Fail("opensubtitles: subtitle file larger than 4 MiB");
  }
  if (file.Content.empty()) return Fail("opensubtitles: empty subtitle file");
  return file;
}

// `call` hides a failed sign-in by going out anonymously, so wrong credentials would go unnoticed
// if the token were not asked for first. After a good sign-in `call` reuses the stored token while
// it lasts.
Status Client::Ping(const Context& ctx) const {
  if (HasAccount()) {
    if (auto token = authToken(ctx); !token) return Fail(token.error());
  }
  auto answer = decodeAnswer<FormatsWire>(call(ctx, "GET", "/infos/formats", {}, {}));
  if (!answer) return Fail(answer.error());
  return platform::Ok();
}

}  // namespace halvo::opensubtitles
