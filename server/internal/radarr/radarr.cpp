/*
 * Reads movies from Radarr's v3 HTTP API, adds new ones to it and writes movies as JSON. Answers
 * are decoded into Movie values through the field bindings, while the way out is written by hand
 * in writeMembers, which serves both plain movie output and the body of an add request. The client
 * methods all go through one shared service object, set up in the constructor with the address,
 * key and timeout. Failures come back as error results, so callers must check before using a
 * value.
 */
#include "radarr/radarr.h"

#include <utility>

namespace halvo::radarr {

namespace json = platform::json;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::http::Values;

// The pointer parameter is never read; its type alone selects the overload. The binding is built
// on the first call and kept for the life of the program, so returning a reference to it is sound.
const json::Binding<radarr::MovieFile>& jsonBinding(const radarr::MovieFile*) {
  static const auto b = json::Binding<radarr::MovieFile>("radarr.MovieFile")
                            .field("dateAdded", &radarr::MovieFile::DateAdded);
  return b;
}

// The same 19 members are written by writeMembers, so a field added here is read from Radarr but
// not sent on until it is added there too.
const json::Binding<Movie>& jsonBinding(const Movie*) {
  static const auto b = json::Binding<Movie>("radarr.Movie")
                            .field("id", &Movie::ID)
                            .field("tmdbId", &Movie::TMDBID)
                            .field("title", &Movie::Title)
                            .field("titleSlug", &Movie::TitleSlug)
                            .field("overview", &Movie::Overview)
                            .field("year", &Movie::Year)
                            .field("runtime", &Movie::Runtime)
                            .field("genres", &Movie::Genres)
                            .field("images", &Movie::Images)
                            .field("digitalRelease", &Movie::DigitalRelease)
                            .field("physicalRelease", &Movie::PhysicalRelease)
                            .field("inCinemas", &Movie::InCinemas)
                            .field("status", &Movie::Status)
                            .field("hasFile", &Movie::HasFile)
                            .field("monitored", &Movie::Monitored)
                            .field("movieFile", &Movie::MovieFile)
                            .field("rootFolderPath", &Movie::RootFolderPath)
                            .field("qualityProfileId", &Movie::QualityProfileID)
                            .field("minimumAvailability", &Movie::MinimumAvailability);
  return b;
}

// Writes the members without the enclosing braces, so AddRequested can append its own member to
// the same object. The caller must open the object first and close it afterwards. An error stops
// the writing midway, leaving unfinished text that must not be used.
Status writeMembers(json::Writer& w, const Movie& m) {
  w.key("id").int64(m.ID).key("tmdbId").int64(m.TMDBID);
  w.key("title").string(m.Title).key("titleSlug").string(m.TitleSlug);
  w.key("overview").string(m.Overview).key("year").int64(m.Year);
  w.key("runtime").int64(m.Runtime);
  w.key("genres");
  if (auto st = arr::writeStringList(w, m.Genres); !st) return st;
  w.key("images");
  if (auto st = arr::writeImageList(w, m.Images); !st) return st;
  w.key("digitalRelease");
  if (auto st = arr::writeOptionalTime(w, m.DigitalRelease); !st) return st;
  w.key("physicalRelease");
  if (auto st = arr::writeOptionalTime(w, m.PhysicalRelease); !st) return st;
  w.key("inCinemas");
  if (auto st = arr::writeOptionalTime(w, m.InCinemas); !st) return st;
  w.key("status").string(m.Status);
  w.key("hasFile").boolean(m.HasFile).key("monitored").boolean(m.Monitored);
  w.key("movieFile");
  // A movie without a file still gets the member, written as null.
  if (!m.MovieFile) {
    w.null();
  } else {
    w.beginObject().key("dateAdded");
    if (auto st = arr::writeOptionalTime(w, m.MovieFile->DateAdded); !st) return st;
    w.endObject();
  }
  // These three are left out when empty or zero, so a movie that lacks them doesn't send a blank
  // folder or a profile of 0.
  if (!m.RootFolderPath.empty()) w.key("rootFolderPath").string(m.RootFolderPath);
  if (m.QualityProfileID != 0) w.key("qualityProfileId").int64(m.QualityProfileID);
  if (!m.MinimumAvailability.empty()) w.key("minimumAvailability").string(m.MinimumAvailability);
  return Ok();
}

Status writeJSON(json::Writer& w, const Movie& m) {
  w.beginObject();
  if (auto st = writeMembers(w, m); !st) return st;
  w.endObject();
  return Ok();
}

Result<std::string> encodeMovieList(const std::vector<Movie>& list) {
  return arr::encodeList(list);
}

namespace {

// Handed to the service as a function pointer, so a failed answer becomes this package's own
// APIError, holding the status and body.
Error newAPIError(int status, std::string body) {
  return Error::make<APIError>(status, std::move(body));
}

}  // namespace

Client::Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout)
    : service_(arr::ServiceOptions{.name = "radarr",
                                   .baseURL = std::move(baseURL),
                                   .apiKey = std::move(apiKey),
                                   .timeout = timeout,
                                   .apiError = &newAPIError}) {}

Result<std::vector<Movie>> Client::Movies(const Context& ctx) const {
  std::vector<Movie> out;
  if (auto s = service_.get(ctx, "/api/v3/movie", {}, out); !s) return Fail(s.error());
  return out;
}

Result<std::vector<Movie>> Client::Calendar(const Context& ctx, const platform::Time& start,
                                            const platform::Time& end) const {
  Values params;
  params.set("start", arr::calendarInstant(start));
  params.set("end", arr::calendarInstant(end));
  // Radarr's calendar leaves out unmonitored movies unless asked for them.
  params.set("unmonitored", "true");
  std::vector<Movie> out;
  if (auto s = service_.get(ctx, "/api/v3/calendar", params, out); !s) return Fail(s.error());
  return out;
}

Result<std::vector<Movie>> Client::Lookup(const Context& ctx, std::string_view term) const {
  Values params;
  params.set("term", std::string(term));
  std::vector<Movie> out;
  if (auto s = service_.get(ctx, "/api/v3/movie/lookup", params, out); !s) return Fail(s.error());
  return out;
}

Result<Movie> Client::AddRequested(const Context& ctx, const Movie& movie) const {
  // The root folder and quality profile are fetched first, so if that fails nothing has been
  // posted.
  auto target = service_.addTarget(ctx);
  if (!target) return Fail(target.error());

  // Works on a copy, leaving the caller's movie as it was. The id is reset because writeMembers
  // always writes it, and a new movie must not carry an old one; the folder and profile replace
  // whatever the movie held.
  Movie add = movie;
  add.ID = 0;
  add.RootFolderPath = target->rootFolderPath;
  add.QualityProfileID = target->qualityProfileID;
  add.Monitored = true;

  std::string body;
  json::Writer w(body);
  w.beginObject();
  if (auto s = writeMembers(w, add); !s) return Fail(service_.encodeError(s.error()));
  // Added while the object is still open, so it sits beside the movie's members; it asks Radarr to
  // search for the movie once added.
  w.key("addOptions").beginObject().key("searchForMovie").boolean(true).endObject();
  w.endObject();

  Movie created;
  if (auto s = service_.post(ctx, "/api/v3/movie", std::move(body), created); !s)
    return Fail(s.error());
  // This is the movie as decoded from Radarr's answer, not the copy that was sent.
  return created;
}

Result<platform::http::ClientStream> Client::MediaCover(const Context& ctx, std::int64_t movieID,
                                                        std::string_view coverType) const {
  return service_.mediaCover(ctx, movieID, coverType);
}

}  // namespace halvo::radarr
