/*
 * Reads series, episodes and calendar entries from Sonarr's v3 API, adds series to it, and writes
 * the same types back out as JSON. Each request method builds its query or body and hands it to
 * service_, which fills a local value that is returned only on success; a failure is passed on as
 * an error. The bindings name the JSON fields of each type for reading and the write functions
 * produce them, so a field that must travel both ways has to be added in both places. Series
 * members are written by one function for plain output and for add requests alike.
 */
#include "sonarr/sonarr.h"

#include <fmt/format.h>

#include <utility>

namespace halvo::sonarr {

namespace json = platform::json;
using platform::Error;
using platform::Fail;
using platform::Ok;
using platform::http::Values;

// The pointer has no name and is never read; it only selects the overload for the type. The
// binding is built once, on the first call, and lives until the program ends, so the returned
// reference stays valid.
const json::Binding<Season>& jsonBinding(const Season*) {
  static const auto b = json::Binding<Season>("sonarr.Season")
                            .field("seasonNumber", &Season::SeasonNumber)
                            .field("monitored", &Season::Monitored);
  return b;
}

const json::Binding<sonarr::Series>& jsonBinding(const sonarr::Series*) {
  using S = sonarr::Series;
  static const auto b = json::Binding<S>("sonarr.Series")
                            .field("id", &S::ID)
                            .field("tvdbId", &S::TVDBID)
                            .field("title", &S::Title)
                            .field("titleSlug", &S::TitleSlug)
                            .field("overview", &S::Overview)
                            .field("year", &S::Year)
                            .field("network", &S::Network)
                            .field("genres", &S::Genres)
                            .field("images", &S::Images)
                            .field("rootFolderPath", &S::RootFolderPath)
                            .field("qualityProfileId", &S::QualityProfileID)
                            .field("monitored", &S::Monitored)
                            .field("seasonFolder", &S::SeasonFolder)
                            .field("seasons", &S::Seasons)
                            .field("status", &S::Status)
                            .field("nextAiring", &S::NextAiring);
  return b;
}

// dateAdded is the one field taken from Sonarr's file record, and the episode writer below puts
// out just that field too.
const json::Binding<sonarr::EpisodeFile>& jsonBinding(const sonarr::EpisodeFile*) {
  static const auto b = json::Binding<sonarr::EpisodeFile>("sonarr.EpisodeFile")
                            .field("dateAdded", &sonarr::EpisodeFile::DateAdded);
  return b;
}

// The series and episodeFile fields are objects of their own, described by the bindings above.
const json::Binding<Episode>& jsonBinding(const Episode*) {
  static const auto b = json::Binding<Episode>("sonarr.Episode")
                            .field("id", &Episode::ID)
                            .field("seriesId", &Episode::SeriesID)
                            .field("seasonNumber", &Episode::SeasonNumber)
                            .field("episodeNumber", &Episode::EpisodeNumber)
                            .field("finaleType", &Episode::FinaleType)
                            .field("title", &Episode::Title)
                            .field("overview", &Episode::Overview)
                            .field("airDateUtc", &Episode::AirDateUTC)
                            .field("runtime", &Episode::Runtime)
                            .field("hasFile", &Episode::HasFile)
                            .field("monitored", &Episode::Monitored)
                            .field("grabbed", &Episode::Grabbed)
                            .field("series", &Episode::Series)
                            .field("episodeFile", &Episode::EpisodeFile);
  return b;
}

// Writes the members without the surrounding braces, so that a caller can add more to the same
// object; the caller must have opened it and must close it. On an error the text written so far is
// incomplete and has to be thrown away.
Status writeMembers(json::Writer& w, const sonarr::Series& s) {
  w.key("id").int64(s.ID).key("tvdbId").int64(s.TVDBID);
  w.key("title").string(s.Title).key("titleSlug").string(s.TitleSlug);
  w.key("overview").string(s.Overview).key("year").int64(s.Year);
  w.key("network").string(s.Network);
  w.key("genres");
  if (auto st = arr::writeStringList(w, s.Genres); !st) return st;
  w.key("images");
  if (auto st = arr::writeImageList(w, s.Images); !st) return st;
  // An empty root folder or a profile id of 0 counts as not set and is left out, while the other
  // members are written even when empty or zero.
  if (!s.RootFolderPath.empty()) w.key("rootFolderPath").string(s.RootFolderPath);
  if (s.QualityProfileID != 0) w.key("qualityProfileId").int64(s.QualityProfileID);
  w.key("monitored").boolean(s.Monitored).key("seasonFolder").boolean(s.SeasonFolder);
  w.key("seasons");
  auto seasons = arr::writeOptionalList(w, s.Seasons, [](json::Writer& jw, const Season& season) {
    jw.beginObject()
        .key("seasonNumber")
        .int64(season.SeasonNumber)
        .key("monitored")
        .boolean(season.Monitored)
        .endObject();
    return Ok();
  });
  if (!seasons) return seasons;
  w.key("status").string(s.Status);
  w.key("nextAiring");
  return arr::writeOptionalTime(w, s.NextAiring);
}

// Returns before closing the object if a member fails, so the buffer then holds broken JSON.
Status writeJSON(json::Writer& w, const sonarr::Series& s) {
  w.beginObject();
  if (auto st = writeMembers(w, s); !st) return st;
  w.endObject();
  return Ok();
}

Status writeJSON(json::Writer& w, const Episode& e) {
  w.beginObject();
  w.key("id").int64(e.ID).key("seriesId").int64(e.SeriesID);
  w.key("seasonNumber").int64(e.SeasonNumber).key("episodeNumber").int64(e.EpisodeNumber);
  w.key("finaleType").string(e.FinaleType).key("title").string(e.Title);
  w.key("overview").string(e.Overview);
  w.key("airDateUtc");
  if (auto st = arr::writeOptionalTime(w, e.AirDateUTC); !st) return st;
  w.key("runtime").int64(e.Runtime).key("hasFile").boolean(e.HasFile);
  w.key("monitored").boolean(e.Monitored).key("grabbed").boolean(e.Grabbed);
  w.key("series");
  // The series is a plain member, not an optional one, so an object is written here even if the
  // reply that filled the episode had no series in it.
  if (auto st = writeJSON(w, e.Series); !st) return st;
  w.key("episodeFile");
  // An episode without a file gets an explicit null, so the key is present either way.
  if (!e.EpisodeFile) {
    w.null();
  } else {
    w.beginObject().key("dateAdded");
    if (auto st = arr::writeOptionalTime(w, e.EpisodeFile->DateAdded); !st) return st;
    w.endObject();
  }
  w.endObject();
  return Ok();
}

namespace {

// Given to the service as a function pointer, so that errors built from an HTTP status and body
// have this module's own APIError type and callers can tell them from other failures.
Error newAPIError(int status, std::string body) {
  return Error::make<APIError>(status, std::move(body));
}

}  // namespace

Result<std::string> encodeSeriesList(const std::vector<sonarr::Series>& list) {
  return arr::encodeList(list);
}
Result<std::string> encodeEpisodeList(const std::vector<Episode>& list) {
  return arr::encodeList(list);
}

// All connection settings go into service_, and the request methods are const and work on local
// values.
Client::Client(std::string baseURL, std::string apiKey, std::chrono::milliseconds timeout)
    : service_(arr::ServiceOptions{.name = "sonarr",
                                   .baseURL = std::move(baseURL),
                                   .apiKey = std::move(apiKey),
                                   .timeout = timeout,
                                   .apiError = &newAPIError}) {}

Result<std::vector<sonarr::Series>> Client::Series(const Context& ctx) const {
  // Inside a member function of Client the bare name Series means this method, so the type has to
  // be written as sonarr::Series here and in the methods below.
  std::vector<sonarr::Series> out;
  if (auto s = service_.get(ctx, "/api/v3/series", {}, out); !s) return Fail(s.error());
  return out;
}

Result<std::vector<Episode>> Client::Episodes(const Context& ctx, std::int64_t seriesID) const {
  // Refuses zero and negative ids before any request is made, for example the 0 of a series that
  // has not been added yet.
  if (seriesID <= 0) return Fail("sonarr: invalid series id");
  Values params;
  params.set("seriesId", std::to_string(seriesID));
  // Sonarr leaves the series out of its episodes unless asked, and the Series member would then
  // keep its default values.
  params.set("includeSeries", "true");
  std::vector<Episode> out;
  if (auto s = service_.get(ctx, "/api/v3/episode", params, out); !s) return Fail(s.error());
  return out;
}

Result<std::vector<Episode>> Client::Calendar(const Context& ctx, const platform::Time& start,
                                              const platform::Time& end) const {
  Values params;
  params.set("start", arr::calendarInstant(start));
  params.set("end", arr::calendarInstant(end));
  // Without this Sonarr lists only monitored episodes. The two options after it fill in Series and
  // EpisodeFile, which would otherwise stay at their defaults.
  params.set("unmonitored", "true");
  params.set("includeSeries", "true");
  params.set("includeEpisodeFile", "true");
  params.set("includeEpisodeImages", "true");
  std::vector<Episode> out;
  if (auto s = service_.get(ctx, "/api/v3/calendar", params, out); !s) return Fail(s.error());
  return out;
}

Result<std::vector<sonarr::Series>> Client::Lookup(const Context& ctx,
                                                   std::string_view term) const {
  Values params;
  params.set("term", std::string(term));
  std::vector<sonarr::Series> out;
  if (auto s = service_.get(ctx, "/api/v3/series/lookup", params, out); !s) return Fail(s.error());
  return out;
}

// Adds a series with the service's folder and quality profile, monitors all its listed seasons and
// starts a search. The caller's own values for those settings are overwritten, and what comes back
// is Sonarr's record, not the one sent.
Result<sonarr::Series> Client::AddRequested(const Context& ctx,
                                            const sonarr::Series& series) const {
  // Fetched first, so that a failure here ends the call before anything is sent to be added.
  auto target = service_.addTarget(ctx);
  if (!target) return Fail(target.error());

  sonarr::Series add = series;
  // The id is always written, so one carried over from the input would go out with the request; 0
  // marks the series as new.
  add.ID = 0;
  add.RootFolderPath = target->rootFolderPath;
  add.QualityProfileID = target->qualityProfileID;
  add.Monitored = true;
  add.SeasonFolder = true;
  // A series without a season list is sent without one; nothing is made up for it.
  if (add.Seasons) {
    for (Season& season : *add.Seasons) season.Monitored = true;
  }

  std::string body;
  json::Writer w(body);
  // The object is opened by hand because addOptions must sit beside the series members; writeJSON
  // would already have closed it.
  w.beginObject();
  if (auto s = writeMembers(w, add); !s) return Fail(service_.encodeError(s.error()));
  // Asks Sonarr to look for the missing episodes as soon as the series is added, instead of only
  // recording it.
  w.key("addOptions").beginObject().key("searchForMissingEpisodes").boolean(true).endObject();
  w.endObject();

  // Filled from the reply, so it carries the id that Sonarr has given the series.
  sonarr::Series created;
  if (auto s = service_.post(ctx, "/api/v3/series", std::move(body), created); !s)
    return Fail(s.error());
  return created;
}

// Hands back a stream, not a finished string, so the caller reads the image from it.
Result<platform::http::ClientStream> Client::MediaCover(const Context& ctx, std::int64_t seriesID,
                                                        std::string_view coverType) const {
  return service_.mediaCover(ctx, seriesID, coverType);
}

}  // namespace halvo::sonarr
