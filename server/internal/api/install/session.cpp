// The installer's credentials applied to requests: the browser session, the console cookie and
// download links. The key is derived from the configuration at each use and every session lives
// in its cookie; what the gateway keeps is which sessions were signed out before their end (in
// the store, and those the store has not taken yet here and in Redis).
#include "api/install/install_area.h"
#include "api/install/installer.h"
#include "api/revocations.h"
#include "cache/cache.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/http/cookie.h"
#include "store/store.h"

namespace halvo::api {

namespace {

constexpr std::chrono::seconds kSignOutKept{install::kSignOutKeptSeconds};
// Every cookie of a session signed out now has expired by then: none can be made after the
// sign-out, and none made before claims an expiry further ahead.
constexpr std::chrono::seconds kSessionOutlives{install::kMaxSessionAheadSeconds};

// Sign-outs the store has not taken, in Redis: one key per session, gone once the store has it
// or when the last cookie of that session would have expired.
PendingRevocations::Journal redisJournal(cache::Cache* cache) {
  PendingRevocations::Journal j;
  if (cache == nullptr) return j;
  j.record = [cache](const Context& ctx, std::string_view id,
                     platform::Clock::duration left) -> Status {
    if (left <= platform::Clock::duration::zero()) return platform::Ok();  // nothing to keep
    return cache->Set(ctx, cache::InstallerSignOutKey(platform::hexEncode(id)), "1", left);
  };
  j.forget = [cache](const Context& ctx, const std::vector<std::string>& ids) {
    std::vector<std::string> keys;
    keys.reserve(ids.size());
    for (const std::string& id : ids)
      keys.push_back(cache::InstallerSignOutKey(platform::hexEncode(id)));
    return cache->Delete(ctx, keys);
  };
  j.load = [cache](const Context& ctx) -> Result<std::vector<PendingRevocations::Recorded>> {
    auto found = cache->Scan(ctx, cache::kInstallerSignOutPrefix, cache::kInstallerSignOutSuffix);
    if (!found) return platform::Fail(found.error());
    std::vector<PendingRevocations::Recorded> out;
    for (const cache::Cache::ScannedKey& k : *found) {
      std::string_view hex = k.key;
      hex.remove_prefix(cache::kInstallerSignOutPrefix.size());
      hex.remove_suffix(cache::kInstallerSignOutSuffix.size());
      auto id = platform::hexDecode(hex);
      if (!id) continue;  // not one of ours
      // A key without a lifetime was not written here; it is kept as long as one would be.
      const platform::Clock::duration left = k.left.value_or(kSessionOutlives);
      out.push_back({*id, *id, std::min<platform::Clock::duration>(left, kSessionOutlives)});
    }
    return out;
  };
  return j;
}

}  // namespace

InstallArea::InstallArea(Gateway& gateway, emby::Client* emby, store::Store* store,
                         cache::Cache* cache, StrangerCount& strangers)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      log_(gateway.log()),
      emby_(emby),
      store_(store),
      signIns_("installer", "too many failed installer sign-ins",
               log_.with({{"component", "installer"}}),
               signInDoorOptions(gateway_, store_, strangers)),
      // A sign-out the store did not take is offered to it again until it does; meanwhile this
      // gateway refuses the session, and Redis keeps it for a gateway started later. Without a
      // store it is kept in Redis and here alone, until it runs out.
      signOuts_(std::make_unique<PendingRevocations>(
          [store](const Context& ctx, const std::vector<std::string>& ids) -> Status {
            if (store == nullptr) return platform::Fail("store: not configured");
            return store->RecordInstallerSignOuts(ctx, ids, kSignOutKept);
          },
          redisJournal(cache))) {}

InstallArea::~InstallArea() = default;

Status InstallArea::LoadProvenSources(const Context& ctx) { return publishTokens_.loadProven(ctx); }

std::string InstallArea::installerSecret() const {
  return install::installerKey(cfg_.ReleasePublishToken);
}

std::string InstallArea::signInstallerValue(std::string_view purpose, std::string_view data) const {
  return install::installerMAC(installerSecret(), purpose, data);
}

std::string InstallArea::newBrowserSession(platform::Duration lifetime) const {
  return newBrowserSession(lifetime, platform::randomBytes(16));
}

std::string InstallArea::newBrowserSession(platform::Duration lifetime, std::string_view id) const {
  const std::int64_t expiry = gateway_.now().unixSeconds() +
                              std::chrono::duration_cast<std::chrono::seconds>(lifetime).count();
  return install::sessionCookieValue(installerSecret(), expiry, id);
}

std::optional<InstallArea::BrowserSession> InstallArea::signedSession(const Request& req) const {
  const std::string key = installerSecret();
  if (key.empty()) return std::nullopt;
  const auto cookie = platform::http::cookieValue(req.header(), install::kInstallerCookie);
  if (!cookie) return std::nullopt;
  auto payload = install::sessionPayload(key, *cookie, gateway_.now());
  if (!payload) return std::nullopt;
  return BrowserSession{std::string(*cookie), std::move(payload->id),
                        platform::Time::unix(payload->expiry)};
}

Result<std::optional<InstallArea::BrowserSession>> InstallArea::unlessSignedOut(
    const Request& req, BrowserSession session) const {
  if (signOuts_->pending(gateway_.storeCall(req.ctx()), session.id)) return std::nullopt;
  if (store_ == nullptr) return session;
  auto signedOut = store_->InstallerSignedOut(gateway_.storeCall(req.ctx()), session.id);
  if (!signedOut) return platform::Fail(signedOut.error());
  if (*signedOut) return std::nullopt;
  return session;
}

Result<std::optional<InstallArea::BrowserSession>> InstallArea::installerSession(
    const Request& req) const {
  auto session = signedSession(req);
  if (!session) return std::nullopt;
  return unlessSignedOut(req, std::move(*session));
}

bool InstallArea::validInstallerSession(const Request& req) const {
  auto session = installerSession(req);
  if (!session) {
    gateway_.loggerFor(req.ctx()).error("installer session check failed",
                                        {{"error", session.error()}});
    return false;
  }
  return session->has_value();
}

bool InstallArea::renewAdminSession(ResponseWriter& w, const Request& req,
                                    const BrowserSession& current) const {
  if (!install::renewalDue(current.expiry.unixSeconds(), gateway_.now())) return false;
  const std::string session =
      newBrowserSession(std::chrono::seconds(install::kConsoleSessionSeconds), current.id);
  install::setInstallerCookie(w, cfg_.PublicURL, session, install::kConsoleSessionSeconds);
  setAdminTokenCookie(w, req, session, install::kConsoleSessionSeconds);
  return true;
}

void InstallArea::endInstallerSession(const Request& req) {
  const auto session = signedSession(req);
  if (!session || signOuts_->pending(gateway_.storeCall(req.ctx()), session->id)) return;
  const std::vector<std::string> ids{session->id};
  platform::Status st = platform::Fail("store: not configured");
  if (store_ != nullptr) {
    st = store_->RecordInstallerSignOuts(gateway_.storeCall(req.ctx()), ids, kSignOutKept);
  }
  if (st) return;
  const platform::Status kept = signOuts_->add(req.ctx(), session->id, session->id,
                                               platform::Clock::now() + kSessionOutlives);
  if (store_ == nullptr) return;
  const logging::Logger lg = gateway_.loggerFor(req.ctx());
  if (kept) {
    lg.warn("installer sign-out not recorded; retrying", {{"error", st.error()}});
  } else {
    // Answered all the same; said as it is: a restart before either backend is back loses it.
    lg.error("installer sign-out held in memory only; retrying",
             {{"error", st.error()}, {"redis_error", kept.error()}});
  }
}

Status InstallArea::LoadPendingSignOuts(const Context& ctx) { return signOuts_->load(ctx); }

std::size_t InstallArea::pendingSignOuts() const { return signOuts_->size(); }

std::string InstallArea::adminCookieValue(std::string_view session) const {
  const std::string key = installerSecret();
  if (key.empty() || cfg_.AdminToken.empty() || session.empty()) return "";
  std::string data = cfg_.AdminToken;
  data.push_back('\0');
  data.append(session);
  return platform::base64UrlEncode(install::installerMAC(key, install::kPurposeAdmin, data));
}

void InstallArea::setAdminTokenCookie(ResponseWriter& w, const Request& req,
                                      std::string_view session, std::int64_t maxAge) const {
  const std::string value = adminCookieValue(session);
  if (value.empty()) return;
  install::setAdminCookie(w, req, value, maxAge);
}

Result<std::optional<InstallArea::BrowserSession>> InstallArea::consoleSession(
    const Request& req) const {
  const auto cookie = platform::http::cookieValue(req.header(), install::kAdminCookie);
  if (!cookie) return std::nullopt;
  auto session = signedSession(req);
  if (!session) return std::nullopt;
  // The cookies are judged first: only a pair this gateway signed costs a store read.
  const std::string expected = adminCookieValue(session->value);
  if (expected.empty() || !platform::constantTimeEqual(*cookie, expected)) return std::nullopt;
  return unlessSignedOut(req, std::move(*session));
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
