// Wall-clock times and time zones with the semantics of Go's time package: a Time is an
// instant with nanosecond precision plus the Location it is shown in, so it prints its own
// UTC offset (a PostgreSQL timestamptz read in a session zone, or an RFC 3339 text with an
// offset, keeps that offset when written back out).
//
// Zones come from the IANA database: the host's (/usr/share/zoneinfo, Debian package tzdata,
// or the folder TZDIR names), else the copy built into the gateway, so that zone names resolve
// on a host without one. Past the last transition listed in a zone's file (2037 in Debian's
// files), the rule at the end of the file takes over, as in Go.
//
// Zone files are outside input: only regular files of at most 64 KiB are read, every count in
// a file's header is checked against the bytes present before anything is sized from it, and a
// file whose closing rule does not parse, or that has anything after it, is no zone. Nor is a
// file that lists leap seconds (the "right/" zones): its transitions are counted in seconds
// that include them, and PostgreSQL takes no such zone for its day arithmetic. A host
// file that is no zone gives way to the built-in copy of the same name (hostFileProblem() says
// why, for the start's warning).
//
// Wall-clock times that do not exist or exist twice. Where the clocks jump forward, the wall
// times they skip resolve to the instant of the jump, the first instant after the gap (02:30 on
// a night the clocks go from 02:00 to 03:00 is 03:00); where they go back, a wall time that
// occurs twice resolves to the earlier of its two instants. The rule is the same in every zone,
// east or west of UTC, and it makes "this wall time on this date" mean the first instant at
// which the clock shows that time or later: so date(y, m, d, 0, 0, 0) is the first instant of
// the date even where midnight is skipped or repeated (dayStart), a later wall time never gives
// an earlier instant, and a daily hour that a change skips falls on the first instant after it.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace halvo::platform {

// A time zone: UTC, the host's local zone, a fixed offset, or an IANA zone. Cheap to copy;
// zones loaded by name live for the whole process.
class Location {
 public:
  // UTC.
  Location() = default;
  static Location utc() { return Location(); }
  // The host's zone, read once per process: $TZ when set ("" or "UTC" mean UTC, a leading ":"
  // is dropped; a zone name, or the path of a zone file), else /etc/localtime (its link into a
  // zone folder names the zone; Debian's /etc/timezone too). UTC when the host names no zone,
  // or when what it names cannot be used: localOrigin() then says why.
  static Location local();
  // Where local() came from, for the start's log.
  struct LocalOrigin {
    std::string from;     // "TZ", "/etc/localtime", "/etc/timezone"; "" when the host names none
    std::string setting;  // TZ as set (when it is)
    std::string problem;  // why what the host names could not be used (local() is UTC); or ""
  };
  static const LocalOrigin& localOrigin();
  // Resolves the host's zone (local(), from TZ as set) and then hands the C library the fixed
  // rule "UTC0" in TZ. Left to itself, the C library reads the zone TZ names at its first
  // gmtime_r, localtime_r or mktime of the process (OpenSSL checking a certificate's dates,
  // libzip reading an archive's entry times), with a blocking read of the whole file: a FIFO
  // there holds that thread, and every later one waiting on the C library's zone lock, for
  // ever, and a large file is read whole. No time of the gateway is worked out by the C
  // library. TZDIR is taken out of the environment (the C library looks there for a file named
  // "UTC0" first) and kept for the gateway's own zone reader. Call once, on the main thread,
  // before any other thread exists: it changes the environment.
  static void pinCLibraryToUTC();
  // A zone that is always `offsetSeconds` east of UTC (Go's FixedZone with an empty name).
  static Location fixed(int offsetSeconds);
  // time.LoadLocation: "" and "UTC" give UTC, "Local" gives local(), else an IANA name such as
  // "Pacific/Auckland" (case-sensitive) spelled as the database spells it: parts of ASCII
  // letters, digits, ".", "_", "+" and "-", none empty or starting with ".", joined by single
  // "/", 255 characters at most (the names PostgreSQL's own lookup takes too). Fails with
  //   time: invalid location name "<name>"                       not so spelled
  //   unknown time zone <name>                                   no such zone
  //   unknown time zone <name>: <host path> is a folder          a folder of zones
  //   unknown time zone <name>: <host path>: <why it is none>    a host file that is no zone,
  //                                                              without a built-in copy
  //   unknown time zone <name>: <host path> counts leap seconds (PostgreSQL takes no such zone)
  //                                                              a "right/" zone
  static Result<Location> load(std::string_view name);
  // The zone name as the database spells it, letter case aside ("europe/berlin" gives
  // "Europe/Berlin"), as PostgreSQL's own lookup finds it: in the host's zone folder (where a
  // folder such as "Europe" is found too), else the built-in copy; nullopt when nothing is so
  // named or the name is not spelled as load asks.
  static std::optional<std::string> spelledName(std::string_view name);

  // "UTC", "Local", the IANA name, or "" for a fixed zone.
  std::string name() const;
  // The zone as a TZ text another program with the zone database understands (PostgreSQL's
  // AT TIME ZONE, a TZ variable): its IANA name (the host zone's for Local, "UTC" for UTC and a
  // Local that fell back to it); for a fixed zone, or a host zone known only by its copied
  // file, a POSIX rule with its present offsets ("<+0530>-5:30", "NZST-12NZDT,M9.5.0,M4.1.0/3").
  std::string tzName() const;
  // The offset east of UTC, in seconds, in force at the instant `unixSeconds`.
  int offsetAt(int64_t unixSeconds) const;
  // Why the host's file of this zone was not used and the built-in copy stands in (its path
  // and what is wrong with it); nullopt when the host's was used or the host has none.
  std::optional<std::string> hostFileProblem() const;

  friend bool operator==(const Location&, const Location&) = default;

 private:
  friend class Time;
  friend struct ZoneProbe;  // tests walk a zone's periods (zone_testing.h)
  struct Zone;              // a loaded IANA zone; lives for the whole process
  enum class Kind : uint8_t { kUtc, kLocal, kFixed, kZone };
  // A stretch of time with one offset, holding the instant looked up. Its ends are exact: the
  // offset differs on either side, or the stretch ends where the zone's closing rule is
  // worked out afresh for the next year (the offset is then the same on both sides).
  struct Period {
    int offset;
    int64_t start;  // first second of the period (unix seconds)
    int64_t end;    // first second after it
  };
  Period lookup(int64_t unixSeconds) const;
  // The process-wide entry of an IANA zone, loaded on first use.
  static Result<const Zone*> findZone(std::string_view name);
  // The zone a path names: a path or link into a zone folder, the zone of that name; any
  // other path, the file itself as a zone without a name.
  static Result<const Zone*> zoneAtPath(const std::string& path);
  struct Host;  // the host's zone and where it came from, worked out once
  static const Host& host();

  Kind kind_ = Kind::kUtc;
  int32_t offset_ = 0;          // kFixed
  const Zone* zone_ = nullptr;  // kZone, and kLocal unless it fell back to UTC
};

// The number of days in `month` (1 to 12) of `year` in the proleptic Gregorian calendar.
int daysInMonth(int64_t year, int month);

// Calendar fields of a Time in its own Location.
struct CivilTime {
  int64_t year;
  int month;       // 1 to 12
  int day;         // 1 to 31
  int hour;        // 0 to 23
  int minute;      // 0 to 59
  int second;      // 0 to 59
  int nanosecond;  // 0 to 999999999
  int weekday;     // 0 Sunday to 6 Saturday
  int yearDay;     // 1 to 366
  int offset;      // seconds east of UTC
};

class Time {
 public:
  // The zero time: 0001-01-01T00:00:00Z, UTC.
  Time() = default;

  // The current wall-clock time in Location::local() (as time.Now). Code that needs a clock
  // it can steer in tests takes a `std::function<Time()>` defaulting to this.
  static Time now();
  // The instant `sec` seconds plus `nsec` nanoseconds after 1970-01-01T00:00:00Z, in UTC
  // (time.Unix(...).UTC()); `nsec` may lie outside [0, 1e9).
  static Time unix(int64_t sec, int64_t nsec = 0);
  static Time unixMilli(int64_t ms);
  static Time unixMicro(int64_t us);
  static Time fromSys(std::chrono::system_clock::time_point tp);
  // time.Date: the given wall-clock time in `loc`. Values out of range are normalised (month 13
  // is January of the next year, day 0 the last day of the previous month, hour 24 the next
  // day...). A wall-clock time that a zone change skips gives the instant of the change (with
  // no fraction); one it repeats gives the earlier instant (see the top of this file).
  static Time date(int64_t year, int month, int day, int hour, int minute, int second,
                   int64_t nanosecond, const Location& loc);
  // The first instant of the local date in `loc` (normalised as date() does): its midnight, or
  // where midnight is skipped the instant the clocks jump, or where midnight comes twice the
  // first. One second earlier the date shown is the day before. A date a zone skips whole has
  // no instant: it gives the first instant of the next date that exists.
  static Time dayStart(int64_t year, int month, int day, const Location& loc);

  // time.Parse(time.RFC3339, s): "2006-01-02T15:04:05Z07:00" with an optional fraction of any
  // length after the seconds (digits past the ninth are dropped), "Z" or "+hh:mm"/"-hh:mm".
  // A "Z" time is in UTC; an offset gives local() when that is the local offset at that
  // instant, else a fixed zone. Errors read as Go's, for example
  //   parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006"
  //   parsing time "2026-13-01T00:00:00Z": month out of range
  static Result<Time> parseRFC3339(std::string_view s);

  bool isZero() const noexcept;

  int64_t unixSeconds() const noexcept { return sec_; }
  int nanosecond() const noexcept { return nsec_; }
  // Counts since 1970-01-01T00:00:00Z; like Go, these wrap for instants beyond the int64 range
  // of the unit (unixNano: before 1678 or after 2262).
  int64_t unixMilli() const noexcept;
  int64_t unixMicro() const noexcept;
  int64_t unixNano() const noexcept;

  const Location& location() const noexcept { return loc_; }
  int offsetSeconds() const { return loc_.offsetAt(sec_); }
  // The same instant shown in another zone.
  Time in(const Location& loc) const;
  Time utc() const { return in(Location::utc()); }
  Time local() const { return in(Location::local()); }

  CivilTime civil() const;
  int64_t year() const { return civil().year; }
  int month() const { return civil().month; }
  int day() const { return civil().day; }
  int hour() const { return civil().hour; }
  int minute() const { return civil().minute; }
  int second() const { return civil().second; }
  int weekday() const { return civil().weekday; }

  Time add(Duration d) const;
  // t - u, saturating at the Duration limits (as Go's Sub).
  Duration sub(const Time& u) const;
  // time.AddDate: calendar arithmetic in the time's own zone, keeping the wall-clock time
  // (adding one day across a daylight-saving change moves the instant by 23 or 25 hours; a wall
  // time the change skips or repeats resolves as date() does). Not a way to the next day's
  // start: a day's first instant need not be at midnight, use startOfDay(days).
  Time addDate(int years, int months, int days) const;
  // The first instant (dayStart) of this time's local date in its own zone, or of the date
  // `days` calendar days later (earlier when negative).
  Time startOfDay(int days = 0) const;

  // "2006-01-02T15:04:05Z07:00": whole seconds (any fraction dropped), "Z" when the offset is
  // zero, else "+hh:mm" / "-hh:mm".
  std::string formatRFC3339() const;
  // "2006-01-02T15:04:05.999999999Z07:00": the fraction with trailing zeros removed and no
  // point when it is zero (the form Go's JSON encoding writes).
  std::string formatRFC3339Nano() const;

  // Comparisons are of instants; the Location is ignored (Go's Equal/Before/After).
  friend bool operator==(const Time& a, const Time& b) noexcept {
    return a.sec_ == b.sec_ && a.nsec_ == b.nsec_;
  }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) noexcept {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  Time(int64_t sec, int32_t nsec, Location loc) : sec_(sec), nsec_(nsec), loc_(loc) {}
  std::string format(bool nanos) const;

  int64_t sec_ = kZeroUnix;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec_ = 0;         // 0 to 999999999
  Location loc_;
};

}  // namespace halvo::platform
