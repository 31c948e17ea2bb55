// Who may make media requests: the operator's allow-list and the test every request endpoint
// and the service status make.
#include <set>

#include "api/requests/requests_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace {

// Keeps the list of viewers who may make media requests and turns it into a yes, a no or a "cannot
// tell" for each call. The admin handler checks a submitted list against the known users and
// stores it whole. requestAccess reads that stored list afresh, so a change applies from the next
// call without a restart. admit turns its result into an HTTP answer for the request handlers,
// while requestAllowed reduces it to a plain boolean.
constexpr std::uint64_t kPolicyBodyLimit = 16 * 1024;

// A body without the field leaves the list empty, so "{}" is accepted and withdraws access from
// everyone.
struct PolicyRequest {
  std::vector<std::string> AllowedUserIDs;
};

const platform::json::Binding<PolicyRequest>& jsonBinding(const PolicyRequest*) {
  static const auto b = platform::json::Binding<PolicyRequest>("api.requestPolicyRequest")
                            .field("allowedUserIds", &PolicyRequest::AllowedUserIDs);
  return b;
}

}  // namespace

RequestsArea::RequestsArea(Gateway& gateway, store::Store* store, const sonarr::Client* sonarr,
                   const radarr::Client* radarr, ShowsArea& shows)
    : gateway_(gateway), store_(store), sonarr_(sonarr), radarr_(radarr), shows_(shows) {}

// The device routes supply a session but do not consult the allow-list. A handler has to call
// admit itself before doing any work.
void RequestsArea::routes(RouteTable& table) {
  table.admin("POST /admin/api/request-policy", *this, &RequestsArea::handleAdminRequestPolicy,
              RouteBody::upTo(kPolicyBodyLimit));
  table.device("GET /v1/requests/lookup", *this, &RequestsArea::handleRequestLookup);
  table.device("GET /v1/requests", *this, &RequestsArea::handleMyRequests);
  table.device("POST /v1/requests", *this, &RequestsArea::handleRequest,
               RouteBody::upTo(kRequestBodyLimit));
  table.device("DELETE /v1/requests/{mediaType}/{foreignId}", *this,
               &RequestsArea::handleDeleteRequest);
}

RequestAccess RequestsArea::requestAccess(const Request& req, const store::Session& session) const {
  // Comes before the policy read: it guards the null store, and without a service even a listed
  // viewer is refused.
  if (store_ == nullptr || (sonarr_ == nullptr && radarr_ == nullptr)) return RequestAccess::kRefused;
  auto policy = store_->RequestPolicy(gateway_.storeCall(req.ctx()));
  if (!policy) {
    gateway_.loggerFor(req.ctx()).error("request policy read failed", {{"error", policy.error()}});
    return RequestAccess::kUnknown;
  }
  return policy->Allows(session.EmbyUserID) ? RequestAccess::kAllowed : RequestAccess::kRefused;
}

bool RequestsArea::requestAllowed(const Request& req, const store::Session& session) const {
  // An unreadable policy counts as not allowed here, since a boolean has no room for the third
  // result.
  return requestAccess(req, session) == RequestAccess::kAllowed;
}

// On false the answer has already been written, so the caller must return without writing another.
bool RequestsArea::admit(ResponseWriter& w, const Request& req, const store::Session& session) const {
  switch (requestAccess(req, session)) {
    case RequestAccess::kAllowed:
      return true;
    case RequestAccess::kRefused:
      writeError(w, 403, "media requests are not enabled for this user");
      return false;
    case RequestAccess::kUnknown:
      // Not a refusal: the television would hide the feature for a passing database fault.
      writeError(w, 500, "could not read request access");
      return false;
  }
  return false;
}

void RequestsArea::handleAdminRequestPolicy(ResponseWriter& w, Request& req) {
  PolicyRequest body;
  auto doc = readJSONBody(req);
  // A body over the route's limit fails in the read and gets the same 400 as broken JSON. The
  // order matters: doc is only dereferenced once it is known to hold a document.
  if (!doc || !platform::json::decode(doc->root(), body)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  if (store_ == nullptr) {
    writeError(w, 500, "could not validate users");
    return;
  }
  auto known = store_->KnownUsers(gateway_.storeCall(req.ctx()));
  if (!known) {
    gateway_.loggerFor(req.ctx()).error("known users read failed", {{"error", known.error()}});
    writeError(w, 500, "could not validate users");
    return;
  }
  std::set<std::string> knownIDs;
  for (const auto& u : *known) knownIDs.insert(u.ID);

  store::RequestPolicy policy;
  // Drops repeats while the policy keeps the order given: "u-1", " u-1 ", "" and "u-2" become u-1
  // and u-2.
  std::set<std::string> taken;
  for (const std::string& given : body.AllowedUserIDs) {
    std::string id(platform::trimSpace(given));
    if (id.empty() || taken.contains(id)) continue;
    // One unknown id rejects the whole list. Nothing has been stored at this point, so the
    // previous policy stays in force.
    if (!knownIDs.contains(id)) {
      writeError(w, 400, "unknown Emby user");
      return;
    }
    // Must precede the move below, which gives the string's contents away.
    taken.insert(id);
    policy.AllowedUserIDs.push_back(std::move(id));
  }
  // The answer repeats the time the store stamps on the stored copy.
  policy.UpdatedAt = gateway_.now().utc();
  if (auto st = store_->SetRequestPolicy(gateway_.storeCall(req.ctx()), policy); !st) {
    gateway_.loggerFor(req.ctx()).error("request policy write failed", {{"error", st.error()}});
    writeError(w, 500, "could not save request access");
    return;
  }
  // Logs how many viewers are allowed, not which ones.
  gateway_.loggerFor(req.ctx())
      .info("media request access changed",
            {{"users", static_cast<std::int64_t>(policy.AllowedUserIDs.size())}});
  writeJSON(w, 200, policy);
}

}  // namespace halvo::api
