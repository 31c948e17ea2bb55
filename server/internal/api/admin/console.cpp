// The console front end: every /admin/ path that is not the API is the admin UI service's,
// forwarded for a browser that signed in with the admin token (the halvo_admin cookie) and holds
// a valid installer session. The gateway adds only its guard, its anti-indexing headers and its
// own page for when the service does not answer.
#include <chrono>
#include <string_view>

#include "api/admin/admin_area.h"
#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/respond.h"
#include "api/router.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/http/cookie.h"
#include "platform/http/reverse_proxy.h"

namespace halvo::api {

// The console-unavailable page, compiled in from console_unavailable.html (720 bytes).
extern const std::string_view kConsoleUnavailablePage;

namespace {

// How long the admin UI service may take to start its answer.
constexpr auto kAdminUIHeaderTimeout = std::chrono::seconds(20);

void writeConsoleUnavailable(ResponseWriter& w, int status) {
  w.header().set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  (void)w.write(kConsoleUnavailablePage);
}

// A page of the console, as opposed to one of its files (a script, a style sheet): the last
// segment of the path has no ".".
bool isAdminDocumentRequest(const Request& req) {
  const std::string& path = req.path();
  return path.substr(path.rfind('/') + 1).find('.') == std::string::npos;
}

// The gateway's own credentials never reach the admin UI service.
void stripGatewayCredentials(platform::http::Header& h) {
  h.del("Authorization");
  if (!h.has("Cookie")) return;
  std::string kept;
  for (const auto& c : platform::http::readCookies(h)) {
    if (c.name == install::kInstallerCookie || c.name == install::kAdminCookie) continue;
    if (!kept.empty()) kept += "; ";
    kept += c.name + "=" + (c.quoted ? "\"" + c.value + "\"" : c.value);
  }
  h.del("Cookie");
  if (!kept.empty()) h.set("Cookie", std::move(kept));
}

}  // namespace

AdminArea::~AdminArea() = default;

platform::http::ReverseProxy* AdminArea::adminUI() {
  std::call_once(adminUIOnce_, [this] {
    const std::string address(platform::trimSpace(cfg_.AdminUIURL));
    if (address.empty()) return;
    platform::http::ReverseProxyOptions opts;
    opts.client.timeout = std::chrono::milliseconds::zero();
    opts.client.responseHeaderTimeout = kAdminUIHeaderTimeout;
    opts.client.maxIdleConnsPerHost = 4;
    opts.client.maxBodyBytes = SIZE_MAX;
    opts.maxRequestBody = kConsoleUploadLimit;
    opts.rewrite = stripGatewayCredentials;
    opts.onError = [this](ResponseWriter& w, Request& req, const platform::Error& err) {
      const logging::Logger log = gateway_.loggerFor(req.ctx());
      // A browser that gave up its own upload (or hung up while the service answered) left
      // nobody to tell, and the service is not at fault.
      if (clientGaveUp(req.ctx(), err)) {
        log.debug("abandoned before the answer", {{"path", req.path()}, {"error", err}});
        if (!w.wroteHeader()) writeError(w, 499, "the request was abandoned");
        return;
      }
      log.error("admin console unreachable", {{"path", req.path()}, {"error", err}});
      if (!w.wroteHeader()) writeConsoleUnavailable(w, 502);
    };
    auto proxy = platform::http::ReverseProxy::singleHost(address, std::move(opts));
    if (!proxy) {
      log_.error("admin console address is not a URL", {{"url", address}});
      return;
    }
    adminUIProxy_ = std::move(*proxy);
  });
  return adminUIProxy_.get();
}

bool AdminArea::judgeConsole(ResponseWriter& w, Request& req) {
  if (cfg_.AdminToken.empty() || adminUI() == nullptr) {
    handleAdminConsole(w, req);
    return false;
  }
  auto console = install_.consoleSession(req);
  if (!console) {
    sessionLookupFailed(w, req, console.error());
    return false;
  }
  if (*console) {
    if (!gateway_.letIn(w, req, consoleHolder(**console), platform::http::Trust::Trusted))
      return false;
    // For the handler, which renews it: the store is asked once per request.
    req.setAdmission(std::move(**console));
    return true;
  }
  install_.renderAccessLogin(w, req, "", 200, req.path());
  return false;
}

void AdminArea::handleAdminConsole(ResponseWriter& w, Request& req) {
  if (cfg_.AdminToken.empty()) {
    notFound(w);
    return;
  }
  platform::http::ReverseProxy* proxy = adminUI();
  if (proxy == nullptr) {
    writeConsoleUnavailable(w, 503);
    return;
  }
  // The session its judge found, when it judged: renewed on this answer.
  auto console = consoleSessionOf(req);
  if (!console) return sessionLookupFailed(w, req, console.error());
  if (*console) {
    // The console cookie lives as long as its session: renewing the session re-issues it.
    install_.renewAdminSession(w, req, **console);
    install::preventDiscovery(w);
    if (isAdminDocumentRequest(req)) w.header().set("Cache-Control", "no-store");
    proxy->serve(w, req);
    return;
  }
  install_.renderAccessLogin(w, req, "", 200, req.path());
}

}  // namespace halvo::api
