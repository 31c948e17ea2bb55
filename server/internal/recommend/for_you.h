// The pure pieces of the live For You row (Engine::BuildForYou) and the television
// compatibility model it shares with the prepared pool: a per-user tally of which audio and
// video codecs played directly and which needed transcoding on the user's televisions (learned
// from Tracearr sessions), an item's score against that tally, the three compatibility labels,
// the ranking of candidates for the available minutes and the time slot, the one-line reason,
// and the members that carry reason and label to the television.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/timeutil.h"
#include "recommend/context_affinity.h"
#include "recommend/item.h"
#include "recommend/profile.h"
#include "tracearr/session.h"

namespace halvo::recommend {

// The labels, by compatibility score.
inline constexpr std::string_view kCompatibilityDirect = "Direct plays well on this TV";
inline constexpr std::string_view kCompatibilityTranscode = "May need transcoding on this TV";
inline constexpr std::string_view kCompatibilityUnknown = "TV compatibility not yet learned";

// Observations per codec name (trimmed, lower-cased: "hevc", "eac3").
using CodecTally = std::unordered_map<std::string, std::int64_t, TextHash, std::equal_to<>>;

struct CompatibilityProfile {
  CodecTally DirectCodecs;     // session codecs that played directly
  CodecTally TranscodeCodecs;  // session codecs of sessions that needed transcoding

  friend bool operator==(const CompatibilityProfile&, const CompatibilityProfile&) = default;
};

// The tallies of the television sessions (IsTelevisionSession): each session's source video
// and audio codec (trimmed, lower-cased, when not empty) counts once as transcoded when the
// session was transcoded (IsTranscode, or a "transcode" video or audio decision in any case),
// else once as direct. Other sessions teach nothing.
CompatibilityProfile buildCompatibilityProfile(std::span<const tracearr::Session> sessions);

// How well the item plays, -1 to 1: the mean over its "Video" and "Audio" streams (any case)
// whose codec was seen of (direct - transcoded) / (direct + transcoded); 0 when none was seen.
double compatibilityScore(const Item& item, const CompatibilityProfile& profile);

// kCompatibilityDirect above 0.2, kCompatibilityTranscode below -0.2, else
// kCompatibilityUnknown (0.2 and -0.2 included).
std::string_view compatibilityLabelForScore(double score);

// The candidates ranked for the live row, at most `limit` (0 or less: all): each id once (its
// first occurrence), those the profile has not seen (Score not negative) and, with available
// minutes above 0, of a known runtime within them; scored Score + 1.4 x compatibility, plus
// (runtime / available minutes) x 0.35 with a window; then, when some candidate fits the time
// slot of `now` (ContextAffinityProfile::Score), each gains confidence x 1.5 x fit / best fit.
// Sorted stably by score descending, then name (byte-wise). A score that is not finite is
// never kept.
std::vector<Item> rankForYouAt(const Profile& profile, const std::vector<Item>& candidates,
                               std::int64_t availableMinutes,
                               const CompatibilityProfile& compatibility, int limit,
                               const ContextAffinityProfile& contextAffinity,
                               const platform::Time& now,
                               const std::optional<platform::Location>& location);

// The reason sentence and compatibility label of one ranked item: the first of "You explored
// this recently" (browsed), "Matches your <genre> viewing" (the heaviest of the profile's five
// top genres that the item carries, in the item's spelling), "Inspired by <first seed>",
// "Matches your recent viewing"; then "fits your <n>-minute window" with a window and a known
// runtime; then "Direct plays well on this TV" above 0.2; joined by " · ".
std::pair<std::string, std::string> explainRecommendation(const Profile& profile, const Item& item,
                                                          std::int64_t availableMinutes,
                                                          const CompatibilityProfile& compatibility,
                                                          bool browsed);

// The document with "HalvoRecommendationReason" and "HalvoCompatibility" set (replacing members
// of those names); every other member kept byte for byte. A document that is not a JSON object
// (null included) comes back unchanged.
RawJSON enrichRecommendation(const RawJSON& raw, std::string_view reason,
                             std::string_view compatibility);
// enrichRecommendation for a prepared-pool item: with minutes above 0 the reason gains
// " · fits your <minutes>-minute window" first, whatever the title's length.
RawJSON EnrichPreparedRecommendation(const RawJSON& raw, std::string_view reason,
                                     std::string_view compatibility, std::int64_t minutes);

// --- Tracearr sessions as viewing signals -----------------------------------------------------

// The session's seen key, like Item::SeenKey: the title key, with "|" and the year for a movie
// (any case) whose year is above 0.
std::string tracearrSeenKey(const tracearr::Session& session);
// The sessions in order without pre-roll ones (title key beginning "preroll").
std::vector<tracearr::Session> recommendationSessions(std::vector<tracearr::Session> sessions);
// A Tracearr time: trimmed, RFC 3339 with an optional fraction and a "Z" or numeric zone;
// nullopt for anything else, empty text included.
std::optional<platform::Time> parseTracearrTime(std::string_view text);

}  // namespace halvo::recommend
