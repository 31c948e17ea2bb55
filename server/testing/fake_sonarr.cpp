/*
 * Answers Sonarr API requests from two in-memory lists, series and episodes, joined by seriesId.
 * The constructor seeds them and then starts serving; route checks the key, takes the mutex and
 * hands the request to one handler. Handlers that write series or episodes build an Index for the
 * request, which supplies the nested series and the next and previous air times, so these follow
 * any change the test has made. The test's own calls use the same mutex and lists. "Now" is the
 * fixed opts.now throughout.
 */
#include "testing/fake_sonarr.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "testing/fake_arr_support.h"

namespace halvo::testing {

namespace json = platform::json;
using platform::Time;
using namespace fakearr;

namespace {

constexpr std::string_view kTitles[] = {"Harbour Lights", "The Long Field", "Night Desk",
                                        "Copper Coast",   "Bright Rooms",   "The Inlet",
                                        "Kettle Hill",    "Northern Line",  "Salt & Pepper",
                                        "Paper Kites",    "Quiet Water",    "The Orchard"};
constexpr std::string_view kNetworks[] = {"TVNZ 1", "HBO", "BBC One", "Netflix", "ABC"};
constexpr std::string_view kGenres[] = {"Drama", "Comedy", "Crime", "Documentary", "Mystery"};
constexpr std::string_view kStatuses[] = {"continuing", "continuing", "ended", "upcoming"};

}  // namespace

// Shared by the request handler and the FakeSonarr object. The methods here expect mu to be held
// already, apart from seed, which runs before serving starts, and route, which takes it.
struct FakeSonarr::State {
  FakeSonarrOptions opts;
  mutable std::mutex mu;
  std::vector<FakeSonarrSeries> series;
  std::vector<FakeSonarrEpisode> episodes;
  std::vector<FakeSonarrSeries> lookupOnly;
  std::vector<std::string> folders{"/tv"};
  std::vector<std::int64_t> profiles{4, 6};

  // Derives everything from the series and episode numbers and opts.now, so equal options give
  // equal data and a test can work out what to expect.
  void seed() {
    const Time today = opts.now.utc().startOfDay();
    for (int i = 1; i <= opts.series; ++i) {
      FakeSonarrSeries s;
      s.id = i;
      s.tvdbId = 81000 + i;
      std::string_view base = kTitles[(i - 1) % std::size(kTitles)];
      const int round = (i - 1) / static_cast<int>(std::size(kTitles));
      s.title = round == 0 ? std::string(base) : fmt::format("{} {}", base, round + 1);
      s.overview = fmt::format("The story of {}.", s.title);
      s.year = 2000 + (i * 7) % 25;
      s.network = std::string(kNetworks[i % std::size(kNetworks)]);
      // The two indexes differ by 2 in a list of five, so a series does not get the same genre
      // twice.
      s.genres = {std::string(kGenres[i % std::size(kGenres)]),
                  std::string(kGenres[(i + 2) % std::size(kGenres)])};
      s.poster = i % 7 != 0;
      // Series 5 has a poster but no fanart; series 7 has neither.
      s.fanart = i % 5 != 0 && i % 7 != 0;
      // Series 1 is "continuing", 2 "ended", 3 "upcoming", and 4 wraps round to "continuing".
      s.status = std::string(kStatuses[i % std::size(kStatuses)]);
      s.monitored = i % 9 != 0;
      // Every fourth series also lists season 0, for which no episodes are made.
      if (i % 4 == 0) s.seasons.push_back(0);
      s.seasons.push_back(1);
      s.seasons.push_back(2);
      for (int season = 1; season <= 2; ++season) {
        for (int n = 1; n <= opts.episodesPerSeason; ++n) {
          FakeSonarrEpisode e;
          // Series 3, season 2, episode 4 gets 3204. The ids stay unique as long as a season has
          // at most 100 episodes; with 101, the last of season 1 would share its id with the first
          // of season 2.
          e.id = i * 1000 + season * 100 + n;
          e.seriesId = i;
          e.season = season;
          e.number = n;
          e.title = fmt::format("Chapter {}", n);
          e.overview = fmt::format("{} season {} episode {}.", s.title, season, n);
          // Season 1 airs weekly from about a year back. Season 2 is spread over days -4 to +9,
          // not in episode order: for series 1, episode 1 gets 5 - 4 = +1, episode 5 gets 13 - 4 =
          // +9 and episode 6 wraps to 1 - 4 = -3. The time is added to UTC midnight, so series 1
          // episode 1 airs at 08:30.
          const int day = season == 1 ? -365 + n * 7 : ((i * 3 + n * 2) % 14) - 4;
          e.airs = today.addDate(0, 0, day).add(std::chrono::hours(6 + (i + n) % 12) +
                                                std::chrono::minutes((n % 2) * 30));
          e.runtime = 30 + (i % 3) * 15;
          // The last episode is tested first, so it keeps its season or series finale. The
          // midseason mark goes to every third series; with one episode a season the half is 0 and
          // no episode gets it.
          if (n == opts.episodesPerSeason) {
            e.finaleType = season == 2 && s.status == "ended" ? "series" : "season";
          } else if (i % 3 == 0 && n == opts.episodesPerSeason / 2) {
            e.finaleType = "midseason";
          }
          const bool aired = *e.airs < opts.now;
          // Only aired episodes can have a file, and grabbed is kept for aired ones without a
          // file. For series 1, episode 2 is left without a file (1 + 2 = 3) and, being even, is
          // grabbed if it has aired.
          e.hasFile = aired && (i + n) % 3 != 0;
          e.grabbed = aired && !e.hasFile && n % 2 == 0;
          if (e.hasFile) e.fileAdded = e.airs->add(std::chrono::hours(2));
          e.monitored = s.monitored && (i + n) % 5 != 0;
          episodes.push_back(std::move(e));
        }
      }
      series.push_back(std::move(s));
    }
  }

  // What answering one request needs to look up: series by id and their next and previous
  // air times, built once per request.
  struct Index {
    // Points into State::series, so an Index must not outlive the lock or a change to that list.
    std::unordered_map<std::int64_t, const FakeSonarrSeries*> series;
    // Per series id, the next air time first and the previous one second; either may be empty.
    std::unordered_map<std::int64_t, std::pair<std::optional<Time>, std::optional<Time>>> airings;
    const FakeSonarrSeries* find(std::int64_t id) const {
      auto it = series.find(id);
      return it == series.end() ? nullptr : it->second;
    }
  };
  Index index() const {
    Index ix;
    for (const auto& s : series) ix.series.emplace(s.id, &s);
    for (const auto& e : episodes) {
      if (!e.airs) continue;
      auto& [next, previous] = ix.airings[e.seriesId];
      // Keeps the earliest time after now and the latest one up to now. With episodes on days -3,
      // +1 and +5, next is +1 and previous is -3. An episode airing exactly now counts as
      // previous.
      if (*e.airs > opts.now && (!next || *e.airs < *next)) next = e.airs;
      if (*e.airs <= opts.now && (!previous || *e.airs > *previous)) previous = e.airs;
    }
    return ix;
  }

  void writeImages(json::Writer& w, const FakeSonarrSeries& s) const {
    w.beginArray();
    const auto image = [&](std::string_view type) {
      w.beginObject()
          .key("coverType")
          .string(type)
          .key("url")
          .string(fmt::format("/MediaCover/{}/{}.jpg?lastWrite=638400000000000000", s.id, type))
          .key("remoteUrl")
          .string(fmt::format("https://artworks.thetvdb.com/banners/{}/{}-1.jpg", type, s.tvdbId))
          .endObject();
    };
    // Each series gets this banner entry with an empty url, even one without poster and fanart.
    w.beginObject().key("coverType").string("banner").key("url").string("").endObject();
    if (s.poster) image("poster");
    if (s.fanart) image("fanart");
    w.endArray();
  }

  void writeSeries(json::Writer& w, const FakeSonarrSeries& s, bool inLibrary,
                   const Index& ix) const {
    std::optional<Time> next, previous;
    // Lookup-only series are kept out because their id need not be a library id, and a chance
    // match would give them another series' air times.
    if (auto it = ix.airings.find(s.id); inLibrary && it != ix.airings.end()) {
      next = it->second.first;
      previous = it->second.second;
    }
    w.beginObject();
    w.key("title").string(s.title).key("alternateTitles").beginArray().endArray();
    w.key("sortTitle").string(platform::toLower(s.title));
    w.key("status").string(s.status).key("ended").boolean(s.status == "ended");
    w.key("overview").string(s.overview);
    if (next) w.key("nextAiring").string(utcText(*next));
    if (previous) w.key("previousAiring").string(utcText(*previous));
    w.key("network").string(s.network).key("airTime").string("20:30");
    w.key("images");
    writeImages(w, s);
    w.key("originalLanguage")
        .beginObject()
        .key("id")
        .int64(1)
        .key("name")
        .string("English")
        .endObject();
    w.key("seasons").beginArray();
    // The episode count comes from the options, not from the episodes list, so addEpisode does not
    // change it. Season 0 is reported with no episodes and unmonitored.
    for (std::int64_t n : s.seasons) {
      w.beginObject()
          .key("seasonNumber")
          .int64(n)
          .key("monitored")
          .boolean(n > 0 && s.monitored)
          .key("statistics")
          .beginObject()
          .key("episodeCount")
          .int64(n == 0 ? 0 : opts.episodesPerSeason)
          .key("percentOfEpisodes")
          .float64(50.0)
          .endObject()
          .endObject();
    }
    w.endArray();
    w.key("year").int64(s.year);
    if (inLibrary) w.key("path").string("/tv/" + s.title);
    w.key("qualityProfileId").int64(inLibrary ? 4 : 0);
    w.key("seasonFolder").boolean(true).key("monitored").boolean(inLibrary && s.monitored);
    w.key("useSceneNumbering").boolean(false).key("runtime").int64(45);
    w.key("tvdbId").int64(s.tvdbId).key("tvRageId").int64(0).key("tvMazeId").int64(0);
    w.key("seriesType").string("standard").key("cleanTitle").string(slug(s.title));
    w.key("titleSlug").string(slug(s.title));
    if (inLibrary) w.key("rootFolderPath").string("/tv/");
    w.key("genres").beginArray();
    for (const auto& g : s.genres) w.string(g);
    w.endArray();
    w.key("tags").beginArray().endArray();
    w.key("ratings").beginObject().key("votes").int64(120).key("value").float64(8.1).endObject();
    if (inLibrary) w.key("id").int64(s.id);
    w.endObject();
  }

  // The three flags add the optional series, file and image parts. hasFile and episodeFileId are
  // written regardless, so a client can tell that a file exists without asking for its details.
  void writeEpisode(json::Writer& w, const FakeSonarrEpisode& e, bool withSeries, bool withFile,
                    bool withImages, const Index& ix) const {
    w.beginObject();
    w.key("seriesId").int64(e.seriesId).key("tvdbId").int64(e.id + 500000);
    w.key("episodeFileId").int64(e.hasFile ? e.id : 0);
    w.key("seasonNumber").int64(e.season).key("episodeNumber").int64(e.number);
    w.key("title").string(e.title);
    if (e.airs) {
      // Cut from the UTC text, so this is the day in UTC, not in the network's own time zone.
      w.key("airDate").string(utcText(*e.airs).substr(0, 10));
      w.key("airDateUtc").string(utcText(*e.airs));
    }
    w.key("runtime").int64(e.runtime).key("overview").string(e.overview);
    if (withFile && e.hasFile) {
      w.key("episodeFile").beginObject();
      w.key("seriesId").int64(e.seriesId).key("seasonNumber").int64(e.season);
      w.key("relativePath").string(fmt::format("Season {:02}/{}.mkv", e.season, e.title));
      w.key("size").int64(734003200);
      if (e.fileAdded) w.key("dateAdded").string(utcText(*e.fileAdded));
      w.key("id").int64(e.id);
      w.endObject();
    }
    w.key("hasFile").boolean(e.hasFile).key("monitored").boolean(e.monitored);
    if (!e.finaleType.empty()) w.key("finaleType").string(e.finaleType);
    w.key("unverifiedSceneNumbering").boolean(false).key("grabbed").boolean(e.grabbed);
    if (withSeries) {
      // An episode may name a series that is not in the list; its series member is then left out.
      if (const FakeSonarrSeries* s = ix.find(e.seriesId)) {
        w.key("series");
        writeSeries(w, *s, true, ix);
      }
    }
    if (withImages) {
      w.key("images").beginArray();
      w.beginObject()
          .key("coverType")
          .string("screenshot")
          .key("url")
          .string(fmt::format("https://artworks.thetvdb.com/banners/episodes/{}.jpg", e.id))
          .endObject();
      w.endArray();
    }
    w.key("id").int64(e.id);
    w.endObject();
  }

  StandInReply seriesList(const StandInRequest& req) const {
    std::string_view tvdb = req.query.get("tvdbId");
    const Index ix = index();
    std::string body;
    json::Writer w(body);
    w.beginArray();
    for (const auto& s : series) {
      // Compared as text; an id that no series has gives an empty array, not an error.
      if (!tvdb.empty() && std::to_string(s.tvdbId) != tvdb) continue;
      writeSeries(w, s, true, ix);
    }
    w.endArray();
    return jsonReply(200, std::move(body));
  }

  StandInReply lookup(const StandInRequest& req) const {
    std::string term(platform::trimSpace(req.query.get("term")));
    const Index ix = index();
    std::string body;
    json::Writer w(body);
    w.beginArray();
    // "tvdb:81003" needs the whole id to be equal, while other terms match any part of the title
    // in any case. An empty term is ruled out first, since find would accept it for every title.
    const auto matches = [&](const FakeSonarrSeries& s) {
      if (term.starts_with("tvdb:")) return term.substr(5) == std::to_string(s.tvdbId);
      return !term.empty() &&
             platform::toLower(s.title).find(platform::toLower(term)) != std::string::npos;
    };
    for (const auto& s : series) {
      if (matches(s)) writeSeries(w, s, true, ix);
    }
    for (const auto& s : lookupOnly) {
      if (matches(s)) writeSeries(w, s, false, ix);
    }
    w.endArray();
    return jsonReply(200, std::move(body));
  }

  StandInReply add(const StandInRequest& req) {
    auto doc = json::parse(req.body);
    if (!doc || !doc->root().isObject()) return validationError("", "Invalid request body");
    // The next line dereferences tvdbId untested, so a body without a usable one has to be refused
    // here.
    if (auto refused = checkAdd(doc->root(), "tvdbId", "TvdbId")) return *refused;
    const std::int64_t tvdb = *doc->root().find("tvdbId")->asInt64();
    auto title = doc->root().find("title");
    for (const auto& s : series) {
      if (s.tvdbId == tvdb)
        return validationError("TvdbId", "This series has already been added");
    }
    // A lookup-only series with this TVDB id serves as the template; without one the struct's
    // defaults apply, with the title taken from the request. No episodes are created along with
    // the series.
    FakeSonarrSeries s;
    for (const auto& l : lookupOnly) {
      if (l.tvdbId == tvdb) s = l;
    }
    s.tvdbId = tvdb;
    if (s.title.empty() && title && title->asString()) s.title = std::string(*title->asString());
    s.monitored = true;
    // One above the highest id present, so the id of a removed last series is given out again.
    std::int64_t id = 0;
    for (const auto& existing : series) id = std::max(id, existing.id);
    s.id = id + 1;
    series.push_back(s);
    std::string body;
    json::Writer w(body);
    // The Index is built after push_back, which may move the list and would leave earlier pointers
    // into it dangling.
    writeSeries(w, series.back(), true, index());
    return jsonReply(201, std::move(body));
  }

  StandInReply episodeList(const StandInRequest& req) const {
    auto id = platform::parseInt64(req.query.get("seriesId"));
    // A missing or non-numeric seriesId is refused, whereas a number that no series has gives an
    // empty array.
    if (!id) return validationError("", "seriesId or episodeIds must be provided");
    const bool withSeries = flag(req.query, "includeSeries");
    const Index ix = index();
    std::string body;
    json::Writer w(body);
    w.beginArray();
    for (const auto& e : episodes) {
      if (e.seriesId == *id)
        writeEpisode(w, e, withSeries, flag(req.query, "includeEpisodeFile"), false, ix);
    }
    w.endArray();
    return jsonReply(200, std::move(body));
  }

  StandInReply calendar(const StandInRequest& req) const {
    const auto& q = req.query;
    const Time start = timeParam(q, "start", opts.now.utc().startOfDay());
    const Time end = timeParam(q, "end", start.addDate(0, 0, 2));
    const bool unmonitored = flag(q, "unmonitored");
    const Index ix = index();
    std::string body;
    json::Writer w(body);
    w.beginArray();
    for (const auto& e : episodes) {
      // Both ends of the window count as inside. Episodes without an air time are left out.
      if (!e.airs || *e.airs < start || *e.airs > end) continue;
      const FakeSonarrSeries* s = ix.find(e.seriesId);
      // By default both the episode and its series must be monitored, and an episode with an
      // unknown series is dropped. With unmonitored set, all three pass.
      if (!unmonitored && (!e.monitored || s == nullptr || !s->monitored)) continue;
      writeEpisode(w, e, flag(q, "includeSeries"), flag(q, "includeEpisodeFile"),
                   flag(q, "includeEpisodeImages"), ix);
    }
    w.endArray();
    return jsonReply(200, std::move(body));
  }

  // A cover is known only if the id belongs to a library series whose flag for that picture is
  // set; text that is not a number matches none.
  StandInReply mediaCover(std::string_view idText, std::string_view file) const {
    auto id = platform::parseInt64(idText);
    bool known = false;
    for (const auto& candidate : series) {
      if (id && candidate.id == *id)
        known = (file == "poster.jpg" && candidate.poster) ||
                (file == "fanart.jpg" && candidate.fanart);
    }
    return cover(known, fmt::format("sonarr {} {}", idText, file));
  }

  StandInReply route(const StandInRequest& req) {
    if (!keyAccepted(req, opts.apiKey)) return unauthorized();
    // Covers the whole reply, so a request sees no half-made change. The handlers must not lock
    // again, as std::mutex is not recursive.
    std::lock_guard lock(mu);
    const std::string& method = req.method;
    const std::string& path = req.path;
    const auto seg = segments(path);
    if (seg.size() == 3 && seg[0] == "MediaCover" && method == "GET")
      return mediaCover(seg[1], seg[2]);
    if (method == "GET" && path == "/api/v3/series") return seriesList(req);
    if (method == "POST" && path == "/api/v3/series") return add(req);
    if (method == "GET" && path == "/api/v3/series/lookup") return lookup(req);
    if (method == "GET" && path == "/api/v3/episode") return episodeList(req);
    if (method == "GET" && path == "/api/v3/calendar") return calendar(req);
    if (method == "GET" && path == "/api/v3/rootfolder") return rootFolders(folders);
    if (method == "GET" && path == "/api/v3/qualityprofile") return qualityProfiles(profiles);
    return notFound();
  }
};

FakeSonarr::FakeSonarr(FakeSonarrOptions options) : state_(std::make_shared<State>()) {
  state_->opts = std::move(options);
  state_->seed();
  // Comes after seed, which takes no lock. The handler's own shared_ptr keeps the State alive
  // after state_ is gone, as members are destroyed before the StandIn base.
  serve([state = state_](const StandInRequest& req) { return state->route(req); });
}

FakeSonarr::~FakeSonarr() = default;

const std::string& FakeSonarr::apiKey() const { return state_->opts.apiKey; }

// Series and episodes go together, so no episode is left without its series. Lookup-only series,
// folders and profiles stay.
void FakeSonarr::clear() {
  std::lock_guard lock(state_->mu);
  state_->series.clear();
  state_->episodes.clear();
}

void FakeSonarr::addSeries(FakeSonarrSeries series) {
  std::lock_guard lock(state_->mu);
  state_->series.push_back(std::move(series));
}

// The seriesId is not checked. Until a series with that id exists, the episode shows in the
// calendar only when unmonitored ones are asked for.
void FakeSonarr::addEpisode(FakeSonarrEpisode episode) {
  std::lock_guard lock(state_->mu);
  state_->episodes.push_back(std::move(episode));
}

std::vector<FakeSonarrSeries> FakeSonarr::series() const {
  std::lock_guard lock(state_->mu);
  return state_->series;
}

// A copy taken under its own lock, so a request handled between this call and series() can make
// the two results differ.
std::vector<FakeSonarrEpisode> FakeSonarr::episodes() const {
  std::lock_guard lock(state_->mu);
  return state_->episodes;
}

// Looks up by the series id, not the TVDB id. The callback runs under the lock and must not call
// this object's locking methods; if it changes the id, the episodes keep the old one.
bool FakeSonarr::updateSeries(std::int64_t id,
                              const std::function<void(FakeSonarrSeries&)>& change) {
  std::lock_guard lock(state_->mu);
  for (auto& s : state_->series) {
    if (s.id != id) continue;
    change(s);
    return true;
  }
  return false;
}

// Drops the episodes under the same lock, so a later series that is given the freed id does not
// inherit them. The result tells whether a series was removed, even if only episodes were found.
bool FakeSonarr::removeSeries(std::int64_t id) {
  std::lock_guard lock(state_->mu);
  const auto before = state_->series.size();
  std::erase_if(state_->series, [&](const FakeSonarrSeries& s) { return s.id == id; });
  std::erase_if(state_->episodes, [&](const FakeSonarrEpisode& e) { return e.seriesId == id; });
  return state_->series.size() != before;
}

void FakeSonarr::addLookupOnly(FakeSonarrSeries series) {
  std::lock_guard lock(state_->mu);
  state_->lookupOnly.push_back(std::move(series));
}

// Changes only the root folder route's answer; series go on reporting paths under "/tv/".
void FakeSonarr::setRootFolders(std::vector<std::string> paths) {
  std::lock_guard lock(state_->mu);
  state_->folders = std::move(paths);
}

// Likewise only the list of profiles changes; library series still report profile 4.
void FakeSonarr::setQualityProfiles(std::vector<std::int64_t> ids) {
  std::lock_guard lock(state_->mu);
  state_->profiles = std::move(ids);
}

}  // namespace halvo::testing
