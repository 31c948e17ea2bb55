// The featured row of the home page: its candidates gathered from Sonarr's premieres, the
// rows' films dated by Radarr, and the hero policy's pins and schedules, then ranked, rotated
// and dressed (home/hero.h).
#include <algorithm>
#include <unordered_set>

#include "airing/labels.h"
#include "api/home/home_area.h"
#include "api/personal/personal_area.h"
#include "api/sessions.h"
#include "api/shows/shows_area.h"
#include "emby/client.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using home::HeroCandidate;

namespace {

}  // namespace

std::vector<HeroCandidate> HomeArea::pinnedHeroCandidates(const Context& ctx,
                                                          const std::vector<std::string>& ids) {
  if (ids.empty() || store_ == nullptr) return {};
  auto payloads = store_->LibraryItemsByID(gateway_.storeCall(ctx), ids);
  if (!payloads) {
    gateway_.loggerFor(ctx).warn("pinned hero titles unavailable", {{"error", payloads.error()}});
    return {};
  }
  return home::pinnedCandidatesFrom(ids, *payloads);
}

HeroSources HomeArea::heroSources(const Context& ctx, const store::Session& session,
                                  const platform::Time& now) {
  HeroSources out;
  const logging::Logger log = gateway_.loggerFor(ctx);
  Result<store::HeroPolicy> stored = store::HeroPolicy{};
  if (store_ != nullptr) stored = store_->HeroPolicy(gateway_.storeCall(ctx));
  if (stored) {
    out.policy = std::move(*stored);
  } else {
    log.warn("hero policy unavailable", {{"error", stored.error()}});
  }
  {
    // A task of its own for each calendar this gateway has; the pinned and scheduled titles
    // are read on this thread meanwhile, which would otherwise only wait.
    platform::TaskGroup tasks(gateway_.tasks());
    if (radarr_ != nullptr)
      tasks.spawn([&] {
        auto list = shows_.radarrRecentReleases(ctx, now);
        if (!list) {
          log.warn("hero release calendar failed", {{"error", list.error()}});
          return;
        }
        out.releases = home::HeroReleaseIndex::build(*list);
      });
    if (sonarr_ != nullptr && store_ != nullptr)
      tasks.spawn([&] {
        auto episodes = shows_.sonarrRecentEpisodes(ctx, now);
        if (!episodes) {
          log.warn("hero premiere calendar failed", {{"error", episodes.error()}});
          return;
        }
        const auto index = shows_.embySeriesIndex(ctx);
        const auto found = home::sonarrPremieres(*episodes, index ? *index : airing::SeriesIndex{},
                                                 now.addDate(0, 0, -home::kHeroWindowDays), now);
        if (found.empty()) return;
        std::vector<std::string> ids;
        for (const auto& p : found) ids.push_back(p.EmbySeriesID);
        auto payloads = store_->LibraryItemsByID(gateway_.storeCall(ctx), ids);
        if (!payloads) {
          log.warn("hero premiere series unavailable", {{"error", payloads.error()}});
          return;
        }
        heroDecorateRatings(ctx, *payloads);
        out.premieres = home::premiereCandidates(found, *payloads);
      });
    const platform::Location& zone = cfg_.RadarrLocation;
    out.pool = pinnedHeroCandidates(ctx, out.policy.PinnedItemIDs);
    for (auto& s : pinnedHeroCandidates(
             ctx, home::activeHeroScheduleIDs(out.policy.Schedules, session.EmbyUserID, now, zone)))
      out.pool.push_back(std::move(s));
    tasks.wait();
  }

  // Pins, schedules and premieres come from the imported library, not from the viewer's own
  // lists: only titles the viewer's Emby account lists may be featured (one query per page).
  std::vector<std::string> unchecked;
  for (const auto& c : out.pool) unchecked.push_back(c.ID);
  for (const auto& c : out.premieres) unchecked.push_back(c.ID);
  if (!unchecked.empty()) {
    std::sort(unchecked.begin(), unchecked.end());
    unchecked.erase(std::unique(unchecked.begin(), unchecked.end()), unchecked.end());
    // Only the ids matter here: no images, no user data.
    platform::http::Values lean;
    lean.set("EnableImages", "false");
    lean.set("EnableUserData", "false");
    auto visible = personal_.viewerVisibleTitles(ctx, session, unchecked, std::move(lean));
    if (!visible) {
      log.warn("hero permission check failed; hiding library titles",
               {{"emby_user", session.EmbyUserID}, {"error", visible.error()}});
      visible = std::unordered_set<std::string>{};
    }
    auto hidden = [&](const HeroCandidate& c) { return !visible->contains(c.ID); };
    std::erase_if(out.pool, hidden);
    std::erase_if(out.premieres, hidden);
  }
  return out;
}

std::vector<HeroCandidate> HomeArea::heroMovies(const Context& ctx,
                                                const std::vector<recommend::Row>& rows,
                                                const home::HeroReleaseIndex& releases) {
  auto movies = home::heroMovieCandidates(rows);
  // The provider ids only find a film in the release calendar's TMDB index: without one it is
  // matched by title and year alone, from the rows' own items.
  std::map<std::string, std::string> tmdbIds;
  if (store_ != nullptr && !movies.facts.empty() && releases.knowsTMDB()) {
    std::vector<std::string> ids;
    for (const auto& [id, facts] : movies.facts) ids.push_back(id);
    // The provider ids are read from the imported payloads, which carry them.
    auto payloads = store_->LibraryItemsByID(gateway_.storeCall(ctx), ids);
    if (!payloads) {
      gateway_.loggerFor(ctx).warn("hero provider ids unavailable", {{"error", payloads.error()}});
    } else {
      for (const auto& p : *payloads) {
        auto facts = home::heroFactsOf(p);
        if (!facts) continue;
        if (auto tmdb = home::tmdbIdOf(p); !tmdb.empty()) tmdbIds[facts->ID] = std::move(tmdb);
      }
    }
  }
  home::applyReleases(movies.candidates, movies.facts, tmdbIds, releases);
  return std::move(movies.candidates);
}

std::optional<recommend::Row> HomeArea::heroRow(const Context& ctx,
                                                const std::vector<recommend::Row>& rows,
                                                const store::Session& session,
                                                const platform::Time& now) {
  return heroRow(ctx, rows, session, now, heroSources(ctx, session, now));
}

std::optional<recommend::Row> HomeArea::heroRow(const Context& ctx,
                                                const std::vector<recommend::Row>& rows,
                                                const store::Session& session,
                                                const platform::Time& now, HeroSources sources) {
  const platform::Location& zone = cfg_.RadarrLocation;
  // The premieres first, then the rows' films.
  std::vector<HeroCandidate> organic = std::move(sources.premieres);
  for (auto& m : heroMovies(ctx, rows, sources.releases)) organic.push_back(std::move(m));

  const auto ranked = home::rankHeroCandidates(organic, now, home::kHeroPoolLimit);
  const auto rotated = home::rotateHeroCandidates(
      ranked,
      home::heroVariationSeed(session.EmbyUserID, home::heroRotationSlot(now, zone)),
      home::kHeroRowLimit);
  const auto merged = home::mergePinnedHeroCandidates(std::move(sources.pool), organic, rotated,
                                                      home::kHeroRowLimit);
  if (merged.empty()) return std::nullopt;
  return home::heroRowOf(merged, sources.policy.PrimeSubtitle, now, zone);
}

}  // namespace halvo::api
