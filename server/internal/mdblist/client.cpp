#include "mdblist/client.h"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::mdblist {

namespace json = platform::json;
namespace http = platform::http;
using platform::Error;
using platform::Fail;

std::string APIError::message() const {
  return fmt::format("mdblist: status {}: {}", StatusCode, platform::excerpt(Body));
}

const json::Binding<Rating>& jsonBinding(const Rating*) {
  static const auto b = json::Binding<Rating>("mdblist.Rating")
                            .field("source", &Rating::Source)
                            .field("value", &Rating::Value);
  return b;
}

Result<std::string> EncodeRatings(const std::vector<Rating>& ratings) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const Rating& r : ratings) {
    w.beginObject().key("source").string(r.Source).key("value").float64(r.Value).endObject();
  }
  w.endArray();
  if (!w.ok()) return Fail(w.status().error());
  return out;
}

Result<std::vector<Rating>> DecodeRatings(std::string_view text) {
  std::vector<Rating> ratings;
  if (auto st = json::unmarshal(text, ratings); !st) return Fail(st.error());
  return ratings;
}

namespace {

// The wire shape of an answer: only "ratings", with each "source" and its raw "value".
struct RawRating {
  std::string Source;
  json::RawMessage Value;
};
struct MediaResponse {
  std::vector<RawRating> Ratings;
};

const json::Binding<RawRating>& jsonBinding(const RawRating*) {
  static const auto b = json::Binding<RawRating>("mdblist.rawRating")
                            .field("source", &RawRating::Source)
                            .field("value", &RawRating::Value);
  return b;
}
const json::Binding<MediaResponse>& jsonBinding(const MediaResponse*) {
  static const auto b =
      json::Binding<MediaResponse>("mdblist.mediaResponse").field("ratings", &MediaResponse::Ratings);
  return b;
}

// A decimal floating-point text as a 64-bit number, as Go's strconv.ParseFloat reads one: an
// optional sign, digits with an optional point and exponent. A magnitude too large for 64 bits
// is refused; one too small reads as the nearest value (zero at the end).
std::optional<double> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || digits.front() == '+') return std::nullopt;
  double v = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // from_chars refuses underflow too; strtod tells the two apart (the text is known to be a
    // complete number, and the process keeps the "C" locale).
    const std::string copy(digits);
    errno = 0;
    v = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(v)) return std::nullopt;
  } else if (ec != std::errc()) {
    return std::nullopt;
  }
  if (!std::isfinite(v)) return std::nullopt;  // "inf" and "nan" are read, not accepted
  return v;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::optional<double> numericValue(std::string_view raw) {
  std::string_view text = platform::trimSpace(raw);
  if (text.empty() || text == "null") return std::nullopt;
  std::string decoded;
  if (text.size() > 1 && text.front() == '"' && text.back() == '"') {
    auto doc = json::parse(std::string(text));
    if (!doc || !doc->root().isString()) return std::nullopt;
    decoded = std::string(platform::trimSpace(*doc->root().asString()));
    text = decoded;
  }
  return parseDecimal(text);
}

Client::Client(std::string baseURL, std::chrono::milliseconds timeout)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))),
      // The body cap is above the decoding limit: the first value of a longer body still counts.
      http_(http::ClientOptions{.timeout = timeout,
                                .maxIdleConns = 20,
                                .maxIdleConnsPerHost = 10,
                                .idleConnTimeout = std::chrono::seconds(90),
                                .maxBodyBytes = kMaxAnswerBytes}) {}

Result<std::vector<Rating>> Client::Media(const Context& ctx, std::string_view apiKey,
                                          std::string_view provider, std::string_view id,
                                          std::string_view mediaType) const {
  const std::string_view key = platform::trimSpace(apiKey);
  const std::string_view providerId = platform::trimSpace(id);
  const std::string prov = platform::toLower(platform::trimSpace(provider));
  std::string type = platform::toLower(platform::trimSpace(mediaType));
  if (type == "series" || type == "tv") type = "show";
  if (key.empty() || providerId.empty() || (prov != "tmdb" && prov != "imdb") ||
      (type != "movie" && type != "show")) {
    return Fail("mdblist: invalid media lookup");
  }

  std::string url = fmt::format("{}/{}/{}/{}/", baseURL_, prov, type, http::pathEscape(providerId));
  if (auto parsed = boost::urls::parse_absolute_uri(url); !parsed) {
    return Fail(Error::wrap("mdblist: build request",
                            Error(fmt::format("parse {}: invalid URL", platform::quote(url)))));
  }
  url += "?apikey=";
  url += http::queryEscape(key);

  http::ClientRequest req;
  req.method = "GET";
  req.url = std::move(url);
  req.headers.set("Accept", "application/json");
  req.headers.set("User-Agent", "Halvo gateway");
  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(Error::wrap("mdblist", stream.error()));

  const int status = stream->status();
  std::string body;
  if (status < 200 || status > 299) {
    // A failure half-way keeps what arrived: the status is what the caller needs.
    (void)stream->readInto(body, kErrorBodyLimit);
    stream->close();
    return Fail(Error::make<APIError>(status, std::string(platform::trimSpace(body))));
  }
  // Only the first 1 MiB is read; a value complete within it counts whatever follows.
  const Status read = stream->readInto(body, kMaxAnswerBytes);
  stream->close();
  MediaResponse answer;
  if (auto st = json::decodeFirst(body, answer); !st) {
    // A value cut short by a failed read reports the read's failure (a cancelled context, say).
    return Fail(Error::wrap("mdblist: decode response", read ? st.error() : read.error()));
  }

  std::vector<Rating> ratings;
  for (const RawRating& r : answer.Ratings) {
    if (platform::trimSpace(r.Source).empty()) continue;
    auto value = numericValue(r.Value.bytes);
    if (!value) continue;
    ratings.push_back(Rating{r.Source, *value});
  }
  return ratings;
}

}  // namespace halvo::mdblist
