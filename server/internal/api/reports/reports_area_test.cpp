// The console's analytics pages against the real PostgreSQL, through the whole route table.
#include "api/reports/reports_area.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/admin_test_support.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using testing::serve;

// Runs requests through the admin routes against emptied report tables, with a retention chosen to
// show the rounding. The helpers fetch a page, list its member names and store single journey
// steps.
class Reports : public testing::AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    // The base SetUp may have skipped or failed, in which case the database and routes must not be
    // used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE row_events, journey_events, search_history");
    // The 23 spare hours make the division inexact: 2183 / 24 leaves a remainder, so rounding up
    // would show as 91.
    cfg.AnalyticsRetention = std::chrono::hours(2160 + 23);  // 90 days and 23 hours
    // Needed after the change to cfg, so that the routes under test answer with the new retention.
    rebuild();
  }
  platform::http::ResponseRecorder get(const std::string& target) { return admin("GET", target); }
  // The member names of the answer's object, in order.
  std::vector<std::string> members(const platform::http::ResponseRecorder& rec) {
    // The parsed document stays in scope while its members are walked, and the keys are copied out
    // before it goes.
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    std::vector<std::string> out;
    if (doc) {
      for (const auto& m : doc->root().members()) out.emplace_back(m.key);
    }
    return out;
  }
  void step(std::string_view user, std::string_view journey, int sequence,
            std::string_view feature) {
    store::JourneyEvent e;
    // Stamped with the current time, so the step falls inside the period of a request made right
    // after it, whatever its days.
    e.OccurredAt = platform::Time::now();
    e.UserID = user;
    e.JourneyID = journey;
    e.Sequence = sequence;
    e.Category = "browse";
    e.Action = "open";
    e.Feature = feature;
    std::vector<store::JourneyEvent> list{e};
    ASSERT_TRUE(store->InsertJourneyEvents(ctx, list).has_value());
  }
};

// Covers both ends of the period rule on the three pages that take one: unusable values fall back
// to the page's default, and values that are too large are held at its maximum.
TEST_F(Reports, PeriodsTakeTheDefaultOrTheMaximum) {
  struct Case {
    std::string path;
    std::string query;
    std::int64_t days;
  } cases[] = {
      {"analytics", "", 7},         {"analytics", "days=0", 7},    {"analytics", "days=-3", 7},
      {"analytics", "days=abc", 7}, {"analytics", "days=365", 90}, {"analytics", "days=14", 14},
      {"journeys", "", 30},         {"journeys", "days=0", 30},    {"journeys", "days=365", 90},
      {"searches", "", 7},          {"searches", "days=abc", 7},   {"searches", "days=365", 30},
  };
  for (const Case& c : cases) {
    // A case without a query still sends the bare "?", which has to count as no parameters at all.
    auto rec = get("/admin/api/" + c.path + "?" + c.query);
    ASSERT_EQ(rec.code(), 200) << c.path << "?" << c.query << " " << rec.body();
    EXPECT_EQ(intMember(rec, "days"), c.days) << c.path << "?" << c.query;
  }
}

TEST_F(Reports, MembersAreInNameOrderAndPerViewerPartsOnlyWithAViewer) {
  // Two steps of one journey with rising sequence numbers, enough to give the viewer both events
  // and features.
  step("u-1", "j1", 0, "search");
  step("u-1", "j1", 1, "player");
  const std::vector<std::string> household = {"days", "retentionDays", "rows", "users"};
  EXPECT_THAT(members(get("/admin/api/analytics")), ElementsAreArray(household));
  // Two encoded blanks are trimmed to nothing, so this is the household answer and not a 400 or a
  // viewer called "  ".
  EXPECT_THAT(members(get("/admin/api/analytics?userId=%20%20")), ElementsAreArray(household));
  auto one = get("/admin/api/analytics?userId=u-1");
  EXPECT_THAT(members(one), ElementsAreArray({"days", "events", "features", "paths",
                                              "retentionDays", "rows", "userId", "users"}));
  EXPECT_THAT(one.body(), HasSubstr(R"("retentionDays":90,)"));
  // Each feature was used once, and "player" is expected ahead of "search".
  EXPECT_THAT(one.body(), HasSubstr(R"("features":[{"feature":"player","uses":1,)"));

  EXPECT_THAT(members(get("/admin/api/journeys")),
              ElementsAreArray(
                  {"actions", "days", "features", "paths", "retentionDays", "stats", "users"}));
  EXPECT_THAT(members(get("/admin/api/journeys?userId=u-1")),
              ElementsAreArray({"actions", "days", "events", "features", "paths", "retentionDays",
                                "stats", "userId", "users"}));
  // An unknown viewer is empty lists and zero totals, not an error.
  auto nobody = get("/admin/api/journeys?userId=nobody");
  EXPECT_EQ(nobody.code(), 200);
  // The events member must be there because a viewer was named, even though that viewer has no
  // steps.
  EXPECT_THAT(nobody.body(), HasSubstr(R"("events":[],)"));
  EXPECT_THAT(nobody.body(), HasSubstr(R"("stats":{"events":0,)"));
}

// Pins the exact answer for a household without visits, then checks how searches are counted,
// named and capped.
TEST_F(Reports, ViewsAndSearches) {
  auto views = get("/admin/api/views");
  ASSERT_EQ(views.code(), 200);
  EXPECT_EQ(views.body(),
            R"({"today":{"visits":0,"viewers":0},"lastWeek":{"visits":0,"viewers":0},)"
            R"("daily":null,"hourly":null,"busiestHour":""})"
            "\n");

  // The sign-in is what makes u-1 a known user, so that the searches page can find the name
  // "alice".
  signIn("tok-1");  // u-1 "alice"
  ASSERT_TRUE(store->RecordSearch(ctx, "u-1", "Dune"));
  // Differs from the first search in case and viewer: the totals count two searches and two
  // viewers but one query. As u-gone never signed in, its username stays empty.
  ASSERT_TRUE(store->RecordSearch(ctx, "u-gone", "dune"));
  auto searches = get("/admin/api/searches?days=365");
  ASSERT_EQ(searches.code(), 200) << searches.body();
  EXPECT_THAT(members(searches), ElementsAreArray({"days", "retentionDays", "totals", "terms",
                                                   "recent", "termLimit", "eventLimit"}));
  EXPECT_THAT(searches.body(), HasSubstr(R"("retentionDays":30,"totals":{"searches":2,)"
                                         R"("queries":1,"viewers":2})"));
  EXPECT_THAT(searches.body(), HasSubstr(R"("userId":"u-1","username":"alice")"));
  EXPECT_THAT(searches.body(), HasSubstr(R"("userId":"u-gone","username":"")"));
  EXPECT_THAT(searches.body(), HasSubstr(R"("termLimit":25,"eventLimit":100})"));
}

// Labels must follow the configured zone: near midnight the local day can differ from the UTC day,
// and the hour differs wherever the zone has an offset.
TEST_F(Reports, ViewsInTheHostsZone) {
  cfg.SonarrLocation = platform::Location::local();  // HALVO_TIMEZONE=Local
  rebuild();
  store::JourneyEvent e;
  e.OccurredAt = platform::Time::now();
  e.UserID = "u-1";
  e.JourneyID = "j-1";
  // This category and action together make the event count as a home visit, which is what the
  // views page adds up.
  e.Category = "navigation";
  e.Action = "home_open";
  std::vector<store::JourneyEvent> list{e};
  ASSERT_TRUE(store->InsertJourneyEvents(ctx, list).has_value());

  auto views = get("/admin/api/views");
  ASSERT_EQ(views.code(), 200) << views.body();
  // Taken from the event's own instant instead of a second clock reading, so the expected day and
  // hour are those of the stored row.
  const platform::CivilTime local = e.OccurredAt.in(platform::Location::local()).civil();
  EXPECT_THAT(views.body(), HasSubstr(fmt::format(
                                R"("daily":[{{"label":"{:04}-{:02}-{:02}","visits":1,"viewers":1}}])",
                                local.year, local.month, local.day)));
  EXPECT_THAT(views.body(), HasSubstr(fmt::format(R"("busiestHour":"{:02}:00")", local.hour)));
}

// Renaming a table makes the real queries fail, so the error path is tested without a fake store.
TEST_F(Reports, AStoreFailureIsA500WithThePagesMessage) {
  exec("ALTER TABLE row_events RENAME TO row_events_gone");
  auto rec = get("/admin/api/analytics");
  // Restored before the answer is checked, so the table is back in place whatever the expectations
  // find.
  exec("ALTER TABLE row_events_gone RENAME TO row_events");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not read analytics\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("row stats failed"));

  exec("ALTER TABLE journey_events RENAME TO journey_events_gone");
  auto journeys = get("/admin/api/journeys");
  auto views = get("/admin/api/views");
  exec("ALTER TABLE journey_events_gone RENAME TO journey_events");
  // Whichever of the journey reads fails first, the household request answers with the same
  // message; the text about a single user journey needs a userId.
  EXPECT_EQ(journeys.body(), "{\"error\":\"could not read journeys\"}\n");
  EXPECT_EQ(views.body(), "{\"error\":\"could not read app views\"}\n");
}

}  // namespace
}  // namespace halvo::api
