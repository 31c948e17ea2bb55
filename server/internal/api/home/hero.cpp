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

std::vector<HeroCandidate> HomeArea::heroCandidates(const Context& ctx,
                                                    const std::vector<recommend::Row>& rows,
                                                    const platform::Time& now) {
  auto movies = home::heroMovieCandidates(rows);
  const logging::Logger log = gateway_.loggerFor(ctx);
  home::HeroReleaseIndex releases;
  std::vector<HeroCandidate> premieres;
  std::map<std::string, std::string> tmdbIds;
  {
    // A task of its own for each calendar this gateway has; the provider ids are read on this
    // thread meanwhile, which would otherwise only wait.
    platform::TaskGroup tasks(gateway_.tasks());
    if (radarr_ != nullptr)
      tasks.spawn([&] {
        auto list = shows_.radarrRecentReleases(ctx, now);
        if (!list) {
          log.warn("hero release calendar failed", {{"error", list.error()}});
          return;
        }
        releases = home::HeroReleaseIndex::build(*list);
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
        premieres = home::premiereCandidates(found, *payloads);
      });
    [&] {
      if (store_ == nullptr || movies.facts.empty()) return;
      std::vector<std::string> ids;
      for (const auto& [id, facts] : movies.facts) ids.push_back(id);
      // The provider ids are read from the imported payloads, which carry them.
      auto payloads = store_->LibraryItemsByID(gateway_.storeCall(ctx), ids);
      if (!payloads) {
        log.warn("hero provider ids unavailable", {{"error", payloads.error()}});
        return;
      }
      for (const auto& p : *payloads) {
        auto facts = home::heroFactsOf(p);
        if (!facts) continue;
        if (auto tmdb = home::tmdbIdOf(p); !tmdb.empty()) tmdbIds[facts->ID] = std::move(tmdb);
      }
    }();
    tasks.wait();
  }
  home::applyReleases(movies.candidates, movies.facts, tmdbIds, releases);
  for (auto& m : movies.candidates) premieres.push_back(std::move(m));
  return premieres;
}

std::optional<recommend::Row> HomeArea::heroRow(const Context& ctx,
                                                const std::vector<recommend::Row>& rows,
                                                const store::Session& session,
                                                const platform::Time& now) {
  Result<store::HeroPolicy> policy = store::HeroPolicy{};
  if (store_ != nullptr) policy = store_->HeroPolicy(gateway_.storeCall(ctx));
  return heroRow(ctx, rows, session, now, std::move(policy));
}

std::optional<recommend::Row> HomeArea::heroRow(const Context& ctx,
                                                const std::vector<recommend::Row>& rows,
                                                const store::Session& session,
                                                const platform::Time& now,
                                                Result<store::HeroPolicy> stored) {
  const platform::Location& zone = cfg_.RadarrLocation;
  auto organic = heroCandidates(ctx, rows, now);
  store::HeroPolicy policy;
  if (stored) {
    policy = std::move(*stored);
  } else {
    gateway_.loggerFor(ctx).warn("hero policy unavailable", {{"error", stored.error()}});
  }
  auto pool = pinnedHeroCandidates(ctx, policy.PinnedItemIDs);
  for (auto& s : pinnedHeroCandidates(
           ctx, home::activeHeroScheduleIDs(policy.Schedules, session.EmbyUserID, now, zone)))
    pool.push_back(std::move(s));

  // Pins, schedules and premieres come from the imported library, not from the viewer's own
  // lists: only titles the viewer's Emby account lists may be featured (one query per page).
  std::vector<std::string> unchecked;
  for (const auto& c : pool) unchecked.push_back(c.ID);
  for (const auto& c : organic)
    if (c.Kind != home::HeroKind::Movie) unchecked.push_back(c.ID);
  if (!unchecked.empty()) {
    std::sort(unchecked.begin(), unchecked.end());
    unchecked.erase(std::unique(unchecked.begin(), unchecked.end()), unchecked.end());
    // Only the ids matter here: no images, no user data.
    platform::http::Values lean;
    lean.set("EnableImages", "false");
    lean.set("EnableUserData", "false");
    auto visible = personal_.viewerVisibleTitles(ctx, session, unchecked, std::move(lean));
    if (!visible) {
      gateway_.loggerFor(ctx).warn("hero permission check failed; hiding library titles",
                                   {{"user", session.EmbyUserID}, {"error", visible.error()}});
      visible = std::unordered_set<std::string>{};
    }
    auto hidden = [&](const HeroCandidate& c, bool fromLibrary) {
      return fromLibrary && !visible->contains(c.ID);
    };
    std::erase_if(pool, [&](const HeroCandidate& c) { return hidden(c, true); });
    std::erase_if(organic,
                  [&](const HeroCandidate& c) { return hidden(c, c.Kind != home::HeroKind::Movie); });
  }

  const auto ranked = home::rankHeroCandidates(organic, now, home::kHeroPoolLimit);
  const auto rotated = home::rotateHeroCandidates(
      ranked,
      home::heroVariationSeed(session.EmbyUserID, home::heroRotationSlot(now, zone)),
      home::kHeroRowLimit);
  const auto merged = home::mergePinnedHeroCandidates(std::move(pool), organic, rotated,
                                                      home::kHeroRowLimit);
  if (merged.empty()) return std::nullopt;
  return home::heroRowOf(merged, policy.PrimeSubtitle, now, zone);
}

}  // namespace halvo::api
