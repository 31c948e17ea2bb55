// The taste profile: the engine's light model of one user's taste, rebuilt for every request or
// build that needs it. Weights per genre, studio and person learned from what the user watched,
// favourited and browsed; the titles already seen; the seed titles behind "Because you watched"
// shelves. Score is the engine's base score of a candidate; Rank, RankCollection and
// FilterUnseen turn candidate lists into shelves.
//
// A Profile is a plain value owned by the request or build that made it: never stored, never
// shared between threads while it changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "recommend/item.h"

namespace halvo::recommend {

// Hashing that lets the maps below be probed with a string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept {
    return std::hash<std::string_view>{}(s);
  }
};

// Accumulated weight per name. Keys are trimmed, case as sent (case-sensitive).
using WeightMap = std::unordered_map<std::string, double, TextHash, std::equal_to<>>;
using KeySet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// A title of the viewing history that can seed a "Because you watched" shelf: the series of an
// episode, else the item itself. Neither part is ever empty.
struct Seed {
  std::string ID;
  std::string Name;
  friend bool operator==(const Seed&, const Seed&) = default;
};

struct Profile {
  WeightMap GenreWeights;
  WeightMap StudioWeights;  // 0.4 of an item's weight per studio
  WeightMap PersonWeights;  // actors, directors and writers only
  KeySet Seen;              // item and series ids watched, started or favourited
  KeySet SeenTitles;        // SeenKeys of seen titles, also of titles seen elsewhere
  std::vector<Seed> Seeds;  // distinct history titles, most recent first

  // Adds the item's id and series id (when not empty) to Seen and its SeenKey (when not
  // empty) to SeenTitles.
  void markSeen(const Item& item);
  // Adds `weight` to each of the item's trimmed, non-empty genres, 0.4 x weight to each
  // studio, and `weight` to each actor, director and writer (isExplainablePerson).
  void absorbTaste(const Item& item, double weight);
  // markSeen, then absorbTaste.
  void absorb(const Item& item, double weight);

  // No genre weight and no seed.
  bool IsEmpty() const noexcept { return GenreWeights.empty() && Seeds.empty(); }
  // Up to n genre names, heaviest first, equal weights by name (byte-wise ascending).
  std::vector<std::string> TopGenres(int n) const;
  // The same rule over PersonWeights.
  std::vector<std::string> TopPeople(int n) const;

  // The base score of a candidate: -1 for a title the user has seen, played or started (its
  // id or series id in Seen, its SeenKey in SeenTitles, Played, or a playback position above
  // 0); otherwise rating/10 x 0.5 + (genres + studios) + freshness, where the genre term is
  // the sum of the candidate's genre weights divided by the square root of its number of genres
  // when it has two or more, the studio term the sum of its studio weights, and freshness
  // 0.25 when the production year is at most one year before the current year of the wall
  // clock (process time zone; future years included), 0.12 when two or three years before,
  // else 0. People do not count.
  double Score(const Item& candidate) const;
  // Score with the current calendar year given.
  double ScoreInYear(const Item& candidate, std::int64_t currentYear) const;

  // The user's affinity for a shelf defined by these names: the sum of weightFold over the
  // genre names on GenreWeights plus the sum of weightFold over the studio names on
  // StudioWeights.
  double CollectionAffinity(const std::vector<std::string>& genres,
                            const std::vector<std::string>& studios) const;
};

// Builds the profile of a viewing history (most recent first) and favourites:
//   - each history item at position i is marked seen; the first item of each taste id (series
//     id, else item id) adds its taste at 0.94^i (a series counts once, at its most recent
//     episode); its seed (series, else item) is appended when both parts are non-empty and the
//     id is new;
//   - each favourite is marked seen and adds its taste at 0.6.
Profile BuildProfile(const std::vector<Item>& history, const std::vector<Item>& favourites);

// Whether a person's part counts as taste: "actor", "director" or "writer" after trimming and
// lower-casing.
bool isExplainablePerson(std::string_view type);

// The weight of the key that, trimmed, equals `wanted` trimmed, ignoring case (Unicode simple
// folding); 0 when none does. When several keys match, the one spelled exactly as `wanted`
// (trimmed) wins, else the byte-wise smallest.
double weightFold(const WeightMap& weights, std::string_view wanted);

// The candidates the profile likes, best first, at most `limit` (0 or less: all): each id once
// (its first occurrence), scored with Score, kept when the score is above 0, sorted stably by
// score descending, then name ascending (byte-wise). A score that is not finite is never kept.
std::vector<Item> Rank(const Profile& profile, const std::vector<Item>& candidates, int limit);
// Rank that also keeps scores of exactly 0.
std::vector<Item> RankCollection(const Profile& profile, const std::vector<Item>& candidates,
                                 int limit);
// The candidates the user has not seen (Score not negative), in input order, each id once,
// stopping at `limit` (0 or less: all).
std::vector<Item> FilterUnseen(const Profile& profile, const std::vector<Item>& candidates,
                               int limit);

}  // namespace halvo::recommend
