/*
 * Checks that announcing a server start stores one admin event and delivers it to a live
 * subscriber, and that without a bus nothing is stored. The fixture owns the bus and hands it over
 * through deps(), so each change to it is followed by rebuild().
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

#include "adminevents/bus.h"
#include "api/status/status_area.h"
#include "api/test_support.h"

namespace halvo::api {
namespace {

class AnnounceTest : public testing::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE admin_events");
    bus.emplace(&*store, log.logger());
    rebuild();
  }
  Deps deps() override {
    Deps d = ApiTest::deps();
    d.AdminEvents = bus ? &*bus : nullptr;
    return d;
  }
  std::optional<adminevents::Bus> bus;
};

TEST_F(AnnounceTest, ServerStartIsRecordedAndGoesToSubscribers) {
  // Subscribed before the announcement, so that the event is there for tryReceive below.
  auto sub = bus->Subscribe();
  statusArea->AnnounceServerStart("1.4.2");

  auto page = store->AdminEvents(ctx, {});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  ASSERT_EQ(page->Events.size(), 1u);
  const store::AdminEvent& e = page->Events[0];
  EXPECT_EQ(e.Type, "server.started");
  EXPECT_EQ(e.Severity, "info");
  EXPECT_EQ(e.Title, "Halvo server started");
  EXPECT_EQ(e.Summary, "The gateway is running version 1.4.2.");
  EXPECT_EQ(e.Actor, "halvo-server");
  EXPECT_EQ(e.Target, "");
  EXPECT_EQ(e.Link, "/admin");
  EXPECT_EQ(e.Metadata, R"({"version": "1.4.2"})");  // as the database writes it

  auto got = sub.events->tryReceive();
  ASSERT_TRUE(got.has_value());
  // Equal IDs tie the delivered event to the row just read from the database.
  EXPECT_EQ(got->ID, e.ID);
  sub.unsubscribe();
}

TEST_F(AnnounceTest, WithoutABusNothingHappens) {
  bus.reset();
  // The area must be rebuilt before use, since the bus it was given has been destroyed.
  rebuild();
  statusArea->AnnounceServerStart("1.4.2");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 0);
}

}  // namespace
}  // namespace halvo::api
