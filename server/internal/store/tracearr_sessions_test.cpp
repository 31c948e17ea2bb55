// The imported viewing history against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;

// Sets no times, no Watched flag and the state "playing", so the session counts as unfinished
// until a test changes one of those. Tests that want a changed source record pass another
// fingerprint.
TracearrSession session(std::string server, std::string id, std::string fingerprint = "fp-1") {
  TracearrSession s;
  s.ServerID = std::move(server);
  s.SessionID = std::move(id);
  s.UserID = "u1";
  s.Username = "Alice";
  s.State = "playing";
  s.MediaType = "movie";
  s.MediaTitle = "Heat";
  s.SourceFingerprint = std::move(fingerprint);
  return s;
}

class TracearrHistory : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that function, so without this
    // check the TRUNCATE would run against a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE tracearr_sessions");
  }
  void upsert(std::vector<TracearrSession> sessions, Time seen = Time::unix(1'700'000'000)) {
    // `seen` becomes the rows' source_seen_at, the value that pruning compares. The ASSERT below
    // leaves only this helper, so a test carries on after a failed upsert, with the failure
    // recorded.
    auto st = store->UpsertTracearrSessions(ctx, sessions, seen);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // The stored session's update and seen times, in Unix seconds.
  std::pair<std::int64_t, std::int64_t> times(std::string_view id) {
    // Looks up by session id alone, so a test that calls this must not store the same id under two
    // servers.
    auto row = db->queryRow(ctx,
                            "SELECT extract(epoch FROM updated_at)::bigint, "
                            "extract(epoch FROM source_seen_at)::bigint "
                            "FROM tracearr_sessions WHERE tracearr_session_id = $1",
                            {id});
    EXPECT_TRUE(row.has_value());
    std::pair<std::int64_t, std::int64_t> out;
    // A missing row is recorded as a failure and gives {0, 0}, so the comparison in the test fails
    // too instead of reading an absent row.
    if (row) {
      EXPECT_TRUE(row->scan(out.first, out.second));
    }
    return out;
  }
  std::vector<std::string> ids() {
    // Sorted by the joined text, so expectations do not depend on the order in which rows were
    // written or updated.
    auto rows = db->query(ctx, "SELECT server_id || '/' || tracearr_session_id "
                               "FROM tracearr_sessions ORDER BY 1");
    std::vector<std::string> out;
    for (const auto& r : *rows) out.push_back(*r.get<std::string>(0));
    return out;
  }
};

TEST_F(TracearrHistory, RoundTripAndCount) {
  EXPECT_EQ(store->TracearrSessionCount(ctx).value(), 0);
  EXPECT_FALSE(store->HasTracearrSessions(ctx).value());
  // The explicit length is needed because the first byte is zero: built from the bare literal, the
  // string would be empty. The bytes are not valid UTF-8 either, so this passes only if the
  // fingerprint is kept as raw bytes.
  TracearrSession full = session("srv", "s1", std::string("\x00\xff\x10", 3));
  full.SeasonNumber = 2;
  full.EpisodeNumber = 5;
  full.ProductionYear = 1995;
  full.StartedAt = Time::unix(1'772'396'100);
  // A quarter of a second past the whole second, so losing the fraction on the way in or out
  // breaks the equality below.
  full.StoppedAt = Time::unix(1'772'399'000, 250'000'000);
  full.DurationMs = 90'000;
  full.ProgressMs = 120'000;
  full.TotalDurationMs = 6'000'000;
  full.Watched = true;
  full.Device = "TV";
  full.Player = "Emby";
  full.Product = "Halvo";
  full.Platform = "Android";
  full.IsTranscode = true;
  full.VideoDecision = "transcode";
  full.AudioDecision = "copy";
  full.SourceVideoCodec = "hevc";
  full.SourceAudioCodec = "eac3";
  full.EmbyItemID = "item-9";
  full.EmbySeriesID = "series-9";
  TracearrSession bare = session("srv", "s2");
  upsert({full, bare});
  EXPECT_EQ(store->TracearrSessionCount(ctx).value(), 2);
  EXPECT_TRUE(store->HasTracearrSessions(ctx).value());

  auto got = store->TracearrSessionsForUser(ctx, "u1", "");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], full);  // the one with a start time first
  // The bare session checks the other direction: unset numbers and times must come back unset, not
  // as zero.
  EXPECT_EQ((*got)[1], bare);
}

TEST_F(TracearrHistory, ReimportKeepsMatchesAndMovesUpdateTimeOnlyOnChange) {
  upsert({session("srv", "same"), session("srv", "changed")}, Time::unix(1'700'000'000));
  ASSERT_TRUE(store->UpdateTracearrSessionMapping(ctx, {"srv", "same"}, "item-1", "series-1"));
  // Backdates both rows to a known time, so an upsert that touches updated_at can be told from one
  // that leaves it alone.
  exec("UPDATE tracearr_sessions SET updated_at = to_timestamp(1600000000)");

  TracearrSession again = session("srv", "same");
  again.State = "stopped";  // a source field changed but the fingerprint did not
  upsert({again, session("srv", "changed", "fp-2")}, Time::unix(1'700'000'500));

  // An equal fingerprint leaves updated_at at the backdated value, while the seen time still moves
  // on by 500 seconds. If it did not, a prune after a full import would drop sessions that had
  // merely stayed the same.
  EXPECT_EQ(times("same"), std::make_pair(std::int64_t{1'600'000'000}, std::int64_t{1'700'000'500}));
  auto [updated, seen] = times("changed");
  // The new update time is not known to the test, so it is only required to be later than the
  // backdated one.
  EXPECT_GT(updated, 1'600'000'000);
  EXPECT_EQ(seen, 1'700'000'500);

  auto rows = store->TracearrSessionsForUser(ctx, "u1", "");
  ASSERT_TRUE(rows);
  for (const auto& s : *rows) {
    if (s.SessionID != "same") continue;
    // The fingerprint decides only whether updated_at moves; the source columns are written even
    // when it is equal.
    EXPECT_EQ(s.State, "stopped");
    EXPECT_EQ(s.EmbyItemID, "item-1");  // the import passed empty ids
    EXPECT_EQ(s.EmbySeriesID, "series-1");
  }
}

TEST_F(TracearrHistory, AFailingPageWritesNothing) {
  TracearrSession bad = session("srv", "s2");
  // 2^40 is 1,099,511,627,776, while a 32-bit column ends at 2,147,483,647.
  bad.SeasonNumber = std::int64_t{1} << 40;  // beyond the column
  // The valid session comes before the bad one, so the count of zero below shows that a row
  // already accepted is undone with the rest of the page.
  auto st = store->UpsertTracearrSessions(ctx, std::vector{session("srv", "s1"), bad},
                                          Time::unix(1'700'000'000));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("store: upsert tracearr sessions: "));
  EXPECT_EQ(store->TracearrSessionCount(ctx).value(), 0);
  // An empty page is a success, not an error.
  EXPECT_TRUE(store->UpsertTracearrSessions(ctx, {}, Time::unix(1)));
}

TEST_F(TracearrHistory, SignalsReportFingerprintsAndTerminalRows) {
  // Each finished session here has one cause only: this one its state, in capitals to exercise the
  // lower-casing, and the next ones a stop time or the watched flag while their state is still
  // "playing".
  TracearrSession completed = session("srv", "completed");
  completed.State = "COMPLETED";
  TracearrSession spaced = session("srv", "spaced");
  spaced.State = " ended";  // the store does not trim
  TracearrSession stopped = session("srv", "stopped-at");
  stopped.StoppedAt = Time::unix(1'700'000'000);
  TracearrSession watched = session("srv", "watched", "fp-w");
  watched.Watched = true;
  // Two sessions share the id "running" under different servers. Only the "srv" one is asked for,
  // so a lookup that ignored the server would return an extra entry.
  upsert({completed, spaced, stopped, watched, session("srv", "running"),
          session("other", "running")});

  std::vector<TracearrSessionKey> keys = {{"srv", "completed"}, {"srv", "spaced"},
                                          {"srv", "stopped-at"}, {"srv", "watched"},
                                          {"srv", "running"},    {"srv", "missing"}};
  auto got = store->TracearrSessionSignals(ctx, keys);
  ASSERT_TRUE(got) << got.error().message();
  // Entries come in key order, by server and then by session id, whatever the order of the
  // request. The key "missing" has no entry at all rather than one with an empty fingerprint.
  EXPECT_THAT(*got, ElementsAre(Pair(TracearrSessionKey{"srv", "completed"},
                                     TracearrSessionSignal{"fp-1", true}),
                                Pair(TracearrSessionKey{"srv", "running"},
                                     TracearrSessionSignal{"fp-1", false}),
                                Pair(TracearrSessionKey{"srv", "spaced"},
                                     TracearrSessionSignal{"fp-1", false}),
                                Pair(TracearrSessionKey{"srv", "stopped-at"},
                                     TracearrSessionSignal{"fp-1", true}),
                                Pair(TracearrSessionKey{"srv", "watched"},
                                     TracearrSessionSignal{"fp-w", true})));
  EXPECT_THAT(store->TracearrSessionSignals(ctx, {}).value(), IsEmpty());
}

TEST_F(TracearrHistory, PruneByServer) {
  const Time old = Time::unix(1'700'000'000), fresh = Time::unix(1'700'000'100);
  // Each prune deletes rows, so the four sessions are laid down afresh before each case.
  auto fill = [&] {
    exec("TRUNCATE tracearr_sessions");
    upsert({session("a", "old"), session("b", "old")}, old);
    upsert({session("a", "new"), session("b", "new")}, fresh);
  };
  fill();
  // The cutoff equals the seen time of the "new" rows and they survive, so only rows seen strictly
  // earlier are deleted. "b/old" stays because it belongs to another server.
  EXPECT_EQ(store->DeleteTracearrSessionsNotSeenSince(ctx, "a", fresh).value(), 1);
  EXPECT_THAT(ids(), ElementsAre("a/new", "b/new", "b/old"));
  fill();
  // An empty server id prunes across servers, so both "old" rows go.
  EXPECT_EQ(store->DeleteTracearrSessionsNotSeenSince(ctx, "", fresh).value(), 2);
  EXPECT_THAT(ids(), ElementsAre("a/new", "b/new"));
}

TEST_F(TracearrHistory, SessionsForUser) {
  auto at = [](std::string id, std::string user, std::string name, std::optional<std::int64_t> t) {
    TracearrSession s = session("srv", std::move(id));
    s.UserID = std::move(user);
    s.Username = std::move(name);
    if (t) s.StartedAt = Time::unix(*t);
    return s;
  };
  // Three sessions tie at 300 to test the order by id: "Z" is byte 0x5A and "b" is 0x62, so
  // descending byte order gives d, b, Z. "g" is the newest but belongs to bob, so it would lead
  // the first list if the name were used alongside a non-empty id.
  upsert({at("a", "u1", "Alice", 100), at("b", "u1", "Alice", 300), at("c", "u1", "Alice", {}),
          at("d", "u1", "Alice", 300), at("Z", "u1", "Alice", 300), at("e", "u2", "ALICE", 200),
          at("f", "", "alice", 50), at("g", "u3", "bob", 400)});
  auto idsOf = [](const Result<std::vector<TracearrSession>>& got) {
    std::vector<std::string> out;
    // A failed read is recorded and yields an empty list, so the dereference below is reached only
    // with a value.
    EXPECT_TRUE(got) << got.error().message();
    if (got) {
      for (const auto& s : *got) out.push_back(s.SessionID);
    }
    return out;
  };
  // By id: newest first, ties by id descending in byte order, no start time last.
  EXPECT_THAT(idsOf(store->TracearrSessionsForUser(ctx, "u1", "bob")),
              ElementsAre("d", "b", "Z", "a", "c"));
  // A non-empty id that matches nothing ignores the name.
  EXPECT_THAT(idsOf(store->TracearrSessionsForUser(ctx, "nobody", "alice")), IsEmpty());
  // By name, ignoring case.
  EXPECT_THAT(idsOf(store->TracearrSessionsForUser(ctx, "", "aLiCe")),
              ElementsAre("d", "b", "Z", "e", "a", "f", "c"));
}

TEST_F(TracearrHistory, MappingWritesOnlyAChange) {
  upsert({session("srv", "s1")});
  exec("UPDATE tracearr_sessions SET emby_item_id = 'i', emby_series_id = 's', "
       "updated_at = to_timestamp(1600000000)");
  // PostgreSQL's xmin is the id of the transaction that wrote the row version. An UPDATE changes
  // it even when it sets the same values, so an equal xmin proves that no write took place. The
  // table holds one row here, so no WHERE is needed.
  const auto xmin = [&] {
    return scalar<std::string>("SELECT xmin::text FROM tracearr_sessions");
  };
  const std::string before = xmin();
  ASSERT_TRUE(store->UpdateTracearrSessionMapping(ctx, {"srv", "s1"}, "i", "s"));
  EXPECT_EQ(xmin(), before);  // no new row version
  // An empty series id clears the stored one, unlike an import, whose empty ids leave the match
  // alone.
  ASSERT_TRUE(store->UpdateTracearrSessionMapping(ctx, {"srv", "s1"}, "i2", ""));
  EXPECT_NE(xmin(), before);
  EXPECT_EQ(scalar<std::string>("SELECT emby_item_id || '|' || emby_series_id FROM tracearr_sessions"),
            "i2|");
  // Storing a match does not count as a change to the session, so updated_at stays put.
  EXPECT_EQ(times("s1").first, 1'600'000'000);
  // A key with no stored session is accepted silently.
  ASSERT_TRUE(store->UpdateTracearrSessionMapping(ctx, {"srv", "unknown"}, "x", "y"));
}

TEST_F(TracearrHistory, AffectedProfilesAreFlaggedDirty) {
  // The fixture clears only the sessions table, and the checks below read every profile.
  exec("TRUNCATE recommendation_user_profiles");
  // One profile per case: "a" can match by user id, "b" only by name in another case, "c" is
  // already dirty since second 7, and "d" has no Tracearr identity.
  exec("INSERT INTO recommendation_user_profiles "
       "(emby_user_id, tracearr_user_id, tracearr_username, dirty_since) VALUES "
       "('a', 'u1', '', NULL), ('b', '', 'BoB', NULL), ('c', 'u3', 'carol', to_timestamp(7)), "
       "('d', '', '', NULL)");
  // The fallback of -1 keeps a failed call from passing as zero profiles.
  EXPECT_EQ(store->MarkForYouProfilesDirtyByTracearrIdentity(ctx, {}).value_or(-1), 0);

  // The blank identity would flag "d" if empty strings were compared like other values.
  const RecommendationIdentity ids[] = {{"u1", ""}, {"", "bob"}, {"u3", "Carol"}, {"", ""}};
  auto n = store->MarkForYouProfilesDirtyByTracearrIdentity(ctx, ids);
  ASSERT_TRUE(n) << n.error().message();
  // The count includes "c", although its mark was already set and does not move.
  EXPECT_EQ(*n, 3);
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(emby_user_id, ',' ORDER BY emby_user_id) "
                                "FROM recommendation_user_profiles WHERE dirty_since IS NOT NULL"),
            "a,b,c");
  // An existing mark keeps its time; a profile with no identity is never matched by blanks.
  EXPECT_EQ(scalar<std::int64_t>("SELECT extract(epoch FROM dirty_since)::bigint "
                                 "FROM recommendation_user_profiles WHERE emby_user_id = 'c'"),
            7);
}

}  // namespace
}  // namespace halvo::store
