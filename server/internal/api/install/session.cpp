// The installer's credentials applied to requests: the browser session, the console cookie and
// download links. No state: the key is derived from the configuration at each use and every
// session lives in its cookie.
#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/http/cookie.h"

namespace halvo::api {

std::string InstallArea::installerSecret() const {
  return install::installerKey(cfg_.ReleasePublishToken);
}

std::string InstallArea::signInstallerValue(std::string_view purpose, std::string_view data) const {
  return install::installerMAC(installerSecret(), purpose, data);
}

std::string InstallArea::newBrowserSession(platform::Duration lifetime) const {
  const std::int64_t expiry = gateway_.now().unixSeconds() +
                              std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  return install::sessionCookieValue(installerSecret(), expiry, platform::randomBytes(16));
}

std::optional<platform::Time> InstallArea::installerSessionExpiry(const Request& req) const {
  const std::string key = installerSecret();
  if (key.empty()) return std::nullopt;
  const auto cookie = platform::http::cookieValue(req.header(), install::kInstallerCookie);
  if (!cookie) return std::nullopt;
  const auto expiry = install::sessionExpiry(key, *cookie, gateway_.now());
  if (!expiry) return std::nullopt;
  return platform::Time::unix(*expiry);
}

bool InstallArea::validInstallerSession(const Request& req) const {
  return installerSessionExpiry(req).has_value();
}

void InstallArea::renewAdminSession(ResponseWriter& w, const Request& req) const {
  const auto expiry = installerSessionExpiry(req);
  if (!expiry || !install::renewalDue(expiry->unixSeconds(), gateway_.now())) return;
  install::setInstallerCookie(w, newBrowserSession(std::chrono::seconds(install::kConsoleSessionSeconds)),
                              install::kConsoleSessionSeconds);
}

std::string InstallArea::adminCookieValue() const {
  const std::string key = installerSecret();
  if (key.empty() || cfg_.AdminToken.empty()) return "";
  return platform::base64UrlEncode(install::installerMAC(key, install::kPurposeAdmin, cfg_.AdminToken));
}

void InstallArea::setAdminTokenCookie(ResponseWriter& w, const Request& req) const {
  const std::string value = adminCookieValue();
  if (value.empty()) return;
  install::setAdminCookie(w, req, value, install::kAdminCookieSeconds);
}

std::string InstallArea::releaseAccessToken(std::string_view fileName) const {
  const std::string key = installerSecret();
  if (key.empty() || !install::validReleaseFileName(fileName)) return "";
  return platform::base64UrlEncode(install::installerMAC(key, install::kPurposeRelease, fileName));
}

std::string InstallArea::signedReleasePath(std::string_view fileName) const {
  const std::string token = releaseAccessToken(fileName);
  if (token.empty()) return "";
  return "/updates/" + std::string(fileName) + "?access=" + platform::http::queryEscape(token);
}

bool InstallArea::allowedReleaseDownload(const Request& req, std::string_view fileName) const {
  if (validInstallerSession(req)) return true;
  const std::string token = releaseAccessToken(fileName);
  if (token.empty()) return false;
  const auto values = req.query().values("access");
  if (values.empty()) return false;
  return platform::constantTimeEqual(platform::trimSpace(values.front()), token);
}

}  // namespace halvo::api
