// Keeping pools current: the stored form of a build, the skip rules, one build per viewer, the
// failures kept on the profile, who gets a pool, the dirty marks and serving a stored pool.
// The builder is replaced by a scripted one; the store is the real PostgreSQL.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include "foryou/service.h"
#include "platform/core/crypto.h"
#include "recommend/test_support.h"
#include "store/test_support.h"
#include "testing/fake_emby.h"
#include "testing/fake_tracearr.h"
#include "testing/log_capture.h"

namespace halvo::foryou {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using recommend::PreparedCandidate;
using recommend::PreparedResult;
using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

const Time kNow = Time::unix(1'772'396'100);  // 2026-03-01T20:15:00Z

// Checks storedResult alone, without a store: the encoded texts, the copied fields, the cut of the
// candidate list and the refusal of a weight that cannot be encoded.
TEST(StoredResultTest, SortedDocumentsVersionAndTheFirst750Candidates) {
  PreparedResult r;
  r.Profile.TracearrUserID = "tu";
  r.Profile.TracearrUsername = "Alice";
  r.Profile.SourceSessionCount = 3;
  // The keys are given out of order here and in the maps below, so that the expected texts prove
  // the sorting.
  r.Profile.GenreAffinity = {{"Drama", 1.5}, {"Action", 0.25}};
  r.Profile.TitleAffinity = {{"i2", {.Weight = 0.5, .Title = "B", .SessionID = ""}},
                             {"i1", {.Weight = 1, .Title = "A", .SessionID = "s1"}}};
  r.Profile.CodecOutcomes = {{"transcode", {{"hevc", 2}}}, {"direct", {{"h264", 3}, {"aac", 1}}}};
  r.Profile.SignalsThrough = kNow;
  // 150 more than are stored. The ids follow the rank, so the last one kept must be c750.
  for (int i = 1; i <= 900; ++i) {
    r.Candidates.push_back({.ItemID = fmt::format("c{}", i), .BaseRank = i, .BaseScore = 1});
  }
  auto pool = storedResult("emby-1", kNow, r);
  ASSERT_TRUE(pool) << pool.error().message();
  const store::RecommendationProfile& p = pool->Profile;
  EXPECT_EQ(p.EmbyUserID, "emby-1");
  EXPECT_EQ(p.TracearrUsername, "Alice");
  EXPECT_EQ(p.SourceSessionCount, 3);
  EXPECT_EQ(p.GenreAffinity, R"({"Action":0.25,"Drama":1.5})");
  // Item i2 has an empty session id, and its document leaves the field out instead of writing an
  // empty text.
  EXPECT_EQ(p.TitleAffinity,
            R"({"i1":{"weight":1,"title":"A","sessionId":"s1"},"i2":{"weight":0.5,"title":"B"}})");
  // A map with no entries is stored as an empty object, not as an empty text.
  EXPECT_EQ(p.StudioAffinity, "{}");
  EXPECT_EQ(p.CodecOutcomes, R"({"direct":{"aac":1,"h264":3},"transcode":{"hevc":2}})");
  EXPECT_EQ(p.ContextAffinity, "{}");
  // Written out on purpose instead of using kAlgorithmVersion: a new version has to be entered
  // here and in the SkipRules table as well.
  EXPECT_EQ(p.AlgorithmVersion, "2026-07-31.2");
  EXPECT_EQ(p.BuiltAt, kNow);
  EXPECT_EQ(p.SignalsThrough, kNow);
  ASSERT_EQ(pool->Candidates.size(), 750u);
  EXPECT_EQ(pool->Candidates.back().ItemID, "c750");

  // A weight that is not a number cannot be stored.
  r.Profile.StudioAffinity = {{"A24", std::nan("")}};
  // Only the studio weight was changed, so the NaN alone makes the same result fail.
  EXPECT_FALSE(storedResult("emby-1", kNow, r));
}

// Covers both conversions that feed the builder: a stored history row to a Tracearr session, and a
// viewer's session to Emby credentials.
TEST(StoredSessionTest, BackToTheBuildersRecord) {
  store::TracearrSession s;
  s.ServerID = "default";
  s.SessionID = "s-1";
  s.UserID = "u1";
  s.Username = "Alice";
  s.MediaType = "episode";
  s.ShowTitle = "Show";
  s.SeasonNumber = 1;
  s.ProductionYear = 2020;
  s.DurationMs = 60'000;
  // A quarter of a second, given in nanoseconds; the text must end in ".25Z" without trailing
  // zeros.
  s.StartedAt = Time::unix(1'772'396'100, 250'000'000);
  s.EmbyItemID = "emby-item";
  s.Watched = true;
  const tracearr::Session t = tracearrSession(s);
  EXPECT_EQ(t.ID, "s-1");
  EXPECT_EQ(t.ServerID, "default");
  EXPECT_EQ(t.StartedAt, "2026-03-01T20:15:00.25Z");
  // StoppedAt was never set, and a missing time must come out as an empty text.
  EXPECT_EQ(t.StoppedAt, "");
  EXPECT_EQ(t.Year, 2020);
  EXPECT_EQ(t.SeasonNumber, 1);
  EXPECT_EQ(t.DurationMs, 60'000);
  EXPECT_TRUE(t.Watched);
  EXPECT_EQ(t.User.ID, "u1");
  EXPECT_EQ(t.User.Username, "Alice");
  // A time on the full second must have no fraction.
  s.StartedAt = Time::unix(1'772'396'100);
  EXPECT_EQ(tracearrSession(s).StartedAt, "2026-03-01T20:15:00Z");

  store::Session tv{.EmbyUserID = "u", .EmbyToken = "tok", .DeviceID = "tv-1",
                    .DeviceName = "Lounge", .ClientVersion = "1.2.3"};
  emby::Credentials cred = credentials(tv);
  // The session has version 1.2.3, which must not reach the credentials.
  EXPECT_EQ(cred.ClientVersion, "");
  EXPECT_FALSE(cred.Gateway);
  // The builder's device id alone turns the same session into a gateway one; the token and the
  // user stay as they were.
  tv.DeviceID = "halvo-for-you-builder";
  EXPECT_TRUE(credentials(tv).Gateway);
}

// A service on a real store with a fake Tracearr, a clock that the tests move by hand and a
// scripted builder. Tests steer the builder through gate, failWith and result, and read what it
// was given from built, lastUsername and lastSessions.
class PoolTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the store is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tracearr.status());
    exec("TRUNCATE recommendation_user_profiles, for_you_candidates, tracearr_sessions, "
         "sessions CASCADE");
    exec("DELETE FROM library_items");
    makeService(24h, 24h);
  }
  // Builds a new service with the given age limits. The old one goes first: its destructor waits
  // for its background work, and it still refers to the client that is replaced next.
  void makeService(platform::Duration minAge, platform::Duration refreshAge) {
    service.reset();
    client.emplace(tracearr.url(), tracearr.apiKey(), "", 10s);
    service.emplace(*store, *client, engine, log.logger(), minAge, refreshAge);
    // Reads the fixture's clock at each call, so a test can age a pool by moving the clock.
    service->now = [this] { return clock; };
    // Stands in for the engine's preparation: it notes its input, waits at the gate if there is
    // one, then fails with failWith or returns result. Background refreshes call it from their own
    // threads.
    service->prepare = [this](const platform::Context&, const emby::Credentials& cred,
                              std::string_view username,
                              std::vector<tracearr::Session> sessions)
        -> platform::Result<PreparedResult> {
      {
        // Released before the gate is reached; held longer, it would block builtUsers while a test
        // waits to see that the build has begun.
        std::lock_guard lock(mu);
        built.push_back(cred.UserID);
        lastUsername = std::string(username);
        lastSessions = sessions;
      }
      if (gate) gate->arrive_and_wait();
      if (!failWith.empty()) return platform::Fail(failWith);
      return result;
    };
  }
  // A profile row of `user` in a chosen state.
  void profile(const std::string& user, std::optional<platform::Duration> poolAge, bool dirty,
               std::string version = std::string(kAlgorithmVersion)) {
    // The pool and the profile get the same build time. No poolAge leaves both null, and a
    // negative one puts them in the future.
    exec("INSERT INTO recommendation_user_profiles "
         "(emby_user_id, algorithm_version, pool_built_at, built_at, dirty_since) "
         "VALUES ($1, $2, $3, $3, $4)",
         {user, version,
          poolAge ? std::optional<Time>(clock.add(-*poolAge)) : std::optional<Time>(),
          dirty ? std::optional<Time>(clock) : std::optional<Time>()});
  }
  // A session held in memory only; signIn is the one that stores it. The device id differs per
  // user, so a test can tell whose session it got back.
  store::Session viewer(const std::string& user, const std::string& name = "Alice") {
    return store::Session{.EmbyUserID = user, .EmbyToken = "tok", .Username = name,
                          .DeviceID = "tv-" + user, .DeviceName = "TV"};
  }
  // A signed-in television of `user`.
  void signIn(const std::string& user, const std::string& name) {
    store::Session s = viewer(user, name);
    // Derived from the user, so that two signed-in viewers do not share a token.
    s.TokenHash = platform::sha256("token-" + user);
    auto created = store->CreateSession(ctx, s);
    ASSERT_TRUE(created) << created.error().message();
  }
  // Returns a copy taken under the lock, because a background build may be adding to the list.
  std::vector<std::string> builtUsers() {
    std::lock_guard lock(mu);
    return built;
  }
  // Empty when the column is null, so EXPECT_TRUE on the result means that the profile is dirty.
  std::optional<std::string> dirtySince(const std::string& user) {
    return scalar<std::optional<std::string>>(
        "SELECT dirty_since::text FROM recommendation_user_profiles WHERE emby_user_id = $1",
        {user});
  }
  // The column name goes into the statement as text, since a name cannot be a bound parameter.
  // Pass fixed names only.
  std::string column(std::string_view name, const std::string& user) {
    return scalar<std::string>(fmt::format("SELECT {}::text FROM recommendation_user_profiles "
                                           "WHERE emby_user_id = $1",
                                           name),
                               {user});
  }

  testing::FakeTracearr tracearr;
  recommend::testsupport::FakeSource source;
  testing::LogCapture log;
  // Initialised from source and log, so both have to be declared above it.
  recommend::Engine engine{source, log.logger()};
  std::optional<tracearr::Client> client;
  std::optional<Service> service;
  Time clock = kNow;

  std::mutex mu;
  std::vector<std::string> built;
  std::string lastUsername;
  std::vector<tracearr::Session> lastSessions;
  // A latch cannot be copied, moved or reset; the optional lets a test make one in place and drop
  // it after use.
  std::optional<std::latch> gate;
  std::string failWith;
  PreparedResult result;
};

// One row per outcome of the age, dirty and version rules. In the fifth row, for example, 3 h is
// past the 1 h minimum and the profile is dirty, so it is rebuilt; the fourth differs only in
// being clean and waits for 24 h.
TEST_F(PoolTest, SkipRules) {
  struct Case {
    std::string name;
    platform::Duration minAge, refreshAge;
    bool exists;
    // No value stands for a profile without a pool, and a negative one for a pool built ahead of
    // the clock.
    std::optional<platform::Duration> poolAge;
    bool dirty;
    std::string version;
    bool force, rebuilt;
  } cases[] = {
      {"no profile", 24h, 24h, false, {}, false, "", false, true},
      {"dirty, 2 h old", 24h, 24h, true, 2h, true, "2026-07-31.2", false, false},
      {"dirty, 2 h old, forced", 24h, 24h, true, 2h, true, "2026-07-31.2", true, true},
      {"clean, 3 h old, min 1 h", 1h, 24h, true, 3h, false, "2026-07-31.2", false, false},
      {"dirty, 3 h old, min 1 h", 1h, 24h, true, 3h, true, "2026-07-31.2", false, true},
      {"clean, 25 h old", 24h, 24h, true, 25h, false, "2026-07-31.2", false, true},
      {"older version, 1 h old", 24h, 24h, true, 1h, false, "2026-07-31.1", false, true},
      {"no pool yet, dirty", 24h, 24h, true, {}, true, "2026-07-31.2", false, true},
      {"built in the future", 1h, 1h, true, -2h, true, "2026-07-31.2", false, false},
  };
  // Each case starts with no profiles, a new service with its own limits and an empty build list,
  // so no case sees the outcome of another.
  for (const Case& c : cases) {
    exec("TRUNCATE recommendation_user_profiles");
    makeService(c.minAge, c.refreshAge);
    built.clear();
    if (c.exists) profile("u1", c.poolAge, c.dirty, c.version);
    // Rebuild succeeds whether it builds or skips, so the builder's call count is what tells the
    // two apart.
    auto st = service->Rebuild(ctx, viewer("u1"), c.force);
    ASSERT_TRUE(st) << c.name << ": " << st.error().message();
    EXPECT_EQ(builtUsers().size(), c.rebuilt ? 1u : 0u) << c.name;
    // A rebuild must also bring the stored version up to date and clear the dirty mark, else the
    // next unforced call could build again.
    if (c.rebuilt) {
      EXPECT_EQ(column("algorithm_version", "u1"), "2026-07-31.2") << c.name;
      EXPECT_FALSE(dirtySince("u1")) << c.name;
    }
  }
}

// Follows one session the whole way: imported from Tracearr, handed to the builder, mapped to an
// item, stored with the pool and served from it.
TEST_F(PoolTest, ARebuildReadsTheViewersHistoryAndStoresThePool) {
  tracearr.setSessions({testing::FakeTracearr::session(
      {.id = "s1", .serverId = "srv", .userId = "tu-1", .username = "alice"})});
  auto imported = service->Import(ctx, true);
  ASSERT_TRUE(imported.Err) << imported.Err.error().message();
  // The library item the pool holds.
  store::LibraryItem item{.ID = "m1", .Type = "Movie", .Name = "Heat",
                          .Payload = recommend::testsupport::itemJSON({.id = "m1", .name = "Heat"})};
  // The pool's item must be in the library first; ABuildFailureStaysOnTheProfile relies on the
  // write failing when it is not.
  ASSERT_TRUE(store->UpsertLibraryItems(ctx, std::span(&item, 1), clock));
  result.Candidates = {{.ItemID = "m1", .BaseRank = 1, .BaseScore = 2.5, .ReasonKind = "genre"}};
  result.Mappings = {{.ServerID = "srv", .SessionID = "s1", .ItemID = "m1", .SeriesID = ""}};

  // The recorded Tracearr name finds the history when the session's own name is blank.
  exec("INSERT INTO recommendation_user_profiles (emby_user_id, tracearr_username) "
       "VALUES ('u1', 'ALICE')");
  // Two spaces trim to nothing, so the recorded "ALICE" is used. It must still find the session
  // imported as "alice".
  ASSERT_TRUE(service->Rebuild(ctx, viewer("u1", "  "), false));
  EXPECT_EQ(lastUsername, "ALICE");
  ASSERT_EQ(lastSessions.size(), 1u);
  EXPECT_EQ(lastSessions[0].ID, "s1");
  // The builder only returned the mapping; finding it on the session's row shows that Rebuild
  // wrote it.
  EXPECT_EQ(scalar<std::string>("SELECT emby_item_id FROM tracearr_sessions WHERE tracearr_session_id = 's1'"),
            "m1");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM for_you_candidates WHERE emby_user_id = 'u1'"),
            1);
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("For You pool rebuilt"), HasSubstr("user=u1"),
                                          HasSubstr("sessions=1"), HasSubstr("candidates=1"))));

  // Served: one entry makes no row of four, so no hit; a fresh pool is not stale.
  auto rows = service->PreparedRows(ctx, viewer("u1"), 0);
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_FALSE(rows->Hit);
  EXPECT_FALSE(rows->Stale);
  // The service works on this same engine, so the lower limit counts from the next call without a
  // new service.
  engine.MinRowItems = 1;
  rows = service->PreparedRows(ctx, viewer("u1"), 0);
  EXPECT_TRUE(rows->Hit);
  EXPECT_EQ(rows->Rows.at(0).ID, "for-you:picks");
  // The pool was built at the old clock value and is now exactly 24 h old, the refresh age, which
  // already counts as stale.
  clock = clock.add(24h);
  EXPECT_TRUE(service->PreparedRows(ctx, viewer("u1"), 0)->Stale);
  // No pool at all: nothing, not stale.
  rows = service->PreparedRows(ctx, viewer("nobody"), 0);
  EXPECT_TRUE(rows->Rows.empty());
  EXPECT_FALSE(rows->Hit || rows->Stale);
}

// Takes both failures that are kept on the profile, first the builder's and then the pool write's.
// Each must be returned to the caller as well as recorded.
TEST_F(PoolTest, ABuildFailureStaysOnTheProfile) {
  // Clean but 30 h old, past the 24 h limit, so the unforced rebuild is not skipped and reaches
  // the failing builder.
  profile("u1", 30h, false);
  failWith = "recommend: prepared library unavailable";
  auto st = service->Rebuild(ctx, viewer("u1"), false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "recommend: prepared library unavailable");
  EXPECT_EQ(column("last_error", "u1"), "recommend: prepared library unavailable");
  // The profile began clean, so the mark comes from recording the failure.
  EXPECT_TRUE(dirtySince("u1"));
  // A pool that cannot be written: the same, with the store's error.
  failWith.clear();
  // The builder succeeds this time, and the write fails on an item that the library does not have.
  result.Candidates = {{.ItemID = "not-in-library", .BaseRank = 1}};
  st = service->Rebuild(ctx, viewer("u1"), true);
  ASSERT_FALSE(st);
  EXPECT_THAT(column("last_error", "u1"), HasSubstr("store: "));
}

// Holds one background build inside the builder and tries to start others for the same viewer. The
// order of the steps matters, as the refresh threads may start late.
TEST_F(PoolTest, OneBuildPerViewerAtATime) {
  EXPECT_FALSE(service->Running());
  // Two arrivals open the gate: the builder's and the test's own further down.
  gate.emplace(2);
  service->RefreshAsync(viewer("u1"), false);
  // Wait until the background build is inside the builder.
  for (int i = 0; i < 2000 && builtUsers().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(builtUsers().size(), 1u);
  EXPECT_TRUE(service->Running());
  // The mark is already taken, so this call gains nothing and needs no endBuild.
  EXPECT_FALSE(service->beginBuild("u1"));
  // A second rebuild of the same viewer returns at once, without a word.
  EXPECT_TRUE(service->Rebuild(ctx, viewer("u1"), true));
  service->RefreshAsync(viewer("u1"), true);
  // Its thread may start at any time: the first build is held until it has returned.
  service->waitBackground(1);
  gate->arrive_and_wait();
  service->waitBackground();
  EXPECT_EQ(builtUsers().size(), 1u);
  EXPECT_FALSE(service->Running());
  EXPECT_THAT(log.lines(), Not(Contains(HasSubstr("background rebuild failed"))));
  // The latch is used up, and the next build must not arrive at it again.
  gate.reset();

  // A failed background build is only logged.
  failWith = "boom";
  service->RefreshAsync(viewer("u2"), true);
  service->waitBackground();
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("For You background rebuild failed"),
                                          HasSubstr("user=u2"), HasSubstr("error=boom"))));
}

// Three viewers set the cases apart: u-bob is signed in with a current profile, u-al is signed in
// without one, and u-old has only an outdated profile.
TEST_F(PoolTest, DirtyMarksAndTheBulkRebuilds) {
  signIn("u-bob", "Bob");
  signIn("u-al", "al");
  profile("u-bob", 1h, false);
  profile("u-old", 1h, false, "2026-07-31.1");
  service->MarkAllDirty(ctx);
  EXPECT_TRUE(dirtySince("u-bob"));
  EXPECT_TRUE(dirtySince("u-old"));
  EXPECT_TRUE(dirtySince("u-al"));  // created for the signed-in viewer
  EXPECT_EQ(column("tracearr_username", "u-al"), "al");

  // Without a service token the signed-in viewers alone, by lower-cased name.
  auto users = service->recommendationUsers(ctx);
  ASSERT_TRUE(users);
  ASSERT_EQ(users->size(), 2u);
  // Sorting by plain bytes would put "Bob" before "al", as capitals come first.
  EXPECT_EQ((*users)[0].Username, "al");
  EXPECT_EQ((*users)[1].Username, "Bob");

  // Outdated only: neither signed-in viewer's version is old (u-al has none: outdated).
  ASSERT_TRUE(service->RebuildOutdated(ctx));
  // MarkAllDirty gave u-al a profile but no version, so it is built. u-bob is dirty but has the
  // current version, and u-old is outdated but not signed in.
  EXPECT_THAT(builtUsers(), ElementsAre("u-al"));
  built.clear();
  failWith = "boom";
  ASSERT_TRUE(service->RebuildAll(ctx, true));
  // The build of u-al fails first and u-bob is still tried; the call as a whole succeeds.
  EXPECT_THAT(builtUsers(), ElementsAre("u-al", "u-bob"));
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("For You user rebuild failed"),
                                          HasSubstr("user=u-bob"))));
}

// Runs the same listing three times, with all services answering, then without Tracearr's users,
// then without Emby's, to see how far each falls back.
TEST_F(PoolTest, HouseholdUsersFromEmbyMatchedToTracearrByName) {
  testing::FakeEmby emby;
  ASSERT_TRUE(emby.status());
  emby::Client embyClient(emby::ClientOptions{.baseURL = emby.url(),
                                              .publicURL = emby.url(),
                                              .clientName = "Halvo",
                                              .gatewayClientName = "HlvGateway",
                                              .gatewayVersion = "test",
                                              .timeout = 10s});
  const emby::Credentials cred{.UserID = emby.userID("alice"),
                               .Token = "fake-emby-api-key",
                               .DeviceID = "halvo-for-you-builder",
                               .DeviceName = "HlvGateway For You",
                               .Gateway = true};
  // The service keeps the address of this local client, so the client has to live through all the
  // listings below.
  service->ConfigureHouseholdUsers(&embyClient, cred);
  // Both Bobs reduce to the same key, and the one with 40 sessions must win although it comes
  // second. ALICE has to match in spite of her capitals.
  tracearr.setUsers({{.id = "t-12", .username = "Bob", .sessionCount = 12},
                     {.id = "t-40", .username = "bob ", .sessionCount = 40},
                     {.id = "t-a", .username = "ALICE", .sessionCount = 1}});
  // This id is not among the Emby users, so the viewer stays in the list with the television
  // session.
  signIn("u-zed", "zed");
  // Signed in under his Emby id, so that the household session meets an entry to replace.
  signIn(emby.userID("bob"), "bob");

  auto users = service->recommendationUsers(ctx);
  ASSERT_TRUE(users) << users.error().message();
  std::vector<std::string> names, devices;
  for (const auto& u : *users) {
    names.push_back(u.Username);
    devices.push_back(u.DeviceID);
  }
  // Dave is disabled; Bob's television session gives way to the household one.
  EXPECT_THAT(names, ElementsAre("alice", "bob", "carol", "zed"));
  EXPECT_THAT(devices, ElementsAre("halvo-for-you-builder", "halvo-for-you-builder",
                                   "halvo-for-you-builder", "tv-u-zed"));
  EXPECT_EQ((*users)[0].EmbyToken, "fake-emby-api-key");
  EXPECT_EQ(column("tracearr_user_id", emby.userID("bob")), "t-40");
  EXPECT_EQ(column("tracearr_username", emby.userID("alice")), "ALICE");
  // Carol has no Tracearr user: her Emby name stands in.
  EXPECT_EQ(column("tracearr_username", emby.userID("carol")), "carol");

  // Tracearr cannot list its users: every Emby user is still prepared, flagged dirty.
  exec("TRUNCATE recommendation_user_profiles");
  // The profiles were just emptied, so a dirty mark on Carol can only come from the listing that
  // follows.
  tracearr.addFault({.path = "/api/v1/public/users", .status = 503, .body = "down"});
  users = service->recommendationUsers(ctx);
  ASSERT_TRUE(users);
  EXPECT_EQ(users->size(), 4u);
  EXPECT_TRUE(dirtySince(emby.userID("carol")));
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Tracearr users unavailable; preparing Emby-only "
                                              "profiles")));

  // Emby cannot list its users: the signed-in viewers alone.
  emby.addFault({.path = "/Users", .status = 500, .body = "no"});
  users = service->recommendationUsers(ctx);
  ASSERT_TRUE(users);
  // Bob and zed, the two who signed in. The Tracearr fault plays no part, because the listing
  // returns before Tracearr is asked.
  EXPECT_EQ(users->size(), 2u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Emby household users unavailable; using signed-in "
                                              "users")));
}

}  // namespace
}  // namespace halvo::foryou
