// The sign-in history against the real PostgreSQL.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/json.h"
#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Runs the Store's sign-in methods against a real database, with both tables they read emptied
// before each test. Most tests plant rows through attempt(), which writes SQL directly because
// RecordLogin cannot choose a time, and then compare a report with figures worked out by hand. The
// page() and ids() helpers go through LoginEvents, so the paging, filter and recording tests all
// rest on that method. Times are either fixed dates, for exact comparison, or offsets from the
// database's now(), for reports and pruning that depend on the current moment.
class LoginHistory : public testing::StoreTest {
 protected:
  // The base set-up runs first and may skip or fail the test; exec is then not reached, since it
  // needs a working database.
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE login_events, sessions");
  }

  // The defaults describe a successful password sign-in by alice, so a test names only what
  // matters to it. Designated initialisers must follow the order of these fields, so moving one
  // breaks the calls.
  struct Attempt {
    std::string at;  // a timestamptz literal, or an interval before now() when it starts with "-"
    std::string user;
    std::string device;
    bool success = true;
    std::string ip = "10.0.0.1";
    std::string name = "Lounge";
    std::string username = "alice";
    std::string method = "password";
    std::string version = "1.0.0";
  };
  // Inserts an attempt at a chosen time and returns its id.
  std::int64_t attempt(const Attempt& a) {
    // The time is spliced in as an SQL expression while the other values are parameters: "-3 days"
    // becomes now() - '3 days'::interval, and a blank one becomes now(). It therefore has to be a
    // literal from the test itself.
    std::string at = a.at.empty()     ? "now()"
                     : a.at[0] == '-' ? "now() - '" + a.at.substr(1) + "'::interval"
                                      : "'" + a.at + "'::timestamptz";
    return scalar<std::int64_t>(
        "INSERT INTO login_events (occurred_at, emby_user_id, username, device_id, device_name, "
        "client_version, ip_address, success, method) VALUES (" +
            at + ", $1, $2, $3, $4, $5, $6, $7, $8) RETURNING id",
        {a.user, a.username, a.device, a.name, a.version, a.ip, a.success, a.method});
  }

  // A failed query is reported and yields an empty page, so the test goes on instead of reading a
  // missing value. The error text is evaluated only when the expectation fails.
  LoginPage page(const LoginFilter& f) {
    auto p = store->LoginEvents(ctx, f);
    EXPECT_TRUE(p.has_value()) << p.error().message();
    return p ? *p : LoginPage{};
  }
  // Keeps the order of the page, so comparing ids checks sorting as well as filtering. Only one
  // page is read, at most 100 rows by default.
  std::vector<std::int64_t> ids(const LoginFilter& f) {
    std::vector<std::int64_t> out;
    for (const LoginEvent& e : page(f).Events) out.push_back(e.ID);
    return out;
  }
};

TEST_F(LoginHistory, RecordLoginStoresTheAttemptWithTheDatabaseIdAndTime) {
  LoginEvent e;
  // An id and a time the store must ignore: the checks below expect a different id and a time
  // within the last minute.
  e.ID = 9999;
  e.OccurredAt = Time::unix(0);
  e.Username = "typed name";
  e.DeviceID = "d1";
  e.DeviceName = "Kitchen";
  e.ClientVersion = "2.0.0";
  e.ClientProtocol = "3";
  e.IPAddress = "192.0.2.7";
  e.Success = false;
  e.FailureReason = "credentials refused";
  e.NewDevice = true;
  ASSERT_TRUE(store->RecordLogin(ctx, e).has_value());

  auto p = page({});
  ASSERT_EQ(p.Events.size(), 1u);
  const LoginEvent& got = p.Events[0];
  EXPECT_NE(got.ID, 9999);
  EXPECT_LT(Time::now().sub(got.OccurredAt), std::chrono::minutes(1));
  // The event left Method blank, so this is the writer's default.
  EXPECT_EQ(got.Method, "password");
  EXPECT_EQ(got.EmbyUserID, "");
  EXPECT_EQ(got.Username, "typed name");
  EXPECT_EQ(got.DeviceName, "Kitchen");
  EXPECT_EQ(got.ClientVersion, "2.0.0");
  EXPECT_EQ(got.ClientProtocol, "3");
  EXPECT_EQ(got.IPAddress, "192.0.2.7");
  EXPECT_FALSE(got.Success);
  EXPECT_EQ(got.FailureReason, "credentials refused");
  EXPECT_TRUE(got.NewDevice);
}

TEST_F(LoginHistory, RecordLoginsStoresManyInOneStatementInTheOrderGiven) {
  // The three events differ in which fields are set, so a column bound to the wrong placeholder
  // would show up in the checks below.
  std::vector<LoginEvent> in(3);
  in[0].Username = "first";
  in[0].Success = true;
  in[0].NewDevice = true;
  in[0].Method = "installer";
  in[1].Username = "second";
  in[1].FailureReason = "credentials refused";
  in[1].IPAddress = "192.0.2.8";
  in[2].Username = "third";
  in[2].EmbyUserID = "u-3";
  ASSERT_TRUE(store->RecordLogins(ctx, in).has_value());
  // The empty batch must succeed and add nothing; the page below still has three rows.
  ASSERT_TRUE(store->RecordLogins(ctx, {}).has_value());

  auto p = page({});
  ASSERT_EQ(p.Events.size(), 3u);  // newest first: the highest id
  const LoginEvent& first = p.Events[2];
  const LoginEvent& second = p.Events[1];
  const LoginEvent& third = p.Events[0];
  EXPECT_EQ(first.Username, "first");
  EXPECT_TRUE(first.Success);
  EXPECT_TRUE(first.NewDevice);
  EXPECT_EQ(first.Method, "installer");
  EXPECT_EQ(second.Username, "second");
  EXPECT_FALSE(second.Success);
  EXPECT_FALSE(second.NewDevice);
  EXPECT_EQ(second.Method, "password");
  EXPECT_EQ(second.FailureReason, "credentials refused");
  EXPECT_EQ(second.IPAddress, "192.0.2.8");
  EXPECT_EQ(third.EmbyUserID, "u-3");
  // Consecutive ids show that the rows were inserted in the order of the vector, not merely that
  // all of them arrived.
  EXPECT_EQ(second.ID, first.ID + 1);
  EXPECT_EQ(third.ID, first.ID + 2);
}

TEST_F(LoginHistory, PageLimitsOffsetsAndOrder) {
  // Makes 520 rows one minute apart, with d1 the newest. That is more than the largest page of
  // 500, so a full page and the total can be told apart.
  exec(
      "INSERT INTO login_events (occurred_at, device_id, success) "
      "SELECT now() - g * interval '1 minute', 'd' || g, true FROM generate_series(1, 520) g");
  // Limits 0, -1 and 501 fall back to 100, while 500 is still accepted. Offset -5 becomes 0, and
  // offset 510 leaves 520 - 510 = 10 rows.
  struct Case {
    int limit, offset, wantLimit, wantOffset;
    std::size_t wantRows;
  } cases[] = {{0, 0, 100, 0, 100},     {-1, 0, 100, 0, 100}, {501, 0, 100, 0, 100},
               {500, 0, 500, 0, 500},   {1, 0, 1, 0, 1},      {10, -5, 10, 0, 10},
               {100, 510, 100, 510, 10}};
  for (const Case& c : cases) {
    LoginFilter f;
    f.Limit = c.limit;
    f.Offset = c.offset;
    LoginPage p = page(f);
    EXPECT_EQ(p.Limit, c.wantLimit) << c.limit;
    EXPECT_EQ(p.Offset, c.wantOffset) << c.offset;
    EXPECT_EQ(p.Total, 520);
    EXPECT_EQ(p.Events.size(), c.wantRows) << c.limit << "/" << c.offset;
  }
  LoginFilter f;
  // Skips d1 and takes the next two rows, which would fail if the limit and offset were bound the
  // wrong way round.
  f.Limit = 2;
  f.Offset = 1;
  LoginPage p = page(f);
  ASSERT_EQ(p.Events.size(), 2u);
  EXPECT_EQ(p.Events[0].DeviceID, "d2");  // newest first: d1 is the newest
  EXPECT_EQ(p.Events[1].DeviceID, "d3");

  // A filter that matches nothing gives a successful empty page, and the total follows the filter,
  // not the table.
  f = {};
  f.DeviceID = "nobody";
  p = page(f);
  EXPECT_THAT(p.Events, IsEmpty());
  EXPECT_EQ(p.Total, 0);

  // Equal times come newest id first.
  exec("TRUNCATE login_events");
  // Both rows share one time, so only the id can decide the order; b was inserted later and has
  // the higher id.
  auto a = attempt({.at = "2026-01-01T10:00:00Z", .device = "x"});
  auto b = attempt({.at = "2026-01-01T10:00:00Z", .device = "x"});
  EXPECT_THAT(ids({}), ElementsAre(b, a));
}

TEST_F(LoginHistory, FilterClauses) {
  // Three attempts a day apart, so the unfiltered order is pin, refused, ok. The text "abc" occurs
  // in this one's device name and in the refused one's address, which lets one query test both
  // columns.
  auto ok = attempt({.at = "2026-01-01T10:00:00Z",
                     .user = "u1",
                     .device = "d1",
                     .ip = "10.0.0.1",
                     .name = "Living-ABC-room"});
  auto refused = attempt({.at = "2026-01-02T10:00:00Z",
                          .device = "d2",
                          .success = false,
                          .ip = "fe80::abc",
                          .name = "Bedroom",
                          .username = "mallory"});
  auto pin = attempt({.at = "2026-01-03T10:00:00Z",
                      .user = "u2",
                      .device = "d3",
                      .ip = "10.0.0.9",
                      .name = "Den",
                      .username = "bob",
                      .method = "pin"});
  // Each case lists the expected ids newest first. The time 1767348000 is exactly that of the
  // refused attempt, so From must keep it and To must drop it. In the last case "0.0" matches the
  // addresses of both ok and pin, and the method then leaves only ok.
  struct Case {
    const char* name;
    LoginFilter f;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"no filter", {}, {pin, refused, ok}},
      {"user", {.EmbyUserID = " u1 "}, {ok}},
      {"blank user filters nothing", {.EmbyUserID = "   "}, {pin, refused, ok}},
      {"device", {.DeviceID = "d2"}, {refused}},
      {"address", {.IPAddress = "10.0.0.9"}, {pin}},
      {"query matches names and addresses in any case", {.Query = "abc"}, {refused, ok}},
      {"query matches user names", {.Query = "MALL"}, {refused}},
      {"from is inclusive", {.From = Time::unix(1767348000)}, {pin, refused}},  // Jan 2 10:00
      {"to is exclusive", {.To = Time::unix(1767348000)}, {ok}},
      {"failure", {.Outcome = "failure"}, {refused}},
      {"success", {.Outcome = "success"}, {pin, ok}},
      {"outcome is exact", {.Outcome = "Success"}, {pin, refused, ok}},
      {"other outcome", {.Outcome = "maybe"}, {pin, refused, ok}},
      {"method", {.Method = "pin"}, {pin}},
      {"several", {.Query = "0.0", .Outcome = "success", .Method = "password"}, {ok}},
  };
  // The case name is printed on a failure, since the ids alone would not tell which filter went
  // wrong.
  for (const Case& c : cases) EXPECT_EQ(ids(c.f), c.want) << c.name;
}

TEST_F(LoginHistory, DeviceSummaries) {
  // d1: two successes from two addresses and a later refusal by someone else.
  attempt({.at = "-3 days", .user = "u1", .device = "d1", .ip = "10.0.0.1", .name = "Old name"});
  attempt({.at = "-2 days", .user = "u1", .device = "d1", .ip = "10.0.0.2", .version = "1.1"});
  // The refusal is newer than both successes, so it supplies the name, version and address shown
  // for d1 but must not move its last login.
  attempt({.at = "-1 day",
           .device = "d1",
           .success = false,
           .ip = "10.0.0.3",
           .name = "Typed",
           .username = "mallory",
           .version = "1.2"});
  // d2: signed in today, with a live session whose name and version win.
  attempt({.at = "", .user = "u2", .device = "d2", .ip = "", .name = "Attempt name"});
  // d4: a session without a client version keeps the attempt's.
  attempt({.at = "-30 minutes", .user = "u4", .device = "d4", .version = "4.0"});
  exec(
      "INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, device_id, "
      "device_name, client_version) VALUES ('\\x01', 'u2', '', '', 'd2', 'Session name', "
      "'9.9.9'), ('\\x04', 'u4', '', '', 'd4', 'Den', '')");
  // d3: never got in.
  attempt({.at = "-1 hour", .device = "d3", .success = false});

  auto got = store->LoginDeviceSummaries(ctx, {}, "UTC");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 4u);
  // Sorted by last successful login: d2 just now, d4 30 minutes ago, d1 two days ago, and d3 last
  // because it has none.
  const LoginDeviceSummary& d2 = (*got)[0];
  const LoginDeviceSummary& d4 = (*got)[1];
  const LoginDeviceSummary& d1 = (*got)[2];
  const LoginDeviceSummary& d3 = (*got)[3];
  EXPECT_EQ(d4.DeviceName, "Den");
  // The session's version is blank, so the attempt's 4.0 stays, while the session's device name
  // still replaces the attempt's.
  EXPECT_EQ(d4.ClientVersion, "4.0");
  EXPECT_EQ(d2.DeviceID, "d2");
  EXPECT_EQ(d2.DeviceName, "Session name");
  EXPECT_EQ(d2.ClientVersion, "9.9.9");
  EXPECT_EQ(d2.EmbyUserID, "u2");
  EXPECT_EQ(d2.LoginsToday, 1);
  // The only attempt from d2 has a blank address, which is not counted.
  EXPECT_EQ(d2.DistinctIPs, 0);

  EXPECT_EQ(d1.DeviceID, "d1");
  EXPECT_EQ(d1.Logins, 2);
  EXPECT_EQ(d1.Failures, 1);
  EXPECT_EQ(d1.DistinctIPs, 3);
  EXPECT_EQ(d1.LoginsToday, 0);
  EXPECT_EQ(d1.EmbyUserID, "");  // the latest attempt was refused
  EXPECT_EQ(d1.Username, "mallory");
  EXPECT_EQ(d1.DeviceName, "Typed");
  EXPECT_EQ(d1.ClientVersion, "1.2");
  EXPECT_EQ(d1.LastIP, "10.0.0.3");
  EXPECT_LT(d1.FirstLogin, d1.LastLogin);
  // The second success is 48 hours old and the first 72, so a limit of 49 shows that the newer one
  // was taken.
  EXPECT_LT(Time::now().sub(d1.LastLogin), std::chrono::hours(49));

  EXPECT_EQ(d3.DeviceID, "d3");
  EXPECT_EQ(d3.Logins, 0);
  EXPECT_TRUE(d3.FirstLogin.isZero());
  EXPECT_TRUE(d3.LastLogin.isZero());

  // The database refuses the unknown zone, and the message must carry the prefix added by the
  // store.
  auto bad = store->LoginDeviceSummaries(ctx, {}, "Mars/Olympus");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), ::testing::StartsWith("store: summarise login devices: "));
}

TEST_F(LoginHistory, DaysFollowTheGivenZone) {
  // At 13 hours ahead, 11:30 becomes 00:30 on 2 January, while the attempts between 09:00 and
  // 09:45 stay on 1 January, between 22:00 and 22:45.
  attempt({.at = "2026-01-01T11:30:00Z", .device = "d1"});
  attempt({.at = "2026-01-01T09:00:00Z", .device = "d2"});
  attempt({.at = "2026-01-01T09:30:00Z", .device = "d2"});
  attempt({.at = "2026-01-01T09:45:00Z", .device = "d3", .success = false});

  auto utc = store->LoginDays(ctx, {}, "UTC");
  ASSERT_TRUE(utc.has_value()) << utc.error().message();
  ASSERT_EQ(utc->size(), 1u);
  EXPECT_EQ((*utc)[0].Day, "2026-01-01");
  EXPECT_EQ((*utc)[0].Logins, 3);
  EXPECT_EQ((*utc)[0].Failures, 1);
  // Only d1 and d2 count: d2 signed in twice but is one device, and d3 was refused.
  EXPECT_EQ((*utc)[0].Devices, 2);

  // Auckland is 13 hours ahead in January: 11:30 UTC is already the next day there.
  auto nz = store->LoginDays(ctx, {}, "Pacific/Auckland");
  ASSERT_TRUE(nz.has_value()) << nz.error().message();
  ASSERT_EQ(nz->size(), 2u);
  EXPECT_EQ((*nz)[0].Day, "2026-01-01");
  // The two successes of d2 remain on the first day with the refusal of d3; the success of d1
  // moves to the next.
  EXPECT_EQ((*nz)[0].Logins, 2);
  EXPECT_EQ((*nz)[0].Failures, 1);
  EXPECT_EQ((*nz)[1].Day, "2026-01-02");
  EXPECT_EQ((*nz)[1].Logins, 1);

  EXPECT_FALSE(store->LoginDays(ctx, {}, "Nowhere/Land").has_value());
}

TEST_F(LoginHistory, TodayIsTheDatabaseDateInTheZone) {
  // An attempt ten hours ago lies on today's date where the clock now shows about 18:00 and on
  // yesterday's where it shows about 06:00. Pick both zones from the current UTC hour.
  attempt({.at = "-10 hours", .user = "u1", .device = "d1"});
  // Read from the database and not from the test's own clock, because the report compares dates by
  // the database's now().
  int hour = scalar<std::int32_t>("SELECT extract(hour FROM now() AT TIME ZONE 'UTC')::int");
  auto zoneAt = [hour](int localHour) {
    // The remainder of a negative number is negative in C++, so 24 is added before the second
    // remainder. At UTC hour 20, local hour 6 gives -14, then 10, hence Etc/GMT-10. At UTC hour 2,
    // local hour 18 gives 16, which the next line turns into -8, hence Etc/GMT+8.
    int off = ((localHour - hour) % 24 + 24) % 24;  // 0..23
    if (off > 14) off -= 24;                        // -9..14, all real offsets
    if (off == 0) return std::string("UTC");
    // Etc/GMT-N is N hours ahead of UTC.
    return fmt::format("Etc/GMT{}{}", off > 0 ? "-" : "+", off > 0 ? off : -off);
  };
  // Both rounds read the same single row, so only the zone can change the count.
  for (auto [zone, want] : {std::pair{zoneAt(18), 1}, std::pair{zoneAt(6), 0}}) {
    auto got = store->LoginDeviceSummaries(ctx, {}, zone);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].LoginsToday, want) << zone << " at UTC hour " << hour;
  }
}

TEST_F(LoginHistory, Addresses) {
  attempt({.at = "-3 hours", .device = "d1", .ip = "10.0.0.1"});
  attempt({.at = "-2 hours", .device = "d1", .success = false, .ip = "10.0.0.1"});
  attempt({.at = "-1 hours", .device = "d2", .ip = "10.0.0.2"});
  attempt({.at = "-4 hours", .device = "d3", .ip = "10.0.0.3"});
  attempt({.at = "", .device = "d4", .ip = ""});

  auto got = store->LoginAddresses(ctx, {}, 25);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);  // never the empty address
  EXPECT_EQ((*got)[0].IPAddress, "10.0.0.1");
  EXPECT_EQ((*got)[0].Logins, 1);
  EXPECT_EQ((*got)[0].Failures, 1);
  EXPECT_LT((*got)[0].FirstSeen, (*got)[0].LastSeen);
  EXPECT_EQ((*got)[1].IPAddress, "10.0.0.2");  // one attempt each: the latest first
  EXPECT_EQ((*got)[2].IPAddress, "10.0.0.3");

  // Sixty more addresses bring the total to 63, above the default of 50. A limit of 201 clamped to
  // 200 would return all 63, so the 50 below proves the fallback.
  exec(
      "INSERT INTO login_events (ip_address, success) "
      "SELECT '172.16.0.' || g, true FROM generate_series(1, 60) g");
  for (int limit : {0, -1, 201}) {
    auto many = store->LoginAddresses(ctx, {}, limit);
    ASSERT_TRUE(many.has_value());
    EXPECT_EQ(many->size(), 50u) << limit;
  }
  auto two = store->LoginAddresses(ctx, {}, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
}

TEST_F(LoginHistory, Totals) {
  // With no rows the aggregates must still give a successful result, with zero counts and zero
  // times instead of a scan error on NULL.
  auto empty = store->LoginTotals(ctx, {});
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(empty->Logins, 0);
  EXPECT_EQ(empty->Failures, 0);
  EXPECT_EQ(empty->Devices, 0);
  EXPECT_EQ(empty->Users, 0);
  EXPECT_EQ(empty->Addresses, 0);
  EXPECT_TRUE(empty->First.isZero());
  EXPECT_TRUE(empty->Last.isZero());

  // Across these three rows the blank device, user and address values must not be counted, which
  // leaves two devices, one user and two addresses. The address column is text, so "a" and "b"
  // will do.
  attempt({.at = "2026-01-01T10:00:00Z", .user = "u1", .device = "d1", .ip = "a"});
  attempt({.at = "2026-01-02T10:00:00Z", .user = "u1", .device = "d2", .ip = ""});
  attempt({.at = "2026-01-03T10:00:00Z", .user = "", .device = "", .success = false, .ip = "b"});
  auto t = store->LoginTotals(ctx, {});
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->Logins, 2);
  EXPECT_EQ(t->Failures, 1);
  EXPECT_EQ(t->Devices, 2);
  EXPECT_EQ(t->Users, 1);
  EXPECT_EQ(t->Addresses, 2);
  EXPECT_EQ(t->First, Time::unix(1767261600));
  // This is the time of the refused attempt on 3 January, so the span covers both outcomes and not
  // only successes.
  EXPECT_EQ(t->Last, Time::unix(1767434400));

  // The filter applies to the whole aggregate, so the successes drop to 0 instead of being counted
  // beside the failure.
  auto filtered = store->LoginTotals(ctx, {.Outcome = "failure"});
  ASSERT_TRUE(filtered.has_value());
  EXPECT_EQ(filtered->Logins, 0);
  EXPECT_EQ(filtered->Failures, 1);
}

TEST_F(LoginHistory, DeviceHasLoggedIn) {
  attempt({.user = "u1", .device = "ok"});
  attempt({.user = "u1", .device = "refused", .success = false});
  // The user and the device must match in the same successful row: u2 is unknown on a device where
  // u1 got in, and a refusal does not make a device known. The blank device id is answered with
  // true.
  struct Case {
    std::string user, device;
    bool want;
  } cases[] = {{"u1", "ok", true},
               {"u1", "refused", false},
               {"u2", "ok", false},
               {"u1", "", true},
               {"u1", "unknown", false}};
  for (const Case& c : cases) {
    auto got = store->DeviceHasLoggedIn(ctx, c.user, c.device);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.user << "/" << c.device;
  }
}

TEST_F(LoginHistory, SignInSourcesAndNames) {
  // Alice's successful sign-ins, under her name in any letter case; refusals, other names and
  // blank values are not hers to know.
  attempt({.at = "-3 days", .device = "den", .ip = "192.0.2.1", .username = "Alice"});
  attempt({.at = "-2 days", .device = "lounge", .ip = "2001:db8:1:2::5"});
  attempt({.at = "-1 day", .device = "den", .ip = "192.0.2.1"});
  attempt({.at = "-1 hour", .device = "guess", .success = false, .ip = "203.0.113.9"});
  attempt({.at = "-1 hour", .device = "bobs", .ip = "198.51.100.1", .username = "bob"});
  // The text "unknown" is kept as an address, while the blank device id here and both blank values
  // in the next row must not appear in the results.
  attempt({.at = "-30 minutes", .device = "", .ip = "unknown", .username = "ALICE"});
  attempt({.at = "-10 minutes", .device = "", .ip = "", .username = "alice"});
  // Televisions holding a session now: hers, whose sign-in records are gone, and bob's.
  exec(
      "INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, device_id) VALUES "
      "('\\x01'::bytea, 'u1', 'x', 'alice', 'attic'), ('\\x02'::bytea, 'u2', 'x', 'bob', 'bobtv')");

  // Spaces and mixed letter case in the argument must not matter, and the stored names differ in
  // case as well.
  auto all = store->SignInSources(ctx, "  aLiCe ", 10);
  ASSERT_TRUE(all.has_value()) << all.error().message();
  EXPECT_THAT(all->Addresses, ElementsAre("unknown", "192.0.2.1", "2001:db8:1:2::5"));
  // "attic" is known only from the session; the other two come from the sign-in records.
  EXPECT_THAT(all->DeviceIDs, ElementsAre("attic", "den", "lounge"));
  // The most recent of each kind.
  auto two = store->SignInSources(ctx, "alice", 2);
  ASSERT_TRUE(two.has_value()) << two.error().message();
  // The limit applies to each list, so both hold two entries rather than sharing two between them.
  EXPECT_THAT(two->Addresses, ElementsAre("unknown", "192.0.2.1"));
  EXPECT_THAT(two->DeviceIDs, ElementsAre("attic", "den"));
  // Every name that signed in, or holds a session, once.
  auto names = store->SignInNames(ctx, 10);
  ASSERT_TRUE(names.has_value()) << names.error().message();
  // Alice's three spellings and her session fold into one name, and bob's sign-in and session into
  // another. The order is not promised, so it is not checked.
  EXPECT_THAT(*names, ::testing::UnorderedElementsAre("alice", "bob"));
  auto one = store->SignInNames(ctx, 1);
  ASSERT_TRUE(one.has_value()) << one.error().message();
  EXPECT_EQ(one->size(), 1u);
  // A name nothing signed in as, or one that only ever failed.
  for (const char* name : {"carol", "guess", ""}) {
    auto none = store->SignInSources(ctx, name, 10);
    ASSERT_TRUE(none.has_value()) << none.error().message();
    EXPECT_THAT(none->Addresses, IsEmpty()) << name;
    EXPECT_THAT(none->DeviceIDs, IsEmpty()) << name;
  }
}

TEST_F(LoginHistory, PruneKeepsNinetyDaysWhenGivenNoAge) {
  for (platform::Duration age :
       {platform::Duration::zero(), platform::Duration(-std::chrono::hours(1))}) {
    // Each age starts from the same three rows, because the previous round has already deleted
    // one.
    exec("TRUNCATE login_events");
    // Ninety days are 90 * 86400 = 7776000 seconds. This row is 100 seconds past that and the next
    // one 100 seconds short of it, which pins the default closely and leaves room for a slow run.
    attempt({.at = "-7776100 seconds", .device = "old"});
    attempt({.at = "-7775900 seconds", .device = "young"});
    attempt({.at = "", .device = "new"});
    auto n = store->PruneLoginEvents(ctx, age);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(*n, 1);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM login_events"), 2);
  }
  // The last round left "young" and "new". An age of about an hour, with a fraction of a second,
  // removes the first and keeps the second.
  auto n = store->PruneLoginEvents(ctx, std::chrono::hours(1) + std::chrono::milliseconds(900));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1);
}

TEST_F(LoginHistory, JsonForms) {
  LoginEvent e;
  e.ID = 7;
  e.OccurredAt = Time::unix(1767261600);
  e.Success = true;
  e.Method = "password";
  std::string out;
  platform::json::Writer w(out);
  ASSERT_TRUE(writeJSON(w, e).has_value());
  // The whole text is compared, so the member order is fixed as well. The blank strings are
  // written, while the blank failure reason is left out.
  EXPECT_EQ(out, R"({"id":7,"occurredAt":"2026-01-01T10:00:00Z","embyUserId":"","username":"",)"
                 R"("deviceId":"","deviceName":"","clientVersion":"","clientProtocol":"",)"
                 R"("ipAddress":"","success":true,"method":"password","newDevice":false})");
  out.clear();
  // A new writer starts a new document in the cleared string, so nothing carries over from the
  // first one.
  platform::json::Writer w2(out);
  ASSERT_TRUE(writeJSON(w2, LoginPage{.Limit = 100}).has_value());
  EXPECT_EQ(out, R"({"events":[],"total":0,"limit":100,"offset":0})");
}

}  // namespace
}  // namespace halvo::store
