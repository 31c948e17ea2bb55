// POST /v1/requests: a viewer asks for a film or series to be added to Radarr or Sonarr.
#include <fmt/format.h>

#include <functional>

#include "api/requests/requests_area.h"
#include "api/respond.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace {

// The most of the client's title kept for the log lines (code points).
constexpr std::size_t kMaxTitleRunes = 240;

// The defaults matter: a body that leaves out foreignId keeps 0 here, which handleRequest refuses,
// and one that leaves out title keeps an empty string, which is accepted.
struct RequestPayload {
  std::string MediaType;
  std::int64_t ForeignID = 0;
  std::string Title;
};

// The pointer parameter is never read and only selects the overload for this type. The binding is
// a function-local static, so it is built on the first call and shared by later ones, and the
// returned reference stays valid.
const platform::json::Binding<RequestPayload>& jsonBinding(const RequestPayload*) {
  static const auto b = platform::json::Binding<RequestPayload>("api.requestPayload")
                            .field("mediaType", &RequestPayload::MediaType)
                            .field("foreignId", &RequestPayload::ForeignID)
                            .field("title", &RequestPayload::Title);
  return b;
}

// The first `n` code points of `s`.
std::string firstRunes(std::string_view s, std::size_t n) {
  std::size_t at = 0;
  // Steps by the byte width of each decoded code point, so the cut falls between code points and
  // never inside one. With n = 2, "aéb" advances by 1 and then 2 bytes and keeps the 3 bytes of
  // "aé". A string shorter than n ends the loop at its own size.
  for (std::size_t i = 0; i < n && at < s.size(); ++i) at += platform::decodeRune(s.substr(at)).width;
  return std::string(s.substr(0, at));
}

// One line per attempt: WARN "media request failed" with the error, else INFO "media request
// <outcome>".
void logAttempt(const logging::Logger& log, const RequestPayload& p, std::string_view outcome,
                const std::optional<Error>& err) {
  // The client may send no title, and an attempt that fails before the lookup finds a match has no
  // better one, so the line says "unknown" instead of showing an empty field.
  const std::string title = p.Title.empty() ? std::string("unknown") : p.Title;
  if (err) {
    log.warn("media request failed", {{"type", p.MediaType},
                                      {"title", title},
                                      {"foreign_id", p.ForeignID},
                                      {"outcome", outcome},
                                      {"error", *err}});
    return;
  }
  log.info(fmt::format("media request {}", outcome),
           {{"type", p.MediaType}, {"title", title}, {"foreign_id", p.ForeignID}, {"outcome", outcome}});
}

// A year as the record keeps it; 0 when it does not fit.
int recordYear(std::int64_t year) {
  // The range is tested on the 64-bit value before the cast, so nothing is truncated: 2026 stays
  // 2026, while -1 and 12000 both become 0.
  return year >= 0 && year <= 9999 ? static_cast<int>(year) : 0;
}

// True only for an API error of either service that carries status 400. Another status, or an
// error of another type, gives false and is treated as an upstream failure.
bool isServiceBadRequest(const Error& err) {
  if (const auto* e = err.as<sonarr::APIError>()) return e->StatusCode == 400;
  if (const auto* e = err.as<radarr::APIError>()) return e->StatusCode == 400;
  return false;
}

}  // namespace

void RequestsArea::writeRequestUpstreamError(const Context& ctx, ResponseWriter& w, const Error& err,
                                         std::string_view message) const {
  // A 400 from the service is answered as 409 with no ERROR line. This holds for the lookup as
  // well as the add, since requestFrom sends both kinds of error here after logging its own WARN
  // line.
  if (isServiceBadRequest(err)) {
    writeError(w, 409, "the title could not be added; it may already exist");
    return;
  }
  // The underlying error goes to the log only; the client gets the fixed message.
  gateway_.loggerFor(ctx).error(message, {{"error", err}});
  writeError(w, 502, message);
}

// What tells the two services apart in a request.
struct RequestsArea::ServiceTexts {
  std::string_view notConfigured;  // 503
  std::string_view termPrefix;     // "tmdb:", "tvdb:"
  std::string_view lookupFailed;   // 502
  std::string_view addFailed;      // 502
};

// One request being handled: the body as it stands (its title becomes the service's), and what
// records, answers and refuses it.
struct RequestsArea::Attempt {
  // The context and the writer are held by reference, and the callbacks set in handleRequest
  // capture that function's locals, so an Attempt must not outlive the call that built it.
  const Context& ctx;
  ResponseWriter& w;
  logging::Logger log;
  RequestPayload payload;
  std::function<void(std::int64_t year, std::string poster)> record;
  std::function<void(int status, std::string_view word)> answer;
  std::function<void(int status, std::string_view message)> fail;
};

// Record is deduced from the member pointer, which also names the id to compare, so one body
// serves films and series. Each path out of here writes exactly one response.
template <class Client, class Record>
void RequestsArea::requestFrom(Attempt& a, const Client* client, const ServiceTexts& texts,
                           std::int64_t Record::*foreignId) {
  if (client == nullptr) return a.fail(503, texts.notConfigured);
  auto found = client->Lookup(a.ctx, fmt::format("{}{}", texts.termPrefix, a.payload.ForeignID));
  if (!found) {
    logAttempt(a.log, a.payload, "failed", found.error());
    return writeRequestUpstreamError(a.ctx, a.w, found.error(), texts.lookupFailed);
  }
  const Record* match = nullptr;
  // The lookup can return several records, so only one whose own id equals the requested id is
  // accepted; being first in the list is not enough.
  for (const Record& r : *found) {
    if (r.*foreignId == a.payload.ForeignID) {
      match = &r;
      break;
    }
  }
  if (match == nullptr) return a.fail(404, "title was not found");
  // Replaces the client's title before anything is recorded or answered. The callbacks read the
  // payload when they run, so they see the service's title.
  a.payload.Title = match->Title;
  // An ID of 0 or less marks a lookup result the service does not hold yet, so it is added; a
  // positive one skips the add.
  if (match->ID <= 0) {
    auto added = client->AddRequested(a.ctx, *match);
    if (!added) {
      logAttempt(a.log, a.payload, "failed", added.error());
      return writeRequestUpstreamError(a.ctx, a.w, added.error(), texts.addFailed);
    }
    a.payload.Title = added->Title;
    // The record is written before the answer, but a failed write does not change the 201, because
    // the title has already been added by then.
    a.record(added->Year, mediarequest::posterURL(added->Images));
    logAttempt(a.log, a.payload, "successful", std::nullopt);
    return a.answer(201, "requested");
  }
  // Already tracked: the service is not called again, the viewer's record still refreshed.
  a.record(match->Year, mediarequest::posterURL(match->Images));
  logAttempt(a.log, a.payload, "already added", std::nullopt);
  a.answer(200, "already_added");
}

void RequestsArea::handleRequest(ResponseWriter& w, Request& req, store::Session session) {
  if (!admit(w, req, session)) return;
  const Context& ctx = req.ctx();
  // The three callbacks are still empty here. They are assigned below, once the body has passed
  // its checks, and must be set before requestFrom runs.
  Attempt a{.ctx = ctx, .w = w, .log = gateway_.loggerFor(ctx)};
  auto doc = readJSONBody(req);
  if (!doc || !platform::json::decode(doc->root(), a.payload)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  RequestPayload& p = a.payload;
  // Tested before the media type, so a body with a wrong type and no id is told about the id.
  if (p.ForeignID <= 0) {
    writeError(w, 400, "foreignId is required");
    return;
  }
  // Trimming comes first so that leading blanks do not use up the 240 code points.
  p.Title = firstRunes(platform::trimSpace(p.Title), kMaxTitleRunes);

  // Captures by reference, and p refers to a.payload, so the title saved is the one requestFrom
  // has put there by the time this runs.
  a.record = [&](std::int64_t year, std::string poster) {
    // A session without an Emby user id has no owner to file the record under; the add and the
    // answer go on without it.
    if (session.EmbyUserID.empty()) return;
    const store::MediaRequest r{.MediaType = p.MediaType,
                                .ForeignID = p.ForeignID,
                                .Title = p.Title,
                                .Year = recordYear(year),
                                .PosterURL = std::move(poster)};
    if (auto st = store_->SaveMediaRequest(gateway_.storeCall(ctx), session.EmbyUserID, r); !st) {
      a.log.warn("media request not recorded",
                 {{"type", p.MediaType}, {"foreign_id", p.ForeignID}, {"error", st.error()}});
    }
  };
  a.answer = [&](int status, std::string_view word) {
    writeJSON(w, status, [&](platform::json::Writer& jw) {
      jw.beginObject().key("status").string(word).key("title").string(p.Title).endObject();
    });
  };
  // For refusals decided in this code: it logs the message as the error and sends the same text to
  // the client. Service errors go through writeRequestUpstreamError instead.
  a.fail = [&](int status, std::string_view message) {
    logAttempt(a.log, p, "failed", Error(std::string(message)));
    writeError(w, status, message);
  };

  // The comparison is exact, so "Movie" matches neither branch and ends in the 400 below.
  if (p.MediaType == mediarequest::kMovie) {
    return requestFrom(a, radarr_,
                       ServiceTexts{"movie requests are not configured", "tmdb:",
                                    "movie lookup failed", "could not request that movie"},
                       &radarr::Movie::TMDBID);
  }
  if (p.MediaType == mediarequest::kSeries) {
    return requestFrom(a, sonarr_,
                       ServiceTexts{"series requests are not configured", "tvdb:",
                                    "series lookup failed", "could not request that series"},
                       &sonarr::Series::TVDBID);
  }
  logAttempt(a.log, p, "failed", Error(std::string("unsupported media type")));
  writeError(w, 400, "mediaType must be \"movie\" or \"series\"");
}

}  // namespace halvo::api
