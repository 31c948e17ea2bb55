// GET /v1/requests/lookup: the viewer's search of Radarr and Sonarr for titles to request.
#include <set>
#include <thread>

#include "api/requests/requests_area.h"
#include "api/respond.h"
#include "api/shows/shows_area.h"
#include "platform/core/text.h"

namespace halvo::api {

namespace {

// Answers one search by asking Radarr and Sonarr at the same time and merging their finds into one
// list. admit goes first, so a viewer who may not make requests reaches neither service. The
// merged candidates are then checked against the library and the viewer's own requests, given
// their statuses and sorted before they are written. A failed library read or own-requests read
// costs only detail, and one failed service only its titles; the search itself fails when no
// configured service answered.
constexpr std::size_t kMinQueryBytes = 2;
constexpr std::size_t kMaxQueryBytes = 160;

}  // namespace

void RequestsArea::handleRequestLookup(ResponseWriter& w, Request& req, store::Session session) {
  if (!admit(w, req, session)) return;
  const Context& ctx = req.ctx();
  const std::string query(platform::trimSpace(req.query().get("q")));
  // Measured after trimming and in bytes: " a " is one byte and refused, while a single two-byte
  // letter passes.
  if (query.size() < kMinQueryBytes || query.size() > kMaxQueryBytes) {
    writeError(w, 400, "query must be between 2 and 160 characters");
    return;
  }
  const logging::Logger log = gateway_.loggerFor(ctx);
  const platform::Time now = gateway_.now();

  // One search per configured service, side by side; each writes only its own list.
  std::vector<mediarequest::Candidate> movies, series;
  std::optional<Error> movieFailure, seriesFailure;
  {
    // The threads borrow the locals above by reference. Leaving this block joins them, so the
    // lists and failures are read below only once both searches have ended.
    std::vector<std::jthread> searches;
    if (radarr_ != nullptr) {
      searches.emplace_back([&] {
        auto found = radarr_->Lookup(ctx, query);
        if (!found) {
          movieFailure = found.error();
          return;
        }
        movies = mediarequest::movieCandidates(*found);
      });
    }
    if (sonarr_ != nullptr) {
      searches.emplace_back([&] {
        auto found = sonarr_->Lookup(ctx, query);
        if (!found) {
          seriesFailure = found.error();
          return;
        }
        series = mediarequest::seriesCandidates(*found, now);
      });
    }
  }
  if (movieFailure) log.warn("Radarr request lookup failed", {{"error", *movieFailure}});
  if (seriesFailure) log.warn("Sonarr request lookup failed", {{"error", *seriesFailure}});
  // Every service asked failed: an empty answer would read as "nothing found".
  const bool radarrFailed = radarr_ == nullptr || movieFailure;
  // A service that is not configured counts as failed, so when Radarr stands alone its failure is
  // enough for the error answer.
  const bool sonarrFailed = sonarr_ == nullptr || seriesFailure;
  if (radarrFailed && sonarrFailed) {
    // One of the two failures is set here: admit refuses when neither service is configured, so an
    // empty movieFailure means Radarr is absent and Sonarr was asked and failed.
    gateway_.writeUpstreamError(ctx, w, movieFailure ? *movieFailure : *seriesFailure,
                                "title lookup failed");
    return;
  }

  std::vector<mediarequest::Candidate> candidates = std::move(movies);
  candidates.insert(candidates.end(), std::make_move_iterator(series.begin()),
                    std::make_move_iterator(series.end()));

  // Library presence, one query per side.
  std::vector<std::int64_t> movieIDs, seriesIDs;
  for (const auto& c : candidates) {
    (c.MediaType == mediarequest::kMovie ? movieIDs : seriesIDs).push_back(c.ForeignID);
  }
  std::set<std::int64_t> moviesInLibrary, seriesInLibrary;
  std::string movieError, seriesError;
  // Films and series keep separate id sets because TMDB and TVDB number independently: 701 may be
  // a film in one and a series in the other. A failed read leaves its set empty, so those titles
  // go on as not found in the library.
  if (auto got = store_->LibraryContainsProviderIDs(gateway_.storeCall(ctx), "Tmdb", movieIDs)) {
    moviesInLibrary = std::move(*got);
  } else {
    movieError = got.error().message();
  }
  if (auto got = store_->LibraryContainsProviderIDs(gateway_.storeCall(ctx), "Tvdb", seriesIDs)) {
    seriesInLibrary = std::move(*got);
  } else {
    seriesError = got.error().message();
  }
  if (!movieError.empty() || !seriesError.empty()) {
    log.warn("request library status unavailable",
             {{"movie_error", movieError}, {"series_error", seriesError}});
  }

  // The viewer's own requests.
  std::set<std::string> mine;
  if (auto own = store_->MediaRequests(gateway_.storeCall(ctx), session.EmbyUserID)) {
    // The key takes the media type as well as the id, for the same reason.
    for (const auto& r : *own) mine.insert(mediarequest::requestKey(r.MediaType, r.ForeignID));
  } else {
    log.warn("own requests unavailable for lookup", {{"error", own.error()}});
  }

  mediarequest::settleCandidates(candidates, moviesInLibrary, seriesInLibrary, mine);
  mediarequest::sortByMatch(candidates, query);
  writeJSON(w, 200, [&](platform::json::Writer& jw) {
    mediarequest::writeLookupAnswer(jw, candidates);
  });
}

}  // namespace halvo::api
