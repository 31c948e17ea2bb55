/*
 * Turns a viewing history and favourites into weight maps and seen sets, then scores and orders
 * candidates against them. BuildProfile feeds items through markSeen and absorbTaste; ScoreInYear
 * reads the resulting maps and answers -1 for anything already seen. Rank, RankCollection and
 * FilterUnseen all rest on that score, so the negative value is the one signal that separates seen
 * titles from merely unattractive ones. Scoring looks names up with exact case, while
 * CollectionAffinity goes through weightFold and ignores it.
 */
#include "recommend/profile.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/core/text.h"
#include "platform/core/timeutil.h"
#include "recommend/detail.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

using detail::addWeight;
using detail::isASCII;
using platform::equalFoldASCII;
using platform::trimSpace;

namespace {

// Whether `key` equals `name` (an ASCII text) under simple case folding. Two ASCII texts are
// equal so only with the same length; a key with other characters may still be (KELVIN SIGN
// folds to "k", LONG S to "s"), and goes to the full comparison.
bool equalFoldASCIIName(std::string_view key, std::string_view name) noexcept {
  if (equalFoldASCII(key, name)) return true;
  return !isASCII(key) && platform::equalFold(key, name);
}

// The names sorted by weight descending, equal weights by name ascending (byte-wise); the first
// n of them.
std::vector<std::string> heaviestNames(const WeightMap& weights, int n) {
  // Pointers into the map avoid copying names that will not be returned; they hold because the map
  // is not changed here.
  std::vector<const WeightMap::value_type*> entries;
  entries.reserve(weights.size());
  for (const auto& e : weights) entries.push_back(&e);
  // Names are unique keys, so weight and then name is a total order and the result does not depend
  // on the map's unspecified iteration order.
  std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) {
    if (a->second != b->second) return a->second > b->second;
    return std::string_view(a->first) < std::string_view(b->first);
  });
  std::vector<std::string> out;
  // n is tested before the cast, since a negative value would turn into a huge unsigned count.
  const std::size_t count =
      n <= 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), entries.size());
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(entries[i]->first);
  return out;
}

std::int64_t wallClockYear() { return platform::Time::now().year(); }

std::vector<Item> rank(const Profile& profile, const std::vector<Item>& candidates, int limit,
                       bool includeZero) {
  // The year is read once per list, so all candidates get their freshness from the same year even
  // if the clock passes midnight at New Year.
  const std::int64_t year = wallClockYear();
  struct Scored {
    const Item* item;
    double score;
  };
  std::vector<Scored> kept;
  KeySet met;
  for (const Item& c : candidates) {
    // The id is recorded before scoring, so the first copy decides: if it is dropped for its
    // score, later copies are dropped too.
    if (!met.insert(c.ID).second) continue;
    const double score = profile.ScoreInYear(c, year);
    // A NaN would break the strict ordering that the sort needs.
    if (!std::isfinite(score)) continue;
    if (score > 0 || (includeZero && score == 0)) kept.push_back({&c, score});
  }
  // Stability keeps input order for candidates equal in both score and name.
  std::stable_sort(kept.begin(), kept.end(), [](const Scored& a, const Scored& b) {
    if (a.score != b.score) return a.score > b.score;
    return std::string_view(a.item->Name) < std::string_view(b.item->Name);
  });
  if (limit > 0 && static_cast<std::size_t>(limit) < kept.size())
    kept.resize(static_cast<std::size_t>(limit));
  std::vector<Item> out;
  out.reserve(kept.size());
  // Items are copied only now, after the cut; until here the list held pointers into candidates.
  for (const Scored& s : kept) out.push_back(*s.item);
  return out;
}

}  // namespace

// --- Building --------------------------------------------------------------------------------

bool isExplainablePerson(std::string_view type) {
  std::string t = platform::toLower(trimSpace(type));
  return t == "actor" || t == "director" || t == "writer";
}

// Recording the series id along with the episode id is what makes all other episodes of that
// series count as seen.
void Profile::markSeen(const Item& item) {
  if (!item.ID.empty()) Seen.insert(item.ID);
  if (!item.SeriesID.empty()) Seen.insert(item.SeriesID);
  // Empty keys are kept out because titles without a key would otherwise all match one another.
  if (std::string key = item.SeenKey(); !key.empty()) SeenTitles.insert(std::move(key));
}

void Profile::absorbTaste(const Item& item, double weight) {
  for (const std::string& g : item.Genres) {
    if (auto name = trimSpace(g); !name.empty()) addWeight(GenreWeights, name, weight);
  }
  for (const Studio& s : item.Studios) {
    if (auto name = trimSpace(s.Name); !name.empty()) addWeight(StudioWeights, name, 0.4 * weight);
  }
  for (const Person& p : item.People) {
    if (!isExplainablePerson(p.Type)) continue;
    if (auto name = trimSpace(p.Name); !name.empty()) addWeight(PersonWeights, name, weight);
  }
}

void Profile::absorb(const Item& item, double weight) {
  markSeen(item);
  absorbTaste(item, weight);
}

// Taste and seeds are tracked in separate sets because an episode may teach taste yet lack the
// series name a seed needs.
Profile BuildProfile(const std::vector<Item>& history, const std::vector<Item>& favourites) {
  Profile p;
  KeySet tasted;
  KeySet seeded;
  for (std::size_t i = 0; i < history.size(); ++i) {
    const Item& item = history[i];
    p.markSeen(item);
    const std::string& tasteID = item.SeriesID.empty() ? item.ID : item.SeriesID;
    if (tasted.insert(tasteID).second) {
      // The exponent is the position in the history, not the number of distinct titles. After five
      // episodes of one series, a film at position 5 weighs 0.94^5, about 0.734.
      p.absorbTaste(item, powInt(0.94, static_cast<std::int64_t>(i)));
    }
    const bool series = !item.SeriesID.empty();
    const std::string& seedID = series ? item.SeriesID : item.ID;
    const std::string& seedName = series ? item.SeriesName : item.Name;
    // The insert runs last, so an entry with no name does not use up its id and a later, named one
    // can still become the seed.
    if (!seedID.empty() && !seedName.empty() && seeded.insert(seedID).second) {
      p.Seeds.push_back({seedID, seedName});
    }
  }
  // Favourites are not checked against the tasted set: a title that is both the latest watched and
  // a favourite adds 1 + 0.6 = 1.6 to its genres. They add no seeds.
  for (const Item& fav : favourites) p.absorb(fav, 0.6);
  return p;
}

// --- Reading ---------------------------------------------------------------------------------

std::vector<std::string> Profile::TopGenres(int n) const { return heaviestNames(GenreWeights, n); }

std::vector<std::string> Profile::TopPeople(int n) const { return heaviestNames(PersonWeights, n); }

double Profile::Score(const Item& candidate) const {
  return ScoreInYear(candidate, wallClockYear());
}

double Profile::ScoreInYear(const Item& c, std::int64_t currentYear) const {
  if (Seen.contains(c.ID) || (!c.SeriesID.empty() && Seen.contains(c.SeriesID)) ||
      SeenTitles.contains(c.SeenKey()) || c.UserData.Played ||
      c.UserData.PlaybackPositionTicks > 0) {
    return -1;
  }
  double genre = 0;
  for (const std::string& g : c.Genres) {
    if (auto it = GenreWeights.find(trimSpace(g)); it != GenreWeights.end()) genre += it->second;
  }
  // Damps candidates that list many genres: matches worth 1 and 0.5 over two genres give 1.5 /
  // 1.414, about 1.06. Genres without a weight still count in the divisor.
  if (c.Genres.size() >= 2) genre /= std::sqrt(static_cast<double>(c.Genres.size()));
  double studio = 0;
  for (const Studio& s : c.Studios) {
    if (auto it = StudioWeights.find(trimSpace(s.Name)); it != StudioWeights.end()) {
      studio += it->second;
    }
  }
  const double rating = c.CommunityRating / 10 * 0.5;
  double fresh = 0;
  if (c.ProductionYear > 0) {
    // Both are at most 2^63-1 and positive here, so the difference cannot overflow.
    const std::int64_t age = currentYear - c.ProductionYear;
    // A production year in the future gives a negative age and so also lands here.
    if (age <= 1) {
      fresh = 0.25;
    } else if (age <= 3) {
      fresh = 0.12;
    }
  }
  // Floating-point addition depends on grouping, and a test compares this sum exactly, so keep the
  // order and the parentheses.
  return rating + (genre + studio) + fresh;
}

double Profile::CollectionAffinity(const std::vector<std::string>& genres,
                                   const std::vector<std::string>& studios) const {
  double sum = 0;
  // Each name adds its weight separately, so two spellings of one genre in the list count twice.
  for (const std::string& g : genres) sum += weightFold(GenreWeights, g);
  for (const std::string& s : studios) sum += weightFold(StudioWeights, s);
  return sum;
}

double weightFold(const WeightMap& weights, std::string_view wanted) {
  if (weights.empty()) return 0;
  const std::string_view name = trimSpace(wanted);
  // Also settles the case of several matching keys in favour of the exact spelling. A key stored
  // with spaces, such as "Drama ", is missed here and found by the walk below.
  if (auto it = weights.find(name); it != weights.end()) return it->second;
  // No exact key: walk the map. This runs for every name a profile does not hold, so the
  // common case (ASCII names) avoids decoding characters.
  const bool ascii = isASCII(name);
  const WeightMap::value_type* best = nullptr;
  for (const auto& e : weights) {
    const std::string_view key = trimSpace(e.first);
    if (!(ascii ? equalFoldASCIIName(key, name) : platform::equalFold(key, name))) continue;
    // Taking the smallest key makes the answer independent of the order in which the map is
    // walked.
    if (best == nullptr || std::string_view(e.first) < std::string_view(best->first)) best = &e;
  }
  return best == nullptr ? 0 : best->second;
}

// --- Ranking ---------------------------------------------------------------------------------

std::vector<Item> Rank(const Profile& profile, const std::vector<Item>& candidates, int limit) {
  return rank(profile, candidates, limit, false);
}

std::vector<Item> RankCollection(const Profile& profile, const std::vector<Item>& candidates,
                                 int limit) {
  return rank(profile, candidates, limit, true);
}

std::vector<Item> FilterUnseen(const Profile& profile, const std::vector<Item>& candidates,
                               int limit) {
  const std::int64_t year = wallClockYear();
  std::vector<Item> out;
  KeySet taken;
  for (const Item& c : candidates) {
    // Checked before scoring, so the walk ends as soon as the shelf is full.
    if (limit > 0 && out.size() >= static_cast<std::size_t>(limit)) break;
    if (taken.contains(c.ID)) continue;
    if (profile.ScoreInYear(c, year) < 0) continue;
    // The id is recorded only when a copy is accepted, unlike in rank, where the first copy met
    // settles it.
    taken.insert(c.ID);
    out.push_back(c);
  }
  return out;
}

}  // namespace halvo::recommend
