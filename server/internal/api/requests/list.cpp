// GET /v1/requests and DELETE /v1/requests/{mediaType}/{foreignId}: the viewer's own requests
// with their statuses, and forgetting one.
#include <thread>

#include "api/requests/requests_area.h"
#include "api/respond.h"
#include "api/shows/shows_area.h"
#include "platform/core/text.h"

namespace halvo::api {

// The stored records are the source of the list; the catalogues and the library only add status to
// them. A failed store read is therefore a 500, while failures further down are logged and the
// list is still sent.
void RequestsArea::handleMyRequests(ResponseWriter& w, Request& req, store::Session session) {
  if (!admit(w, req, session)) return;
  auto stored = store_->MediaRequests(gateway_.storeCall(req.ctx()), session.EmbyUserID);
  if (!stored) {
    gateway_.loggerFor(req.ctx()).error("media request list failed", {{"error", stored.error()}});
    writeError(w, 500, "could not read your requests");
    return;
  }
  const auto listed = decorateRequests(req.ctx(), *stored);
  writeJSON(w, 200, [&](platform::json::Writer& jw) {
    jw.beginObject().key("requests").beginArray();
    for (const auto& r : listed) writeJSON(jw, r);
    // A constant true, because a caller whom admit turns away has already left the handler.
    jw.endArray().key("allowed").boolean(true).endObject();
  });
}

// Maps provider ids to library item ids. An empty id list gives an empty map without a store call,
// so a viewer with only films causes no query for series.
Result<std::map<std::int64_t, std::string>> RequestsArea::libraryPresence(
    const Context& ctx, std::string_view providerKey, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::map<std::int64_t, std::string>{};
  return store_->LibraryProviderItemIDs(gateway_.storeCall(ctx), providerKey, ids);
}

// Returns one entry per stored request, in the stored order. A source that cannot be read leaves
// its map empty, which describeRequest sees as "not found" and not as an error.
std::vector<mediarequest::MyRequest> RequestsArea::decorateRequests(
    const Context& ctx, const std::vector<store::MediaRequest>& stored) {
  // With nothing stored, neither service is asked and no thread is started.
  if (stored.empty()) return {};
  std::vector<std::int64_t> movieIDs, seriesIDs;
  // Anything that is not a series is counted as a film, and the loop at the end makes the same
  // choice, so each id is looked up in the map that was filled for it.
  for (const auto& r : stored) {
    (r.MediaType == mediarequest::kSeries ? seriesIDs : movieIDs).push_back(r.ForeignID);
  }
  const logging::Logger log = gateway_.loggerFor(ctx);
  // Taken once, so all series are judged against the same moment.
  const platform::Time now = gateway_.now();

  // The two catalogues and the library side by side; each task fills only its own maps.
  mediarequest::Catalogue movies, series;
  std::map<std::int64_t, std::string> movieItems, seriesItems;
  {
    // The vector must stay in this inner block: each jthread joins when it is destroyed, so at the
    // closing brace the maps are complete and can be read without a lock.
    std::vector<std::jthread> tasks;
    if (!movieIDs.empty() && radarr_ != nullptr) {
      tasks.emplace_back([&] {
        auto list = shows_.radarrMovieCatalogue(ctx);
        // Returning here ends only this task; films then get their status from the library alone.
        if (!list) {
          log.warn("radarr catalogue unavailable for requests", {{"error", list.error()}});
          return;
        }
        movies = mediarequest::movieCatalogue(*list);
      });
    }
    if (!seriesIDs.empty() && sonarr_ != nullptr) {
      tasks.emplace_back([&] {
        auto list = shows_.sonarrSeriesCatalogue(ctx);
        if (!list) {
          log.warn("sonarr catalogue unavailable for requests", {{"error", list.error()}});
          return;
        }
        series = mediarequest::seriesCatalogue(*list, now);
      });
    }
    // Runs even when a service is not configured, since the library can still show a title as
    // available. The two reads follow one another, and a failure of the first does not stop the
    // second.
    tasks.emplace_back([&] {
      if (auto got = libraryPresence(ctx, "Tmdb", movieIDs)) {
        movieItems = std::move(*got);
      } else {
        log.warn("library presence unavailable for requests", {{"error", got.error()}});
      }
      if (auto got = libraryPresence(ctx, "Tvdb", seriesIDs)) {
        seriesItems = std::move(*got);
      } else {
        log.warn("library presence unavailable for requests", {{"error", got.error()}});
      }
    });
  }

  std::vector<mediarequest::MyRequest> out;
  out.reserve(stored.size());
  for (const auto& r : stored) {
    const bool isSeries = r.MediaType == mediarequest::kSeries;
    const auto& catalogue = isSeries ? series : movies;
    const auto& items = isSeries ? seriesItems : movieItems;
    // Uses find so that a missing id stays missing; it is passed on as a null entry or an empty
    // item id.
    auto entry = catalogue.find(r.ForeignID);
    auto item = items.find(r.ForeignID);
    out.push_back(mediarequest::describeRequest(
        {.MediaType = r.MediaType,
         .ForeignID = r.ForeignID,
         .Title = r.Title,
         .Year = r.Year,
         .PosterURL = r.PosterURL,
         .RequestedAt = r.RequestedAt},
        entry == catalogue.end() ? nullptr : &entry->second,
        item == items.end() ? std::string_view() : std::string_view(item->second)));
  }
  return out;
}

// Removes only the viewer's own record; neither Radarr nor Sonarr is called, so the title stays
// there.
void RequestsArea::handleDeleteRequest(ResponseWriter& w, Request& req, store::Session session) {
  if (!admit(w, req, session)) return;
  const std::string mediaType(platform::trimSpace(req.pathValue("mediaType")));
  // Text that is not a whole number, such as "abc" or "1.5", fails to parse and gets the same 400
  // as 0 or -3.
  auto foreignId = platform::parseInt64(platform::trimSpace(req.pathValue("foreignId")));
  // A type the database cannot even compare (a NUL, bytes that are not UTF-8) names no request.
  if (!foreignId || *foreignId <= 0 || !storableText(mediaType)) {
    writeError(w, 400, "a media type and foreign id are required");
    return;
  }
  const logging::Logger log = gateway_.loggerFor(req.ctx());
  // Deleting a record that does not exist is not an error, so a repeated DELETE also ends in 204.
  if (auto st = store_->DeleteMediaRequest(gateway_.storeCall(req.ctx()), session.EmbyUserID,
                                           mediaType, *foreignId);
      !st) {
    log.error("media request delete failed", {{"error", st.error()}});
    writeError(w, 500, "could not remove that request");
    return;
  }
  log.info("media request removed", {{"type", mediaType}, {"foreign_id", *foreignId}});
  w.WriteHeader(204);
}

}  // namespace halvo::api
