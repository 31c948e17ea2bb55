// The writers every JSON answer of the device and admin APIs leaves through, the error body,
// the client-gone test and the shared integer query-parameter rule.
//
// Each writer writes the status line, the headers and the whole body; callers write nothing
// before (but headers of their own) and nothing after. Bodies are JSON with
// `Content-Type: application/json; charset=utf-8`; strings are escaped for safe embedding in
// HTML (<, >, & as \u003c, \u003e, \u0026; U+2028/U+2029; invalid UTF-8 as U+FFFD).
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/types.h"
#include "platform/json/json.h"

namespace halvo::api {

using platform::Result;

inline constexpr std::string_view kJSONContentType = "application/json; charset=utf-8";

// What an answer whose document could not be encoded says instead (status 500).
inline constexpr std::string_view kEncodeFailedMessage = "could not encode the answer";

// Sends an already-encoded document: Content-Type set (replacing any set before), `status`,
// then `body` (the encoded value followed by one line feed). A write failure (the client went
// away) is ignored.
void writeEncoded(platform::http::ResponseWriter& w, int status, std::string_view body);

// Answers 500 {"error":"could not encode the answer"}: the document meant for the client could
// not be encoded, and a 2xx with an empty or partial body would pass for a real answer.
void writeEncodeFailure(platform::http::ResponseWriter& w);

// Writes `value` as a compact JSON answer with `status`. `value` is either
//   - a record with an ADL `writeJSON(json::Writer&, const T&)` (returning void or Status), or
//   - a callable `fn(json::Writer&)` (returning void or Status) that writes the document.
// The document is encoded into a buffer first; when encoding fails (the writer's status or the
// returned Status), nothing of it is sent and the answer is writeEncodeFailure's 500 instead.
template <class T>
void writeJSON(platform::http::ResponseWriter& w, int status, const T& value);

// Writes bytes that already are JSON (a cached page, Emby's JSON) unchanged, with nothing
// added, under the JSON Content-Type and `status`.
void writeRaw(platform::http::ResponseWriter& w, int status, std::string_view json);
// The same for bytes held elsewhere (a page in the cache's memory): the writer keeps a
// reference and sends them with the header in one gathered write, without copying them.
void writeRaw(platform::http::ResponseWriter& w, int status, platform::http::SharedBytes json);

// Writes the error body {"error": message} with `status`.
void writeError(platform::http::ResponseWriter& w, int status, std::string_view message);

// Whether the client went away: the request's context was cancelled (not timed out; the engine
// cancels it when the client hangs up), or `err` is a failed write of the answer to a client
// whose connection was reset or closed (platform::http::ErrClientGone). A failure that only
// sounds like it (an upstream's reset connection, a cancelled task of our own) is not the
// client's, and a call that ran out of its own time is not abandoned.
bool clientGaveUp(const platform::Context& ctx, const platform::Error& err);

// The integer query parameter `name`: its first value as a whole decimal integer (optional
// sign, digits only, 64-bit); missing, empty, unreadable, zero or negative gives `fallback`;
// above `max` gives `max`.
std::int64_t queryInt(const platform::http::Request& req, std::string_view name, std::int64_t fallback,
                      std::int64_t max);

// What the cap of a route is to readJSONBody: the end of the input (a decoder reading a capped
// stream), or, for a route whose endpoint refuses any body longer than its cap whatever its first
// value (Radarr's webhook), an error.
enum class PastCap : std::uint8_t { EndsInput, Fails };

// The first JSON value of the request body, read through its route's cap (RouteBody, which the
// router sets on the request), as a decoder reading a capped stream sees it: a value that is
// complete within the cap is read (what follows it, within the cap or beyond, is not looked at),
// while an empty body, malformed JSON, a value cut off by the cap and a failed read are errors.
// So is a text holding a NUL ("\u0000", anywhere in the value, member names too), which no column
// could store: the caller answers it as the body it cannot decode, before anything is done.
// (Invalid UTF-8 is read as U+FFFD, as Go does.) Decode the record from the document's root.
Result<platform::json::Document> readJSONBody(platform::http::Request& req,
                                              PastCap past = PastCap::EndsInput);

// A header value built from outside input (Emby's Retry-After, an image tag, a version text)
// without its control characters (CR and LF included), so it can neither split the header nor
// smuggle bytes a client would misread.
std::string headerSafe(std::string_view value);

// Outside text (a request header) kept for a stored column or a log line: invalid UTF-8
// replaced by U+FFFD, control characters (C0, DEL, C1) left out, then cut to at most
// `maxBytes` at a character boundary, so the database can store it and one request cannot
// make every later log line of its session huge.
std::string boundedText(std::string_view raw, std::size_t maxBytes);

// Whether PostgreSQL can store the text as it is: valid UTF-8 without a NUL.
bool storableText(std::string_view s);

// Whether the request's client went away (its context was cancelled, not timed out). Failures
// that follow from it are not the gateway's: they answer 499, not 500 or a refusal.
bool requestAbandoned(const platform::Context& ctx);

// --- inline ---------------------------------------------------------------------------------

namespace detail {

template <class R>
bool succeeded(const R& r) {
  if constexpr (std::is_same_v<R, platform::Status>)
    return r.has_value();
  else
    return true;
}

template <class T>
bool encode(platform::json::Writer& jw, const T& value) {
  if constexpr (std::invocable<const T&, platform::json::Writer&>) {
    if constexpr (std::is_void_v<std::invoke_result_t<const T&, platform::json::Writer&>>) {
      value(jw);
      return true;
    } else {
      return succeeded(value(jw));
    }
  } else {
    if constexpr (std::is_void_v<decltype(writeJSON(jw, value))>) {
      writeJSON(jw, value);
      return true;
    } else {
      return succeeded(writeJSON(jw, value));
    }
  }
}

}  // namespace detail

template <class T>
void writeJSON(platform::http::ResponseWriter& w, int status, const T& value) {
  std::string body;
  platform::json::Writer jw(body);
  const bool ok = detail::encode(jw, value);
  if (!ok || !jw.ok()) {
    writeEncodeFailure(w);
    return;
  }
  body.push_back('\n');
  writeEncoded(w, status, body);
}

}  // namespace halvo::api
