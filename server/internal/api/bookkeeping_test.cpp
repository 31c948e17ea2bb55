// The gateway's book-keeping lanes of sign-in records and admin events, end to end: the stand-in
// Emby judging sign-ins, the real PostgreSQL and Redis, and the dispatcher posting to the
// stand-in webhook receiver as the bus's sink.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/auth/auth_area.h"
#include "api/test_support.h"
#include "integrations/dispatcher.h"
#include "testing/eventually.h"
#include "testing/fake_webhook.h"

namespace halvo::api {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

class Lanes : public testing::EmbyApiTest {
 protected:
  void SetUp() override {
    EmbyApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE app_settings, integration_deliveries");
    integrations::DispatcherOptions opts;
    opts.addressCheck = halvo::testing::FakeWebhook::loopbackOnly;
    opts.addressGuard = nullptr;
    dispatcher = std::make_unique<integrations::Dispatcher>(&*store, log.logger(), nullptr, opts);
    bus->AddSink(dispatcher.get());
  }
  // The gateway and its book-keeping go first (ApiTest::TearDown), while the dispatcher they
  // hand events to is still there.
  void TearDown() override {
    EmbyApiTest::TearDown();
    dispatcher.reset();
  }

  // Signs `user` in on a television from `peer` ("192.0.2.1:4000"); the answer's status.
  int signIn(std::string_view peer, std::string_view user, std::string_view password,
             std::string_view deviceId, std::string_view deviceName) {
    return testing::serveFrom(routes(), peer, "POST", "/v1/auth/login",
                              {{"X-Halvo-Version", "1.4.0"}, {"X-Halvo-Protocol", "1"}},
                              fmt::format(R"({{"username":"{}","password":"{}","deviceId":"{}",)"
                                          R"("deviceName":"{}"}})",
                                          user, password, deviceId, deviceName))
        .code();
  }
  // A refused sign-in's record and event as the sign-in makes them, from a new address each.
  void refuse(int i) {
    auto req = testing::makeRequest("POST", "/v1/auth/login");
    req.setRemoteAddr(fmt::format("10.{}.{}.{}:4000", i >> 16 & 0xff, i >> 8 & 0xff, i & 0xff));
    store::LoginEvent record;
    record.Username = fmt::format("guess{}", i);
    record.DeviceID = "guesser";
    record.FailureReason = "credentials refused";
    recordLoginAttempt(*gateway, &*store, req, std::move(record));
    store::AdminEvent event;
    event.Type = "auth.login_failed";
    event.Severity = "warning";
    event.Title = "Sign-in refused";
    event.Summary = fmt::format("guess{} was refused on Guesser", i);
    event.Actor = fmt::format("guess{}", i);
    event.Metadata = R"({"deviceId": "guesser"})";
    gateway->announce(std::move(event), true);
  }
  std::int64_t count(std::string_view sql) { return scalar<std::int64_t>(sql); }
  std::size_t linesWith(std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  halvo::testing::FakeWebhook receiver;
  std::unique_ptr<integrations::Dispatcher> dispatcher;
};

// A burst of refused sign-ins beyond every room on the way (the lane's, the dispatcher's) while
// a webhook is subscribed to them: a member's new television signed in afterwards still reaches
// the webhook, and what was dropped is said in a few lines, not one per event.
TEST_F(Lanes, ANewDeviceReachesItsWebhookAfterABurstOfRefusals) {
  store::Integration hook;
  hook.ID = "ops";
  hook.Name = "Ops";
  hook.Enabled = true;
  hook.URL = receiver.hook();
  hook.Events = {"auth.login_failed", "device.registered"};
  ASSERT_TRUE(store->SetIntegrations(ctx, {{hook}, {}}));
  dispatcher->Start(ctx);

  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < 40'000; ++i) refuse(i);
  EXPECT_EQ(signIn("192.0.2.1:4000", "alice", "alice-password", "attic-tv", "Attic"), 200);
  ASSERT_TRUE(halvo::testing::eventually([&] {
    for (const auto& m : receiver.messages(hook.URL))
      if (m.find("for the first time") != std::string::npos) return true;
    return false;
  }));
  gateway->waitBackground();
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'device.registered'"), 1);
  dispatcher.reset();  // says the drops no line has said yet
  // One line at the first drop, at most one per interval after it, and one at the end: a few,
  // however slowly a busy machine ran the burst, never one per event.
  const auto intervals = static_cast<std::size_t>(
      (std::chrono::steady_clock::now() - began) / integrations::kDropReportEvery);
  EXPECT_LE(linesWith("integration event dropped"), 2u + intervals);
  EXPECT_LE(linesWith("book-keeping dropped"), 1u + intervals);
}

// Another transaction holds the activity feed's lock for 15 s while refused sign-ins flood in:
// the sign-in records keep being written meanwhile (one writer waits for the lock at a time,
// and not for long), and once the lock is let go the events follow, none dropped.
TEST_F(Lanes, AHeldFeedLockCostsTheEventsTheirTurnOnly) {
  auto holder = db->begin(ctx);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE(holder->advisoryLock(ctx, "halvo:admin_events"));
  const auto heldSince = std::chrono::steady_clock::now();

  std::atomic<int> pushed{0};
  std::thread flood([&] {
    while (std::chrono::steady_clock::now() - heldSince < 14s) {
      for (int i = 0; i < 50; ++i) refuse(pushed++);
      std::this_thread::sleep_for(100ms);
    }
  });
  // Judged by Emby meanwhile: five wrong passwords, and alice's new television.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(signIn(fmt::format("192.0.2.{}:4000", 10 + i), "alice", "wrong", "den", "Den"), 401);
  EXPECT_EQ(signIn("192.0.2.1:4000", "alice", "alice-password", "attic-tv", "Attic"), 200);
  flood.join();
  std::this_thread::sleep_until(heldSince + 15s);

  // Every record is written while the lock is still held; no event is.
  const std::int64_t records = pushed.load() + 5 + 1;
  ASSERT_TRUE(halvo::testing::eventually(
      [&] { return count("SELECT count(*) FROM login_events") == records; }));
  EXPECT_EQ(count("SELECT count(*) FROM admin_events"), 0);

  ASSERT_TRUE(holder->rollback(ctx));
  gateway->waitBackground();
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'auth.login_failed'"),
            pushed.load() + 5);
  EXPECT_EQ(count("SELECT count(*) FROM admin_events WHERE type = 'device.registered'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM login_events WHERE success AND new_device"), 1);
  EXPECT_EQ(linesWith("book-keeping dropped"), 0u);
  EXPECT_THAT(log.text(), Not(HasSubstr("admin event not recorded")));
}

}  // namespace
}  // namespace halvo::api
