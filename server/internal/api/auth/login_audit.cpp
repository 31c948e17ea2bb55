// The sign-in history's writer: one record per attempt, written beside the request so that the
// television's answer never waits for it; and the activity feed's events of the television's
// sessions, published the same way.
#include "adminevents/bus.h"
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

}  // namespace

void AuthArea::recordLogin(const Request& req, store::LoginEvent event) {
  recordLoginAttempt(gateway_, store_, req, std::move(event));
}

void AuthArea::announce(const Context& ctx, store::AdminEvent event) {
  if (adminEvents_ == nullptr) return;
  auto shared = std::make_shared<store::AdminEvent>(std::move(event));
  gateway_.bookkeeping(
      ctx,
      [bus = adminEvents_, shared](const Context& limited) {
        adminevents::Publish(bus, limited, std::move(*shared));
      },
      [this, shared] {
        log_.warn("admin event not recorded",
                  {{"type", shared->Type}, {"error", kBackgroundQueueFull}});
      });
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
  // A refused record still leaves its line, so the attempt is not lost from view.
  auto notRecorded = [&gateway](const store::LoginEvent& e, const logging::Attr& why) {
    gateway.log().warn("login not recorded", {{"device_id", e.DeviceID},
                                              {"user", e.EmbyUserID},
                                              {"ip", e.IPAddress},
                                              {"method", e.Method},
                                              {"success", e.Success},
                                              why});
  };
  auto shared = std::make_shared<const store::LoginEvent>(std::move(event));
  gateway.bookkeeping(
      req.ctx(),
      [store, event = shared, notRecorded](const Context& limited) {
        if (auto st = store->RecordLogin(limited, *event); !st)
          notRecorded(*event, {"error", st.error()});
      },
      [event = shared, notRecorded] {
        notRecorded(*event, {"error", kBackgroundQueueFull});
      });
}

}  // namespace halvo::api
