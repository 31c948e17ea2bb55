// Shared set-up of the playback handlers' tests: the API fixture against the stand-in Emby and
// the stand-in Sonarr, with a viewer signed in at both (alice on "dev-1", gateway token
// "tok-1"), and helpers to send the viewer's requests and read their JSON answers.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/test_support.h"
#include "platform/json/json.h"
#include "sonarr/sonarr.h"
#include "store/store.h"
#include "testing/fake_sonarr.h"

namespace halvo::api::testing {

class PlaybackTest : public EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(fakeSonarr.status());
    exec("TRUNCATE app_settings, downloaded_subtitles, user_shows, user_notifications, "
         "user_notification_preferences");
    sonarrClient = std::make_unique<sonarr::Client>(fakeSonarr.url(), fakeSonarr.apiKey(),
                                                    std::chrono::seconds(20));
    cfg.SonarrTTL = std::chrono::minutes(5);
    rebuild();
    viewer = signIn(viewerSession("tok-1", "alice", "dev-1"));
    fakeEmby.clearRequests();
  }
  Deps deps() override {
    Deps d = EmbyApiTest::deps();
    d.Sonarr = withSonarr ? sonarrClient.get() : nullptr;
    return d;
  }

  // A session of the stand-in's user `name` on `device`, signed in at Emby too.
  store::Session viewerSession(std::string_view token, std::string_view name,
                               std::string_view device) {
    store::Session s = sessionFor(token);
    s.EmbyUserID = fakeEmby.userID(name);
    s.EmbyToken = fakeEmby.signIn(name, device);
    s.DeviceID = std::string(device);
    s.ClientCapabilities = {};
    return s;
  }

  platform::http::ResponseRecorder get(std::string_view target, std::string_view token = "tok-1") {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), "GET", target, {{"Authorization", auth}});
  }
  platform::http::ResponseRecorder post(std::string_view target, std::string body) {
    return serve(routes(), "POST", target, {{"Authorization", "Bearer tok-1"}}, std::move(body));
  }

  // The answer's JSON (a failed test when it does not parse).
  static platform::json::Document body(const platform::http::ResponseRecorder& rec) {
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    return doc ? std::move(*doc) : *platform::json::parse("{}");
  }
  static std::string text(const platform::json::Document& doc, std::string_view key) {
    auto v = doc.root().find(key);
    return v && v->asString() ? std::string(*v->asString()) : std::string();
  }
  static std::optional<bool> flag(const platform::json::Document& doc, std::string_view key) {
    auto v = doc.root().find(key);
    return v ? v->asBool() : std::nullopt;
  }
  static std::optional<std::int64_t> number(const platform::json::Document& doc,
                                            std::string_view key) {
    auto v = doc.root().find(key);
    return v ? v->asInt64() : std::nullopt;
  }
  // The elements of an array member.
  static std::vector<platform::json::Value> elements(const platform::json::Document& doc,
                                                     std::string_view key) {
    std::vector<platform::json::Value> out;
    if (auto v = doc.root().find(key)) {
      for (auto e : v->elements()) out.push_back(e);
    }
    return out;
  }
  // A member of one stand-in item's JSON, as text ("" when absent).
  std::string itemMember(std::string_view id, std::string_view key) {
    auto json = fakeEmby.itemJSON(id, "alice");
    if (!json) return {};
    auto doc = platform::json::parse(*json);
    if (!doc) return {};
    auto v = doc->root().find(key);
    if (!v) return {};
    return v->asString() ? std::string(*v->asString()) : std::string(v->raw());
  }
  // The stand-in's episodes of `series` in season and episode order.
  std::vector<std::string> episodesOf(std::string_view series) {
    std::vector<std::string> out;
    for (const std::string& id : fakeEmby.ids("Episode")) {
      if (itemMember(id, "SeriesId") == series) out.push_back(id);
    }
    const auto place = [&](const std::string& id) {
      return std::pair(std::stoi(itemMember(id, "ParentIndexNumber")),
                       std::stoi(itemMember(id, "IndexNumber")));
    };
    std::sort(out.begin(), out.end(),
              [&](const std::string& a, const std::string& b) { return place(a) < place(b); });
    return out;
  }
  // Switches feature flags in the stored policy.
  void setFeatures(std::map<std::string, bool> overrides) {
    store::FeaturePolicy next;
    next.Overrides = std::move(overrides);
    auto current = store->FeaturePolicy(ctx);
    ASSERT_TRUE(current.has_value());
    ASSERT_TRUE(store->SetFeaturePolicy(ctx, next, current->Revision).has_value());
  }

  halvo::testing::FakeSonarr fakeSonarr{{.series = 0}};
  std::unique_ptr<sonarr::Client> sonarrClient;
  bool withSonarr = true;
  store::Session viewer;
};

}  // namespace halvo::api::testing
