// The sign-in history's writer: one record per attempt, written beside the request so that the
// television's answer never waits for it.
#include "api/api.h"
#include "api/logcontext.h"
#include "api/update.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// Time the store is given to write one record, whatever became of the request.
constexpr auto kRecordTimeout = std::chrono::seconds(5);

}  // namespace

void Server::recordLogin(const Request& req, store::LoginEvent event) {
  if (store_ == nullptr) return;
  if (event.IPAddress.empty()) event.IPAddress = requestClientIP(req);
  if (event.ClientVersion.empty()) event.ClientVersion = clientVersion(req);
  if (event.ClientProtocol.empty()) event.ClientProtocol = clientProtocol(req);
  if (event.Method.empty()) event.Method = "password";
  background_.go([this, ctx = req.ctx().withoutCancel(), event = std::move(event)] {
    auto limited = ctx.withTimeout(kRecordTimeout);
    if (auto st = store_->RecordLogin(limited, event); !st) {
      log_.warn("login not recorded",
                {{"device_id", event.DeviceID}, {"success", event.Success}, {"error", st.error()}});
    }
  });
}

}  // namespace halvo::api
