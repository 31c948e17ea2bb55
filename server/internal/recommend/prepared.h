// The prepared For You pool as the builder (Engine::PrepareForYou) hands it to the For You
// service: the viewer's ranked candidates, a summary profile stored beside them, and the
// Tracearr sessions the build tied to library items. Plain records; the builder and the
// pick-up search fill them, the service stores them and serves them as rows.
//
// Also here: the pick-up search (shows started, left in their first season and untouched for
// three weeks, with Emby's next episode) and the JSON documents under which the profile's parts
// are stored.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "recommend/context_affinity.h"
#include "recommend/for_you.h"
#include "recommend/item.h"
#include "recommend/profile.h"
#include "recommend/weighted_profile.h"
#include "tracearr/session.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::recommend {

class catalogueIndex;

// The reason kinds of pool entries.
inline constexpr std::string_view kReasonPickUp = "pick-up";
inline constexpr std::string_view kReasonBrowsed = "browsed";
inline constexpr std::string_view kReasonCompletedTitle = "completed-title";
inline constexpr std::string_view kReasonGenre = "genre";
inline constexpr std::string_view kReasonRecentTitle = "recent-title";
inline constexpr std::string_view kReasonGeneric = "generic";

// A pool holds at most this many entries, pick-ups included.
inline constexpr std::size_t kPreparedPoolSize = 750;
// At most this many pick-ups lead a pool.
inline constexpr std::size_t kMaxPickUps = 20;

// Weight gathered per matched library item. JSON: "weight", "title", "sessionId" (left out
// when empty).
struct PreparedTitleAffinity {
  double Weight = 0;      // sum of the session weights of the item
  std::string Title;      // the library item's name
  std::string SessionID;  // the first session matched to the item

  friend bool operator==(const PreparedTitleAffinity&, const PreparedTitleAffinity&) = default;
};

using TitleAffinityMap =
    std::unordered_map<std::string, PreparedTitleAffinity, TextHash, std::equal_to<>>;

// The summary of the viewer stored with the pool.
struct PreparedProfile {
  std::string TracearrUserID;    // first non-blank session user id (trimmed); empty without
  std::string TracearrUsername;  // the name passed in (trimmed), else the first session's
  std::int64_t SourceSessionCount = 0;     // sessions used (pre-roll dropped)
  double MeanCompletionRatio = 0;          // 0 without sessions
  std::int64_t TypicalSessionMinutes = 0;  // median whole minutes of sessions of 1 minute or more
  WeightMap GenreAffinity;                 // the finished taste profile's genre weights
  TitleAffinityMap TitleAffinity;          // by library item id
  WeightMap StudioAffinity;                // the finished taste profile's studio weights
  ContextAffinityProfile ContextAffinity;  // time-slot taste of the matched sessions
  // "direct" and "transcode": the codec counts of the viewer's compatibility profile.
  std::map<std::string, CodecTally> CodecOutcomes;
  WeightedProfile Weighted;
  std::optional<platform::Time> SignalsThrough;  // the latest session start that parsed

  friend bool operator==(const PreparedProfile&, const PreparedProfile&) = default;
};

// One pool entry.
struct PreparedCandidate {
  std::string ItemID;              // the library movie or series
  std::int64_t BaseRank = 0;       // position in the pool, from 1
  double BaseScore = 0;            // AffinityScore + 1.4 x CompatibilityScore; pick-ups: episodes
  std::int64_t RuntimeMinutes = 0; // 0 when unknown
  double AffinityScore = 0;        // the taste profile's score
  double CompatibilityScore = 0;   // -1 to 1
  std::string CompatibilityLabel;  // one of the three labels of for_you.h
  std::string ReasonKind;          // one of the kReason* kinds
  std::string ReasonGenre;         // in the item's own spelling; may be empty
  std::string ReasonSourceSessionID;  // Tracearr session of the cited title; empty otherwise
  std::string ReasonSourceItemID;     // library id of the cited title (a series for episodes)
  std::string ReasonSourceTitle;      // name of the cited title
  std::string RecommendationReason;   // the sentence the viewer sees

  friend bool operator==(const PreparedCandidate&, const PreparedCandidate&) = default;
};

// A Tracearr session the build matched to a library item; written back onto the stored
// session by the service.
struct PreparedSessionMapping {
  std::string ServerID;
  std::string SessionID;
  std::string ItemID;    // the matched library item
  std::string SeriesID;  // the series of an episode session, else the item's own SeriesID

  friend bool operator==(const PreparedSessionMapping&, const PreparedSessionMapping&) = default;
};

struct PreparedResult {
  PreparedProfile Profile;
  std::vector<PreparedCandidate> Candidates;        // at most kPreparedPoolSize, rank order
  std::vector<PreparedSessionMapping> Mappings;     // matched sessions, in session order

  friend bool operator==(const PreparedResult&, const PreparedResult&) = default;
};

// --- Stored documents -------------------------------------------------------------------------

// The profile's parts as the compact JSON documents stored with the pool, object members in
// ascending byte order of their keys, Go's number format:
//   GenreAffinity, StudioAffinity  {genre or studio: weight}
//   TitleAffinity                  {item id: PreparedTitleAffinity}
//   CodecOutcomes                  {"direct": {codec: count}, "transcode": {codec: count}}
//   ContextAffinity                the time-slot profile's JSON form (context_affinity.h)
//   WeightedProfile                the weighted profile's JSON form (weighted_profile.h)
// An empty map is written as {}.
struct PreparedProfileDocuments {
  std::string GenreAffinity;
  std::string TitleAffinity;
  std::string StudioAffinity;
  std::string CodecOutcomes;
  std::string ContextAffinity;
  std::string WeightedProfile;
};

// Encodes the six documents in the order above; the first failure (a weight that is not a
// finite number: "json: unsupported value: NaN") is returned and nothing else.
platform::Result<PreparedProfileDocuments> encodePreparedProfile(const PreparedProfile& profile);

platform::Status writeJSON(platform::json::Writer& w, const PreparedTitleAffinity& affinity);

// --- Pick-ups ---------------------------------------------------------------------------------

// The reason of a pick-up: "You finished season 1 · season <next> is waiting" when the viewer
// reached season 1 and the next episode opens season 2; otherwise "You left this in season 1 ·
// pick it up again".
std::string abandonedShowReason(std::int64_t lastSeason, std::int64_t nextSeason);

// When a session last showed activity: its stop time when that parses, else its start time.
std::optional<platform::Time> tracearrActivityTime(const tracearr::Session& session);

// The pick-ups among the viewer's sessions (without pre-roll ones), given Emby's Next Up list
// in its order: series watched as episodes (completion 0.1 or more, matched to a library
// series, with an activity time) whose last activity is at least 21 days before `now`, left in
// season 1 (last season 1 with Next Up in season 1 or 2, or no season seen and Next Up in
// season 1), latest activity first, then more completed episodes (0.9 or more) first; at most
// kMaxPickUps entries of kind "pick-up" with BaseRank 0 (the builder numbers them).
std::vector<PreparedCandidate> abandonedShowCandidates(const catalogueIndex& index,
                                                       std::span<const tracearr::Session> sessions,
                                                       const std::vector<Item>& nextUp,
                                                       const CompatibilityProfile& compatibility,
                                                       const platform::Time& now);

}  // namespace halvo::recommend
