// GET /v1/home: the television's home page, composed from the viewer's Emby lists, the
// schedule rows, the For You and recommendation rows and the featured row, cached per viewer
// and television.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <latch>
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

// The id, title and kind of a row the page makes from one of its lists.
struct RowName {
  std::string_view id, title, kind;
};
constexpr RowName kContinueRow{"continue", "Continue Watching", "continue"};
constexpr RowName kFavoritesRow{"favorites", "Favourites", "favorites"};
constexpr RowName kLatestRow{"latest-movies", "Recent New Releases", "latest"};

Row rowOf(RowName name, const std::vector<std::string>& items) {
  Row row{.ID = std::string(name.id),
          .Title = std::string(name.title),
          .Kind = std::string(name.kind),
          .Items = {}};
  row.Items.reserve(items.size());
  for (const auto& i : items) row.Items.emplace_back(i);
  return row;
}

Row rowOf(const airing::Row& row) {
  return rowOf(RowName{row.ID, row.Title, row.Kind}, row.Items);
}

// A list's items as Go marshals json.RawMessage: compacted, with <, > and & escaped. Each is
// known valid without a second check: a value of the Emby answer's parse, or what the ratings
// decoration wrote in its place.
void writeListItems(json::Writer& w, const std::vector<std::string>& items, std::string& scratch) {
  w.beginArray();
  for (const std::string& item : items) {
    scratch.clear();
    json::appendRawMessageValid(scratch, item);
    w.raw(scratch);
  }
  w.endArray();
}

Result<std::string> encodeHome(const std::vector<Row>& rows, const HomeLists& lists,
                               bool partial) {
  std::string out;
  out.reserve(64 * 1024);
  json::Writer w(out);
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
  writeListItems(w, lists.continueWatching, compacted);
  w.key("nextUp");
  writeListItems(w, lists.nextUp, compacted);
  w.key("favorites");
  writeListItems(w, lists.favorites, compacted);
  w.key("latestMovies");
  writeListItems(w, lists.latestMovies, compacted);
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
  std::optional<Row> favoritesRow, latestRow;  // ranked
  std::optional<airing::Row> sonarrRow;
  std::optional<Row> sonarrRanked, radarrRanked;
  std::vector<Row> forYou;  // through the permission check, ranked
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
  r.admin("POST /admin/api/hero-policy", *this, &HomeArea::handleAdminHeroPolicy,
          RouteBody::upTo(kHeroPolicyBodyLimit));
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
  std::optional<HeroSources> hero;
  // A row's titles are ranked by the task that fetched the row, as soon as the viewer's ranking
  // context (read by this thread meanwhile) is there: only the last list to arrive is ranked
  // after the wait. Every row is ranked as at one moment, as if ranked together.
  std::latch viewerRead(1);
  platform::Time rankedAt;
  auto ranked = [&](std::vector<Row> rows) {
    viewerRead.wait();
    rows = personal_.personalizeTitles(viewer.ranking, std::move(rows), rankedAt);
    // Parsed here too, for the later steps that read them (the de-duplication, the featured
    // row, the encoding), which then read this parse.
    for (const Row& row : rows)
      for (const RawJSON& item : row.Items) (void)item.value();
    return rows;
  };
  {
    // On the gateway's workers: a page starts no thread of its own.
    platform::TaskGroup tasks(gateway_.tasks());
    auto list = [&](std::optional<std::vector<std::string>>& slot, auto call,
                    std::optional<Row>* row = nullptr, RowName name = {}) {
      tasks.spawn([&f, &slot, &log, &ranked, call, row, name, this] {
        // A server made without an Emby client (a benchmark's) fails the list, as an
        // unreachable Emby would.
        auto got =
            emby_ != nullptr ? call() : Result<emby::ItemsPage>(platform::Fail(kNoEmby));
        if (!got) {
          std::lock_guard lock(f.mu);
          ++f.failures;
          f.errors.push_back(got.error());
          log.warn("home row failed", {{"error", got.error()}});
          return;
        }
        // The list keeps each item's bytes; its row reads the answer's own parse instead of a
        // copy parsed again.
        std::vector<std::string> items;
        items.reserve(got->Items.size());
        for (const json::Value& item : got->Items) items.emplace_back(item.raw());
        std::optional<Row> own;
        if (row != nullptr) {
          Row r{.ID = std::string(name.id),
                .Title = std::string(name.title),
                .Kind = std::string(name.kind),
                .Items = {}};
          r.Items.reserve(got->Items.size());
          for (const json::Value& item : got->Items) r.Items.emplace_back(got->Answer, item);
          std::vector<Row> one;
          one.push_back(std::move(r));
          own = std::move(ranked(std::move(one)).front());
        }
        std::lock_guard lock(f.mu);
        slot = std::move(items);
        if (row != nullptr) *row = std::move(own);
      });
    };
    list(f.resume, [&] {
      auto q = listQuery(limit, kEpisodeFields);
      q.set("Recursive", "true");
      q.set("MediaTypes", "Video");
      return emby_->ReadResumeItems(ctx, cred, q);
    });
    list(
        f.favorites,
        [&] {
          auto q = listQuery(limit, kTitleFields);
          q.set("Filters", "IsFavorite");
          q.set("IncludeItemTypes", "Movie,Series");
          q.set("Recursive", "true");
          q.set("SortBy", "SortName");
          q.set("SortOrder", "Ascending");
          return emby_->ReadItems(ctx, cred, q);
        },
        &f.favoritesRow, kFavoritesRow);
    list(f.nextUp, [&] {
      auto q = listQuery(limit, kEpisodeFields);
      return emby_->ReadNextUp(ctx, cred, q);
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
    list(
        f.latest,
        [&] {
          std::int64_t days = personal_.weightedConfig().NewReleaseDays;
          if (days <= 0) days = 180;
          const platform::Time since = platform::Time::unix(now.unixSeconds())
                                           .utc()
                                           .addDate(0, 0, -static_cast<int>(days));
          auto q = listQuery(limit, kTitleFields);
          q.set("IncludeItemTypes", "Movie");
          q.set("Recursive", "true");
          q.set("MinPremiereDate", since.formatRFC3339());
          q.set("SortBy", "PremiereDate");
          q.set("SortOrder", "Descending");
          return emby_->ReadItems(ctx, cred, q);
        },
        &f.latestRow, kLatestRow);
    if (sonarrGate) {
      tasks.spawn([&] {
        auto row = shows_.sonarrAiringTodayRow(ctx);
        if (!row) {
          log.warn("sonarr calendar row failed", {{"error", row.error()}});
          return;
        }
        std::optional<Row> own;
        if (*row) own = std::move(ranked({rowOf(**row)}).front());
        std::lock_guard lock(f.mu);
        f.sonarrRow = std::move(*row);
        f.sonarrRanked = std::move(own);
      });
    }
    if (radarrGate) {
      tasks.spawn([&] {
        auto row = shows_.radarrUpcomingMoviesRow(ctx);
        if (!row) {
          log.warn("radarr calendar row failed", {{"error", row.error()}});
          return;
        }
        std::optional<Row> own;
        if (*row) own = std::move(ranked({rowOf(**row)}).front());
        std::lock_guard lock(f.mu);
        f.radarrRanked = std::move(own);
      });
    }
    if (forYou_ != nullptr) {
      tasks.spawn([&] {
        const auto window = home::homeForYouWindowAt(now.in(cfg_.SonarrLocation));
        auto prepared = homePreparedForYou(ctx, session, window.Minutes);
        if (!prepared) {
          log.warn("prepared Home For You row failed",
                   {{"emby_user", session.EmbyUserID}, {"error", prepared.error()}});
          return;
        }
        if (!*prepared || (*prepared)->rows.empty()) return;
        auto rows = home::homeForYouRows(std::move((*prepared)->rows), window);
        if (rows.empty()) return;
        // Candidates: checked against the viewer's own listing before they are ranked.
        rows = ranked(personal_.filterRecommendationPermissions(ctx, session, std::move(rows)));
        std::lock_guard lock(f.mu);
        f.forYou = std::move(rows);
        f.forYouStale = (*prepared)->stale;
      });
    }
    if (heroGate) {
      // Nothing of the featured row but its films waits for the page's rows: its policy, pins,
      // calendars and their permission check are gathered meanwhile.
      tasks.spawn([&] { hero = heroSources(ctx, session, now); });
    }
    {
      // What needs only the viewer is read by this thread while the lists are on their way,
      // instead of after the slowest of them. The rows' tasks wait for it however it ends.
      struct Release {
        std::latch& read;
        ~Release() { read.count_down(); }
      } release{viewerRead};
      viewer = homeViewerReads(ctx, session);
      rankedAt = gateway_.now();
    }
    if (viewer.recommendations)
      *viewer.recommendations = ranked(std::move(*viewer.recommendations));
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

  // Every row but Continue Watching arrives ranked; a list that failed gives its row empty.
  std::vector<Row> rows;
  rows.push_back(rowOf(kContinueRow, lists.continueWatching));
  for (auto& r : f.forYou) rows.push_back(std::move(r));
  if (f.sonarrRanked) rows.push_back(std::move(*f.sonarrRanked));
  if (f.radarrRanked) rows.push_back(std::move(*f.radarrRanked));
  rows.push_back(f.favoritesRow ? std::move(*f.favoritesRow) : rowOf(kFavoritesRow, {}));
  rows.push_back(f.latestRow ? std::move(*f.latestRow) : rowOf(kLatestRow, {}));
  if (recommendations) {
    for (auto& r : *recommendations) rows.push_back(std::move(r));
  }

  if (!f.forYou.empty() && f.forYouStale) {
    // The mark is a store write of its own, made beside the answer: it outlives a client that
    // hangs up, and a store that stopped answering does not hold the page.
    personal_.markForYouDirtyBeside(ctx, session);
  }

  rows = homeRowPipeline(ctx, session, std::move(rows), viewer);
  homeDecorateRatings(ctx, rows, lists);
  if (hero) {
    if (auto row = heroRow(ctx, rows, session, now, std::move(*hero)))
      rows.insert(rows.begin(), std::move(*row));
  }

  auto body = encodeHome(rows, lists, partial);
  if (!body) {
    log.error("home encode failed", {{"error", body.error()}});
    writeError(w, 500, "could not build the home payload");
    return;
  }
  w.header().set("X-Halvo-Cache", "miss");
  auto page = std::make_shared<const std::string>(std::move(*body));
  if (partial || cache_ == nullptr) {
    writeRaw(w, 200, std::move(page));
    return;
  }
  // The page goes out before it is cached, so the television does not wait for Redis: with its
  // length declared, the flush sends it whole now (the same bytes as when the handler returns).
  // The write still runs before the handler returns, so the connection's next request finds
  // it, and it outlives a client that hangs up as soon as it has the page.
  w.header().set("Content-Length", std::to_string(page->size()));
  writeRaw(w, 200, page);
  w.Flush();
  const auto scope = ctx.withoutCancel().withTimeout(Gateway::kBookkeepingLimit);
  if (auto stored = cache_->Set(scope, key, *page, cfg_.HomeTTL); !stored)
    log.warn("home cache write failed", {{"error", stored.error()}});
}

}  // namespace halvo::api
