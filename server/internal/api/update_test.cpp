// The update gate's rules, the app's announced protocol, and the cached update policy with its
// reload.
#include "api/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/test_support.h"

namespace halvo::api {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing::makeRequest;
using ::testing::StartsWith;

// A policy whose floor is in force: 1.2 lies above the minimum 1.0 and not above the latest 2.0.
// The blanks around the floor make the tests depend on its being trimmed.
appupdate::Policy floorPolicy() {
  appupdate::Policy p;
  p.Enabled = true;
  p.LatestVersion = "2.0";
  p.MinimumVersion = "1.0";
  p.RetireBelowVersion = " 1.2 ";
  p.DownloadURL = "https://example.test/halvo.apk";
  return p;
}

TEST(UpdateGate, FloorInForceOnlyForAnUsablePolicy) {
  appupdate::Policy p = floorPolicy();
  EXPECT_EQ(destructiveUpdateFloor(p), "1.2");
  EXPECT_EQ(effectiveUpdatePolicy(p).MinimumVersion, "1.2");

  struct Case {
    const char* name;
    void (*change)(appupdate::Policy&);
  };
  // Each row breaks one condition of the usable policy and leaves the others intact, so an empty
  // floor can be put down to that condition alone.
  const Case cases[] = {
      {"disabled", [](appupdate::Policy& q) { q.Enabled = false; }},
      {"blank download", [](appupdate::Policy& q) { q.DownloadURL = "  "; }},
      {"no floor", [](appupdate::Policy& q) { q.RetireBelowVersion = ""; }},
      {"floor above latest", [](appupdate::Policy& q) { q.RetireBelowVersion = "2.1"; }},
  };
  for (const auto& c : cases) {
    appupdate::Policy q = floorPolicy();
    c.change(q);
    EXPECT_EQ(destructiveUpdateFloor(q), "") << c.name;
    EXPECT_EQ(effectiveUpdatePolicy(q).MinimumVersion, "1.0") << c.name;  // not raised
  }

  // A minimum above the floor stays; a blank one becomes the floor.
  p.MinimumVersion = "1.5";
  EXPECT_EQ(effectiveUpdatePolicy(p).MinimumVersion, "1.5");
  p.MinimumVersion = " ";
  EXPECT_EQ(effectiveUpdatePolicy(p).MinimumVersion, "1.2");
}

// The floor itself is not below the floor, so 1.2 is merely offered the update while 1.1 must
// retire. A leading "v" does not hide an old version: v1.1.9 counts as 1.1.9. An empty or
// unreadable version gets "none" and is therefore never retired.
TEST(UpdateGate, RetiredExactlyBelowTheFloor) {
  const appupdate::Policy p = floorPolicy();
  const std::string floor = destructiveUpdateFloor(p);
  struct Case {
    const char* app;
    const char* status;
    bool retired;
  };
  const Case cases[] = {
      {"1.1", "mandatory", true}, {"1.2", "optional", false}, {"2.0", "none", false},
      {"", "none", false},        {"beta", "none", false},    {"v1.1.9", "mandatory", true},
  };
  for (const auto& c : cases) {
    const auto d = appupdate::Decide(effectiveUpdatePolicy(p), c.app);
    EXPECT_EQ(d.Status, c.status) << c.app;
    EXPECT_EQ(mustRetireForUpdate(d, c.app, floor), c.retired) << c.app;
  }
  // 1.1 is retired in the table above; here the missing download URL is the only difference, and
  // it alone prevents that.
  appupdate::Decision noURL = appupdate::Decide(effectiveUpdatePolicy(p), "1.1");
  noURL.DownloadURL.clear();
  EXPECT_FALSE(mustRetireForUpdate(noURL, "1.1", floor));
}

TEST(ClientProtocol, CompatibilityAndNumber) {
  struct Case {
    const char* protocol;
    bool compatible;
    const char* message;
    std::int64_t number;
  };
  // The protocol is compared as a number, so " 01 " and "+1" both match 1. Text that is no number
  // still appears in the message as sent, while its number falls back to 0.
  const Case cases[] = {
      {"1", true, "", 1},
      {" 01 ", true, "", 1},
      {"+1", true, "", 1},
      {"2", false,
       "Halvo app/server mismatch: app protocol 2, server protocol 1. Update the app or server.",
       2},
      {"", false,
       "This Halvo app is too old to verify compatibility with the server. Update the app.", 0},
      {"one", false,
       "Halvo app/server mismatch: app protocol one, server protocol 1. Update the app or server.",
       0},
  };
  for (const auto& c : cases) {
    platform::http::Request r = makeRequest("GET", "/v1/status");
    // The row with an empty protocol sends no header at all, which stands for an app that does not
    // announce one.
    if (*c.protocol) r.header().set("X-Halvo-Protocol", c.protocol);
    const Compatibility got = compatibilityFor(r);
    EXPECT_EQ(got.compatible, c.compatible) << c.protocol;
    EXPECT_EQ(got.message, c.message) << c.protocol;
    EXPECT_EQ(clientProtocolNumber(r), c.number) << c.protocol;
  }
}

class UpdatePolicyReload : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("DELETE FROM app_settings WHERE key = 'update_policy'");
  }
};

// Three loads in turn: no row, a good row, a row that cannot be decoded. The last must report its
// error and still leave version 2.0 from the second in the cache.
TEST_F(UpdatePolicyReload, LoadKeepsTheCopyOnFailure) {
  ASSERT_TRUE(gateway->LoadUpdatePolicy(ctx).has_value());  // none stored: the zero policy
  EXPECT_FALSE(gateway->updatePolicy().get().Enabled);

  ASSERT_TRUE(store->SetUpdatePolicy(ctx, floorPolicy()).has_value());
  ASSERT_TRUE(gateway->LoadUpdatePolicy(ctx).has_value());
  EXPECT_EQ(gateway->updatePolicy().get().LatestVersion, "2.0");

  // Still valid JSON, but sizeBytes holds text, so the row is read and the failure comes from
  // decoding it.
  exec("UPDATE app_settings SET value = '{\"sizeBytes\": \"big\"}' WHERE key = 'update_policy'");
  auto st = gateway->LoadUpdatePolicy(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("store: decode update policy: "));
  EXPECT_EQ(gateway->updatePolicy().get().LatestVersion, "2.0");
}

TEST_F(UpdatePolicyReload, WatchReloadsUntilTheContextEnds) {
  auto scope = ctx.withCancel();
  // The watch occupies its thread until the context ends, so it runs beside the test, with a 5 ms
  // interval to keep the waits short.
  std::thread watcher(
      [&] { gateway->WatchUpdatePolicy(scope.ctx(), std::chrono::milliseconds(5)); });

  // Polls until the condition holds or ten seconds pass, then evaluates it once more for the
  // result; a quick reload ends the wait early.
  const auto waitFor = [&](auto&& cond) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return cond();
  };
  ASSERT_TRUE(store->SetUpdatePolicy(ctx, floorPolicy()).has_value());
  // The test never calls LoadUpdatePolicy itself, so the new version can only have come through
  // the watcher.
  EXPECT_TRUE(waitFor([&] { return gateway->updatePolicy().get().LatestVersion == "2.0"; }));

  exec("UPDATE app_settings SET value = '{\"sizeBytes\": \"big\"}' WHERE key = 'update_policy'");
  // The warning proves that a reload met the broken row; only then does the check that the old
  // copy survived mean anything.
  EXPECT_TRUE(waitFor([&] {
    for (const auto& line : log.lines())
      if (line.starts_with("WARN  update policy refresh failed")) return true;
    return false;
  }));
  EXPECT_EQ(gateway->updatePolicy().get().LatestVersion, "2.0");

  // The cancel must come before the join, which would otherwise wait for a watch that goes on.
  // That the join returns shows the watch ends with its context.
  scope.cancel();
  watcher.join();
}

}  // namespace
}  // namespace halvo::api
