// The admin router: every request under /admin/ lands here, whatever its method. Its API
// endpoints sit behind the admin guard; with no admin token configured the whole admin side
// answers the plain 404, so it cannot be told apart from a path that does not exist. The
// release upload is the exception: it answers to the release publish token alone.
#include <memory>
#include <string_view>

#include "api/admin/admin_area.h"
#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/router.h"
#include "platform/core/text.h"
#include "platform/http/cookie.h"
#include "platform/http/reverse_proxy.h"

namespace halvo::api {

namespace {

// The token an Authorization header presents to the admin guard: trimmed, one leading
// "Bearer " (exact case) removed, trimmed again. A header without the prefix is taken whole,
// so the bare token works; the scheme alone ("Bearer" and spaces) presents nothing.
std::string_view presentedAdminToken(const Request& req) {
  std::string_view v = platform::trimSpace(req.header().get("Authorization"));
  if (v == "Bearer") return {};
  if (v.starts_with("Bearer ")) v.remove_prefix(7);
  return platform::trimSpace(v);
}

// An operator's own action: anything but a GET, or a GET the console marks as one. Background
// polling is not, so an unattended console lets its session run out.
bool operatorPresent(const Request& req) {
  if (req.method() != "GET") return true;
  return platform::trimSpace(req.header().get("X-Halvo-Admin-Active")) == "1";
}

}  // namespace

AdminArea::AdminArea(Gateway& gateway, InstallArea& install)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      log_(gateway.log()),
      install_(install),
      adminTokens_(install.adminTokens()) {}

Status AdminArea::LoadProvenSources(const Context& ctx) { return adminTokens_.loadProven(ctx); }

bool AdminArea::adminTokenLetsIn(ResponseWriter& w, const Request& req,
                                 std::string_view presented) {
  // A token that came along decides alone: the cookie cannot rescue a wrong one.
  return tokenLetsIn(adminTokens_, gateway_, w, req, presented, cfg_.AdminToken,
                     "invalid admin token");
}

Handler AdminArea::adminAuth(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    if (cfg_.AdminToken.empty()) {
      notFound(w);
      return;
    }
    const std::string_view presented = presentedAdminToken(req);
    if (!presented.empty()) {
      // Every admin route has judgeAdmin for its judge on the header: a request it let in
      // presented the right token there.
      if (req.letInOnHeader() ||
          (adminTokenLetsIn(w, req, presented) &&
           gateway_.letIn(w, req, "admin token", platform::http::Trust::Trusted)))
        next(w, req);
      return;
    }
    // The session the judge found on the header, if it judged: renewed here, on the answer
    // the operator gets.
    const auto console = consoleLetsIn(w, req);
    if (!console) return;
    if (!req.letInOnHeader() &&
        !gateway_.letIn(w, req, consoleHolder(*console), platform::http::Trust::Trusted))
      return;
    if (operatorPresent(req)) install_.renewAdminSession(w, req, *console);
    // The operator's console: her address keeps room for her token in a full table too.
    adminTokens_.proved(gateway_.clientIP(req));
    next(w, req);
  };
}

bool AdminArea::judgeAdmin(ResponseWriter& w, Request& req) {
  if (cfg_.AdminToken.empty()) {
    notFound(w);
    return false;
  }
  const std::string_view presented = presentedAdminToken(req);
  if (!presented.empty()) {
    return adminTokenLetsIn(w, req, presented) &&
           gateway_.letIn(w, req, "admin token", platform::http::Trust::Trusted);
  }
  auto console = consoleLetsIn(w, req);
  if (!console || !gateway_.letIn(w, req, consoleHolder(*console), platform::http::Trust::Trusted))
    return false;
  // For the handler, which renews it: the store is asked once per request.
  req.setAdmission(std::move(*console));
  return true;
}

std::optional<InstallArea::BrowserSession> AdminArea::consoleLetsIn(ResponseWriter& w,
                                                                    const Request& req) {
  auto console = consoleSessionOf(req);
  if (!console) {
    sessionLookupFailed(w, req, console.error());
    return std::nullopt;
  }
  if (!*console) writeError(w, 401, "invalid admin token");
  return std::move(*console);
}

Result<std::optional<InstallArea::BrowserSession>> AdminArea::consoleSessionOf(
    const Request& req) const {
  if (req.letInOnHeader()) {
    if (const auto* found = std::any_cast<InstallArea::BrowserSession>(&req.admission()))
      return std::optional(*found);
  }
  return install_.consoleSession(req);
}

void AdminArea::sessionLookupFailed(ResponseWriter& w, const Request& req,
                                    const platform::Error& err) const {
  gateway_.loggerFor(req.ctx()).error("console session check failed", {{"error", err}});
  writeError(w, 500, "session lookup failed");
}

void AdminArea::handleAdminLogout(ResponseWriter& w, Request& req) {
  if (cfg_.AdminToken.empty()) {
    notFound(w);
    return;
  }
  // A copy of the cookies kept elsewhere must not outlive the sign-out either.
  install_.endInstallerSession(req);
  install::setInstallerCookie(w, cfg_.PublicURL, "", -1);
  install::setAdminCookie(w, req, "", -1);
  redirect(w, 303, "/admin/");
}

void AdminArea::routes(RouteTable& r) {
  using S = AdminArea;
  r.guardAdmin([this](Handler next) { return adminAuth(std::move(next)); },
               RouteTable::bind(*this, &S::judgeAdmin));
  // Neither answer depends on a body: both are given on the header.
  Handler logout = RouteTable::bind(*this, &S::handleAdminLogout);
  r.adminOpen("POST /admin/logout", logout, RouteTable::answerOnHeader(logout));

  // Anything else under the API prefix, whatever the method: a JSON 404 (a registered path
  // asked for with another method lands here too, never on a 405).
  Handler noRoute = [this](ResponseWriter& w, Request&) {
    if (cfg_.AdminToken.empty()) {
      notFound(w);
      return;
    }
    writeError(w, 404, "no such admin route");
  };
  r.adminOpen("/admin/api/", noRoute, RouteTable::answerOnHeader(noRoute));
  // The console's own uploads are passed on to its service as they come.
  r.adminOpen("/admin/", RouteTable::bind(*this, &S::handleAdminConsole),
              RouteTable::bind(*this, &S::judgeConsole),
              RouteBody::streamed(kConsoleUploadLimit, RouteBody::OverLimit::Refused));
}

}  // namespace halvo::api
