// The analytics reports against the real PostgreSQL: worked cases of each report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using platform::Location;
using platform::Time;
using ::testing::ElementsAre;
using testing::encoded;
using ::testing::IsEmpty;

// A zone that fails to load is reported without stopping the test, and UTC stands in so that a
// value can still be returned. The caller carries on, but the test is already marked as failed.
Location zone(std::string_view name) {
  auto loc = Location::load(name);
  EXPECT_TRUE(loc.has_value()) << name;
  return loc ? *loc : Location::utc();
}

// An RFC 3339 time that must parse.
Time at(std::string_view text) {
  auto t = Time::parseRFC3339(text);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns Time.
  EXPECT_TRUE(t.has_value()) << text;
  return t ? *t : Time();
}

// Runs each test against the test database with the analytics and session tables emptied first.
// Steps go in through the store's own InsertJourneyEvents, so what the reports read was written by
// the real write path; sessions are inserted with plain SQL.
class AnalyticsReports : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // A skip or a fatal failure inside the base SetUp only returns from that function, so it has
    // to be checked here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // The reports aggregate over whole tables, so rows left by an earlier test would change the
    // figures. CASCADE also empties tables that refer to these by foreign key.
    exec("TRUNCATE row_events, journey_events, sessions CASCADE");
  }

  // A step with the given fields; the other texts empty.
  struct Step {
    // The cases fill this with designated initializers, which must follow the declaration order.
    // Reordering the members stops those cases from compiling, and changing a default changes each
    // case that leaves the field out.
    std::string user = "u1";
    std::string journey = "j1";
    std::int64_t sequence = 0;
    std::string action = "navigate";
    // Has no useful default: a case that leaves it out stores a zero Time, so each one sets it.
    Time when;
    std::string target;
    std::string screen;
    std::string feature;
    std::string category = "navigation";
  };
  // Turns the short Step form into JourneyEvents and stores them with a single insert, in list
  // order. Several tests list steps out of time or sequence order on purpose, so the list must not
  // be sorted here.
  void steps(const std::vector<Step>& list) {
    std::vector<JourneyEvent> events;
    for (const Step& s : list) {
      JourneyEvent e;
      e.OccurredAt = s.when;
      e.UserID = s.user;
      e.JourneyID = s.journey;
      e.Sequence = s.sequence;
      e.Category = s.category;
      e.Action = s.action;
      e.Target = s.target;
      e.Screen = s.screen;
      e.Feature = s.feature;
      events.push_back(e);
    }
    auto st = store->InsertJourneyEvents(ctx, events);
    // A fatal assertion leaves only this helper; the calling test goes on to its own checks with
    // the steps missing.
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // A step `minutes` before the database's clock.
  static Time ago(int minutes) { return Time::now().add(-std::chrono::minutes(minutes)); }

  // The hash is hex text used twice: decoded to bytes as the token hash, and unchanged as the
  // device id. Giving each session its own hash therefore keeps both columns distinct.
  void session(std::string_view hash, std::string_view user, std::string_view name,
               std::string_view lastSeen) {
    exec(
        "INSERT INTO sessions (token_hash, emby_user_id, emby_token, username, device_id, "
        "last_seen_at) VALUES (decode($1, 'hex'), $2, '', $3, $1, $4::timestamptz)",
        {hash, user, name, lastSeen});
  }
};

// With no visits there is nothing to divide by, yet averages and rates must come out as 0 and not
// as null or an error. The two bucket lists of the views report are null here, while the other
// reports succeed with empty lists.
TEST_F(AnalyticsReports, NothingRecordedGivesZerosNullBucketsAndEmptyLists) {
  auto views = store->ViewsReport(ctx, Time::now(), zone("Pacific/Auckland"));
  ASSERT_TRUE(views.has_value()) << views.error().message();
  EXPECT_EQ(encoded(*views),
            R"({"today":{"visits":0,"viewers":0},"lastWeek":{"visits":0,"viewers":0},)"
            R"("daily":null,"hourly":null,"busiestHour":""})");

  auto stats = store->JourneyStats(ctx, "", Time());
  ASSERT_TRUE(stats.has_value()) << stats.error().message();
  EXPECT_EQ(encoded(*stats),
            R"({"events":0,"journeys":0,"viewers":0,"completed":0,"abandoned":0,"active":0,)"
            R"("averageSteps":0,"averageTimeMs":0,"completionRate":0})");

  auto rows = store->RowStats(ctx, Time());
  auto users = store->AnalyticsUsers(ctx, Time());
  auto actions = store->JourneyActionStats(ctx, "", Time());
  auto features = store->UserFeatureStats(ctx, "", Time());
  auto paths = store->UserPaths(ctx, "", Time());
  auto events = store->UserJourneyEvents(ctx, "u1", Time(), 1000);
  // Each result is checked before the lines below dereference it; reading the value of a failed
  // one would be undefined.
  ASSERT_TRUE(rows && users && actions && features && paths && events);
  EXPECT_THAT(*rows, IsEmpty());
  EXPECT_THAT(*users, IsEmpty());
  EXPECT_THAT(*actions, IsEmpty());
  EXPECT_THAT(*features, IsEmpty());
  EXPECT_THAT(*paths, IsEmpty());
  EXPECT_THAT(*events, IsEmpty());
}

TEST_F(AnalyticsReports, ViewsCountVisitsAndViewersPerLocalDayAndHour) {
  // 09:30 on 2025-06-10 in Auckland (+12:00, no daylight saving in June).
  const Time now = at("2025-06-10T09:30:00+12:00");
  // Steps without a user belong to "u1", so j1, j2, j5, j6 and the older visits are all one
  // viewer's.
  steps({
      // Today: j1 opens twice (one visit), j2 is the same viewer again, j3 another viewer at 07h.
      {.journey = "j1",
       .sequence = 0,
       .action = "journey_start",
       .when = at("2025-06-10T08:05:00+12:00")},
      {.journey = "j1",
       .sequence = 1,
       .action = "home_open",
       .when = at("2025-06-10T08:06:00+12:00")},
      {.journey = "j2",
       .sequence = 0,
       .action = "home_open",
       .when = at("2025-06-10T08:40:00+12:00")},
      {.user = "u2",
       .journey = "j3",
       .action = "home_open",
       .when = at("2025-06-10T07:10:00+12:00")},
      {.user = "u2",
       .journey = "j4",
       .action = "home_open",
       .when = at("2025-06-10T07:50:00+12:00")},
      // Not an opening step; and one after `now`, outside today's span.
      {.journey = "j5", .action = "screen_view", .when = at("2025-06-10T06:00:00+12:00")},
      {.journey = "j6", .action = "home_open", .when = at("2025-06-10T09:45:00+12:00")},
      // A week ago: 09:00 lies inside the same 9.5 hours 168 hours back, 10:00 after them.
      {.journey = "w1", .action = "home_open", .when = at("2025-06-03T09:00:00+12:00")},
      {.journey = "w2", .action = "home_open", .when = at("2025-06-03T10:00:00+12:00")},
      // 29 days back is the oldest day shown; 30 days back is not.
      {.journey = "o1", .action = "journey_start", .when = at("2025-05-12T00:10:00+12:00")},
      {.journey = "o2", .action = "journey_start", .when = at("2025-05-11T23:50:00+12:00")},
  });
  auto got = store->ViewsReport(ctx, now, zone("Pacific/Auckland"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Today is j1 to j4 by u1 and u2. Last week covers 3 June from 00:00 to 09:30, so only w1
  // counts, while the daily list holds that whole day and shows 2. The daily list is not cut at
  // `now` either: j6 at 09:45 makes 10 June 5 against today's 4, and has no hourly row. Days
  // without visits get no entry. Hours 07 and 08 tie at 2, and the earlier one is the busiest.
  EXPECT_EQ(encoded(*got),
            R"({"today":{"visits":4,"viewers":2},"lastWeek":{"visits":1,"viewers":1},)"
            R"("daily":[{"label":"2025-05-12","visits":1,"viewers":1},)"
            R"({"label":"2025-06-03","visits":2,"viewers":1},)"
            R"({"label":"2025-06-10","visits":5,"viewers":2}],)"
            R"("hourly":[{"label":"07:00","visits":2,"viewers":1},)"
            R"({"label":"08:00","visits":2,"viewers":1}],"busiestHour":"07:00"})");
}

TEST_F(AnalyticsReports, ViewsFollowTheHouseholdZone) {
  // The same instants read in New York: 2025-06-10 16:30 local, visits at 15h and 16h.
  const Time now = at("2025-06-10T20:30:00Z");
  steps({
      {.journey = "a", .action = "home_open", .when = at("2025-06-10T19:10:00Z")},
      {.journey = "b", .action = "home_open", .when = at("2025-06-10T20:10:00Z")},
      {.journey = "c", .action = "home_open", .when = at("2025-06-10T03:00:00Z")},  // 9 June there
  });
  auto got = store->ViewsReport(ctx, now, zone("America/New_York"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Visits a and b fall at 15:10 and 16:10 local time; c is at 23:00 the evening before. Grouped
  // in UTC, all three would share one day, and the hours would read 19 and 20.
  EXPECT_EQ(got->Today.Visits, 2);
  ASSERT_EQ(got->Hourly.size(), 2u);
  EXPECT_EQ(got->Hourly[0].Label, "15:00");
  EXPECT_EQ(got->Hourly[1].Label, "16:00");
  ASSERT_EQ(got->Daily.size(), 2u);
  // Days are listed oldest first, so c's day precedes today.
  EXPECT_EQ(got->Daily[0].Label, "2025-06-09");
}

TEST_F(AnalyticsReports, TheDailyWindowStartsAtLocalMidnightAcrossADaylightSavingChange) {
  // Auckland moved to +13:00 on 2025-09-28. Today starts at 2025-10-10 00:00 +13:00; the oldest
  // day shown is 2025-09-11, which began at 00:00 +12:00. Counting 29 x 24 hours back would
  // have started an hour earlier and shown a stray last hour of 2025-09-10.
  const Time now = at("2025-10-10T09:30:00+13:00");
  steps({
      {.journey = "late", .action = "home_open", .when = at("2025-09-10T23:30:00+12:00")},
      {.journey = "first", .action = "home_open", .when = at("2025-09-11T00:30:00+12:00")},
  });
  auto got = store->ViewsReport(ctx, now, zone("Pacific/Auckland"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Counting 29 x 24 hours back from today's start lands on 2025-09-10 23:00 +12:00, which would
  // let in "late" at 23:30 and give two days. One entry shows that the window is counted in
  // calendar days.
  ASSERT_EQ(got->Daily.size(), 1u);
  EXPECT_EQ(got->Daily[0].Label, "2025-09-11");
}

// Covers a day that has no 00:00, where the start of today cannot be found by simply setting the
// local clock to midnight.
TEST_F(AnalyticsReports, TodayStartsAtTheJumpWhereMidnightIsSkipped) {
  // Santiago's clocks jumped from midnight to 01:00 on 2025-09-07: today began at 01:00 -03:00,
  // and a visit at 23:30 the evening before is yesterday's.
  const Time now = at("2025-09-07T10:00:00-03:00");
  steps({
      {.journey = "eve", .action = "home_open", .when = at("2025-09-06T23:30:00-04:00")},
      {.journey = "day", .action = "home_open", .when = at("2025-09-07T02:15:00-03:00")},
  });
  auto got = store->ViewsReport(ctx, now, zone("America/Santiago"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Today starts at 04:00 UTC and "eve" is at 03:30 UTC. Midnight worked out with the new offset
  // of -03:00 would be 03:00 UTC, which would count "eve" as today's and make this 2.
  EXPECT_EQ(got->Today.Visits, 1);
  ASSERT_EQ(got->Hourly.size(), 1u);
  EXPECT_EQ(got->Hourly[0].Label, "02:00");
}

// Hours 09 and 14 have two visits each and 18 has one. A 14:00 visit is inserted first, so an
// answer that followed insertion order would fail.
TEST_F(AnalyticsReports, BusiestHourIsTheEarlierOfATie) {
  const Time now = at("2025-06-10T23:00:00Z");
  steps({
      {.journey = "a", .action = "home_open", .when = at("2025-06-10T14:00:00Z")},
      {.journey = "b", .action = "home_open", .when = at("2025-06-10T09:00:00Z")},
      {.journey = "c", .action = "home_open", .when = at("2025-06-10T18:00:00Z")},
      {.journey = "d", .action = "home_open", .when = at("2025-06-10T09:30:00Z")},
      {.journey = "e", .action = "home_open", .when = at("2025-06-10T14:30:00Z")},
  });
  auto got = store->ViewsReport(ctx, now, Location::utc());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->BusiestHour, "09:00");
}

// Checks the totals over all viewers, the rate when there are no impressions, and which kind names
// a row whose events carry different ones.
TEST_F(AnalyticsReports, RowStatsSumEveryViewerAndKeepTheNewestKind) {
  const Time t0 = at("2025-06-10T10:00:00Z");
  std::vector<RowEvent> events = {
      {t0, "u1", "continue", "old-kind", "impression", "", 100},
      {t0.add(std::chrono::minutes(1)), "u2", "continue", "new-kind", "impression", "i1", 50},
      {t0, "u1", "continue", "old-kind", "select", "i1", 0},
      {t0, "u1", "for-you:picks", "for-you", "select", "i2", 9000},
      {t0, "u1", "for-you:picks", "for-you", "select", "i3", 0},
      {t0, "u3", "for-you:picks", "for-you", "focus", "i3", 0},
      // Before the period: left out, also as the row's newest kind.
      {at("2025-06-01T00:00:00Z"), "u9", "continue", "stale", "impression", "", 99999},
  };
  ASSERT_TRUE(store->InsertRowEvents(ctx, events));
  // Later than everything in the period, but outside it.
  auto got = store->RowStats(ctx, at("2025-06-09T00:00:00Z"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // There are selects but no impressions, so the rate is 0 and not a division by zero. The 9000 ms
  // belong to a select, which shows that dwell is summed whatever the event. Viewers are u1,
  // counted once for two selects, and u3.
  EXPECT_EQ(encoded((*got)[0]),
            R"({"rowId":"for-you:picks","rowKind":"for-you","impressions":0,"focuses":1,)"
            R"("selects":2,"dwellMs":9000,"viewers":2,"selectRate":0})");
  // Dwell is 100 + 50 + 0 and the rate is 1 select over 2 impressions. The kind comes from u2's
  // event, one minute newer than the others. The event of 1 June would have added 99999 ms and a
  // third viewer.
  EXPECT_EQ(encoded((*got)[1]),
            R"({"rowId":"continue","rowKind":"new-kind","impressions":2,"focuses":0,)"
            R"("selects":1,"dwellMs":150,"viewers":2,"selectRate":0.5})");
}

// The newest session is neither the first nor the last inserted, so the name has to be chosen by
// last_seen_at.
TEST_F(AnalyticsReports, ActiveViewersAreNamedByTheirNewestSessionAndCountedOnce) {
  session("01", "u1", "old name", "2025-06-01T00:00:00Z");
  session("02", "u1", "ann", "2025-06-05T00:00:00Z");
  session("03", "u1", "older", "2025-06-02T00:00:00Z");
  steps({
      {.user = "u1", .journey = "j1", .sequence = 0, .when = at("2025-06-10T10:00:00Z")},
      {.user = "u1", .journey = "j1", .sequence = 1, .when = at("2025-06-10T10:01:00Z")},
      {.user = "u1", .journey = "j2", .sequence = 0, .when = at("2025-06-10T11:00:00Z")},
      {.user = "ghost", .journey = "j3", .when = at("2025-06-10T12:00:00Z")},
      {.user = "u2", .journey = "j4", .when = at("2025-06-01T12:00:00Z")},  // before the period
  });
  auto got = store->AnalyticsUsers(ctx, at("2025-06-09T00:00:00Z"));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // A viewer without a session is still listed, with an empty name. It stands ahead of u1 with the
  // later activity, 12:00 against 11:00, although it has fewer events.
  EXPECT_EQ(encoded((*got)[0]), R"({"userId":"ghost","username":"","events":1,"journeys":1,)"
                                R"("lastActiveAt":"2025-06-10T12:00:00Z"})");
  EXPECT_EQ((*got)[1].UserID, "u1");
  EXPECT_EQ((*got)[1].Username, "ann");
  // Three sessions must not multiply the steps: joining all of them to u1's 3 events would give 9.
  EXPECT_EQ((*got)[1].Events, 3);
  EXPECT_EQ((*got)[1].Journeys, 2);
}

TEST_F(AnalyticsReports, JourneyTotalsSplitVisitsByTheIdleLimit) {
  // 3 completed (one lasting 90 s), 1 abandoned (31 minutes idle), 5 active (29 minutes or
  // newer); u2 holds one of the completed.
  std::vector<Step> list = {
      {.journey = "c1", .sequence = 0, .action = "journey_start", .when = ago(200)},
      {.journey = "c1", .sequence = 1, .when = ago(199)},
      {.journey = "c1",
       .sequence = 2,
       .action = "journey_end",
       .when = ago(200).add(std::chrono::seconds(90))},
      {.journey = "c2", .sequence = 0, .action = "journey_end", .when = ago(100)},
      {.user = "u2", .journey = "c3", .sequence = 0, .action = "journey_end", .when = ago(50)},
      {.journey = "old", .sequence = 0, .when = ago(31)},
  };
  for (int i = 0; i < 5; ++i) {
    // Gives ages of 29, 1, 2, 3 and 4 minutes. The 29 here and the 31 of "old" leave a minute on
    // each side of the limit, so the time the test itself takes does not move a visit across it.
    list.push_back({.journey = "live" + std::to_string(i), .when = ago(i == 0 ? 29 : i)});
  }
  steps(list);
  // An empty user takes in all viewers, and the zero Time as the start of the period leaves none
  // of these steps out.
  auto all = store->JourneyStats(ctx, "", Time());
  ASSERT_TRUE(all.has_value()) << all.error().message();
  // 3 steps of c1, one each of c2, c3 and "old", and 5 live ones.
  EXPECT_EQ(all->Events, 11);
  EXPECT_EQ(all->Journeys, 9);
  EXPECT_EQ(all->Viewers, 2);
  EXPECT_EQ(all->Completed, 3);
  EXPECT_EQ(all->Abandoned, 1);
  EXPECT_EQ(all->Active, 5);
  // 3 completed out of 3 + 1. The 5 active visits stay out of the rate, since they may still end
  // either way.
  EXPECT_DOUBLE_EQ(all->CompletionRate, 0.75);
  EXPECT_DOUBLE_EQ(all->AverageSteps, 11.0 / 9.0);
  EXPECT_EQ(all->AverageTimeMs, 30000);  // (90 s + 0 + 0) / 3

  // One viewer only; and a period that cuts the first steps of c1 away.
  auto u2 = store->JourneyStats(ctx, "u2", Time());
  ASSERT_TRUE(u2.has_value());
  // Only c3 belongs to u2, so the filter must narrow the visits as well as the viewer count.
  EXPECT_EQ(u2->Journeys, 1);
  EXPECT_EQ(u2->Viewers, 1);
  auto late = store->JourneyStats(ctx, "u1", ago(150));
  ASSERT_TRUE(late.has_value());
  EXPECT_EQ(late->Completed, 1);  // c2 only: c1's steps all lie before
}

// The two reports filter differently: both drop journey_start and journey_end, but screen_view is
// dropped only from the features and remains an action of its own.
TEST_F(AnalyticsReports, ActionsAndFeaturesLeaveOutVisitEdgesAndScreenViews) {
  const Time t = at("2025-06-10T10:00:00Z");
  steps({
      {.journey = "j1", .sequence = 0, .action = "journey_start", .when = t, .feature = "home"},
      {.journey = "j1",
       .sequence = 1,
       .action = "play",
       .when = t,
       .feature = "player",
       .category = "playback"},
      {.journey = "j1",
       .sequence = 2,
       .action = "play",
       .when = t.add(std::chrono::minutes(1)),
       .feature = "player",
       .category = "playback"},
      {.journey = "j1", .sequence = 3, .action = "screen_view", .when = t, .feature = "search"},
      {.journey = "j1",
       .sequence = 4,
       .action = "search",
       .when = t,
       .feature = "search",
       .category = "browse"},
      {.user = "u2",
       .journey = "j2",
       .sequence = 0,
       .action = "play",
       .when = t,
       .category = "playback"},
      {.journey = "j1", .sequence = 5, .action = "journey_end", .when = t, .feature = "home"},
  });
  auto actions = store->JourneyActionStats(ctx, "", Time());
  ASSERT_TRUE(actions.has_value()) << actions.error().message();
  ASSERT_EQ(actions->size(), 3u);
  // Two plays in j1 and one in j2: events count each step, journeys count each visit once.
  EXPECT_EQ(encoded((*actions)[0]),
            R"({"category":"playback","action":"play","events":3,"journeys":2})");
  EXPECT_EQ((*actions)[1].Action, "search");  // browse before navigation
  EXPECT_EQ((*actions)[2].Action, "screen_view");

  auto features = store->UserFeatureStats(ctx, "u1", Time());
  ASSERT_TRUE(features.has_value()) << features.error().message();
  // "home" appears only on the first and last steps of the visit, so it is no feature in use.
  ASSERT_EQ(features->size(), 2u);
  EXPECT_EQ(encoded((*features)[0]),
            R"({"feature":"player","uses":2,"lastUsedAt":"2025-06-10T10:01:00Z"})");
  EXPECT_EQ((*features)[1].Feature, "search");
  // Two steps carry "search", but one is a screen view and does not count as a use.
  EXPECT_EQ((*features)[1].Uses, 1);
}

// Covers how a visit becomes moves: steps are ordered by sequence, repeated nodes make no move,
// and only an idle visit that was not ended adds a move to "abandoned".
TEST_F(AnalyticsReports, PathsCountMovesBetweenDistinctNodesAndAbandonedVisits) {
  const Time old = ago(120);
  const Time fresh = ago(5);
  steps({
      // home -> home -> details, left 2 hours ago: home>details and details>abandoned.
      {.journey = "a", .sequence = 0, .when = old, .screen = "home"},
      {.journey = "a", .sequence = 1, .when = old, .screen = "home"},
      {.journey = "a", .sequence = 2, .when = old, .target = "details", .screen = "home"},
      // Out of step order in time: sequence decides. home -> details, ended.
      {.journey = "b", .sequence = 1, .when = old, .target = "details"},
      {.journey = "b", .sequence = 0, .when = fresh, .feature = "home"},
      {.journey = "b", .sequence = 2, .action = "journey_end", .when = old, .target = "details"},
      // Another viewer under the same journey id joins that journey: details -> player.
      {.user = "u2", .journey = "b", .sequence = 3, .when = fresh, .target = "player"},
      // Fresh and unfinished: not abandoned. An empty node takes part in moves.
      {.journey = "c", .sequence = 0, .when = fresh, .screen = "search"},
      {.journey = "c", .sequence = 1, .when = fresh},
      // Old, unfinished, last node empty: no abandoned move.
      {.journey = "d", .sequence = 0, .when = old},
  });
  auto got = store->UserPaths(ctx, "", Time());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<std::string> moves;
  for (const PathStat& p : *got) {
    // Flattened to text so that one matcher can check nodes, counts and order together. An empty
    // node leaves its side blank, hence "search>=1" for the move out of "search" in visit c.
    moves.push_back(p.From + ">" + p.To + "=" + std::to_string(p.Count));
  }
  // home>details comes from a and b. The rest tie at 1 and are ordered by from, then to. Ordering
  // b by time would put "details" before "home" and change its moves. The last step of a has both
  // a target and a screen, and the target decides its node.
  EXPECT_THAT(
      moves, ElementsAre("home>details=2", "details>abandoned=1", "details>player=1", "search>=1"));
}

TEST_F(AnalyticsReports, PathsKeepTheTwentyMostFrequentTiesByFromThenTo) {
  std::vector<Step> list;
  // Recent enough that no visit counts as abandoned. Otherwise t>abandoned, with 25, would head
  // the list and push other moves out.
  const Time fresh = ago(1);
  // 25 distinct moves, each once, plus x>y three times.
  for (int i = 0; i < 25; ++i) {
    const std::string j = "j" + std::to_string(i);
    // Starting at 100 gives all the names the same length, so text order matches number order;
    // "s10" would sort before "s2".
    list.push_back(
        {.journey = j, .sequence = 0, .when = fresh, .screen = "s" + std::to_string(100 + i)});
    list.push_back({.journey = j, .sequence = 1, .when = fresh, .screen = "t"});
  }
  for (int i = 0; i < 3; ++i) {
    const std::string j = "x" + std::to_string(i);
    list.push_back({.journey = j, .sequence = 0, .when = fresh, .screen = "x"});
    list.push_back({.journey = j, .sequence = 1, .when = fresh, .screen = "y"});
  }
  steps(list);
  auto got = store->UserPaths(ctx, "", Time());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 20u);
  EXPECT_EQ((*got)[0].From, "x");
  EXPECT_EQ((*got)[1].From, "s100");
  // x>y takes the first place and s100 to s118 the other 19; s119 to s124 fall outside the limit.
  EXPECT_EQ((*got)[19].From, "s118");
}

TEST_F(AnalyticsReports, JourneyListingIsOneViewerNewestFirstWithinTheLimit) {
  const Time t = at("2025-06-10T10:00:00Z");
  steps({
      {.journey = "j1", .sequence = 0, .when = t},
      {.journey = "j1", .sequence = 1, .when = t},
      {.journey = "j1", .sequence = 2, .when = t.add(std::chrono::seconds(1))},
      {.user = "u2", .journey = "j9", .when = t},
      {.journey = "j0", .when = at("2025-06-01T00:00:00Z")},
  });
  auto got = store->UserJourneyEvents(ctx, "u1", at("2025-06-09T00:00:00Z"), 2);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The step one second later comes first. Sequences 0 and 1 share an instant, so the higher one
  // follows and the limit of 2 cuts off sequence 0.
  EXPECT_EQ((*got)[0].Sequence, 2);
  EXPECT_EQ((*got)[1].Sequence, 1);
  // steps() sets no ID, so a positive one shows that the listing returns the stored row's own.
  EXPECT_GT((*got)[0].ID, 0);
  // An empty viewer is nobody here, not everybody.
  auto none = store->UserJourneyEvents(ctx, "", Time(), 1000);
  ASSERT_TRUE(none.has_value());
  EXPECT_THAT(*none, IsEmpty());
}

}  // namespace
}  // namespace halvo::store
