// The Tracearr history import against the stand-in Tracearr and the real PostgreSQL: full and
// incremental runs and their paging rules, the prune, the affected viewers, the state document,
// the single-flight guard; and the pure pieces (stored rows, fingerprints, due times).
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "foryou/service.h"
#include "platform/core/crypto.h"
#include "recommend/test_support.h"
#include "store/test_support.h"
#include "testing/fake_tracearr.h"
#include "testing/log_capture.h"

namespace halvo::foryou {
namespace {

using namespace std::chrono_literals;
using platform::Time;
using testing::FakeTracearr;
using testing::FakeTracearrSession;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Packs the awkward inputs into one record: an integer sent as a string, nulls, an empty stop
// time, escaped characters and a member the record does not name.
constexpr std::string_view kGoldenSession =
    R"({"id":"s-1","serverId":"srv","state":"stopped","mediaType":"episode",)"
    R"("mediaTitle":"Pilot \u003c1\u003e","showTitle":"Tom \u0026 Jerry","seasonNumber":1,)"
    R"("episodeNumber":2,"year":null,"durationMs":"90000","progressMs":42,)"
    R"("totalDurationMs":null,"startedAt":"2026-03-01T20:15:00Z","stoppedAt":"",)"
    R"("watched":true,"device":"TV\u2028Room","player":"p","product":"Halvo",)"
    R"("platform":"Android","isTranscode":false,"videoDecision":"transcode",)"
    R"("audioDecision":"copy","sourceVideoCodec":"hevc","sourceAudioCodec":"eac3",)"
    R"("user":{"id":"u1","username":"Al\u003ef"},"thumbPath":"/x"})";

// Uses an expectation because a fatal assertion cannot be used in a function that returns a value;
// a bad document still fails the test.
tracearr::Session decoded(std::string_view json) {
  tracearr::Session s;
  auto st = platform::json::unmarshal(json, s);
  EXPECT_TRUE(st) << st.error().message();
  return s;
}

TEST(ImportPiecesTest, StoredSessionAndFingerprint) {
  auto row = importedSession(decoded(kGoldenSession), "configured");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ServerID, "srv");
  EXPECT_EQ(row->SessionID, "s-1");
  EXPECT_EQ(row->UserID, "u1");
  EXPECT_EQ(row->Username, "Al>f");
  EXPECT_EQ(row->DurationMs, 90000);
  EXPECT_EQ(row->SeasonNumber, 1);
  // The null year becomes an absent value, not 0, and the empty stop time below likewise becomes
  // no time.
  EXPECT_FALSE(row->ProductionYear);
  // These are the Unix seconds of 2026-03-01T20:15:00Z, the start time in the record.
  EXPECT_EQ(row->StartedAt->unixSeconds(), 1'772'396'100);
  EXPECT_FALSE(row->StoppedAt);
  // The conversion leaves both Emby ids unset.
  EXPECT_TRUE(row->EmbyItemID.empty() && row->EmbySeriesID.empty());
  // SHA-256 of the record's compact JSON as Go encodes it (the flexible integers as numbers,
  // the member the record does not name left out).
  EXPECT_EQ(platform::hexEncode(row->SourceFingerprint),
            "c28a1d3d987d755fa91e5bdf3052f39e8feb044b272a84a347e1aa39faf7805d");

  // Covers each step of the fallback: the session's own server, then the configured one, then
  // "default", with blanks trimmed at both levels.
  struct Case {
    std::string sessionServer, configured, want;
  } servers[] = {
      {" srv ", "cfg", "srv"}, {" ", "", "default"}, {"", " cfg ", "cfg"}, {"", "", "default"}};
  for (const Case& c : servers) {
    tracearr::Session s;
    s.ID = "x";
    s.ServerID = c.sessionServer;
    EXPECT_EQ(importedSession(s, c.configured)->ServerID, c.want) << c.sessionServer;
  }
  tracearr::Session blank;
  blank.ID = "  ";
  EXPECT_FALSE(importedSession(blank, ""));
  // The id is kept exactly as received.
  blank.ID = " id ";
  EXPECT_EQ(importedSession(blank, "")->SessionID, " id ");
}

TEST(ImportPiecesTest, TimesAndTerminalSessions) {
  auto t = parsedTime(" 2026-03-01T21:15:00+01:00 ");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->formatRFC3339(), "2026-03-01T20:15:00Z");
  // Lacks both the "T" and a zone, so it is not RFC 3339 and gives no time.
  EXPECT_FALSE(parsedTime("2026-03-01 21:15"));
  EXPECT_FALSE(parsedTime(""));

  // The states are tried alone first; then "playing" is made terminal once by the watched mark and
  // once by a stop time.
  struct Case {
    std::string state;
    bool watched, stopped, want;
  } cases[] = {
      {" Completed ", false, false, true}, {"ENDED", false, false, true},
      {"complete", false, false, true},    {"stopped", false, false, true},
      {"playing", true, false, true},      {"playing", false, true, true},
      {"paused", false, false, false},     {"", false, false, false},
  };
  for (const Case& c : cases) {
    store::TracearrSession s;
    s.State = c.state;
    s.Watched = c.watched;
    // Only the presence of a stop time matters, so an arbitrary instant will do.
    if (c.stopped) s.StoppedAt = Time::unix(1);
    EXPECT_EQ(tracearrSessionTerminal(s), c.want) << c.state;
  }
}

TEST(ImportPiecesTest, ImportDue) {
  const Time now = Time::unix(1'772'396'100);
  // A negative duration gives a time in the future, which the clock-went-back cases use.
  auto ago = [&](platform::Duration d) { return std::optional<Time>(now.add(-d)); };
  struct Case {
    std::string name;
    store::TracearrImportState state;
    platform::Duration inc, full;
    // The braces in the table read as full, then due; those of the state read as last incremental,
    // last full, last error.
    ImportDue want;
  } cases[] = {
      {"nothing yet", {}, 5min, 24h, {true, true}},
      {"full 25 h ago", {ago(1min), ago(25h), ""}, 5min, 24h, {true, true}},
      {"full in the future", {ago(1min), ago(-1h), ""}, 5min, 24h, {true, true}},
      {"incremental due", {ago(6min), ago(1h), ""}, 5min, 24h, {false, true}},
      {"incremental in the future", {ago(-1min), ago(1h), ""}, 5min, 24h, {false, true}},
      {"nothing due", {ago(1min), ago(1h), ""}, 5min, 24h, {false, false}},
      {"full off", {ago(1min), {}, ""}, 5min, 0s, {false, false}},
      {"full off, incremental due", {{}, {}, ""}, 5min, -1s, {false, true}},
      {"both off", {}, 0s, -1h, {false, false}},
      {"exactly the interval", {ago(5min), ago(24h), ""}, 5min, 24h, {true, true}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(importDue(c.state, now, c.inc, c.full), c.want) << c.name;
  }
}

class ImportTest : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(tracearr.status());
    // Starts each test from an empty history, no state document and no profiles, because the
    // assertions count exact rows and flags.
    exec("TRUNCATE tracearr_sessions");
    exec("DELETE FROM app_settings WHERE key = 'tracearr_import_state'");
    exec("TRUNCATE recommendation_user_profiles");
    makeService();
  }
  void makeService(std::string serverID = "") {
    // The client comes first because the service is built from it. Calling this again replaces
    // both, which is how a test switches the configured server.
    client.emplace(tracearr.url(), tracearr.apiKey(), serverID, 10s);
    service.emplace(*store, *client, engine, log.logger(), 24h, 24h);
    // Reads the fixture's clock at each call, so a test moves time by assigning to it.
    service->now = [this] { return clock; };
  }
  // A clean For You profile of a viewer with this Tracearr identity.
  void profile(std::string embyUser, std::string trUserId, std::string trName) {
    exec("INSERT INTO recommendation_user_profiles "
         "(emby_user_id, tracearr_user_id, tracearr_username, dirty_since) "
         "VALUES ($1, $2, $3, NULL)",
         {embyUser, trUserId, trName});
  }
  // The Emby users whose profile is dirty, in order; each mark cleared again.
  std::vector<std::string> dirtied() {
    std::vector<std::string> out;
    // One statement both reads and clears the marks, so the next call reports only what was
    // flagged since.
    auto rows = db->query(ctx,
                          "UPDATE recommendation_user_profiles SET dirty_since = NULL "
                          "WHERE dirty_since IS NOT NULL RETURNING emby_user_id");
    EXPECT_TRUE(rows) << rows.error().message();
    if (rows) {
      for (const auto& row : *rows) {
        std::string id;
        EXPECT_TRUE(row.scan(id));
        out.push_back(std::move(id));
      }
    }
    // RETURNING promises no order, so the ids are sorted before they are compared.
    std::sort(out.begin(), out.end());
    return out;
  }
  // n sessions of alice, ids s<first>.., each stopped (terminal).
  static std::vector<std::string> sessions(int first, int n, std::string server = "srv",
                                           std::string state = "stopped") {
    std::vector<std::string> out;
    for (int i = first; i < first + n; ++i) {
      out.push_back(FakeTracearr::session({.id = fmt::format("s{}", i),
                                           .serverId = server,
                                           .state = state,
                                           .userId = "u1",
                                           .username = "Alice"}));
    }
    return out;
  }
  // A failed count becomes -1, which no expected row count matches.
  std::int64_t rows() { return store->TracearrSessionCount(ctx).value_or(-1); }
  std::size_t pagesAsked() { return tracearr.requests("GET", "/api/v1/public/history").size(); }
  store::TracearrImportState state() {
    auto s = store->TracearrImportState(ctx);
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(store::TracearrImportState{});
  }
  // An import that must succeed.
  ImportResult run(bool full) {
    // Forgets earlier requests, so pagesAsked afterwards counts this run alone.
    tracearr.clearRequests();
    ImportResult r = service->Import(ctx, full);
    EXPECT_TRUE(r.Err) << r.Err.error().message();
    return r;
  }

  // Members are initialised in the order written: engine takes source and log, so those two must
  // stay above it.
  FakeTracearr tracearr;
  recommend::testsupport::FakeSource source;
  testing::LogCapture log;
  recommend::Engine engine{source, log.logger()};
  std::optional<tracearr::Client> client;
  std::optional<Service> service;
  Time clock = Time::unix(1'772'396'100);
};

TEST_F(ImportTest, AFullImportStoresEverySessionThenPrunesTheMissing) {
  // Has no Tracearr user id and a lower-case name, so it is found only by matching "Alice" without
  // regard to case.
  profile("emby-alice", "", "alice");
  tracearr.setSessions(sessions(1, 250));
  // An empty store makes an incremental import full.
  ImportResult first = run(false);
  EXPECT_EQ(first.Kind, "full");
  // At 100 sessions a page, 250 sessions take three pages; the third covers the total, so no empty
  // page is asked for.
  EXPECT_EQ(first.Pages, 3);
  EXPECT_EQ(first.Seen, 250);
  EXPECT_EQ(first.Changed, 250);
  EXPECT_EQ(first.Removed, 0);
  EXPECT_EQ(rows(), 250);
  EXPECT_EQ(state().LastFullAt, clock);
  EXPECT_EQ(state().LastIncrementalAt, clock);
  EXPECT_EQ(state().LastError, "");
  EXPECT_THAT(log.lines(), Contains(AllOf(HasSubstr("Tracearr import finished"),
                                          HasSubstr("kind=full"), HasSubstr("pages=3"),
                                          HasSubstr("seen=250"), HasSubstr("changed=250"),
                                          HasSubstr("dirtied=1"), HasSubstr("removed=0"))));

  // Tracearr forgets the first 50; a later full run removes them, changing nothing else.
  clock = clock.add(1h);
  // Leaves s51 to s250. Their content is the same, so nothing counts as changed, while the 50
  // missing ids keep the old stamp and are pruned.
  tracearr.setSessions(sessions(51, 200));
  ImportResult second = run(true);
  EXPECT_EQ(second.Kind, "full");
  EXPECT_EQ(second.Pages, 2);
  EXPECT_EQ(second.Changed, 0);
  EXPECT_EQ(second.Removed, 50);
  EXPECT_EQ(rows(), 200);
  EXPECT_EQ(state().LastFullAt, clock);
}

TEST_F(ImportTest, TheFullPruneKeepsOnlyTheConfiguredServer) {
  makeService("srv");
  tracearr.setSessions([] {
    auto all = sessions(1, 3, "srv");
    auto other = sessions(10, 2, "other");
    all.insert(all.end(), other.begin(), other.end());
    return all;
  }());
  run(true);
  ASSERT_EQ(rows(), 3);  // the stand-in serves only the configured server's sessions
  // A row of another server with a stamp far older than any run, so only the server scope can save
  // it from the prune.
  exec("INSERT INTO tracearr_sessions (server_id, tracearr_session_id, source_fingerprint, "
       "source_seen_at) VALUES ('other', 'old', '\\x00', to_timestamp(1))");
  tracearr.setSessions(sessions(2, 2, "srv"));
  clock = clock.add(1h);
  EXPECT_EQ(run(true).Removed, 1);  // s1 of "srv"; the other server's row stays
  // s2 and s3 of "srv" and the row of the other server.
  EXPECT_EQ(rows(), 3);

  makeService("");
  clock = clock.add(1h);
  EXPECT_EQ(run(true).Removed, 1);  // with no server configured, every server's stale rows
  EXPECT_EQ(rows(), 2);
}

TEST_F(ImportTest, IncrementalPaging) {
  // Fifty pages, so the reported total never ends the incremental runs below and their own
  // stopping rules are what is tested.
  tracearr.setSessions(sessions(1, 5000));
  run(true);
  ASSERT_EQ(rows(), 5000);

  // Nothing changed: pages 1 and 2, no prune.
  ImportResult quiet = run(false);
  EXPECT_EQ(quiet.Kind, "incremental");
  EXPECT_EQ(quiet.Pages, 2);
  EXPECT_EQ(quiet.Changed, 0);
  EXPECT_EQ(quiet.Removed, 0);
  EXPECT_EQ(pagesAsked(), 2u);

  // A change on page 2: pages 3 and 4 are read unchanged, then the run stops.
  tracearr.setSession(150, sessions(151, 1, "srv", "ended")[0]);
  ImportResult one = run(false);
  EXPECT_EQ(one.Pages, 4);
  EXPECT_EQ(one.Changed, 1);

  // A change on every page: ten pages, then the run stops.
  for (std::size_t page = 0; page < 12; ++page) {
    // Alters the first session on each of the first twelve pages. Two more than the limit are
    // changed, so it is the limit that stops the run and not two quiet pages.
    tracearr.setSession(page * 100, sessions(static_cast<int>(page) * 100 + 1, 1, "srv",
                                             "completed")[0]);
  }
  ImportResult busy = run(false);
  EXPECT_EQ(busy.Pages, 10);
  // One change for each page read; those on pages 11 and 12 are not reached.
  EXPECT_EQ(busy.Changed, 10);
}

TEST_F(ImportTest, TheEndOfTheHistory) {
  tracearr.setSessions(sessions(1, 40));
  run(true);
  EXPECT_EQ(run(false).Pages, 1);  // page 1 covers the total

  // Full pages but a total of 0: a full run goes on to the empty page, an incremental one
  // reads page 2 and then follows the unchanged-page rule.
  exec("TRUNCATE tracearr_sessions");
  tracearr.setSessions(sessions(1, 450));
  tracearr.setReportedTotal(0);
  // Five pages hold the 450 sessions, and the sixth is the empty one that ends the run. The
  // half-full fifth page does not end it.
  EXPECT_EQ(run(true).Pages, 6);
  EXPECT_EQ(run(false).Pages, 2);
}

TEST_F(ImportTest, PagingThatNeverEndsFailsAtTheCap) {
  tracearr.setEndless(true);
  // A low cap keeps the test short: 5 pages of 100 make the 500 rows expected below.
  service->MaxImportPages = 5;
  ImportResult r = service->Import(ctx, true);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(),
            "for you: Tracearr history did not end within 5 pages of 100 sessions");
  EXPECT_EQ(r.Pages, 5);
  // The prune is skipped because the run did not reach the end of the history.
  EXPECT_EQ(r.Removed, 0);
  EXPECT_EQ(rows(), 500);  // the pages before the failure stay
  EXPECT_EQ(state().LastError, r.Err.error().message());
  // A failed full run sets no time, so the next due check still asks for a full one.
  EXPECT_FALSE(state().LastFullAt);
  EXPECT_FALSE(service->Running());

  // The guard is free again: an incremental run finds nothing new after two pages.
  ImportResult next = service->Import(ctx, false);
  EXPECT_TRUE(next.Err) << next.Err.error().message();
  EXPECT_EQ(next.Pages, 2);
}

TEST_F(ImportTest, TheStateRecordsFailuresAndKeepsTheTimes) {
  tracearr.setSessions(sessions(1, 150));
  run(true);
  const Time succeeded = clock;
  clock = clock.add(10min);
  // Lets the first history request through and fails the second, so the run breaks off after one
  // good page.
  tracearr.addFault({.path = "/api/v1/public/history", .skip = 1, .status = 503,
                     .body = " maintenance\n"});
  ImportResult r = service->Import(ctx, false);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().message(), "tracearr history: status 503: maintenance");
  EXPECT_EQ(r.Pages, 1);
  // Counts only the page that arrived, 100 of the 150 sessions.
  EXPECT_EQ(r.Seen, 100);
  auto s = state();
  EXPECT_EQ(s.LastError, "tracearr history: status 503: maintenance");
  // The clock moved on by ten minutes, so an equal time proves that the failure left it alone.
  EXPECT_EQ(s.LastIncrementalAt, succeeded);
  EXPECT_EQ(s.LastFullAt, succeeded);
  EXPECT_THAT(log.text(), Not(HasSubstr("Tracearr import finished kind=incremental")));

  // The next success clears the error.
  clock = clock.add(10min);
  run(false);
  EXPECT_EQ(state().LastError, "");
  EXPECT_EQ(state().LastIncrementalAt, clock);
  // An incremental success renews its own time only.
  EXPECT_EQ(state().LastFullAt, succeeded);
}

TEST_F(ImportTest, ACancelledImportStillRecordsItsState) {
  tracearr.setSessions(sessions(1, 10));
  // Holds the request open, so the cancellation is sure to land in the middle of an import.
  tracearr.addFault({.path = "/api/v1/public/history", .hold = true});
  auto scope = ctx.withCancel();
  // Runs on its own thread because the import blocks while the request is held.
  std::jthread importer([&] {
    ImportResult r = service->Import(scope.ctx(), true);
    EXPECT_FALSE(r.Err);
  });
  while (tracearr.held() == 0) std::this_thread::sleep_for(1ms);
  scope.cancel();
  // The state is written at the end of the import, so it may be read only after the thread has
  // finished.
  importer.join();
  // The document could not have been written through the cancelled context, so this also proves
  // that the write uses one of its own.
  EXPECT_THAT(state().LastError, HasSubstr("context canceled"));
  tracearr.release();
}

TEST_F(ImportTest, OneImportAtATime) {
  tracearr.setSessions(sessions(1, 10));
  tracearr.addFault({.path = "/api/v1/public/history", .hold = true});
  EXPECT_FALSE(service->Running());
  std::jthread first([&] { EXPECT_TRUE(service->Import(ctx, true).Err); });
  while (tracearr.held() == 0) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(service->Running());

  // Returns at once while the first import is still held, which shows that a second call is
  // refused and not queued.
  ImportResult second = service->Import(ctx, false);
  ASSERT_FALSE(second.Err);
  EXPECT_TRUE(second.Err.error().is(ErrImportRunning));
  EXPECT_EQ(second.Err.error().message(), "for you: a Tracearr import is already running");
  // The refusal comes before a kind is chosen.
  EXPECT_EQ(second.Kind, "");
  EXPECT_FALSE(store->TracearrImportState(ctx)->LastError.size());  // nothing recorded

  tracearr.release();
  first.join();
  // The flag is cleared as Import returns, so this is certain only after the join.
  EXPECT_FALSE(service->Running());
  EXPECT_EQ(rows(), 10);
}

TEST_F(ImportTest, ViewersWhoFinishedSomethingNew) {
  auto one = [](std::string id, std::string state, std::string stoppedAt, std::string user,
                std::string name) {
    return FakeTracearr::session({.id = std::move(id),
                                  .serverId = "srv",
                                  .state = std::move(state),
                                  .stoppedAt = std::move(stoppedAt),
                                  .userId = std::move(user),
                                  .username = std::move(name)});
  };
  // Bob has two finished sessions under names that differ only in case, to show that they count as
  // one viewer. Carol's session has a blank id and is never stored.
  tracearr.setSessions({one("running", "playing", "", "u1", "Alice"),
                        one("done", "Completed", "", "u2", "Bob"),
                        one("done-too", "stopped", "", "u2", "BOB"),
                        one("  ", "stopped", "", "u3", "Carol")});
  // Profiles match by Tracearr user id, or by user name ignoring case.
  profile("emby-alice", "u1", "");
  // Matches by name alone, while the next profile matches by user id alone; one finished viewer
  // therefore flags two profiles.
  profile("emby-bob", "", "bob");
  profile("emby-bob-too", "u2", "Robert");
  // Matches the blank-id session in both id and name, yet must stay unflagged because that session
  // is skipped.
  profile("emby-carol", "u3", "Carol");
  profile("emby-dan", "u4", "Dan");
  ImportResult first = run(false);
  EXPECT_EQ(first.Seen, 4);
  EXPECT_EQ(rows(), 3);  // the blank id is seen, not stored
  EXPECT_THAT(dirtied(), ElementsAre("emby-bob", "emby-bob-too"));
  EXPECT_EQ(first.Dirtied, 2);

  // The running session now ends: its viewer is affected; the finished ones again are not.
  tracearr.setSession(0, one("running", "playing", "2026-03-01T21:00:00Z", "u1", "Alice"));
  ImportResult second = run(false);
  EXPECT_EQ(second.Changed, 1);
  EXPECT_EQ(second.Dirtied, 1);
  EXPECT_THAT(dirtied(), ElementsAre("emby-alice"));

  // Nothing new finished: nobody is flagged.
  EXPECT_EQ(run(false).Dirtied, 0);
  EXPECT_THAT(dirtied(), IsEmpty());

  // A viewer flagged already keeps the mark's time.
  exec("UPDATE recommendation_user_profiles SET dirty_since = to_timestamp(1) "
       "WHERE emby_user_id = 'emby-dan'");
  // Puts a new finished session in place of Bob's second one. The old row stays stored, as an
  // incremental run does not prune.
  tracearr.setSession(2, one("done-3", "ended", "", "u4", "Dan"));
  // A matching profile is counted even when it was flagged before.
  EXPECT_EQ(run(false).Dirtied, 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT extract(epoch FROM dirty_since)::bigint "
                                 "FROM recommendation_user_profiles "
                                 "WHERE emby_user_id = 'emby-dan'"),
            1);
}

TEST_F(ImportTest, ImportIfDue) {
  tracearr.setSessions(sessions(1, 5));
  // Intervals of zero switch both kinds off, so nothing is due even though no import has ever run.
  ImportResult never = service->ImportIfDue(ctx, 0s, 0s);
  EXPECT_TRUE(never.Err);
  EXPECT_EQ(never.Kind, "");
  EXPECT_EQ(pagesAsked(), 0u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("Tracearr import not due")));

  // No full run is recorded yet, so full is due and takes precedence over incremental.
  ImportResult due = service->ImportIfDue(ctx, 5min, 24h);
  EXPECT_TRUE(due.Err);
  EXPECT_EQ(due.Kind, "full");
  // Six minutes is past the incremental interval of five but far inside the full one of 24 hours.
  clock = clock.add(6min);
  EXPECT_EQ(service->ImportIfDue(ctx, 5min, 24h).Kind, "incremental");
  // Only one minute after that run, so neither kind is due.
  clock = clock.add(1min);
  EXPECT_EQ(service->ImportIfDue(ctx, 5min, 24h).Kind, "");
}

TEST_F(ImportTest, TheUserListing) {
  std::vector<testing::FakeTracearrUser> users;
  // At 100 users a page, 250 users take the three requests counted below.
  for (int i = 0; i < 250; ++i) users.push_back({fmt::format("u{}", i), fmt::format("user{}", i)});
  tracearr.setUsers(users);
  auto all = service->allTracearrUsers(ctx);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 250u);
  // The last user of the last page stands at the last index, so the pages are joined in order.
  EXPECT_EQ((*all)[249].Username, "user249");
  EXPECT_EQ(tracearr.requests("GET", "/api/v1/public/users").size(), 3u);

  // A server whose total always lies a page ahead fails at the cap instead of holding the
  // rebuild for ever; a failing page drops what was gathered.
  tracearr.setUsersEndless(true);
  service->MaxUserPages = 4;
  tracearr.clearRequests();
  auto endless = service->allTracearrUsers(ctx);
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().message(),
            "for you: Tracearr users did not end within 4 pages of 100 users");
  // The cap is checked without asking for a fifth page.
  EXPECT_EQ(tracearr.requests("GET", "/api/v1/public/users").size(), 4u);

  // The first page succeeds and the second fails. The endless listing is still on, so a second
  // page is sure to be asked for.
  tracearr.addFault({.path = "/api/v1/public/users", .skip = 1, .status = 503, .body = "busy"});
  auto failed = service->allTracearrUsers(ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "tracearr users: status 503: busy");
}

}  // namespace
}  // namespace halvo::foryou
