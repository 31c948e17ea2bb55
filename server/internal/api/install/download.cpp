// APK downloads: the current release for a signed-in browser, any release by name with a
// session or the file's download token. Every refusal is the plain 404, so the routes reveal
// nothing to a stranger. Files are served from disk in blocks, with byte ranges and
// conditional requests.
#include <sys/stat.h>

#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/router.h"
#include "platform/core/syserr.h"
#include "platform/core/text.h"
#include "platform/http/servefile.h"

namespace halvo::api {

namespace {

void sendReleaseFile(ResponseWriter& w, Request& req, const std::string& dir, const std::string& name) {
  install::preventDiscovery(w);
  auto& h = w.header();
  h.set("Content-Type", "application/vnd.android.package-archive");
  h.set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  h.set("Cache-Control", "private, no-store");
  if (auto st = platform::http::serveFile(w, req, dir + "/" + name); !st) {
    // Gone since it was looked at (or unreadable): nothing of the file's headers stays.
    h.del("Content-Disposition");
    h.del("Cache-Control");
    notFound(w);
  }
}

}  // namespace

void InstallArea::handleLatestReleaseDownload(ResponseWriter& w, Request& req) {
  if (!validInstallerSession(req)) {
    notFound(w);
    return;
  }
  const std::string version(platform::trimSpace(gateway_.updatePolicy().get().LatestVersion));
  if (!install::validReleaseVersion(version)) {
    notFound(w);
    return;
  }
  const std::string name = install::releaseFileName(version);
  struct stat st {};
  if (::stat((cfg_.ReleaseDir + "/" + name).c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    notFound(w);
    return;
  }
  sendReleaseFile(w, req, cfg_.ReleaseDir, name);
}

void InstallArea::handleReleaseDownload(ResponseWriter& w, Request& req) {
  const std::string name(req.pathValue("filename"));
  if (!install::validReleaseFileName(name) || !allowedReleaseDownload(req, name)) {
    notFound(w);
    return;
  }
  sendReleaseFile(w, req, cfg_.ReleaseDir, name);
}

}  // namespace halvo::api
