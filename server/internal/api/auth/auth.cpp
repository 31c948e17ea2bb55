// The account surface of the device API: sign-in through Emby, sign-out, the session echo, and
// the list, rename and removal of a user's televisions.
#include <fmt/format.h>

#include "adminevents/bus.h"
#include "api/auth/auth_area.h"
#include "api/decode_body.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "api/update.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "foryou/service.h"
#include "platform/core/text.h"
#include "platform/http/client.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::trimSpace;

namespace {

constexpr std::uint64_t kLoginBodyLimit = 8192;
constexpr std::uint64_t kRenameBodyLimit = 2048;
// Longest device name, in code points of the trimmed name.
constexpr std::size_t kMaxDeviceNameChars = 80;
// Longest device id: enough for any real device id, and it keeps a hostile one out of the
// store, Emby's device list and every log line.
constexpr std::size_t kMaxDeviceIDBytes = 256;
constexpr std::string_view kDefaultDeviceID = "halvo-tv";
constexpr std::string_view kUnnamedDevice = "an unnamed device";
// The device the gateway's own Emby calls come from.
constexpr std::string_view kGatewayDeviceID = "halvo-gateway";
constexpr std::string_view kDefaultGatewayClientName = "HlvGateway";
// Time given to end an Emby sign-in that no session came of, whatever became of the request.
constexpr auto kAbandonedLogoutTimeout = std::chrono::seconds(5);

struct LoginRequest {
  std::string Username;
  std::string Password;
  std::string DeviceID;
  std::string DeviceName;
};

const json::Binding<LoginRequest>& jsonBinding(const LoginRequest*) {
  static const auto b = json::Binding<LoginRequest>("api.loginRequest")
                            .field("username", &LoginRequest::Username)
                            .field("password", &LoginRequest::Password)
                            .field("deviceId", &LoginRequest::DeviceID)
                            .field("deviceName", &LoginRequest::DeviceName);
  return b;
}

// The answer of sign-in and of the session echo.
void writeLoginResponse(ResponseWriter& w, std::string_view token, const store::Session& s) {
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject()
        .key("token")
        .string(token)
        .key("userId")
        .string(s.EmbyUserID)
        .key("username")
        .string(s.Username)
        .key("serverId")
        .string(s.ServerID)
        .endObject();
  });
}

// A name as event summaries show it.
std::string displayName(std::string_view name) {
  const std::string_view t = trimSpace(name);
  return t.empty() ? std::string(kUnnamedDevice) : std::string(t);
}

// What a failed Emby sign-in says happened, for the operator's log: the television is answered
// the same whatever it was, but an Emby out of reach, slow or failing is not a wrong password,
// and an operator reading the log must not take the one for the other.
std::string_view signInFailure(const platform::Error& err) {
  if (const auto* answer = err.as<emby::APIError>()) {
    return answer->StatusCode == 401 || answer->StatusCode == 403 ? "emby refused the credentials"
                                                                  : "emby answered an error";
  }
  if (err.is(platform::ErrDeadlineExceeded)) return "emby timed out";
  if (err.is(platform::http::ErrConnect)) return "emby unreachable";
  // Reached, but what came back was no sign-in: a cut connection, a page that is not Emby's,
  // an answer without a token.
  return "emby gave no usable answer";
}

std::string deviceLink(std::string_view deviceID) {
  return "/admin/devices/" + platform::http::pathEscape(deviceID);
}

store::AdminEvent adminEvent(std::string type, std::string severity, std::string title,
                             std::string summary, std::string actor, std::string target,
                             std::string link,
                             const std::map<std::string, adminevents::MetaValue>& meta) {
  store::AdminEvent e;
  e.Type = std::move(type);
  e.Severity = std::move(severity);
  e.Title = std::move(title);
  e.Summary = std::move(summary);
  e.Actor = std::move(actor);
  e.Target = std::move(target);
  e.Link = std::move(link);
  e.Metadata = adminevents::Meta(meta);
  return e;
}

// The stored device ids a path value can name: as it came, else trimmed. Device ids are stored
// exactly as the television sent them, spaces included, so the value as it came is tried first;
// the trimmed form keeps an id pasted with stray spaces working.
std::vector<std::string> deviceIDCandidates(std::string_view raw) {
  std::vector<std::string> out{std::string(raw)};
  const std::string_view trimmed = trimSpace(raw);
  if (trimmed != raw) out.emplace_back(trimmed);
  return out;
}

// Runs `op` (a store operation on one of the user's devices) with each candidate id until one
// names a device; gives its outcome and the id it ran with.
template <class Op>
auto onUserDevice(const std::vector<std::string>& candidates, Op op) {
  decltype(op(candidates.front())) outcome = platform::Fail(store::ErrNotFound);
  std::string id;
  for (const auto& candidate : candidates) {
    // No stored device id holds a NUL or invalid UTF-8 (sign-in refuses them), and the
    // database could not even compare one: such a path names no device.
    if (!storableText(candidate)) continue;
    outcome = op(candidate);
    id = candidate;
    if (outcome || !outcome.error().is(store::ErrNotFound)) break;
  }
  return std::pair{std::move(outcome), std::move(id)};
}

// Answers a failed device operation: 404 "device not found" when the user has no such device,
// else ERROR `logMessage` and 500 `answer`.
void writeDeviceFailure(ResponseWriter& w, const logging::Logger& log, const platform::Error& err,
                        std::string_view logMessage, std::string_view answer) {
  if (err.is(store::ErrNotFound)) {
    writeError(w, 404, "device not found");
    return;
  }
  log.error(logMessage, {{"error", err}});
  writeError(w, 500, answer);
}

}  // namespace

const json::Binding<RenameDeviceRequest>& jsonBinding(const RenameDeviceRequest*) {
  static const auto b = json::Binding<RenameDeviceRequest>("api.renameDeviceRequest")
                            .field("deviceName", &RenameDeviceRequest::DeviceName);
  return b;
}

// --- sign-in ------------------------------------------------------------------------------------

AuthArea::AuthArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
                   foryou::Service* forYou, adminevents::Bus* adminEvents, StrangerCount& strangers)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      log_(gateway.log()),
      emby_(emby),
      store_(store),
      cache_(cache),
      forYou_(forYou),
      adminEvents_(adminEvents),
      signIns_("sign-in", "too many failed sign-ins", log_.with({{"component", "auth"}}),
               signInDoorOptions(gateway_, store_, strangers)) {}

AuthArea::~AuthArea() { gateway_.waitBackground(); }

void AuthArea::routes(RouteTable& r) {
  using A = AuthArea;
  r.deviceOpen("POST /v1/auth/login",
               gateway_.requireSupportedClient(RouteTable::bind(*this, &A::handleLogin)),
               RouteBody::upTo(kLoginBodyLimit));
  r.device("POST /v1/auth/logout", *this, &A::handleLogout);
  r.device("GET /v1/auth/session", *this, &A::handleSession);
  r.device("GET /v1/auth/devices", *this, &A::handleDevices);
  r.device("PUT /v1/auth/devices/{deviceID}", *this, &A::handleRenameDevice,
           RouteBody::upTo(kRenameBodyLimit));
  r.device("DELETE /v1/auth/devices/{deviceID}", *this, &A::handleDeleteDevice);
}

void AuthArea::handleLogin(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  LoginRequest body;
  if (!decodeJSONBody(req, body)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  const std::string username(trimSpace(body.Username));
  if (username.empty()) {
    writeError(w, 400, "username is required");
    return;
  }
  // No account has such a name: it costs nothing (no count, record, event or line of its own),
  // its refusal tallied with its address's so that a flood of them says itself in a few lines.
  if (username.size() > kMaxUserNameBytes) {
    signIns_.unheard(ctx, gateway_.clientIP(req));
    writeError(w, 400, "username is too long");
    return;
  }
  // A name the database cannot store (a NUL, invalid UTF-8) names no Emby user, and its
  // sign-in record could not be written: refused before anything is tried.
  if (!storableText(username)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  const std::string deviceID =
      body.DeviceID.empty() ? std::string(kDefaultDeviceID) : body.DeviceID;
  std::string deviceName(trimSpace(body.DeviceName));
  if (deviceName.empty()) deviceName = store::kDefaultDeviceName;
  if (deviceID.size() > kMaxDeviceIDBytes || !storableText(deviceID) || !storableText(deviceName) ||
      platform::hasControl(deviceID) || platform::hasControl(deviceName)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  if (platform::runeCount(deviceName) > kMaxDeviceNameChars) {
    writeError(w, 400, "device name is too long");
    return;
  }

  const std::string ip = gateway_.clientIP(req);
  // The device id a television that sent none is given names no television: anyone may send it.
  const std::string_view ownDevice =
      deviceID == kDefaultDeviceID ? std::string_view() : std::string_view(deviceID);
  const auto attempt = signIns_.attempt(ctx, ip, username, ownDevice, gateway_.loggerFor(ctx));
  if (const auto& refused = attempt.refused()) {
    setRetryAfter(w, *refused);
    writeError(w, 429, "too many sign-in attempts");
    return;
  }

  const std::string version = clientVersion(req);
  const std::string protocol = clientProtocol(req);
  emby::Credentials device{
      .DeviceID = deviceID, .DeviceName = deviceName, .ClientVersion = version};
  // The password goes to Emby and nowhere else: it is neither logged nor stored.
  auto auth = emby_ != nullptr ? emby_->Authenticate(ctx, device, username, body.Password)
                               : Result<emby::AuthResult>(platform::Fail("emby: no client"));
  // The attempt was counted as it began. It stays counted only when Emby judged the password
  // wrong (it answered, and not with its own failure, to a client still there): a right one, an
  // Emby out of reach or a client gone say nothing against it, and count only among the
  // attempts never judged, which bound what an address can write while Emby cannot judge.
  const auto* refusal = auth ? nullptr : auth.error().as<emby::APIError>();
  if (auth) {
    signIns_.signedIn(attempt);
  } else if (refusal == nullptr || refusal->StatusCode >= 500 || requestAbandoned(ctx)) {
    signIns_.forgive(attempt);
  } else {
    signIns_.judgedWrong(attempt);
  }
  if (!auth && requestAbandoned(ctx)) {
    // The client went away (hung up or half-closed) before Emby answered: that says nothing
    // about the password, so it is neither recorded nor announced as a refusal.
    gateway_.loggerFor(ctx).debug("abandoned before the answer", {{"error", auth.error()}});
    writeError(w, 499, "the request was abandoned");
    return;
  }
  if (!auth) {
    gateway_.loggerFor(ctx).warn("sign-in rejected", {{"username", username},
                                                      {"device", deviceName},
                                                      {"device_id", deviceID},
                                                      {"reason", signInFailure(auth.error())},
                                                      {"error", auth.error()}});
    store::LoginEvent record;
    record.Username = username;
    record.DeviceID = deviceID;
    record.DeviceName = deviceName;
    record.Success = false;
    record.Method = "password";
    record.FailureReason = "credentials refused";
    recordLogin(req, std::move(record));
    announce(ctx, adminEvent("auth.login_failed", "warning", "Sign-in refused",
                             fmt::format("{} was refused on {}", displayName(username),
                                         displayName(deviceName)),
                             username, deviceName, "/admin/logins",
                             {{"deviceId", deviceID}, {"ip", ip}}));
    writeError(w, 401, "sign-in failed");
    return;
  }
  const std::string userID = auth->User.ID;

  // Without an answer the device counts as known: better a missed "new device" than a false one.
  bool known = true;
  if (auto had = store_->DeviceHasLoggedIn(gateway_.storeCall(ctx), userID, deviceID); !had) {
    gateway_.loggerFor(ctx).warn("device history lookup failed", {{"error", had.error()}});
  } else {
    known = *had;
  }

  const std::string token = newToken();
  store::Session session;
  session.TokenHash = hashToken(token);
  session.EmbyUserID = userID;
  session.EmbyToken = auth->AccessToken;
  session.Username = auth->User.Name.empty() ? username : auth->User.Name;
  session.ServerID = auth->ServerID;
  session.DeviceID = deviceID;
  session.DeviceName = deviceName;
  session.ClientVersion = version;
  session.ClientProtocol = protocol;
  session.ClientCapabilities = clientCapabilities(req);

  auto created = store_->CreateSession(gateway_.storeCall(ctx), session);
  if (!created) {
    // Nobody holds the Emby sign-in just made: end it, also when the request itself is gone.
    const Context detached = ctx.withoutCancel();
    auto limited = detached.withTimeout(kAbandonedLogoutTimeout);
    device.UserID = userID;
    device.Token = auth->AccessToken;
    (void)emby_->Logout(limited, device);
    if (requestAbandoned(ctx)) {
      gateway_.loggerFor(ctx).debug("abandoned before the answer", {{"error", created.error()}});
      writeError(w, 499, "the request was abandoned");
      return;
    }
    log_.error("session persist failed", {{"error", created.error()}});
    writeError(w, 500, "could not start a session");
    return;
  }
  // The replaced token stops working at once; the sign-in answers 200 whatever Redis says.
  (void)gateway_.dropSessionCopy(ctx, created->ReplacedHash);
  retireSupersededDevices(ctx, created->Superseded);
  if (auto st = store_->RecordDeviceVersion(gateway_.storeCall(ctx), deviceID, version); !st) {
    gateway_.loggerFor(ctx).warn("device version record failed",
                                 {{"device_id", deviceID}, {"error", st.error()}});
  }
  // A new sign-in may bring new taste signals: the viewer's For You pool is rebuilt.
  if (forYou_ != nullptr) {
    forYou_->MarkDirty(ctx, session);
    forYou_->RefreshAsync(session, false);
  }

  identify(ctx, session);
  gateway_.loggerFor(ctx).info("signed in", {{"emby_user", userID},
                                             {"device_id", deviceID},
                                             {"protocol", clientLogValue(protocol)},
                                             {"replaced_session", !created->ReplacedHash.empty()}});
  store::LoginEvent record;
  record.EmbyUserID = userID;
  record.Username = session.Username;
  record.DeviceID = deviceID;
  record.DeviceName = deviceName;
  record.ClientVersion = version;
  record.ClientProtocol = protocol;
  record.Success = true;
  record.Method = "password";
  record.NewDevice = !known;
  recordLogin(req, std::move(record));

  const std::string who = displayName(session.Username);
  const std::string where = displayName(deviceName);
  const std::map<std::string, adminevents::MetaValue> meta = {
      {"deviceId", deviceID}, {"ip", ip}, {"userId", userID}, {"version", version}};
  announce(ctx, known ? adminEvent("auth.login", "info", "Signed in",
                                   fmt::format("{} signed in on {}", who, where), session.Username,
                                   deviceName, deviceLink(deviceID), meta)
                      : adminEvent("device.registered", "info", "New device registered",
                                   fmt::format("{} signed in on {} for the first time", who, where),
                                   session.Username, deviceName, deviceLink(deviceID), meta));
  writeLoginResponse(w, token, session);
}

// --- retiring device identities -----------------------------------------------------------------

namespace {

// Whether no session of any user holds the device id any more, so that it can be retired at
// Emby and its history dropped. Emby keeps one registration per device id for everyone signed in
// on it: retiring a television another household member still uses would sign them out there.
// When that cannot be told, the device is left alone. `ctx` is a store call's
// (Gateway::storeCall).
bool deviceUnused(store::Store& store, const logging::Logger& lg, const Context& ctx,
                  std::string_view deviceID) {
  auto inUse = store.DeviceIDInUse(ctx, deviceID);
  if (!inUse) {
    lg.warn("device retirement check failed", {{"device_id", deviceID}, {"error", inUse.error()}});
    return false;
  }
  return !*inUse;
}

}  // namespace

void AuthArea::retireSupersededDevices(const Context& ctx,
                                       const std::vector<store::SupersededDevice>& devices) {
  if (devices.empty()) return;
  const logging::Logger lg = gateway_.loggerFor(ctx);
  std::vector<std::string> noted;
  std::vector<std::string> unused;
  for (const auto& d : devices) {
    noted.push_back(d.DeviceID);
    (void)gateway_.dropSessionCopy(ctx, d.TokenHash);
    if (deviceUnused(*store_, lg, gateway_.storeCall(ctx), d.DeviceID)) {
      retireEmbyDevice(ctx, d.DeviceID);
      unused.push_back(d.DeviceID);
    }
  }
  if (auto st = store_->DeleteDeviceVersions(gateway_.storeCall(ctx), unused); !st)
    lg.warn("device version cleanup failed", {{"error", st.error()}});
  lg.info("device identity superseded", {{"retired_device_ids", noted}});
}

void AuthArea::retireSignedOutDevice(const Context& ctx, std::string_view deviceId) {
  const logging::Logger lg = gateway_.loggerFor(ctx);
  if (!deviceUnused(*store_, lg, gateway_.storeCall(ctx), deviceId)) return;
  retireEmbyDevice(ctx, deviceId);
  const std::string ids[] = {std::string(deviceId)};
  if (auto st = store_->DeleteDeviceVersions(gateway_.storeCall(ctx), ids); !st) {
    lg.warn("device version cleanup failed",
            {{"removed_device_id", deviceId}, {"error", st.error()}});
  }
}

void AuthArea::retireEmbyDevice(const Context& ctx, std::string_view deviceId) {
  if (emby_ == nullptr || cfg_.SyncAPIKey.empty() || deviceId.empty()) return;
  std::string name(trimSpace(cfg_.GatewayClientName));
  if (name.empty()) name = kDefaultGatewayClientName;
  const emby::Credentials gateway{.UserID = cfg_.SyncUserID,
                                  .Token = cfg_.SyncAPIKey,
                                  .DeviceID = std::string(kGatewayDeviceID),
                                  .DeviceName = std::move(name),
                                  .Gateway = true};
  if (auto st = emby_->DeleteDevice(ctx, gateway, deviceId); !st) {
    gateway_.loggerFor(ctx).warn("emby device cleanup failed",
                                 {{"removed_device_id", deviceId}, {"error", st.error()}});
  }
}

// --- sign-out and the session echo --------------------------------------------------------------

void AuthArea::handleLogout(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  // While its row stands the token stays good (its copy would come back from the row), so a
  // sign-out the store did not take is a failure the television must hear, not a 204.
  if (auto st = store_->DeleteSession(gateway_.storeCall(ctx), session.TokenHash); !st) {
    departureAware(log_, ctx).error("session delete failed", {{"error", st.error()}});
    writeError(w, 500, "could not sign out");
    return;
  }
  const bool copyGone = gateway_.dropSessionCopy(ctx, session.TokenHash);
  if (cache_ != nullptr) (void)cache_->InvalidateUser(ctx, session.EmbyUserID);
  gateway_.loggerFor(ctx).info("signed out", {{"device_id", session.DeviceID}});
  announce(ctx, adminEvent("auth.logout", "info", "Signed out",
                           fmt::format("{} signed out on {}", displayName(session.Username),
                                       displayName(session.DeviceName)),
                           session.Username, session.DeviceName, deviceLink(session.DeviceID),
                           {{"deviceId", session.DeviceID}}));
  // 202: the session is over, but its Redis copy is still being deleted in the background.
  w.WriteHeader(copyGone ? 204 : 202);
}

void AuthArea::handleSession(ResponseWriter& w, Request&, store::Session session) {
  writeLoginResponse(w, "", session);
}

// --- the user's devices -------------------------------------------------------------------------

void AuthArea::handleDevices(ResponseWriter& w, Request& req, store::Session session) {
  auto sessions = store_->SessionsForUser(gateway_.storeCall(req.ctx()), session.EmbyUserID);
  if (!sessions) {
    departureAware(log_, req.ctx()).error("device list failed", {{"error", sessions.error()}});
    writeError(w, 500, "could not list devices");
    return;
  }
  writeJSON(w, 200, [&](json::Writer& jw) -> platform::Status {
    jw.beginObject().key("devices").beginArray();
    for (const auto& s : *sessions) {
      jw.beginObject();
      jw.key("deviceId").string(s.DeviceID);
      jw.key("deviceName").string(s.DeviceName);
      const std::string version = boundedText(s.ClientVersion, kMaxClientText);
      if (!version.empty()) jw.key("clientVersion").string(version);
      jw.key("lastSeenAt");
      if (auto st = platform::writeTime(jw, s.LastSeenAt); !st) return st;
      jw.key("current").boolean(s.TokenHash == session.TokenHash);
      jw.endObject();
    }
    jw.endArray().endObject();
    return platform::Ok();
  });
}

void AuthArea::handleDeleteDevice(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::vector<std::string> candidates = deviceIDCandidates(req.pathValue("deviceID"));
  if (trimSpace(candidates.front()).empty()) {
    writeError(w, 400, "device id is required");
    return;
  }
  for (const auto& id : candidates) {
    if (id == session.DeviceID) {
      writeError(w, 400, "sign out to remove the current device");
      return;
    }
  }

  auto [removed, removedID] = onUserDevice(candidates, [&](const std::string& id) {
    return store_->DeleteUserDevice(gateway_.storeCall(ctx), session.EmbyUserID, id);
  });
  if (!removed) {
    writeDeviceFailure(w, departureAware(log_, ctx), removed.error(), "device revoke failed",
                       "could not remove device");
    return;
  }

  const logging::Logger lg = gateway_.loggerFor(ctx);
  const bool copyGone = gateway_.dropSessionCopy(ctx, *removed);
  retireSignedOutDevice(ctx, removedID);
  lg.info("device signed out remotely", {{"removed_device_id", removedID}});
  announce(ctx,
           adminEvent(
               "device.removed", "warning", "Device removed",
               fmt::format("{} removed a device from their account", displayName(session.Username)),
               session.Username, removedID, "/admin/devices", {{"deviceId", removedID}}));
  // 202: the device is signed out, but its Redis copy is still being deleted in the background.
  w.WriteHeader(copyGone ? 204 : 202);
}

void AuthArea::handleRenameDevice(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::vector<std::string> candidates = deviceIDCandidates(req.pathValue("deviceID"));
  RenameDeviceRequest body;
  if (trimSpace(candidates.front()).empty() || !decodeJSONBody(req, body)) {
    writeError(w, 400, "device id and name are required");
    return;
  }
  const std::string name(trimSpace(body.DeviceName));
  if (name.empty()) {
    writeError(w, 400, "device name is required");
    return;
  }
  // The same rule as at sign-in: the name reaches log lines, the console and notifications.
  if (!storableText(name) || platform::hasControl(name)) {
    writeError(w, 400, "device id and name are required");
    return;
  }
  if (platform::runeCount(name) > kMaxDeviceNameChars) {
    writeError(w, 400, "device name is too long");
    return;
  }

  auto [renamed, renamedID] = onUserDevice(candidates, [&](const std::string& id) {
    return store_->RenameUserDevice(gateway_.storeCall(ctx), session.EmbyUserID, id, name);
  });
  if (!renamed) {
    writeDeviceFailure(w, departureAware(log_, ctx), renamed.error(), "device rename failed",
                       "could not rename device");
    return;
  }
  gateway_.loggerFor(ctx).info("device renamed",
                               {{"renamed_device_id", renamedID}, {"new_name", name}});
  announce(ctx,
           adminEvent("device.renamed", "info", "Device renamed",
                      fmt::format("{} renamed a device to {}", displayName(session.Username), name),
                      session.Username, name, deviceLink(renamedID), {{"deviceId", renamedID}}));
  w.WriteHeader(204);
}

}  // namespace halvo::api
