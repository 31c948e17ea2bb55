// Shared set-up of the browsing handlers' tests: the API fixture against the stand-in Emby with
// a viewer signed in at both (alice on "dev-1" with the gateway token "tok-1"), the page
// lifetimes set, and helpers to send the viewer's requests and read what reached Emby.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/test_support.h"
#include "cache/cache.h"

namespace halvo::api::testing {

class BrowseTest : public EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE search_history");
    cfg.SearchTTL = std::chrono::minutes(5);
    cfg.ItemTTL = std::chrono::minutes(10);
    cfg.ScreensaverTTL = std::chrono::minutes(10);
    rebuild();
    viewer = signIn(viewerSession("tok-1", "alice", "dev-1"));
    fakeEmby.clearRequests();
  }

  // A session of the stand-in's user `name` on `device`, signed in at Emby too.
  store::Session viewerSession(std::string_view token, std::string_view name,
                               std::string_view device) {
    store::Session s = sessionFor(token);
    s.EmbyUserID = fakeEmby.userID(name);
    s.EmbyToken = fakeEmby.signIn(name, device);
    s.DeviceID = std::string(device);
    return s;
  }

  // The viewer's request with the gateway token of `token`.
  platform::http::ResponseRecorder request(std::string method, std::string_view target,
                                           std::string body = {}, std::string_view token = "tok-1",
                                           std::string_view ifNoneMatch = {}) {
    const std::string auth = "Bearer " + std::string(token);
    if (!ifNoneMatch.empty()) {
      return serve(routes(), std::move(method), target,
                   {{"Authorization", auth}, {"If-None-Match", ifNoneMatch}}, std::move(body));
    }
    return serve(routes(), std::move(method), target, {{"Authorization", auth}}, std::move(body));
  }
  platform::http::ResponseRecorder get(std::string_view target, std::string_view token = "tok-1") {
    return request("GET", target, {}, token);
  }

  // The requests that reached the stand-in's item listing of the viewer.
  std::vector<halvo::testing::RecordedRequest> listings() {
    return fakeEmby.requests("GET", "/Users/" + viewer.EmbyUserID + "/Items");
  }
  // The value under the viewer's page key, or "" when there is none.
  std::string cachedPage(std::string_view page) {
    auto v = cache->Get(ctx, cache::UserKey(viewer.EmbyUserID, page));
    return v ? *v : std::string();
  }

  store::Session viewer;
};

}  // namespace halvo::api::testing
