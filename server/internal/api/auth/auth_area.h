// Signing a television in and out, and the viewer's list of signed-in televisions: sign-in at
// Emby with the typed user name and password (behind the update gate), the gateway token, the
// devices a sign-in supersedes, sign-out, renaming and removing a device, and the sign-in
// history every attempt is written to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api/credential_throttle.h"
#include "api/gateway.h"
#include "store/admin_events.h"
#include "store/login_events.h"
#include "store/sessions.h"

namespace halvo::platform::json {
template <class T>
class Binding;
}  // namespace halvo::platform::json

namespace halvo::api {

class RouteTable;

// Writes one sign-in attempt to the sign-in history beside the answer (Gateway::recordLogin)
// and returns at once. Empty address, client version and protocol are filled from the request;
// an empty method is "password"; texts are made storable. Nothing without a store; what
// book-keeping cannot write is counted in its WARN "book-keeping dropped". (login_audit.cpp)
void recordLoginAttempt(Gateway& gateway, store::Store* store, const Request& req,
                        store::LoginEvent event);
// The body of a television's rename, by its viewer or from the console. JSON: "deviceName".
struct RenameDeviceRequest {
  std::string DeviceName;
};
const platform::json::Binding<RenameDeviceRequest>& jsonBinding(const RenameDeviceRequest*);

class AuthArea {
 public:
  // `strangers` is the strangers' count per user name this door shares with the installer's.
  AuthArea(Gateway& gateway, emby::Client* emby, store::Store* store, cache::Cache* cache,
           foryou::Service* forYou, adminevents::Bus* adminEvents, StrangerCount& strangers);
  // Waits for the sign-in records still being written.
  ~AuthArea();
  AuthArea(const AuthArea&) = delete;
  AuthArea& operator=(const AuthArea&) = delete;

  // POST /v1/auth/login (behind the update gate, not the session layer), and the session and
  // device routes under /v1/auth/.
  void routes(RouteTable& r);

  // POST /v1/auth/login: signs the television in at Emby with the typed user name and password
  // and answers a new gateway token; a same-named device of the user is superseded. A user
  // name over kMaxUserNameBytes answers 400 "username is too long" before anything is counted,
  // recorded or logged. After 10 refusals within a minute for the client's address, 30 for the
  // typed user name from sources that never signed in as it (here and at the installer's
  // sign-in together), or 10 for a device id it knows
  // from an address it does not, answers 429 "too many sign-in attempts" with Retry-After for
  // the rest of that minute, without asking Emby (credential_throttle.h). So it does once 10
  // sign-ins from the address within a minute were never judged by Emby (out of reach, failing):
  // the refused ones leave no record, event or line of their own.
  void handleLogin(ResponseWriter& w, Request& req);
  // POST /v1/auth/logout: ends the caller's session and clears the user's cached pages.
  void handleLogout(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/auth/session: whom the token signs in as (an empty "token").
  void handleSession(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/auth/devices: the user's signed-in televisions, the caller's marked "current".
  void handleDevices(ResponseWriter& w, Request& req, store::Session session);
  // PUT /v1/auth/devices/{deviceID}: renames one of the user's televisions.
  void handleRenameDevice(ResponseWriter& w, Request& req, store::Session session);
  // DELETE /v1/auth/devices/{deviceID}: signs another of the user's televisions out.
  void handleDeleteDevice(ResponseWriter& w, Request& req, store::Session session);

  // After a session on `deviceId` was deleted: when no session of any user still holds the
  // device id, retires it at Emby and deletes its version history (WARN "device version
  // cleanup failed" when that fails). A television another household member is still signed
  // in on is left alone. Failures are only logged.
  void retireSignedOutDevice(const Context& ctx, std::string_view deviceId);

 private:
  // recordLoginAttempt with this area's gateway and store.
  void recordLogin(const Request& req, store::LoginEvent event);
  // Publishes the event to the activity feed beside the answer (Gateway::announce): its record
  // is a write of its own, which a store that stopped answering must not make the television
  // wait for. A refused sign-in's event waits apart from the others, so a guesser's flood never
  // crowds out the record of a sign-in.
  void announce(const Context& ctx, store::AdminEvent event);

  // After a sign-in deleted same-named devices of the user: drops their cached session copies
  // and, for each device id that no session of any user still holds, retires it at Emby and
  // deletes its version history. Failures are only logged.
  void retireSupersededDevices(const Context& ctx,
                               const std::vector<store::SupersededDevice>& devices);
  // Deletes Emby's registrations of a device id with the gateway's service credentials; does
  // nothing without an Emby client, HALVO_SYNC_API_KEY or a device id. Failures are logged.
  // The caller makes sure no other session still uses the device id.
  void retireEmbyDevice(const Context& ctx, std::string_view deviceId);

  Gateway& gateway_;
  const config::Config& cfg_;
  const logging::Logger& log_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  foryou::Service* forYou_;
  adminevents::Bus* adminEvents_;
  // Refused sign-ins per address, per typed user name from sources it does not know (counted
  // with the installer's), and per (user name, device id) it knows from addresses it does not
  // (credential_throttle.h).
  CredentialThrottle signIns_;
};

}  // namespace halvo::api
