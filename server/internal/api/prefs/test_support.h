// Shared set-up of the viewer preference and theme tests: the whole API on the real PostgreSQL
// and Redis with two televisions of one viewer signed in (alice on "dev-1" named "Lounge" with
// token "tok-1", on "dev-2" named "Bedroom" with "tok-2"), an admin token, a clock the test
// sets, and helpers to send requests and read their JSON answers.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

#include "api/test_support.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api::testing {

inline constexpr std::string_view kPrefsAdminToken = "prefs-admin-token";

class PrefsTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec(
        "TRUNCATE user_preferences, user_preference_revisions, user_preference_acks, "
        "user_themes, app_settings");
    cfg.AdminToken = std::string(kPrefsAdminToken);
    rebuild();
    lounge = signIn("tok-1");
    store::Session bedroom = sessionFor("tok-2");
    bedroom.DeviceID = "dev-2";
    bedroom.DeviceName = "Bedroom";
    bedroom.ClientVersion = "1.3.0";
    this->bedroom = signIn(bedroom);
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.Now = [this] { return now; };
    return d;
  }

  platform::http::ResponseRecorder get(std::string_view target, std::string_view token = "tok-1") {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), "GET", target, {{"Authorization", auth}});
  }
  platform::http::ResponseRecorder put(std::string body, std::string_view token = "tok-1") {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), "PUT", "/v1/preferences", {{"Authorization", auth}}, std::move(body));
  }
  platform::http::ResponseRecorder admin(std::string method, std::string_view target,
                                         std::string body = {}) {
    const std::string auth = "Bearer " + std::string(kPrefsAdminToken);
    return serve(routes(), std::move(method), target, {{"Authorization", auth}}, std::move(body));
  }

  // The answer's JSON (a failed test when it does not parse).
  static platform::json::Document body(const platform::http::ResponseRecorder& rec) {
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    return doc ? std::move(*doc) : *platform::json::parse("{}");
  }
  // The raw JSON of a member of the answer's root, or of a member of one of its objects.
  static std::string member(const platform::json::Document& doc, std::string_view key,
                            std::string_view inner = {}) {
    auto v = doc.root().find(key);
    if (v && !inner.empty()) v = v->find(inner);
    return v ? std::string(v->raw()) : std::string("<absent>");
  }

  // Stores the feature policy with these overrides.
  void setFeatures(std::map<std::string, bool> overrides) {
    auto current = store->FeaturePolicy(ctx);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    store::FeaturePolicy next;
    next.Overrides = std::move(overrides);
    ASSERT_TRUE(store->SetFeaturePolicy(ctx, next, current->Revision).has_value());
  }
  std::int64_t storedRevision(std::string_view user = "u-1") {
    return scalar<std::int64_t>(
        "SELECT COALESCE(max(revision), 0) FROM user_preferences WHERE emby_user_id = $1", {user});
  }
  // Whether any captured line was logged at ERROR.
  bool loggedError() const {
    for (const std::string& line : log.lines()) {
      if (line.starts_with("ERROR")) return true;
    }
    return false;
  }

  platform::Time now = *platform::Time::parseRFC3339("2025-06-10T12:00:00Z");
  store::Session lounge;
  store::Session bedroom;
};

}  // namespace halvo::api::testing
