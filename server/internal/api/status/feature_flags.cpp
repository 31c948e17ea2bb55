// GET /v1/features (the flags judged for the television's protocol and capabilities) and
// POST /admin/api/features (the console's changes to the stored policy).
#include "api/features.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "api/status/status_area.h"
#include "api/update.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

constexpr std::string_view kRevisionConflict =
    "feature flags changed in another admin session; refresh before saving";

struct FeaturePolicyRequest {
  std::string Action;
  std::int64_t ExpectedRevision = 0;
  std::optional<std::map<std::string, bool>> Overrides;
};

// The binding is built once, on first use, and shared by later requests.
const json::Binding<FeaturePolicyRequest>& jsonBinding(const FeaturePolicyRequest*) {
  static const auto b = json::Binding<FeaturePolicyRequest>("api.featurePolicyRequest")
                            .field("action", &FeaturePolicyRequest::Action)
                            .field("expectedRevision", &FeaturePolicyRequest::ExpectedRevision)
                            .field("overrides", &FeaturePolicyRequest::Overrides);
  return b;
}

}  // namespace

void StatusArea::handleFeatures(ResponseWriter& w, Request& req, store::Session) {
  const std::vector<std::string> caps = clientCapabilities(req);
  writeJSON(
      w, 200,
      featurePayload(features_.currentFeaturePolicy(req.ctx()), clientProtocolNumber(req), &caps));
}

// Turns one console action into a complete next policy and stores it against the revision the
// console last saw. A refused action returns before the write, so the stored policy stays as it
// was.
void StatusArea::handleAdminFeaturePolicy(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  FeaturePolicyRequest body;
  auto doc = readJSONBody(req);
  // Unknown members are refused, so a misspelt "overrides" gives 400 instead of a save that clears
  // the flags.
  if (!doc || !json::decode(doc->root(), body, {.disallowUnknownFields = true})) {
    writeError(w, 400, "malformed request body");
    return;
  }

  const store::FeaturePolicy current = features_.currentFeaturePolicy(ctx);
  // Only spares a write: the store checks the revision again inside its transaction.
  if (body.ExpectedRevision != current.Revision) {
    writeError(w, 409, kRevisionConflict);
    return;
  }

  store::FeaturePolicy next;
  // Starting from the current policy lets an action change one part and keep the other: "save"
  // leaves safe mode alone, and the safe-mode actions leave the overrides alone.
  next.Overrides = current.Overrides;
  next.SafeMode = current.SafeMode;
  const std::string_view action = platform::trimSpace(body.Action);
  if (action == "save") {
    // The map replaces the stored one and is not merged: with a and b stored, saving only a drops
    // b. Leaving "overrides" out clears them all.
    next.Overrides = body.Overrides.value_or(std::map<std::string, bool>{});
    // One unknown key refuses the whole save.
    for (const auto& [key, on] : next.Overrides) {
      if (knownFeature(key) == nullptr) {
        writeError(w, 400, "unknown feature flag: " + key);
        return;
      }
    }
  } else if (action == "reset") {
    next.Overrides.clear();
    next.SafeMode = false;
  } else if (action == "rollback") {
    if (!current.Previous) {
      writeError(w, 409, "there is no previous feature revision to restore");
      return;
    }
    // Restores both parts through the same revision-checked write as the other actions.
    next.Overrides = current.Previous->Overrides;
    next.SafeMode = current.Previous->SafeMode;
  } else if (action == "safe-mode") {
    next.SafeMode = true;
  } else if (action == "leave-safe-mode") {
    next.SafeMode = false;
  } else {
    writeError(w, 400, "unknown feature policy action");
    return;
  }

  auto stored = store_->SetFeaturePolicy(gateway_.storeCall(ctx), next, body.ExpectedRevision);
  if (!stored) {
    // Two consoles that both read revision 7 can both pass the earlier check; the one whose write
    // the store refuses gets the same 409 here.
    if (stored.error().is(store::ErrFeaturePolicyConflict)) {
      writeError(w, 409, kRevisionConflict);
      return;
    }
    gateway_.loggerFor(ctx).error("feature policy write failed", {{"error", stored.error()}});
    writeError(w, 500, "could not save feature flags");
    return;
  }
  gateway_.loggerFor(ctx).info(
      "feature policy changed",
      {{"action", body.Action},
       {"revision", stored->Revision},
       {"safe_mode", stored->SafeMode},
       {"overrides", static_cast<std::int64_t>(stored->Overrides.size())}});
  // Answers with the policy as stored, whose revision the console needs for its next change,
  // judged for the server's own protocol rather than the caller's.
  writeJSON(w, 200, featurePayload(*stored, kServerProtocol, nullptr));
}

}  // namespace halvo::api
