// Recommendation profiles and the For You pool against the real PostgreSQL.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Time;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A complete candidate in which only the item, rank, runtime and reason kind vary. The item should
// be one of "a" to "f", which SetUp puts in the library, unless the test wants the insert to fail.
ForYouCandidate candidate(std::string item, std::int64_t rank, std::int64_t minutes = 0,
                          std::string kind = "genre") {
  ForYouCandidate c;
  c.ItemID = std::move(item);
  c.BaseRank = rank;
  // Falls with the rank: rank 1 gives 1.0 and rank 2 gives 0.5. The rank must not be 0.
  c.BaseScore = 1.0 / static_cast<double>(rank);
  c.RuntimeMinutes = minutes;
  c.AffinityScore = 0.1;
  // Not exact in binary, so reading it back shows the rounding of a REAL column.
  c.CompatibilityScore = -0.3;
  c.CompatibilityLabel = "May need transcoding on this TV";
  c.ReasonKind = std::move(kind);
  c.ReasonGenre = "Drama";
  c.ReasonSourceSessionID = "s1";
  c.ReasonSourceItemID = "src";
  c.ReasonSourceTitle = "Source";
  c.RecommendationReason = "Matches your Drama viewing";
  return c;
}

// A complete profile with a fixed build time. The ratio 0.5 is exact in single precision and reads
// back unchanged, and the signals time differs from the build time so that a mix-up of the two
// columns would show.
RecommendationProfile profile(std::string user, Time built = Time::unix(1'800'000'000)) {
  RecommendationProfile p;
  p.EmbyUserID = std::move(user);
  p.TracearrUserID = "t1";
  p.TracearrUsername = "alice";
  p.SourceSessionCount = 12;
  p.MeanCompletionRatio = 0.5;
  p.TypicalSessionMinutes = 42;
  p.GenreAffinity = R"({"Drama":1.5})";
  p.TitleAffinity = "{}";
  // The JSON value null, not an SQL NULL: it is stored as a document and reads back as the text
  // "null".
  p.StudioAffinity = "null";
  p.ContextAffinity = R"({"slots":{"1:2":{"samples":1}}})";
  p.CodecOutcomes = R"({"direct":{},"transcode":{}})";
  p.WeightedProfile = R"({"sourceEvents":0})";
  p.AlgorithmVersion = "v-test";
  p.SignalsThrough = Time::unix(1'799'000'000);
  p.BuiltAt = built;
  return p;
}

class ForYouPool : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE for_you_candidates, recommendation_user_profiles, library_items, sessions, "
         "tracearr_sessions, app_settings CASCADE");
    // Candidates must refer to library items, so each test starts with these six. Each payload
    // holds just its own id, which lets a test see that the right item was joined.
    for (const char* id : {"a", "b", "c", "d", "e", "f"}) {
      exec("INSERT INTO library_items (id, type, name, payload) "
           "VALUES ($1, 'Movie', $1, jsonb_build_object('Id', $1::text))",
           {id});
    }
  }
  // A profile row in a chosen state: dirty since the given Unix time, or clean (nullopt).
  void arrange(std::string_view user, std::optional<std::int64_t> dirtySince,
               std::string_view tracearrId = "", std::string_view tracearrName = "") {
    // An absent time is sent as NULL, and to_timestamp of NULL is NULL, so nullopt gives a clean
    // row without a second statement.
    exec("INSERT INTO recommendation_user_profiles "
         "(emby_user_id, tracearr_user_id, tracearr_username, dirty_since) "
         "VALUES ($1, $2, $3, to_timestamp($4::float8))",
         {user, tracearrId, tracearrName, dirtySince});
  }
  // "<tracearr id>|<tracearr name>|<dirty>" where dirty is "clean", "now" (within a minute of
  // the database clock) or the Unix seconds of the mark; "none" without a row.
  std::string state(std::string_view user) {
    auto rows = db->query(ctx,
                          "SELECT tracearr_user_id || '|' || tracearr_username || '|' || "
                          "CASE WHEN dirty_since IS NULL THEN 'clean' "
                          "WHEN dirty_since > now() - interval '1 minute' THEN 'now' "
                          "ELSE extract(epoch FROM dirty_since)::bigint::text END "
                          "FROM recommendation_user_profiles WHERE emby_user_id = $1",
                          {user});
    EXPECT_TRUE(rows.has_value());
    if (!rows || rows->size() == 0) return "none";
    // Returns on the first pass. The user id is the conflict key of the upserts, so there is at
    // most one row.
    for (const auto& row : *rows) return *row.get<std::string>(0);
    return "none";
  }
  // The pool as "item:rank" pairs in rank order, for example "b:1,a:2". Without the coalesce an
  // empty pool would be NULL instead of an empty string, because string_agg over no rows gives
  // NULL.
  std::string pool(std::string_view user) {
    return scalar<std::string>("SELECT coalesce(string_agg(item_id || ':' || base_rank, ',' "
                               "ORDER BY base_rank), '') FROM for_you_candidates "
                               "WHERE emby_user_id = $1",
                               {user});
  }
  // A failed ASSERT leaves only this helper; the test that called it goes on, already marked as
  // failed.
  void replace(const RecommendationProfile& p, const std::vector<ForYouCandidate>& cs) {
    auto st = store->ReplaceForYouPool(ctx, p, cs);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Item ids in the order they are served. The default limit is far above the six library items,
  // so it cuts nothing unless a test passes its own.
  std::vector<std::string> served(std::string_view user, std::int64_t minutes,
                                  std::int64_t limit = 240) {
    auto got = store->PreparedForYou(ctx, user, minutes, limit);
    EXPECT_TRUE(got.has_value()) << got.error().message();
    std::vector<std::string> out;
    if (got) {
      for (const auto& e : got->Items) out.push_back(e.ItemID);
    }
    return out;
  }
};

// Starts with one old mark at 1000 and one clean row, then runs each marking method over both
// kinds. The old mark has to survive them all, while clean and missing rows get the current time.
TEST_F(ForYouPool, DirtyMarksKeepTheFirstTime) {
  arrange("dirty", 1000, "t1", "Alice");
  arrange("clean", std::nullopt, "t2", "Bob");

  ASSERT_TRUE(store->MarkForYouDirty(ctx, "dirty", ""));
  EXPECT_EQ(state("dirty"), "t1|Alice|1000");  // empty name keeps the stored one
  ASSERT_TRUE(store->MarkForYouDirty(ctx, "clean", "bobby"));
  EXPECT_EQ(state("clean"), "t2|bobby|now");
  ASSERT_TRUE(store->MarkForYouDirty(ctx, "new", "carol"));
  EXPECT_EQ(state("new"), "|carol|now");

  // Cleans every row but "dirty", so the call below meets both a row it must mark and a row it
  // must leave alone.
  exec("UPDATE recommendation_user_profiles SET dirty_since = NULL WHERE emby_user_id <> 'dirty'");
  ASSERT_TRUE(store->MarkAllForYouProfilesDirty(ctx));
  EXPECT_EQ(state("dirty"), "t1|Alice|1000");
  EXPECT_EQ(state("clean"), "t2|bobby|now");

  ASSERT_TRUE(store->SetForYouError(ctx, "dirty", "engine down"));
  ASSERT_TRUE(store->SetForYouError(ctx, "failed", "no library"));
  EXPECT_EQ(state("dirty"), "t1|Alice|1000");
  // The row made by SetForYouError has an empty id and an empty name, and is dirty from the start.
  EXPECT_EQ(state("failed"), "||now");
  EXPECT_EQ(scalar<std::string>("SELECT string_agg(emby_user_id || '=' || last_error, ',' "
                                "ORDER BY emby_user_id) FROM recommendation_user_profiles "
                                "WHERE last_error <> ''"),
            "dirty=engine down,failed=no library");
}

TEST_F(ForYouPool, ABatchOfMarksLeavesWhatMarkingEachInTurnWould) {
  arrange("dirty", 1000, "t1", "Alice");
  arrange("clean", std::nullopt, "t2", "Bob");
  // Covers the ways marks can combine: an empty name for a stored one, a name followed by an empty
  // one, and two names for the same new user, where the last must win. The repeated users also
  // prove the merging, since the upsert would fail on a row it met twice.
  const std::vector<ForYouMark> marks = {
      {"dirty", ""}, {"clean", "bobby"}, {"clean", ""}, {"new", "carol"}, {"new", "caz"},
  };
  ASSERT_TRUE(store->MarkForYouDirty(ctx, marks));
  ASSERT_TRUE(store->MarkForYouDirty(ctx, std::vector<ForYouMark>{}));
  EXPECT_EQ(state("dirty"), "t1|Alice|1000");
  EXPECT_EQ(state("clean"), "t2|bobby|now");
  EXPECT_EQ(state("new"), "|caz|now");
}

TEST_F(ForYouPool, MarkingAnEmptyTableCreatesNothing) {
  ASSERT_TRUE(store->MarkAllForYouProfilesDirty(ctx));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM recommendation_user_profiles"), 0);
}

// Each case sets up at most one row, matches the user once and compares the id, name and mark. The
// Emby name is the same in all cases and matters only where the Tracearr name is empty.
TEST_F(ForYouPool, MatchingMarksOnlyAChangedIdentity) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> dirtySince;  // the row before; no row when the id is "-"
    const char* storedId;
    const char* storedName;
    const char* tracearrId;
    const char* tracearrName;
    const char* want;
  };
  const Case cases[] = {
      {"new profile is dirty", std::nullopt, "-", "", "t1", "alice", "t1|alice|now"},
      {"same identity stays clean", std::nullopt, "t1", "alice", "t1", "alice", "t1|alice|clean"},
      {"empty name takes the Emby name", std::nullopt, "t1", "Emby Name", "t1", "",
       "t1|Emby Name|clean"},
      {"changed Emby name marks", std::nullopt, "t1", "Old Name", "t1", "", "t1|Emby Name|now"},
      {"name case is a change", std::nullopt, "t1", "ALICE", "t1", "alice", "t1|alice|now"},
      {"changed id marks", std::nullopt, "t0", "alice", "t1", "alice", "t1|alice|now"},
      {"an earlier mark is kept", 500, "t0", "alice", "t1", "alice", "t1|alice|500"},
  };
  for (const Case& c : cases) {
    exec("TRUNCATE recommendation_user_profiles");
    // The "-" stands for no row at all, which is a different start from a row with an empty id.
    if (std::string_view(c.storedId) != "-") {
      arrange("u", c.dirtySince, c.storedId, c.storedName);
    }
    ASSERT_TRUE(store->MatchRecommendationUser(ctx, "u", "Emby Name", c.tracearrId, c.tracearrName))
        << c.name;
    EXPECT_EQ(state("u"), c.want) << c.name;
  }
}

TEST_F(ForYouPool, ReplacementStoresProfileAndPoolAndCleansTheMark) {
  arrange("u", 1000, "old", "old");
  exec("UPDATE recommendation_user_profiles SET last_error = 'boom'");
  // The old row of "u" holds rank 1, which the new pool uses too, so the replacement works only if
  // the delete runs before the inserts. The row of "other" shows that the delete is limited to one
  // user.
  exec("INSERT INTO for_you_candidates (emby_user_id, item_id, base_rank) VALUES "
       "('u', 'f', 1), ('other', 'a', 1)");

  // Ranks run against the alphabet, so the expected "b:1,a:2" can come only from ordering by rank.
  replace(profile("u"), {candidate("b", 1, 90), candidate("a", 2, 45)});
  EXPECT_EQ(pool("u"), "b:1,a:2");
  EXPECT_EQ(pool("other"), "a:1");  // other users' pools are untouched
  EXPECT_EQ(state("u"), "t1|alice|clean");
  // Joins the stored columns into one string, in which a single NULL would make the whole result
  // NULL. The space in {"Drama": 1.5} comes from PostgreSQL, which prints JSONB in its own form
  // and not as it was written.
  EXPECT_EQ(scalar<std::string>(
                "SELECT source_session_count || '|' || mean_completion_ratio || '|' || "
                "typical_session_minutes || '|' || genre_affinity::text || '|' || "
                "studio_affinity::text || '|' || algorithm_version || '|' || last_error || '|' || "
                "extract(epoch FROM built_at)::bigint || '|' || "
                "extract(epoch FROM pool_built_at)::bigint || '|' || "
                "extract(epoch FROM signals_through)::bigint "
                "FROM recommendation_user_profiles WHERE emby_user_id = 'u'"),
            R"(12|0.5|42|{"Drama": 1.5}|null|v-test||1800000000|1800000000|1799000000)");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM for_you_candidates "
                                 "WHERE emby_user_id = 'u' AND built_at = to_timestamp(1800000000)"),
            2);

  auto times = store->ForYouProfileTimes(ctx, "u");
  ASSERT_TRUE(times) << times.error().message();
  EXPECT_EQ(times->BuiltAt, Time::unix(1'800'000'000));
  EXPECT_EQ(times->PoolBuiltAt, Time::unix(1'800'000'000));
  EXPECT_EQ(times->DirtySince, std::nullopt);
  EXPECT_EQ(times->AlgorithmVersion, "v-test");
  auto identity = store->ForYouTracearrIdentity(ctx, "u");
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, (RecommendationIdentity{"t1", "alice"}));

  // An empty candidate list clears the pool and still leaves the profile clean.
  exec("UPDATE recommendation_user_profiles SET dirty_since = now()");
  // The profile was marked dirty again just before, so finding it clean shows that an empty list
  // still writes the profile and commits.
  replace(profile("u"), {});
  EXPECT_EQ(pool("u"), "");
  EXPECT_EQ(state("u"), "t1|alice|clean");
}

TEST_F(ForYouPool, AFailedReplacementChangesNothing) {
  replace(profile("u"), {candidate("a", 1), candidate("b", 2)});
  // An old, recognisable mark: a profile write that was not rolled back would turn it into
  // "clean".
  exec("UPDATE recommendation_user_profiles SET dirty_since = to_timestamp(777)");

  struct Case {
    const char* name;
    std::vector<ForYouCandidate> candidates;
  };
  // In each case the first candidate is valid and the second fails. By then the profile is
  // written, the old pool is deleted and one new row is in, so the rollback has all three to undo.
  const Case cases[] = {
      {"item not in the library", {candidate("c", 1), candidate("gone", 2)}},
      {"same rank twice", {candidate("c", 1), candidate("d", 1)}},
      {"same item twice", {candidate("c", 1), candidate("c", 2)}},
  };
  for (const Case& c : cases) {
    // A later build time and another version make the new profile differ from the stored one, so a
    // leaked write can be seen.
    RecommendationProfile p = profile("u", Time::unix(1'900'000'000));
    p.AlgorithmVersion = "v-next";
    auto st = store->ReplaceForYouPool(ctx, p, c.candidates);
    ASSERT_FALSE(st.has_value()) << c.name;
    // The prefix shows that the failure came from the candidate batch and not from the profile
    // write before it.
    EXPECT_THAT(st.error().message(), ::testing::StartsWith("store: insert For You candidates: "))
        << c.name;
    EXPECT_EQ(pool("u"), "a:1,b:2") << c.name;
    EXPECT_EQ(state("u"), "t1|alice|777") << c.name;
    EXPECT_EQ(scalar<std::string>("SELECT algorithm_version FROM recommendation_user_profiles"),
              "v-test")
        << c.name;
  }
}

TEST_F(ForYouPool, ServedPoolFollowsTheRuntimeWindow) {
  // Runtimes just below, at and just above 45, then 0, a long pick-up and a short title. With a
  // window of 45 this leaves out "c" for its 46 minutes and "d" for its 0, while "e" stays in
  // despite its 120.
  replace(profile("u"), {candidate("a", 1, 44), candidate("b", 2, 45), candidate("c", 3, 46),
                         candidate("d", 4, 0), candidate("e", 5, 120, "pick-up"),
                         candidate("f", 6, 30)});
  EXPECT_THAT(served("u", 45), ElementsAre("a", "b", "e", "f"));
  EXPECT_THAT(served("u", 0), ElementsAre("a", "b", "c", "d", "e", "f"));
  EXPECT_THAT(served("u", 0, 2), ElementsAre("a", "b"));

  auto got = store->PreparedForYou(ctx, "u", 45, 240);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->BuiltAt, Time::unix(1'800'000'000));
  // The query returns the document on the first row only, so finding it on each entry checks the
  // copying in PreparedForYou.
  for (const auto& e : got->Items) {
    EXPECT_EQ(e.ContextAffinity, R"({"slots": {"1:2": {"samples": 1}}})") << e.ItemID;
  }
  const PreparedForYouItem& first = got->Items.front();
  EXPECT_EQ(first.Payload, R"({"Id": "a"})");
  EXPECT_EQ(first.BaseRank, 1);
  EXPECT_EQ(first.RuntimeMinutes, 44);
  EXPECT_DOUBLE_EQ(first.BaseScore, 1.0);
  // The double -0.3 was rounded to single precision in the column, so the expected value has to
  // take the same route; a comparison with plain -0.3 would fail.
  EXPECT_DOUBLE_EQ(first.CompatibilityScore, static_cast<double>(-0.3F));  // REAL precision
  EXPECT_EQ(first.ReasonSourceItemID, "src");
  EXPECT_EQ(first.RecommendationReason, "Matches your Drama viewing");

  // A title that leaves the library leaves the pool.
  exec("DELETE FROM library_items WHERE id = 'a'");
  EXPECT_THAT(served("u", 45), ElementsAre("b", "e", "f"));
}

TEST_F(ForYouPool, UsersWithoutAPoolReadEmpty) {
  auto got = store->PreparedForYou(ctx, "nobody", 0, 240);
  ASSERT_TRUE(got);
  EXPECT_THAT(got->Items, IsEmpty());
  EXPECT_EQ(got->BuiltAt, std::nullopt);
  // Candidates without a profile are not served.
  exec("INSERT INTO for_you_candidates (emby_user_id, item_id, base_rank) VALUES ('orphan', 'a', 1)");
  // The candidate row exists and its item is in the library, so it is the join with the profile
  // that drops it.
  EXPECT_THAT(served("orphan", 0), IsEmpty());

  auto times = store->ForYouProfileTimes(ctx, "nobody");
  ASSERT_TRUE(times);
  EXPECT_FALSE(times->BuiltAt || times->PoolBuiltAt || times->DirtySince);
  EXPECT_EQ(times->AlgorithmVersion, "");
  auto identity = store->ForYouTracearrIdentity(ctx, "nobody");
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, RecommendationIdentity{});
}

TEST_F(ForYouPool, ActiveUsersAreTheLatestSessionOfEachUser) {
  // Creates a session and then sets its last-seen time directly, so the order of sessions depends
  // on the given offset and not on when the test ran. A failed ASSERT inside leaves only the
  // lambda.
  auto signIn = [&](std::string user, std::string device, std::string token, int seen) {
    Session s;
    // Gives each session its own 32-character hash: offset 1 repeats "b", 2 repeats "c" and 5
    // repeats "f".
    s.TokenHash = std::string(32, static_cast<char>('a' + seen));
    s.EmbyUserID = std::move(user);
    s.EmbyToken = std::move(token);
    s.Username = "name-" + s.EmbyUserID;
    s.DeviceID = std::move(device);
    s.DeviceName = "TV " + s.DeviceID;
    ASSERT_TRUE(store->CreateSession(ctx, s));
    exec("UPDATE sessions SET last_seen_at = to_timestamp($1::int8) WHERE device_id = $2",
         {std::int64_t{1'700'000'000} + seen, s.DeviceID});
  };
  // User "u2" has two devices, and "d2" was seen later, so its token must be the one returned.
  // "u2" also signs in before "u1", yet the checks below expect "u1" first.
  signIn("u2", "d1", "tok-old", 1);
  signIn("u2", "d2", "tok-new", 5);
  signIn("u1", "d3", "tok-1", 2);
  auto users = store->ActiveRecommendationUsers(ctx);
  ASSERT_TRUE(users) << users.error().message();
  ASSERT_EQ(users->size(), 2u);
  EXPECT_EQ((*users)[0].EmbyUserID, "u1");
  EXPECT_EQ((*users)[1].DeviceID, "d2");
  EXPECT_EQ((*users)[1].EmbyToken, "tok-new");  // opened, not the sealed form
}

TEST_F(ForYouPool, StatsCountTheTablesAndTheLastFullImport) {
  replace(profile("u"), {candidate("a", 1), candidate("b", 2)});
  // A profile with no candidates, so the profile count of 2 comes from profile rows and not from
  // users who have a pool.
  arrange("v", 1);
  auto stats = store->ForYouStats(ctx);
  ASSERT_TRUE(stats) << stats.error().message();
  // No import has been recorded yet, so the key is missing altogether and is not written as null.
  EXPECT_EQ(testing::encoded(*stats), R"({"tracearrSessions":0,"profiles":2,"candidates":2})");

  TracearrImportState st;
  st.LastFullAt = Time::unix(1'700'000'000);
  ASSERT_TRUE(store->SetTracearrImportState(ctx, st));
  stats = store->ForYouStats(ctx);
  ASSERT_TRUE(stats);
  EXPECT_EQ(testing::encoded(*stats),
            R"({"tracearrSessions":0,"profiles":2,"candidates":2,)"
            R"("lastFullImport":"2023-11-14T22:13:20Z"})");
}

}  // namespace
}  // namespace halvo::store
