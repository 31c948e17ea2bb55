// The sign-in history's writer: one record per attempt, written beside the request so that the
// television's answer never waits for it.
#include "api/auth/auth_area.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/update.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// Time the store is given to write one record, whatever became of the request.
constexpr auto kRecordTimeout = std::chrono::seconds(5);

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
  if (store_ == nullptr) return;
  if (event.IPAddress.empty()) event.IPAddress = requestClientIP(req);
  if (event.ClientVersion.empty()) event.ClientVersion = clientVersion(req);
  if (event.ClientProtocol.empty()) event.ClientProtocol = clientProtocol(req);
  if (event.Method.empty()) event.Method = "password";
  for (std::string* text : {&event.EmbyUserID, &event.Username, &event.DeviceID, &event.DeviceName,
                            &event.ClientVersion, &event.ClientProtocol, &event.IPAddress,
                            &event.Method, &event.FailureReason}) {
    makeStorable(*text);
  }
  gateway_.background([this, ctx = req.ctx().withoutCancel(), event = std::move(event)] {
    auto limited = ctx.withTimeout(kRecordTimeout);
    if (auto st = store_->RecordLogin(limited, event); !st) {
      log_.warn("login not recorded",
                {{"device_id", event.DeviceID}, {"success", event.Success}, {"error", st.error()}});
    }
  });
}

}  // namespace halvo::api
