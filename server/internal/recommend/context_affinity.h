// Taste by time of the week: for each slot (weekday and part of day) the genres and studios a
// user watched then, and how well a title fits "now". Learned from viewing sessions with start
// times, stored with the prepared For You pool as JSON, used to boost time-fitting titles and
// folded into the home shelves' taste profile (Contextualized).
//
// A time-slot key is three characters: the weekday digit ("0" Sunday to "6" Saturday), ":" and
// the day-part digit of the local hour: 0 = 05-10 h, 1 = 11-16 h, 2 = 17-21 h, 3 = 22-04 h (the
// hours after midnight count on the new day). Tuesday 19:30 is "2:2", Saturday 03:00 "6:3".
//
// Every computation takes the household time zone. Without one, Add and Score use the
// process's local zone, while Contextualized and currentContextSlot use the zone the given time
// already carries. A profile is a plain value used by one thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "recommend/item.h"
#include "recommend/profile.h"

namespace halvo::platform::json {
class Writer;
template <class T>
class Binding;
}  // namespace halvo::platform::json

namespace halvo::recommend {

// What one slot learned. JSON: "samples", "genres" and "studios" (each map left out when
// empty).
struct ContextAffinityBucket {
  std::int64_t Samples = 0;  // sessions added to the slot
  WeightMap GenreWeights;    // keys trimmed, case as sent
  WeightMap StudioWeights;   // keys trimmed

  friend bool operator==(const ContextAffinityBucket&, const ContextAffinityBucket&) = default;
};

struct ContextAffinityProfile {
  // By time-slot key. Keys that are not valid slot keys (from a stored document) are kept and
  // ignored by every computation. Iterated in key order, so sums over slots are reproducible.
  std::map<std::string, ContextAffinityBucket> Slots;

  // Records one viewing session in the slot of its start time (nothing for the zero time):
  // weight = (completion clamped to 0..1 + 0.2) x 0.985^recencyPosition added to each
  // trimmed, non-empty genre, and 0.4 x weight to each studio; Samples + 1. People are not
  // recorded.
  void Add(const Item& item, const platform::Time& started, double completion,
           std::int64_t recencyPosition, const std::optional<platform::Location>& location);

  // The item's fit for the slot of `now` (raw score) and the profile's confidence for that
  // slot (0 to 1); (0, 0) for an empty profile or when no slot is similar. Over every valid
  // slot of similarity s > 0: score += affinity x s and sampleWeight += s x Samples, where
  // affinity is the item's genre weights in the slot (weightFold; divided by the square root
  // of the number of genres when there are two or more) plus its studio weights. Result:
  // (score / sampleWeight, min(1, sampleWeight / 5)).
  std::pair<double, double> Score(const Item& item, const platform::Time& now,
                                  const std::optional<platform::Location>& location) const;

  // `base` with its genre and studio weights raised toward what the user watches in slots
  // like the current one: with confidence c (Score's second result for an item carrying every
  // genre of the profile and no studio), each similar slot adds weight x s x 0.35 x c /
  // max(1, Samples) to the exact genre and studio keys. Unchanged when c is 0. Takes `base` by
  // value: pass a copy to keep the original.
  Profile Contextualized(Profile base, const platform::Time& now,
                         const std::optional<platform::Location>& location) const;

  friend bool operator==(const ContextAffinityProfile&, const ContextAffinityProfile&) = default;
};

// The time-slot key of `now` in `location` (in now's own zone when none is given).
std::string currentContextSlot(const platform::Time& now,
                               const std::optional<platform::Location>& location);

// --- Small pieces, exposed for the engine's other parts ---------------------------------------

// The day-part digit (0 to 3) of a local hour.
int dayPart(int hour) noexcept;
// "<weekday>:<part>".
std::string contextSlotKey(int weekday, int part);
// Weekday and part of a valid key: exactly three bytes, "0"-"6", ":", "0"-"3".
std::optional<std::pair<int, int>> parseContextSlotKey(std::string_view key) noexcept;
// How alike two slots are: by the circular weekday distance (0 to 3) and the plain day-part
// distance: same day 1 / 0.35 / 0 for part distance 0 / 1 / more; one day apart 0.25 for the
// same part, else 0; two or three days apart 0.12 for the same part, else 0.
double contextSlotSimilarity(int currentWeekday, int currentPart, int slotWeekday,
                             int slotPart) noexcept;

// The JSON form: {"slots": {key: bucket}}, "slots" left out when there are none (an empty
// profile is {}). Fails only for a weight that is not finite.
platform::Status writeJSON(platform::json::Writer& w, const ContextAffinityProfile& profile);
// Reading it back with Go's decoding rules (platform::json::decode / unmarshal).
const platform::json::Binding<ContextAffinityProfile>& jsonBinding(const ContextAffinityProfile*);
const platform::json::Binding<ContextAffinityBucket>& jsonBinding(const ContextAffinityBucket*);

}  // namespace halvo::recommend
