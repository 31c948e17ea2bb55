// Feature flags: the fixed catalogue of switches built into the gateway, how the operator's
// stored feature policy turns them on and off, and how a flag is judged for the server itself
// and for one television (its protocol and announced capabilities).
//
// The policy is read from the store on every use (FeatureSwitches), so a change saved in the
// console takes effect on the next request of any kind. FeatureSwitches is shared by every area
// that tests a flag; the flags' endpoints are the status area's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "store/settings.h"

namespace halvo::store {
class Store;
}

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

class Gateway;

// One catalogue entry. JSON members in this order: "key", "name", "description", "area",
// "defaultEnabled", "minimumProtocol", "capability", "recovery".
struct FeatureDefinition {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Area;
  bool DefaultEnabled = false;
  std::int64_t MinimumProtocol = 0;
  std::string Capability;  // the client capability the flag needs
  std::string Recovery;    // what happens after a change, for the operator
};

// One flag as reported: the definition's members followed by "enabled", "source" ("default",
// "override", "safe_mode", "incompatible_client" or "missing_capability") and "compatible".
struct EvaluatedFeature {
  FeatureDefinition Definition;
  bool Enabled = false;
  std::string Source;
  bool Compatible = false;
};

// The flags and the policy state around them (GET /v1/features, the console's answer).
// JSON members in this order: "schemaVersion" (1), "revision", "safeMode", "updatedAt" (the
// zero time until the first change), "canRollback", "features" (catalogue order).
struct FeatureResponse {
  std::int64_t SchemaVersion = 1;
  std::int64_t Revision = 0;
  bool SafeMode = false;
  platform::Time UpdatedAt;
  bool CanRollback = false;
  std::vector<EvaluatedFeature> Features;
};

platform::Status writeJSON(platform::json::Writer& w, const FeatureResponse& response);

// The 13 flags, in their fixed order.
const std::vector<FeatureDefinition>& featureCatalogue();

// The entry with exactly this key, or null.
const FeatureDefinition* knownFeature(std::string_view key);

// One flag under the policy for a client speaking `protocol`: the override (else the default),
// off in safe mode, off for a protocol below the flag's minimum. Capabilities play no part.
EvaluatedFeature evaluateFeature(const store::FeaturePolicy& policy, const FeatureDefinition& def,
                                 std::int64_t protocol);

// Every flag evaluated. With a capability list (even an empty one), a flag whose capability is
// not in it (exact match) is off, incompatible and "missing_capability", whatever else applied;
// without one (null) no capability filter applies.
FeatureResponse featurePayload(const store::FeaturePolicy& policy, std::int64_t protocol,
                               const std::vector<std::string>* capabilities);

// Each catalogue key with its "enabled" value in a client's view (always capability-filtered,
// so a client announcing no capabilities sees every flag off).
std::map<std::string, bool> featureMap(const store::FeaturePolicy& policy, std::int64_t protocol,
                                       const std::vector<std::string>& capabilities);

// The feature policy read once and judged for the server itself (its protocol, no client
// capabilities), as featureEnabled judges one flag. A handler that tests several flags reads
// the policy once instead of once per flag.
struct ServerFeatures {
  store::FeaturePolicy Policy;

  // False for a key outside the catalogue.
  bool enabled(std::string_view key) const;
};

// The switches as the gateway's own code tests them. Read-only; safe from any thread.
class FeatureSwitches {
 public:
  FeatureSwitches(Gateway& gateway, store::Store* store);

  // The stored feature policy; the default policy without a store or after a failed read
  // (WARN "feature policy unavailable; using safe defaults").
  store::FeaturePolicy currentFeaturePolicy(const platform::Context& ctx) const;
  // The server's own test of a flag: false for an unknown key; else the stored policy judged
  // for the server's protocol, without capabilities.
  bool featureEnabled(const platform::Context& ctx, std::string_view key) const;
  // The feature policy read once (the default after a failed read, as featureEnabled has it).
  ServerFeatures serverFeatures(const platform::Context& ctx) const;

 private:
  Gateway& gateway_;
  store::Store* store_;
};

}  // namespace halvo::api
