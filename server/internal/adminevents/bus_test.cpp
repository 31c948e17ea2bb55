// The admin event bus against the real PostgreSQL.
#include "adminevents/bus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <mutex>
#include <span>

#include "store/store.h"
#include "store/test_support.h"
#include "testing/log_capture.h"

namespace halvo::adminevents {
namespace {

using platform::Context;
using platform::Time;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Records what it is handed, tagged with its name, into a log shared with other sinks.
class RecordingSink : public Sink {
 public:
  // The log and the mutex are held by reference, so both must outlive the sink.
  RecordingSink(std::string name, std::vector<std::string>& log, std::mutex& mu)
      : name_(std::move(name)), log_(log), mu_(mu) {}
  void DeliverAdminEvent(const Context& ctx, const AdminEvent& e) override {
    std::lock_guard lock(mu_);
    log_.push_back(name_ + ":" + e.Title);
    // Keeps whether the context had ended at the moment of delivery, which the test of a cancelled
    // publisher looks at.
    done.push_back(ctx.done());
    events.push_back(e);
  }
  void DeliverAdminEvents(const Context& ctx, std::span<const AdminEvent> batch,
                          Priority priority) override {
    {
      // Released before the base class runs: it calls DeliverAdminEvent, which locks the same
      // non-recursive mutex and would otherwise deadlock.
      std::lock_guard lock(mu_);
      priorities.push_back(priority);
    }
    Sink::DeliverAdminEvents(ctx, batch, priority);
  }
  std::vector<bool> done;
  std::vector<AdminEvent> events;
  std::vector<Priority> priorities;  // one per hand-over

 private:
  std::string name_;
  std::vector<std::string>& log_;
  std::mutex& mu_;
};

// Severity and OccurredAt are left unset, so the tests can see which defaults the bus or the store
// fills in.
AdminEvent titled(std::string title, std::string type = "test.event") {
  AdminEvent e;
  e.Type = std::move(type);
  e.Title = std::move(title);
  return e;
}

class BusTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the statement below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    // Lets the tests expect exact row counts. TRUNCATE does not restart the id sequence by
    // default, so ids are compared with each other and not with fixed numbers.
    exec("TRUNCATE admin_events");
  }
  halvo::testing::LogCapture log;
  std::vector<std::string> order;  // what the sinks saw, in order
  std::mutex mu;
};

TEST_F(BusTest, PublishStoresFirstAndDeliversTheStoredCopy) {
  Bus bus(&*store, log.logger());
  auto sub = bus.Subscribe();
  RecordingSink sink("s", order, mu);
  bus.AddSink(&sink);

  AdminEvent in = titled("Hello");
  // A time 1000 seconds after the epoch, far in the past. The published event must be less than a
  // minute old, which shows that the store's time replaced this one.
  in.OccurredAt = Time::unix(1000);
  AdminEvent out = bus.Publish(ctx, in);
  EXPECT_GT(out.ID, 0);
  EXPECT_EQ(out.Severity, "info");
  EXPECT_EQ(out.Metadata, "{}");
  EXPECT_LT(Time::now().sub(out.OccurredAt), std::chrono::minutes(1));

  auto got = sub.events->tryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, out.ID);
  EXPECT_EQ(got->Severity, "info");
  // Equal ids and times show that the subscriber was given the same stored copy that Publish
  // returned.
  EXPECT_EQ(got->OccurredAt, out.OccurredAt);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].ID, out.ID);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 1);
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

TEST_F(BusTest, AStoreFailureStillDelivers) {
  // The pointer passed to the bus stays non-null, so Publish takes the path of a failed recording
  // and its warning, not the path without a store.
  store->Close();
  Bus bus(&*store, log.logger());
  auto sub = bus.Subscribe();
  RecordingSink sink("s", order, mu);
  bus.AddSink(&sink);

  AdminEvent out = bus.Publish(ctx, titled("Lost", "device.renamed"));
  EXPECT_EQ(out.ID, 0);
  EXPECT_EQ(out.Severity, "info");
  // The event came without a time and no stored copy replaced it, so this is the current time set
  // by Publish itself.
  EXPECT_LT(Time::now().sub(out.OccurredAt), std::chrono::minutes(1));
  auto got = sub.events->tryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->ID, 0);
  EXPECT_EQ(got->Title, "Lost");
  EXPECT_EQ(sink.events.size(), 1u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], StartsWith("WARN  admin event not recorded"));
  EXPECT_THAT(lines[0], HasSubstr("type=device.renamed"));
  EXPECT_THAT(lines[0], HasSubstr("error=\"store: record admin event: "));
}

TEST_F(BusTest, ABatchIsStoredInOneGoAndDeliveredInIdOrder) {
  Bus bus(&*store, log.logger());
  auto sub = bus.Subscribe();
  RecordingSink first("a", order, mu), second("b", order, mu);
  bus.AddSink(&first);
  bus.AddSink(&second);
  std::vector<AdminEvent> batch{titled("one"), titled("two"), titled("three")};
  // A priority other than the default, so the check on priorities below proves that it was passed
  // through.
  ASSERT_TRUE(bus.PublishAll(ctx, batch, Priority::kLow));
  // Each sink has the batch whole, in one hand-over, the sinks in the order they were added.
  EXPECT_THAT(order, ElementsAre("a:one", "a:two", "a:three", "b:one", "b:two", "b:three"));
  EXPECT_THAT(first.priorities, ElementsAre(Priority::kLow));
  std::vector<std::int64_t> ids;
  while (auto e = sub.events->tryReceive()) {
    EXPECT_EQ(e->Severity, "info");
    ids.push_back(e->ID);
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_GT(ids[0], 0);
  // Consecutive ids in queue order: the batch went in as one and was offered in the order given.
  EXPECT_EQ(ids[1], ids[0] + 1);
  EXPECT_EQ(ids[2], ids[0] + 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 3);

  // A failed recording is the caller's to count: it is returned, not logged, and the events
  // still go out, without ids.
  store->Close();
  std::vector<AdminEvent> lostBatch{titled("lost")};
  auto failed = bus.PublishAll(ctx, lostBatch);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().message(), StartsWith("store: record admin events: "));
  // The first loop emptied the queue, so what is taken here can only be the event whose recording
  // failed.
  auto lost = sub.events->tryReceive();
  ASSERT_TRUE(lost.has_value());
  EXPECT_EQ(lost->ID, 0);
  EXPECT_FALSE(lost->OccurredAt.isZero());
  EXPECT_THAT(log.lines(), ::testing::IsEmpty());
}

// Another transaction holds the feed's lock: a batch gives up after kBatchLockWait with
// ErrAdminEventsBusy, recording and delivering nothing and leaving the events to its caller,
// who publishes them once the lock is free.
TEST_F(BusTest, ABatchThatFindsTheFeedsLockHeldIsLeftToItsCaller) {
  Bus bus(&*store, log.logger());
  auto sub = bus.Subscribe();
  RecordingSink sink("s", order, mu);
  bus.AddSink(&sink);
  auto holder = db->begin(ctx);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  // The key must be the one the store locks for the feed; with another key the batch would not be
  // held up and PublishAll would succeed.
  ASSERT_TRUE(holder->advisoryLock(ctx, "halvo:admin_events"));

  std::vector<AdminEvent> batch{titled("one"), titled("two")};
  auto busy = bus.PublishAll(ctx, batch);
  ASSERT_FALSE(busy.has_value());
  EXPECT_TRUE(busy.error().is(store::ErrAdminEventsBusy)) << busy.error().message();
  // The vector must come back whole, because the same one is published again below.
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch[1].Title, "two");
  EXPECT_TRUE(order.empty());
  EXPECT_EQ(sub.events->size(), 0u);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 0);

  // Ending the holder's transaction frees the lock, so the second attempt can record.
  ASSERT_TRUE(holder->rollback(ctx));
  ASSERT_TRUE(bus.PublishAll(ctx, batch));
  EXPECT_THAT(order, ElementsAre("s:one", "s:two"));
  // On success the caller's vector is replaced by the stored copies, so the ids show up in it.
  EXPECT_GT(batch[0].ID, 0);
}

TEST_F(BusTest, ACancelledPublisherStillStoresAndDelivers) {
  Bus bus(&*store, log.logger());
  RecordingSink sink("s", order, mu);
  bus.AddSink(&sink);
  auto scope = ctx.withCancel();
  // Cancelled before Publish is called, so recording on the caller's own context would fail and
  // leave the id at 0.
  scope.cancel();
  AdminEvent out = bus.Publish(scope.ctx(), titled("Late"));
  EXPECT_GT(out.ID, 0);
  ASSERT_EQ(sink.done.size(), 1u);
  EXPECT_FALSE(sink.done[0]);  // the sink's context does not end with the publisher's
}

TEST_F(BusTest, AFullSubscriberMissesOnlyTheOverflow) {
  Bus bus(nullptr, log.logger());
  auto idle = bus.Subscribe();
  auto reader = bus.Subscribe();
  std::vector<std::string> seen;
  // With 70 events and room for 64, the idle queue keeps 0 to 63 and refuses 64 to 69. The reader
  // takes each event at once, so its queue never holds more than one.
  for (int i = 0; i < 70; ++i) {
    AdminEvent out = bus.Publish(ctx, titled(std::to_string(i)));
    EXPECT_FALSE(out.OccurredAt.isZero());  // no store: the current time
    auto e = reader.events->tryReceive();
    ASSERT_TRUE(e.has_value()) << i;
    seen.push_back(e->Title);
  }
  EXPECT_EQ(seen.size(), 70u);
  EXPECT_EQ(idle.events->size(), kSubscriberQueueSize);
  for (int i = 0; i < 64; ++i) {
    auto e = idle.events->tryReceive();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->Title, std::to_string(i));
  }
  EXPECT_FALSE(idle.events->tryReceive().has_value());
  // The overflow left a mark, once; the reader that kept up has none.
  EXPECT_FALSE(reader.events->takeOverrun());
  // Must come before takeOverrun: with the mark cleared, this call would wait for an event or for
  // the end of ctx.
  EXPECT_FALSE(idle.events->receive(ctx).has_value());  // empty and marked: at once
  // Six refusals leave a single mark, so the first call reports them together and the second finds
  // nothing.
  EXPECT_TRUE(idle.events->takeOverrun());
  EXPECT_FALSE(idle.events->takeOverrun());
  // Room again: the next event arrives.
  bus.Publish(ctx, titled("after"));
  auto next = idle.events->tryReceive();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->Title, "after");
}

TEST_F(BusTest, UnsubscribeStopsFeedingWithoutClosing) {
  Bus bus(nullptr, log.logger());
  auto a = bus.Subscribe();
  auto b = bus.Subscribe();
  auto before = bus.Subscribe();
  EXPECT_EQ(bus.Subscribers(), 3);
  before.unsubscribe();
  EXPECT_EQ(bus.Subscribers(), 2);
  bus.Publish(ctx, titled("x"));
  // The subscription still shares ownership of the queue, so it can be examined after the bus has
  // let go of it.
  EXPECT_EQ(before.events->size(), 0u);
  EXPECT_FALSE(before.events->closed());
  // The second call finds its weak reference expired, so the count stays at 2 and the other
  // subscriptions are untouched.
  before.unsubscribe();
  EXPECT_EQ(bus.Subscribers(), 2);
  EXPECT_EQ(a.events->size(), 1u);

  // A subscription sees nothing published before it began.
  auto late = bus.Subscribe();
  EXPECT_EQ(late.events->size(), 0u);
}

TEST_F(BusTest, SinksRunInOrderAndMayPublish) {
  Bus bus(nullptr, log.logger());
  RecordingSink first("first", order, mu);
  RecordingSink second("second", order, mu);
  bus.AddSink(&first);
  // Had the null been stored, the first delivery would call through it.
  bus.AddSink(nullptr);
  bus.AddSink(&second);

  // A sink that announces through the bus, as the dispatcher does with its own failures.
  struct Echo : Sink {
    Bus* bus;
    void DeliverAdminEvent(const Context& ctx, const AdminEvent& e) override {
      // The echo is delivered to this sink as well; without the check on the type each echo would
      // publish another without end.
      if (e.Type != "echo") bus->Publish(ctx, titled("echo of " + e.Title, "echo"));
    }
  } echo;
  echo.bus = &bus;
  bus.AddSink(&echo);

  bus.Publish(ctx, titled("one"));
  bus.Publish(ctx, titled("two"));
  // Echo is the last sink, so "one" reaches first and second before it publishes. That inner
  // Publish runs to its end within the outer one, which puts both lines of "echo of one" ahead of
  // "two".
  EXPECT_THAT(order,
              ElementsAre("first:one", "second:one", "first:echo of one", "second:echo of one",
                          "first:two", "second:two", "first:echo of two", "second:echo of two"));
}

TEST(Receive, WaitsForAnEventOrTheContext) {
  EventQueue q(2);
  auto scope = Context::background().withTimeout(std::chrono::milliseconds(20));
  EXPECT_FALSE(q.receive(scope.ctx()).has_value());  // ends with the context

  // The offer may come before or after receive starts to wait; either way the event must be
  // returned. The background context never ends, so only the offer can finish the call.
  std::thread producer([&] { q.offer(titled("late")); });
  auto e = q.receive(Context::background());
  producer.join();
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Title, "late");

  q.close();
  // Closed and empty, so it returns at once; on an open queue this context would let it wait
  // forever.
  EXPECT_FALSE(q.receive(Context::background()).has_value());
  EXPECT_FALSE(q.offer(titled("closed")));
}

TEST(AbsentBus, IsHarmless) {
  Bus* none = nullptr;
  AdminEvent in = titled("x");
  AdminEvent out = Publish(none, Context::background(), in);
  // Severity and time stay unset because those defaults are filled in by Bus::Publish, which a
  // null bus never reaches.
  EXPECT_EQ(out.Severity, "");
  EXPECT_TRUE(out.OccurredAt.isZero());
  auto sub = Subscribe(none);
  EXPECT_TRUE(sub.events->closed());
  EXPECT_FALSE(sub.events->receive(Context::background()).has_value());
  sub.unsubscribe();
  EXPECT_EQ(Subscribers(none), 0);
  AddSink(none, nullptr);
}

TEST(Meta, SortedObjectOrNothing) {
  EXPECT_EQ(Meta({}), "");
  // The plain 2 becomes the int64 alternative, since conversion to double or bool would be
  // narrowing, and the literal becomes a string, not a bool. "attempt" is written first although
  // it was given second.
  EXPECT_EQ(Meta({{"version", "1.2.3"}, {"attempt", 2}}), R"({"attempt":2,"version":"1.2.3"})");
  EXPECT_EQ(Meta({{"ok", true}, {"ratio", 0.5}, {"durationMs", std::int64_t{1500}}}),
            R"({"durationMs":1500,"ok":true,"ratio":0.5})");
  // JSON has no form for NaN, so a single such value empties the whole result.
  EXPECT_EQ(Meta({{"bad", std::numeric_limits<double>::quiet_NaN()}}), "");
}

}  // namespace
}  // namespace halvo::adminevents
