#include "api/sessions.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <utility>

#include "api/gateway.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/revocations.h"
#include "api/update.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::trimSpace;

namespace {

// A session copy lives this long when the configured lifetime is not positive: a copy without
// expiry would keep a signed-out or deleted session usable for ever.
constexpr platform::Duration kDefaultSessionTTL = std::chrono::minutes(5);

// How often sessions this gateway cannot open are said (one line, with the count since).
constexpr platform::Duration kUnopenedSessionLineEvery = std::chrono::minutes(1);

// Why a stored credential does not open: what an operator is to look at.
constexpr std::string_view kOtherKeyCause =
    "the secrets key changed, or another gateway with another key shares this database";

// The members of a session's Redis copy. "c" (the capability list) lets a request that
// announces the capabilities it announced before count as no change: without it every such
// request of a television would rewrite its row.
struct CachedSession {
  std::string u, t, n, s, d, dn, v, p;
  std::vector<std::string> c;
};

const json::Binding<CachedSession>& jsonBinding(const CachedSession*) {
  static const auto b = json::Binding<CachedSession>("api.cachedSession")
                            .field("u", &CachedSession::u)
                            .field("t", &CachedSession::t)
                            .field("n", &CachedSession::n)
                            .field("s", &CachedSession::s)
                            .field("d", &CachedSession::d)
                            .field("dn", &CachedSession::dn)
                            .field("v", &CachedSession::v)
                            .field("p", &CachedSession::p)
                            .field("c", &CachedSession::c);
  return b;
}

}  // namespace

std::string sessionKey(std::string_view tokenHash) {
  return cache::SessionKey(platform::hexEncode(tokenHash));
}

// --- tokens and request readings ----------------------------------------------------------------

std::string bearerToken(const platform::http::Request& req) {
  const std::string_view auth = req.header().get("Authorization");
  if (auth.starts_with("Bearer ")) return std::string(trimSpace(auth.substr(7)));
  const std::string_view header = req.header().get("X-Halvo-Token");
  if (!header.empty()) return std::string(trimSpace(header));
  return std::string(trimSpace(req.query().get("t")));
}

std::string newToken() { return platform::base64UrlEncode(platform::randomBytes(32)); }

std::string hashToken(std::string_view token) { return platform::sha256(token); }

std::vector<std::string> parseCapabilities(std::string_view raw) {
  // Kept items are few (kMaxCapabilities), so each item is compared with at most that many and
  // the walk stops once the list is full: the work grows with the header's length only.
  std::vector<std::string> kept;
  std::size_t start = 0;
  while (kept.size() < kMaxCapabilities) {
    const auto comma = raw.find(',', start);
    const std::string_view item =
        raw.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    const std::string_view trimmed = trimSpace(item);
    // An item that is not text the database can store (or holds a control character) names
    // no capability; it is left out rather than failing the request.
    if (!trimmed.empty() && boundedText(trimmed, trimmed.size()) == trimmed) {
      std::string cap = platform::toLower(trimmed);
      if (cap.size() <= kMaxCapabilityBytes &&
          std::find(kept.begin(), kept.end(), cap) == kept.end())
        kept.push_back(std::move(cap));
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> clientCapabilities(const platform::http::Request& req) {
  return parseCapabilities(req.header().get("X-Halvo-Capabilities"));
}

namespace {

// parseCapabilities of `raw`, remembered for the last header each thread read: a television
// sends the same list with every request.
const std::vector<std::string>& announcedCapabilities(std::string_view raw) {
  // A longer header is parsed every time rather than kept.
  constexpr std::size_t kRememberedBytes = 1024;
  thread_local std::string lastRaw;
  thread_local std::vector<std::string> lastParsed;
  thread_local bool known = false;
  if (known && raw == lastRaw) return lastParsed;
  lastParsed = parseCapabilities(raw);
  known = raw.size() <= kRememberedBytes;
  lastRaw.assign(known ? raw : std::string_view());
  return lastParsed;
}

}  // namespace

bool mergeClientIdentity(platform::http::Request& req, store::Session& session) {
  const std::string version = clientVersion(req);
  const std::string protocol = clientProtocol(req);
  const std::vector<std::string>& caps =
      announcedCapabilities(req.header().get("X-Halvo-Capabilities"));
  bool changed = false;
  if (!version.empty() && version != session.ClientVersion) {
    session.ClientVersion = version;
    changed = true;
  }
  if (!protocol.empty() && protocol != session.ClientProtocol) {
    session.ClientProtocol = protocol;
    changed = true;
  }
  if (!caps.empty() && caps != session.ClientCapabilities) {
    session.ClientCapabilities = caps;
    changed = true;
  }
  if (version.empty() && !session.ClientVersion.empty())
    req.header().set("X-Halvo-Version", headerSafe(session.ClientVersion));
  if (protocol.empty() && !session.ClientProtocol.empty())
    req.header().set("X-Halvo-Protocol", headerSafe(session.ClientProtocol));
  return changed;
}

emby::Credentials credentials(const store::Session& session) {
  emby::Credentials c;
  c.UserID = session.EmbyUserID;
  c.Token = session.EmbyToken;
  c.DeviceID = session.DeviceID;
  c.DeviceName = session.DeviceName;
  c.ClientVersion = session.ClientVersion;
  c.Gateway = false;
  return c;
}

std::string encodeCachedSession(const store::Session& s, std::string_view sealedToken) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("u").string(s.EmbyUserID);
  w.key("t").string(sealedToken);
  w.key("n").string(s.Username);
  w.key("s").string(s.ServerID);
  w.key("d").string(s.DeviceID);
  if (!s.DeviceName.empty()) w.key("dn").string(s.DeviceName);
  if (!s.ClientVersion.empty()) w.key("v").string(s.ClientVersion);
  if (!s.ClientProtocol.empty()) w.key("p").string(s.ClientProtocol);
  if (!s.ClientCapabilities.empty()) {
    w.key("c").beginArray();
    for (const std::string& cap : s.ClientCapabilities) w.string(cap);
    w.endArray();
  }
  w.endObject();
  return out;
}

std::size_t sessionHeapBytes(const store::Session& s) {
  std::size_t n = 0;
  for (const std::string* text :
       {&s.TokenHash, &s.EmbyUserID, &s.EmbyToken, &s.Username, &s.ServerID, &s.DeviceID,
        &s.DeviceName, &s.ClientVersion, &s.ClientProtocol})
    n += heapBytes(*text);
  for (const std::string& c : s.ClientCapabilities) n += sizeof(c) + heapBytes(c);
  return n;
}

// --- the session lookup -------------------------------------------------------------------------

platform::Duration Gateway::sessionCopyLifetime() const {
  return cfg_.SessionTTL > platform::Duration::zero() ? cfg_.SessionTTL : kDefaultSessionTTL;
}

bool Gateway::cacheSession(const Context& ctx, const store::Session& session) const {
  if (cache_ == nullptr || store_ == nullptr) return false;
  auto sealed = store_->SealCredential(session.EmbyToken);
  if (!sealed) return false;
  return cache_
      ->Set(ctx, sessionKey(session.TokenHash), encodeCachedSession(session, *sealed),
            sessionCopyLifetime())
      .has_value();
}

Status Gateway::WatchStoreSessions(platform::pg::Listener::Settings settings) {
  if (store_ == nullptr) return platform::Ok();
  return storeCopies_.watch(*store_, log_, settings);
}

namespace {

// A stored version or protocol from before those were bounded is bounded when read, so it
// reaches neither log lines nor Emby at full size.
void boundClientIdentity(store::Session& s) {
  if (s.ClientVersion.size() > kMaxClientText || !storableText(s.ClientVersion))
    s.ClientVersion = std::string(trimSpace(boundedText(s.ClientVersion, kMaxClientText)));
  if (s.ClientProtocol.size() > kMaxClientText || !storableText(s.ClientProtocol))
    s.ClientProtocol = std::string(trimSpace(boundedText(s.ClientProtocol, kMaxClientText)));
}

// A capability list as parseCapabilities makes them; a copy holding anything else is not used.
bool boundedList(const std::vector<std::string>& caps) {
  if (caps.size() > kMaxCapabilities) return false;
  for (const std::string& c : caps)
    if (c.empty() || c.size() > kMaxCapabilityBytes) return false;
  return std::is_sorted(caps.begin(), caps.end());
}

// A session copy as decoded from its bytes, kept with the in-process copy (cache::Memo).
struct DecodedSession final : cache::Memo {
  store::Session session;
  size_t bytes() const override { return sizeof(*this) + sessionHeapBytes(session); }
};

// The session a copy's bytes hold; null for anything but an object that decodes and whose
// token opens (which counts as no copy).
std::shared_ptr<DecodedSession> decodeSessionCopy(const store::Store& store,
                                                  const std::string& bytes, std::string_view hash) {
  auto doc = json::parse(bytes);
  CachedSession c;
  if (!doc || !doc->root().isObject() || !json::decode(doc->root(), c) || !boundedList(c.c))
    return nullptr;
  auto clear = store.OpenCredential(c.t);
  if (!clear) return nullptr;
  auto d = std::make_shared<DecodedSession>();
  store::Session& s = d->session;
  s.TokenHash = std::string(hash);
  s.EmbyUserID = std::move(c.u);
  s.EmbyToken = std::move(*clear);
  s.Username = std::move(c.n);
  s.ServerID = std::move(c.s);
  s.DeviceID = std::move(c.d);
  s.DeviceName = std::move(c.dn);
  s.ClientVersion = std::move(c.v);
  s.ClientProtocol = std::move(c.p);
  s.ClientCapabilities = std::move(c.c);
  boundClientIdentity(s);
  return d;
}

}  // namespace

bool Gateway::dropSessionCopy(const Context& ctx, std::string_view tokenHash) {
  storeCopies_.drop(tokenHash);
  if (cache_ == nullptr || tokenHash.empty()) return true;
  std::string key = sessionKey(tokenHash);
  const auto st = cache_->Delete(ctx, {key});
  if (st) return true;
  // Every write of the copy sets its lifetime, so none written before now outlives this.
  const platform::Duration ttl = sessionCopyLifetime();
  // Written down whether or not the client stays: a restart must not forget it.
  auto record = ctx.withoutCancel().withTimeout(kBookkeepingLimit);
  if (auto rec = revocations_->add(record, std::string(tokenHash), std::move(key),
                                   platform::Clock::now() + ttl);
      !rec) {
    log_.error("pending revocation not recorded", {{"error", rec.error()}});
  }
  log_.warn("session copy not deleted; retrying", {{"error", st.error()}});
  return false;
}

Status Gateway::LoadPendingRevocations(const Context& ctx) {
  if (revocations_ == nullptr) return platform::Ok();
  return revocations_->load(ctx);
}

Result<store::Session> Gateway::sessionFor(const Context& ctx, std::string_view token) const {
  const std::string hash = hashToken(token);

  // A copy whose session ended while Redis was out of reach is not trusted; the store decides.
  const bool revoked = cache_ != nullptr && revocations_->pending(storeCall(ctx), hash);
  if (cache_ != nullptr && !revoked) {
    const std::string key = sessionKey(hash);
    if (auto got = cache_->GetHeld(ctx, key)) {
      // Decoded once per in-process copy: the memo goes with the copy it was made from.
      if (auto memo = std::dynamic_pointer_cast<const DecodedSession>(got->memo))
        return memo->session;
      if (auto decoded = decodeSessionCopy(*store_, *got->value, hash)) {
        store::Session s = decoded->session;
        cache_->Remember(key, got->value, std::move(decoded));
        return s;
      }
    }
  }

  // No copy from Redis: one read from the store while Redis could not take it may stand in.
  const auto now = platform::Clock::now();
  if (!revoked) {
    if (auto kept = storeCopies_.find(hash, now)) return std::move(*kept);
  }
  const uint64_t generation = storeCopies_.generation();
  auto loaded = store_->SessionByTokenHash(storeCall(ctx), hash);
  if (!loaded) return platform::Fail(loaded.error());
  if (loaded->TokenHash.size() != 32 || !platform::constantTimeEqual(loaded->TokenHash, hash))
    return platform::Fail(store::ErrNotFound);
  boundClientIdentity(*loaded);
  if (!cacheSession(ctx, *loaded) && !revoked)
    storeCopies_.keep(generation, *loaded, now + sessionCopyLifetime());
  if (touches_.due(hash, platform::Clock::now(), sessionCopyLifetime())) {
    if (auto st = store_->Touch(storeCall(ctx), hash); !st)
      log_.warn("touch session failed", {{"error", st.error()}});
  }
  return loaded;
}

store::Session Gateway::captureClientIdentity(Request& req, store::Session session) const {
  const std::string before = session.ClientVersion;
  if (!mergeClientIdentity(req, session)) return session;
  const Context& ctx = req.ctx();
  if (auto st = store_->UpdateSessionClientIdentity(storeCall(ctx), session.TokenHash,
                                                    session.ClientVersion, session.ClientProtocol,
                                                    session.ClientCapabilities);
      !st) {
    log_.warn("client identity update failed", {{"error", st.error()}});
  } else {
    storeCopies_.drop(session.TokenHash);
    cacheSession(ctx, session);
  }
  if (session.ClientVersion != before) {
    if (auto st =
            store_->RecordDeviceVersion(storeCall(ctx), session.DeviceID, session.ClientVersion);
        !st) {
      log_.warn("device version record failed",
                {{"device_id", session.DeviceID}, {"error", st.error()}});
    }
  }
  return session;
}

// --- the middleware -----------------------------------------------------------------------------

void Gateway::signOutForUpdate(ResponseWriter& w, Request& req, const store::Session& session,
                               const GateResult& gate) {
  const Context& ctx = req.ctx();
  const logging::Logger lg = loggerFor(ctx);
  if (auto st = store_->DeleteSession(storeCall(ctx), session.TokenHash); !st)
    lg.error("required-update session delete failed", {{"error", st.error()}});
  (void)dropSessionCopy(ctx, session.TokenHash);
  if (cache_ != nullptr) (void)cache_->InvalidateUser(ctx, session.EmbyUserID);
  const std::string version = clientVersion(req);
  lg.info("signed out for required update", {{"device_id", session.DeviceID},
                                             {"from", clientLogValue(version)},
                                             {"minimum", gate.floor},
                                             {"to", gate.decision.Version}});
  w.header().set("X-Halvo-Update-Required", headerSafe(gate.decision.Version));
  writeError(w, 401, "Halvo must be updated before signing in again");
}

void Gateway::refuseUnopenedSession(const Context& ctx) {
  // However many televisions knock, at most one refusal an interval keeps its WARN "request"
  // line, beside this one saying why and how many were refused since the last; the others'
  // request lines go to DEBUG.
  std::int64_t refused = 0;
  {
    std::lock_guard lock(unopenedMu_);
    ++unopenedUnsaid_;
    const platform::Time at = now();
    if (!unopenedSaidAt_.isZero() && at < unopenedSaidAt_.add(kUnopenedSessionLineEvery)) {
      if (RequestIdentity* id = identityOf(ctx)) id->tallied = true;
      return;
    }
    unopenedSaidAt_ = at;
    refused = std::exchange(unopenedUnsaid_, 0);
  }
  log_.warn("stored session cannot be opened with the secrets key",
            {{"setting", "HALVO_SECRETS_KEY"},
             {"refused", refused},
             {"cause", kOtherKeyCause},
             {"effect", "answered 401; the session is kept for a gateway holding its key"}});
}

void warnIfStoredCredentialsUnreadable(const Context& ctx, store::Store& store,
                                       const logging::Logger& log) {
  auto tried = store.TryStoredCredential(ctx);
  if (tried || !tried.error().is(store::ErrCredentialUnreadable)) return;
  log.warn("stored credentials cannot be opened with the secrets key",
           {{"setting", "HALVO_SECRETS_KEY"},
            {"cause", kOtherKeyCause},
            {"effect",
             "televisions signed in under the other key are answered 401 here and sign in "
             "again; stored service keys and webhook addresses read as not set here until "
             "entered again"},
            {"error", tried.error()}});
}

bool Gateway::letMemberIn(ResponseWriter& w, Request& req, const store::Session& session) const {
  // Made on the stack: every request of a television names its member.
  constexpr std::string_view kPrefix = "member ";
  std::array<char, 128> name;
  const std::string_view id = session.EmbyUserID;
  if (kPrefix.size() + id.size() > name.size())
    return letIn(w, req, fmt::format("{}{}", kPrefix, id), platform::http::Trust::Member);
  std::memcpy(name.data(), kPrefix.data(), kPrefix.size());
  std::memcpy(name.data() + kPrefix.size(), id.data(), id.size());
  return letIn(w, req, {name.data(), kPrefix.size() + id.size()}, platform::http::Trust::Member);
}

Handler Gateway::authed(AuthedFunc next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    // The session the judge found on the same header (judgeSession, every device route's).
    if (req.letInOnHeader()) {
      if (const auto* admitted = std::any_cast<store::Session>(&req.admission())) {
        identify(req.ctx(), *admitted);
        next(w, req, *admitted);
        return;
      }
    }
    auto session = sessionLetsIn(w, req);
    if (session && letMemberIn(w, req, *session))
      next(w, req, std::move(*session));
  };
}

platform::http::HeaderJudge Gateway::judgeSession() {
  return [this](ResponseWriter& w, Request& req) {
    auto session = sessionLetsIn(w, req);
    if (!session || !letMemberIn(w, req, *session))
      return false;
    req.setAdmission(std::move(*session));
    return true;
  };
}

std::optional<store::Session> Gateway::sessionLetsIn(ResponseWriter& w, Request& req) {
  const std::string token = bearerToken(req);
  if (token.empty()) {
    writeError(w, 401, "missing token");
    return std::nullopt;
  }
  auto found = sessionFor(req.ctx(), token);
  if (!found) {
    if (found.error().is(store::ErrNotFound)) {
      writeError(w, 401, "invalid token");
    } else if (found.error().is(store::ErrCredentialUnreadable)) {
      // Sealed under another secrets key: of no use here, but maybe to the gateway that holds
      // that key on this database, so neither the row nor the Redis copy (which every
      // gateway on that Redis reads) is touched. A row no key opens ends as any other does,
      // by the idle sweep; a copy, by its lifetime.
      refuseUnopenedSession(req.ctx());
      writeError(w, 401, "invalid token");
    } else if (requestAbandoned(req.ctx())) {
      // The lookup failed because the client left: nothing went wrong here.
      loggerFor(req.ctx()).debug("abandoned before the answer", {{"error", found.error()}});
      writeError(w, 499, "the request was abandoned");
    } else {
      log_.error("session lookup failed", {{"error", found.error()}});
      writeError(w, 500, "session lookup failed");
    }
    return std::nullopt;
  }
  store::Session session = captureClientIdentity(req, std::move(*found));
  identify(req.ctx(), session);
  if (const GateResult gate = updateGate(req); gate.retire) {
    signOutForUpdate(w, req, session, gate);
    return std::nullopt;
  }
  return session;
}

Handler Gateway::identifyOptionalSession(Handler next) {
  return [this, next = std::move(next)](ResponseWriter& w, Request& req) {
    const std::string token = bearerToken(req);
    if (!token.empty()) {
      if (auto found = sessionFor(req.ctx(), token)) identify(req.ctx(), *found);
    }
    next(w, req);
  };
}

}  // namespace halvo::api
