// The dispatcher against the real PostgreSQL and the stand-in webhook receiver.
#include "integrations/dispatcher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <span>
#include <thread>

#include "integrations/discord.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/eventually.h"
#include "testing/fake_webhook.h"
#include "testing/log_capture.h"

namespace halvo::integrations {
namespace {

using platform::Context;
using ::testing::AllOf;
using ::testing::Contains;
using testing::FakeWebhook;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

AdminEvent event(std::string type, std::string title = "Something happened") {
  AdminEvent e;
  e.ID = 7;
  e.OccurredAt = platform::Time::unix(1'750'000'000, 123'000'000);
  e.Type = std::move(type);
  e.Severity = "warning";
  e.Title = std::move(title);
  e.Summary = "  A task could not finish.  ";
  e.Actor = "scheduler";
  e.Target = "library-sync";
  return e;
}

platform::http::Header redirectTo(std::string location) {
  platform::http::Header h;
  h.set("Location", std::move(location));
  return h;
}

class DispatcherTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE admin_events, integration_deliveries, app_settings");
  }

  // A dispatcher posting to the stand-in (loopback, plain http), with `opts` otherwise.
  std::unique_ptr<Dispatcher> make(adminevents::Bus* bus = nullptr, DispatcherOptions opts = {}) {
    opts.addressCheck = FakeWebhook::loopbackOnly;
    opts.addressGuard = nullptr;
    return std::make_unique<Dispatcher>(&*store, log.logger(), bus, std::move(opts));
  }

  store::Integration integration(std::string id, std::vector<std::string> events,
                                 bool enabled = true, std::string url = "") {
    store::Integration i;
    i.ID = std::move(id);
    i.Name = "Ops " + i.ID;
    i.Enabled = enabled;
    i.URL = url.empty() ? receiver.hook() : std::move(url);
    i.Events = std::move(events);
    return i;
  }
  void save(std::vector<store::Integration> list) {
    auto st = store->SetIntegrations(ctx, {std::move(list), {}});
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  std::vector<store::IntegrationDelivery> deliveries(std::string_view id = "") {
    auto got = store->IntegrationDeliveries(ctx, id, 200);
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::vector<store::IntegrationDelivery>{};
  }
  // Waits (without a fixed sleep budget) until `n` delivery records exist.
  void awaitDeliveries(std::int64_t n) {
    for (int i = 0;
         i < 3000 && scalar<std::int64_t>("SELECT count(*) FROM integration_deliveries") < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(scalar<std::int64_t>("SELECT count(*) FROM integration_deliveries"), n);
  }
  void awaitHeld(int n) {
    for (int i = 0; i < 3000 && receiver.held() < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(receiver.held(), n);
  }

  halvo::testing::LogCapture log;
  FakeWebhook receiver;
};

TEST(Wants, OnlyASwitchedOnExactSubscription) {
  struct Case {
    const char* name;
    bool enabled;
    std::vector<std::string> events;
    bool want;
  } cases[] = {
      {"subscribed", true, {"auth.login", "task.failed"}, true},
      {"switched off", false, {"task.failed"}, false},
      {"no subscriptions", true, {}, false},
      {"other letter case", true, {"Task.failed"}, false},
      {"no wildcard", true, {"*", "task.*"}, false},
  };
  for (const Case& c : cases) {
    store::Integration i;
    i.Enabled = c.enabled;
    i.Events = c.events;
    EXPECT_EQ(wants(i, "task.failed"), c.want) << c.name;
  }
}

TEST(DiscordPayload, EmbedOfAnEvent) {
  AdminEvent e = event("task.failed", "  Nightly import failed  ");
  e.Title += "<&>";
  EXPECT_EQ(discordPayload(e),
            R"({"username":"Halvo","embeds":[{"title":"Nightly import failed  \u003c\u0026\u003e",)"
            R"("description":"A task could not finish.","color":16098596,)"
            R"("timestamp":"2025-06-15T15:06:40Z","fields":[{"name":"Actor","value":"scheduler",)"
            R"("inline":true},{"name":"Target","value":"library-sync","inline":true}],)"
            R"("footer":{"text":"Halvo · task.failed"}}]})");

  AdminEvent bare;
  bare.Type = "server.started";
  bare.Severity = "critical";
  bare.OccurredAt = platform::Time::unix(0);
  EXPECT_EQ(discordPayload(bare),
            R"({"username":"Halvo","embeds":[{"title":"server.started","color":4176208,)"
            R"("timestamp":"1970-01-01T00:00:00Z","footer":{"text":"Halvo · server.started"}}]})");

  EXPECT_EQ(severityColour("error"), 15026253);
  EXPECT_EQ(severityColour("warning"), 16098596);
  EXPECT_EQ(severityColour("Error"), 4176208);
  EXPECT_EQ(severityColour(""), 4176208);
}

TEST_F(DispatcherTest, AttemptsAreRecordedWithTheStatusAndAPlainError) {
  // Answered attempts get the whole 10 s, so a busy machine does not turn them into time-outs;
  // the one that is never answered runs out after 400 ms.
  auto patient = make();
  DispatcherOptions opts;
  opts.attemptTimeout = std::chrono::milliseconds(400);
  auto hasty = make(nullptr, opts);
  struct Case {
    const char* name;
    halvo::testing::StandInFault fault;  // status 0: the receiver's own answer
    int status;
    const char* error;  // "" for success
  } cases[] = {
      {"accepted", {}, 204, ""},
      {"ok with a body", {.status = 200, .body = "secret-receiver-text"}, 200, ""},
      {"unknown webhook",
       {.status = 404, .body = "secret-receiver-text"},
       404,
       "webhook returned 404"},
      {"rate limited", {.status = 429}, 429, "webhook returned 429"},
      {"redirect not followed",
       {.status = 302, .headers = redirectTo("https://example.com/")},
       302,
       "webhook returned 302"},
      {"no answer in time", {.hold = true}, 0, "could not reach the webhook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("TRUNCATE integration_deliveries");
    receiver.clearFaults();
    receiver.clearRequests();
    store::Integration i = integration("a1", {});
    save({i});
    if (c.fault.status != 0 || c.fault.hold) {
      auto f = c.fault;
      f.path = receiver.pathOf(i.URL);
      receiver.addFault(f);
    }
    auto st = (c.fault.hold ? hasty : patient)->Test(ctx, "a1");
    EXPECT_EQ(st.has_value(), std::string(c.error).empty());
    if (!st) {
      EXPECT_EQ(st.error().message(), c.error);
    }
    receiver.release();

    auto got = deliveries();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].IntegrationID, "a1");
    EXPECT_EQ(got[0].EventType, "integration.test");
    EXPECT_EQ(got[0].StatusCode, c.status);
    EXPECT_EQ(got[0].Error, c.error);
    EXPECT_EQ(got[0].Success, std::string(c.error).empty());
    if (c.fault.hold) {
      EXPECT_GE(got[0].DurationMS, 400);
    }
    EXPECT_EQ(receiver.requests().size(), 1u);  // one attempt, no redirect followed
  }
  // Neither an address nor a receiver's words reach a log line.
  EXPECT_THAT(log.text(), Not(HasSubstr("token-")));
  EXPECT_THAT(log.text(), Not(HasSubstr("secret-receiver-text")));
}

TEST_F(DispatcherTest, TestPostsToASwitchedOffIntegrationAndNamesMissingOnes) {
  auto dispatcher = make();
  store::Integration off = integration("off", {}, false);
  save({off, integration("blank", {}, true, " ")});
  // The store switches an integration without an address off; it keeps its blank address.
  ASSERT_TRUE(dispatcher->Test(ctx, "off"));
  const auto msgs = receiver.messages(off.URL);
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_THAT(msgs[0], HasSubstr(R"("title":"Test message from Halvo")"));
  EXPECT_THAT(
      msgs[0],
      HasSubstr(R"("description":"If you can read this, Ops off is configured correctly.")"));

  receiver.clearRequests();
  auto missing = dispatcher->Test(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no such integration");
  auto blank = dispatcher->Test(ctx, "blank");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "this integration has no webhook address");
  EXPECT_THAT(receiver.requests(), IsEmpty());
}

TEST_F(DispatcherTest, ProductionRefusesAddressesThatDoNotLeadToAPublicHost) {
  // The production check: the stand-in's own address (loopback, plain http) is refused before
  // anything is sent, and the record says why without the address.
  auto dispatcher = std::make_unique<Dispatcher>(&*store, log.logger(), nullptr);
  store::Integration i = integration("x", {"task.failed"});
  i.URL = "https://127.0.0.1:9/api/webhooks/1/token-x";
  save({integration("h", {}), i});
  for (const char* id : {"h", "x"}) {
    auto st = dispatcher->Test(ctx, id);
    ASSERT_FALSE(st) << id;
    EXPECT_THAT(st.error().message(), Not(HasSubstr("token")));
  }
  EXPECT_THAT(receiver.requests(), IsEmpty());
  auto got = deliveries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].StatusCode, 0);
  EXPECT_EQ(got[0].Error, "a webhook address must be a full https:// URL");
}

TEST_F(DispatcherTest, ProductionConnectsOnlyToPublicAddresses) {
  // Past the typed-address check, the client's guard looks at where the name leads: the
  // stand-in on loopback, by address and by a name that resolves to it, gets nothing.
  DispatcherOptions opts;
  opts.addressCheck = [](std::string_view) { return platform::Status{}; };
  auto dispatcher = std::make_unique<Dispatcher>(&*store, log.logger(), nullptr, opts);
  store::Integration byAddress = integration("ip", {});
  store::Integration byName = integration("name", {});
  const std::string loopback = "http://127.0.0.1:";
  ASSERT_TRUE(byName.URL.starts_with(loopback));
  byName.URL = "http://localhost:" + byName.URL.substr(loopback.size());
  save({byAddress, byName});
  for (const char* id : {"ip", "name"}) {
    auto st = dispatcher->Test(ctx, id);
    ASSERT_FALSE(st) << id;
    EXPECT_EQ(st.error().message(), kNotPublicWebhookMessage) << id;
  }
  EXPECT_THAT(receiver.requests(), IsEmpty());
  auto got = deliveries();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& d : got) {
    EXPECT_EQ(d.StatusCode, 0);
    EXPECT_EQ(d.Error, kNotPublicWebhookMessage);
  }
  EXPECT_THAT(log.text(), Not(HasSubstr("token")));
  EXPECT_THAT(log.text(), Not(HasSubstr("127.0.0.1")));
}

TEST_F(DispatcherTest, BusEventsReachSubscribersAndFailuresAreAnnouncedWithoutChains) {
  adminevents::Bus bus(&*store, log.logger());
  auto dispatcher = make(&bus);
  bus.AddSink(dispatcher.get());
  store::Integration good = integration("good", {"task.failed"});
  store::Integration bad = integration("bad", {"task.failed", "integration.failed"});
  store::Integration off = integration("off", {"task.failed"}, false);
  save({good, bad, off});
  receiver.addFault({.path = receiver.pathOf(bad.URL), .times = 0, .status = 404});
  dispatcher->Start(ctx);

  bus.Publish(ctx, event("task.failed"));
  // task.failed to good and bad; bad's failure announced; the announcement to bad fails too,
  // and that failure raises nothing further.
  awaitDeliveries(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // nothing more should follow
  EXPECT_EQ(deliveries().size(), 3u);
  EXPECT_EQ(receiver.messages(good.URL).size(), 1u);
  EXPECT_THAT(receiver.requests("POST", receiver.pathOf(off.URL)), IsEmpty());

  auto feed = store->AdminEvents(ctx, {.Types = {"integration.failed"}});
  ASSERT_TRUE(feed.has_value());
  ASSERT_EQ(feed->Events.size(), 1u);
  const AdminEvent& f = feed->Events[0];
  EXPECT_EQ(f.Severity, "warning");
  EXPECT_EQ(f.Title, "Ops bad could not be reached");
  EXPECT_EQ(f.Summary, "webhook returned 404");
  EXPECT_EQ(f.Actor, "integrations");
  EXPECT_EQ(f.Target, "Ops bad");
  EXPECT_EQ(f.Link, "/admin/integrations");
  EXPECT_EQ(f.Metadata, R"({"eventType": "task.failed", "integrationId": "bad"})");
  EXPECT_THAT(log.lines(),
              Contains(AllOf(StartsWith("WARN"), HasSubstr("integration delivery failed"),
                             HasSubstr("event=integration.failed"))));
}

// The drop lines of the log, and the sum of their counts.
std::vector<std::string> dropLines(const halvo::testing::LogCapture& log, std::int64_t& sum) {
  std::vector<std::string> out;
  sum = 0;
  for (const std::string& line : log.lines()) {
    if (line.find("integration event dropped") == std::string::npos) continue;
    out.push_back(line);
    if (auto at = line.find(" dropped="); at != std::string::npos)
      sum += std::stoll(line.substr(at + 9));
  }
  return out;
}

// A burst of refused sign-ins (book-keeping's batches of 1,000, low priority) fills only its own
// queue: what does not fit is counted and said in a line or two, not a line each; a new device
// handed over afterwards is posted before the refusals still waiting, and the delivery thread
// goes on.
TEST_F(DispatcherTest, ABurstFillsOnlyItsOwnQueueAndANewDeviceStillGoesFirst) {
  auto dispatcher = make();
  store::Integration i = integration("ops", {"auth.login_failed", "device.registered"});
  save({i});
  receiver.addFault({.path = receiver.pathOf(i.URL), .hold = true});
  dispatcher->Start(ctx);
  const AdminEvent refused = event("auth.login_failed", "refused");
  dispatcher->DeliverAdminEvents(ctx, std::span(&refused, 1), adminevents::Priority::kLow);
  awaitHeld(1);  // taken by the thread, then held by the receiver

  const std::vector<AdminEvent> batch(1000, refused);
  const auto began = std::chrono::steady_clock::now();
  for (int n = 0; n < 100; ++n)
    dispatcher->DeliverAdminEvents(ctx, batch, adminevents::Priority::kLow);
  EXPECT_EQ(dispatcher->Dropped(), 100'000 - static_cast<std::int64_t>(kQueueSize));
  EXPECT_EQ(Dropped(dispatcher.get()), dispatcher->Dropped());
  EXPECT_EQ(Dropped(nullptr), 0);
  dispatcher->DeliverAdminEvent(ctx, event("device.registered", "new television"));
  receiver.release();
  ASSERT_TRUE(halvo::testing::eventually([&] { return receiver.messages(i.URL).size() >= 2; }));
  auto messages = receiver.messages(i.URL);
  EXPECT_THAT(messages[0], HasSubstr("refused"));
  EXPECT_THAT(messages[1], HasSubstr("new television"));

  const std::int64_t dropped = dispatcher->Dropped();
  dispatcher.reset();  // says what no line has said yet
  std::int64_t said = 0;
  const auto lines = dropLines(log, said);
  ASSERT_GE(lines.size(), 1u);
  // The first drop's line, at most one an interval after it, and the last: however slowly a busy
  // machine ran the burst, a few lines, never one per event.
  const auto intervals =
      static_cast<std::size_t>((std::chrono::steady_clock::now() - began) / kDropReportEvery);
  EXPECT_LE(lines.size(), 2u + intervals);
  EXPECT_EQ(said, dropped);
  EXPECT_THAT(lines[0], AllOf(StartsWith("WARN"), HasSubstr("type=auth.login_failed")));
  EXPECT_THAT(lines.back(), HasSubstr(fmt::format("dropped_total={}", dropped)));
}

// Events no integration is subscribed to never enter the queue: a burst of them drops nothing
// and delays nothing.
TEST_F(DispatcherTest, EventsNobodyWantsAreNotQueued) {
  auto dispatcher = make();
  store::Integration i = integration("ops", {"device.registered"});
  save({i});
  dispatcher->Start(ctx);
  dispatcher->DeliverAdminEvent(ctx, event("device.registered", "first television"));
  awaitDeliveries(1);  // the list has been read

  const std::vector<AdminEvent> batch(1000, event("auth.login_failed", "refused"));
  for (int n = 0; n < 100; ++n)
    dispatcher->DeliverAdminEvents(ctx, batch, adminevents::Priority::kLow);
  dispatcher->DeliverAdminEvent(ctx, event("device.registered", "second television"));
  awaitDeliveries(2);
  EXPECT_EQ(dispatcher->Dropped(), 0);
  auto messages = receiver.messages(i.URL);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_THAT(messages[1], HasSubstr("second television"));
  std::int64_t said = 0;
  EXPECT_THAT(dropLines(log, said), IsEmpty());
}

// An event handed over with texts roomier than they are long (built up by appending, or left so
// by a failed recording) is weighed as it came; the queue lets go of the same weight when the
// event leaves it, so events taken one after another never fill it.
TEST_F(DispatcherTest, AQueueLetsGoOfWhatItsEventsWeighedWhenTheyCame) {
  auto dispatcher = make();
  store::Integration i = integration("ops", {"task.failed"});
  save({i});
  dispatcher->Start(ctx);
  AdminEvent roomy = event("task.failed");
  roomy.Summary.reserve(kQueueBytes / 8);
  for (int n = 1; n <= 24; ++n) {
    dispatcher->DeliverAdminEvent(ctx, roomy);
    ASSERT_EQ(dispatcher->Dropped(), 0) << "event " << n;
    awaitDeliveries(n);
  }
}

TEST_F(DispatcherTest, TheListIsCachedUntilInvalidatedOrStale) {
  std::atomic<std::int64_t> seconds{0};
  DispatcherOptions opts;
  opts.now = [&seconds] {
    return std::chrono::steady_clock::time_point(std::chrono::seconds(seconds.load()));
  };
  auto dispatcher = make(nullptr, opts);
  store::Integration first = integration("first", {"task.failed"});
  save({first});
  dispatcher->Start(ctx);
  dispatcher->DeliverAdminEvent(ctx, event("task.failed"));
  awaitDeliveries(1);

  // A change without Invalidate: the cached list is used for up to 15 s.
  store::Integration second = integration("second", {"task.failed"});
  save({second});
  seconds = 14;
  dispatcher->DeliverAdminEvent(ctx, event("task.failed"));
  awaitDeliveries(2);
  EXPECT_EQ(receiver.messages(first.URL).size(), 2u);
  seconds = 15;
  dispatcher->DeliverAdminEvent(ctx, event("task.failed"));
  awaitDeliveries(3);
  EXPECT_EQ(receiver.messages(second.URL).size(), 1u);

  // With Invalidate the very next event uses the new list, a type newly subscribed to included.
  store::Integration third = integration("third", {"task.failed", "auth.logout"});
  save({third});
  dispatcher->Invalidate();
  dispatcher->DeliverAdminEvent(ctx, event("task.failed"));
  dispatcher->DeliverAdminEvent(ctx, event("auth.logout"));
  awaitDeliveries(5);
  EXPECT_EQ(receiver.messages(third.URL).size(), 2u);
}

// The process stops while the dispatcher reads its list again: the read the stop cut short
// found no fault and says nothing, where one that fails while the dispatcher goes on is said.
TEST_F(DispatcherTest, AReadTheStopCutsShortSaysNothing) {
  const auto readWaiting = [this] {
    return scalar<std::int64_t>(
               "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
               "AND wait_event_type = 'Lock'") > 0;
  };
  {
    // The read waits behind a lock on the settings until the stop comes.
    auto holder = db->begin(ctx);
    ASSERT_TRUE(holder.has_value()) << holder.error().message();
    ASSERT_TRUE(holder->exec(ctx, "LOCK TABLE app_settings IN ACCESS EXCLUSIVE MODE"));
    auto process = ctx.withCancel();
    auto dispatcher = make();
    dispatcher->Start(process.ctx());
    ASSERT_TRUE(halvo::testing::eventually(readWaiting));
    process.cancel();
    dispatcher.reset();  // the delivery thread has ended
    EXPECT_TRUE(holder->rollback(ctx));
  }
  EXPECT_THAT(log.text(), Not(HasSubstr("integration settings unavailable")));

  // No list to read, and no stop.
  exec("ALTER TABLE app_settings RENAME TO app_settings_away");
  bool said = false;
  {
    auto dispatcher = make();
    dispatcher->Start(ctx);
    said = halvo::testing::eventually([this] {
      return log.text().find("integration settings unavailable") != std::string::npos;
    });
  }
  exec("ALTER TABLE app_settings_away RENAME TO app_settings");
  EXPECT_TRUE(said) << log.text();
}

TEST_F(DispatcherTest, AnUnknownKindFailsWithoutARecord) {
  adminevents::Bus bus(&*store, log.logger());
  auto dispatcher = make(&bus);
  store::Integration i = integration("slack", {"task.failed"});
  i.Kind = "slack";
  save({i});
  auto st = dispatcher->Test(ctx, "slack");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(no transport for "slack")");
  EXPECT_THAT(deliveries(), IsEmpty());
}

}  // namespace
}  // namespace halvo::integrations
