/*
 * Answers Radarr API requests from an in-memory film list, so a test can read, add and change
 * films without a real server. The constructor fills a State and only then starts serving; each
 * request goes through route, which checks the key, takes the mutex and picks the handler that
 * builds the JSON. The test's own calls lock the same mutex and work on the same lists, so a
 * change shows in the next request. Time is measured against the fixed opts.now, not the running
 * clock.
 */
#include "testing/fake_radarr.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "testing/fake_arr_support.h"

namespace halvo::testing {

namespace json = platform::json;
using platform::Time;
using namespace fakearr;

namespace {

constexpr std::string_view kTitles[] = {"The Glass Orchard", "Low Tide",         "Midnight Ferry",
                                        "Paper Moon Rising", "North of Nowhere", "Fox & Hound",
                                        "The Last Reel",     "Silver Lining",    "Overland",
                                        "Cold Harbour",      "Second Sunrise",   "The Keeper"};
constexpr std::string_view kGenres[] = {"Drama", "Thriller", "Comedy", "Adventure", "Romance"};

}  // namespace

// Shared by the request handler and the FakeRadarr object. Its methods do not lock: route and the
// public FakeRadarr methods take mu before touching the lists. opts needs no lock, as it is not
// changed once serving has begun.
struct FakeRadarr::State {
  FakeRadarrOptions opts;
  mutable std::mutex mu;
  std::vector<FakeRadarrMovie> movies;
  std::vector<FakeRadarrMovie> lookupOnly;
  std::vector<std::string> folders{"/movies"};
  std::vector<std::int64_t> profiles{1, 7};

  // Derives each film from its index and opts.now, so equal options give an equal catalogue. Takes
  // no lock, so it has to run before serve.
  void seed() {
    const Time today = opts.now.utc().startOfDay();
    for (int i = 1; i <= opts.movies; ++i) {
      FakeRadarrMovie m;
      m.id = i;
      m.tmdbId = 600000 + i;
      // The twelve titles are reused in rounds: film 1 is "The Glass Orchard", film 13 is in round
      // 1 and becomes "The Glass Orchard 2".
      std::string_view base = kTitles[(i - 1) % std::size(kTitles)];
      const int round = (i - 1) / static_cast<int>(std::size(kTitles));
      m.title = round == 0 ? std::string(base) : fmt::format("{} {}", base, round + 1);
      m.overview = fmt::format("{}: a film.", m.title);
      m.runtime = 90 + (i * 13) % 60;
      m.genres = {std::string(kGenres[i % std::size(kGenres)])};
      m.poster = i % 6 != 0;
      m.fanart = i % 4 != 0;
      m.monitored = i % 8 != 0;
      m.minimumAvailability = i % 2 == 0 ? "inCinemas" : "released";
      if (i % 11 == 0) {
        m.status = "tba";
      } else {
        // The day runs from -30 to +5 around the UTC midnight of opts.now: film 1 gets 5 - 30 =
        // -25 at 01:00, film 7 gets 35 - 30 = +5 at 07:00. Film 6 falls on the current day at
        // 06:00, so its status depends on the hour of opts.now.
        const Time cinema = today.addDate(0, 0, (i * 5) % 40 - 30).add(std::chrono::hours(i % 24));
        m.inCinemas = cinema;
        if (i % 3 != 0) m.digitalRelease = cinema.addDate(0, 0, 40);
        if (i % 2 == 0) m.physicalRelease = cinema.addDate(0, 0, 60);
        if (cinema > opts.now) {
          m.status = "announced";
        } else if (m.digitalRelease && *m.digitalRelease <= opts.now) {
          m.status = "released";
        } else {
          m.status = "inCinemas";
        }
      }
      m.year = m.inCinemas ? m.inCinemas->utc().year() : 0;
      m.hasFile = m.status == "released" && i % 2 == 1;
      if (m.hasFile) m.fileAdded = m.digitalRelease->add(std::chrono::hours(5));
      movies.push_back(std::move(m));
    }
  }

  // With inLibrary false, path, rootFolderPath and id are left out, the quality profile is 0 and
  // monitored is false, whatever the film itself says.
  void writeMovie(json::Writer& w, const FakeRadarrMovie& m, bool inLibrary) const {
    w.beginObject();
    w.key("title").string(m.title).key("originalTitle").string(m.title);
    w.key("alternateTitles").beginArray().endArray();
    w.key("sortTitle").string(platform::toLower(m.title));
    w.key("sizeOnDisk").int64(m.hasFile ? 4294967296 : 0);
    w.key("status").string(m.status).key("overview").string(m.overview);
    if (m.inCinemas) w.key("inCinemas").string(utcText(*m.inCinemas));
    if (m.physicalRelease) w.key("physicalRelease").string(utcText(*m.physicalRelease));
    if (m.digitalRelease) w.key("digitalRelease").string(utcText(*m.digitalRelease));
    w.key("images").beginArray();
    const auto image = [&](std::string_view type) {
      w.beginObject().key("coverType").string(type);
      w.key("url").string(
          fmt::format("/MediaCover/{}/{}.jpg?lastWrite=638400000000000000", m.id, type));
      w.key("remoteUrl")
          .string(fmt::format("https://image.tmdb.org/t/p/original/{}-{}.jpg", m.tmdbId, type));
      w.endObject();
    };
    if (m.poster) image("poster");
    if (m.fanart) image("fanart");
    w.endArray();
    w.key("website").string("").key("year").int64(m.year);
    w.key("youTubeTrailerId").string("").key("studio").string("Halvo Pictures");
    if (inLibrary) w.key("path").string("/movies/" + m.title);
    w.key("qualityProfileId").int64(inLibrary ? 1 : 0);
    // The film's id doubles as its file id, here and in movieFile below; 0 means no file.
    w.key("hasFile").boolean(m.hasFile).key("movieFileId").int64(m.hasFile ? m.id : 0);
    w.key("monitored").boolean(inLibrary && m.monitored);
    w.key("minimumAvailability").string(m.minimumAvailability);
    w.key("isAvailable").boolean(m.status == "released");
    w.key("runtime").int64(m.runtime).key("cleanTitle").string(slug(m.title));
    // Made from the TMDB id, padded to seven digits: 600001 gives "tt0600001".
    w.key("imdbId").string(fmt::format("tt{:07}", m.tmdbId % 10000000));
    w.key("tmdbId")
        .int64(m.tmdbId)
        .key("titleSlug")
        .string(fmt::format("{}-{}", slug(m.title), m.tmdbId));
    if (inLibrary) w.key("rootFolderPath").string("/movies/");
    w.key("genres").beginArray();
    for (const auto& g : m.genres) w.string(g);
    w.endArray();
    w.key("tags").beginArray().endArray();
    if (m.hasFile) {
      w.key("movieFile").beginObject();
      w.key("movieId").int64(m.id).key("relativePath").string(m.title + ".mkv");
      w.key("size").int64(4294967296);
      if (m.fileAdded) w.key("dateAdded").string(utcText(*m.fileAdded));
      w.key("id").int64(m.id);
      w.endObject();
    }
    w.key("popularity").float64(12.5);
    if (inLibrary) w.key("id").int64(m.id);
    w.endObject();
  }

  // The pointers lead into movies, so they hold only while the lock is kept and that list is not
  // changed.
  StandInReply list(const std::vector<const FakeRadarrMovie*>& chosen,
            bool inLibrary) const {
    std::string body;
    json::Writer w(body);
    w.beginArray();
    for (const FakeRadarrMovie* m : chosen) writeMovie(w, *m, inLibrary);
    w.endArray();
    return jsonReply(200, std::move(body));
  }

  StandInReply movieList(const StandInRequest& req) const {
    std::string_view tmdb = req.query.get("tmdbId");
    std::vector<const FakeRadarrMovie*> chosen;
    for (const auto& m : movies) {
      // Compared as text, so "0600001" does not find 600001. An id that no film has gives an empty
      // array with status 200.
      if (tmdb.empty() || std::to_string(m.tmdbId) == tmdb) chosen.push_back(&m);
    }
    return list(chosen, true);
  }

  StandInReply lookup(const StandInRequest& req) const {
    std::string term(platform::trimSpace(req.query.get("term")));
    // After "tmdb:" the rest must equal the whole id; otherwise the term may stand anywhere in the
    // title, so "tide" finds "Low Tide". The test for an empty term is needed because find
    // succeeds on an empty string, which would match every film.
    const auto matches = [&](const FakeRadarrMovie& m) {
      if (term.starts_with("tmdb:")) return term.substr(5) == std::to_string(m.tmdbId);
      return !term.empty() &&
             platform::toLower(m.title).find(platform::toLower(term)) != std::string::npos;
    };
    std::string body;
    json::Writer w(body);
    w.beginArray();
    for (const auto& m : movies) {
      if (matches(m)) writeMovie(w, m, true);
    }
    for (const auto& m : lookupOnly) {
      if (matches(m)) writeMovie(w, m, false);
    }
    w.endArray();
    return jsonReply(200, std::move(body));
  }

  StandInReply add(const StandInRequest& req) {
    auto doc = json::parse(req.body);
    if (!doc || !doc->root().isObject()) return validationError("", "Invalid request body");
    // Has to come before the next line, which dereferences tmdbId untested and relies on a body
    // without a usable one being refused here.
    if (auto refused = checkAdd(doc->root(), "tmdbId", "TmdbId")) return *refused;
    const std::int64_t tmdb = *doc->root().find("tmdbId")->asInt64();
    for (const auto& m : movies) {
      if (m.tmdbId == tmdb)
        return validationError("TmdbId", "This movie has already been added");
    }
    // Starts from the lookup-only film with this TMDB id, or from the struct's defaults if there
    // is none. The request's title is used only when that leaves the title empty.
    FakeRadarrMovie m;
    for (const auto& l : lookupOnly) {
      if (l.tmdbId == tmdb) m = l;
    }
    m.tmdbId = tmdb;
    auto title = doc->root().find("title");
    if (m.title.empty() && title && title->asString()) m.title = std::string(*title->asString());
    m.monitored = true;
    // One above the highest id present: 13 after twelve seeded films, 1 for an empty list.
    std::int64_t id = 0;
    for (const auto& existing : movies) id = std::max(id, existing.id);
    m.id = id + 1;
    movies.push_back(m);
    std::string body;
    json::Writer w(body);
    writeMovie(w, movies.back(), true);
    return jsonReply(201, std::move(body));
  }

  StandInReply calendar(const StandInRequest& req) const {
    const auto& q = req.query;
    const Time start = timeParam(q, "start", opts.now.utc().startOfDay());
    // The default end is counted from the requested start, not from today, so a request with only
    // a start still covers two days.
    const Time end = timeParam(q, "end", start.addDate(0, 0, 2));
    const bool unmonitored = flag(q, "unmonitored");
    const auto within = [&](const std::optional<Time>& t) { return t && *t >= start && *t <= end; };
    std::vector<const FakeRadarrMovie*> chosen;
    for (const auto& m : movies) {
      if (!unmonitored && !m.monitored) continue;
      // One date in the window is enough, and a film with several is still listed once.
      if (within(m.inCinemas) || within(m.physicalRelease) || within(m.digitalRelease))
        chosen.push_back(&m);
    }
    return list(chosen, true);
  }

  StandInReply route(const StandInRequest& req) {
    if (!keyAccepted(req, opts.apiKey)) return unauthorized();
    // Held until the reply is built. std::mutex is not recursive, so no handler called below may
    // lock it again.
    std::lock_guard lock(mu);
    const std::string& method = req.method;
    const std::string& path = req.path;
    const auto seg = segments(path);
    if (seg.size() == 3 && seg[0] == "MediaCover" && method == "GET") {
      auto id = platform::parseInt64(seg[1]);
      bool known = false;
      for (const auto& m : movies) {
        if (id && m.id == *id)
          known = (seg[2] == "poster.jpg" && m.poster) || (seg[2] == "fanart.jpg" && m.fanart);
      }
      return cover(known, fmt::format("radarr {} {}", seg[1], seg[2]));
    }
    if (method == "GET" && path == "/api/v3/movie") return movieList(req);
    if (method == "POST" && path == "/api/v3/movie") return add(req);
    if (method == "GET" && path == "/api/v3/movie/lookup") return lookup(req);
    if (method == "GET" && path == "/api/v3/calendar") return calendar(req);
    if (method == "GET" && path == "/api/v3/rootfolder") return rootFolders(folders);
    if (method == "GET" && path == "/api/v3/qualityprofile") return qualityProfiles(profiles);
    return notFound();
  }
};

FakeRadarr::FakeRadarr(FakeRadarrOptions options) : state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  state_->seed();
  // Must come last, since a request may arrive as soon as serving starts. The handler owns a
  // shared_ptr because state_ is destroyed before the StandIn base; its copy keeps the State alive
  // for it.
  serve([state = state_](const StandInRequest& req) { return state->route(req); });
}

FakeRadarr::~FakeRadarr() = default;

const std::string& FakeRadarr::apiKey() const { return state_->opts.apiKey; }

// Lookup-only films, root folders and quality profiles stay.
void FakeRadarr::clear() {
  std::lock_guard lock(state_->mu);
  state_->movies.clear();
}

// Stores the film as given: unlike a POST, it neither assigns an id nor refuses a duplicate.
void FakeRadarr::addMovie(FakeRadarrMovie movie) {
  std::lock_guard lock(state_->mu);
  state_->movies.push_back(std::move(movie));
}

std::vector<FakeRadarrMovie> FakeRadarr::movies() const {
  std::lock_guard lock(state_->mu);
  return state_->movies;
}

// The callback runs on the stored film under the lock, so it must not call this object's locking
// methods. Only the first film with the TMDB id is changed.
bool FakeRadarr::updateMovie(std::int64_t tmdbId,
                             const std::function<void(FakeRadarrMovie&)>& change) {
  std::lock_guard lock(state_->mu);
  for (auto& m : state_->movies) {
    if (m.tmdbId != tmdbId) continue;
    change(m);
    return true;
  }
  return false;
}

void FakeRadarr::addLookupOnly(FakeRadarrMovie movie) {
  std::lock_guard lock(state_->mu);
  state_->lookupOnly.push_back(std::move(movie));
}

// Changes only what the root folder route lists; films go on reporting paths under "/movies/".
void FakeRadarr::setRootFolders(std::vector<std::string> paths) {
  std::lock_guard lock(state_->mu);
  state_->folders = std::move(paths);
}

void FakeRadarr::setQualityProfiles(std::vector<std::int64_t> ids) {
  std::lock_guard lock(state_->mu);
  state_->profiles = std::move(ids);
}

}  // namespace halvo::testing
