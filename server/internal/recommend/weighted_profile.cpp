/*
 * Turns viewing records, onboarding answers, star ratings and likes into one set of weighted facet
 * maps, and moves those maps to and from JSON. The routes that learn from an item end in
 * addItemAffinitiesN, which fans one signed weight out over the item's facets, and addAffinityN,
 * which adds it to a single entry. The onboarding lists go through setAffinity instead, which
 * overwrites, so ApplyOnboarding has to run before ratings and explicit feedback or it would wipe
 * what they added to the same keys. Map keys pass through normalizeDimension on the way in, and an
 * empty key means the facet is unknown and adds nothing.
 */
#include "recommend/weighted_profile.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "recommend/context_affinity.h"
#include "recommend/detail.h"
#include "recommend/numbers.h"

namespace halvo::recommend {

namespace json = platform::json;
using detail::isASCII;
using platform::Time;
using platform::trimSpace;

namespace {

// Above this many steps a rating is added in one step of the whole amount instead: an evidence
// minimum configured that high would otherwise cost every ranking request that many passes
// over each rated title.
constexpr std::int64_t kMaxRatingSteps = 4096;

// The words of `s` split at runs of Unicode white space (Go's strings.Fields).
std::vector<std::string_view> fields(std::string_view s) {
  // The returned views point into `s`, so its text must outlive them. Leading, trailing and
  // repeated spaces give no empty words, and blank input gives an empty list.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  bool inWord = false;
  std::size_t i = 0;
  while (i < s.size()) {
    // The cast keeps bytes from 0x80 up from turning negative where char is signed, which would
    // send them down the ASCII branch.
    const unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t width = 1;
    bool space = false;
    if (c < 0x80) {
      space = c == ' ' || (c >= '\t' && c <= '\r');
    } else {
      // Outside ASCII a whole character is decoded, and its width moves the index on, so a word is
      // never cut inside a multi-byte character.
      const platform::DecodedRune r = platform::decodeRune(s.substr(i));
      width = r.width;
      space = platform::isSpace(r.rune);
    }
    if (space && inWord) {
      out.push_back(s.substr(start, i - start));
      inWord = false;
    } else if (!space && !inWord) {
      start = i;
      inWord = true;
    }
    i += width;
  }
  // A word that runs to the end of the text has no space after it to close it in the loop.
  if (inWord) out.push_back(s.substr(start));
  return out;
}

// Go's Duration.Hours.
double hoursOf(platform::Duration d) {
  // Whole hours are split off in integer arithmetic before the conversion, which keeps precision
  // for long spans. 90 minutes is 5.4e12 ns: 1 hour plus 1.8e12 / 3.6e12, so 1.5. Integer division
  // truncates toward zero, so -90 minutes gives -1 and -0.5.
  constexpr std::int64_t kHour = 3'600'000'000'000;
  const std::int64_t ns = d.count();
  return static_cast<double>(ns / kHour) + static_cast<double>(ns % kHour) / (60 * 60 * 1e9);
}

// Signed overflow would be undefined behaviour, so the sum is pinned to the limit it ran past. Two
// numbers can only overflow when they share a sign, so the sign of `b` alone picks the limit.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<std::int64_t>::max()
                 : std::numeric_limits<std::int64_t>::min();
  }
  return r;
}

// Sets the entry of `key`'s dimension key to (weight, evidence), replacing what it held.
void setAffinity(AffinityMap& map, std::string_view key, double weight, std::int64_t evidence) {
  // `k` may be a view into `buffer`, so the buffer has to live until the entry is stored.
  std::string buffer;
  const std::string_view k = normalizeDimension(key, buffer);
  if (k.empty()) return;
  map.insert_or_assign(std::string(k), Affinity{weight, evidence});
}

// addAffinity with the evidence added given.
void addAffinityN(AffinityMap& map, std::string_view key, double weight, std::int64_t evidence) {
  // The look-up uses the view, and a string is built only when the key is new. A new entry starts
  // at weight 0 and evidence 0, so the first addition needs no special case.
  std::string buffer;
  const std::string_view k = normalizeDimension(key, buffer);
  if (k.empty()) return;
  auto it = map.find(k);
  if (it == map.end()) it = map.emplace(std::string(k), Affinity{}).first;
  // Weights may cancel out while evidence keeps growing: +1 followed by -1 leaves weight 0 with
  // evidence 2.
  it->second.Weight = weight + it->second.Weight;
  it->second.Evidence = saturatingAdd(it->second.Evidence, evidence);
}

// The factors scale one weight per facet. With w = 2 a genre gets 2, an actor 1.3 and a director
// 1.6, while the evidence is added unscaled. A genre listed twice is added twice.
void addItemAffinitiesN(WeightedProfile& p, const Item& item, double w, std::int64_t evidence) {
  for (const std::string& g : item.Genres) addAffinityN(p.Genres, g, w, evidence);
  for (const Studio& s : item.Studios) addAffinityN(p.Studios, s.Name, w, evidence);
  for (const Person& person : item.People) {
    // The type is trimmed here, whereas peopleNames and leadPerson compare it as written. People
    // of other types add nothing.
    const std::string_view type = trimSpace(person.Type);
    if (platform::equalFold(type, "actor")) {
      addAffinityN(p.Actors, person.Name, 0.65 * w, evidence);
    } else if (platform::equalFold(type, "director")) {
      addAffinityN(p.Directors, person.Name, 0.8 * w, evidence);
    }
  }
  // The string returned by Franchise is a temporary that lives until the end of this call, which
  // is long enough because addAffinityN copies the key. An item without a franchise gives "" and
  // is skipped there, as are the empty buckets below.
  addAffinityN(p.Franchises, Franchise(item), 0.85 * w, evidence);
  addAffinityN(p.RuntimeRanges, runtimeRange(item.RuntimeMinutes()), 0.55 * w, evidence);
  addAffinityN(p.AgeRatings, item.OfficialRating, 0.45 * w, evidence);
  addAffinityN(p.CommunityRatings, communityRatingRange(item.CommunityRating), 0.35 * w, evidence);
  addAffinityN(p.ReleasePeriods, releasePeriod(item.ProductionYear), 0.5 * w, evidence);
  addAffinityN(p.ContentTypes, item.Type, 0.6 * w, evidence);
}

// Assigning rather than inserting turns an earlier false mark into true.
void markSeen(WeightedProfile& p, const Item& item) {
  p.Seen.insert_or_assign(item.ID, true);
  if (!item.SeriesID.empty()) p.Seen.insert_or_assign(item.SeriesID, true);
}

}  // namespace

// --- Item facets ------------------------------------------------------------------------------

std::string_view normalizeDimension(std::string_view text, std::string& buffer) {
  // The result may view `text` or `buffer`, so both must stay alive and unchanged while it is
  // used.
  const std::string_view t = trimSpace(text);
  if (isASCII(t)) {
    // ASCII text without capitals is already a key and is returned without touching `buffer`,
    // which may still hold an older key. Callers must therefore use the returned view, not the
    // buffer.
    if (std::none_of(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) return t;
    buffer.assign(t);
    for (char& c : buffer) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    return buffer;
  }
  // Text beyond ASCII needs Unicode lower-casing, where the byte length may change, so it cannot
  // be done in place like the loop above.
  buffer = platform::toLower(t);
  return buffer;
}

std::string normalizeDimension(std::string_view text) {
  std::string buffer;
  return std::string(normalizeDimension(text, buffer));
}

// The result keeps the case of the source text; lower-casing happens later, when it is turned into
// a key.
std::string Franchise(const Item& item) {
  if (auto collection = trimSpace(item.CollectionName); !collection.empty()) {
    return std::string(collection);
  }
  const std::vector<std::string_view> words = fields(item.Name);
  if (words.size() < 2) return "";
  // `last` is a view into this string, so the lowered copy needs a name of its own to stay alive.
  const std::string lowered = platform::toLower(words.back());
  std::string_view last = lowered;
  auto strip = [](char c) { return c == ':' || c == '.' || c == '-'; };
  while (!last.empty() && strip(last.front())) last.remove_prefix(1);
  while (!last.empty() && strip(last.back())) last.remove_suffix(1);
  // For "Ember  III:" the last word becomes "iii" and the result is "Ember". A last word made up
  // of stripped characters alone ends up empty and fails both tests, so "Ember -" has no
  // franchise.
  if (!isRomanNumeral(last) && !last.starts_with("part")) return "";
  std::string out;
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i];
  }
  return out;
}

std::optional<Time> ReleaseDate(const Item& item) {
  // Text that does not parse is passed over like a missing date, so a malformed PremiereDate still
  // lets DateCreated decide.
  for (const std::string* text : {&item.PremiereDate, &item.DateCreated}) {
    if (auto t = Time::parseRFC3339(trimSpace(*text))) return *t;
  }
  if (item.ProductionYear > 0) {
    return Time::date(item.ProductionYear, 1, 1, 0, 0, 0, 0, platform::Location::utc());
  }
  return std::nullopt;
}

// Upper bounds are inclusive and tested in rising order: 25 minutes is "short", 26 is "episode"
// and 151 is "epic". The bucket names end up as keys in stored profiles, so renaming one would cut
// it off from the weight already learned.
std::string_view runtimeRange(std::int64_t minutes) {
  if (minutes <= 0) return "";
  if (minutes <= 25) return "short";
  if (minutes <= 50) return "episode";
  if (minutes <= 100) return "feature";
  if (minutes <= 150) return "long-feature";
  return "epic";
}

std::string_view communityRatingRange(double rating) {
  // Written as a negation so that a rating that is not a number also gets no bucket.
  if (!(rating > 0)) return "";
  // Here the upper bounds are exclusive, so 6 falls in "6-to-7.4". So does 7.45, as the bucket
  // runs right up to 7.5.
  if (rating < 6) return "under-6";
  if (rating < 7.5) return "6-to-7.4";
  if (rating < 8.5) return "7.5-to-8.4";
  return "8.5-plus";
}

// Each period includes its last year: 1979 is "classic", 1980 and 1999 share a bucket, and 2015 is
// the first "recent" year.
std::string_view releasePeriod(std::int64_t year) {
  if (year <= 0) return "";
  if (year < 1980) return "classic";
  if (year <= 1999) return "1980s-1990s";
  if (year <= 2014) return "2000s-early-2010s";
  return "recent";
}

// Expects lower-cased text, as Franchise passes it; "II" would be refused. Only the letters are
// tested, not their order or count, so "iiii" passes.
bool isRomanNumeral(std::string_view word) {
  if (word.empty()) return false;
  return std::all_of(word.begin(), word.end(), [](char c) {
    return c == 'i' || c == 'v' || c == 'x' || c == 'l' || c == 'c' || c == 'd' || c == 'm';
  });
}

// The views point into `item`, which must outlive the list.
std::vector<std::string_view> peopleNames(const Item& item, std::string_view kind) {
  std::vector<std::string_view> out;
  for (const Person& p : item.People) {
    if (platform::equalFold(p.Type, kind)) out.push_back(p.Name);
  }
  return out;
}

// The first match settles the result: if that actor's name is blank, the answer is "" even when
// other actors follow.
std::string leadPerson(const Item& item) {
  for (const Person& p : item.People) {
    if (platform::equalFold(p.Type, "actor")) return normalizeDimension(p.Name);
  }
  return "";
}

double evidenceStrength(double completion, const WeightedConfig& cfg) {
  // A completion that is not a number counts as nothing watched.
  const double c = !(completion >= 0) ? 0 : std::min(1.0, completion);
  // Tested from the top down, so each line covers the range below the previous bound. With a
  // CompletionWeight of 2, a completion of 0.95 gives 2 and 0.6 gives 0.9. Barely started titles
  // get a small fixed negative that does not depend on the configuration.
  if (c >= 0.9) return cfg.CompletionWeight;
  if (c >= 0.5) return cfg.CompletionWeight * 0.45;
  if (c >= 0.15) return -cfg.AbandonmentWeight;
  return -0.08;
}

void addAffinity(AffinityMap& map, std::string_view key, double weight) {
  addAffinityN(map, key, weight, 1);
}

void addItemAffinities(WeightedProfile& profile, const Item& item, double weight) {
  addItemAffinitiesN(profile, item, weight, 1);
}

// --- Building ---------------------------------------------------------------------------------

WeightedProfile BuildWeightedProfileWithConfig(std::span<const ViewingEvidence> events,
                                               const Time& now,
                                               const std::optional<platform::Location>& location,
                                               WeightedConfig cfg) {
  // `cfg` is a by-value copy, so replacing it does not affect the caller.
  if (cfg.MinimumEvidence < 1) cfg = DefaultWeightedConfig();
  const platform::Location zone = location ? *location : platform::Location::local();
  WeightedProfile p;
  // Holds total minutes per slot until the loop ends; the means can only be worked out once the
  // session counts are final.
  std::unordered_map<std::string, double, TextHash, std::equal_to<>> sessionMinutes;
  for (const ViewingEvidence& ev : events) {
    const Item& item = ev.Item;
    // A record without an id is dropped entirely: it is not counted and adds neither facets nor
    // session time.
    if (item.ID.empty()) continue;
    p.SourceEvents++;
    // The latest record of an id decides its mark; a series is only ever marked.
    p.Seen.insert_or_assign(item.ID, ev.Completion > 0);
    if (ev.Completion > 0 && !item.SeriesID.empty()) p.Seen.insert_or_assign(item.SeriesID, true);

    double strength = evidenceStrength(ev.Completion, cfg);
    if (!ev.OccurredAt.isZero()) {
      // A time later than `now` gives a negative age, which is raised to 0 so that the decay can
      // never magnify a strength.
      const double ageDays = std::max(0.0, hoursOf(now.sub(ev.OccurredAt)) / 24);
      // With a half-life of 30 days, a record 60 days old keeps 0.5^2, a quarter of its strength.
      // The floor of 1 day also prevents a division by zero.
      strength = strength * powReal(0.5, ageDays / std::max(1.0, cfg.RecencyHalfLifeDays));
    }
    if (ev.Repeat > 1) {
      // Two plays give a factor of 1.45 and four give 1.9. From seven plays on the cap holds it at
      // 2.2. As a factor it keeps the sign, so a negative strength grows more negative.
      strength = strength * (1 + std::min(1.2, 0.45 * log2Real(static_cast<double>(ev.Repeat))));
    }
    if (ev.Favorite) {
      p.ExplicitPositive.insert_or_assign(item.ID, true);
      // Added after the decay and repeat factors so that neither scales it: an old favourite keeps
      // the full 0.8, which turns a strength of -0.08 into 0.72.
      strength += 0.8;
    }
    addItemAffinities(p, item, strength);
    if (ev.SessionMinutes > 0 && !ev.OccurredAt.isZero()) {
      const platform::CivilTime c = ev.OccurredAt.in(zone).civil();
      // The slot comes from the weekday and hour in `zone`, so the same instant may fall in
      // different slots for different locations.
      const std::string key = contextSlotKey(c.weekday, dayPart(c.hour));
      sessionMinutes[key] += static_cast<double>(ev.SessionMinutes);
      p.SessionEvidence[key]++;
    }
  }
  // Minutes and session counts were updated together under the same key, so the divisor is at
  // least 1. Sessions of 90 and 30 minutes in one slot give a mean of 60.
  for (const auto& [key, minutes] : sessionMinutes) {
    p.TypicalSessionMins[key] = minutes / static_cast<double>(p.SessionEvidence[key]);
  }
  return p;
}

// --- Onboarding and feedback ------------------------------------------------------------------

void WeightedProfile::ApplyOnboarding(const OnboardingPreferences& preferences,
                                      std::int64_t minimumEvidence) {
  const std::int64_t m = minimumEvidence <= 0 ? 1 : minimumEvidence;
  // Actors and Actresses feed the same map. Because entries are set rather than added to, a name
  // found in both lists, or twice in one, still ends at 0.8 with evidence m.
  const std::pair<const std::vector<std::string>*, AffinityMap*> lists[] = {
      {&preferences.Genres, &Genres},       {&preferences.Studios, &Studios},
      {&preferences.Actors, &Actors},       {&preferences.Actresses, &Actors},
      {&preferences.Directors, &Directors}, {&preferences.ContentTypes, &ContentTypes},
  };
  for (const auto& [values, map] : lists) {
    for (const std::string& v : *values) setAffinity(*map, v, 0.8, m);
  }
}

void WeightedProfile::ApplyOnboardingRating(const Item& item, std::int64_t rating,
                                            std::int64_t minimumEvidence) {
  markSeen(*this, item);
  // Three stars is neutral and would add 0 to the weights, yet still raise the evidence, so it
  // leaves here, as does a value outside 1 to 5.
  if (rating < 1 || rating > 5 || rating == 3) return;
  const std::int64_t m = minimumEvidence <= 0 ? 1 : minimumEvidence;
  const double total = static_cast<double>(rating - 3) * 1.2;
  if (m > kMaxRatingSteps) {
    // Gives the same weight and evidence as the loop below, apart from floating-point rounding.
    addItemAffinitiesN(*this, item, total, m);
    return;
  }
  // Five stars with m = 3 gives a total of 2.4 and a step of 0.8: after three passes a genre has
  // gained about 2.4 and evidence 3, an actor about 1.56.
  const double step = total / static_cast<double>(m);
  for (std::int64_t i = 0; i < m; ++i) addItemAffinities(*this, item, step);
}

// The mark is the same however often this runs, but the weights and evidence are added again on
// every call, so apply each preference once per profile copy.
void WeightedProfile::ApplyExplicitPreference(const Item& item, bool positive) {
  if (positive) {
    ExplicitPositive.insert_or_assign(item.ID, true);
    addItemAffinities(*this, item, 1.5);
  } else {
    ExplicitNegative.insert_or_assign(item.ID, true);
    addItemAffinities(*this, item, -1.2);
  }
}

// --- JSON -------------------------------------------------------------------------------------

namespace {

// Leaves the key out altogether for an empty map. Sorting gives equal profiles the same text,
// which the iteration order of an unordered map would not.
void writeAffinities(json::Writer& w, std::string_view key, const AffinityMap& map) {
  if (map.empty()) return;
  w.key(key).sortedObject(map, [](json::Writer& out, const Affinity& a) {
    out.beginObject().key("weight").float64(a.Weight).key("evidence").int64(a.Evidence);
    out.endObject();
  });
}

// False marks are written too, so an id whose latest record showed no progress comes back as false
// rather than absent.
void writeFlags(json::Writer& w, std::string_view key, const IDFlags& flags) {
  if (flags.empty()) return;
  w.key(key).sortedObject(flags, [](json::Writer& out, bool v) { out.boolean(v); });
}

void writeStrings(json::Writer& w, std::string_view key, const std::vector<std::string>& list) {
  if (list.empty()) return;
  w.key(key).beginArray();
  for (const std::string& s : list) w.string(s);
  w.endArray();
}

// Go's decoding of a JSON object into a map that may already hold entries: each member
// decoded into a fresh element (a wrong-typed one stays zero and is still stored, the fault
// recorded), a repeated key replaced; null empties the map.
template <class Map>
platform::Status decodeMap(Map& out, const json::Value& v, json::DecodeState& st,
                           std::string_view goType) {
  // Null clears the map, while a member missing from the document never reaches this function and
  // leaves its map as it was.
  if (v.isNull()) {
    out.clear();
    return platform::Ok();
  }
  if (!v.isObject()) {
    // A wrong type is recorded in `st` and Ok is returned, so decoding carries on with the
    // remaining fields and the map keeps its entries.
    st.typeError(json::kindName(v), goType);
    return platform::Ok();
  }
  for (json::Member m : v.members()) {
    // A fresh element for each member means a repeated key starts again from zero values instead
    // of merging with the earlier one. Keys are stored as read, without normalizeDimension.
    typename Map::mapped_type elem{};
    // A failed status stops the decoding here, and the entries stored so far remain in `out`.
    if (auto s = json::detail::decodeValue(m.value, elem, st); !s) return s;
    out.insert_or_assign(std::string(m.key), std::move(elem));
  }
  return platform::Ok();
}

template <class Map>
auto mapField(Map WeightedProfile::*member, std::string_view goType) {
  // `goType` is captured as a view, so it must refer to text that lives as long as the binding;
  // the callers below pass string literals.
  return [member, goType](WeightedProfile& p, const json::Value& v, json::DecodeState& st) {
    return decodeMap(p.*member, v, st, goType);
  };
}

}  // namespace

// The keys must match those in jsonBinding for WeightedProfile, or a stored map would be lost on
// reading.
platform::Status writeJSON(json::Writer& w, const WeightedProfile& p) {
  w.beginObject();
  writeAffinities(w, "genres", p.Genres);
  writeAffinities(w, "studios", p.Studios);
  writeAffinities(w, "actors", p.Actors);
  writeAffinities(w, "directors", p.Directors);
  writeAffinities(w, "franchises", p.Franchises);
  writeAffinities(w, "runtimeRanges", p.RuntimeRanges);
  writeAffinities(w, "ageRatings", p.AgeRatings);
  writeAffinities(w, "communityRatings", p.CommunityRatings);
  writeAffinities(w, "releasePeriods", p.ReleasePeriods);
  writeAffinities(w, "contentTypes", p.ContentTypes);
  writeFlags(w, "seen", p.Seen);
  writeFlags(w, "explicitPositive", p.ExplicitPositive);
  writeFlags(w, "explicitNegative", p.ExplicitNegative);
  if (!p.TypicalSessionMins.empty()) {
    w.key("typicalSessionMinutes")
        .sortedObject(p.TypicalSessionMins, [](json::Writer& out, double v) { out.float64(v); });
  }
  if (!p.SessionEvidence.empty()) {
    w.key("sessionEvidence").sortedObject(p.SessionEvidence, [](json::Writer& out, std::int64_t v) {
      out.int64(v);
    });
  }
  w.key("sourceEvents").int64(p.SourceEvents);
  w.endObject();
  return w.status();
}

// Empty lists and a false `prompted` are left out; reading such a document into a new value
// restores them through the member defaults.
platform::Status writeJSON(json::Writer& w, const OnboardingPreferences& p) {
  w.beginObject();
  w.key("completed").boolean(p.Completed);
  if (p.Prompted) w.key("prompted").boolean(true);
  if (!p.Ratings.empty()) {
    w.key("ratings").sortedObject(p.Ratings,
                                  [](json::Writer& out, std::int64_t v) { out.int64(v); });
  }
  writeStrings(w, "genres", p.Genres);
  writeStrings(w, "studios", p.Studios);
  writeStrings(w, "actors", p.Actors);
  writeStrings(w, "actresses", p.Actresses);
  writeStrings(w, "directors", p.Directors);
  writeStrings(w, "contentTypes", p.ContentTypes);
  w.endObject();
  return w.status();
}

// Unlike the two overloads above, the keys are capitalised and zero values are written rather than
// left out.
platform::Status writeJSON(json::Writer& w, const WeightedConfig& c) {
  w.beginObject()
      .key("MinimumEvidence")
      .int64(c.MinimumEvidence)
      .key("ExplorationRate")
      .float64(c.ExplorationRate)
      .key("MaxPrimaryGenre")
      .int64(c.MaxPrimaryGenre)
      .key("MaxLeadPerson")
      .int64(c.MaxLeadPerson)
      .key("NewReleaseDays")
      .int64(c.NewReleaseDays)
      .key("ImpressionFloor")
      .int64(c.ImpressionFloor)
      .key("ImpressionPenalty")
      .float64(c.ImpressionPenalty)
      .key("IgnoredPenalty")
      .float64(c.IgnoredPenalty)
      .key("CompletionWeight")
      .float64(c.CompletionWeight)
      .key("AbandonmentWeight")
      .float64(c.AbandonmentWeight)
      .key("RecencyHalfLifeDays")
      .float64(c.RecencyHalfLifeDays)
      .key("CommunityPriorWeight")
      .float64(c.CommunityPriorWeight)
      .key("HouseholdPriorWeight")
      .float64(c.HouseholdPriorWeight)
      .key("CompatibilityWeight")
      .float64(c.CompatibilityWeight)
      .key("ContextWeight")
      .float64(c.ContextWeight)
      .key("RuntimeContextWeight")
      .float64(c.RuntimeContextWeight)
      .key("ExplicitPositiveBoost")
      .float64(c.ExplicitPositiveBoost)
      .key("ExplicitNegativeScore")
      .float64(c.ExplicitNegativeScore)
      .endObject();
  return w.status();
}

// The pointer parameter is never read; its type merely selects the overload. The binding is built
// once, on the first call, and the language makes that initialisation thread-safe.
const json::Binding<Affinity>& jsonBinding(const Affinity*) {
  static const auto binding = json::Binding<Affinity>("recommend.Affinity")
                                  .field("weight", &Affinity::Weight)
                                  .field("evidence", &Affinity::Evidence, "int");
  return binding;
}

const json::Binding<WeightedProfile>& jsonBinding(const WeightedProfile*) {
  using P = WeightedProfile;
  constexpr std::string_view kAffinities = "map[string]recommend.Affinity";
  constexpr std::string_view kFlags = "map[string]bool";
  // The maps go through mapField and so follow the null, wrong-type and repeated-key rules of
  // decodeMap. A new map needs an entry both here and in writeJSON.
  static const auto binding =
      json::Binding<P>("recommend.WeightedProfile")
          .field("genres", mapField(&P::Genres, kAffinities))
          .field("studios", mapField(&P::Studios, kAffinities))
          .field("actors", mapField(&P::Actors, kAffinities))
          .field("directors", mapField(&P::Directors, kAffinities))
          .field("franchises", mapField(&P::Franchises, kAffinities))
          .field("runtimeRanges", mapField(&P::RuntimeRanges, kAffinities))
          .field("ageRatings", mapField(&P::AgeRatings, kAffinities))
          .field("communityRatings", mapField(&P::CommunityRatings, kAffinities))
          .field("releasePeriods", mapField(&P::ReleasePeriods, kAffinities))
          .field("contentTypes", mapField(&P::ContentTypes, kAffinities))
          .field("seen", mapField(&P::Seen, kFlags))
          .field("explicitPositive", mapField(&P::ExplicitPositive, kFlags))
          .field("explicitNegative", mapField(&P::ExplicitNegative, kFlags))
          .field("typicalSessionMinutes", mapField(&P::TypicalSessionMins, "map[string]float64"))
          .field("sessionEvidence", mapField(&P::SessionEvidence, "map[string]int"))
          .field("sourceEvents", &P::SourceEvents, "int");
  return binding;
}

const json::Binding<OnboardingPreferences>& jsonBinding(const OnboardingPreferences*) {
  using O = OnboardingPreferences;
  static const auto binding = json::Binding<O>("recommend.OnboardingPreferences")
                                  .field("completed", &O::Completed)
                                  .field("prompted", &O::Prompted)
                                  .field("ratings", &O::Ratings, "map[string]int")
                                  .field("genres", &O::Genres)
                                  .field("studios", &O::Studios)
                                  .field("actors", &O::Actors)
                                  .field("actresses", &O::Actresses)
                                  .field("directors", &O::Directors)
                                  .field("contentTypes", &O::ContentTypes);
  return binding;
}

platform::Status DecodeWeightedProfile(std::string_view document, WeightedProfile& out) {
  // Blank text is not valid JSON, so it is caught before the parser could report it as an error.
  if (json::onlySpace(document)) return platform::Ok();
  // Maps already filled in `out` are merged with the document rather than replaced, so pass a new
  // profile to get exactly what was stored.
  return json::unmarshal(document, out);
}

}  // namespace halvo::recommend
