// The operator's side under /admin/: the admin guard every admin endpoint stands behind (the
// admin token, or the console browser's cookie with its installer session), sign-out, the
// catch-all answers of the admin API, and the console front end proxied to the admin UI
// service. The admin endpoints themselves are the areas' own (RouteTable::admin).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/credential_throttle.h"
#include "api/gateway.h"
#include "api/install/install_area.h"
#include "platform/core/crypto.h"

namespace halvo::platform::http {
class ReverseProxy;
}

namespace halvo::api {

// The most of a body the console's own uploads pass on to its service (32 MiB).
inline constexpr std::uint64_t kConsoleUploadLimit = std::uint64_t{32} << 20;

class RouteTable;

class AdminArea {
 public:
  // The admin token's count of guesses is the install area's (InstallArea::adminTokens): the
  // console's sign-in takes the same token.
  AdminArea(Gateway& gateway, InstallArea& install);
  ~AdminArea();
  AdminArea(const AdminArea&) = delete;
  AdminArea& operator=(const AdminArea&) = delete;

  // --- admin router and console (admin/admin_router.cpp, admin/console.cpp)
  // ------------------------

  // Every request under /admin/ (any method, the full path) lands on the admin router: the
  // admin API's endpoints (each area's, registered with RouteTable::admin) behind adminAuth, the
  // release upload behind its own token (the install area's), 404 {"error":"no such admin
  // route"} for anything else under /admin/api/, POST /admin/logout, and the console front end
  // for every other path. With no admin token configured, every path but the release upload
  // answers the plain 404.
  void routes(RouteTable& r);
  // The admin guard around one endpoint: the plain 404 without a configured admin token. A
  // token in the Authorization header (trimmed, one "Bearer " removed, trimmed again) must
  // equal the admin token (constant time); without one, the halvo_admin cookie must hold the
  // admin cookie value bound to the request's valid installer session, which is then renewed
  // when the operator is present. Otherwise 401 "invalid admin token". After 10 wrong tokens
  // from one address within a minute, 429 "too many attempts" with Retry-After for the rest of
  // it (the cookie path, a browser whose session ran out, is not counted). An address that
  // presented the right token, or passed with the cookie, keeps its room when a flood fills the
  // throttle's table (credential_throttle.h), at every gateway on the store, after a restart too.
  // The wrong tokens counted are those of this guard and of the console's sign-in together.
  // A request judgeAdmin let in on its header is not judged on its token again.
  Handler adminAuth(Handler next);
  // The guard's judge of a request on its header (every admin route's): the same answers, the
  // session not renewed (adminAuth renews the one it found on the answer). True lets the
  // request in.
  bool judgeAdmin(ResponseWriter& w, Request& req);
  // Reads the addresses that proved the admin credential at any gateway on the store
  // (CredentialThrottle::loadProven): start-up calls it before serving, then once a minute. The
  // store's error.
  Status LoadProvenSources(const Context& ctx);
  // POST /admin/logout: expires both console cookies and redirects (303) to /admin/.
  void handleAdminLogout(ResponseWriter& w, Request& req);
  // Every other path under /admin/: forwarded to the admin UI service for a signed-in console
  // browser; the sign-in page otherwise; 503 (no address) or 502 (service failing) with the
  // console-unavailable page.
  void handleAdminConsole(ResponseWriter& w, Request& req);
  // Its judge on the header: lets a signed-in console browser in (its body goes on to the
  // service); answers every other request as handleAdminConsole does.
  bool judgeConsole(ResponseWriter& w, Request& req);
  // The reverse proxy to HALVO_ADMIN_UI_URL, built on first use and kept for the life of the
  // process; null when the address is empty or not a URL (the latter logged once at ERROR).
  platform::http::ReverseProxy* adminUI();

 private:
  // Answers a console browser whose session could not be checked (the store could not say
  // whether it was signed out): ERROR line, 500 "session lookup failed".
  void sessionLookupFailed(ResponseWriter& w, const Request& req, const platform::Error& err) const;
  // Judges an admin token the Authorization header presents (counted, then compared): true when
  // it is the admin token; otherwise answered, 401 or 429.
  bool adminTokenLetsIn(ResponseWriter& w, const Request& req, std::string_view presented);
  // The console session of a request that presented no token: none once answered, 500 when the
  // store could not say (sessionLookupFailed), 401 "invalid admin token" without a valid one.
  std::optional<InstallArea::BrowserSession> consoleLetsIn(ResponseWriter& w, const Request& req);
  // Whose share of the engine's memory a console the door let in holds (Request::memoryHolder):
  // its session's, named by the session's id, never by its cookie.
  // Each console session holds a memory share of its own. Its name goes into the engine's
  // notices (the log, the console's history): a fingerprint of the session, never its id.
  static std::string consoleHolder(const InstallArea::BrowserSession& s) {
    return "console session " + platform::sha256Hex(s.id).substr(0, 12);
  }
  // The console session of a request: the one its judge found on the header (judgeAdmin,
  // judgeConsole) when it let the request in, else looked up (InstallArea::consoleSession).
  Result<std::optional<InstallArea::BrowserSession>> consoleSessionOf(const Request& req) const;

  Gateway& gateway_;
  const config::Config& cfg_;
  const logging::Logger& log_;
  InstallArea& install_;
  CredentialThrottle& adminTokens_;
  // The console proxy, built once by adminUI().
  std::once_flag adminUIOnce_;
  std::unique_ptr<platform::http::ReverseProxy> adminUIProxy_;
};

}  // namespace halvo::api
