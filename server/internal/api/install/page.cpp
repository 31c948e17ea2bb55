// The install page and the sign-in page (one template, two states), and /robots.txt.
#include <fmt/format.h>
#include <sys/stat.h>

#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/router.h"
#include "platform/core/html_template.h"
#include "platform/core/text.h"

namespace halvo::api {

// The page's template text, compiled in from install_page.html.
extern const std::string_view kInstallPageTemplate;

namespace {

// What the page shows. Flags of the template: Authenticated, Ready, AdminSignIn, HasError,
// HasNotes.
struct InstallPageData {
  bool Authenticated = false;
  bool Ready = false;
  std::string Version;
  std::string Notes;
  std::string DownloadURL;
  std::string Size;
  std::string Error;
  std::string LoginNext;
  bool AdminSignIn = false;
  // The page at the public https address, for a sign-in page that came in clear.
  std::string SecureURL;
};

// Parsed once, at the first page; the text is built in, so a failure is a programming error
// found by the first test that renders a page.
const platform::Result<platform::HtmlTemplate>& installPage() {
  static const auto t = platform::HtmlTemplate::parse(kInstallPageTemplate);
  return t;
}

constexpr std::string_view kRobots = "User-agent: *\nDisallow: /\n";

// Sends a page: its headers, the status (a signed-in page without a release is 503), the body.
void writeInstallPage(ResponseWriter& w, const logging::Logger& log, int status,
                      const InstallPageData& data) {
  auto& h = w.header();
  h.set("Content-Type", "text/html; charset=utf-8");
  h.set("Cache-Control", "no-store");
  h.set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
        "frame-ancestors 'none'");
  h.set("Permissions-Policy",
        "camera=(), microphone=(), geolocation=(), payment=(), usb=(), browsing-topics=()");
  install::preventDiscovery(w);
  if (status == 200 && data.Authenticated && !data.Ready) status = 503;
  if (status != 200) w.WriteHeader(status);

  platform::HtmlTemplate::Data d;
  d.flags = {{"Authenticated", data.Authenticated}, {"Ready", data.Ready},
             {"AdminSignIn", data.AdminSignIn},     {"HasError", !data.Error.empty()},
             {"HasNotes", !data.Notes.empty()},     {"HasSecureURL", !data.SecureURL.empty()}};
  d.values = {
      {"Version", data.Version},    {"Notes", data.Notes}, {"DownloadURL", data.DownloadURL},
      {"Size", data.Size},          {"Error", data.Error}, {"LoginNext", data.LoginNext},
      {"SecureURL", data.SecureURL}};
  const auto& tmpl = installPage();
  const platform::Result<std::string> page =
      tmpl ? tmpl->render(d) : platform::Result<std::string>(platform::Fail(tmpl.error()));
  if (!page) {
    log.error("install page render failed", {{"error", page.error()}});
    return;
  }
  (void)w.write(*page);
}

}  // namespace

void InstallArea::routes(RouteTable& r) {
  using I = InstallArea;
  r.plain("GET /{$}", *this, &I::handleInstallPage);
  r.plain("GET /install", *this, &I::handleInstallPage);
  r.plain("GET /install/{$}", *this, &I::handleInstallPage);
  r.plain("POST /install/login", *this, &I::handleInstallLogin,
          RouteBody::upTo(kInstallerLoginBodyLimit));
  r.plain("POST /install/logout", *this, &I::handleInstallLogout);
  r.plain("GET /robots.txt", *this, &I::handleRobots);
  r.plain("GET /updates/latest.apk", *this, &I::handleLatestReleaseDownload);
  r.plain("GET /updates/{filename}", *this, &I::handleReleaseDownload);
  // The release upload answers to its own token, not the admin guard.
  r.adminDoor("POST /admin/api/release", RouteTable::bind(*this, &I::judgeReleasePublish),
              RouteTable::bind(*this, &I::handleReleasePublish),
              RouteBody::streamed(kReleaseUploadLimit, RouteBody::OverLimit::RouteAnswers));
}

void InstallArea::handleInstallPage(ResponseWriter& w, Request& req) {
  renderInstallPage(w, req, "", 200);
}

void InstallArea::renderAccessLogin(ResponseWriter& w, Request& req, std::string_view message,
                                    int status, std::string_view destination) {
  if (installerSecret().empty()) {
    notFound(w);
    return;
  }
  const std::string next = install::cleanInstallerDestination(destination);
  InstallPageData data;
  data.Error = std::string(message);
  data.AdminSignIn = install::isConsoleDestination(next);
  data.LoginNext = next;
  // With an https public address the session cookie is Secure, and a browser drops it when it
  // comes in clear: a member at the gateway's own port would sign in only to land here again.
  if (install::httpsURL(cfg_.PublicURL) && install::arrivedInClear(req, cfg_.TrustedProxies)) {
    data.SecureURL = cfg_.PublicURL + next;
  }
  writeInstallPage(w, log_, status, data);
}

void InstallArea::renderInstallPage(ResponseWriter& w, Request& req, std::string_view message,
                                    int status) {
  if (installerSecret().empty()) {
    notFound(w);
    return;
  }
  if (!validInstallerSession(req)) {
    renderAccessLogin(w, req, message, status, "/install");
    return;
  }
  const appupdate::Policy policy = gateway_.updatePolicy().get();
  InstallPageData data;
  data.Authenticated = true;
  data.Version = std::string(platform::trimSpace(policy.LatestVersion));
  data.Notes = std::string(platform::trimSpace(policy.Notes));
  data.Error = std::string(message);
  // The version names a file: only a well-formed one may.
  if (install::validReleaseVersion(data.Version)) {
    const std::string path = cfg_.ReleaseDir + "/" + install::releaseFileName(data.Version);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      data.Ready = true;
      data.DownloadURL = "/updates/latest.apk";
      data.Size = fmt::format("{:.1f} MB", static_cast<double>(st.st_size) / 1048576.0);
    }
  }
  writeInstallPage(w, log_, status, data);
}

void InstallArea::handleRobots(ResponseWriter& w, Request&) {
  install::preventDiscovery(w);
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("Cache-Control", "public, max-age=86400");
  (void)w.write(kRobots);
}

}  // namespace halvo::api
