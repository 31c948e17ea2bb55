// The 18 tunings of the weighted profile and ranker, held by the engine and laid over by the
// operator's HALVO_RECOMMENDATION_WEIGHTS. The profile builder and the ranker that read them
// are built on top of this package; here is only the record, its defaults and the overlay.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvo::platform::json {
template <class T>
class Binding;
}

namespace halvo::recommend {

// JSON keys are the field names exactly as written here; the overlay matches them without
// regard to letter case.
struct WeightedConfig {
  // Evidence an affinity needs before the ranker counts it; also the session-evidence and
  // cold-start threshold. A configuration whose value is below 1 is replaced by the defaults
  // as a whole (by the profile builder and the ranker).
  std::int64_t MinimumEvidence = 2;
  double ExplorationRate = 0.08;         // share of a ranked list moved into exploration slots
  std::int64_t MaxPrimaryGenre = 3;      // items per primary genre before deferral; <= 0: no cap
  std::int64_t MaxLeadPerson = 2;        // items per lead actor before deferral; <= 0: no cap
  std::int64_t NewReleaseDays = 180;     // window of the new-releases intent
  std::int64_t ImpressionFloor = 3;      // impressions from which fatigue applies
  double ImpressionPenalty = 0.12;       // fatigue per impression from the floor
  double IgnoredPenalty = 0.28;          // fatigue per ignored impression
  double CompletionWeight = 1;           // evidence strength of a finished title
  double AbandonmentWeight = 0.55;       // evidence strength (negative) of an abandoned title
  double RecencyHalfLifeDays = 45;       // half-life of evidence (below 1 counts as 1)
  double CommunityPriorWeight = 0.35;    // weight of the community rating prior
  double HouseholdPriorWeight = 0.45;    // weight of the household completion prior
  double CompatibilityWeight = 0.7;      // weight of the playback compatibility score
  double ContextWeight = 0.8;            // accepted and passed along; read by no step
  double RuntimeContextWeight = 0.65;    // weight of the session-length fit
  double ExplicitPositiveBoost = 3.5;    // added for an explicitly liked title
  double ExplicitNegativeScore = -1000;  // totals at or below half of it are dropped

  friend bool operator==(const WeightedConfig&, const WeightedConfig&) = default;
};

// The default set above.
WeightedConfig DefaultWeightedConfig();

// The defaults with the JSON object `overrides` decoded over them as Go decodes into a record:
// a key names a field regardless of letter case, fields not named keep their defaults, unknown
// keys are ignored, a value of the wrong type (a fraction for an integer, a text for a number)
// leaves its field at the default, and a text that is not JSON changes nothing. Never fails.
WeightedConfig OverlayWeightedConfig(std::string_view overrides);

const platform::json::Binding<WeightedConfig>& jsonBinding(const WeightedConfig*);

}  // namespace halvo::recommend
