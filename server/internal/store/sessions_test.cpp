// Gateway sessions and devices against the real PostgreSQL.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/crypto.h"
#include "store/store.h"
#include "store/test_support.h"
#include "testing/eventually.h"

namespace halvo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Session rows are found by this digest and not by the token itself, so expected hashes are built
// here too. seenAgo binds the result as bytea.
std::string hashOf(std::string_view token) { return platform::sha256(token); }

// Values are derived from the arguments so that a row shows which sign-in wrote it: token "a"
// gives EmbyToken "emby-a" and user "u1" gives Username "name-of-u1". The default name is one that
// supersedes nothing, so sessions of one user made without a name can stand side by side.
Session makeSession(std::string token, std::string user, std::string device,
                    std::string name = "Halvo TV") {
  Session s;
  s.TokenHash = hashOf(token);
  s.EmbyUserID = std::move(user);
  s.EmbyToken = "emby-" + token;
  // Reads the session's field because user has already been moved from.
  s.Username = "name-of-" + s.EmbyUserID;
  s.ServerID = "srv";
  s.DeviceID = std::move(device);
  s.DeviceName = std::move(name);
  s.ClientVersion = "1.2.0";
  s.ClientProtocol = "1";
  s.ClientCapabilities = {"hevc", "trickplay"};
  return s;
}

// Starts every test with empty session, device version and onboarding tables. Other tables are not
// emptied here, which is why the pending revocations test truncates its own.
class Sessions : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so control still
    // arrives here. Without this check exec would run although the base setup did not finish.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE sessions, device_versions, recommendation_onboarding");
  }

  // ASSERT macros need a function returning void, so a failed sign-in is recorded with EXPECT and
  // the caller gets an empty SessionCreated. The error text is evaluated only when the check
  // fails, so r.error() is not read from a successful result.
  SessionCreated signIn(const Session& s) {
    auto r = store->CreateSession(ctx, s);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : SessionCreated{};
  }
  // Moves a row's last sign-in or use into the past.
  void seenAgo(std::string_view token, std::string_view interval) {
    // The age is counted back from the server's now(), so the stored time does not depend on this
    // process's clock.
    exec("UPDATE sessions SET last_seen_at = now() - $2::interval WHERE token_hash = $1",
         {platform::pg::Param::bytea(hashOf(token)), interval});
  }
  // PostgreSQL's count(*) is a bigint, hence the 64-bit type.
  std::int64_t rows() { return scalar<std::int64_t>("SELECT count(*) FROM sessions"); }
};

TEST_F(Sessions, FirstSignInStoresEveryField) {
  Session s = makeSession("t1", "u1", "d1", "Lounge");
  SessionCreated c = signIn(s);
  EXPECT_EQ(c.ReplacedHash, "");
  EXPECT_THAT(c.Superseded, IsEmpty());

  auto got = store->SessionByTokenHash(ctx, s.TokenHash);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->TokenHash, s.TokenHash);
  EXPECT_EQ(got->EmbyUserID, "u1");
  EXPECT_EQ(got->EmbyToken, "emby-t1");
  EXPECT_EQ(got->Username, "name-of-u1");
  EXPECT_EQ(got->ServerID, "srv");
  EXPECT_EQ(got->DeviceID, "d1");
  EXPECT_EQ(got->DeviceName, "Lounge");
  EXPECT_EQ(got->ClientVersion, "1.2.0");
  EXPECT_EQ(got->ClientProtocol, "1");
  EXPECT_THAT(got->ClientCapabilities, ElementsAre("hevc", "trickplay"));
  // The exact time cannot be predicted, so the check only asks that the row was seen less than a
  // minute ago.
  EXPECT_LT(platform::Time::now().sub(got->LastSeenAt), std::chrono::minutes(1));

  auto missing = store->SessionByTokenHash(ctx, hashOf("nobody"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrNotFound));
  // The wording is compared exactly, so changing the message in the store breaks this test.
  EXPECT_EQ(missing.error().message(), "store: session not found");
}

TEST_F(Sessions, SigningInAgainOnADeviceReplacesItsTokenInPlace) {
  signIn(makeSession("old", "u1", "d1"));
  // Both times are moved back so the checks below can tell a kept created_at from a rewritten one,
  // and a refreshed last_seen_at from one left alone.
  exec(
      "UPDATE sessions SET created_at = '2025-01-01T00:00:00Z', "
      "last_seen_at = '2025-01-02T00:00:00Z'");

  Session again = makeSession("new", "u1", "d1", "Den");
  // An empty list at sign-in must clear the stored capabilities. UpdateSessionClientIdentity
  // differs: there an empty list keeps them.
  again.ClientCapabilities = {};
  SessionCreated c = signIn(again);
  EXPECT_EQ(c.ReplacedHash, hashOf("old"));
  EXPECT_THAT(c.Superseded, IsEmpty());
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(store->SessionByTokenHash(ctx, hashOf("old")).error().is(ErrNotFound));

  auto got = store->SessionByTokenHash(ctx, hashOf("new"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->EmbyToken, "emby-new");
  EXPECT_EQ(got->DeviceName, "Den");
  EXPECT_THAT(got->ClientCapabilities, IsEmpty());
  // Both sides are rendered to text by the server, so its time zone setting affects them equally
  // and cannot cause a mismatch.
  EXPECT_EQ(scalar<std::string>("SELECT created_at::text FROM sessions"),
            scalar<std::string>("SELECT '2025-01-01T00:00:00Z'::timestamptz::text"));
  EXPECT_TRUE(scalar<bool>("SELECT last_seen_at > now() - interval '1 minute' FROM sessions"));
}

TEST_F(Sessions, ASignInSupersedesTheUsersOtherDevicesOfTheSameNameOnly) {
  signIn(makeSession("a1", "u1", "d1", "Living Room"));
  signIn(makeSession("a2", "u1", "d2", "Bedroom"));
  signIn(makeSession("b1", "u2", "d9", "living room"));

  // Case and surrounding blanks do not count when names are compared, so this matches "Living
  // Room" on d1. Bedroom has another name and b1 belongs to another user, so both must survive.
  SessionCreated c = signIn(makeSession("a3", "u1", "d3", "  LIVING room "));
  // The two outcomes are reported apart: ReplacedHash is for an earlier token on the same device,
  // Superseded for other devices. d3 had no row before, so the first is empty.
  EXPECT_EQ(c.ReplacedHash, "");
  ASSERT_EQ(c.Superseded.size(), 1u);
  EXPECT_EQ(c.Superseded[0].DeviceID, "d1");
  EXPECT_EQ(c.Superseded[0].TokenHash, hashOf("a1"));

  auto u1 = store->SessionsForUser(ctx, "u1");
  ASSERT_TRUE(u1.has_value());
  std::vector<std::string> devices;
  for (const Session& s : *u1) devices.push_back(s.DeviceID);
  EXPECT_THAT(devices, UnorderedElementsAre("d2", "d3"));
  EXPECT_TRUE(store->SessionByTokenHash(ctx, hashOf("b1")).has_value());
}

TEST_F(Sessions, TheDefaultOrAnEmptyNameSupersedesNothing) {
  // The variants cover case, leading blanks, a trailing tab and names that are blank once trimmed.
  for (const char* name : {"Halvo TV", "halvo tv", "  HALVO TV\t", "", "   "}) {
    // Tokens and devices repeat in each round, so rows left from the round before would be
    // replaced and would spoil the checks.
    exec("TRUNCATE sessions");
    signIn(makeSession("a1", "u1", "d1", name));
    signIn(makeSession("a2", "u1", "d2", name));
    SessionCreated c = signIn(makeSession("a3", "u1", "d3", name));
    EXPECT_THAT(c.Superseded, IsEmpty()) << "name '" << name << "'";
    // Three devices signed in under one name, so a count below three would mean that one pushed
    // out another.
    EXPECT_EQ(rows(), 3) << "name '" << name << "'";
  }
}

TEST_F(Sessions, SimultaneousSignInsOfOneUserTakeTurns) {
  // Both sign in on the same device: the second must see the first's token as the one it
  // replaces, and exactly one row may remain.
  for (int round = 0; round < 5; ++round) {
    // A race may not show in a single round, so the pair is run five times, each from an empty
    // table.
    exec("TRUNCATE sessions");
    SessionCreated a, b;
    // Only this thread writes a, and it is read after join, so the result needs no lock.
    std::thread t([&] { a = signIn(makeSession("x" + std::to_string(round), "u1", "d1")); });
    b = signIn(makeSession("y" + std::to_string(round), "u1", "d1"));
    t.join();
    EXPECT_EQ(rows(), 1);
    std::vector<std::string> replaced = {a.ReplacedHash, b.ReplacedHash};
    // Two outcomes are legal. If x goes first, a replaced nothing and b replaced x; if y goes
    // first, a replaced y and b nothing. Two empty hashes would mean that neither sign-in saw the
    // other.
    EXPECT_THAT(replaced, ::testing::AnyOf(ElementsAre("", hashOf("x" + std::to_string(round))),
                                           ElementsAre(hashOf("y" + std::to_string(round)), "")));
  }
}

TEST_F(Sessions, NewestSessionIsTheMostRecentlySeenOfAnyUser) {
  // An empty table is reported as ErrNotFound, not as a blank session.
  auto none = store->NewestSession(ctx);
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNotFound));

  signIn(makeSession("a", "u1", "d1"));
  signIn(makeSession("b", "u2", "d1"));
  // b signed in last but is moved an hour back, so a wins by last-seen time and not by order of
  // insertion. Both rows use d1, which shows that two users can hold the same device id.
  seenAgo("b", "1 hour");
  auto newest = store->NewestSession(ctx);
  ASSERT_TRUE(newest.has_value());
  EXPECT_EQ(newest->EmbyUserID, "u1");
  EXPECT_EQ(newest->EmbyToken, "emby-a");
}

// Gateways holding other keys on one database keep their own televisions' rows the newest:
// however many there are, each gateway finds the newest session it can open, also across rows
// seen at the very same moment.
TEST_F(Sessions, NewestSessionLooksPastEverySessionItCannotOpen) {
  // This second store shares the database but has another key, so its rows are visible to the
  // first store while their credentials cannot be opened by it.
  auto foreign = Store::Open(ctx, databaseUrl(), "another gateway's key");
  ASSERT_TRUE(foreign.has_value()) << foreign.error().message();
  signIn(makeSession("own-older", "u1", "d1"));
  signIn(makeSession("own", "u2", "d1"));
  // Both own rows are made older than every foreign one, so the search has to pass all 300 before
  // it reaches "own", and then "own-older" once "own" is gone.
  seenAgo("own-older", "2 hours");
  seenAgo("own", "1 hour");
  // Each session has its own user, fu0 to fu299, so sharing the device id and the name neither
  // replaces nor supersedes a row.
  for (int i = 0; i < 300; ++i) {
    auto r = foreign->CreateSession(
        ctx, makeSession(fmt::format("foreign-{}", i), fmt::format("fu{}", i), "tv"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // now() is fixed within a transaction, so this one statement gives all 300 rows an identical
  // time. Paging by last_seen_at alone could skip or repeat rows at such a tie.
  exec("UPDATE sessions SET last_seen_at = now() WHERE emby_user_id LIKE 'fu%'");

  auto newest = store->NewestSession(ctx);
  ASSERT_TRUE(newest.has_value()) << newest.error().message();
  EXPECT_EQ(newest->EmbyUserID, "u2");
  EXPECT_EQ(newest->EmbyToken, "emby-own");
  auto theirs = foreign->NewestSession(ctx);
  ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
  // Any of the tied rows is a right answer, so only the prefix of the user id is checked.
  EXPECT_THAT(theirs->EmbyUserID, ::testing::StartsWith("fu"));

  // Past the same 300, an older one of its own; with none left, every row has been read.
  exec("DELETE FROM sessions WHERE emby_user_id = 'u2'");
  EXPECT_EQ(store->NewestSession(ctx)->EmbyToken, "emby-own-older");
  exec("DELETE FROM sessions WHERE emby_user_id = 'u1'");
  auto none = store->NewestSession(ctx);
  ASSERT_FALSE(none.has_value());
  // Running out of rows must give the same error as an empty table, not an error about the
  // sessions that could not be opened.
  EXPECT_TRUE(none.error().is(ErrNotFound)) << none.error().message();
}

TEST_F(Sessions, TouchAndClientIdentityUpdates) {
  signIn(makeSession("a", "u1", "d1"));
  seenAgo("a", "2 days");
  ASSERT_TRUE(store->Touch(ctx, hashOf("a")).has_value());
  EXPECT_TRUE(scalar<bool>("SELECT last_seen_at > now() - interval '1 minute' FROM sessions"));
  // Touching an unknown token is not an error, and the identity update at the end of this test
  // behaves the same way.
  EXPECT_TRUE(store->Touch(ctx, hashOf("missing")).has_value());

  // Empty values change only the last-seen time.
  seenAgo("a", "2 days");
  // The row was moved back again just before, so the fresh LastSeenAt checked below can only come
  // from this call and not from the earlier Touch.
  ASSERT_TRUE(store->UpdateSessionClientIdentity(ctx, hashOf("a"), "", "", {}).has_value());
  auto s = *store->SessionByTokenHash(ctx, hashOf("a"));
  EXPECT_EQ(s.ClientVersion, "1.2.0");
  EXPECT_EQ(s.ClientProtocol, "1");
  EXPECT_THAT(s.ClientCapabilities, ElementsAre("hevc", "trickplay"));
  EXPECT_LT(platform::Time::now().sub(s.LastSeenAt), std::chrono::minutes(1));

  // Each value is judged on its own: the version is written, the empty protocol leaves "1" in
  // place, and the list replaces the old one, giving {"av1"} and not a merge of three.
  ASSERT_TRUE(
      store->UpdateSessionClientIdentity(ctx, hashOf("a"), "1.3.0", "", {"av1"}).has_value());
  s = *store->SessionByTokenHash(ctx, hashOf("a"));
  EXPECT_EQ(s.ClientVersion, "1.3.0");
  EXPECT_EQ(s.ClientProtocol, "1");
  EXPECT_THAT(s.ClientCapabilities, ElementsAre("av1"));
  EXPECT_TRUE(
      store->UpdateSessionClientIdentity(ctx, hashOf("missing"), "2", "2", {"x"}).has_value());
}

// Every way a session ends or changes what a gateway's copy holds is announced with its token
// hash once it commits; a touch, or an update that changes nothing, is not.
TEST_F(Sessions, EndsAndChangesAreAnnouncedTouchesAreNot) {
  using namespace std::chrono_literals;
  // The callbacks hold references to these variables, so they are declared before the listener:
  // locals are destroyed in reverse order and the listener goes first. Every access to changed
  // takes mu.
  std::mutex mu;
  std::vector<std::string> changed;
  std::atomic<int> resets{0};
  auto listener = store->WatchSessions({.changed =
                                            [&](std::string_view hash) {
                                              std::lock_guard lock(mu);
                                              changed.emplace_back(hash);
                                            },
                                        .reset = [&] { resets.fetch_add(1); }},
                                       {.heartbeat = 20ms, .retryFirst = 10ms});
  ASSERT_TRUE(listener.has_value()) << listener.error().message();
  // Changes must not start until the watch reports itself current, or an announcement could be
  // missed and the checks below would fail by chance.
  ASSERT_TRUE(
      halvo::testing::eventually([&] { return (*listener)->current(platform::Clock::now()); }));
  // The lock is taken anew for each poll and not held over the wait, so the callback can append
  // between polls.
  const auto announced = [&](const std::string& hash) {
    return halvo::testing::eventually([&] {
      std::lock_guard lock(mu);
      return std::find(changed.begin(), changed.end(), hash) != changed.end();
    });
  };

  // The names or users differ, so none of these sign-ins supersedes another. First sign-ins are
  // not announced either, as the exact comparison below shows.
  signIn(makeSession("a", "u1", "d1", "Lounge"));
  signIn(makeSession("b", "u1", "d2", "Den"));
  signIn(makeSession("c", "u2", "d3"));
  // Nothing a copy holds changes here...
  ASSERT_TRUE(store->Touch(ctx, hashOf("a")).has_value());
  // The version equals the stored one and the empty values keep what is there, so only the
  // last-seen time moves.
  ASSERT_TRUE(store->UpdateSessionClientIdentity(ctx, hashOf("a"), "1.2.0", "", {}).has_value());
  seenAgo("a", "1 day");
  // ...and announcements arrive in commit order: once this one is here, none came for "a".
  ASSERT_TRUE(store->RenameUserDevice(ctx, "u1", "d2", "Study").has_value());
  ASSERT_TRUE(announced(hashOf("b")));
  {
    std::lock_guard lock(mu);
    // The whole list is compared, so this also fails if the rename is announced twice.
    EXPECT_EQ(changed, std::vector<std::string>{hashOf("b")});
  }

  // Each case pairs a change with the token hash that must be announced for it; name only labels a
  // failure.
  struct Case {
    const char* name;
    std::function<void()> change;
    std::string hash;
  };
  // The cases run in order and depend on each other. Token a becomes a2 on d1, b2 supersedes b
  // because b was renamed "Study" above, and the next two cases then remove a2 and b2. Moving or
  // dropping one breaks those after it.
  const Case cases[] = {
      {"identity",
       [&] { (void)store->UpdateSessionClientIdentity(ctx, hashOf("a"), "1.3.0", "", {}); },
       hashOf("a")},
      {"rename", [&] { (void)store->RenameUserDevice(ctx, "u1", "d1", "Kitchen"); }, hashOf("a")},
      {"sign-in again on the device", [&] { signIn(makeSession("a2", "u1", "d1", "Kitchen")); },
       hashOf("a")},
      {"superseded by a sign-in", [&] { signIn(makeSession("b2", "u1", "d9", "Study")); },
       hashOf("b")},
      {"sign-out", [&] { (void)store->DeleteSession(ctx, hashOf("a2")); }, hashOf("a2")},
      {"device removed", [&] { (void)store->DeleteUserDevice(ctx, "u1", "d9"); }, hashOf("b2")},
      {"every device of a user", [&] { (void)store->DeleteUserSessions(ctx, "u2"); }, hashOf("c")},
      {"idle",
       [&] {
         // By now the earlier cases have removed every other row, so this case brings its own and
         // ages it to 30 days, well past the 24-hour limit.
         signIn(makeSession("d", "u3", "d4"));
         seenAgo("d", "30 days");
         (void)store->DeleteIdleSessions(ctx, std::chrono::hours(24));
       },
       hashOf("d")},
  };
  for (const Case& c : cases) {
    {
      // The inner scope releases mu before the change runs. announced and the callback both lock
      // it, and a std::mutex cannot be locked twice by one thread.
      std::lock_guard lock(mu);
      changed.clear();
    }
    c.change();
    EXPECT_TRUE(announced(c.hash)) << c.name;
  }

  // An emptied table names no session: every copy goes.
  const int before = resets.load();
  // The count is compared with its earlier value and not with zero, since resets may already have
  // been counted before this step.
  exec("TRUNCATE sessions");
  EXPECT_TRUE(halvo::testing::eventually([&] { return resets.load() > before; }));
}

TEST_F(Sessions, SessionsForUserAreMostRecentFirstThenByName) {
  signIn(makeSession("a", "u1", "d1", "Zeta"));
  signIn(makeSession("b", "u1", "d2", "Alpha"));
  signIn(makeSession("c", "u1", "d3", "Mid"));
  signIn(makeSession("d", "u2", "d4", "Other"));
  // d1 and d2 tie on time, so the name decides between them: Alpha comes before Zeta although Zeta
  // signed in first. d3 is a month newer and leads the list.
  exec("UPDATE sessions SET last_seen_at = '2025-06-01T00:00:00Z' WHERE device_id IN ('d1', 'd2')");
  exec("UPDATE sessions SET last_seen_at = '2025-07-01T00:00:00Z' WHERE device_id = 'd3'");

  auto list = store->SessionsForUser(ctx, "u1");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> names;
  for (const Session& s : *list) names.push_back(s.DeviceName);
  EXPECT_THAT(names, ElementsAre("Mid", "Alpha", "Zeta"));
  EXPECT_EQ((*list)[0].EmbyToken, "emby-c");
  // A user without sessions gives an empty list here, whereas DeleteUserSessions reports
  // ErrNotFound for the same situation.
  EXPECT_THAT(*store->SessionsForUser(ctx, "nobody"), IsEmpty());
}

TEST_F(Sessions, RenameAndRemoveDevices) {
  signIn(makeSession("a", "u1", "d1", "Lounge"));
  signIn(makeSession("b", "u1", "d2", "Den"));
  signIn(makeSession("c", "u1", "d3", "Attic"));
  signIn(makeSession("z", "u2", "d1", "Lounge"));
  seenAgo("a", "3 days");

  // The new name is already taken by d2 of the same user, which is what makes the count of three
  // below meaningful.
  ASSERT_TRUE(store->RenameUserDevice(ctx, "u1", "d1", "Den").has_value());
  auto a = *store->SessionByTokenHash(ctx, hashOf("a"));
  EXPECT_EQ(a.DeviceName, "Den");
  // The row was aged by 72 hours; asking for more than 71 leaves room for clock differences and
  // still rules out a refresh.
  EXPECT_GT(platform::Time::now().sub(a.LastSeenAt), std::chrono::hours(71));  // untouched
  // Renaming supersedes nothing: two devices may share a name until one signs in again.
  EXPECT_EQ(store->SessionsForUser(ctx, "u1")->size(), 3u);
  auto st = store->RenameUserDevice(ctx, "u1", "nope", "X");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrNotFound));

  auto removed = store->DeleteUserDevice(ctx, "u1", "d2");
  ASSERT_TRUE(removed.has_value());
  // Removing a device returns the hash of the token it held; a second removal finds nothing and
  // gives ErrNotFound.
  EXPECT_EQ(*removed, hashOf("b"));
  auto again = store->DeleteUserDevice(ctx, "u1", "d2");
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().is(ErrNotFound));

  // Deleting by token can be repeated without error, unlike removal by device.
  ASSERT_TRUE(store->DeleteSession(ctx, hashOf("c")).has_value());
  EXPECT_TRUE(store->DeleteSession(ctx, hashOf("c")).has_value());  // nothing left: no error
  EXPECT_EQ(rows(), 2);

  // Both take the default name, so neither supersedes the other and u1 ends up with a, e and f.
  signIn(makeSession("e", "u1", "d5"));
  signIn(makeSession("f", "u1", "d6"));
  auto hashes = store->DeleteUserSessions(ctx, "u1");
  ASSERT_TRUE(hashes.has_value());
  EXPECT_THAT(*hashes, UnorderedElementsAre(hashOf("a"), hashOf("e"), hashOf("f")));
  auto none = store->DeleteUserSessions(ctx, "u1");
  ASSERT_FALSE(none.has_value());
  EXPECT_TRUE(none.error().is(ErrNotFound));
  EXPECT_TRUE(store->SessionByTokenHash(ctx, hashOf("z")).has_value());

  // u2 still holds d1 after u1 has left it; d2 is nobody's any more.
  EXPECT_EQ(store->DeviceIDInUse(ctx, "d1"), true);
  EXPECT_EQ(store->DeviceIDInUse(ctx, "d2"), false);
  // Device ids are compared with case, unlike device names.
  EXPECT_EQ(store->DeviceIDInUse(ctx, "D1"), false);
}

TEST_F(Sessions, IdleSweepDeletesOnlyRowsIdleLongerThanTheExpiry) {
  using namespace std::chrono;
  // survivors must be listed in the order in which the loop below looks tokens up, because the two
  // vectors are compared element by element.
  struct Case {
    platform::Duration idle;
    std::vector<std::string> survivors;
  };
  // Zero or negative must not sweep every session: it means the default of 90 days.
  const Case cases[] = {
      {hours(24 * 90), {"fresh", "89d"}},
      {platform::Duration::zero(), {"fresh", "89d"}},
      {-seconds(1), {"fresh", "89d"}},
      {hours(1), {"fresh"}},
      {hours(24 * 90) + milliseconds(999), {"fresh", "89d"}},  // whole seconds only
  };
  for (const Case& c : cases) {
    exec("TRUNCATE sessions");
    signIn(makeSession("fresh", "u1", "d1"));
    signIn(makeSession("89d", "u1", "d2"));
    signIn(makeSession("91d", "u2", "d3"));
    seenAgo("89d", "89 days");
    seenAgo("91d", "91 days");
    auto n = store->DeleteIdleSessions(ctx, c.idle);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    // Every round starts with three rows, so two survivors mean one deletion and a single survivor
    // means two.
    EXPECT_EQ(*n, 3 - static_cast<std::int64_t>(c.survivors.size()));
    std::vector<std::string> left;
    for (const auto& t : {"fresh", "89d", "91d"}) {
      // A row that has been swept gives an error result, which tests as false, so left holds just
      // the tokens still stored.
      if (store->SessionByTokenHash(ctx, hashOf(t))) left.push_back(t);
    }
    EXPECT_EQ(left, c.survivors) << c.idle.count();
  }
}

TEST_F(Sessions, DeviceVersionHistory) {
  // An empty device id or version is accepted without error and stores nothing, as the zero count
  // confirms.
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d1", "").has_value());
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "", "1.0").has_value());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM device_versions"), 0);

  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d1", "1.0").has_value());
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d1", "1.1").has_value());
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d2", "1.0").has_value());
  // Ages the 1.0 rows of both devices, so that 1.1 is clearly the newer on d1 and the repeated
  // record for d2 has an old row to refresh.
  exec(
      "UPDATE device_versions SET first_seen_at = '2025-01-01T00:00:00Z', "
      "last_seen_at = '2025-01-02T00:00:00Z' WHERE client_version = '1.0'");
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d2", "1.0").has_value());

  std::vector<std::string> ids = {"d1", "d2", "d3"};
  auto m = store->DeviceVersions(ctx, ids);
  ASSERT_TRUE(m.has_value());
  // d3 has no history and is left out of the map, not listed with an empty vector: three ids give
  // two entries.
  ASSERT_EQ(m->size(), 2u);
  ASSERT_EQ(m->at("d1").size(), 2u);
  EXPECT_EQ(m->at("d1")[0].Version, "1.1");  // most recently seen first
  EXPECT_EQ(m->at("d1")[1].Version, "1.0");
  const DeviceVersion& d2 = m->at("d2")[0];
  // Recording a known pair again keeps the first-seen time and moves only the last-seen one.
  EXPECT_EQ(d2.FirstSeen, *platform::Time::parseRFC3339("2025-01-01T00:00:00Z"));
  EXPECT_LT(platform::Time::now().sub(d2.LastSeen), std::chrono::minutes(1));

  std::vector<std::string> gone = {"d1"};
  ASSERT_TRUE(store->DeleteDeviceVersions(ctx, gone).has_value());
  EXPECT_EQ(store->DeviceVersions(ctx, ids)->size(), 1u);

  // No ids: no statement at all, so even a closed store answers.
  store->Close();
  auto empty = store->DeviceVersions(ctx, {});
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  EXPECT_TRUE(store->DeleteDeviceVersions(ctx, {}).has_value());
  // The same closed store fails once ids are given, which proves that the two calls above did not
  // reach the database.
  EXPECT_FALSE(store->DeviceVersions(ctx, ids).has_value());
}

TEST_F(Sessions, KnownClientsListsTheHundredMostRecentlySeenRows) {
  // Only seven users share the 150 devices, but every name is different, so no sign-in supersedes
  // another and all rows stay.
  for (int i = 0; i < 150; ++i) {
    signIn(makeSession(fmt::format("t{}", i), fmt::format("u{}", i % 7), fmt::format("d{}", i),
                       fmt::format("TV {}", i)));
  }
  // Takes the number after the "d" as minutes, so d0 is the oldest row and d149 the newest.
  exec(
      "UPDATE sessions SET last_seen_at = '2025-01-01T00:00:00Z'::timestamptz + "
      "(substr(device_id, 2)::int * interval '1 minute')");
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d149", "1.2.0").has_value());

  auto list = store->KnownClients(ctx);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  ASSERT_EQ(list->size(), 100u);
  EXPECT_EQ((*list)[0].DeviceID, "d149");
  EXPECT_EQ((*list)[0].DeviceName, "TV 149");
  // 149 % 7 is 2, so the newest device belongs to u2.
  EXPECT_EQ((*list)[0].Username, "name-of-u2");
  EXPECT_EQ((*list)[0].Version, "1.2.0");
  EXPECT_EQ((*list)[0].Protocol, "1");
  EXPECT_THAT((*list)[0].Capabilities, ElementsAre("hevc", "trickplay"));
  ASSERT_TRUE((*list)[0].Versions.has_value());
  EXPECT_EQ((*list)[0].Versions->at(0).Version, "1.2.0");
  // A device without recorded versions has no list at all, which is distinct from an empty one.
  EXPECT_FALSE((*list)[1].Versions.has_value());
  // A hundred rows counted down from d149 end at d50.
  EXPECT_EQ(list->back().DeviceID, "d50");
}

TEST_F(Sessions, KnownUsersAndAccountsFollowTheMostRecentlySeenRow) {
  signIn(makeSession("a", "u2", "d1", "Lounge"));
  signIn(makeSession("b", "u2", "d2", "Den"));
  signIn(makeSession("c", "u1", "d3", "Attic"));
  // The older row of u2 has the earlier creation time and an outdated name. The checks below
  // depend on which value is taken from which row.
  exec(
      "UPDATE sessions SET username = 'old-name', created_at = '2024-01-01T00:00:00Z', "
      "last_seen_at = '2025-01-01T00:00:00Z' WHERE device_id = 'd1'");
  exec(
      "UPDATE sessions SET username = 'new-name', created_at = '2024-06-01T00:00:00Z', "
      "last_seen_at = '2025-03-01T00:00:00Z' WHERE device_id = 'd2'");
  exec("UPDATE sessions SET last_seen_at = '2025-02-01T00:00:00Z' WHERE device_id = 'd3'");
  exec(
      "INSERT INTO recommendation_onboarding (emby_user_id, preferences) "
      "VALUES ('u2', '{\"completed\": true}')");
  ASSERT_TRUE(store->RecordDeviceVersion(ctx, "d1", "1.0").has_value());

  auto users = store->KnownUsers(ctx);
  ASSERT_TRUE(users.has_value());
  ASSERT_EQ(users->size(), 2u);
  // u1 comes first although u2 was seen later, so this list is not ordered by recency, while
  // HalvoAccounts below puts u2 first.
  EXPECT_EQ((*users)[0].ID, "u1");
  EXPECT_EQ((*users)[1].ID, "u2");
  EXPECT_EQ((*users)[1].Username, "new-name");
  EXPECT_EQ((*users)[1].LastSeen, *platform::Time::parseRFC3339("2025-03-01T00:00:00Z"));

  auto accounts = store->HalvoAccounts(ctx);
  ASSERT_TRUE(accounts.has_value()) << accounts.error().message();
  ASSERT_EQ(accounts->size(), 2u);
  const HalvoAccount& u2 = (*accounts)[0];
  EXPECT_EQ(u2.ID, "u2");
  EXPECT_EQ(u2.Username, "new-name");
  // The account's creation time is the earliest among its rows, from d1, while its name and
  // last-seen time come from the newest row, d2.
  EXPECT_EQ(u2.CreatedAt, *platform::Time::parseRFC3339("2024-01-01T00:00:00Z"));
  EXPECT_EQ(u2.LastSeen, *platform::Time::parseRFC3339("2025-03-01T00:00:00Z"));
  EXPECT_EQ(u2.RecommendationPreferences, "{\"completed\": true}");
  ASSERT_EQ(u2.Devices.size(), 2u);
  EXPECT_EQ(u2.Devices[0].ID, "d2");
  EXPECT_EQ(u2.Devices[0].Name, "Den");
  // For a device the sign-in time is its own row's created_at, not the account's earliest one.
  EXPECT_EQ(u2.Devices[0].SignedInAt, *platform::Time::parseRFC3339("2024-06-01T00:00:00Z"));
  EXPECT_FALSE(u2.Devices[0].Versions.has_value());
  EXPECT_EQ(u2.Devices[1].ID, "d1");
  ASSERT_TRUE(u2.Devices[1].Versions.has_value());
  EXPECT_EQ(u2.Devices[1].Versions->at(0).Version, "1.0");
  EXPECT_EQ((*accounts)[1].ID, "u1");
  // An account without an onboarding row reads as an empty JSON object, not as an empty string.
  EXPECT_EQ((*accounts)[1].RecommendationPreferences, "{}");
}

TEST_F(Sessions, PendingRevocationsKeepTheLaterExpiryUntilForgottenOrExpired) {
  exec("TRUNCATE pending_revocations");
  using std::chrono::minutes;
  const std::string a = hashOf("tok-a"), b = hashOf("tok-b"), c = hashOf("tok-c");
  ASSERT_TRUE(store->RecordPendingRevocation(ctx, a, minutes(5)).has_value());
  ASSERT_TRUE(store->RecordPendingRevocation(ctx, a, minutes(1)).has_value());  // later one stays
  ASSERT_TRUE(store->RecordPendingRevocation(ctx, b, minutes(2)).has_value());
  // Recorded with no time left and then pushed a second into the past, so that it has expired no
  // matter how quickly the next statements run.
  ASSERT_TRUE(store->RecordPendingRevocation(ctx, c, std::chrono::milliseconds(0)).has_value());
  exec(
      "UPDATE pending_revocations SET expires_at = now() - interval '1 second' "
      "WHERE token_hash = $1",
      {platform::pg::Param::bytea(c)});

  // Reading also clears away what has expired: the row count further down falls to two without any
  // other delete.
  auto pending = store->PendingRevocations(ctx);
  ASSERT_TRUE(pending.has_value()) << pending.error().message();
  ASSERT_EQ(pending->size(), 2u);
  std::map<std::string, platform::Duration> left;
  for (const auto& p : *pending) left[p.TokenHash] = p.Left;
  // More than four minutes left shows that the five-minute expiry survived the later one-minute
  // record. The one-minute margin absorbs the time the test itself takes.
  EXPECT_GT(left[a], minutes(4));
  EXPECT_LE(left[a], minutes(5));
  EXPECT_GT(left[b], minutes(1));
  EXPECT_LE(left[b], minutes(2));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM pending_revocations"), 2);  // c deleted

  const std::string done[] = {a};
  ASSERT_TRUE(store->ForgetPendingRevocations(ctx, done).has_value());
  pending = store->PendingRevocations(ctx);
  ASSERT_TRUE(pending.has_value());
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_EQ(pending->front().TokenHash, b);
  // Forgetting an empty list is accepted and is not an error.
  EXPECT_TRUE(store->ForgetPendingRevocations(ctx, {}).has_value());
}

}  // namespace
}  // namespace halvo::store
