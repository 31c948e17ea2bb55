/*
 * Tests checkTimeZone from two sides: against a fixed table of expected messages, and against the
 * verdict of a running PostgreSQL server. The table compares the whole error text, so any change
 * of wording in the check shows up there. The server test hands each value to libpq through the
 * PGTZ environment variable, opens a connection, and wants the check to accept the value exactly
 * when that connection succeeds. Two ISO 8601 intervals are kept out of that comparison and
 * asserted on their own, since there the two sides are meant to differ.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/pg/pg.h"
#include "testing/pg_fixture.h"

namespace halvo::platform::pg {
namespace {

// What the check says of a value, in its own words ("" when the value passes).
TEST(PgTimeZone, RefusalsSayWhy) {
  // Each row pairs a value with the exact message, not a part of it. The rows for right/UTC and
  // Europe expect a path under /usr/share/zoneinfo in the text, so they tie this test to a host
  // that keeps its zone files there.
  const std::pair<std::string, std::string> cases[] = {
      {"default", ""},
      {"DEFAULT", ""},
      {"Pacific/Auckland", ""},
      {"europe/berlin", ""},
      {"-7", ""},
      {"UTC+3", ""},
      {"interval '2 hours'", ""},
      {"", "empty"},
      {"Bogus/Zone", "unknown time zone Bogus/Zone"},
      {"Local", "unknown time zone Local"},
      {"Pacific/Auckland ", "time: invalid location name \"Pacific/Auckland \""},
      {"right/UTC",
       "unknown time zone right/UTC: /usr/share/zoneinfo/right/UTC counts leap seconds "
       "(PostgreSQL takes no such zone)"},
      {"Europe", "unknown time zone Europe: /usr/share/zoneinfo/Europe is a folder"},
      {"2023", "UTC offset out of range: 2023"},
      {"1e5", "UTC offset out of range: 1e5"},
      {"--5", "unknown time zone --5"},
      {"5x5x5", "unknown time zone 5x5x5"},
      {"UTC+168", "unknown time zone UTC+168"},
      {"AAA0:00:30", "time zone \"AAA0:00:30\" appears to use leap seconds"},
      {"interval", "interval: want interval '<hours, minutes and seconds>'"},
      {"interval 'x'", "interval 'x': invalid input syntax for type interval"},
      {"INTERVAL '1 day'", "INTERVAL '1 day': cannot specify days in time zone interval"},
      {"interval '1 mon'", "interval '1 mon': cannot specify months in time zone interval"},
      {"interval '200 hours'", "UTC offset out of range: interval '200 hours'"},
      {"interval '1:60'", "interval '1:60': interval field value out of range"},
      {"interval 'PT5H'",
       "interval 'PT5H': not read as hours, minutes and seconds; write the offset so"},
  };
  // An accepted value is turned into "", so one comparison covers both outcomes. EXPECT_EQ does
  // not stop the loop, and one run therefore reports every row that differs.
  for (const auto& [value, error] : cases) {
    auto st = checkTimeZone(value);
    // The brackets make an empty value or a trailing blank visible in the failure output, as with
    // "Pacific/Auckland ".
    EXPECT_EQ(st ? "" : st.error().message(), error) << "[" << value << "]";
  }
}

// Fixture for the comparison with a live server. served() keeps nothing between calls: it opens
// and closes a connection of its own, so a refused value cannot affect the next one.
class PgTimeZoneServer : public halvo::testing::PgTest {
 protected:
  // Whether the test server takes `value` as PGTZ: a connection made as the gateway makes its
  // own, libpq reading PGTZ from the environment (this program starts no thread of its own).
  static bool served(const std::string& value, std::string& why) {
    ::setenv("PGTZ", value.c_str(), 1);
    // PQconnectdb blocks until the startup has succeeded or failed, and reads PGTZ on the way. The
    // variable must therefore be set before this call and can be cleared straight after it, so
    // that no later connection of the process picks it up.
    PGconn* conn = PQconnectdb(databaseUrl().c_str());
    ::unsetenv("PGTZ");
    // The zone travels with the startup request, and a server that refuses it ends the startup
    // with an error. The connection status is thus the whole verdict, with no query needed.
    const bool ok = conn != nullptr && PQstatus(conn) == CONNECTION_OK;
    // The message belongs to the connection, so it is copied into why before PQfinish releases it.
    // A null conn means that libpq could not even allocate the object.
    why = conn != nullptr ? PQerrorMessage(conn) : "out of memory";
    // A failed connection must be finished too, or its memory leaks; PQfinish accepts null.
    PQfinish(conn);
    return ok;
  }
};

// The check refuses what the server refuses as a session's zone, and nothing it takes: names,
// numbers, POSIX rules and intervals, each on the edges of the server's rules.
TEST_F(PgTimeZoneServer, TheCheckAgreesWithTheServer) {
  // The list carries no expected verdicts, because the server supplies them; a new value can be
  // added without working out its answer. Several values sit on both sides of a limit, such as
  // 167.99 and 168, or '167:59:59' and '168:00'.
  const std::vector<std::string> values = {
      // Names.
      "Bogus/Zone",
      "right/UTC",
      "RIGHT/utc",
      "utc",
      "UTC",
      "europe/berlin",
      "Local",
      "Europe",
      "posixrules",
      "Etc/GMT+3",
      "ABC",
      "Z",
      "zulu",
      "posix/Europe/Berlin",
      "GMT",
      "Pacific/Auckland ",
      " UTC",
      "zone.tab",
      "zone1970.tab",
      // Numbers, as strtod reads them: hours east of UTC, up to 167.
      "-7",
      "5.5",
      "2023",
      "1e5",
      "--5",
      "+5",
      "0x10",
      "167",
      "167.99",
      "168",
      "-168",
      "-167.9999",
      "nan",
      "inf",
      "-infinity",
      "1e-400",
      " 5",
      "5 ",
      "0.01",
      "1e2",
      ".5",
      "5.",
      "-0",
      // POSIX rules.
      "UTC+3",
      "<+03>-3",
      "EST5EDT",
      "PST8PDT,M3.2.0,M11.1.0",
      "5x5x5",
      "5x5x",
      "A5B",
      "<>5",
      "<+03>-3<>",
      "<+03",
      "XYZ-3:30",
      "UTC+200",
      "UTC+167",
      "UTC+168",
      "UTC+1:60",
      "UTC+1:00:60",
      "CET-1CEST,M3.5.0,M10.5.0/3",
      "cet-1cest,m3.5.0,m10.5.0/3",
      "AAA0:00:30",
      "AAA0:00:30BBB",
      "AAA-10BBB-10:00:30,M10.1.0,M4.1.0/3",
      "AAA-10:00:30BBB-11,M10.1.0,M4.1.0/3",
      "AAA1BBB,J1,J365",
      "AAA1BBB,0,365",
      "AAA1BBB,J0,J365",
      "AAA1BBB,0,366",
      "AAA1BBB,M13.1.0,M1.1.0",
      "AAA1BBB;M3.2.0,M11.1.0",
      "AAA1BBB,M3.2.0",
      "AAA1BBB,M3.2.0,",
      "EST5EDT4,M3.2.0/2,M11.1.0/2",
      "EST5EDT,M3.2.0/-1,M11.1.0/167",
      "EST5EDT,M3.2.0/168,M11.1.0",
      "EST5EDT x",
      "5 ",
      // Intervals.
      "interval",
      "interval 'x'",
      "INTERVAL '1 day'",
      "interval '+05:30'",
      "interval '-08:00'",
      "interval '5 hours'",
      "interval '5 hours 30 minutes'",
      "interval '3 hours ago'",
      "interval '1:00'",
      "interval '1:2:3.5'",
      "interval '90 minutes'",
      "interval '0 days 2 hours'",
      "interval '0.5 days'",
      "interval '0.1 week'",
      "interval '0.01 months'",
      "interval '0.01 years'",
      "interval '0.1 years'",
      "interval '0-0'",
      "interval '0-1'",
      "interval '1-0'",
      "interval '-0-0'",
      "interval '167:59:59'",
      "interval '168:00'",
      "interval '-167:59:59'",
      "interval '1 hour 2 hours'",
      "interval '5'",
      "interval '5 ago'",
      "interval '@ 2 hours'",
      "interval'2:00'",
      "interval  '2:00'",
      "interval '2:00' ",
      "interval '2:00''",
      "Interval '2:00'",
      "interval '1 2:00'",
      "interval '0 2:00'",
      "interval '2 hours 3'",
      "interval '1:60'",
      "interval '1:00:60'",
      "interval '1:00:61'",
      "interval '1.5 hours'",
      "interval '-1.5 hours'",
      "interval '5 hours minutes'",
      "interval '5 hours quarter'",
      "interval '5 quarters'",
      "interval ''",
      "interval '1 mon'",
      "interval '1 mon -1 mon'",
      "interval '100000000000000000000 hours'",
      "interval '1 millisecond'",
      "interval '5 h 30 m'",
      "interval '5h30m'",
      "interval '1:'",
      "interval '1::'",
      "interval '1:2.5'",
      "interval '+1:00 ago'",
      "interval '1 day -24 hours'",
      "interval '2 hours, 30 minutes'",
      "interval '1 2 hours'",
      "interval '1 2'",
      "interval '0 decades 3 hours'",
      "interval '0.001 centuries'",
      "interval 'ago'",
      "interval '+infinity'",
      "interval '1/2'",
      "interval '1.2.3'",
      "interval '3 microseconds'",
      "interval '3 millisecondsxyz'",
      "interval '3 hourss'",
      "interval '0.5 mon'",
      "interval '2 hours 1:00'",
      "interval '1:00 0.5 days'",
      "interval '0.5 days 1:00'",
  };
  // The comparison works in both directions: it fails when the check lets through what the server
  // refuses, and when it refuses what the server takes. Each value costs one new connection.
  for (const std::string& value : values) {
    std::string why;
    const bool taken = served(value, why);
    auto st = checkTimeZone(value);
    EXPECT_EQ(st.has_value(), taken)
        << "[" << value << "] server: " << why << " check: " << (st ? "" : st.error().message());
  }
  // Written in ISO 8601, which the check does not read: the server takes them, the check
  // asks for the offset in another form.
  for (const std::string value : {"interval 'PT5H'", "interval 'P0DT5H30M'"}) {
    std::string why;
    // Confirms that the server really takes the value. If it did not, the value would be an
    // ordinary agreement and belong in the list above.
    EXPECT_TRUE(served(value, why)) << value << ": " << why;
    EXPECT_FALSE(checkTimeZone(value).has_value()) << value;
  }
}

}  // namespace
}  // namespace halvo::platform::pg
