/*
 * Turns operator-supplied JSON text into a complete set of ranking tunings. The overlay starts
 * from the struct's own member initialisers, then decodes the text over them through a table that
 * ties each JSON key to a member. Nothing is stored between calls except that table.
 */
#include "recommend/weighted_config.h"

#include "platform/json/decode.h"

namespace halvo::recommend {

namespace json = platform::json;

WeightedConfig DefaultWeightedConfig() { return WeightedConfig{}; }

// The pointer is unnamed and never read; only its type matters, for overload selection.
const json::Binding<WeightedConfig>& jsonBinding(const WeightedConfig*) {
  using C = WeightedConfig;
  // Built once, on the first call, and thread-safe as a local static, so the returned reference
  // stays valid. A new struct member needs an entry here too.
  static const auto binding = json::Binding<C>("recommend.WeightedConfig")
                                  .field("MinimumEvidence", &C::MinimumEvidence, "int")
                                  .field("ExplorationRate", &C::ExplorationRate)
                                  .field("MaxPrimaryGenre", &C::MaxPrimaryGenre, "int")
                                  .field("MaxLeadPerson", &C::MaxLeadPerson, "int")
                                  .field("NewReleaseDays", &C::NewReleaseDays, "int")
                                  .field("ImpressionFloor", &C::ImpressionFloor, "int")
                                  .field("ImpressionPenalty", &C::ImpressionPenalty)
                                  .field("IgnoredPenalty", &C::IgnoredPenalty)
                                  .field("CompletionWeight", &C::CompletionWeight)
                                  .field("AbandonmentWeight", &C::AbandonmentWeight)
                                  .field("RecencyHalfLifeDays", &C::RecencyHalfLifeDays)
                                  .field("CommunityPriorWeight", &C::CommunityPriorWeight)
                                  .field("HouseholdPriorWeight", &C::HouseholdPriorWeight)
                                  .field("CompatibilityWeight", &C::CompatibilityWeight)
                                  .field("ContextWeight", &C::ContextWeight)
                                  .field("RuntimeContextWeight", &C::RuntimeContextWeight)
                                  .field("ExplicitPositiveBoost", &C::ExplicitPositiveBoost)
                                  .field("ExplicitNegativeScore", &C::ExplicitNegativeScore);
  return binding;
}

WeightedConfig OverlayWeightedConfig(std::string_view overrides) {
  // Defaults must be in place before decoding: {"MaxLeadPerson": 4} changes that cap from 2 to 4
  // and leaves MinimumEvidence at 2.
  WeightedConfig cfg = DefaultWeightedConfig();
  // Decoding goes on past a field it cannot set; what it reports is of no use to anyone here.
  (void)json::unmarshal(overrides, cfg);
  // Ranges are not checked here, so a MinimumEvidence of 0 is returned as 0.
  return cfg;
}

}  // namespace halvo::recommend
