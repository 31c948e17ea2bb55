/*
 * Answers a subtitle service's API from a catalogue held in memory. The base class receives the
 * requests and passes them to one routing function, which checks the key, takes the mutex and
 * builds the whole answer under it. Films, series and episodes stay as seeded; the offered
 * subtitle lists can be replaced by the test, and accepted downloads are appended for it to read
 * back. A download is accepted only if its token is in the list currently offered for that film or
 * episode.
 */
#include "testing/fake_bazarr.h"

#include <mutex>
#include <optional>
#include <set>
#include <span>

#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::testing {

namespace json = platform::json;

namespace {

// The year is text because the answers write it as a JSON string; in Series it is empty when there
// is none.
struct Movie {
  std::int64_t radarrId;
  std::string title, year, path;
};
struct Series {
  std::int64_t sonarrSeriesId;
  std::string title, year;
};
struct Episode {
  std::int64_t sonarrEpisodeId, sonarrSeriesId;
  int season, episode;
  std::string title;
};

StandInReply text(int status, std::string body) {
  return {status, std::move(body), "text/plain; charset=utf-8", {}};
}
StandInReply jsonReply(std::string body) { return {200, std::move(body)}; }

// Gives nothing for absent or malformed text, so such an id matches no catalogue entry.
std::optional<std::int64_t> intParam(std::string_view v) {
  auto n = platform::parseInt64(v);
  if (!n) return std::nullopt;
  return *n;
}

// The "subtitle" tokens of an offered list (none when it is not JSON).
std::set<std::string> tokens(const std::string& list) {
  std::set<std::string> out;
  auto doc = json::parse(list);
  // A test may set any text as a list. One that does not parse offers no tokens, so every download
  // against it is refused.
  if (!doc) return out;
  for (json::Value e : doc->root().elements()) {
    if (auto t = e.find("subtitle"); t && t->isString()) out.emplace(*t->asString());
  }
  return out;
}

}  // namespace

struct FakeBazarr::State {
  FakeBazarrOptions opts;
  // Guards the subtitle lists and the downloads. opts is set before serving starts and then only
  // read, so it needs no lock.
  mutable std::mutex mu;
  std::vector<Movie> movies = {
      {1, "Example Movie", "2019", "/movies/Example Movie (2019)/Example Movie (2019).mkv"},
      {2, "Another Film", "2021", "/movies/Another Film (2021)/Another Film (2021).mkv"},
      {3, "Another Film", "1984", "/movies/Another Film (1984)/Another Film (1984).mkv"},
  };
  std::vector<Series> series = {{7, "Example Show", "2020"}, {8, "Quiet Show", ""}};
  std::vector<Episode> episodes = {
      {701, 7, 1, 1, "Pilot"},       {702, 7, 1, 2, "The Second"},
      {703, 7, 1, 3, "The Third"},   {704, 7, 0, 3, "Behind the Scenes"},
      {801, 8, 1, 1, "Quiet Start"},
  };
  // Keyed by radarrId, with the raw text the provider route returns. A film without an entry has
  // nothing on offer. The episode map below works the same way with sonarrEpisodeId.
  std::map<std::int64_t, std::string> movieSubtitles = {
      {1, R"([{"provider":"opensubtitlescom","subtitle":"movie-1-en","language":"en",)"
          R"("forced":"False","hearing_impaired":"False","original_format":"False","score":95,)"
          R"("release_info":["Example.Movie.2019.1080p.BluRay.x264"],"uploader":"someone",)"
          R"("matches":["title","year"],"dont_matches":[]},)"
          R"({"provider":"podnapisi","subtitle":"movie-1-fr",)"
          R"("language":{"code2":"fr","code3":"fre","name":"French"},"forced":"False",)"
          R"("hearing_impaired":"True","original_format":"False","score":80,)"
          R"("release_info":[],"uploader":null}])"},
  };
  std::map<std::int64_t, std::string> episodeSubtitles = {
      {701, R"([{"provider":"addic7ed","subtitle":"episode-701-en","language":"en",)"
            R"("forced":"False","hearing_impaired":"False","original_format":"False",)"
            R"("score":330,"release_info":["Example.Show.S01E01.720p.WEB"],"uploader":"a7"},)"
            R"({"provider":"opensubtitlescom","subtitle":"episode-701-de","language":"de",)"
            R"("forced":"True","hearing_impaired":"False","original_format":"True","score":200,)"
            R"("release_info":[],"uploader":""}])"},
  };
  std::vector<FakeBazarrDownload> downloads;

  // --- answers (mu held) ---------------------------------------------------------------------

  std::string moviesJSON() const {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("data").beginArray();
    for (const Movie& m : movies) {
      w.beginObject()
          .key("radarrId")
          .int64(m.radarrId)
          .key("title")
          .string(m.title)
          .key("year")
          .string(m.year)
          .key("path")
          .string(m.path)
          .key("monitored")
          .boolean(true)
          .key("missing_subtitles")
          .beginArray()
          .endArray()
          .endObject();
    }
    w.endArray().key("total").int64(static_cast<std::int64_t>(movies.size())).endObject();
    return out;
  }

  std::string seriesJSON() const {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("data").beginArray();
    for (const Series& s : series) {
      w.beginObject()
          .key("sonarrSeriesId")
          .int64(s.sonarrSeriesId)
          .key("title")
          .string(s.title)
          .key("year")
          .string(s.year)
          .key("monitored")
          .boolean(true)
          .endObject();
    }
    w.endArray().key("total").int64(static_cast<std::int64_t>(series.size())).endObject();
    return out;
  }

  std::string episodesJSON(std::span<const std::string> seriesIds) const {
    std::string out;
    json::Writer w(out);
    w.beginObject().key("data").beginArray();
    for (const Episode& e : episodes) {
      bool wanted = false;
      // An id that is no number compares unequal to every series. Ids "7" and "x" give episodes
      // 701 to 704, and no ids at all give an empty list. The outer loop runs over episodes, so a
      // repeated id does not repeat them.
      for (const auto& id : seriesIds) wanted = wanted || intParam(id) == e.sonarrSeriesId;
      if (!wanted) continue;
      w.beginObject()
          .key("sonarrEpisodeId")
          .int64(e.sonarrEpisodeId)
          .key("sonarrSeriesId")
          .int64(e.sonarrSeriesId)
          .key("season")
          .int64(e.season)
          .key("episode")
          .int64(e.episode)
          .key("title")
          .string(e.title)
          .key("monitored")
          .boolean(true)
          .endObject();
    }
    w.endArray().endObject();
    return out;
  }

  // Runs with mu held by route(). The checks go in a fixed order: the film or episode must exist
  // (404), then the fields must be present (400), then the token must be on offer (400). A refused
  // request records nothing.
  StandInReply download(std::string kind, const StandInRequest& r) {
    auto form = platform::http::parseQuery(r.body);
    std::optional<std::string> offered;
    if (kind == "movie") {
      auto id = intParam(form.get("radarrid"));
      bool known = false;
      for (const Movie& m : movies) known = known || (id && m.radarrId == *id);
      if (!known) return text(404, "Movie not found");
      auto it = movieSubtitles.find(*id);
      // A known film with no list gets past this point and is refused at the token check with 400,
      // unlike an unknown film, which has already had its 404.
      offered = it == movieSubtitles.end() ? "" : it->second;
    } else {
      auto series = intParam(form.get("seriesid"));
      auto id = intParam(form.get("episodeid"));
      bool known = false;
      for (const Episode& e : episodes) {
        // Both ids must match the same episode: series 8 with episode 701 is not found, although
        // each exists.
        known = known || (series && id && e.sonarrSeriesId == *series && e.sonarrEpisodeId == *id);
      }
      if (!known) return text(404, "Episode not found");
      auto it = episodeSubtitles.find(*id);
      offered = it == episodeSubtitles.end() ? "" : it->second;
    }
    for (std::string_view field :
         {"language", "hi", "forced", "original_format", "provider", "subtitle"}) {
      // Tests presence alone; apart from the token, the values are not checked, and the test can
      // inspect them in the recorded form.
      if (!form.has(field)) return text(400, "missing " + std::string(field));
    }
    // The list is parsed anew for each request, so a replaced list counts from the next download
    // on. "movie-1-fr" is accepted for film 1 and refused for film 2.
    if (!tokens(*offered).contains(std::string(form.get("subtitle")))) {
      return text(400, "unknown subtitle");
    }
    FakeBazarrDownload d{std::move(kind), {}};
    // Keeps every field received, known or not. Of a repeated field the first value is kept.
    for (const auto& [k, v] : form) d.form[k] = v.empty() ? "" : v.front();
    downloads.push_back(std::move(d));
    return {204, "", ""};
  }

  StandInReply route(const StandInRequest& r) {
    if (r.header.get("X-Api-Key") != opts.apiKey) {
      return {401, R"({"message": "Unauthorized"})"};
    }
    // Held until the answer is built, so a list cannot change halfway through. The mutex is not
    // recursive: nothing called from here may lock it again.
    std::lock_guard lock(mu);
    const std::string& p = r.path;
    if (r.method == "GET") {
      if (p == "/api/movies") return jsonReply(moviesJSON());
      if (p == "/api/series") return jsonReply(seriesJSON());
      if (p == "/api/episodes") return jsonReply(episodesJSON(r.query.values("seriesid[]")));
      if (p == "/api/system/status") {
        return jsonReply(
            R"({"data":{"bazarr_version":"1.4.3","sonarr_version":"4.0.5","radarr_version":)"
            R"("5.6.0","operating_system":"Linux","python_version":"3.11.9",)"
            R"("bazarr_directory":"/app/bazarr","start_time":1718000000,"timezone":"UTC"}})");
      }
      if (p == "/api/providers/movies" || p == "/api/providers/episodes") {
        bool movie = p == "/api/providers/movies";
        auto id = intParam(r.query.get(movie ? "radarrid" : "episodeid"));
        // A missing or malformed id is a 400, but a well-formed id without a list gets 200 and an
        // empty list, even if the catalogue does not know it.
        if (!id) return text(400, "missing id");
        const auto& lists = movie ? movieSubtitles : episodeSubtitles;
        auto it = lists.find(*id);
        // The stored text goes out unparsed, so a test can serve malformed lists to the client.
        return jsonReply(it == lists.end() ? "[]" : it->second);
      }
    }
    if (r.method == "POST") {
      if (p == "/api/providers/movies") return download("movie", r);
      if (p == "/api/providers/episodes") return download("episode", r);
    }
    // Also reached by other methods on known paths, so a PUT to /api/movies is a 404.
    return text(404, "Not Found");
  }
};

FakeBazarr::FakeBazarr(FakeBazarrOptions options) : state_(std::make_shared<State>()) {
  // Must come before serve(), since requests may arrive from then on and read the key without a
  // lock.
  state_->opts = std::move(options);
  // The handler holds its own reference to the state. Members are destroyed before the base class
  // that was given the handler, so a request still running then finds the state alive.
  serve([s = state_](const StandInRequest& r) { return s->route(r); });
}

FakeBazarr::~FakeBazarr() = default;

const std::string& FakeBazarr::apiKey() const { return state_->opts.apiKey; }

void FakeBazarr::setMovieSubtitles(std::int64_t radarrID, std::string jsonList) {
  std::lock_guard lock(state_->mu);
  // Replaces or adds the entry without looking at the catalogue. A list set for film 99 is served
  // by GET, while a download for it still gets 404.
  state_->movieSubtitles[radarrID] = std::move(jsonList);
}

void FakeBazarr::setEpisodeSubtitles(std::int64_t episodeID, std::string jsonList) {
  std::lock_guard lock(state_->mu);
  state_->episodeSubtitles[episodeID] = std::move(jsonList);
}

std::vector<FakeBazarrDownload> FakeBazarr::downloads() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy taken under the lock, so the caller can go through it while further downloads
  // arrive.
  return state_->downloads;
}

}  // namespace halvo::testing
