// The activity feed, marking read and the live stream against the real PostgreSQL; the stream
// over real connections to the HTTP engine.
#include "api/activity/activity_area.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "api/activity/stream_client.h"
#include "api/admin_test_support.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::serve;
using testing::StreamClient;

constexpr std::string_view kToken = testing::AdminApiTest::kAdminToken;

class Activity : public testing::AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE admin_events RESTART IDENTITY");
  }

  // Records `n` events of `type` and gives their ids, oldest first.
  std::vector<std::int64_t> record(int n, std::string type = "auth.login",
                                   std::string severity = "info") {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      store::AdminEvent e;
      e.Type = type;
      e.Severity = severity;
      e.Title = "event " + std::to_string(i);
      auto r = store->RecordAdminEvent(ctx, e);
      EXPECT_TRUE(r.has_value());
      if (r) ids.push_back(r->ID);
    }
    return ids;
  }
};

TEST_F(Activity, TheFeedFiltersAndClampsItsParameters) {
  record(3, "auth.login");
  record(2, "task.failed", "error");
  record(1, "server.started");
  exec("UPDATE admin_events SET occurred_at = now() - interval '100 days' WHERE id = 1");
  exec("UPDATE admin_events SET read_at = now() WHERE id IN (2, 4)");

  struct Case {
    std::string query;
    std::int64_t total, limit, offset;
  } cases[] = {
      {"", 6, 50, 0},
      {"type=auth.login,%20task.failed,,", 5, 50, 0},
      {"type=", 6, 50, 0},
      {"severity=error", 2, 50, 0},
      {"unread=true", 4, 50, 0},
      {"unread=1", 6, 50, 0},
      {"unread=TRUE", 6, 50, 0},
      {"days=365", 5, 50, 0},  // read as 90 days
      {"days=-3", 6, 50, 0},
      {"limit=0", 6, 50, 0},
      {"limit=500", 6, 200, 0},
      {"offset=20000", 6, 50, 10000},
  };
  for (const Case& c : cases) {
    auto rec = admin("GET", "/admin/api/notifications?" + c.query);
    ASSERT_EQ(rec.code(), 200) << c.query << rec.body();
    EXPECT_EQ(intMember(rec, "total"), c.total) << c.query;
    EXPECT_EQ(intMember(rec, "limit"), c.limit) << c.query;
    EXPECT_EQ(intMember(rec, "offset"), c.offset) << c.query;
    EXPECT_EQ(intMember(rec, "unread"), 4) << c.query;  // the whole feed's, whatever the filter
    EXPECT_EQ(rec.sentHeader().get("Cache-Control"), "no-store");
  }
  auto rec = admin("GET", "/admin/api/notifications?limit=1");
  EXPECT_THAT(rec.body(),
              HasSubstr(R"("types":[{"type":"auth.login","count":3},{"type":"task.failed",)"
                        R"("count":2},{"type":"server.started","count":1}],"subscribers":0})"));
}

TEST_F(Activity, MarkingReadNamesEventsByBodyOrQuery) {
  struct Case {
    std::string name, target, body;
    int status;
    std::int64_t marked;
    std::vector<std::int64_t> readIds;
  } cases[] = {
      {"all", "/admin/api/notifications/read", R"({"all":true})", 200, 6, {1, 2, 3, 4, 5, 6}},
      {"ids win over all",
       "/admin/api/notifications/read",
       R"({"ids":[5],"all":true})",
       200,
       1,
       {5}},
      {"bad body, query ids", "/admin/api/notifications/read?id=5", "{not json", 200, 1, {5}},
      {"query list", "/admin/api/notifications/read?id=4,7&id=2", "", 200, 2, {2, 4}},
      {"wrong types count as no body",
       "/admin/api/notifications/read?id=3",
       R"({"ids":"5","all":"yes"})",
       200,
       1,
       {3}},
      {"nothing named", "/admin/api/notifications/read", "", 400, -1, {}},
      {"empty object", "/admin/api/notifications/read", "{}", 400, -1, {}},
  };
  for (const Case& c : cases) {
    exec("TRUNCATE admin_events RESTART IDENTITY");
    record(6);
    auto rec = admin("POST", c.target, c.body);
    ASSERT_EQ(rec.code(), c.status) << c.name << ": " << rec.body();
    if (c.status == 400) {
      EXPECT_EQ(rec.body(), "{\"error\":\"name some events, or ask for all of them\"}\n");
      EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events WHERE read_at IS NOT NULL"),
                0);
      continue;
    }
    EXPECT_EQ(intMember(rec, "marked"), c.marked) << c.name;
    EXPECT_EQ(intMember(rec, "unread"), 6 - c.marked) << c.name;
    auto read = db->query(ctx, "SELECT id FROM admin_events WHERE read_at IS NOT NULL ORDER BY id");
    ASSERT_TRUE(read.has_value());
    std::vector<std::int64_t> got;
    for (int i = 0; i < read->size(); ++i) got.push_back(*(*read)[i].get<std::int64_t>(0));
    EXPECT_THAT(got, ElementsAreArray(c.readIds)) << c.name;
  }
}

TEST(LastEventID, HeaderThenAfter) {
  struct Case {
    const char* header;
    const char* query;
    std::int64_t want;
  } cases[] = {
      {"120", "", 120},    {" 120 ", "", 120},
      {"12x", "", 12},     {"abc", "after=7", 7},
      {"0", "after=7", 7}, {"-4", "after=7", 7},
      {"", "after=9", 9},  {"", "after=-9", 0},
      {"", "after=x", 0},  {"", "after=9223372036854775807", std::int64_t{1} << 62},
  };
  for (const Case& c : cases) {
    auto req = platform::http::Request::make("GET", std::string("/s?") + c.query);
    ASSERT_TRUE(req.has_value());
    if (*c.header != '\0') req->header().set("Last-Event-ID", c.header);
    EXPECT_EQ(lastEventID(*req), c.want) << c.header << " " << c.query;
  }
}

TEST(SSEFrame, OneEventOnOneLine) {
  store::AdminEvent e;
  e.ID = 42;
  e.OccurredAt = platform::Time::unix(0);
  e.Type = "auth.login";
  e.Severity = "info";
  e.Title = "Signed in";
  e.Metadata = R"({"a": 1})";
  EXPECT_EQ(sseFrame(e),
            "id: 42\nevent: admin\ndata: {\"id\":42,\"occurredAt\":\"1970-01-01T00:00:00Z\","
            "\"type\":\"auth.login\",\"severity\":\"info\",\"title\":\"Signed in\","
            "\"summary\":\"\",\"metadata\":{\"a\":1}}\n\n");
}

// The stream over real connections: the whole route table served by the HTTP engine.
class Stream : public Activity {
 protected:
  void SetUp() override {
    Activity::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    startServer();
  }
  void TearDown() override {
    stopServer();
    Activity::TearDown();
  }

 public:
  void startServer() { startServer(routes()); }
  void startServer(platform::http::Handler handler) {
    server_ = std::make_unique<platform::http::Server>(
        platform::http::ServerOptions{.addr = "127.0.0.1:0"}, std::move(handler));
    ASSERT_TRUE(server_->listen());
    serving_ = std::thread([this] { (void)server_->serve(); });
  }
  void stopServer() {
    if (!server_) return;
    auto limit = platform::Context::background().withTimeout(std::chrono::seconds(10));
    shutdownResult_ = server_->shutdown(limit.ctx());
    serving_.join();
    server_.reset();
  }

 protected:
  std::string url(std::string_view query = "") {
    return "http://" + server_->address() + "/admin/api/notifications/stream" + std::string(query);
  }
  // The bus the stream subscribes to; events published here are not recorded (no store), so
  // they keep the ids the test gives them.
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.AdminEvents = &bus;
    return d;
  }
  bool waitSubscribers(int n) {
    for (int i = 0; i < 3000 && adminevents::Subscribers(&bus) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return adminevents::Subscribers(&bus) == n;
  }

  adminevents::Bus bus{nullptr, logging::Logger()};
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
  platform::Status shutdownResult_;
};

TEST_F(Stream, TheBacklogResumesAfterTheLastEventSeenThenLiveEventsFollowOnce) {
  record(150);  // ids 1 to 150; the backlog is the newest 50, 101 to 150
  {
    StreamClient console(url(), std::string(kToken), "120");
    EXPECT_EQ(console.status(), 200);
    EXPECT_EQ(console.contentType(), "text/event-stream");
    ASSERT_TRUE(console.waitFor([](const StreamClient& c) { return c.ids().size() >= 30; }));
    std::vector<std::int64_t> want;
    for (int i = 121; i <= 150; ++i) want.push_back(i);
    EXPECT_THAT(console.ids(), ElementsAreArray(want));

    // A live event already sent with the backlog is not sent again; a newer one is, and so is
    // one the store could not record (id 0).
    ASSERT_TRUE(waitSubscribers(1));
    for (std::int64_t id : {150, 151, 0, 149, 152}) {
      store::AdminEvent e;
      e.ID = id;
      e.Type = "auth.login";
      bus.Publish(ctx, e);
    }
    ASSERT_TRUE(console.waitFor([](const StreamClient& c) { return c.ids().size() >= 33; }));
    want.insert(want.end(), {151, 0, 152});
    EXPECT_THAT(console.ids(), ElementsAreArray(want));
  }
  // Without a header or "after": the whole backlog, oldest first.
  StreamClient fresh(url(), std::string(kToken));
  ASSERT_TRUE(fresh.waitFor([](const StreamClient& c) { return c.ids().size() >= 50; }));
  EXPECT_EQ(fresh.ids().front(), 101);
  EXPECT_EQ(fresh.ids().back(), 150);
  StreamClient after(url("?after=140"), std::string(kToken));
  ASSERT_TRUE(after.waitFor([](const StreamClient& c) { return c.ids().size() >= 10; }));
  EXPECT_EQ(after.ids().front(), 141);
}

// What the subscription brings out of order, or could not hold, the stream takes from the
// store: the console still gets every stored event once, in id order. The events are stored
// first and offered afterwards (this bus records nothing), as concurrent publishers' events can
// reach the bus: a higher id first, and more than a subscription's queue holds while the
// stream waits for the store.
TEST_F(Stream, EventsOfferedOutOfOrderOrBeyondTheQueueComeFromTheStoreInOrderOnce) {
  record(150);
  StreamClient console(url(), std::string(kToken), "150");  // no backlog to send
  ASSERT_TRUE(waitSubscribers(1));
  const std::vector<std::int64_t> stored = record(150);  // 151 to 300, not offered yet
  const auto offer = [this](std::int64_t id) {
    store::AdminEvent e;
    e.ID = id;
    e.Type = "auth.login";
    bus.Publish(ctx, e);
  };
  {
    // While the table is locked the stream's read of the store waits, and its queue of 64
    // overflows behind it.
    auto lock = db->begin(ctx);
    ASSERT_TRUE(lock.has_value()) << lock.error().message();
    ASSERT_TRUE(lock->exec(ctx, "LOCK TABLE admin_events IN ACCESS EXCLUSIVE MODE"));
    offer(152);  // before 151: the stream reads the store for what comes first
    for (std::int64_t id = 153; id <= 300; ++id) offer(id);
    offer(151);  // late: already sent by then
  }
  ASSERT_TRUE(console.waitFor([](const StreamClient& c) { return c.ids().size() >= 150; }));
  EXPECT_THAT(console.ids(), ElementsAreArray(stored));

  // Nothing more comes of it, and a live event after it follows at once.
  const std::int64_t next = record(1).front();
  offer(next);
  ASSERT_TRUE(console.waitFor([](const StreamClient& c) { return c.ids().size() >= 151; }));
  EXPECT_EQ(console.ids().size(), 151u);
  EXPECT_EQ(console.ids().back(), next);
}

// Two gateways on one database: the console on this one gets what the other records, whether or
// not this one publishes meanwhile, in id order and once each, the other's last events included.
TEST_F(Stream, EventsAnotherGatewayRecordsReachTheConsole) {
  adminevents::Bus other(&*store, logging::Logger());  // the other gateway's bus
  const auto elsewhere = [&] {
    store::AdminEvent e;
    e.Type = "auth.login";
    return other.Publish(ctx, e).ID;
  };
  const auto here = [&] {  // recorded, then offered on this gateway's bus
    store::AdminEvent e = *store->RecordAdminEvent(ctx, store::AdminEvent{.Type = "auth.logout"});
    bus.Publish(ctx, e);
    return e.ID;
  };
  record(5);
  StreamClient console(url(), std::string(kToken), "5");
  ASSERT_TRUE(waitSubscribers(1));

  // This gateway publishes nothing.
  std::vector<std::int64_t> want;
  for (int i = 0; i < 3; ++i) want.push_back(elsewhere());
  ASSERT_TRUE(console.waitFor([](const StreamClient& c) { return c.ids().size() >= 3; }));
  EXPECT_THAT(console.ids(), ElementsAreArray(want));

  // Both publish, and the other has the last word.
  for (int i = 0; i < 20; ++i) {
    want.push_back(elsewhere());
    if (i % 4 == 0) want.push_back(here());
  }
  for (int i = 0; i < 5; ++i) want.push_back(elsewhere());
  ASSERT_TRUE(
      console.waitFor([&](const StreamClient& c) { return c.ids().size() >= want.size(); }));
  EXPECT_THAT(console.ids(), ElementsAreArray(want));
}

TEST_F(Stream, AQuietStreamSendsKeepAlivesAndShutdownEndsEveryStream) {
  // The area alone, with a short keep-alive and no guard of its own.
  stopServer();
  ActivityArea area(*gateway, &*store, &bus, nullptr, newIntegrationID,
                    std::chrono::milliseconds(100));
  startServer(alone(area));
  struct StopFirst {  // the server goes before the area its streams run in
    Stream* test;
    ~StopFirst() { test->stopServer(); }
  } stopFirst{this};
  StreamClient a(url(), std::string(kToken));
  StreamClient b(url(), std::string(kToken));
  ASSERT_TRUE(a.waitFor([](const StreamClient& c) { return c.keepAlives() >= 2; }));
  EXPECT_TRUE(a.ids().empty());

  // A graceful shutdown with both consoles open completes within its limit and ends both.
  const auto before = std::chrono::steady_clock::now();
  stopServer();
  EXPECT_TRUE(shutdownResult_.has_value()) << shutdownResult_.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_TRUE(a.waitFor([](const StreamClient& c) { return c.ended(); }));
  EXPECT_TRUE(b.waitFor([](const StreamClient& c) { return c.ended(); }));
  EXPECT_EQ(adminevents::Subscribers(&bus), 0);
}

TEST_F(Stream, AWrongTokenOpensNoStream) {
  StreamClient console(url(), "wrong");
  EXPECT_EQ(console.status(), 401);
  EXPECT_EQ(adminevents::Subscribers(&bus), 0);
}

}  // namespace
}  // namespace halvo::api
