/*
 * Talks to Bazarr over HTTP: lists films, series and episodes, searches subtitles, has one
 * downloaded and checks that the service answers. The calls go through Client::exchange, which
 * builds the request, judges the status and returns the body as text; decodeAnswer then turns that
 * text into records. Catalogue answers arrive inside a Page, search answers as a bare array whose
 * elements pass through jsonDecode. Downloads check the subtitle before sending it as a form and
 * do not look at the answer's content. The Encode and Decode functions work without a client and
 * turn lists of records into JSON text and back.
 */
#include "bazarr/client.h"

#include <fmt/format.h>

#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"

namespace halvo::bazarr {

namespace json = platform::json;
namespace http = platform::http;
using platform::Error;
using platform::Fail;

// Record bindings are found by argument-dependent lookup, so they live in this namespace.
const json::Binding<Movie>& jsonBinding(const Movie*) {
  // The names serve two sources: Bazarr's answers and the text written by writeMovie. Renaming one
  // here alone would break reading back what EncodeMovies wrote.
  static const auto b = json::Binding<Movie>("bazarr.Movie")
                            .field("radarrId", &Movie::RadarrID, "int")
                            .field("title", &Movie::Title)
                            .field("year", &Movie::Year)
                            .field("path", &Movie::Path);
  return b;
}
const json::Binding<Series>& jsonBinding(const Series*) {
  // Has to keep the names used by writeSeries, for the way back through DecodeSeries.
  static const auto b = json::Binding<Series>("bazarr.Series")
                            .field("sonarrSeriesId", &Series::SonarrSeriesID, "int")
                            .field("title", &Series::Title)
                            .field("year", &Series::Year);
  return b;
}
const json::Binding<Episode>& jsonBinding(const Episode*) {
  // Has to keep the names used by writeEpisode, for the way back through DecodeEpisodes.
  static const auto b = json::Binding<Episode>("bazarr.Episode")
                            .field("sonarrEpisodeId", &Episode::SonarrEpisodeID, "int")
                            .field("sonarrSeriesId", &Episode::SonarrSeriesID, "int")
                            .field("season", &Episode::Season, "int")
                            .field("episode", &Episode::Episode, "int")
                            .field("title", &Episode::Title);
  return b;
}

namespace {

// The members of an offered subtitle that are strictly typed; the lenient ones are read from
// the object itself.
struct SubtitleWire {
  std::string Provider, Token, Uploader;
  std::int64_t Score = 0;
  std::vector<std::string> ReleaseInfo;
};

const json::Binding<SubtitleWire>& jsonBinding(const SubtitleWire*) {
  // Token is the member called "subtitle" in the answer; download() sends it back under that same
  // name.
  static const auto b = json::Binding<SubtitleWire>("bazarr.subtitleWire")
                            .field("provider", &SubtitleWire::Provider)
                            .field("subtitle", &SubtitleWire::Token)
                            .field("score", &SubtitleWire::Score, "int")
                            .field("release_info", &SubtitleWire::ReleaseInfo)
                            .field("uploader", &SubtitleWire::Uploader);
  return b;
}

// A catalogue answer: {"data": [...]}.
template <class T>
struct Page {
  // Stays empty when the answer has no "data", so a catalogue call then returns an empty list and
  // not an error.
  std::vector<T> Data;
};

template <class T>
const json::Binding<Page<T>>& jsonBinding(const Page<T>*) {
  // Each record type gets a binding of its own, built when that kind of page is first decoded.
  static const auto b = json::Binding<Page<T>>("bazarr.page").field("data", &Page<T>::Data);
  return b;
}

}  // namespace

namespace {

// "language": a text, or the first usable text of an object's "code2", "code3", "name".
std::string lenientLanguage(std::optional<json::Value> v) {
  if (!v) return {};
  if (v->isString()) return std::string(platform::trimSpace(*v->asString()));
  if (!v->isObject()) return {};
  // The first usable text is remembered while the loop goes on, because a later member of the
  // wrong type still voids the whole object. {"code2":" ","code3":"eng"} gives "eng", but
  // {"code2":"en","name":5} gives an empty language.
  std::optional<std::string_view> found;
  for (std::string_view key : {"code2", "code3", "name"}) {
    auto m = v->findFold(key);
    // A null counts as absent, not as a wrong shape.
    if (!m || m->isNull()) continue;
    if (!m->isString()) return {};  // an object of another shape is not a language
    std::string_view text = platform::trimSpace(*m->asString());
    if (!found && !text.empty()) found = text;
  }
  return found ? std::string(*found) : std::string();
}

// A flag: a boolean, or a text meaning yes.
bool lenientFlag(std::optional<json::Value> v) {
  if (!v) return false;
  if (v->isBool()) return *v->asBool();
  // Numbers are not flags: the text "1" means yes, a bare 1 means no.
  if (!v->isString()) return false;
  // Case and surrounding blanks do not matter: " True " is a yes.
  std::string t = platform::toLower(platform::trimSpace(*v->asString()));
  return t == "1" || t == "true" || t == "yes";
}

}  // namespace

// Go's Unmarshaler of Subtitle: the typed members first (their error ends the decoding of the
// whole answer), then the lenient ones.
platform::Status jsonDecode(const json::Value& v, Subtitle& out) {
  SubtitleWire wire;
  if (auto st = json::decode(v, wire); !st) return st;
  // The result is built aside and moved into `out` at the end, so an error above leaves `out`
  // untouched. On success `out` is replaced whole: a member missing from the answer does not keep
  // an earlier value.
  Subtitle s;
  s.Provider = std::move(wire.Provider);
  s.Token = std::move(wire.Token);
  s.Score = wire.Score;
  s.ReleaseInfo = std::move(wire.ReleaseInfo);
  s.Uploader = std::move(wire.Uploader);
  // Members can be looked up only in an object; for any other value that got through the typed
  // decoding the lenient members keep their initial values.
  if (v.isObject()) {
    s.Language = lenientLanguage(v.findFold("language"));
    s.Forced = lenientFlag(v.findFold("forced"));
    s.HearingImpaired = lenientFlag(v.findFold("hearing_impaired"));
    s.OriginalFormat = lenientFlag(v.findFold("original_format"));
  }
  out = std::move(s);
  return platform::Ok();
}
std::string jsonTypeName(const Subtitle*) { return "bazarr.Subtitle"; }

std::string APIError::message() const {
  return fmt::format("bazarr: status {}: {}", StatusCode, platform::excerpt(Body));
}

// Quotes all of the stored Body, where message() gives only an excerpt. For errors made by
// Client::exchange that is at most kErrorBodyLimit bytes, so it can be far too long for a log
// line.
std::string APIError::wholeMessage() const {
  return fmt::format("bazarr: status {}: {}", StatusCode, Body);
}

namespace {

// The keys must match the binding of Movie, which DecodeMovies reads with. The year goes out as a
// JSON string, as the record holds it as text.
void writeMovie(json::Writer& w, const Movie& m) {
  w.beginObject()
      .key("radarrId")
      .int64(m.RadarrID)
      .key("title")
      .string(m.Title)
      .key("year")
      .string(m.Year)
      .key("path")
      .string(m.Path)
      .endObject();
}
void writeSeries(json::Writer& w, const Series& s) {
  w.beginObject()
      .key("sonarrSeriesId")
      .int64(s.SonarrSeriesID)
      .key("title")
      .string(s.Title)
      .key("year")
      .string(s.Year)
      .endObject();
}
void writeEpisode(json::Writer& w, const Episode& e) {
  w.beginObject()
      .key("sonarrEpisodeId")
      .int64(e.SonarrEpisodeID)
      .key("sonarrSeriesId")
      .int64(e.SonarrSeriesID)
      .key("season")
      .int64(e.Season)
      .key("episode")
      .int64(e.Episode)
      .key("title")
      .string(e.Title)
      .endObject();
}

// The writer passed in must put out exactly one value per record, since the array around them is
// opened and closed here. An empty list gives [].
template <class T, class Write>
std::string encodeList(const std::vector<T>& list, Write write) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  for (const T& e : list) write(w, e);
  w.endArray();
  return out;
}

template <class T>
Result<std::vector<T>> decodeList(std::string_view text) {
  std::vector<T> out;
  // The error is passed on bare, without the "bazarr: decode response" that failures of Bazarr's
  // own answers get.
  if (auto st = json::unmarshal(text, out); !st) return Fail(st.error());
  return out;
}

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The limit counts bytes, and both ends are included: a value of exactly `max` bytes passes, an
// empty one does not.
platform::Status checkField(std::string_view name, std::string_view value, std::size_t max) {
  if (value.empty() || value.size() > max) {
    return Fail(fmt::format("bazarr: unusable subtitle: {} must be 1 to {} bytes", name, max));
  }
  for (std::size_t i = 0; i < value.size();) {
    // Steps by whole characters, so the later bytes of a longer one are not judged alone: "é" is
    // the two bytes C3 A9 and is passed in one step. The value left at `i` is never empty here, as
    // the loop ends at its size.
    auto r = platform::decodeRune(value.substr(i));
    if (platform::isControl(r.rune)) {
      return Fail(fmt::format("bazarr: unusable subtitle: {} holds a control character", name));
    }
    i += r.width;
  }
  return platform::Ok();
}

// What a download form may carry: see kMaxProviderBytes in the header.
platform::Status checkDownload(const Subtitle& sub) {
  const std::string& lang = sub.Language;
  // Accepts "en" and "eng"; refuses "EN", "pt-BR" and an empty language. A search result whose
  // language came from "name", such as "English", can thus be listed but not downloaded.
  bool letters = lang.size() >= 2 && lang.size() <= 3;
  for (char c : lang) letters = letters && c >= 'a' && c <= 'z';
  if (!letters) {
    return Fail("bazarr: unusable subtitle: the language must be 2 or 3 lower-case letters");
  }
  // The language was checked first, so of several unusable fields only the first one is reported.
  if (auto st = checkField("the provider", sub.Provider, kMaxProviderBytes); !st) return st;
  return checkField("the token", sub.Token, kMaxTokenBytes);
}

std::string flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string EncodeMovies(const std::vector<Movie>& movies) {
  return encodeList(movies, writeMovie);
}
std::string EncodeSeries(const std::vector<Series>& series) {
  return encodeList(series, writeSeries);
}
std::string EncodeEpisodes(const std::vector<Episode>& episodes) {
  return encodeList(episodes, writeEpisode);
}
Result<std::vector<Movie>> DecodeMovies(std::string_view text) { return decodeList<Movie>(text); }
Result<std::vector<Series>> DecodeSeries(std::string_view text) { return decodeList<Series>(text); }
Result<std::vector<Episode>> DecodeEpisodes(std::string_view text) {
  return decodeList<Episode>(text);
}

// Trailing slashes go because the paths used below begin with one. The connections belong to this
// client and are shared by its calls.
Client::Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout)
    : baseURL_(trimTrailingSlashes(std::move(baseURL))),
      apiKey_(std::move(apiKey)),
      http_(http::ClientOptions{.timeout = timeout,
                                .maxIdleConns = 10,
                                .maxIdleConnsPerHost = 5,
                                .idleConnTimeout = std::chrono::seconds(90)}) {}

// Returns the body of a 2xx answer as text, or an empty text when `readAnswer` is false. The form
// is sent only with a POST and is ignored for other methods; the query goes into the URL with
// either. Three kinds of failure come out: a transport error behind "bazarr", an APIError for any
// other status, and a failed read of the body.
Result<std::string> Client::exchange(const Context& ctx, std::string method, std::string_view path,
                                     const http::Values& query, std::string form,
                                     bool readAnswer) const {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = baseURL_;
  req.url.append(path);
  if (!query.empty()) req.url.append("?").append(query.encode());
  req.headers.set("X-API-KEY", apiKey_);
  req.headers.set("Accept", "application/json");
  // Looks at req.method because `method` itself has been moved from.
  if (req.method == "POST") {
    req.headers.set("Content-Type", "application/x-www-form-urlencoded");
    req.body = std::move(form);
  }

  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(Error::wrap("bazarr", stream.error()));
  const int status = stream->status();
  if (status < 200 || status > 299) {
    // The result of the read is dropped on purpose: if the body breaks off, the status and the
    // part that arrived still make the APIError.
    std::string body;
    (void)stream->readInto(body, kErrorBodyLimit);
    return Fail(Error::make<APIError>(status, std::string(platform::trimSpace(body))));
  }
  // The status has already settled the outcome, so the body is read only up to the limit, and a
  // failure while reading does not turn the success into an error.
  if (!readAnswer) {
    std::string dropped;
    (void)stream->readInto(dropped, kErrorBodyLimit);
    return std::string();
  }
  auto body = stream->readAll();
  // Carries the same prefix as a body that does not parse, so callers see one kind of error for an
  // answer that cannot be used.
  if (!body) return Fail(Error::wrap("bazarr: decode response", body.error()));
  return std::move(*body);
}

namespace {

// Takes the whole Result so that it can be wrapped directly around exchange(). A transport or
// status error passes through unchanged; only a failure to decode gets the prefix added here.
template <class T>
Result<T> decodeAnswer(Result<std::string> body) {
  if (!body) return Fail(body.error());
  T out{};
  // Only the first JSON value of the body is decoded.
  if (auto st = json::decodeFirst(*body, out); !st) {
    return Fail(Error::wrap("bazarr: decode response", st.error()));
  }
  return out;
}

// Starts a set of parameters with a single number; it serves as the query of a GET and as the
// beginning of a download form.
http::Values one(std::string key, std::int64_t value) {
  http::Values q;
  q.set(std::move(key), std::to_string(value));
  return q;
}

}  // namespace

Result<std::vector<Movie>> Client::Movies(const Context& ctx) const {
  auto page =
      decodeAnswer<Page<Movie>>(exchange(ctx, "GET", "/api/movies", one("length", -1), {}, true));
  if (!page) return Fail(page.error());
  return std::move(page->Data);
}

// Inside this method the plain name Series means Client::Series, so the record type has to be
// written bazarr::Series.
Result<std::vector<Series>> Client::Series(const Context& ctx) const {
  auto page = decodeAnswer<Page<bazarr::Series>>(
      exchange(ctx, "GET", "/api/series", one("length", -1), {}, true));
  if (!page) return Fail(page.error());
  return std::move(page->Data);
}

// The brackets in the parameter's name mark it as a list; a single series is put into it.
Result<std::vector<Episode>> Client::Episodes(const Context& ctx, std::int64_t seriesID) const {
  auto page = decodeAnswer<Page<Episode>>(
      exchange(ctx, "GET", "/api/episodes", one("seriesid[]", seriesID), {}, true));
  if (!page) return Fail(page.error());
  return std::move(page->Data);
}

// The answer is a bare array, not a Page, and each element is decoded by jsonDecode of Subtitle.
// Finding subtitles is a GET on the same path to which DownloadMovie posts.
Result<std::vector<Subtitle>> Client::SearchMovie(const Context& ctx, std::int64_t radarrID) const {
  return decodeAnswer<std::vector<Subtitle>>(
      exchange(ctx, "GET", "/api/providers/movies", one("radarrid", radarrID), {}, true));
}

// The episode's id is enough to search, while DownloadEpisode needs the id of its series too.
Result<std::vector<Subtitle>> Client::SearchEpisode(const Context& ctx,
                                                    std::int64_t episodeID) const {
  return decodeAnswer<std::vector<Subtitle>>(
      exchange(ctx, "GET", "/api/providers/episodes", one("episodeid", episodeID), {}, true));
}

// The form comes in holding the ids of the film or episode and gets the subtitle's own fields
// added. Success means that Bazarr answered with a 2xx status; what its body says is not examined.
Status Client::download(const Context& ctx, std::string_view path, http::Values form,
                        const Subtitle& sub) const {
  // Comes before anything is sent, so an unusable subtitle costs no request.
  if (auto st = checkDownload(sub); !st) return st;
  form.set("language", sub.Language);
  form.set("hi", flag(sub.HearingImpaired));
  form.set("forced", flag(sub.Forced));
  form.set("original_format", flag(sub.OriginalFormat));
  form.set("provider", sub.Provider);
  form.set("subtitle", sub.Token);
  // All parameters travel in the body; the query stays empty.
  auto answer = exchange(ctx, "POST", path, {}, form.encode(), false);
  if (!answer) return Fail(answer.error());
  return platform::Ok();
}

Status Client::DownloadMovie(const Context& ctx, std::int64_t radarrID, const Subtitle& sub) const {
  return download(ctx, "/api/providers/movies", one("radarrid", radarrID), sub);
}

Status Client::DownloadEpisode(const Context& ctx, std::int64_t seriesID, std::int64_t episodeID,
                               const Subtitle& sub) const {
  // Bazarr gets both ids for an episode, so the second one is added to the form that one() began.
  http::Values form = one("seriesid", seriesID);
  form.set("episodeid", std::to_string(episodeID));
  return download(ctx, "/api/providers/episodes", std::move(form), sub);
}

// Asks for more than a 2xx status: the body must be a JSON object whose "data" is an object, null
// or absent. A web page answered with status 200 fails at firstValue.
Status Client::Ping(const Context& ctx) const {
  auto body = exchange(ctx, "GET", "/api/system/status", {}, {}, true);
  if (!body) return Fail(body.error());
  auto doc = json::firstValue(*body);
  if (!doc) return Fail(Error::wrap("bazarr: decode response", doc.error()));
  // Stays empty when the shape is right; otherwise it holds the reason in the wording of Go's
  // decoder. A body of [] gives "cannot unmarshal array into Go value of type
  // bazarr.statusResponse".
  std::string why;
  if (!doc->root().isObject()) {
    why = fmt::format("json: cannot unmarshal {} into Go value of type bazarr.statusResponse",
                      json::kindName(doc->root()));
  } else if (auto data = doc->root().findFold("data");
             data && !data->isObject() && !data->isNull()) {
    // The doubled braces are fmt's escape and come out as "interface {}".
    why = fmt::format(
        "json: cannot unmarshal {} into Go struct field statusResponse.data of type "
        "map[string]interface {{}}",
        json::kindName(*data));
  }
  if (!why.empty()) return Fail(Error::wrap("bazarr: decode response", Error(why)));
  return platform::Ok();
}

}  // namespace halvo::bazarr
