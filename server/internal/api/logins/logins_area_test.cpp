// The sign-in audit's three reads against the real PostgreSQL, through the whole route table.
#include "api/logins/logins_area.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/admin_test_support.h"
#include "platform/core/zone_testing.h"
#include "platform/json/json.h"

namespace halvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::serve;

// Every test starts from an empty login_events table with Pacific/Auckland as the household zone,
// so totals count the rows the test itself inserts. Auckland is at least twelve hours ahead of
// UTC, so mixing up UTC dates and household dates changes the counts below.
class LoginAudit : public testing::AdminApiTest {
 protected:
  void SetUp() override {
    AdminApiTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the database is touched.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE login_events");
    auto zone = platform::Location::load("Pacific/Auckland");
    ASSERT_TRUE(zone.has_value());
    cfg.SonarrLocation = *zone;
    rebuild();
  }

  // One attempt at `at` (a timestamptz text).
  void attempt(std::string_view at, std::string_view device, bool success,
               std::string_view user = "u-1", std::string_view ip = "10.0.0.5") {
    // User name and device name are the same on each row, so a search for the device name finds
    // all of them.
    exec(
        "INSERT INTO login_events (occurred_at, emby_user_id, username, device_id, device_name, "
        "ip_address, success) VALUES ($1::timestamptz, $2, 'alice', $3, 'Lounge', $4, $5)",
        {at, user, device, ip, success});
  }

  platform::http::ResponseRecorder get(const std::string& target) { return admin("GET", target); }
  // The answer's JSON, which must parse.
  platform::json::Document body(const platform::http::ResponseRecorder& rec) {
    auto doc = platform::json::parse(rec.body());
    EXPECT_TRUE(doc.has_value()) << rec.body();
    return std::move(*doc);
  }
};

TEST_F(LoginAudit, AnEmptyHistoryAnswersZeroTotalsAndEmptyLists) {
  auto rec = get("/admin/api/logins");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  // Comparing the whole body pins the member order, the trailing newline and the forms an empty
  // history takes: lists are [] and not null, and first and last are the zero instant.
  EXPECT_EQ(rec.body(),
            R"({"events":[],"total":0,"limit":100,"offset":0,"totals":{"logins":0,"failures":0,)"
            R"("devices":0,"users":0,"addresses":0,"first":"0001-01-01T00:00:00Z",)"
            R"("last":"0001-01-01T00:00:00Z"},"days":[],"addresses":[],"users":[],)"
            R"("retentionDays":90,"timezone":"Pacific/Auckland"})"
            "\n");
  auto devices = get("/admin/api/logins/devices");
  ASSERT_EQ(devices.code(), 200);
  EXPECT_THAT(devices.body(), HasSubstr(R"("devices":[],)"));
  EXPECT_THAT(devices.body(), HasSubstr(R"("timezone":"Pacific/Auckland","retentionDays":90})"));

  // A device with no attempts is answered with 200 and empty lists instead of 404, and its body
  // has no summary member.
  auto detail = get("/admin/api/logins/devices/tv-9");
  ASSERT_EQ(detail.code(), 200);
  EXPECT_EQ(detail.body(),
            R"({"deviceId":"tv-9","events":[],"total":0,"days":[],"addresses":[],"versions":[],)"
            R"("timezone":"Pacific/Auckland"})"
            "\n");
}

// A limit that is zero, negative or unreadable falls back to the default of 100, while one that is
// too large is cut to 500. Offsets are held between 0 and 100000.
TEST_F(LoginAudit, PagingParametersAreClamped) {
  struct Case {
    std::string query;
    std::int64_t limit, offset;
  } cases[] = {
      {"", 100, 0},          {"limit=0", 100, 0},        {"limit=-4", 100, 0},
      {"limit=900", 500, 0}, {"limit=abc", 100, 0},      {"offset=200000", 100, 100000},
      {"offset=-3", 100, 0}, {"limit=7&offset=2", 7, 2},
  };
  for (const Case& c : cases) {
    auto rec = get("/admin/api/logins?" + c.query);
    ASSERT_EQ(rec.code(), 200) << c.query;
    EXPECT_EQ(intMember(rec, "limit"), c.limit) << c.query;
    EXPECT_EQ(intMember(rec, "offset"), c.offset) << c.query;
  }
}

TEST_F(LoginAudit, DatesAreHouseholdDaysAndTheOutcomeWordIsExact) {
  // Auckland is +12:00 in June: 2025-06-10 local runs from 2025-06-09T12:00Z.
  attempt("2025-06-09T11:59:00Z", "tv-1", true);   // 9 June local
  attempt("2025-06-09T12:30:00Z", "tv-1", true);   // 10 June local, 00:30
  attempt("2025-06-10T11:30:00Z", "tv-1", false);  // 10 June local, 23:30
  attempt("2025-06-10T12:00:00Z", "tv-2", true);   // 11 June local
  // These three rows are placed relative to the clock because days=N counts back from now. The
  // 3-day-old one lies within days=7, the 9-day-old one needs a longer window, and the 400-day-old
  // one lies beyond the 365 days that days=9999 is cut to.
  const auto now = platform::Time::now();
  attempt(now.add(-std::chrono::hours(24 * 3)).formatRFC3339(), "tv-3", true);
  attempt(now.add(-std::chrono::hours(24 * 9)).formatRFC3339(), "tv-3", true);
  attempt(now.add(-std::chrono::hours(24 * 400)).formatRFC3339(), "tv-3", true);

  // Four fixed rows and three recent ones make seven, the total expected where the filter lets
  // everything through. With an instant as the end, the tv-2 row at exactly 12:00Z is left out and
  // the three tv-1 rows remain.
  struct Case {
    std::string query;
    std::int64_t total;
  } cases[] = {
      {"from=2025-06-10&to=2025-06-10", 2},            // the whole local day, and only it
      {"to=2025-06-10T12:00:00Z&from=2025-06-01", 3},  // an instant excludes itself
      {"from=2025-06-10&to=2025-06-10&outcome=success", 1},
      {"from=2025-06-10&to=2025-06-10&outcome=failure", 1},
      {"from=2025-06-10&to=2025-06-10&outcome=SUCCESS", 2},  // not the word: both outcomes
      {"days=7", 1},                                         // the last 7 x 24 hours
      {"days=7&from=2025-01-01", 7},                         // a readable from wins
      {"days=7&from=2025-13-45", 1},                         // an unreadable one does not
      {"days=7&from=2025-02-29", 1},                         // nor a day its month lacks
      {"days=7&from=2024-02-29", 7},                         // a leap day is a day
      {"days=9999", 2},                                      // at most 365 days
      {"device=tv-1", 3},
      {"q=LOUNGE", 7},
      {"ip=10.0.0.5&user=u-1", 7},
      {"user=u-2", 0},
  };
  for (const Case& c : cases) {
    auto rec = get("/admin/api/logins?" + c.query);
    ASSERT_EQ(rec.code(), 200) << c.query;
    EXPECT_EQ(intMember(rec, "total"), c.total) << c.query;
  }

  // Days are counted in the household zone.
  auto rec = get("/admin/api/logins?from=2025-06-01&to=2025-06-30");
  // Both attempts on 10 June came from tv-1, so devices is 1 although there are two rows, and the
  // days run oldest first. Grouped by UTC date, the 12:30Z row would count on 9 June instead.
  EXPECT_THAT(rec.body(), HasSubstr(R"("days":[{"day":"2025-06-09","logins":1,"failures":0,)"
                                    R"("devices":1},{"day":"2025-06-10","logins":1,"failures":1,)"
                                    R"("devices":1},{"day":"2025-06-11")"));
}

// In Santiago the clocks jumped from midnight to 01:00 on 7 September 2025: that date begins
// at 01:00, and 23:30 on the eve belongs to the eve.
TEST_F(LoginAudit, ADateWhoseMidnightIsSkipped) {
  cfg.SonarrLocation = *platform::Location::load("America/Santiago");
  rebuild();
  // The household day of 7 September runs from 04:00Z to 03:00Z on the 8th, 23 hours. Two rows lie
  // half an hour either side of its start, one a minute before its end and one exactly on it.
  attempt("2025-09-07T03:30:00Z", "tv-1", true);  // 6 September, 23:30 -04:00
  attempt("2025-09-07T04:30:00Z", "tv-1", true);  // 7 September, 01:30 -03:00
  attempt("2025-09-08T02:59:00Z", "tv-1", true);  // 7 September, 23:59 -03:00
  attempt("2025-09-08T03:00:00Z", "tv-1", true);  // 8 September, 00:00 -03:00
  // A date as the end stops where the next date starts: to=2025-09-06 ends at 04:00Z on the 7th
  // and takes the 03:30Z row alone, while from=2025-09-08 includes the row exactly on 03:00Z.
  struct Case {
    std::string query;
    std::int64_t total;
  } cases[] = {
      {"from=2025-09-07&to=2025-09-07", 2},
      {"from=2025-09-06&to=2025-09-06", 1},
      {"to=2025-09-06", 1},
      {"from=2025-09-08", 1},
  };
  for (const Case& c : cases) {
    auto rec = get("/admin/api/logins?" + c.query);
    ASSERT_EQ(rec.code(), 200) << c.query;
    EXPECT_EQ(intMember(rec, "total"), c.total) << c.query;
  }
}

// Every zone name the gateway takes, the database takes too (the day reports hand it over),
// and the spellings it refuses are ones the database refuses.
TEST_F(LoginAudit, TheDatabaseTakesEveryZoneNameTheGatewayTakes) {
  attempt("2025-06-09T11:59:00Z", "tv-1", true);  // the zone is read only with a row to read
  for (const std::string& name : platform::ZoneProbe::names()) {
    ASSERT_TRUE(platform::Location::load(name).has_value()) << name;
    // The empty filter reads the single row whatever its date. One row gives one day in any zone,
    // so the count does not depend on which day that is.
    auto days = store->LoginDays(ctx, {}, name);
    ASSERT_TRUE(days.has_value()) << name << ": " << days.error().message();
    EXPECT_EQ(days->size(), 1u) << name;
  }
  // Taken as file paths, ./Europe/Paris and Europe//Paris would reach the same zone file as
  // Europe/Paris, and Europe is a directory. Both sides have to refuse such spellings alike.
  for (std::string_view name : {"./Europe/Paris", "Europe//Paris", "Europe/Paris/",
                                "Europe/./Paris", "Europe/Paris ", "Europe"}) {
    EXPECT_FALSE(platform::Location::load(name).has_value()) << name;
    EXPECT_FALSE(store->LoginDays(ctx, {}, name).has_value()) << name;
  }
}

TEST_F(LoginAudit, TheHostsZoneAsTheHouseholdZone) {
  cfg.SonarrLocation = platform::Location::local();  // HALVO_TIMEZONE=Local
  rebuild();
  const platform::Time now = platform::Time::now();
  attempt(now.formatRFC3339(), "tv-1", true);
  // The expected date comes from the same instant that was stored, converted with the host's zone,
  // so the test needs no particular zone on the host.
  const platform::CivilTime today = now.in(platform::Location::local()).civil();
  const std::string day = fmt::format("{:04}-{:02}-{:02}", today.year, today.month, today.day);

  auto rec = get("/admin/api/logins");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_THAT(rec.body(), HasSubstr(R"("days":[{"day":")" + day + R"(","logins":1,)"));
  // The answer names the zone by the word Local, not by the host's real zone name.
  EXPECT_THAT(rec.body(), HasSubstr(R"("timezone":"Local"})"));
  auto devices = get("/admin/api/logins/devices");
  ASSERT_EQ(devices.code(), 200) << devices.body();
  EXPECT_THAT(devices.body(), HasSubstr(R"("loginsToday":1})"));
  auto detail = get("/admin/api/logins/devices/tv-1");
  ASSERT_EQ(detail.code(), 200) << detail.body();
  EXPECT_THAT(detail.body(), HasSubstr(R"("loginsToday":1})"));
  EXPECT_THAT(detail.body(), HasSubstr(R"("days":[{"day":")" + day + "\""));
}

TEST_F(LoginAudit, TheDeviceDetailIsTheWholeDeviceWhateverTheFilter) {
  attempt("2025-06-01T10:00:00Z", "tv-1", true, "u-1", "10.0.0.5");
  attempt("2025-06-02T10:00:00Z", "tv-1", false, "u-1", "10.0.0.6");
  attempt("2025-06-03T10:00:00Z", "tv-1", true, "u-1", "10.0.0.6");
  // Were the device parameter to win over the path, this row would be read: it is a success, so
  // the failure filter would give a total of 0 instead of 1.
  attempt("2025-06-03T10:00:00Z", "tv-2", true);
  exec(
      "INSERT INTO device_versions (device_id, client_version, first_seen_at, last_seen_at) VALUES "
      "('tv-1', '1.3.0', '2025-05-01Z', '2025-05-02Z'), ('tv-1', '1.4.0', '2025-06-01Z', "
      "'2025-06-03Z')");

  // The path wins over a device parameter; the summary ignores outcome and dates.
  auto rec = get("/admin/api/logins/devices/tv-1?device=tv-2&outcome=failure&from=2025-06-02");
  ASSERT_EQ(rec.code(), 200) << rec.body();
  auto doc = body(rec);
  // Of the three tv-1 rows only the one of 2 June passes both outcome and from, while the summary
  // below still counts two successes, one failure and two addresses.
  EXPECT_EQ(doc.root().find("total")->asInt64(), 1);
  auto summary = doc.root().find("summary");
  ASSERT_TRUE(summary.has_value()) << rec.body();
  EXPECT_EQ(summary->find("logins")->asInt64(), 2);
  EXPECT_EQ(summary->find("failures")->asInt64(), 1);
  EXPECT_EQ(summary->find("distinctIps")->asInt64(), 2);
  auto versions = doc.root().find("versions");
  ASSERT_TRUE(versions && versions->isArray());
  ASSERT_EQ(versions->size(), 2u);
  EXPECT_EQ((*versions->elements().begin()).find("version")->asString(), "1.4.0");

  // %20 decodes to a single blank, which counts as no id.
  auto blank = get("/admin/api/logins/devices/%20");
  EXPECT_EQ(blank.code(), 400);
  EXPECT_EQ(blank.body(), "{\"error\":\"device id is required\"}\n");
}

TEST_F(LoginAudit, AFailedReadAnswers500WithoutTheDatabasesWords) {
  exec("ALTER TABLE login_events RENAME TO login_events_gone");
  auto rec = get("/admin/api/logins");
  // The name is restored before the checks, so the table is back for the next test whatever they
  // find.
  exec("ALTER TABLE login_events_gone RENAME TO login_events");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_EQ(rec.body(), "{\"error\":\"could not read the login history\"}\n");
  EXPECT_THAT(log.text(), HasSubstr("login history failed"));
  // A request with a wrong token gets 401, and its body must not hint at what the route serves.
  // serve() is called directly so that the Authorization header can be set here.
  auto devices =
      serve(routes(), "GET", "/admin/api/logins/devices", {{"Authorization", "Bearer no"}});
  EXPECT_EQ(devices.code(), 401);
  EXPECT_THAT(devices.body(), Not(HasSubstr("login")));
}

}  // namespace
}  // namespace halvo::api
