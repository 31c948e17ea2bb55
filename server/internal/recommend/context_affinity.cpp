/*
 * Learns which genres and studios go with a weekday and part of day, then uses that to score items
 * and to boost a taste profile. Add files each session under the slot of its local start time,
 * summing weights in that slot's bucket. Score and Contextualized read the buckets back through
 * one shared walk, which skips malformed keys and weighs each remaining slot by its similarity to
 * the current one. The JSON half stores the slot map and restores it, so a reloaded profile can go
 * on learning.
 */
#include "recommend/context_affinity.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/detail.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

namespace json = platform::json;
using platform::Location;
using platform::Time;
using platform::trimSpace;

namespace {

// Limited to 0..1; a value that is not a number counts as 0, so it can never reach a weight.
double clamp01(double v) noexcept {
  // Written as a negation because every comparison with NaN is false: a test for v < 0 would let
  // NaN through, this one turns it into 0.
  if (!(v >= 0)) return 0;
  return v > 1 ? 1 : v;
}

Time inZoneOrLocal(const Time& t, const std::optional<Location>& location) {
  return t.in(location ? *location : Location::local());
}

Time inZoneOrOwn(const Time& t, const std::optional<Location>& location) {
  return location ? t.in(*location) : t;
}

// Calls fn(bucket, similarity) for every valid slot similar to the slot of `local` (a time
// already in the zone to use), in key order.
template <class Fn>
void forSimilarSlots(const std::map<std::string, ContextAffinityBucket>& slots, const Time& local,
                     Fn&& fn) {
  const platform::CivilTime c = local.civil();
  const int weekday = c.weekday, part = dayPart(c.hour);
  for (const auto& [key, bucket] : slots) {
    auto parsed = parseContextSlotKey(key);
    if (!parsed) continue;
    const double s = contextSlotSimilarity(weekday, part, parsed->first, parsed->second);
    // Skipping similarity 0 keeps Contextualized from adding zero-weight genres and studios of
    // unrelated slots to the base profile.
    if (s != 0) fn(bucket, s);
  }
}

// The confidence Score reports for the slot of `local`: the same for every item.
double confidenceAt(const std::map<std::string, ContextAffinityBucket>& slots, const Time& local) {
  double sampleWeight = 0;
  forSimilarSlots(slots, local, [&](const ContextAffinityBucket& b, double s) {
    sampleWeight += s * static_cast<double>(b.Samples);
  });
  // Five sessions in exactly this slot give full confidence. Ten sessions one weekday away in the
  // same part give 0.25 x 10 / 5 = 0.5.
  return sampleWeight == 0 ? 0 : std::min(1.0, sampleWeight / 5);
}

platform::Status writeWeights(json::Writer& w, const WeightMap& weights) {
  w.sortedObject(weights, [](json::Writer& out, double v) { out.float64(v); });
  return w.status();
}

// Go's decoding of a JSON object into a map[string]float64 that may already hold entries:
// members are added (a repeated key replaced); null empties the map.
platform::Status decodeWeights(WeightMap& out, const json::Value& v, json::DecodeState& st) {
  if (v.isNull()) {
    out.clear();
    return platform::Ok();
  }
  // The mismatch is recorded in st and Ok returned, so decoding goes on with the members that
  // follow; entries already in the map stay.
  if (!v.isObject()) {
    st.typeError(json::kindName(v), "map[string]float64");
    return platform::Ok();
  }
  for (json::Member m : v.members()) {
    if (m.value.isNull()) {
      out.insert_or_assign(std::string(m.key), 0.0);
      continue;
    }
    // Covers both a value of another kind and a number that asDouble turns down. Either way only
    // this member is skipped, and an earlier entry under its key survives.
    auto d = m.value.isNumber() ? m.value.asDouble() : std::nullopt;
    if (!d) {
      st.typeError(m.value.isNumber() ? "number " + std::string(m.value.raw())
                                      : std::string(json::kindName(m.value)),
                   "float64");
      continue;
    }
    out.insert_or_assign(std::string(m.key), *d);
  }
  return platform::Ok();
}

}  // namespace

// --- Slots -----------------------------------------------------------------------------------

int dayPart(int hour) noexcept {
  if (hour >= 5 && hour <= 10) return 0;
  if (hour >= 11 && hour <= 16) return 1;
  if (hour >= 17 && hour <= 21) return 2;
  return 3;
}

std::string contextSlotKey(int weekday, int part) {
  return std::to_string(weekday) + ":" + std::to_string(part);
}

std::optional<std::pair<int, int>> parseContextSlotKey(std::string_view key) noexcept {
  if (key.size() != 3 || key[1] != ':') return std::nullopt;
  if (key[0] < '0' || key[0] > '6' || key[2] < '0' || key[2] > '3') return std::nullopt;
  return std::pair{key[0] - '0', key[2] - '0'};
}

double contextSlotSimilarity(int currentWeekday, int currentPart, int slotWeekday,
                             int slotPart) noexcept {
  int days = std::abs(currentWeekday - slotWeekday) % 7;
  // The shorter way round the week: Saturday (6) and Sunday (0) differ by 6, and min(6, 1) makes
  // them one day apart.
  days = std::min(days, 7 - days);
  // Not circular, unlike the weekdays: night (3) and morning (0) of one weekday are 3 apart and so
  // count as unrelated.
  const int parts = std::abs(currentPart - slotPart);
  if (days == 0) {
    if (parts == 0) return 1;
    if (parts == 1) return 0.35;
    return 0;
  }
  if (parts != 0) return 0;
  return days == 1 ? 0.25 : 0.12;
}

std::string currentContextSlot(const Time& now, const std::optional<Location>& location) {
  const platform::CivilTime c = inZoneOrOwn(now, location).civil();
  return contextSlotKey(c.weekday, dayPart(c.hour));
}

// --- Profile ---------------------------------------------------------------------------------

void ContextAffinityProfile::Add(const Item& item, const Time& started, double completion,
                                 std::int64_t recencyPosition,
                                 const std::optional<Location>& location) {
  // Otherwise a session without a start time would be filed under the weekday and hour of the zero
  // time.
  if (started.isZero()) return;
  const platform::CivilTime c = inZoneOrLocal(started, location).civil();
  ContextAffinityBucket& bucket = Slots[contextSlotKey(c.weekday, dayPart(c.hour))];
  // The 0.2 lets a barely started session still count: weights run from 0.2 to 1.2 at position 0.
  // A finished session at position 9 gives 1.2 x 0.985^9, about 1.047.
  const double weight = (clamp01(completion) + 0.2) * powInt(0.985, recencyPosition);
  for (const std::string& g : item.Genres) {
    if (auto name = trimSpace(g); !name.empty())
      detail::addWeight(bucket.GenreWeights, name, weight);
  }
  for (const Studio& s : item.Studios) {
    if (auto name = trimSpace(s.Name); !name.empty()) {
      detail::addWeight(bucket.StudioWeights, name, 0.4 * weight);
    }
  }
  // Counted even when the item has no genres or studios, so such sessions raise the confidence and
  // lower the average in Score.
  bucket.Samples++;
}

std::pair<double, double> ContextAffinityProfile::Score(
    const Item& item, const Time& now, const std::optional<Location>& location) const {
  if (Slots.empty()) return {0, 0};
  double score = 0, sampleWeight = 0;
  forSimilarSlots(Slots, inZoneOrLocal(now, location),
                  [&](const ContextAffinityBucket& b, double s) {
                    double affinity = 0;
                    for (const std::string& g : item.Genres)
                      affinity += weightFold(b.GenreWeights, g);
                    // Keeps a title from winning just by listing many genres. It must come before
                    // the studio loop, whose weights are added undivided.
                    if (item.Genres.size() >= 2)
                      affinity /= std::sqrt(static_cast<double>(item.Genres.size()));
                    for (const Studio& st : item.Studios)
                      affinity += weightFold(b.StudioWeights, st.Name);
                    score += affinity * s;
                    sampleWeight += s * static_cast<double>(b.Samples);
                  });
  // Guards the division below: no slot was similar, or the similar ones hold no samples.
  if (sampleWeight == 0) return {0, 0};
  return {score / sampleWeight, std::min(1.0, sampleWeight / 5)};
}

Profile ContextAffinityProfile::Contextualized(Profile base, const Time& now,
                                               const std::optional<Location>& location) const {
  if (Slots.empty()) return base;
  // The confidence falls back to the process's local zone, as Score does, while the walk below
  // falls back to the zone of now. With a location given, both use the same slot.
  const double confidence = confidenceAt(Slots, inZoneOrLocal(now, location));
  if (confidence == 0) return base;
  forSimilarSlots(Slots, inZoneOrOwn(now, location), [&](const ContextAffinityBucket& b, double s) {
    // Dividing by Samples turns summed weights into a per-session average; the floor of 1 avoids
    // dividing by zero for a stored bucket without samples. With s and confidence 1 and 10 samples
    // the scale is 0.035, so a genre weight of 4 adds 0.14.
    const double scale = s * 0.35 * confidence / std::max(1.0, static_cast<double>(b.Samples));
    for (const auto& [genre, weight] : b.GenreWeights)
      detail::addWeight(base.GenreWeights, genre, weight * scale);
    for (const auto& [studio, weight] : b.StudioWeights) {
      detail::addWeight(base.StudioWeights, studio, weight * scale);
    }
  });
  return base;
}

// --- JSON ------------------------------------------------------------------------------------

platform::Status writeJSON(json::Writer& w, const ContextAffinityProfile& profile) {
  w.beginObject();
  if (!profile.Slots.empty()) {
    w.key("slots").beginObject();
    for (const auto& [key, bucket] : profile.Slots) {  // std::map: byte order, as Go sorts keys
      w.key(key).beginObject();
      w.key("samples").int64(bucket.Samples);
      if (!bucket.GenreWeights.empty()) {
        w.key("genres");
        (void)writeWeights(w, bucket.GenreWeights);
      }
      if (!bucket.StudioWeights.empty()) {
        w.key("studios");
        (void)writeWeights(w, bucket.StudioWeights);
      }
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  // The results of writeWeights are dropped above because this status also reports a weight that
  // could not be written.
  return w.status();
}

// The unnamed pointer only selects the overload and is never read. The static is built once, on
// first use, so the returned reference stays valid.
const json::Binding<ContextAffinityBucket>& jsonBinding(const ContextAffinityBucket*) {
  static const auto binding =
      json::Binding<ContextAffinityBucket>("recommend.ContextAffinityBucket")
          .field("samples", &ContextAffinityBucket::Samples)
          .field("genres",
                 [](ContextAffinityBucket& b, const json::Value& v, json::DecodeState& st) {
                   return decodeWeights(b.GenreWeights, v, st);
                 })
          .field("studios",
                 [](ContextAffinityBucket& b, const json::Value& v, json::DecodeState& st) {
                   return decodeWeights(b.StudioWeights, v, st);
                 });
  return binding;
}

const json::Binding<ContextAffinityProfile>& jsonBinding(const ContextAffinityProfile*) {
  static const auto binding =
      json::Binding<ContextAffinityProfile>("recommend.ContextAffinityProfile")
          .field("slots", &ContextAffinityProfile::Slots);
  return binding;
}

}  // namespace halvo::recommend
