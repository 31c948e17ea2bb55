// Getting the app onto a television and keeping it current: the install page with its Emby
// sign-in (and the session cookie the admin console's browser sign-in shares), the release
// downloads, and the upload that publishes a signed release and points the update policy at it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "api/credential_throttle.h"
#include "api/gateway.h"
#include "platform/core/duration.h"
#include "platform/core/timeutil.h"

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// The installer's sign-in form.
inline constexpr std::uint64_t kInstallerLoginBodyLimit = 8192;
// A release upload (250 MiB): the APK and its form.
inline constexpr std::uint64_t kReleaseUploadLimit = 262'144'000;

class RouteTable;
class PendingRevocations;

class InstallArea {
 public:
  // `cache` keeps the sign-outs the store could not take across a restart (may be null).
  // `strangers` is the strangers' count per user name the sign-in shares with the television's.
  InstallArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
              StrangerCount& strangers);
  ~InstallArea();
  InstallArea(const InstallArea&) = delete;
  InstallArea& operator=(const InstallArea&) = delete;

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- installer (install/session.cpp, install/page.cpp, install/login.cpp) -------------------

  // The installer key (install/installer.h); empty without a release publish token.
  std::string installerSecret() const;
  // The installer MAC of `data` for `purpose`.
  std::string signInstallerValue(std::string_view purpose, std::string_view data) const;
  // A new session cookie value ending `lifetime` from now, with a new id (or the given one: a
  // renewal stays the session it renews).
  std::string newBrowserSession(platform::Duration lifetime) const;
  std::string newBrowserSession(platform::Duration lifetime, std::string_view id) const;
  // An installer session as its cookie (the request's first halvo_installer) presents it: the
  // cookie's value, the session's id (install::SessionPayload) and its expiry.
  struct BrowserSession {
    std::string value;
    std::string id;
    platform::Time expiry;
  };
  // The request's session when its cookie is signed by this gateway and has not expired,
  // whether or not it was signed out since.
  std::optional<BrowserSession> signedSession(const Request& req) const;
  // The request's valid installer session: signed, not expired and not signed out. nullopt
  // when it carries none; the store's error when whether it was signed out could not be read
  // (the caller refuses it).
  Result<std::optional<BrowserSession>> installerSession(const Request& req) const;
  // Whether the request has a valid installer session; false also when the store could not be
  // asked (logged at ERROR).
  bool validInstallerSession(const Request& req) const;
  // When `session` (the request's valid one) has 6 hours or less left: sets a fresh 12-hour
  // cookie of the same session and the console cookie bound to it, and says so; nothing
  // otherwise.
  bool renewAdminSession(ResponseWriter& w, const Request& req,
                         const BrowserSession& session) const;
  // Ends the request's installer session on the server, every cookie of it (renewals too), for
  // every gateway sharing the store: a copy of the cookies kept elsewhere opens nothing after
  // the sign-out. Nothing for a request without a signed session. When the store cannot take
  // the record, this gateway refuses the session at once and keeps offering the record to the
  // store until it takes it (or every cookie of the session has expired); meanwhile the record
  // waits in Redis (cache::InstallerSignOutKey, living as long as a cookie of the session
  // could), where a gateway started later finds it. When Redis cannot take it either, only this
  // process holds it (ERROR line) and writes it to Redis as soon as Redis takes it. The
  // sign-out is answered all the same: the browser's cookies go whatever the server keeps.
  void endInstallerSession(const Request& req);
  // Takes back the sign-outs an earlier process left in Redis: refused from now on and offered
  // to the store until it takes them. Called at start; until it has succeeded (each session
  // check also tries it) no installer session is let through. Redis's error.
  Status LoadPendingSignOuts(const Context& ctx);
  // Sign-outs the store has not taken yet (tests).
  std::size_t pendingSignOuts() const;
  // The value the halvo_admin cookie must hold beside the installer session whose cookie value
  // is `session`: base64url of the MAC "admin" over the admin token, a zero byte and that
  // value, so the console cookie opens nothing once its session has ended, nor beside another
  // session. Empty without an admin token, an installer key or a session.
  std::string adminCookieValue(std::string_view session) const;
  // Sets halvo_admin to the value for `session`, living as long as the session (`maxAge`
  // seconds; path /admin, HttpOnly, SameSite Strict, Secure when the request came over https as
  // X-Forwarded-Proto says).
  void setAdminTokenCookie(ResponseWriter& w, const Request& req, std::string_view session,
                           std::int64_t maxAge) const;
  // A signed-in console browser: its valid installer session, when the halvo_admin cookie is
  // bound to it (constant-time comparison); nullopt otherwise; the store's error as
  // installerSession gives it.
  Result<std::optional<BrowserSession>> consoleSession(const Request& req) const;
  // The download token of a release file name (empty without a key or for another name), and
  // "/updates/<name>?access=<token>" (empty without a token).
  std::string releaseAccessToken(std::string_view fileName) const;
  std::string signedReleasePath(std::string_view fileName) const;
  // A valid installer session, or an `access` query value (trimmed) equal to the file's token.
  bool allowedReleaseDownload(const Request& req, std::string_view fileName) const;

  // GET /, /install, /install/: the install page for a signed-in browser, else the sign-in.
  void handleInstallPage(ResponseWriter& w, Request& req);
  // POST /install/login: the Emby user's name and password checked at Emby (and the admin token
  // for a console destination), then a session cookie and a 303 to the destination. A user
  // name over kMaxUserNameBytes is answered 400 before anything is counted, recorded or logged.
  // A refused attempt is written to the sign-in history (method "installer"); after 10
  // refusals within a minute for the client's address, or 30 for the typed user name from
  // addresses that never signed in as it (here and at the television's sign-in together), the
  // sign-in page answers 429 with Retry-After for the
  // rest of that minute, without asking Emby (credential_throttle.h); so it does after 10
  // attempts within a minute from the address that Emby never judged (out of reach, failing),
  // which are not written to the history. Without
  // HALVO_SYNC_API_KEY every attempt is refused (503) and counts against its address alike; its
  // ERROR line is said at most once a minute, with "refused", the attempts refused so since the
  // last one.
  void handleInstallLogin(ResponseWriter& w, Request& req);
  // POST /install/logout: ends the session (endInstallerSession) and expires its cookie; 303 to
  // /install.
  void handleInstallLogout(ResponseWriter& w, Request& req);
  // GET /robots.txt.
  void handleRobots(ResponseWriter& w, Request& req);
  void renderInstallPage(ResponseWriter& w, Request& req, std::string_view message, int status);
  void renderAccessLogin(ResponseWriter& w, Request& req, std::string_view message, int status,
                         std::string_view destination);

  // The door of the release upload, judged on the header (the body is not read): the plain 404
  // without a release publish token; 401 "invalid release token" unless the Authorization
  // header (one "Bearer " removed, trimmed) equals it in constant time; after 10 wrong tokens
  // from one address within a minute, 429 "too many attempts" with Retry-After for the rest of
  // it. An address that presented the right token keeps its room when a flood fills the
  // throttle's table (credential_throttle.h), at every gateway on the store, after a restart
  // too. True lets the caller in.
  bool judgeReleasePublish(ResponseWriter& w, Request& req);
  // The count of wrong admin tokens (door "admin"): the console's sign-in here and the admin
  // guard (AdminArea::adminAuth) judge the same token, so an address has ten guesses a minute at
  // the two together.
  CredentialThrottle& adminTokens() { return adminTokens_; }
  // Reads the addresses that proved the release token at any gateway on the store
  // (CredentialThrottle::loadProven): start-up calls it before serving, then once a minute. The
  // store's error.
  Status LoadProvenSources(const Context& ctx);

  // --- releases (install/release.cpp, install/download.cpp) -----------------------------------

  // POST /admin/api/release (behind judgeReleasePublish): stores a signed APK under its version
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
  CredentialThrottle signIns_;
  CredentialThrottle publishTokens_{"release", "too many wrong release tokens",
                                    log_.with({{"component", "admin"}}),
                                    tokenDoorOptions(gateway_, store_)};
  CredentialThrottle adminTokens_{"admin", "too many wrong admin tokens",
                                  log_.with({{"component", "admin"}}),
                                  tokenDoorOptions(gateway_, store_)};
  // The refusals of the unconfigured sign-in not yet said, and when its line was said last.
  struct UnsaidRefusals {
    std::mutex mu;
    platform::Time saidAt;
    std::int64_t unsaid = 0;
  } unavailable_;
  // Counts one such refusal; the number to say when its line is due now, else nothing.
  std::optional<std::int64_t> unavailableLineDue();
  // `session` unless it was signed out (installerSession).
  Result<std::optional<BrowserSession>> unlessSignedOut(const Request& req,
                                                        BrowserSession session) const;

  // Sign-outs the store has not taken yet, by session id.
  std::unique_ptr<PendingRevocations> signOuts_;
};

}  // namespace halvo::api
