// The live activity stream under load: 50 consoles connected while 1,000 admin events are
// published and recorded; every console receives every event once, in order; a shutdown with the
// 50 streams open completes within its 10 s.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "adminevents/bus.h"
#include "api/activity/activity_area.h"
#include "api/activity/stream_client.h"
#include "api/admin_test_support.h"
#include "platform/http/server.h"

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

  std::optional<adminevents::Bus> bus;  // recording in the store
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

}  // namespace
}  // namespace halvo::api
