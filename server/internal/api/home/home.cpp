// GET /v1/home: the television's home page, composed from the viewer's Emby lists, the
// schedule rows, the For You and recommendation rows and the featured row, cached per viewer
// and television.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "api/home/home_area.h"
#include "api/personal/personal_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "api/shows/shows_area.h"
#include "api/update.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "home/continue_watching.h"
#include "platform/json/raw_message.h"
#include "recommend/weighted_config.h"

namespace halvo::api {

namespace json = platform::json;
using recommend::RawJSON;
using recommend::Row;

namespace {

constexpr std::string_view kEpisodeFields =
    "Overview,Genres,ProductionYear,OfficialRating,CommunityRating,RunTimeTicks,SeriesId,"
    "SeriesName,ParentIndexNumber,IndexNumber,PrimaryImageAspectRatio";
constexpr char kNoEmby[] = "emby: not configured";
constexpr std::string_view kTitleFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
    "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio";

emby::Values listQuery(std::int64_t limit, std::string_view fields) {
  emby::Values q;
  q.set("ImageTypeLimit", "1");
  q.set("EnableImages", "true");
  q.set("EnableImageTypes", "Backdrop,Primary,Logo");
  q.set("EnableTotalRecordCount", "false");
  q.set("EnableUserData", "true");
  q.set("Limit", std::to_string(limit));
  q.set("Fields", std::string(fields));
  return q;
}

bool versionAtLeast(const Request& req, std::string_view floor) {
  const std::string v = clientVersion(req);
  return !v.empty() && appupdate::CompareVersions(v, floor) >= 0;
}

std::string_view flag(bool b) { return b ? "true" : "false"; }

Row rowOf(std::string id, std::string title, std::string kind,
          const std::vector<std::string>& items) {
  Row row{.ID = std::move(id), .Title = std::move(title), .Kind = std::move(kind), .Items = {}};
  row.Items.reserve(items.size());
  for (const auto& i : items) row.Items.emplace_back(i);
  return row;
}

Row rowOf(airing::Row row) {
  return rowOf(std::move(row.ID), std::move(row.Title), std::move(row.Kind), row.Items);
}

// Items as Go marshals json.RawMessage: compacted, with <, > and & escaped.
template <class Items, class Bytes>
void writeItems(json::Writer& w, const Items& items, Bytes&& bytes) {
  w.beginArray();
  for (const auto& item : items) w.rawMessage(bytes(item));
  w.endArray();
}

Result<std::string> encodeHome(const std::vector<Row>& rows, const HomeLists& lists,
                               bool partial) {
  std::string out;
  out.reserve(64 * 1024);
  json::Writer w(out);
  auto plain = [](const std::string& s) -> std::string_view { return s; };
  std::string compacted;
  w.beginObject();
  w.key("rows").beginArray();
  for (const auto& row : rows) {
    w.beginObject();
    w.key("id").string(row.ID);
    w.key("title").string(row.Title);
    w.key("kind").string(row.Kind);
    w.key("items");
    // An item some step of the page has parsed is known valid: it is not checked again.
    w.beginArray();
    for (const RawJSON& item : row.Items) {
      if (item.knownValid()) {
        compacted.clear();
        json::appendRawMessageValid(compacted, item.bytes());
        w.raw(compacted);
      } else {
        w.rawMessage(item.bytes());
      }
    }
    w.endArray();
    w.endObject();
  }
  w.endArray();
  w.key("continueWatching");
  writeItems(w, lists.continueWatching, plain);
  w.key("nextUp");
  writeItems(w, lists.nextUp, plain);
  w.key("favorites");
  writeItems(w, lists.favorites, plain);
  w.key("latestMovies");
  writeItems(w, lists.latestMovies, plain);
  w.key("partial").boolean(partial);
  w.endObject();
  if (!w.ok()) return platform::Fail(w.status().error());
  return out;
}

// What the fetches of one page miss gather; every slot is written under `mu`.
struct HomeFetch {
  std::mutex mu;
  int failures = 0;
  std::vector<platform::Error> errors;  // of the failed lists
  std::optional<std::vector<std::string>> resume, favorites, nextUp, latest;
  home::PlayedSeries played;
  std::optional<airing::Row> sonarrRow, radarrRow;
  std::vector<Row> forYou;
  bool forYouStale = false;
};

}  // namespace

HomeArea::HomeArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
                   foryou::Service* forYou, sonarr::Client* sonarr, radarr::Client* radarr,
                   ShowsArea& shows, RatingsArea& ratings, PersonalArea& personal)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      emby_(emby),
      store_(store),
      cache_(cache),
      forYou_(forYou),
      sonarr_(sonarr),
      radarr_(radarr),
      shows_(shows),
      ratings_(ratings),
      personal_(personal) {}

void HomeArea::routes(RouteTable& r) {
  r.device("GET /v1/home", *this, &HomeArea::handleHome);
  r.admin("GET /admin/api/hero/search", *this, &HomeArea::handleAdminHeroSearch);
  r.admin("POST /admin/api/hero-policy", *this, &HomeArea::handleAdminHeroPolicy);
}

bool HomeArea::supportsSonarrSchedule(const Request& req) { return versionAtLeast(req, "0.1.54"); }
bool HomeArea::supportsRadarrSchedule(const Request& req) { return versionAtLeast(req, "0.1.79"); }
bool HomeArea::supportsHomeHero(const Request& req) { return versionAtLeast(req, "0.2.27"); }

void HomeArea::handleHome(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  const std::int64_t limit = queryInt(req, "limit", 24, 100);
  const bool sonarrGate = sonarr_ != nullptr && supportsSonarrSchedule(req);
  const bool radarrGate = radarr_ != nullptr && supportsRadarrSchedule(req);
  const bool heroGate = supportsHomeHero(req);
  const std::string key = cache::UserKey(
      session.EmbyUserID, fmt::format("home:v4:{}:s{}:r{}:h{}:d{}", limit, flag(sonarrGate),
                                      flag(radarrGate), flag(heroGate), session.DeviceID));
  if (cache_ != nullptr) {
    if (auto hit = cache_->GetShared(ctx, key)) {
      w.header().set("X-Halvo-Cache", "hit");
      writeRaw(w, 200, std::move(*hit));
      return;
    }
    // The read fails at once for a client that has hung up; it is no miss: nobody is left to
    // build the page for.
    if (gateway_.answerAbandoned(ctx, w)) return;
  }

  const emby::Credentials cred = credentials(session);
  const platform::Time now = gateway_.now();
  HomeFetch f;
  HomeViewerReads viewer;
  {
    // On the gateway's workers: a page starts no thread of its own.
    platform::TaskGroup tasks(gateway_.tasks());
    auto list = [&](std::optional<std::vector<std::string>>& slot, auto call) {
      tasks.spawn([&f, &slot, &log, call, this] {
        // A server made without an Emby client (a benchmark's) fails the list, as an
        // unreachable Emby would.
        auto got =
            emby_ != nullptr ? call() : Result<emby::ItemsResult>(platform::Fail(kNoEmby));
        std::lock_guard lock(f.mu);
        if (!got) {
          ++f.failures;
          f.errors.push_back(got.error());
          log.warn("home row failed", {{"error", got.error()}});
          return;
        }
        slot = std::move(got->Items);
      });
    };
    list(f.resume, [&] {
      auto q = listQuery(limit, kEpisodeFields);
      q.set("Recursive", "true");
      q.set("MediaTypes", "Video");
      return emby_->ResumeItems(ctx, cred, q);
    });
    list(f.favorites, [&] {
      auto q = listQuery(limit, kTitleFields);
      q.set("Filters", "IsFavorite");
      q.set("IncludeItemTypes", "Movie,Series");
      q.set("Recursive", "true");
      q.set("SortBy", "SortName");
      q.set("SortOrder", "Ascending");
      return emby_->Items(ctx, cred, q);
    });
    list(f.nextUp, [&] {
      auto q = listQuery(limit, kEpisodeFields);
      return emby_->NextUp(ctx, cred, q);
    });
    tasks.spawn([&] {
      emby::Values q;
      q.set("IncludeItemTypes", "Episode");
      q.set("Recursive", "true");
      q.set("Filters", "IsPlayed");
      q.set("SortBy", "DatePlayed");
      q.set("SortOrder", "Descending");
      q.set("Limit", "120");
      q.set("Fields", "SeriesId");
      q.set("EnableImages", "false");
      q.set("EnableUserData", "true");
      q.set("EnableTotalRecordCount", "false");
      // Only read: the episodes are not copied out of the answer, nor parsed again.
      auto got = emby_ != nullptr ? emby_->ReadItems(ctx, cred, q)
                                  : Result<emby::ItemsPage>(platform::Fail(kNoEmby));
      if (!got) {
        log.warn("recently played lookup failed", {{"error", got.error()}});
        return;
      }
      auto played = home::playedSeriesFrom(got->Items);
      std::lock_guard lock(f.mu);
      f.played = std::move(played);
    });
    list(f.latest, [&] {
      std::int64_t days = personal_.weightedConfig().NewReleaseDays;
      if (days <= 0) days = 180;
      const platform::Time since =
          platform::Time::unix(now.unixSeconds()).utc().addDate(0, 0, -static_cast<int>(days));
      auto q = listQuery(limit, kTitleFields);
      q.set("IncludeItemTypes", "Movie");
      q.set("Recursive", "true");
      q.set("MinPremiereDate", since.formatRFC3339());
      q.set("SortBy", "PremiereDate");
      q.set("SortOrder", "Descending");
      return emby_->Items(ctx, cred, q);
    });
    if (sonarrGate) {
      tasks.spawn([&] {
        auto row = shows_.sonarrAiringTodayRow(ctx);
        if (!row) {
          log.warn("sonarr calendar row failed", {{"error", row.error()}});
          return;
        }
        std::lock_guard lock(f.mu);
        f.sonarrRow = std::move(*row);
      });
    }
    if (radarrGate) {
      tasks.spawn([&] {
        auto row = shows_.radarrUpcomingMoviesRow(ctx);
        if (!row) {
          log.warn("radarr calendar row failed", {{"error", row.error()}});
          return;
        }
        std::lock_guard lock(f.mu);
        f.radarrRow = std::move(*row);
      });
    }
    if (forYou_ != nullptr) {
      tasks.spawn([&] {
        const auto window = home::homeForYouWindowAt(now.in(cfg_.SonarrLocation));
        auto prepared = homePreparedForYou(ctx, session, window.Minutes);
        if (!prepared) {
          log.warn("prepared Home For You row failed",
                   {{"user", session.EmbyUserID}, {"error", prepared.error()}});
          return;
        }
        if (!*prepared || (*prepared)->rows.empty()) return;
        auto rows = home::homeForYouRows(std::move((*prepared)->rows), window);
        if (rows.empty()) return;
        std::lock_guard lock(f.mu);
        f.forYou = std::move(rows);
        f.forYouStale = (*prepared)->stale;
      });
    }
    // What needs only the viewer is read by this thread while the lists are on their way,
    // instead of after the slowest of them.
    viewer = homeViewerReads(ctx, session, heroGate);
    tasks.wait();
  }

  if (f.failures == 4) {
    // Emby refusing the viewer's token on every list is no outage: the television is told as
    // on every other route (401, so that it signs in again).
    const bool refused = std::all_of(f.errors.begin(), f.errors.end(), [](const Error& e) {
      const auto* api = e.as<emby::APIError>();
      return api != nullptr && (api->StatusCode == 401 || api->StatusCode == 403);
    });
    if (refused) {
      gateway_.writeUpstreamError(ctx, w, f.errors.front(), "could not reach the emby server");
      return;
    }
    writeError(w, 502, "could not reach the emby server");
    return;
  }
  const bool partial = f.failures > 0;
  HomeLists lists;
  lists.nextUp = f.nextUp.value_or(std::vector<std::string>{});
  lists.favorites = std::move(f.favorites).value_or(std::vector<std::string>{});
  lists.latestMovies = std::move(f.latest).value_or(std::vector<std::string>{});
  lists.continueWatching = home::prioritizeAiringTodayContinue(
      home::mergeContinueWatching(f.resume.value_or(std::vector<std::string>{}), lists.nextUp,
                                  f.played),
      f.sonarrRow ? &f.sonarrRow->Items : nullptr);

  auto& recommendations = viewer.recommendations;
  if (!recommendations) homeRefreshRecommendations(session);

  std::vector<Row> rows;
  rows.push_back(rowOf("continue", "Continue Watching", "continue", lists.continueWatching));
  for (auto& r : f.forYou) rows.push_back(std::move(r));
  if (f.sonarrRow) rows.push_back(rowOf(std::move(*f.sonarrRow)));
  if (f.radarrRow) rows.push_back(rowOf(std::move(*f.radarrRow)));
  rows.push_back(rowOf("favorites", "Favourites", "favorites", lists.favorites));
  rows.push_back(rowOf("latest-movies", "Recent New Releases", "latest", lists.latestMovies));
  const std::size_t checkedTail = recommendations ? recommendations->size() : 0;
  if (recommendations) {
    for (auto& r : *recommendations) rows.push_back(std::move(r));
  }

  if (!f.forYou.empty() && f.forYouStale) {
    // The mark is a store write made before the answer; it outlives a client that hangs up
    // but not the usual book-keeping limit.
    const auto scope = ctx.withoutCancel().withTimeout(std::chrono::seconds(5));
    personal_.markForYouDirty(scope, session);
  }

  rows = homeRowPipeline(ctx, session, std::move(rows), checkedTail, viewer);
  homeDecorateRatings(ctx, rows, lists);
  if (heroGate) {
    auto policy = viewer.heroPolicy ? std::move(*viewer.heroPolicy)
                                    : Result<store::HeroPolicy>(store::HeroPolicy{});
    if (auto hero = heroRow(ctx, rows, session, now, std::move(policy)))
      rows.insert(rows.begin(), std::move(*hero));
  }

  auto body = encodeHome(rows, lists, partial);
  if (!body) {
    log.error("home encode failed", {{"error", body.error()}});
    writeError(w, 500, "could not build the home payload");
    return;
  }
  if (!partial && cache_ != nullptr) {
    if (auto stored = cache_->Set(ctx, key, *body, cfg_.HomeTTL); !stored)
      log.warn("home cache write failed", {{"error", stored.error()}});
  }
  w.header().set("X-Halvo-Cache", "miss");
  writeRaw(w, 200, std::make_shared<const std::string>(std::move(*body)));
}

}  // namespace halvo::api
