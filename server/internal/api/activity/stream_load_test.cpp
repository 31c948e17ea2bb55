// The live activity stream under load: 50 consoles connected while 1,000 admin events are
// published and recorded; every console receives every event once, in order; a shutdown with the
// 50 streams open completes within its 10 s. Several publishers at once, and more consoles than
// the engine has handlers.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "adminevents/bus.h"
#include "api/activity/activity_area.h"
#include "api/activity/stream_client.h"
#include "api/admin_test_support.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using testing::StreamClient;

constexpr int kConsoles = 50;
constexpr int kEvents = 1000;
// A console that fell this far behind would start losing events to its full queue of 64 (by
// design): the publisher waits for the slowest console to come within this distance.
constexpr int kMaxLag = 32;

class StreamLoad : public testing::AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE admin_events RESTART IDENTITY");
    bus.emplace(&*store, logging::Logger());
    rebuild();
  }
  void TearDown() override {
    AdminApiTest::TearDown();
    bus.reset();
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.AdminEvents = bus ? &*bus : nullptr;
    return d;
  }

  // The ids the store holds, in order.
  std::vector<std::int64_t> storedIDs() {
    std::vector<std::int64_t> ids;
    auto rows = db->query(ctx, "SELECT id FROM admin_events ORDER BY id");
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    if (!rows) return ids;
    for (const auto& row : *rows) {
      std::int64_t id = 0;
      EXPECT_TRUE(row.scan(id).has_value());
      ids.push_back(id);
    }
    return ids;
  }
  bool waitSubscribers(int n) {
    for (int i = 0; i < 3000 && adminevents::Subscribers(&*bus) < n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return adminevents::Subscribers(&*bus) == n;
  }

  std::optional<adminevents::Bus> bus;  // recording in the store
};

// A served route table on a loopback port, closed at the end of the test.
class Serving {
 public:
  Serving(platform::http::ServerOptions opts, platform::http::Handler handler)
      : server_(loopback(std::move(opts)), std::move(handler)) {
    EXPECT_TRUE(server_.listen());
    serving_ = std::thread([this] { (void)server_.serve(); });
  }
  ~Serving() {
    server_.close();
    serving_.join();
  }
  std::string url(std::string_view path) const {
    return "http://" + server_.address() + std::string(path);
  }

 private:
  static platform::http::ServerOptions loopback(platform::http::ServerOptions opts) {
    opts.addr = "127.0.0.1:0";
    return opts;
  }

  platform::http::Server server_;
  std::thread serving_;
};

TEST_F(StreamLoad, FiftyConsolesReceiveAThousandEventsOnceInOrderAndShutdownEndsThem) {
  platform::http::Server server(platform::http::ServerOptions{.addr = "127.0.0.1:0"}, routes());
  ASSERT_TRUE(server.listen());
  std::thread serving([&server] { (void)server.serve(); });
  const std::string url = "http://" + server.address() + "/admin/api/notifications/stream";

  std::vector<std::unique_ptr<StreamClient>> consoles;
  for (int i = 0; i < kConsoles; ++i) {
    consoles.push_back(std::make_unique<StreamClient>(url, std::string(kAdminToken)));
  }
  for (int i = 0; i < 3000 && adminevents::Subscribers(&*bus) < kConsoles; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(adminevents::Subscribers(&*bus), kConsoles);

  const auto slowest = [&consoles] {
    std::size_t least = SIZE_MAX;
    for (const auto& c : consoles) least = std::min(least, c->ids().size());
    return least;
  };
  std::vector<std::int64_t> published;
  for (int i = 0; i < kEvents; ++i) {
    while (published.size() >= slowest() + kMaxLag) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    store::AdminEvent e;
    e.Type = "task.completed";
    e.Title = "event " + std::to_string(i);
    published.push_back(bus->Publish(ctx, e).ID);
  }
  ASSERT_EQ(published.front(), 1);
  for (auto& c : consoles) {
    ASSERT_TRUE(c->waitFor([](const StreamClient& s) { return s.ids().size() >= kEvents; }))
        << c->ids().size();
    EXPECT_EQ(c->ids(), published);  // every event, in order, none twice
  }

  const auto before = std::chrono::steady_clock::now();
  auto limit = platform::Context::background().withTimeout(std::chrono::seconds(10));
  auto st = server.shutdown(limit.ctx());
  EXPECT_TRUE(st.has_value()) << st.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  serving.join();
  for (auto& c : consoles) EXPECT_TRUE(c->waitFor([](const StreamClient& s) { return s.ended(); }));
}

// Four publishers at once: their events are stored in one order and reach the bus in another,
// and a console may fall behind its queue; every console gets every event stored after it
// connected, once, in id order: those connected before the publishing every event, those that
// connect while it goes on a backlog and then all that follows.
TEST_F(StreamLoad, SeveralPublishersAtOnceEveryConsoleGetsEveryStoredEventOnceInOrder) {
  constexpr int kEarly = 6;
  constexpr int kLate = 4;
  constexpr int kPublishers = 4;
  constexpr int kEach = 250;
  Serving http({}, routes());
  const std::string url = http.url("/admin/api/notifications/stream");
  std::vector<std::unique_ptr<StreamClient>> early, late;
  for (int i = 0; i < kEarly; ++i) {
    early.push_back(std::make_unique<StreamClient>(url, std::string(kAdminToken)));
  }
  ASSERT_TRUE(waitSubscribers(kEarly));

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([this, p] {
      for (int i = 0; i < kEach; ++i) {
        store::AdminEvent e;
        e.Type = "device.renamed";
        e.Title = fmt::format("publisher {} event {}", p, i);
        bus->Publish(ctx, e);
      }
    });
  }
  for (int i = 0; i < kLate; ++i) {
    late.push_back(std::make_unique<StreamClient>(url, std::string(kAdminToken)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (auto& t : publishers) t.join();
  const std::vector<std::int64_t> stored = storedIDs();
  ASSERT_EQ(stored.size(), static_cast<std::size_t>(kPublishers * kEach));
  for (auto& c : early) {
    ASSERT_TRUE(c->waitFor([&](const StreamClient& s) { return s.ids().size() >= stored.size(); }))
        << c->ids().size();
    EXPECT_EQ(c->ids(), stored);
  }
  for (auto& c : late) {
    ASSERT_TRUE(c->waitFor([&](const StreamClient& s) {
      return !s.ids().empty() && s.ids().back() == stored.back();
    })) << c->ids().size();
    const auto got = c->ids();
    const auto from = std::find(stored.begin(), stored.end(), got.front());
    ASSERT_NE(from, stored.end());
    EXPECT_EQ(got, std::vector<std::int64_t>(from, stored.end()));  // nothing missed from there
  }
}

// Consoles beyond the handler limit hold no handler: with two handlers and eight consoles open,
// device and admin requests are answered as before; past the stream limit a console is refused
// with a clear answer, and a slot freed by a console that leaves is taken by the next.
TEST_F(StreamLoad, MoreConsolesThanHandlersLeaveRequestsAnswered) {
  constexpr int kStreams = 8;
  signIn("tok-1");
  Serving http({.minHandlerThreads = 1, .maxHandlerThreads = 2, .maxStreams = kStreams}, routes());
  const std::string url = http.url("/admin/api/notifications/stream");
  std::vector<std::unique_ptr<StreamClient>> consoles;
  for (int i = 0; i < kStreams; ++i) {
    consoles.push_back(std::make_unique<StreamClient>(url, std::string(kAdminToken)));
    EXPECT_EQ(consoles.back()->status(), 200);
  }
  ASSERT_TRUE(waitSubscribers(kStreams));

  {
    platform::http::Client client({.timeout = std::chrono::seconds(20)});
    platform::http::ClientRequest extra{.url = url};
    extra.headers.set("Authorization", "Bearer " + std::string(kAdminToken));
    auto refused = client.send(ctx, extra);
    ASSERT_TRUE(refused.has_value()) << refused.error().message();
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->headers.get("Retry-After"), "30");
    EXPECT_EQ(refused->body, R"({"error":"too many live streams are open"})" "\n");
  }

  // Two clients at once (as many as there are handlers), each request answered.
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 2; ++t) {
    clients.emplace_back([&] {
      platform::http::Client client({.timeout = std::chrono::seconds(20)});
      for (int i = 0; i < 20; ++i) {
        platform::http::ClientRequest devices{.url = http.url("/v1/auth/devices")};
        devices.headers.set("Authorization", "Bearer tok-1");
        auto got = client.send(ctx, devices);
        EXPECT_TRUE(got.has_value()) << got.error().message();
        if (got && got->status == 200) ++answered;
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(answered, 40);

  platform::http::Client client({.timeout = std::chrono::seconds(20)});
  platform::http::ClientRequest feed{.url = http.url("/admin/api/notifications")};
  feed.headers.set("Authorization", "Bearer " + std::string(kAdminToken));
  auto page = client.send(ctx, feed);
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->status, 200) << page->body;
  auto doc = platform::json::parse(page->body);
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->root().find("subscribers")->asInt64().value_or(-1), kStreams);

  // A console that leaves gives its slot to the next (once its stream has wound up).
  consoles.pop_back();
  std::unique_ptr<StreamClient> next;
  for (int i = 0; i < 1000 && (!next || next->status() != 200); ++i) {
    if (next) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    next = std::make_unique<StreamClient>(url, std::string(kAdminToken));
  }
  EXPECT_EQ(next->status(), 200);
  EXPECT_TRUE(waitSubscribers(kStreams));
}

}  // namespace
}  // namespace halvo::api
