// The sign-in history's writer: one record per attempt, written beside the request so that the
// television's answer never waits for it; and the activity feed's events of the television's
// sessions, published the same way. Both go to the gateway's book-keeping (Gateway::recordLogin,
// Gateway::announce), where what a guesser can make at will (a refused attempt, its event)
// waits apart from what an audit must keep (a sign-in, a new device, a device removed).
#include "api/auth/auth_area.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/update.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// A text of the record as the database can store it: invalid UTF-8 replaced by U+FFFD, NULs
// left out. The fields are checked where they come in; this keeps a record from being lost
// to one that slipped through.
void makeStorable(std::string& text) {
  if (storableText(text)) return;
  std::string clean = platform::toValidUtf8(text);
  std::erase(clean, '\0');
  text = std::move(clean);
}

// The event of a refused sign-in: a guesser's to make at will.
constexpr std::string_view kRefusedSignInEvent = "auth.login_failed";

}  // namespace

void AuthArea::recordLogin(const Request& req, store::LoginEvent event) {
  recordLoginAttempt(gateway_, store_, req, std::move(event));
}

void AuthArea::announce(const Context&, store::AdminEvent event) {
  if (adminEvents_ == nullptr) return;
  const bool refusal = event.Type == kRefusedSignInEvent;
  gateway_.announce(std::move(event), refusal);
}

void recordLoginAttempt(Gateway& gateway, store::Store* store, const Request& req,
                        store::LoginEvent event) {
  if (store == nullptr) return;
  if (event.IPAddress.empty()) event.IPAddress = gateway.clientIP(req);
  if (event.ClientVersion.empty()) event.ClientVersion = clientVersion(req);
  if (event.ClientProtocol.empty()) event.ClientProtocol = clientProtocol(req);
  if (event.Method.empty()) event.Method = "password";
  for (std::string* text : {&event.EmbyUserID, &event.Username, &event.DeviceID, &event.DeviceName,
                            &event.ClientVersion, &event.ClientProtocol, &event.IPAddress,
                            &event.Method, &event.FailureReason}) {
    makeStorable(*text);
  }
  gateway.recordLogin(std::move(event));
}

}  // namespace halvo::api
