// The admin activity feed against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// Every test starts from an empty feed on the real database. Tests seed rows either directly in
// SQL, to choose times and read states, or through the store when recording itself is under test,
// and then read them back through the store's own queries. Expected ids come from the inserts and
// are compared as returned or relative to one another, because emptying the table does not restart
// its id sequence.
class AdminFeed : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so without this
    // check the TRUNCATE below would still run.
    if (IsSkipped() || HasFatalFailure()) return;
    // Plain TRUNCATE lets the id sequence run on, so no test may expect its first event to have id
    // 1.
    exec("TRUNCATE admin_events");
  }

  // Inserts an event at a chosen time ("now()" or a timestamptz expression) and returns its id.
  std::int64_t event(std::string type, std::string severity = "info", std::string at = "now()",
                     bool read = false) {
    // The time is spliced into the statement because it is an SQL expression; bound as a
    // parameter, "now() - interval ..." would not be evaluated. A literal timestamp must therefore
    // bring its own single quotes, as in "'2026-01-01T10:00:00Z'". Type and severity are plain
    // values and are bound.
    return scalar<std::int64_t>(
        "INSERT INTO admin_events (type, severity, occurred_at, read_at) "
        "VALUES ($1, $2, " +
            at + ", " + (read ? "now()" : "NULL") + ") RETURNING id",
        {type, severity});
  }
  AdminEventPage page(const AdminEventFilter& f) {
    // A failed read is reported here and the caller goes on with an empty page, so tests that
    // index into Events check the size first or rely on rows they have just inserted.
    auto p = store->AdminEvents(ctx, f);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : AdminEventPage{};
  }
  // Ids in page order, newest first. It sees one page only, so a filter without a Limit yields at
  // most 50.
  std::vector<std::int64_t> ids(const AdminEventFilter& f) {
    std::vector<std::int64_t> out;
    for (const AdminEvent& e : page(f).Events) out.push_back(e.ID);
    return out;
  }
};

TEST_F(AdminFeed, RecordAppliesDefaultsAndTheDatabaseClock) {
  AdminEvent in;
  // The id, time and read state given here must all be ignored: the database assigns the first
  // two, and a new event starts unread.
  in.ID = 12345;
  in.OccurredAt = Time::unix(0);
  in.ReadAt = Time::unix(0);
  in.Type = "task.failed";
  in.Title = "  Title  ";
  in.Summary = "it broke";
  in.Actor = "schedule";
  in.Target = "cache-check";
  in.Link = "/admin/tasks";
  auto got = store->RecordAdminEvent(ctx, in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_NE(got->ID, 12345);
  EXPECT_GT(got->ID, 0);
  // Had the caller's time been kept, the difference would be decades, since Time::unix(0) is 1970.
  // The minute leaves room for the test's clock and the database's to differ a little.
  EXPECT_LT(Time::now().sub(got->OccurredAt), std::chrono::minutes(1));
  EXPECT_EQ(got->Severity, "info");
  EXPECT_EQ(got->Metadata, "{}");
  EXPECT_FALSE(got->Read());
  // Blanks around a text are kept, as the store does not trim.
  EXPECT_EQ(got->Title, "  Title  ");

  auto p = page({});
  ASSERT_EQ(p.Events.size(), 1u);
  const AdminEvent& stored = p.Events[0];
  EXPECT_EQ(stored.ID, got->ID);
  // Exact equality holds only if the returned time is the stored one, at the precision the column
  // keeps.
  EXPECT_EQ(stored.OccurredAt, got->OccurredAt);
  EXPECT_EQ(stored.Severity, "info");
  EXPECT_EQ(stored.Metadata, "{}");
  EXPECT_EQ(stored.Actor, "schedule");
  EXPECT_EQ(stored.Target, "cache-check");
  EXPECT_EQ(stored.Link, "/admin/tasks");
  EXPECT_FALSE(stored.Read());

  in.Metadata = R"({"durationMs": 5, "taskId": "x"})";
  in.Severity = "error";
  auto withMeta = store->RecordAdminEvent(ctx, in);
  ASSERT_TRUE(withMeta.has_value());
  EXPECT_EQ(withMeta->Severity, "error");
  // The returned metadata must match the input byte for byte, spaces and key order included.
  EXPECT_EQ(withMeta->Metadata, in.Metadata);

  // Text that is not JSON is refused, and the error's prefix names the operation that failed.
  in.Metadata = "not json";
  auto bad = store->RecordAdminEvent(ctx, in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("store: record admin event: "));
}

TEST_F(AdminFeed, EventsAfterAnIDInIdOrder) {
  std::vector<std::int64_t> all;
  for (int i = 0; i < 10; ++i) all.push_back(event("auth.login"));
  // The ten inserts run one after another, so their ids are consecutive and the cases can count
  // from base. If the first id is 41, base is 40 and event 4 has id 44.
  const std::int64_t base = all.front() - 1;  // ids go on from earlier tests
  // The lower bound is exclusive and the upper one inclusive: after 3 through 7 covers 4, 5, 6 and
  // 7. With a limit of 2, newest chooses which end is kept, 6 and 7 instead of 4 and 5, but the
  // result is in ascending order either way.
  struct Case {
    std::int64_t after, through;
    int limit;
    bool newest;
    std::vector<std::int64_t> want;  // relative to base
  } cases[] = {
      {3, 7, 2, false, {4, 5}},
      {3, 7, 2, true, {6, 7}},
      {3, 7, 0, false, {4, 5, 6, 7}},  // no limit given: 200
      {8, INT64_MAX, 50, true, {9, 10}},
      {10, INT64_MAX, 50, false, {}},
  };
  for (const Case& c : cases) {
    // INT64_MAX stands for no upper bound and is passed on unchanged, because adding base to it
    // would overflow a signed integer.
    const std::int64_t through = c.through == INT64_MAX ? INT64_MAX : base + c.through;
    auto got = store->AdminEventsAfter(ctx, base + c.after, through, c.limit, c.newest);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::int64_t> ids;
    for (const AdminEvent& e : *got) ids.push_back(e.ID - base);
    EXPECT_EQ(ids, c.want) << c.after << ".." << c.through << " limit " << c.limit;
  }
}

TEST_F(AdminFeed, ABatchIsStoredWithItsIdsInTheOrderGiven) {
  std::vector<AdminEvent> in(3);
  in[0].Type = "auth.login";
  in[0].Title = "first";
  in[1].Type = "device.registered";
  in[1].Title = "second";
  in[1].Severity = "warning";
  in[1].Metadata = R"({"deviceId": "tv"})";
  in[2].Type = "auth.login_failed";
  in[2].Title = "third";
  // A caller's id is ignored in a batch too; the checks below expect the third event to follow the
  // second.
  in[2].ID = 99;
  auto got = store->RecordAdminEvents(ctx, in);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  // Consecutive ids in input order let a caller match each returned record to the event it gave.
  EXPECT_EQ((*got)[1].ID, (*got)[0].ID + 1);
  EXPECT_EQ((*got)[2].ID, (*got)[0].ID + 2);
  EXPECT_EQ((*got)[0].Severity, "info");
  EXPECT_EQ((*got)[0].Metadata, "{}");
  EXPECT_EQ((*got)[1].Metadata, in[1].Metadata);
  // Reading after id 0 covers the whole feed in ascending id order, which must be the batch's own
  // order.
  auto stored = store->AdminEventsAfter(ctx, 0, INT64_MAX, 10, false);
  ASSERT_TRUE(stored.has_value());
  ASSERT_EQ(stored->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ((*stored)[i].ID, (*got)[i].ID);
    EXPECT_EQ((*stored)[i].Title, in[i].Title);
    EXPECT_EQ((*stored)[i].OccurredAt, (*got)[i].OccurredAt);
  }
  // An empty batch succeeds with an empty list.
  EXPECT_TRUE(store->RecordAdminEvents(ctx, {})->empty());

  // One event the database refuses loses the batch, and says so.
  in[2].Metadata = "not json";
  auto bad = store->RecordAdminEvents(ctx, in);
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("store: record admin events: "));
  // The three rows are those of the first batch. The two valid events of the refused batch must
  // not remain, or the count would be 5.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 3);
}

// Events recorded at once by several publishers, one by one and in batches, become visible in
// id order: a reader that sees an event sees every one with a lower id (the live stream's reads
// of the store rely on it).
TEST_F(AdminFeed, ConcurrentRecordsBecomeVisibleInIdOrder) {
  std::atomic<bool> writing{true};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    // The writer's number is captured by value because the loop variable changes while the threads
    // run.
    writers.emplace_back([this, w] {
      for (int i = 0; i < 100; ++i) {
        AdminEvent e;
        e.Type = "device.renamed";
        // Writers 0 and 2 record 100 single events each, writers 1 and 3 record ten batches of
        // ten, so each adds 100 and the total is 400.
        if (w % 2 == 0) {
          EXPECT_TRUE(store->RecordAdminEvent(ctx, e).has_value());
        } else if (i % 10 == 0) {
          EXPECT_TRUE(store->RecordAdminEvents(ctx, std::vector<AdminEvent>(10, e)).has_value());
        }
      }
    });
  }
  std::thread reader([&] {
    while (writing) {
      // One statement reads one snapshot, so a hole in its ids means that a later id was committed
      // before a lower one.
      auto rows = db->query(ctx, "SELECT id FROM admin_events ORDER BY id");
      ASSERT_TRUE(rows.has_value()) << rows.error().message();
      std::int64_t last = 0;
      for (const platform::pg::Row& row : *rows) {
        std::int64_t id = 0;
        ASSERT_TRUE(row.scan(id).has_value());
        // The first id seen may be anything, since the sequence runs on from earlier tests; after
        // it, each id must be exactly one higher. This also requires that no insert uses up an id
        // without storing a row.
        ASSERT_TRUE(last == 0 || id == last + 1) << "seen " << id << " before " << last + 1;
        last = id;
      }
    }
  });
  for (auto& t : writers) t.join();
  // The flag is cleared only after the writers have finished, so the reader keeps checking for as
  // long as events are being recorded.
  writing = false;
  reader.join();
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 400);
}

TEST_F(AdminFeed, PageLimitsAndCounts) {
  // The 250 events lie one second apart, so their order by time has no ties.
  exec(
      "INSERT INTO admin_events (type, occurred_at) "
      "SELECT 'bulk', now() - g * interval '1 second' FROM generate_series(1, 250) g");
  // Limits of 0, -5 and 201 all give the default of 50: a limit above 200 is replaced, not cut
  // down to 200. A negative offset becomes 0, and offset 240 leaves 10 of the 250 rows however
  // large the limit.
  struct Case {
    int limit, offset, wantLimit, wantOffset;
    std::size_t rows;
  } cases[] = {{0, 0, 50, 0, 50},     {-5, 0, 50, 0, 50},  {201, 0, 50, 0, 50},
               {200, 0, 200, 0, 200}, {10, -3, 10, 0, 10}, {100, 240, 100, 240, 10}};
  for (const Case& c : cases) {
    auto p = page({.Limit = c.limit, .Offset = c.offset});
    EXPECT_EQ(p.Limit, c.wantLimit) << c.limit;
    EXPECT_EQ(p.Offset, c.wantOffset) << c.offset;
    EXPECT_EQ(p.Events.size(), c.rows) << c.limit << "/" << c.offset;
    // Both counts ignore limit and offset, so a client can work out the number of pages from any
    // one of them.
    EXPECT_EQ(p.Total, 250);
    EXPECT_EQ(p.Unread, 250);
  }
}

TEST_F(AdminFeed, FiltersOrderAndUnread) {
  auto a = event("sign.in", "info", "'2026-01-01T10:00:00Z'");
  auto b = event("task.failed", "error", "'2026-01-02T10:00:00Z'", true);
  auto c = event("task.failed", "warning", "'2026-01-03T10:00:00Z'");
  auto d = event("sign.in", "info", "'2026-01-03T10:00:00Z'");  // same time as c, newer id
  // Values within one list are alternatives, while different filters must all hold. 1767348000 is
  // exactly b's time, so b stays in when Since is inclusive. With severity "info" added, a is too
  // old and b and c have other severities, which leaves d.
  struct Case {
    const char* name;
    AdminEventFilter f;
    std::vector<std::int64_t> want;
    std::int64_t total;
  } cases[] = {
      {"everything", {}, {d, c, b, a}, 4},
      {"types", {.Types = {"task.failed"}}, {c, b}, 2},
      {"types are exact", {.Types = {"Task.Failed"}}, {}, 0},
      {"severities", {.Severities = {"error", "warning"}}, {c, b}, 2},
      {"unread only", {.UnreadOnly = true}, {d, c, a}, 3},
      {"since is inclusive", {.Since = Time::unix(1767348000)}, {d, c, b}, 3},
      {"severity and since", {.Severities = {"info"}, .Since = Time::unix(1767348000)}, {d}, 1},
  };
  for (const Case& cs : cases) {
    auto p = page(cs.f);
    std::vector<std::int64_t> got;
    for (const AdminEvent& e : p.Events) got.push_back(e.ID);
    EXPECT_EQ(got, cs.want) << cs.name;
    EXPECT_EQ(p.Total, cs.total) << cs.name;
    EXPECT_EQ(p.Unread, 3) << cs.name;  // the whole feed's, whatever the filter
  }
  auto p = page({});
  ASSERT_EQ(p.Events.size(), 4u);
  // Index 2 is b in the order d, c, b, a, the one event inserted as read.
  EXPECT_TRUE(p.Events[2].Read());
  EXPECT_FALSE(p.Events[0].Read());
}

TEST_F(AdminFeed, MarkingRead) {
  auto unread = event("x");
  auto read = event("x", "info", "now()", true);
  event("x");  // stays unread
  // Newest first, the third event is at index 0, the read one at 1 and the first at 2.
  Time readAt = page({.Types = {"x"}}).Events[1].ReadAt.value_or(Time());
  std::vector<std::int64_t> some = {unread, read, 999999};
  auto n = store->MarkAdminEventsRead(ctx, some);
  ASSERT_TRUE(n.has_value()) << n.error().message();
  // Only rows that change are counted: the second id is already read and the third is meant to
  // match no event.
  EXPECT_EQ(*n, 1);
  auto p = page({});
  EXPECT_EQ(p.Events[1].ID, read);
  EXPECT_EQ(p.Events[1].ReadAt, readAt);  // a read time never moves
  EXPECT_EQ(p.Unread, 1);
  auto u = store->UnreadAdminEvents(ctx);
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, 1);

  event("y");
  // An empty list means the whole feed, not nothing, so a caller with an empty selection must not
  // make this call. It marks the remaining "x" and the new "y".
  n = store->MarkAdminEventsRead(ctx, {});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2);
  n = store->MarkAdminEventsRead(ctx, {});
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0);
  EXPECT_EQ(ids({.UnreadOnly = true}), std::vector<std::int64_t>{});
}

TEST_F(AdminFeed, TypeCounts) {
  event("b", "info", "'2026-01-01T10:00:00Z'");
  // Read events count as well: "a" is read and still appears with a count of 1.
  event("a", "info", "'2026-01-02T10:00:00Z'", true);
  event("c", "info", "'2026-01-02T10:00:00Z'");
  event("c", "info", "'2026-01-03T10:00:00Z'");
  auto all = store->AdminEventTypes(ctx, Time());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  std::vector<std::pair<std::string, std::int64_t>> got;
  for (const auto& c : *all) got.emplace_back(c.Type, c.Count);
  EXPECT_THAT(got, ElementsAre(std::pair<std::string, std::int64_t>{"c", 2},
                               std::pair<std::string, std::int64_t>{"a", 1},
                               std::pair<std::string, std::int64_t>{"b", 1}));
  auto since = store->AdminEventTypes(ctx, Time::unix(1767348000));  // 2026-01-02T10:00Z
  ASSERT_TRUE(since.has_value());
  // The bound is inclusive. The older "c" and "a" lie exactly on it and are counted, while "b", a
  // day earlier, drops out.
  ASSERT_EQ(since->size(), 2u);
  EXPECT_EQ((*since)[0].Type, "c");
  EXPECT_EQ((*since)[0].Count, 2);
  EXPECT_EQ((*since)[1].Type, "a");
}

TEST_F(AdminFeed, PruneKeepsThirtyDaysWhenGivenNoAge) {
  // Zero and negative ages must both fall back to the default. Thirty days are 2,592,000 seconds,
  // and the rows lie 100 seconds to either side of that.
  for (platform::Duration age : {platform::Duration::zero(), platform::Duration(-1)}) {
    exec("TRUNCATE admin_events");
    event("old", "info", "now() - interval '2592100 seconds'", true);
    event("old", "info", "now() - interval '2592100 seconds'");
    event("young", "info", "now() - interval '2591900 seconds'");
    auto n = store->PruneAdminEvents(ctx, age);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Both old events go, the read and the unread one: pruning looks at age alone.
    EXPECT_EQ(*n, 2);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM admin_events"), 1);
  }
}

TEST_F(AdminFeed, JsonForm) {
  AdminEvent e;
  e.ID = 3;
  e.OccurredAt = Time::unix(1767261600);
  e.Type = "server.started";
  e.Severity = "info";
  e.Title = "Halvo server started";
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, e).has_value());
  // The empty actor, target, link and metadata and the unset read time are left out, while the
  // empty summary is still written.
  EXPECT_EQ(out, R"({"id":3,"occurredAt":"2026-01-01T10:00:00Z","type":"server.started",)"
                 R"("severity":"info","title":"Halvo server started","summary":""})");

  e.Actor = "halvo-server";
  e.Link = "/admin";
  e.Metadata = R"({"version": "1.0 <b>"})";
  e.ReadAt = Time::unix(1767261601);
  // Both writers fill the same string, so the first result has to be cleared away.
  out.clear();
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, e).has_value());
  // Metadata is not copied verbatim: the space after its colon is dropped, and the angle brackets
  // are escaped as Go's encoder does. The target is still empty and stays out.
  EXPECT_EQ(out, R"({"id":3,"occurredAt":"2026-01-01T10:00:00Z","type":"server.started",)"
                 R"("severity":"info","title":"Halvo server started","summary":"",)"
                 R"("actor":"halvo-server","link":"/admin",)"
                 R"("metadata":{"version":"1.0 \u003cb\u003e"},"readAt":"2026-01-01T10:00:01Z"})");
}

}  // namespace
}  // namespace halvo::store
