/*
 * Checks Time and Location by comparing exact text, seconds or durations, with expected values
 * worked out by hand. Text or calendar fields become an instant, the instant is placed in a zone,
 * and the result is formatted again, so most zone tests also lean on the parsing and formatting
 * tests. The tests share helper functions but no state and can run in any order. They read the
 * host's zone database, and some error texts expect it under /usr/share/zoneinfo. One test
 * replaces the tables of cases with a sweep over the whole database.
 */
#include "platform/core/timeutil.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/core/text.h"
#include "platform/core/zone_testing.h"

namespace halvo::platform {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

Location auckland() {
  auto loc = Location::load("Pacific/Auckland");
  EXPECT_TRUE(loc.has_value()) << loc.error().message();
  return *loc;
}

// Turns a timestamp literal into a Time for tests where parsing is not the subject. A bad literal
// is recorded as a failure with its text, and the zero time is returned so that the rest of the
// test still runs. The streamed error() is evaluated only when the check fails, which is the only
// time there is an error to read.
Time mustParse(std::string_view s) {
  auto t = Time::parseRFC3339(s);
  EXPECT_TRUE(t.has_value()) << s << ": " << t.error().message();
  return t.value_or(Time());
}

TEST(Time, ZeroTime) {
  Time zero;
  EXPECT_TRUE(zero.isZero());
  EXPECT_EQ(zero.formatRFC3339(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.formatRFC3339Nano(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.location().name(), "UTC");
  EXPECT_TRUE(mustParse("0001-01-01T00:00:00Z").isZero());
  // isZero means the first instant of year 1, not a count of zero Unix seconds, so the 1970 epoch
  // is an ordinary time.
  EXPECT_FALSE(Time::unix(0).isZero());
  // The zero time in a zone is still the zero instant, shown with that zone's first offset
  // (local mean time, whose seconds an RFC 3339 offset cannot show).
  Time z = zero.in(auckland());
  // The zone changes only what is shown. Midnight plus 11:39:04 gives the wall time 11:39:04,
  // while the printed offset stops at +11:39, so parsing that text back would land four seconds
  // after the zero instant.
  EXPECT_TRUE(z.isZero());
  EXPECT_EQ(z.formatRFC3339(), "0001-01-01T11:39:04+11:39");
}

TEST(Time, ParseAndFormatRFC3339KeepOffsetAndFraction) {
  // Each row gives the input, then the text with its fraction, without it, and in UTC. Trailing
  // zeros go (.120 becomes .12, .000 vanishes), digits after the ninth are cut rather than
  // rounded, and a comma or a one-digit hour is accepted. In the second row 09:15:02 at +13:00 is
  // 20:15:02 UTC on the day before, 28 February. The 1969 row shows that dropping a fraction
  // before the epoch keeps second 59 and does not round up into 1970.
  struct Case {
    std::string in, nano, whole, utc;
  } cases[] = {
      {"2026-03-01T09:15:02Z", "2026-03-01T09:15:02Z", "2026-03-01T09:15:02Z",
       "2026-03-01T09:15:02Z"},
      {"2026-03-01T09:15:02.123456789+13:00", "2026-03-01T09:15:02.123456789+13:00",
       "2026-03-01T09:15:02+13:00", "2026-02-28T20:15:02.123456789Z"},
      {"2026-03-01T09:15:02.120-05:30", "2026-03-01T09:15:02.12-05:30", "2026-03-01T09:15:02-05:30",
       "2026-03-01T14:45:02.12Z"},
      {"2026-03-01T09:15:02.000Z", "2026-03-01T09:15:02Z", "2026-03-01T09:15:02Z",
       "2026-03-01T09:15:02Z"},
      {"2026-03-01T09:15:02,5Z", "2026-03-01T09:15:02.5Z", "2026-03-01T09:15:02Z",
       "2026-03-01T09:15:02.5Z"},
      {"2026-03-01T09:15:02.123456789999Z", "2026-03-01T09:15:02.123456789Z",
       "2026-03-01T09:15:02Z", "2026-03-01T09:15:02.123456789Z"},
      {"2026-03-01T9:15:02Z", "2026-03-01T09:15:02Z", "2026-03-01T09:15:02Z",
       "2026-03-01T09:15:02Z"},
      {"2024-02-29T23:59:59.000000001+24:00", "2024-02-29T23:59:59.000000001+24:00",
       "2024-02-29T23:59:59+24:00", "2024-02-28T23:59:59.000000001Z"},
      {"1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z",
       "1969-12-31T23:59:59.5Z"},
      {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z",
       "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    Time t = mustParse(c.in);
    EXPECT_EQ(t.formatRFC3339Nano(), c.nano) << c.in;
    EXPECT_EQ(t.formatRFC3339(), c.whole) << c.in;
    EXPECT_EQ(t.utc().formatRFC3339Nano(), c.utc) << c.in;
    // Equality compares instants only, so this proves that the printed text loses no precision.
    // The offset is covered by the string comparisons above.
    EXPECT_EQ(mustParse(c.nano), t) << c.in;
  }
  EXPECT_EQ(mustParse("2026-03-01T09:15:02.5-01:00").unixMilli(),
            mustParse("2026-03-01T10:15:02.5Z").unixMilli());
}

TEST(Time, ParseErrorsReadAsGo) {
  // The layout is Go's reference time, and a syntax error names the piece of it where reading
  // stopped together with the input left at that point. For 2026-3-01T09:15:02Z the year and dash
  // are consumed, the month needs two digits, and so "3-01T09:15:02Z" is reported against "01".
  const std::string layout = R"("2006-01-02T15:04:05Z07:00")";
  // Three kinds of message are pinned: a syntax error quotes the layout, a field out of range
  // names only the field, and leftovers are reported as extra text. The long input is cut after
  // 200 bytes, which are the 20 of the timestamp and 180 of the x's, then an ellipsis. In the last
  // row the raw string makes the backslashes literal, so bytes outside ASCII must appear as hex
  // escapes. An offset of 25 hours is refused although +24:00 parses.
  struct Case {
    std::string in, err;
  } cases[] = {
      {"x", R"(parsing time "x" as )" + layout + R"(: cannot parse "x" as "2006")"},
      {"", R"(parsing time "" as )" + layout + R"(: cannot parse "" as "2006")"},
      {"2026-03-01", R"(parsing time "2026-03-01" as )" + layout + R"(: cannot parse "" as "T")"},
      {"2026-03-01 09:15:02Z", R"(parsing time "2026-03-01 09:15:02Z" as )" + layout +
                                   R"(: cannot parse " 09:15:02Z" as "T")"},
      {"2026-03-01t09:15:02z", R"(parsing time "2026-03-01t09:15:02z" as )" + layout +
                                   R"(: cannot parse "t09:15:02z" as "T")"},
      {"2026-3-01T09:15:02Z", R"(parsing time "2026-3-01T09:15:02Z" as )" + layout +
                                  R"(: cannot parse "3-01T09:15:02Z" as "01")"},
      {"2026-03-01T09:15:02",
       R"(parsing time "2026-03-01T09:15:02" as )" + layout + R"(: cannot parse "" as "Z07:00")"},
      {"2026-03-01T09:15:02+1300", R"(parsing time "2026-03-01T09:15:02+1300" as )" + layout +
                                       R"(: cannot parse "+1300" as "Z07:00")"},
      // Quoted by their first 200 bytes, however long.
      {"2026-03-01T09:15:02Z" + std::string(5000, 'x'),
       R"(parsing time "2026-03-01T09:15:02Z)" + std::string(180, 'x') +
           "\u2026\": extra text: \"" + std::string(200, 'x') + "\u2026\""},
      {"2026-13-01T00:00:00Z", R"(parsing time "2026-13-01T00:00:00Z": month out of range)"},
      {"2025-02-29T00:00:00Z", R"(parsing time "2025-02-29T00:00:00Z": day out of range)"},
      {"2026-03-01T24:00:00Z", R"(parsing time "2026-03-01T24:00:00Z": hour out of range)"},
      {"2026-03-01T09:60:00Z", R"(parsing time "2026-03-01T09:60:00Z": minute out of range)"},
      {"2026-03-01T09:15:60Z", R"(parsing time "2026-03-01T09:15:60Z": second out of range)"},
      {"2026-03-01T09:15:02+25:00",
       R"(parsing time "2026-03-01T09:15:02+25:00": time zone offset hour out of range)"},
      {"2026-03-01T09:15:02Zjunk",
       R"(parsing time "2026-03-01T09:15:02Zjunk": extra text: "junk")"},
      {"2026-03-01T09:15:02Z\xc3\xa9",
       R"(parsing time "2026-03-01T09:15:02Z\xc3\xa9": extra text: "\xc3\xa9")"},
  };
  for (const auto& c : cases) {
    auto t = Time::parseRFC3339(c.in);
    // Stops the test here because error() may be read only from a failed result.
    ASSERT_FALSE(t.has_value()) << c.in;
    EXPECT_EQ(t.error().message(), c.err);
  }
}

TEST(Time, LoadLocation) {
  EXPECT_EQ(auckland().name(), "Pacific/Auckland");
  EXPECT_EQ(Location::load("UTC")->name(), "UTC");
  EXPECT_EQ(Location::load("")->name(), "UTC");
  EXPECT_EQ(Location::load("Local")->name(), "Local");
  EXPECT_EQ(Location::load("Mars/Olympus").error().message(), "unknown time zone Mars/Olympus");
  // Lookup is case-sensitive. This name is well formed, so it gets the "unknown" message and not
  // the "invalid location name" one used for malformed names below.
  EXPECT_EQ(Location::load("pacific/auckland").error().message(),
            "unknown time zone pacific/auckland");
  // Names spelled otherwise than the database spells them are no names, though the files
  // they lead to may exist: PostgreSQL would not take them, and the name is what it is given.
  for (std::string_view name :
       {"../../etc/passwd", "/etc/localtime", "./Europe/Paris", "Europe//Paris", "Europe/Paris/",
        "Europe/./Paris", "Europe/Paris ", " Europe/Paris", "Europe\\Paris", ".hidden",
        "NZST-12NZDT,M9.5.0,M4.1.0/3", "Europe/Par\xc3\xads"}) {
    auto loc = Location::load(name);
    ASSERT_FALSE(loc.has_value()) << name;
    EXPECT_EQ(loc.error().message(), "time: invalid location name " + quote(name));
  }
  // Only the refusal of a 256-character name is checked, not the wording.
  EXPECT_FALSE(Location::load(std::string(256, 'A')).has_value());
  // A folder of zones, or a file of the database that is no zone, names no zone.
  EXPECT_EQ(Location::load("Europe").error().message(),
            "unknown time zone Europe: /usr/share/zoneinfo/Europe is a folder");
  EXPECT_EQ(Location::load("America/Indiana").error().message(),
            "unknown time zone America/Indiana: /usr/share/zoneinfo/America/Indiana is a folder");
  EXPECT_EQ(Location::load("zone.tab").error().message(),
            "unknown time zone zone.tab: /usr/share/zoneinfo/zone.tab is not a zone file: no "
            "TZif header");
  // Aliases and the names with signs and digits are names.
  for (std::string_view name : {"US/Eastern", "Etc/GMT+5", "Etc/GMT-14", "EST5EDT",
                                "America/Port-au-Prince", "America/Argentina/ComodRivadavia"}) {
    // Signs and digits are accepted here because these are entries of the database, whereas the
    // POSIX rule string in the list above is refused as a name.
    EXPECT_TRUE(Location::load(name).has_value()) << name;
  }
}

TEST(Time, TzNameIsAZoneAnotherProgramKnows) {
  EXPECT_EQ(Location::utc().tzName(), "UTC");
  EXPECT_EQ(auckland().tzName(), "Pacific/Auckland");
  // A fixed offset has no database name, so tzName spells it as a POSIX zone. POSIX counts the
  // offset positive to the west, hence the opposite sign after the brackets: 5 hours 30 minutes
  // east gives <+0530>-5:30. Minutes and seconds appear only when they are needed, as the next two
  // lines show.
  EXPECT_EQ(Location::fixed(5 * 3600 + 30 * 60).tzName(), "<+0530>-5:30");
  EXPECT_EQ(Location::fixed(-3 * 3600).tzName(), "<-03>3");
  EXPECT_EQ(Location::fixed(-(9 * 3600 + 30 * 60 + 15)).tzName(), "<-093015>9:30:15");

  // Local is the host's zone under its own name: the same offsets at any instant.
  const Location local = Location::local();
  EXPECT_NE(local.tzName(), "Local");
  // The offsets are compared only if the reported name can be loaded from the database; otherwise
  // this part is skipped. The three instants fall in 1970, 2026 and 2049, the last one beyond the
  // transitions listed in the zone files.
  if (auto named = Location::load(local.tzName())) {
    for (int64_t at : {int64_t{0}, int64_t{1'780'000'000}, int64_t{2'500'000'000}}) {
      EXPECT_EQ(named->offsetAt(at), local.offsetAt(at)) << at;
    }
  }
}

TEST(Time, ConversionAcrossAucklandDaylightSavingEnd) {
  // Daylight saving time ends on 2026-04-05 at 03:00 NZDT (2026-04-04T14:00:00Z): the hour
  // from 02:00 to 03:00 happens twice.
  Location akl = auckland();
  // These two instants are an hour apart and show the same wall time, so only the offset tells
  // them apart.
  EXPECT_EQ(mustParse("2026-04-04T13:30:00Z").in(akl).formatRFC3339(), "2026-04-05T02:30:00+13:00");
  EXPECT_EQ(mustParse("2026-04-04T14:30:00Z").in(akl).formatRFC3339(), "2026-04-05T02:30:00+12:00");

  Time noon = Time::date(2026, 4, 4, 12, 0, 0, 0, akl);
  EXPECT_EQ(noon.formatRFC3339(), "2026-04-04T12:00:00+13:00");
  // addDate moves the calendar date and keeps the wall clock, so the elapsed time varies. Noon at
  // +13:00 is 23:00Z on 3 April and noon the next day at +12:00 is 00:00Z on 5 April, 25 hours
  // later. Adding hours(24) would give 11:00 instead.
  Time next = noon.addDate(0, 0, 1);
  EXPECT_EQ(next.formatRFC3339(), "2026-04-05T12:00:00+12:00");
  EXPECT_EQ(next.sub(noon), hours(25));
  EXPECT_EQ(next.startOfDay().formatRFC3339(), "2026-04-05T00:00:00+13:00");
  EXPECT_EQ(next.sub(next.startOfDay()), hours(13));

  // A repeated wall-clock time resolves to the earlier (summer-time) instant.
  EXPECT_EQ(Time::date(2026, 4, 5, 2, 30, 0, 0, akl).formatRFC3339(), "2026-04-05T02:30:00+13:00");
}

TEST(Time, ConversionAcrossAucklandDaylightSavingStart) {
  // Daylight saving time starts on 2026-09-27 at 02:00 NZST: 02:00 to 03:00 does not exist.
  Location akl = auckland();
  Time before = Time::date(2026, 9, 26, 18, 0, 0, 0, akl);
  Time after = before.addDate(0, 0, 1);
  EXPECT_EQ(after.formatRFC3339(), "2026-09-27T18:00:00+13:00");
  // From 18:00 at +12:00 (06:00Z) to 18:00 at +13:00 (05:00Z the next day) is 23 hours, the mirror
  // of the autumn case.
  EXPECT_EQ(after.sub(before), hours(23));
  // A skipped time becomes the instant of the jump, 03:00, and is not carried half an hour past it
  // to 03:30.
  EXPECT_EQ(Time::date(2026, 9, 27, 2, 30, 0, 0, akl).formatRFC3339(), "2026-09-27T03:00:00+13:00");
  EXPECT_EQ(after.utc().formatRFC3339(), "2026-09-27T05:00:00Z");
}

TEST(Time, ZoneRulesHoldPastTheLastListedTransition) {
  // The zone files list transitions up to 2037; later ones come from the rule that closes
  // each file, with Go's results.
  Location akl = auckland();
  Time a = Time::date(2045, 4, 1, 12, 0, 0, 0, akl);
  EXPECT_EQ(a.formatRFC3339(), "2045-04-01T12:00:00+13:00");
  EXPECT_EQ(a.addDate(0, 0, 1).formatRFC3339(), "2045-04-02T12:00:00+12:00");
  EXPECT_EQ(a.addDate(0, 0, 1).sub(a), hours(25));
  EXPECT_EQ(Time::date(2040, 7, 15, 12, 0, 0, 0, akl).formatRFC3339(), "2040-07-15T12:00:00+12:00");
  // Auckland's summer spans the new year, so the closing rule has a start that falls later in the
  // calendar year than its end. January must still come out as summer time.
  EXPECT_EQ(Time::date(2040, 1, 15, 12, 0, 0, 0, akl).formatRFC3339(), "2040-01-15T12:00:00+13:00");

  Location ny = Location::load("America/New_York").value();
  // Noon on the day of the change is already past the switch, so both New York lines need the rule
  // to pick the right Sunday as well as the right offset.
  EXPECT_EQ(Time::date(2050, 3, 13, 12, 0, 0, 0, ny).formatRFC3339(), "2050-03-13T12:00:00-04:00");
  EXPECT_EQ(Time::date(2050, 11, 6, 12, 0, 0, 0, ny).formatRFC3339(), "2050-11-06T12:00:00-05:00");
}

// Loads any zone by name for the tables below. A name that fails to load is recorded as a failure
// and replaced by UTC, so the remaining rows still run.
Location zone(std::string_view name) {
  auto loc = Location::load(name);
  EXPECT_TRUE(loc.has_value()) << name << ": " << loc.error().message();
  return loc.value_or(Location::utc());
}

// One rule east and west of UTC, before and after the last listed transition: a skipped wall
// time is the instant of the jump, a repeated one its earlier instant.
TEST(Time, WallTimesAChangeSkipsOrRepeats) {
  struct Case {
    std::string_view zone;
    int y, mo, d, h, mi, s;
    std::string_view want;
  };
  // The first five rows probe both edges of a change. On 27 September 01:59:59 still exists and
  // 02:00:00 is the first skipped second; on 5 April 02:00:00 is the first repeated second and
  // 03:00:00 occurs once, so it takes the new offset. Lord Howe moves from +10:30 to +11:00, so
  // its gap ends at 02:30.
  const Case cases[] = {
      {"Pacific/Auckland", 2026, 9, 27, 2, 30, 0, "2026-09-27T03:00:00+13:00"},
      {"Pacific/Auckland", 2026, 9, 27, 2, 0, 0, "2026-09-27T03:00:00+13:00"},
      {"Pacific/Auckland", 2026, 9, 27, 1, 59, 59, "2026-09-27T01:59:59+12:00"},
      {"Pacific/Auckland", 2026, 4, 5, 2, 0, 0, "2026-04-05T02:00:00+13:00"},
      {"Pacific/Auckland", 2026, 4, 5, 3, 0, 0, "2026-04-05T03:00:00+12:00"},
      {"America/New_York", 2026, 3, 8, 2, 30, 0, "2026-03-08T03:00:00-04:00"},
      {"America/New_York", 2026, 11, 1, 1, 30, 0, "2026-11-01T01:30:00-04:00"},
      {"America/New_York", 2050, 3, 13, 2, 30, 0, "2050-03-13T03:00:00-04:00"},
      {"America/New_York", 2050, 11, 6, 1, 30, 0, "2050-11-06T01:30:00-04:00"},
      // Midnight skipped west of UTC.
      {"America/Santiago", 2025, 9, 7, 0, 0, 0, "2025-09-07T01:00:00-03:00"},
      {"America/Havana", 2026, 3, 8, 0, 30, 0, "2026-03-08T01:00:00-04:00"},
      {"Atlantic/Azores", 2026, 3, 29, 0, 0, 0, "2026-03-29T01:00:00Z"},
      {"America/Santiago", 2060, 9, 5, 0, 0, 0, "2060-09-05T01:00:00-03:00"},
      // Midnight repeated.
      {"Atlantic/Azores", 2026, 10, 25, 0, 30, 0, "2026-10-25T00:30:00Z"},
      {"America/Santiago", 2025, 4, 5, 23, 30, 0, "2025-04-05T23:30:00-03:00"},
      // A half-hour change.
      {"Australia/Lord_Howe", 2026, 10, 4, 2, 15, 0, "2026-10-04T02:30:00+11:00"},
      // A day skipped whole: Samoa went from 29 to 31 December 2011.
      {"Pacific/Apia", 2011, 12, 30, 12, 0, 0, "2011-12-31T00:00:00+14:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Time::date(c.y, c.mo, c.d, c.h, c.mi, c.s, 0, zone(c.zone)).formatRFC3339(), c.want)
        << c.zone << " " << c.y << "-" << c.mo << "-" << c.d << " " << c.h << ":" << c.mi;
  }
  // The jump is a whole second: a fraction of a skipped time goes with it.
  EXPECT_EQ(Time::date(2026, 9, 27, 2, 30, 0, 500, auckland()).formatRFC3339Nano(),
            "2026-09-27T03:00:00+13:00");
}

TEST(Time, FirstInstantOfALocalDate) {
  struct Case {
    std::string_view zone, instant, want, before;
  };
  // The second column may be any instant of the day, and the last one is what the zone shows one
  // second before the day begins. In the first October Azores row the instant is 01:30Z, after the
  // clock went back, yet the start must be the first midnight, 00:00Z, an hour and a half earlier.
  const Case cases[] = {
      // Where midnight is skipped, the day begins at the jump.
      {"America/Santiago", "2025-09-07T12:00:00-03:00", "2025-09-07T01:00:00-03:00",
       "2025-09-06T23:59:59-04:00"},
      {"America/Havana", "2026-03-08T20:00:00-04:00", "2026-03-08T01:00:00-04:00",
       "2026-03-07T23:59:59-05:00"},
      {"Atlantic/Azores", "2026-03-29T20:00:00Z", "2026-03-29T01:00:00Z",
       "2026-03-28T23:59:59-01:00"},
      // Where it comes twice, at the first; from the second hour too.
      {"Atlantic/Azores", "2026-10-25T00:30:00-01:00", "2026-10-25T00:00:00Z",
       "2026-10-24T23:59:59Z"},
      {"Pacific/Auckland", "2026-04-05T14:00:00+12:00", "2026-04-05T00:00:00+13:00",
       "2026-04-04T23:59:59+13:00"},
      {"Pacific/Auckland", "2026-09-27T12:00:00+13:00", "2026-09-27T00:00:00+12:00",
       "2026-09-26T23:59:59+12:00"},
  };
  for (const Case& c : cases) {
    const Time start = mustParse(c.instant).in(zone(c.zone)).startOfDay();
    EXPECT_EQ(start.formatRFC3339(), c.want) << c.zone << " " << c.instant;
    EXPECT_EQ(start.add(-seconds(1)).formatRFC3339(), c.before) << c.zone << " " << c.instant;
  }
  const Location santiago = zone("America/Santiago");
  const Time eve = mustParse("2025-09-06T12:00:00-04:00").in(santiago);
  // The argument counts calendar days from the local date, not blocks of 24 hours. From 6
  // September, 1 gives the 7th, whose midnight is skipped, and -6 gives 31 August.
  EXPECT_EQ(eve.startOfDay(1).formatRFC3339(), "2025-09-07T01:00:00-03:00");
  EXPECT_EQ(eve.startOfDay(2).formatRFC3339(), "2025-09-08T00:00:00-03:00");
  EXPECT_EQ(eve.startOfDay(-6).formatRFC3339(), "2025-08-31T00:00:00-04:00");
  EXPECT_EQ(Time::dayStart(2025, 9, 7, santiago).formatRFC3339(), "2025-09-07T01:00:00-03:00");
  // Days past the end of the month roll over: August has 31, so day 38 is 7 September.
  EXPECT_EQ(Time::dayStart(2025, 8, 38, santiago).formatRFC3339(), "2025-09-07T01:00:00-03:00");
  // A date skipped whole has no instant: the next date's first stands in.
  EXPECT_EQ(Time::dayStart(2011, 12, 30, zone("Pacific/Apia")).formatRFC3339(),
            "2011-12-31T00:00:00+14:00");
}

// Every zone, every change of offset from 1900 to 2100: each local date that the change
// touches begins at an instant that shows that date, after every instant that shows an earlier
// one, the second before showing the day before.
TEST(Time, EveryZonesDaysBeginAtTheirFirstInstant) {
  const int64_t from = Time::date(1900, 1, 1, 0, 0, 0, 0, Location::utc()).unixSeconds();
  const int64_t to = Time::date(2101, 1, 1, 0, 0, 0, 0, Location::utc()).unixSeconds();
  // Numbers local dates as days since 1970-01-01. C++ division truncates towards zero, so a
  // negative remainder takes off one more day: wall second -1 gives 0 - 1 = -1, which is 31
  // December 1969.
  const auto localDay = [](int64_t unix, int offset) {
    const int64_t wall = unix + offset;
    return wall / 86400 - (wall % 86400 < 0);
  };
  const std::vector<std::string> names = ZoneProbe::names();
  // Without a minimum, an empty or nearly empty list of zones would let the loops below pass
  // having checked nothing.
  ASSERT_GT(names.size(), 500u);
  std::map<std::string, int> skipped;
  size_t days = 0, recent = 0;
  for (const std::string& name : names) {
    const Location loc = zone(name);
    for (const ZoneProbe::Change& c : ZoneProbe::changes(loc, from, to)) {
      // The dates are taken from the last second under the old offset and the first second under
      // the new one, then ordered, because a change can move the date either way. For Samoa they
      // are 29 and 31 December, so the loop also visits the 30th, which no clock there showed.
      const int64_t first = std::min(localDay(c.at - 1, c.before), localDay(c.at, c.after));
      const int64_t last = std::max(localDay(c.at - 1, c.before), localDay(c.at, c.after));
      for (int64_t day = first; day <= last; ++day) {
        // Multiplying back by 86400 gives midnight UTC of the numbered day, used only to recover
        // its year, month and day.
        const CivilTime date = Time::unix(day * 86400).civil();
        const Time start = Time::dayStart(date.year, date.month, date.day, loc);
        const int64_t shown = localDay(start.unixSeconds(), start.offsetSeconds());
        const Time before = start.add(-seconds(1));
        // Looks for the furthest wall time shown in the four days before the start. The second
        // before is not proof enough: if a clock goes back from 00:01 to 23:01, midnight comes
        // twice, and the second before either one shows the previous day. Only the furthest wall
        // time rules out the later midnight.
        const int64_t latestBefore =
            ZoneProbe::latestWall(loc, start.unixSeconds() - 4 * 86400, start.unixSeconds());
        ++days;
        if (date.year >= 2025) ++recent;
        ASSERT_EQ(start.nanosecond(), 0);
        ASSERT_LT(localDay(before.unixSeconds(), before.offsetSeconds()), day)
            << name << " " << start.formatRFC3339();
        ASSERT_LT(latestBefore, day * 86400) << name << " " << start.formatRFC3339();
        // The result may show another date only when the wanted one does not exist in the zone,
        // and then it must be a later date.
        if (shown != day) {
          ASSERT_GT(shown, day) << name << " " << start.formatRFC3339();
          ++skipped[name];
        }
      }
    }
  }
  // Lower bounds on the work done, so that a probe returning few changes cannot pass unnoticed.
  // The first counts only dates from 2025 on.
  EXPECT_GT(recent, 25000u);
  EXPECT_GT(days, 60000u);
  // Only the dates a zone skipped whole show none, each once: Samoa's 30 December 2011, or
  // Kiribati's 31 December 1994, as they crossed the date line.
  EXPECT_EQ(skipped["Pacific/Apia"], 1);
  for (const auto& [name, count] : skipped) EXPECT_EQ(count, 1) << name;
  EXPECT_LT(skipped.size(), 10u);
}

TEST(Time, CalendarFieldsInZone) {
  Location akl = auckland();
  // 2026-02-28T20:15:02Z is already Sunday 1 March in Auckland.
  CivilTime c = mustParse("2026-02-28T20:15:02.25Z").in(akl).civil();
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 3);
  EXPECT_EQ(c.day, 1);
  EXPECT_EQ(c.hour, 9);
  EXPECT_EQ(c.minute, 15);
  EXPECT_EQ(c.second, 2);
  EXPECT_EQ(c.nanosecond, 250'000'000);
  // Weekdays count from Sunday as 0, and yearDay counts from 1: 31 + 28 + 1 = 60. The same instant
  // read in UTC below is still Saturday, 6.
  EXPECT_EQ(c.weekday, 0);
  EXPECT_EQ(c.yearDay, 60);
  EXPECT_EQ(c.offset, 13 * 3600);
  EXPECT_EQ(mustParse("2026-02-28T20:15:02Z").weekday(), 6);
  EXPECT_EQ(Time::unix(0).weekday(), 4);
  // Before the epoch the day count is negative, so the weekday must wrap backwards from Thursday,
  // 4, to Wednesday, 3, and not become a negative remainder.
  EXPECT_EQ(mustParse("1969-12-31T23:59:59Z").weekday(), 3);
  EXPECT_EQ(Time().weekday(), 1);  // 1 January of year 1 was a Monday
}

TEST(Time, DateNormalisesOutOfRangeFields) {
  // A default-constructed Location is UTC, so no daylight saving change disturbs these results.
  Location utc;
  EXPECT_EQ(Time::date(2026, 13, 1, 0, 0, 0, 0, utc).formatRFC3339(), "2027-01-01T00:00:00Z");
  // Day 0 is the last day of the month before, which depends on the year: the 28th in 2026 and the
  // 29th in 2024. Month 0 below works the same way and gives the previous December.
  EXPECT_EQ(Time::date(2026, 3, 0, 0, 0, 0, 0, utc).formatRFC3339(), "2026-02-28T00:00:00Z");
  EXPECT_EQ(Time::date(2024, 3, 0, 0, 0, 0, 0, utc).formatRFC3339(), "2024-02-29T00:00:00Z");
  EXPECT_EQ(Time::date(2026, 1, 1, 24, 0, 0, 0, utc).formatRFC3339(), "2026-01-02T00:00:00Z");
  EXPECT_EQ(Time::date(2026, 1, 1, 0, 0, 0, -1, utc).formatRFC3339Nano(),
            "2025-12-31T23:59:59.999999999Z");
  EXPECT_EQ(Time::date(2026, 0, 1, 0, 0, 0, 0, utc).formatRFC3339(), "2025-12-01T00:00:00Z");
  // Go's AddDate normalises like Date: 31 January plus one month is 3 March.
  EXPECT_EQ(Time::date(2026, 1, 31, 8, 0, 0, 0, utc).addDate(0, 1, 0).formatRFC3339(),
            "2026-03-03T08:00:00Z");
  // Going back 90 days from 1 March takes the 28 of February, 31 of January and 31 of December,
  // which lands on 1 December.
  EXPECT_EQ(Time::date(2026, 3, 1, 0, 0, 0, 0, utc).addDate(0, 0, -90).formatRFC3339(),
            "2025-12-01T00:00:00Z");
}

TEST(Time, DaysInMonth) {
  // 1900 and 2000 pin the century rule: a year divisible by 100 is a leap year only if it is also
  // divisible by 400.
  struct Case {
    int64_t year;
    int month, days;
  } cases[] = {{2026, 1, 31}, {2026, 2, 28}, {2024, 2, 29}, {1900, 2, 28},
               {2000, 2, 29}, {2026, 4, 30}, {2026, 12, 31}};
  for (const Case& c : cases)
    EXPECT_EQ(daysInMonth(c.year, c.month), c.days) << c.year << "-" << c.month;
}

TEST(Time, ArithmeticAndConversions) {
  Time t = Time::unixMilli(1'772'356'502'123);
  EXPECT_EQ(t.formatRFC3339Nano(), "2026-03-01T09:15:02.123Z");
  EXPECT_EQ(t.unixMilli(), 1'772'356'502'123);
  EXPECT_EQ(t.unixMicro(), 1'772'356'502'123'000);
  // Negative counts borrow from the second before, so -1 microsecond is second -1 with a fraction
  // of .999999. The nanosecond argument two lines below borrows in the same way.
  EXPECT_EQ(Time::unixMicro(-1).formatRFC3339Nano(), "1969-12-31T23:59:59.999999Z");
  EXPECT_EQ(Time::unixMilli(-1).unixMilli(), -1);
  EXPECT_EQ(Time::unix(5, -1).formatRFC3339Nano(), "1970-01-01T00:00:04.999999999Z");

  // Chosen to carry into the seconds: .123 + .877000001 is 1.000000001, so 10:45:02 becomes
  // 10:45:03.
  Time later = t.add(minutes(90) + std::chrono::nanoseconds(877'000'001));
  EXPECT_EQ(later.formatRFC3339Nano(), "2026-03-01T10:45:03.000000001Z");
  EXPECT_EQ(later.sub(t), minutes(90) + std::chrono::nanoseconds(877'000'001));
  EXPECT_EQ(t.add(-hours(24)).formatRFC3339(), "2026-02-28T09:15:02Z");

  // Instants compare equal whatever zone shows them.
  EXPECT_EQ(t.in(auckland()), t);
  EXPECT_LT(t, later);
  EXPECT_EQ(t.in(auckland()).formatRFC3339Nano(), "2026-03-01T22:15:02.123+13:00");

  // Sub saturates where the difference leaves the int64 range.
  EXPECT_EQ(Time().sub(Time::unix(0)), Duration::min());
  EXPECT_EQ(Time::unix(0).sub(Time()), Duration::max());

  Time sys = Time::fromSys(std::chrono::system_clock::time_point(std::chrono::seconds(86400)));
  EXPECT_EQ(sys.formatRFC3339(), "1970-01-02T00:00:00Z");
  Time now = Time::now();
  // now() shows the host's zone, unlike unix() and fromSys(), whose results print in UTC. The next
  // line needs a host clock set later than the start of 2024.
  EXPECT_EQ(now.location().name(), "Local");
  EXPECT_GT(now, mustParse("2024-01-01T00:00:00Z"));
}

TEST(Time, FixedOffsetsPrintHoursAndMinutesOnly) {
  Time t = Time::unix(0);
  EXPECT_EQ(t.in(Location::fixed(5 * 3600 + 45 * 60)).formatRFC3339(), "1970-01-01T05:45:00+05:45");
  EXPECT_EQ(t.in(Location::fixed(-(3 * 3600 + 30 * 60))).formatRFC3339(),
            "1969-12-31T20:30:00-03:30");
  // A zero offset prints as Z, not as +00:00, even when it comes from a fixed zone.
  EXPECT_EQ(t.in(Location::fixed(0)).formatRFC3339(), "1970-01-01T00:00:00Z");
  EXPECT_EQ(Location::fixed(3600).name(), "");
}

}  // namespace
}  // namespace halvo::platform
