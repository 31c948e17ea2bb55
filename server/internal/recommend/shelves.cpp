// The personal home shelves: "Because you watched", the history shelf and the curated shelves.
#include "recommend/shelves.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>

#include "platform/core/text.h"
#include "recommend/engine.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

namespace {

// Emby's image selection on shelf reads.
constexpr std::string_view kShelfImageTypes = "Backdrop,Primary,Logo";
// The band of ranked items whose order the day decides.
constexpr int kDiversityBand = 5;

// The product is taken in 64 bits and clamped, so a very large configured size gives INT_MAX where
// an int multiplication would overflow. Factor 6 with a row size of 20 gives 120.
int timesRowSize(int factor, int rowSize) {
  const long long n = static_cast<long long>(factor) * rowSize;
  return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX));
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Digits come out lowest first and are reversed at the end. The loop body runs before the test, so
// 0 gives "0" and not an empty string; 36 gives "10".
std::string base36(std::uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string out;
  do {
    out.push_back(kDigits[v % 36]);
    v /= 36;
  } while (v != 0);
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

// --- Pure pieces -----------------------------------------------------------------------------

std::string dailySeed(std::string_view userID, const platform::Time& now) {
  const platform::CivilTime c = now.utc().civil();
  return fmt::format("{}:{:04d}-{:02d}-{:02d}", userID, c.year, c.month, c.day);
}

std::uint64_t stableVariation(std::string_view seed, std::string_view value) noexcept {
  // Each hash is the starting state of the next, so the three pieces hash as one byte run. The
  // zero byte keeps ("ab", "c") apart from ("a", "bc"). Its length is passed explicitly because a
  // view made from the bare literal would stop at the zero and be empty.
  return fnv1a64(value, fnv1a64(std::string_view("\0", 1), fnv1a64(seed)));
}

std::vector<Seed> selectSeeds(const std::vector<Seed>& seeds, int pool, int max,
                              std::string_view variation) {
  if (max <= 0 || seeds.empty()) return {};
  // The pool is raised to at least `max`, then cut to the seeds there are: pool 12 and max 3 over
  // 5 seeds gives p = 5.
  std::size_t p = static_cast<std::size_t>(std::max(pool, max));
  p = std::min(p, seeds.size());
  const auto m = static_cast<std::size_t>(max);
  // With no more seeds than places there is nothing to choose, so the day has no influence here.
  if (p <= m)
    return std::vector<Seed>(seeds.begin(), seeds.begin() + static_cast<std::ptrdiff_t>(p));
  // p > m at this point, so a band holds at least one seed and seeds[from] below is in range.
  const std::size_t band = p / m;
  std::vector<Seed> chosen;
  chosen.reserve(m);
  for (std::size_t k = 0; k < m; ++k) {
    const std::size_t from = k * band;
    // The last band also takes the remainder of the division. With p = 5 and m = 3 the bands are
    // {0}, {1} and {2, 3, 4}.
    const std::size_t to = k == m - 1 ? p : from + band;
    std::size_t best = from;
    std::uint64_t bestVariation = stableVariation(variation, seeds[from].ID);
    for (std::size_t i = from + 1; i < to; ++i) {
      const std::uint64_t v = stableVariation(variation, seeds[i].ID);
      // The strict comparison keeps the earlier seed on equal variation.
      if (v < bestVariation) {
        best = i;
        bestVariation = v;
      }
    }
    chosen.push_back(seeds[best]);
  }
  return chosen;
}

std::vector<Item> diversifyRanked(std::vector<Item> items, std::string_view seed, int bandSize) {
  if (bandSize < 2 || items.size() < 2) return items;
  const auto size = static_cast<std::size_t>(bandSize);
  // Hashed once per item up front; the comparator below would otherwise hash again at each
  // comparison.
  std::vector<std::uint64_t> variation(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) variation[i] = stableVariation(seed, items[i].ID);
  // Positions are sorted instead of items, so the sort never moves an Item and the variation table
  // keeps matching by index.
  std::vector<std::size_t> order(items.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Twelve items in bands of five are sorted as [0, 5), [5, 10) and [10, 12).
  for (std::size_t from = 0; from < items.size(); from += size) {
    const auto first = order.begin() + static_cast<std::ptrdiff_t>(from);
    const auto last =
        order.begin() + static_cast<std::ptrdiff_t>(std::min(from + size, items.size()));
    std::stable_sort(first, last,
                     [&](std::size_t a, std::size_t b) { return variation[a] < variation[b]; });
  }
  std::vector<Item> out;
  out.reserve(items.size());
  // `order` is a permutation, so each item is moved out exactly once.
  for (std::size_t i : order) out.push_back(std::move(items[i]));
  return out;
}

std::string rowSlug(std::string_view value) {
  // Every byte of a multi-byte character is a separator, just as the character is.
  const std::string lower = platform::toLower(platform::trimSpace(value));
  std::string slug;
  bool separated = false;
  // A separator is only remembered here; its "-" is written just before the next kept character,
  // and only when the slug already has one. That collapses runs and leaves no dash at either end:
  // "--Film  Noir--" gives "film-noir".
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (separated && !slug.empty()) slug.push_back('-');
      separated = false;
      slug.push_back(c);
    } else {
      separated = true;
    }
  }
  // Hashing the text keeps genres written wholly in other scripts from all sharing one empty slug.
  if (slug.empty()) return base36(stableVariation("", value));
  return slug;
}

// --- The shelves -----------------------------------------------------------------------------

Result<std::vector<Row>> Engine::BuildRowsForUser(const Context& ctx, const emby::Credentials& cred,
                                                  std::string_view username) const {
  // The one failure that ends the build. A lookup that fails further down costs at most its own
  // shelf or signal.
  auto signals = gatherSignals(ctx, cred);
  if (!signals) return platform::Fail(signals.error());
  Profile profile = BuildProfile(signals->History, signals->Favourites);
  // Stays default-constructed when the username is blank or the household step gives nothing; the
  // profile is still passed through it below.
  ContextAffinityProfile slots;
  if (!platform::trimSpace(username).empty()) {
    if (auto household = applyTracearrStep(ctx, profile, signals->History, username,
                                           "tracearr signals unavailable for shelves")) {
      slots = std::move(household->ContextAffinity);
    }
  }
  applyBrowsingSignals(ctx, profile, cred.UserID, 40, "browsing signals unavailable for shelves");
  // Runs after the household and browsing steps, so it works on the profile they leave behind, and
  // its result replaces that profile for all the shelves.
  profile = slots.Contextualized(std::move(profile), now(), Location);

  // Read once and handed to each shelf, so a build that crosses midnight UTC still uses a single
  // day's variation.
  const std::string variation = dailySeed(cred.UserID, platform::Time::now());
  std::vector<Row> rows;
  // An empty profile skips the similar and history shelves; the curated ones are built either way.
  if (!profile.IsEmpty()) {
    for (const Seed& seed : selectSeeds(profile.Seeds, SeedPool, MaxSimilarRows, variation)) {
      // A seed without a shelf is skipped, not replaced by another, so there may be fewer similar
      // rows than chosen seeds.
      if (auto row = similarRow(ctx, cred, profile, seed, variation))
        rows.push_back(std::move(*row));
    }
    if (auto row = historyRow(ctx, cred, profile)) rows.push_back(std::move(*row));
  }
  for (Row& row : buildCuratedRows(ctx, profile, variation)) rows.push_back(std::move(row));
  return rows;
}

std::optional<Row> Engine::similarRow(const Context& ctx, const emby::Credentials& cred,
                                      const Profile& profile, const Seed& seed,
                                      std::string_view variation) const {
  // Twice the row size is requested because watched titles are dropped afterwards: 40 for a row of
  // 20. The 2LL makes the product 64-bit.
  const Query query{
      {"UserId", cred.UserID},
      {"Limit", std::to_string(2LL * RowSize)},
      {"Fields", std::string(kShelfFields)},
      {"ImageTypeLimit", "1"},
      {"EnableImageTypes", std::string(kShelfImageTypes)},
      {"EnableUserData", "true"},
  };
  auto similar = source_->Similar(ctx, cred, seed.ID, query);
  if (!similar) {
    log_.warn("similar lookup failed", {{"seed", seed.ID}, {"error", similar.error()}});
    return std::nullopt;
  }
  std::vector<Item> items = FilterUnseen(profile, Decode(std::move(similar->Items)), RowSize);
  // A negative minimum is raised to 0 first; cast directly to size_t it would become huge and
  // refuse every shelf.
  if (items.size() < static_cast<std::size_t>(std::max(MinRowItems, 0))) return std::nullopt;
  // The seed id is part of the variation key, so a title shown on two similar shelves is ordered
  // independently on each.
  items = diversifyRanked(std::move(items), std::string(variation) + ":similar:" + seed.ID,
                          kDiversityBand);
  return Row{"similar:" + seed.ID, "Because you watched " + seed.Name, "similar", Raws(items)};
}

std::optional<Row> Engine::historyRow(const Context& ctx, const emby::Credentials& cred,
                                      const Profile& profile) const {
  // Both sources below are queried by genre, so a profile without genres has nothing to ask for.
  const std::vector<std::string> genres = profile.TopGenres(3);
  if (genres.empty()) return std::nullopt;
  const auto enough = [&](const std::vector<Item>& items) {
    return items.size() >= static_cast<std::size_t>(std::max(MinRowItems, 0));
  };
  const auto shelf = [](const std::vector<Item>& items) {
    return Row{"recommended", "Recommended from your watching history", "recommended", Raws(items)};
  };

  // An error is logged and falls through to Emby, and an empty answer falls through silently. Any
  // other answer is final, even when too few items survive the ranking.
  if (Library != nullptr) {
    auto docs = Library->LibraryCandidates(ctx, genres, timesRowSize(6, RowSize));
    if (!docs) {
      log_.warn("library candidates failed; falling back to emby", {{"error", docs.error()}});
    } else if (!docs->empty()) {
      // The library answered: its ranking decides, and Emby is not asked.
      std::vector<Item> items = Rank(profile, Decode(std::move(*docs)), RowSize);
      if (!enough(items)) return std::nullopt;
      return shelf(items);
    }
  }

  // The limit is a fixed 120 and does not follow RowSize, unlike the library request above.
  const Query query{
      {"IncludeItemTypes", "Movie,Series"},
      {"Recursive", "true"},
      {"Filters", "IsUnplayed"},
      {"Genres", joined(genres, "|")},
      {"SortBy", "CommunityRating"},
      {"SortOrder", "Descending"},
      {"Limit", "120"},
      {"Fields", std::string(kShelfFields)},
      {"ImageTypeLimit", "1"},
      {"EnableImages", "true"},
      {"EnableImageTypes", std::string(kShelfImageTypes)},
      {"EnableUserData", "true"},
  };
  auto found = source_->Items(ctx, cred, query);
  if (!found) {
    log_.warn("recommendation candidates failed", {{"error", found.error()}});
    return std::nullopt;
  }
  std::vector<Item> items = Rank(profile, Decode(std::move(found->Items)), RowSize);
  if (!enough(items)) return std::nullopt;
  return shelf(items);
}

std::vector<Row> Engine::buildCuratedRows(const Context& ctx, const Profile& profile,
                                          std::string_view variation) const {
  // A dynamic_cast of a null pointer gives null, so this return also covers an engine with no
  // library at all.
  const auto* curated = dynamic_cast<const CuratedLibrarySource*>(Library);
  if (curated == nullptr) return {};
  // A copy, because catalogue genres may unlock or add definitions for this build while the
  // configured list stays as it is.
  std::vector<CuratedRow> definitions = CuratedRows;
  if (dynamic_cast<const GenreLibrarySource*>(Library) != nullptr) {
    definitions = catalogueGenreRows(ctx, std::move(definitions));
  }

  // `definition` points into `definitions`, so that vector must not grow or be reordered once
  // ranking has begun.
  struct Ranked {
    const CuratedRow* definition;
    double affinity;
    std::uint64_t variation;
    std::size_t order;
  };
  std::vector<Ranked> ranked;
  for (std::size_t i = 0; i < definitions.size(); ++i) {
    const CuratedRow& d = definitions[i];
    double affinity = profile.CollectionAffinity(d.Genres, d.Studios);
    // Studio shelves are recognised by their id prefix and weigh triple: a studio affinity of 0.24
    // counts as 0.72 and passes a genre at 0.6.
    if (d.ID.starts_with("curated:movies:studio:")) affinity *= 3;
    // Weights are finite sums of finite terms; this only keeps a comparison total.
    if (!std::isfinite(affinity)) affinity = 0;
    // Dropped before any fetch, so a shelf the user has no affinity for costs no library query.
    if (d.RequireAffinity && affinity <= 0) continue;
    ranked.push_back({&d, affinity, stableVariation(variation, d.ID), i});
  }
  // Highest affinity first, then the day's variation, then definition order. For a new user all
  // affinities tie, so the day alone arranges the shelves.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.affinity != b.affinity) return a.affinity > b.affinity;
    if (a.variation != b.variation) return a.variation < b.variation;
    return a.order < b.order;
  });

  const auto rowSize = static_cast<std::size_t>(std::max(RowSize, 0));
  std::vector<Row> rows;
  // Ids already placed on a curated shelf. Shelves are filled in ranked order, so a title that
  // fits several goes to the highest ranked one kept.
  KeySet used;
  for (const Ranked& r : ranked) {
    const CuratedRow& d = *r.definition;
    auto docs =
        curated->CuratedCandidates(ctx, d.ItemTypes, d.Genres, d.Studios, timesRowSize(6, RowSize));
    if (!docs) {
      log_.warn("curated row failed", {{"row", d.ID}, {"error", docs.error()}});
      continue;
    }
    // Ranks up to two rows' worth, which leaves spares to replace titles that earlier shelves have
    // taken.
    std::vector<Item> items =
        RankCollection(profile, Decode(std::move(*docs)), timesRowSize(2, RowSize));
    // Done before the cut to one row, so the day can also decide which items of the band at the
    // cut get in.
    items = diversifyRanked(std::move(items), std::string(variation) + ":" + d.ID, kDiversityBand);
    std::vector<Item> taken;
    for (Item& item : items) {
      if (taken.size() >= rowSize) break;
      if (!used.contains(item.ID)) taken.push_back(std::move(item));
    }
    if (taken.size() < static_cast<std::size_t>(std::max(MinRowItems, 0))) continue;
    // Ids are marked only once the shelf is kept; the titles of a shelf that was too short stay
    // available to later ones.
    for (const Item& item : taken) used.insert(item.ID);
    rows.push_back(Row{d.ID, d.Title, d.Kind, Raws(taken)});
  }
  return rows;
}

std::vector<CuratedRow> Engine::catalogueGenreRows(const Context& ctx,
                                                   std::vector<CuratedRow> definitions) const {
  const auto* genres = dynamic_cast<const GenreLibrarySource*>(Library);
  if (genres == nullptr) return definitions;
  struct Discovery {
    std::string_view type, kind, prefix, suffix;
  };
  static constexpr Discovery kDiscoveries[] = {
      {"Series", "shows", "curated:shows:genre:", " Shows"},
      {"Movie", "movies", "curated:movies:genre:", " Movies"},
  };
  for (const Discovery& d : kDiscoveries) {
    const std::vector<std::string> types{std::string(d.type)};
    // The helper multiplies MinRowItems here, not the row size.
    auto found = genres->LibraryGenres(ctx, types, timesRowSize(2, MinRowItems));
    if (!found) {
      log_.warn("library genre discovery failed", {{"type", d.type}, {"error", found.error()}});
      continue;
    }
    for (const std::string& genre : *found) {
      // Matches only a single-genre definition of the same kind, ignoring case. Definitions
      // appended by this loop are searched too, so "sci-fi" after "Sci-Fi" adds nothing.
      auto match = std::find_if(definitions.begin(), definitions.end(), [&](const CuratedRow& c) {
        return c.Kind == d.kind && c.Genres.size() == 1 && platform::equalFold(c.Genres[0], genre);
      });
      if (match != definitions.end()) {
        // The existing shelf keeps its id and title; being in the catalogue only lifts its need
        // for affinity.
        match->RequireAffinity = false;
        continue;
      }
      // Appending may reallocate the vector and invalidate `match`, which is searched for afresh
      // for each genre.
      definitions.push_back(CuratedRow{
          .ID = std::string(d.prefix) + rowSlug(genre),
          .Title = genre + std::string(d.suffix),
          .Kind = std::string(d.kind),
          .ItemTypes = types,
          .Genres = {genre},
          .Studios = {},
          .RequireAffinity = false,
      });
    }
  }
  return definitions;
}

}  // namespace halvo::recommend
