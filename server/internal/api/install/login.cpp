// The installer's sign-in and sign-out. A sign-in proves once, at Emby, that the person holds a
// household account (and, for the console, the admin token); the Emby sign-in is thrown away at
// once and nothing of the person is kept: the browser's proof is its signed cookie.
#include <fmt/format.h>

#include <optional>
#include <utility>

#include "api/auth/auth_area.h"
#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/respond.h"
#include "api/router.h"
#include "emby/client.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/http/multipart.h"

namespace halvo::api {

namespace {

constexpr std::string_view kInstallerDeviceID = "halvo-web-installer";
// How often the unconfigured sign-in's ERROR line may be said.
constexpr platform::Duration kUnavailableLineEvery = std::chrono::minutes(1);

// The fields of an URL-encoded form body; nothing for another kind of body. Fails on a body
// over the cap or a malformed pair.
platform::Result<platform::http::Values> readForm(Request& req) {
  auto body = req.readAllBody();
  if (!body) return platform::Fail(body.error());
  const std::string_view ct = req.header().get("Content-Type");
  auto mt = platform::http::parseMediaType(ct);
  if (ct.empty() || !mt || mt->type != "application/x-www-form-urlencoded")
    return platform::http::Values{};
  std::optional<platform::Error> bad;
  auto values = platform::http::parseQuery(*body, &bad);
  if (bad) return platform::Fail(*bad);
  return values;
}

// Where a redirect to the cleaned destination points: its path cleaned (a console path stays
// one), bytes outside printable ASCII escaped.
std::string redirectTarget(std::string_view destination) {
  const auto q = destination.find('?');
  std::string target = cleanPath(destination.substr(0, q));
  if (q != std::string_view::npos) target.append(destination.substr(q));
  std::string out;
  for (unsigned char c : target) {
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::optional<std::int64_t> InstallArea::unavailableLineDue() {
  const platform::Time now = gateway_.now();
  std::lock_guard lock(unavailable_.mu);
  ++unavailable_.unsaid;
  if (!unavailable_.saidAt.isZero()) {
    const platform::Duration since = now.sub(unavailable_.saidAt);
    // A clock set back says the line at once rather than holding it until it catches up.
    if (since >= platform::Duration::zero() && since < kUnavailableLineEvery) return std::nullopt;
  }
  unavailable_.saidAt = now;
  return std::exchange(unavailable_.unsaid, 0);
}

void InstallArea::handleInstallLogin(ResponseWriter& w, Request& req) {
  if (installerSecret().empty()) {
    notFound(w);
    return;
  }
  const logging::Logger log = gateway_.loggerFor(req.ctx());
  if (cfg_.SyncAPIKey.empty()) {
    // Nothing can succeed here, so every attempt counts against its address as a failure would:
    // a flood is held off like one at the other doors, and the operator is told once a minute
    // how many were turned away rather than once per post.
    const auto attempt = signIns_.attempt(req.ctx(), gateway_.clientIP(req), "", log);
    if (const auto& refused = attempt.refused()) {
      setRetryAfter(w, *refused);
      renderAccessLogin(w, req, "Too many sign-in attempts. Try again in a minute.", 429,
                        "/install");
      return;
    }
    if (const auto refused = unavailableLineDue()) {
      log.error("installer login unavailable: HALVO_SYNC_API_KEY is not configured",
                {{"refused", *refused}});
    }
    renderAccessLogin(w, req, "Sign-in is temporarily unavailable.", 503, "/install");
    return;
  }
  auto form = readForm(req);
  if (!form) {
    renderAccessLogin(w, req, "Sign-in failed.", 400, "/install");
    return;
  }
  const std::string destination = install::cleanInstallerDestination(form->get("next"));
  const std::string username(platform::trimSpace(form->get("username")));
  const std::string password(form->get("password"));
  if (username.empty() || password.empty()) {
    renderAccessLogin(w, req, "Enter your username and password.", 400, destination);
    return;
  }
  // No account has such a name: it costs nothing (no count, record or line of its own), its
  // refusal tallied with its address's.
  if (username.size() > kMaxUserNameBytes) {
    signIns_.unheard(req.ctx(), gateway_.clientIP(req));
    renderAccessLogin(w, req, "Sign-in failed.", 400, destination);
    return;
  }
  const bool console = install::isConsoleDestination(destination);
  // A console sign-in guesses the admin token as the admin API's callers do: the guesses an
  // address makes at the two are one count.
  std::optional<CredentialThrottle::Attempt> tokenAttempt;
  if (console) {
    tokenAttempt = adminTokens_.attempt(req.ctx(), gateway_.clientIP(req), "", log);
    if (const auto& refused = tokenAttempt->refused()) {
      setRetryAfter(w, *refused);
      renderAccessLogin(w, req, "Too many sign-in attempts. Try again in a minute.", 429,
                        destination);
      return;
    }
  }
  const auto attempt = signIns_.attempt(req.ctx(), gateway_.clientIP(req), username, log);
  if (const auto& refused = attempt.refused()) {
    if (tokenAttempt) adminTokens_.forgive(*tokenAttempt);
    setRetryAfter(w, *refused);
    renderAccessLogin(w, req, "Too many sign-in attempts. Try again in a minute.", 429,
                      destination);
    return;
  }
  std::string deviceName(platform::trimSpace(cfg_.GatewayClientName));
  if (deviceName.empty()) deviceName = "HlvGateway";
  // A refused attempt stays counted by the throttle and goes to the sign-in history, as the
  // television's do.
  const auto refusedAttempt = [&](std::string_view reason) {
    store::LoginEvent record;
    record.Username = username;
    record.DeviceID = std::string(kInstallerDeviceID);
    record.DeviceName = deviceName + " Installer";
    record.Success = false;
    record.Method = "installer";
    record.FailureReason = std::string(reason);
    recordLoginAttempt(gateway_, store_, req, std::move(record));
  };

  if (console) {
    const std::string_view presented = platform::trimSpace(form->get("adminToken"));
    if (cfg_.AdminToken.empty() || !platform::constantTimeEqual(presented, cfg_.AdminToken)) {
      // A wrong token stays counted at both: the console's sign-in and the admin token.
      signIns_.judgedWrong(attempt);
      refusedAttempt("admin token refused");
      renderAccessLogin(w, req, "Sign-in failed.", 401, destination);
      return;
    }
    adminTokens_.signedIn(*tokenAttempt);
  }

  emby::Credentials installer;
  installer.DeviceID = std::string(kInstallerDeviceID);
  installer.DeviceName = deviceName + " Installer";
  installer.Gateway = true;
  auto auth = emby_ == nullptr
                  ? platform::Result<emby::AuthResult>(platform::Fail("emby: no client"))
                  : emby_->Authenticate(req.ctx(), installer, username, password);
  if (!auth) {
    log.warn("installer Emby authentication failed", {{"username", username}});
    // Emby judged the password (it answered, and not with its own failure); else the attempt
    // says nothing against it.
    if (const auto* api = auth.error().as<emby::APIError>();
        api != nullptr && api->StatusCode < 500) {
      signIns_.judgedWrong(attempt);
      refusedAttempt("credentials refused");
    } else {
      signIns_.forgive(attempt);
    }
    renderAccessLogin(w, req, "Sign-in failed.", 401, destination);
    return;
  }
  signIns_.signedIn(attempt);

  emby::Credentials signedIn = installer;
  signedIn.UserID = auth->User.ID;
  signedIn.Token = auth->AccessToken;
  if (auto st = emby_->Logout(req.ctx(), signedIn); !st) {
    log.warn("installer Emby session cleanup failed", {{"error", st.error()}});
  }
  emby::Credentials service;
  service.UserID = cfg_.SyncUserID;
  service.Token = cfg_.SyncAPIKey;
  service.DeviceID = "halvo-gateway";
  service.DeviceName = deviceName;
  service.Gateway = true;
  if (auto st = emby_->DeleteDevice(req.ctx(), service, kInstallerDeviceID); !st) {
    log.error("installer Emby device cleanup failed", {{"error", st.error()}});
    renderAccessLogin(w, req, "Sign-in is temporarily unavailable.", 502, destination);
    return;
  }

  const std::int64_t lifetime =
      console ? install::kConsoleSessionSeconds : install::kInstallerSessionSeconds;
  const std::string session = newBrowserSession(std::chrono::seconds(lifetime));
  install::setInstallerCookie(w, cfg_.PublicURL, session, lifetime);
  if (console) setAdminTokenCookie(w, req, session, lifetime);
  redirect(w, 303, redirectTarget(destination));
}

void InstallArea::handleInstallLogout(ResponseWriter& w, Request& req) {
  endInstallerSession(req);
  install::setInstallerCookie(w, cfg_.PublicURL, "", -1);
  redirect(w, 303, "/install");
}

}  // namespace halvo::api
