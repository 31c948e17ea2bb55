/*
 * Reads the version and protocol an app announces in its headers and decides whether it may go on.
 * Loading puts the stored policy into a cache; each gated request takes a copy, raises its minimum
 * to the floor in force and has appupdate::Decide judge the app's version. An app due to be
 * retired is answered 426 with that decision, and the wrapped handler does not run. The protocol
 * check stands apart: it yields a verdict and a sentence, and blocks nothing here.
 */
#include "api/update.h"

#include <fmt/format.h>

#include <mutex>

#include "api/gateway.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {

using platform::trimSpace;

// The inner trim keeps leading blanks from using up the 64 bytes; the outer one drops a blank that
// the cut may leave at the end.
std::string clientVersion(const platform::http::Request& req) {
  return std::string(
      trimSpace(boundedText(trimSpace(req.header().get("X-Halvo-Version")), kMaxClientText)));
}

std::string clientProtocol(const platform::http::Request& req) {
  return std::string(
      trimSpace(boundedText(trimSpace(req.header().get("X-Halvo-Protocol")), kMaxClientText)));
}

std::int64_t clientProtocolNumber(const platform::http::Request& req) {
  auto n = platform::parseInt64(clientProtocol(req));
  return n ? *n : 0;
}

Compatibility compatibilityFor(const platform::http::Request& req) {
  const std::string protocol = clientProtocol(req);
  if (auto n = platform::parseInt64(protocol); n && *n == kServerProtocol) return {true, ""};
  if (protocol.empty()) {
    return {false,
            "This Halvo app is too old to verify compatibility with the server. Update the app."};
  }
  return {false, fmt::format("Halvo app/server mismatch: app protocol {}, server protocol {}. "
                             "Update the app or server.",
                             protocol, kServerProtocol)};
}

std::string destructiveUpdateFloor(const appupdate::Policy& policy) {
  const std::string_view floor = trimSpace(policy.RetireBelowVersion);
  if (!policy.Enabled || trimSpace(policy.DownloadURL).empty() || floor.empty()) return "";
  // A floor above the latest version is not in force, as the update on offer could not lift an app
  // over it: latest 2.0 with floor 2.1 gives "".
  if (appupdate::CompareVersions(policy.LatestVersion, floor) < 0) return "";
  return std::string(floor);
}

appupdate::Policy effectiveUpdatePolicy(appupdate::Policy policy) {
  const std::string floor = destructiveUpdateFloor(policy);
  if (floor.empty()) return policy;
  if (trimSpace(policy.MinimumVersion).empty() ||
      appupdate::CompareVersions(policy.MinimumVersion, floor) < 0)
    policy.MinimumVersion = floor;
  return policy;
}

// A mandatory decision alone is not enough: with minimum 1.5 and floor 1.2, an app at 1.3 is not
// retired.
bool mustRetireForUpdate(const appupdate::Decision& decision, std::string_view appVersion,
                         std::string_view floor) {
  return decision.Status == appupdate::kStatusMandatory && !decision.DownloadURL.empty() &&
         !trimSpace(floor).empty() && appupdate::CompareVersions(appVersion, floor) < 0;
}

// --- the policy cache ---------------------------------------------------------------------------

Status Gateway::LoadUpdatePolicy(const Context& ctx) {
  auto policy = store_->UpdatePolicy(ctx);
  if (!policy) return platform::Fail(policy.error());
  // Reached only after a successful read, so a failed one leaves the previous policy in use.
  updatePolicy_.set(std::move(*policy));
  return platform::Ok();
}

void Gateway::WatchUpdatePolicy(const Context& ctx, platform::Duration interval) {
  runEvery(ctx, interval, [&] {
    // A load that fails once the context has ended is part of stopping and is not logged.
    if (auto st = LoadUpdatePolicy(ctx); !st && !ctx.done())
      log_.warn("update policy refresh failed", {{"error", st.error()}});
  });
}

// --- the gate -----------------------------------------------------------------------------------

Gateway::GateResult Gateway::updateGate(const Request& req) const {
  // The decision and the floor both come from this one copy, so a reload in between cannot mix two
  // policies.
  const appupdate::Policy policy = updatePolicy_.get();
  const std::string version = clientVersion(req);
  GateResult gate;
  gate.decision = appupdate::Decide(effectiveUpdatePolicy(policy), version);
  gate.floor = destructiveUpdateFloor(policy);
  gate.retire = mustRetireForUpdate(gate.decision, version, gate.floor);
  return gate;
}

appupdate::Decision Gateway::updateDecision(const Request& req) const {
  return appupdate::Decide(effectiveUpdatePolicy(updatePolicy_.get()), clientVersion(req));
}

Handler Gateway::requireSupportedClient(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    const GateResult gate = updateGate(req);
    if (gate.retire) {
      w.header().set("X-Halvo-Update-Required", headerSafe(gate.decision.Version));
      writeJSON(w, 426, gate.decision);
      return;
    }
    next(w, req);
  };
}

}  // namespace halvo::api
