// Getting the app onto a television and keeping it current: the install page with its Emby
// sign-in (and the session cookie the admin console's browser sign-in shares), the release
// downloads, and the upload that publishes a signed release and points the update policy at it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/gateway.h"
#include "platform/core/duration.h"
#include "platform/core/timeutil.h"

namespace halvo::api {

class RouteTable;

class InstallArea {
 public:
  InstallArea(Gateway& gateway, emby::Client* emby, store::Store* store);
  InstallArea(const InstallArea&) = delete;
  InstallArea& operator=(const InstallArea&) = delete;

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- installer (install/session.cpp, install/page.cpp, install/login.cpp) -------------------

  // The installer key (install/installer.h); empty without a release publish token.
  std::string installerSecret() const;
  // The installer MAC of `data` for `purpose`.
  std::string signInstallerValue(std::string_view purpose, std::string_view data) const;
  // A new session cookie value ending `lifetime` from now.
  std::string newBrowserSession(platform::Duration lifetime) const;
  // The expiry of the request's valid installer session (its first halvo_installer cookie).
  std::optional<platform::Time> installerSessionExpiry(const Request& req) const;
  bool validInstallerSession(const Request& req) const;
  // Sets a fresh 12-hour session cookie when the request's valid session has 6 hours or less
  // left; nothing otherwise.
  void renewAdminSession(ResponseWriter& w, const Request& req) const;
  // The value the halvo_admin cookie must hold: base64url of the MAC "admin" over the admin
  // token. Empty without an admin token or an installer key.
  std::string adminCookieValue() const;
  // Sets halvo_admin (path /admin, 3650 days, HttpOnly, SameSite Strict, Secure when the
  // request came over https as X-Forwarded-Proto says).
  void setAdminTokenCookie(ResponseWriter& w, const Request& req) const;
  // The download token of a release file name (empty without a key or for another name), and
  // "/updates/<name>?access=<token>" (empty without a token).
  std::string releaseAccessToken(std::string_view fileName) const;
  std::string signedReleasePath(std::string_view fileName) const;
  // A valid installer session, or an `access` query value (trimmed) equal to the file's token.
  bool allowedReleaseDownload(const Request& req, std::string_view fileName) const;

  // GET /, /install, /install/: the install page for a signed-in browser, else the sign-in.
  void handleInstallPage(ResponseWriter& w, Request& req);
  // POST /install/login: the Emby user's name and password checked at Emby (and the admin token
  // for a console destination), then a session cookie and a 303 to the destination.
  void handleInstallLogin(ResponseWriter& w, Request& req);
  // POST /install/logout: expires the session cookie; 303 to /install.
  void handleInstallLogout(ResponseWriter& w, Request& req);
  // GET /robots.txt.
  void handleRobots(ResponseWriter& w, Request& req);
  void renderInstallPage(ResponseWriter& w, Request& req, std::string_view message, int status);
  void renderAccessLogin(ResponseWriter& w, Request& req, std::string_view message, int status,
                         std::string_view destination);

  // The guard of the release upload: the plain 404 without a release publish token; 401
  // "invalid release token" unless the Authorization header (one "Bearer " removed, trimmed)
  // equals it in constant time.
  Handler releasePublishAuth(Handler next);

  // --- releases (install/release.cpp, install/download.cpp) -----------------------------------

  // POST /admin/api/release (behind releasePublishAuth): stores a signed APK under its version
  // and points the update policy at it; 201 with the policy.
  void handleReleasePublish(ResponseWriter& w, Request& req);
  // GET /updates/latest.apk: the current release, for a signed-in browser only.
  void handleLatestReleaseDownload(ResponseWriter& w, Request& req);
  // GET /updates/{filename}: a release by name, with a session or the file's download token.
  void handleReleaseDownload(ResponseWriter& w, Request& req);

 private:
  Gateway& gateway_;
  const config::Config& cfg_;
  const logging::Logger& log_;
  emby::Client* emby_;
  store::Store* store_;
  // Publications run one at a time, so two of one version cannot interleave.
  std::mutex releasePublishMu_;
};

}  // namespace halvo::api
