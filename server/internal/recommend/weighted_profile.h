// The weighted profile: the engine's explainable taste model. For ten facets of a title
// (genres, studios, actors, directors, franchise, runtime, age rating, community rating,
// release period, content type) it keeps an accumulated weight together with the number of
// pieces of evidence behind it, so the weighted ranker (ranker.h) can ignore affinities that
// rest on too little evidence and say which facet lifted a title. It also keeps the ids the
// viewer started, liked and disliked, and the typical viewing-session length per time slot.
//
// A profile is built offline from viewing evidence (BuildWeightedProfileWithConfig) by the
// prepared pool builder and stored as JSON with the viewer's For You profile; each ranking
// request decodes the stored JSON and applies the viewer's onboarding answers and explicit
// feedback (ApplyOnboarding, ApplyOnboardingRating, ApplyExplicitPreference) to its own copy.
//
// Also here: the item facets shared with the ranker (dimension keys, franchise, release date,
// runtime, rating and period buckets, people lists).
//
// Every operation works on a value one thread owns; nothing here fails, logs or takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "recommend/item.h"
#include "recommend/profile.h"
#include "recommend/weighted_config.h"

namespace halvo::platform::json {
class Writer;
template <class T>
class Binding;
}  // namespace halvo::platform::json

namespace halvo::recommend {

// One facet value of a profile. JSON: "weight", "evidence".
struct Affinity {
  double Weight = 0;          // the sum of every amount added for this key (may be negative)
  std::int64_t Evidence = 0;  // how many additions are behind the sum

  friend bool operator==(const Affinity&, const Affinity&) = default;
};

// Keyed by dimension key (normalizeDimension: trimmed, lower-cased, never empty).
using AffinityMap = std::unordered_map<std::string, Affinity, TextHash, std::equal_to<>>;
// Item or series id to a mark; true means set, false or absent means not set.
using IDFlags = std::unordered_map<std::string, bool, TextHash, std::equal_to<>>;

// The viewer's first-run answers. JSON: "completed" (always written), "prompted" (left out
// when false), "ratings" (item id to stars 1 to 5), "genres", "studios", "actors",
// "actresses", "directors", "contentTypes" (each left out when empty).
struct OnboardingPreferences {
  bool Completed = false;
  bool Prompted = false;
  std::map<std::string, std::int64_t> Ratings;
  std::vector<std::string> Genres;
  std::vector<std::string> Studios;
  std::vector<std::string> Actors;
  std::vector<std::string> Actresses;
  std::vector<std::string> Directors;
  std::vector<std::string> ContentTypes;

  friend bool operator==(const OnboardingPreferences&, const OnboardingPreferences&) = default;
};

// JSON: the keys below; every map is left out when empty (maps written with sorted keys, as
// Go writes them), "sourceEvents" always written.
struct WeightedProfile {
  AffinityMap Genres;            // "genres"
  AffinityMap Studios;           // "studios"
  AffinityMap Actors;            // "actors" (onboarding actresses too)
  AffinityMap Directors;         // "directors"
  AffinityMap Franchises;        // "franchises"
  AffinityMap RuntimeRanges;     // "runtimeRanges"
  AffinityMap AgeRatings;        // "ageRatings"
  AffinityMap CommunityRatings;  // "communityRatings"
  AffinityMap ReleasePeriods;    // "releasePeriods"
  AffinityMap ContentTypes;      // "contentTypes"
  IDFlags Seen;                  // "seen": ids started or rated
  IDFlags ExplicitPositive;      // "explicitPositive": liked ids and favourites
  IDFlags ExplicitNegative;      // "explicitNegative": disliked ids
  // "typicalSessionMinutes": mean viewing-session minutes per time-slot key.
  std::unordered_map<std::string, double, TextHash, std::equal_to<>> TypicalSessionMins;
  // "sessionEvidence": the number of sessions behind each mean.
  std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>> SessionEvidence;
  std::int64_t SourceEvents = 0;  // "sourceEvents": evidence records with an item id

  // The onboarding lists seed their facets: each value with a dimension key sets its entry to
  // weight 0.8 and evidence m (minimumEvidence, 1 when 0 or less), replacing what was learned:
  // Genres, Studios, Actors, Actresses (into Actors), Directors and ContentTypes, in that order.
  void ApplyOnboarding(const OnboardingPreferences& preferences, std::int64_t minimumEvidence);
  // One star rating: the item's id (and series id) marked seen whatever the rating; a rating
  // of 1, 2, 4 or 5 then adds (rating - 3) x 1.2 to every facet of the item in m steps of
  // (rating - 3) x 1.2 / m, each with one piece of evidence (m as above), so that a rating alone
  // reaches the ranker's evidence minimum.
  void ApplyOnboardingRating(const Item& item, std::int64_t rating, std::int64_t minimumEvidence);
  // A like (positive: ExplicitPositive and the item's facets at 1.5) or a dislike
  // (ExplicitNegative and facets at -1.2). The other set is left alone.
  void ApplyExplicitPreference(const Item& item, bool positive);

  friend bool operator==(const WeightedProfile&, const WeightedProfile&) = default;
};

// One fact fed to the profile builder.
struct ViewingEvidence {
  recommend::Item Item;
  double Completion = 0;            // fraction watched; clamped to 0..1 for the strength
  std::int64_t Repeat = 0;          // plays behind this record
  platform::Time OccurredAt;        // the zero time: unknown
  std::int64_t SessionMinutes = 0;  // 0: unknown
  bool Favorite = false;
};

// Builds a profile from the evidence, in order. A configuration whose MinimumEvidence is below
// 1 is replaced by the defaults as a whole; an absent location means the process's local zone.
// For each record with an item id: SourceEvents + 1; the id marked seen when Completion is
// above 0 and unmarked (false) otherwise (the latest record of an id decides), its series id
// marked when Completion is above 0; the strength (evidenceStrength) decayed by
// 0.5^(age in days / max(1, RecencyHalfLifeDays)) when the time is known (never for a future
// time), times 1 + min(1.2, 0.45 x log2(Repeat)) when Repeat is above 1, plus 0.8 for a
// favourite (also put into ExplicitPositive); added to every facet of the item; and, with a
// time and SessionMinutes above 0, the session counted in the time slot of its local time.
// Each slot's typical length is then its minutes divided by its sessions.
WeightedProfile BuildWeightedProfileWithConfig(std::span<const ViewingEvidence> events,
                                               const platform::Time& now,
                                               const std::optional<platform::Location>& location,
                                               WeightedConfig cfg);

// --- Item facets ------------------------------------------------------------------------------

// The dimension key of a text: trimmed of white space, lower-cased. Empty means no key.
std::string normalizeDimension(std::string_view text);
// normalizeDimension into `buffer`, returning a view of it (or of `text` when it is already a
// key), so look-ups need not allocate.
std::string_view normalizeDimension(std::string_view text, std::string& buffer);

// The item's franchise (empty when none): its trimmed CollectionName; else, for a name of two
// or more words whose last word (lower-cased, stripped of ":", "." and "-" at both ends) is a
// Roman numeral or begins with "part", the other words joined by single spaces ("Harbour
// Lights II" gives "Harbour Lights", "Harbour: Part" gives "Harbour:").
std::string Franchise(const Item& item);
// The item's release date: PremiereDate, else DateCreated (each trimmed, RFC 3339), else 1
// January of its ProductionYear at 00:00 UTC when above 0; nullopt when none of them.
std::optional<platform::Time> ReleaseDate(const Item& item);

// Buckets: "" is no key.
std::string_view runtimeRange(std::int64_t minutes);   // short, episode, feature, ...
std::string_view communityRatingRange(double rating);  // under-6, 6-to-7.4, ...
std::string_view releasePeriod(std::int64_t year);     // classic, 1980s-1990s, ...
bool isRomanNumeral(std::string_view word);

// The names of the item's people whose type equals `kind` ignoring case (not trimmed), in
// order, as written.
std::vector<std::string_view> peopleNames(const Item& item, std::string_view kind);
// The dimension key of the first person whose type equals "actor" ignoring case; "" when none.
std::string leadPerson(const Item& item);

// The evidence strength of a completion (clamped to 0..1): CompletionWeight from 0.9,
// 0.45 x CompletionWeight from 0.5, -AbandonmentWeight from 0.15, else -0.08.
double evidenceStrength(double completion, const WeightedConfig& cfg);

// Adds `weight` to the entry of `key`'s dimension key and one piece of evidence; nothing for
// a key that normalises to nothing.
void addAffinity(AffinityMap& map, std::string_view key, double weight);
// Adds to every facet of one item: genres and studios at w, actors 0.65 w, directors 0.8 w,
// franchise 0.85 w, runtime bucket 0.55 w, age rating 0.45 w, rating bucket 0.35 w, period
// 0.5 w, content type 0.6 w. Repeated keys of one item add each time.
void addItemAffinities(WeightedProfile& profile, const Item& item, double weight);

// --- JSON -------------------------------------------------------------------------------------

// Fails only for a weight or mean that is not finite.
platform::Status writeJSON(platform::json::Writer& w, const WeightedProfile& profile);
platform::Status writeJSON(platform::json::Writer& w, const OnboardingPreferences& preferences);
platform::Status writeJSON(platform::json::Writer& w, const WeightedConfig& cfg);
// Reading with Go's decoding rules (platform::json::decode / unmarshal).
const platform::json::Binding<WeightedProfile>& jsonBinding(const WeightedProfile*);
const platform::json::Binding<Affinity>& jsonBinding(const Affinity*);
const platform::json::Binding<OnboardingPreferences>& jsonBinding(const OnboardingPreferences*);

// A stored profile document decoded into `out` as the ranking requests read it: blank text
// leaves `out` as it is (an empty profile stays empty); otherwise Go's decoding, so a member of
// the wrong type is reported while the rest is still decoded.
platform::Status DecodeWeightedProfile(std::string_view document, WeightedProfile& out);

}  // namespace halvo::recommend
