// Records of the prepared For You pool (the `recommendation_user_profiles` and
// `for_you_candidates` tables): one derived recommendation profile per Emby user with its
// freshness and dirty mark, and the ranked candidate titles built for that user. The For You
// service is the only writer; the prepared rows, the admin inspector, the admin dashboard and
// the weighted ranker read them. The operations are methods of Store (store.h), implemented in
// for_you_pool.cpp.
//
// The REAL columns hold 32-bit floats: a score written from a double comes back rounded to
// single precision. The JSON documents of a profile are written whole and never read inside.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// A user whose pool is to be marked dirty (MarkForYouDirty of many; no JSON form).
struct ForYouMark {
  std::string EmbyUserID;
  std::string Username;
};

// A built profile, as the end of a successful rebuild stores it.
struct RecommendationProfile {
  std::string EmbyUserID;
  std::string TracearrUserID;
  std::string TracearrUsername;
  std::int64_t SourceSessionCount = 0;  // sessions the build used (a 32-bit column)
  double MeanCompletionRatio = 0;       // 0 to 1
  std::int64_t TypicalSessionMinutes = 0;
  // Whole JSON documents of the recommendation engine, stored as JSONB; each must be one valid
  // JSON value ("null" included).
  std::string GenreAffinity;
  std::string TitleAffinity;
  std::string StudioAffinity;
  std::string ContextAffinity;
  std::string CodecOutcomes;
  std::string WeightedProfile;
  std::string AlgorithmVersion;  // the builder version that made the pool
  std::optional<platform::Time> SignalsThrough;
  platform::Time BuiltAt;  // also the pool's and every candidate's build time

  friend bool operator==(const RecommendationProfile&, const RecommendationProfile&) = default;
};

// One entry of a user's pool; each field is the column of the same name. Within one pool the
// item ids and the base ranks are unique, and every item must be in the library.
struct ForYouCandidate {
  std::string ItemID;
  std::int64_t BaseRank = 0;  // from 1 (a 32-bit column)
  double BaseScore = 0;
  std::int64_t RuntimeMinutes = 0;
  double AffinityScore = 0;
  double CompatibilityScore = 0;
  std::string CompatibilityLabel;
  std::string ReasonKind;
  std::string ReasonGenre;
  std::string ReasonSourceSessionID;
  std::string ReasonSourceItemID;
  std::string ReasonSourceTitle;
  std::string RecommendationReason;

  friend bool operator==(const ForYouCandidate&, const ForYouCandidate&) = default;
};

// A pool entry read back for serving: the candidate with its library item's payload and the
// owner's time-slot profile.
struct PreparedForYouItem {
  std::string ItemID;
  std::int64_t BaseRank = 0;
  double BaseScore = 0;
  double AffinityScore = 0;
  std::string Payload;  // the library item's stored Emby JSON
  std::int64_t RuntimeMinutes = 0;
  double CompatibilityScore = 0;
  std::string CompatibilityLabel;
  std::string RecommendationReason;
  std::string ReasonKind;
  std::string ReasonGenre;
  std::string ReasonSourceItemID;
  std::string ReasonSourceTitle;
  std::string ContextAffinity;  // the profile's context_affinity document, the same on every entry

  friend bool operator==(const PreparedForYouItem&, const PreparedForYouItem&) = default;
};

// What PreparedForYou reads: the entries in rank order and the pool's build time (absent with
// no entry).
struct PreparedForYouPool {
  std::vector<PreparedForYouItem> Items;
  std::optional<platform::Time> BuiltAt;
};

// What decides whether a user's pool is due for a rebuild; all absent and an empty version
// when the user has no profile.
struct ForYouProfileTimes {
  std::optional<platform::Time> BuiltAt;
  std::optional<platform::Time> PoolBuiltAt;
  std::optional<platform::Time> DirtySince;
  std::string AlgorithmVersion;
};

// The admin dashboard's For You counts. JSON: "tracearrSessions", "profiles", "candidates",
// "lastFullImport" (left out when absent).
struct ForYouStats {
  std::int64_t TracearrSessions = 0;
  std::int64_t Profiles = 0;
  std::int64_t Candidates = 0;
  std::optional<platform::Time> LastFullImport;

  friend bool operator==(const ForYouStats&, const ForYouStats&) = default;
};

platform::Status writeJSON(platform::json::Writer& w, const ForYouStats& stats);

}  // namespace halvo::store
