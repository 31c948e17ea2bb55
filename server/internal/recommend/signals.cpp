// The evidence behind a taste profile: the user's Emby history and favourites (required) and
// what the user browsed on the television (optional).
#include <array>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>

#include "recommend/engine.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

using platform::Error;
using platform::Fail;

namespace {

constexpr std::string_view kSignalFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,SeriesName,"
    "ProductionYear,PremiereDate,RunTimeTicks";

Query signalQuery(std::string filters, std::string types, std::string sortBy,
                  std::optional<std::string> sortOrder, std::string limit) {
  Query q{
      {"Recursive", "true"},           {"Fields", std::string(kSignalFields)},
      {"EnableUserData", "true"},      {"EnableImages", "false"},
      {"Filters", std::move(filters)}, {"IncludeItemTypes", std::move(types)},
      {"SortBy", std::move(sortBy)},
  };
  if (sortOrder) q.emplace_back("SortOrder", std::move(*sortOrder));
  q.emplace_back("Limit", std::move(limit));
  return q;
}

// The browsing window: the last 30 days.
constexpr auto kBrowsingWindow = std::chrono::hours(720);

}  // namespace

Result<Signals> Engine::gatherSignals(const Context& ctx, const emby::Credentials& cred) const {
  const std::array<Query, 3> queries = {
      signalQuery("IsResumable", "Movie,Episode", "DatePlayed", "Descending", "5000"),
      signalQuery("IsPlayed", "Movie,Episode,Series", "DatePlayed", "Descending", "5000"),
      signalQuery("IsFavorite", "Movie,Series", "SortName", std::nullopt, "40"),
  };
  std::array<std::vector<Item>, 3> lists;
  std::mutex mu;
  std::optional<Error> failed;  // the first failure to finish

  auto task = [&](std::size_t k) {
    Result<emby::ItemsResult> got = Fail("recommend: signal read did not run");
    try {
      got = source_->Items(ctx, cred, queries[k]);
    } catch (const std::exception& e) {
      got = Fail(std::string("recommend: signal read: ") + e.what());
    }
    if (got) {
      lists[k] = Decode(std::move(got->Items));  // each task writes only its own list
      return;
    }
    std::lock_guard lock(mu);
    if (!failed) failed = got.error();
  };

  {
    // Two reads on the shared workers, the third on this thread; a read no worker has taken by
    // then runs here too.
    std::optional<platform::TaskPool> own;
    if (Tasks == nullptr) own.emplace();
    platform::TaskGroup reads(Tasks != nullptr ? *Tasks : *own);
    for (std::size_t k = 0; k < 2; ++k) reads.spawn([&task, k] { task(k); });
    task(2);
    reads.wait();  // the task catches what a read throws
  }

  if (failed) return Fail(*failed);
  Signals s;
  s.History = std::move(lists[0]);
  s.History.insert(s.History.end(), std::make_move_iterator(lists[1].begin()),
                   std::make_move_iterator(lists[1].end()));
  s.Favourites = std::move(lists[2]);
  return s;
}

std::vector<Item> Engine::applyBrowsingSignals(const Context& ctx, Profile& profile,
                                               std::string_view embyUserID, int limit,
                                               std::string_view failureMessage) const {
  if (Behavior == nullptr) return {};
  const platform::Time since = platform::Time::now().add(-kBrowsingWindow);
  auto docs = Behavior->BrowsingCandidates(ctx, embyUserID, since, limit);
  if (!docs) {
    log_.warn(failureMessage, {{"error", docs.error()}});
    return {};
  }
  std::vector<Item> browsed = Decode(std::move(*docs));
  for (std::size_t i = 0; i < browsed.size(); ++i) {
    profile.absorbTaste(browsed[i], 0.55 * powInt(0.92, static_cast<std::int64_t>(i)));
  }
  return browsed;
}

}  // namespace halvo::recommend
