// The admin router: every request under /admin/ lands here, whatever its method. Its API
// endpoints sit behind the admin guard; with no admin token configured the whole admin side
// answers the plain 404, so it cannot be told apart from a path that does not exist.
//
// Only the bearer credential is accepted for now: the console's cookie needs the installer
// session, which does not exist yet, so a request without a bearer token is refused. The
// console front end does not exist yet either; its paths answer the plain 404.
#include <memory>
#include <string_view>

#include "api/api.h"
#include "api/respond.h"
#include "api/router.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"

namespace halvo::api {

namespace {

// The token an Authorization header presents: trimmed, one leading "Bearer " (exact case)
// removed, trimmed again. A header without the prefix is taken whole, so the bare token works.
std::string_view presentedAdminToken(const Request& req) {
  std::string_view v = platform::trimSpace(req.header().get("Authorization"));
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return platform::trimSpace(v);
}

}  // namespace

Handler Server::adminAuth(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    if (cfg_.AdminToken.empty()) {
      notFound(w);
      return;
    }
    const std::string_view presented = presentedAdminToken(req);
    // An empty presented token would fall to the console cookie, which needs the installer
    // session; without one the request is refused like a wrong token.
    if (presented.empty() || !platform::constantTimeEqual(presented, cfg_.AdminToken)) {
      writeError(w, 401, "invalid admin token");
      return;
    }
    next(w, req);
  };
}

Handler Server::adminRoutes() {
  auto admin = std::make_shared<Router>();
  const auto guarded = [this](void (Server::*h)(ResponseWriter&, Request&)) -> Handler {
    return adminAuth([this, h](ResponseWriter& w, Request& r) { (this->*h)(w, r); });
  };

  admin->handle("GET /admin/api/hero/search", guarded(&Server::notImplemented));
  admin->handle("POST /admin/api/hero-policy", guarded(&Server::notImplemented));
  admin->handle("POST /admin/api/features", guarded(&Server::handleAdminFeaturePolicy));

  // Anything else under the API prefix, whatever the method: a JSON 404 (a registered path
  // asked for with another method lands here too, never on a 405).
  admin->handle("/admin/api/", [this](ResponseWriter& w, Request&) {
    if (cfg_.AdminToken.empty()) {
      notFound(w);
      return;
    }
    writeError(w, 404, "no such admin route");
  });
  // The console front end is not served by this gateway yet.
  admin->handle("/admin/", [](ResponseWriter& w, Request&) { notFound(w); });

  return [admin](ResponseWriter& w, Request& r) { admin->serve(w, r); };
}

}  // namespace halvo::api
