// Shared set-up of the tests of media requests, followed shows, notifications and client alerts:
// the shows fixture (real PostgreSQL and Redis, the stand-in Sonarr and Radarr, a set clock)
// with an admin token, a signed-in viewer "u-1" (token "tok-1") and helpers for their calls.
#pragma once

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/shows/test_support.h"
#include "platform/json/json.h"
#include "store/store.h"
#include "testing/radarr_webhook.h"

namespace halvo::api::testing {

inline constexpr std::string_view kAdminSecret = "admin-secret";

// The error answer {"error": message} as the writers send it.
inline std::string errorBody(std::string_view message) {
  std::string out;
  platform::json::Writer w(out);
  w.beginObject().key("error").string(message).endObject();
  return out + "\n";
}

class FeatureTest : public ShowsTest {
 protected:
  void SetUp() override {
    ShowsTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE media_requests, user_shows, user_notifications, user_notification_preferences");
    exec("DELETE FROM app_settings WHERE key = 'request_policy'");
    cfg.AdminToken = std::string(kAdminSecret);
    rebuild();
    signIn("tok-1");
  }

  // A call of viewer "tok-1" (or another token).
  platform::http::ResponseRecorder call(std::string method, std::string_view target,
                                        std::string body = {}, std::string_view token = "tok-1") {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), std::move(method), target,
                 {{"Authorization", auth}, {"Content-Type", "application/json"}}, std::move(body));
  }
  // A call of the admin console.
  platform::http::ResponseRecorder admin(std::string method, std::string_view target,
                                         std::string body = {}) {
    const std::string auth = "Bearer " + std::string(kAdminSecret);
    return serve(routes(), std::move(method), target, {{"Authorization", auth}}, std::move(body));
  }
  // Radarr's webhook call, as it arrives.
  platform::http::ResponseRecorder webhook(const halvo::testing::RadarrWebhookCall& c) {
    platform::http::Request req = makeRequest("POST", c.target, {}, c.body);
    for (const auto& [name, value] : c.headers) req.header().add(name, value);
    platform::http::ResponseRecorder rec;
    routes()(rec, req);
    return rec;
  }
  // A second viewer "u-2" on token "tok-2".
  void signInSecondViewer() {
    store::Session s = sessionFor("tok-2");
    s.EmbyUserID = "u-2";
    s.Username = "bob";
    s.DeviceID = "dev-2";
    s.DeviceName = "Bedroom";
    signIn(s);
  }
  // Stores the request policy as the console would.
  void allow(std::vector<std::string> users) {
    ASSERT_TRUE(store->SetRequestPolicy(ctx, {.AllowedUserIDs = std::move(users)}));
  }
  // An imported library item of `type` carrying `providerKey` = `id` in its ProviderIds.
  void libraryItem(std::string_view itemId, std::string_view type, std::string_view providerKey,
                   std::int64_t id) {
    const std::string payload = fmt::format(
        R"({{"Id":"{}","Name":"{}","Type":"{}","ProviderIds":{{"{}":"{}"}}}})", itemId, itemId,
        type, providerKey, id);
    exec("INSERT INTO library_items (id, type, name, payload) VALUES ($1, $2, $1, $3::jsonb)",
         {std::string(itemId), std::string(type), payload});
  }
  // Log lines at ERROR level.
  std::vector<std::string> errorLines() {
    std::vector<std::string> out;
    for (const auto& l : log.lines()) {
      if (l.starts_with("ERROR")) out.push_back(l);
    }
    return out;
  }
};

}  // namespace halvo::api::testing
