#include "api/respond.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <iterator>
#include <vector>

#include "api/gateway.h"
#include "emby/client.h"
#include "platform/core/text.h"

namespace halvo::api {

void writeEncoded(platform::http::ResponseWriter& w, int status, std::string_view body) {
  w.header().set("Content-Type", std::string(kJSONContentType));
  w.WriteHeader(status);
  (void)w.write(body);  // a client that has gone cannot be told anything
}

void writeEncodeFailure(platform::http::ResponseWriter& w) { writeError(w, 500, kEncodeFailedMessage); }

void writeRaw(platform::http::ResponseWriter& w, int status, std::string_view json) {
  writeEncoded(w, status, json);
}

void writeRaw(platform::http::ResponseWriter& w, int status, platform::http::SharedBytes json) {
  w.header().set("Content-Type", std::string(kJSONContentType));
  w.WriteHeader(status);
  (void)w.writeShared(std::move(json));  // a client that has gone cannot be told anything
}

#ifndef NDEBUG
namespace {

// Whether a text begins with the prefix a package puts on its errors ("store: ...",
// "emby: status 500: ..."): such a text is for the log, never for a client's answer. Only the
// assertion in writeError asks, so a build without assertions (NDEBUG) leaves it out.
bool hasPackagePrefix(std::string_view message) {
  static constexpr std::string_view kPackages[] = {
      "adminevents", "airing",  "api",       "appupdate",  "bazarr",    "cache",   "config",
      "emby",        "foryou",  "hero",      "home",       "http",      "integrations",
      "intro",       "json",    "library",   "logging",    "mdblist",   "multipart",
      "opensubtitles", "pg",    "playback",  "radarr",     "recommend", "recommendations",
      "redis",       "scheduler", "sonarr",  "store",      "subsync",   "tls",     "tracearr",
      "trailers",    "trickplay"};
  const auto colon = message.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view word = message.substr(0, colon);
  return std::find(std::begin(kPackages), std::end(kPackages), word) != std::end(kPackages);
}

}  // namespace
#endif

void writeError(platform::http::ResponseWriter& w, int status, std::string_view message) {
  // The test build stops on an answer that carries an internal error text, so every error path
  // the suite drives keeps to fixed texts (the cause goes to the log).
  assert(!hasPackagePrefix(message) && "an error answer starts with a package prefix");
  std::string body;
  platform::json::Writer jw(body);
  jw.beginObject().key("error").string(message).endObject();
  body.push_back('\n');
  writeEncoded(w, status, body);
}

bool clientGaveUp(const platform::Context& ctx, const platform::Error& err) {
  // The engine cancels the request's context when its client hangs up, so a live context means
  // a client still waiting, whatever the failure says: "connection reset by peer" from Emby, or
  // a cancellation of a task of our own, is the upstream's failure or ours, not the client's.
  if (auto why = ctx.err(); why && why->is(platform::ErrCanceled)) return true;
  // Writing the answer is the other way to find the client gone (before the hang-up reaches
  // the context, or once a handed-over body is sent after the handler returned).
  return err.is(platform::http::ErrClientGone);
}

void Gateway::writeUpstreamError(const Context& ctx, ResponseWriter& w, const Error& err,
                                 std::string_view message) const {
  if (clientGaveUp(ctx, err)) {
    loggerFor(ctx).debug("abandoned before the answer", {{"detail", message}, {"error", err}});
    writeError(w, 499, "the request was abandoned");
    return;
  }
  if (const auto* api = err.as<emby::APIError>()) {
    switch (api->StatusCode) {
      case 401:
      case 403:
        writeError(w, 401, "emby rejected the session");
        return;
      case 404:
        writeError(w, 404, "not found on the emby server");
        return;
      case 429: {
        std::string retry = headerSafe(platform::trimSpace(api->RetryAfter));
        w.header().set("Retry-After", retry.empty() ? "60" : std::move(retry));
        writeError(w, 429, "the emby server is receiving too many requests");
        return;
      }
      default:
        break;
    }
  }
  loggerFor(ctx).error(message, {{"error", err}});
  writeError(w, 502, message);
}

bool Gateway::answerAbandoned(const Context& ctx, ResponseWriter& w) const {
  const auto why = ctx.err();
  if (!why || !why->is(platform::ErrCanceled)) return false;
  loggerFor(ctx).debug("abandoned before the answer", {{"error", *why}});
  writeError(w, 499, "the request was abandoned");
  return true;
}

std::int64_t queryInt(const platform::http::Request& req, std::string_view name, std::int64_t fallback,
                      std::int64_t max) {
  const std::string_view raw = req.query().get(name);
  if (raw.empty()) return fallback;
  auto n = platform::parseInt64(raw);
  if (!n || *n <= 0) return fallback;
  return *n > max ? max : *n;
}

namespace {

// Whether every text of the value, member names included, can be stored: "\u0000" decodes to
// a NUL, which PostgreSQL refuses in a text. Walked with a stack of its own, as a document may
// nest as deep as the parser allows.
bool textsStorable(platform::json::Value root) {
  std::vector<platform::json::Value> pending{root};
  while (!pending.empty()) {
    const platform::json::Value v = pending.back();
    pending.pop_back();
    if (v.isString()) {
      if (v.asString()->find('\0') != std::string_view::npos) return false;
    } else if (v.isArray()) {
      for (platform::json::Value e : v.elements()) pending.push_back(e);
    } else if (v.isObject()) {
      for (const platform::json::Member& m : v.members()) {
        if (m.key.find('\0') != std::string_view::npos) return false;
        pending.push_back(m.value);
      }
    }
  }
  return true;
}

}  // namespace

Result<platform::json::Document> readJSONBody(platform::http::Request& req, PastCap past) {
  std::string body;
  std::array<char, 4096> chunk;
  for (;;) {
    auto n = req.readBody(chunk);
    if (!n) {
      // The cap only ends the input, as for a decoder reading a capped stream: a value that is
      // complete within it still counts, and what follows is not read.
      if (past == PastCap::EndsInput && n.error().is(platform::http::ErrBodyTooLarge)) break;
      return platform::Fail(n.error());
    }
    if (*n == 0) break;
    body.append(chunk.data(), *n);
  }
  auto doc = platform::json::parseFirst(body);
  if (doc && !textsStorable(doc->root())) return platform::Fail("json: text holds a NUL character");
  return doc;
}

std::string headerSafe(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

std::string boundedText(std::string_view raw, std::size_t maxBytes) {
  // Printable ASCII within the bound stays as it is (headers almost always are).
  if (raw.size() <= maxBytes &&
      std::all_of(raw.begin(), raw.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
    return std::string(raw);
  std::string out;
  out.reserve(std::min(raw.size(), maxBytes));
  while (!raw.empty()) {
    const auto [r, width] = platform::decodeRune(raw);
    const bool invalid = r == platform::kRuneError && width == 1;
    const std::size_t size = invalid ? 3 : width;  // U+FFFD takes three bytes
    if (out.size() + size > maxBytes) break;
    if (invalid) {
      platform::appendRune(out, platform::kRuneError);
    } else if (!(r < 0x20 || (r >= 0x7f && r <= 0x9f))) {
      out.append(raw.substr(0, width));
    }
    raw.remove_prefix(width);
  }
  return out;
}

bool storableText(std::string_view s) {
  return s.find('\0') == std::string_view::npos && platform::validUtf8(s);
}

bool requestAbandoned(const platform::Context& ctx) {
  const auto why = ctx.err();
  return why && why->is(platform::ErrCanceled);
}

}  // namespace halvo::api
