// Shared set-up of the trickplay, intro and trailer tests: EmbyApiTest with a viewer signed in
// at the stand-in Emby (so the gateway's calls go out as that viewer), the feature switches set
// per test, and readers of what the gateway left in Redis.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "api/test_support.h"
#include "store/store.h"

namespace halvo::api::testing {

class MediaTest : public EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    setFeatures({});
    store::Session s = sessionFor("tok-1");
    s.EmbyUserID = fakeEmby.userID("alice");
    s.EmbyToken = fakeEmby.signIn("alice", "dev-1");
    session = signIn(s);
    fakeEmby.clearRequests();
  }

  // Sets the operator's feature overrides (the others at their defaults).
  void setFeatures(std::map<std::string, bool> overrides) {
    auto current = store->FeaturePolicy(ctx);
    ASSERT_TRUE(current.has_value()) << current.error().message();
    store::FeaturePolicy next;
    next.Overrides = std::move(overrides);
    auto r = store->SetFeaturePolicy(ctx, next, current->Revision);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }

  // A request of the signed-in viewer.
  platform::http::ResponseRecorder call(std::string method, std::string_view target,
                                        std::string body = {}) {
    return serve(routes(), std::move(method), target, {{"Authorization", "Bearer tok-1"}},
                 std::move(body));
  }
  platform::http::ResponseRecorder get(std::string_view target) { return call("GET", target); }
  // A GET of another signed-in viewer, by their gateway token.
  platform::http::ResponseRecorder getAs(std::string_view token, std::string_view target) {
    const std::string auth = "Bearer " + std::string(token);
    return serve(routes(), "GET", target, {{"Authorization", auth}});
  }

  // The value and lifetime (seconds) Redis holds under `key`; "" and -2 when absent.
  std::pair<std::string, std::int64_t> stored(std::string_view key) {
    auto value = redisClient().get(ctx, key);
    auto ttl = redisClient().command(ctx, {"TTL", key});
    return {value ? *value : std::string(), ttl ? ttl->integer : -3};
  }

  // Requests the stand-in received under this path (any method), in order.
  std::size_t embyCalls(std::string_view path) {
    std::size_t n = 0;
    for (const auto& r : fakeEmby.requests()) n += r.path == path;
    return n;
  }

  store::Session session;
};

}  // namespace halvo::api::testing
