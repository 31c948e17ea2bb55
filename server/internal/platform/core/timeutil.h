// Wall-clock times and time zones with the semantics of Go's time package: a Time is an
// instant with nanosecond precision plus the Location it is shown in, so it prints its own
// UTC offset (a PostgreSQL timestamptz read in a session zone, or an RFC 3339 text with an
// offset, keeps that offset when written back out).
//
// Zones come from the IANA database: the host's (/usr/share/zoneinfo, Debian package tzdata,
// or the folder TZDIR names), else the copy built into the gateway, so that zone names resolve
// on a host without one. Past the last transition listed in a zone's file (2037 in Debian's
// files), the rule at the end of the file takes over, as in Go.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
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
  // The host's zone, as Go picks it: $TZ when set ("" or "UTC" mean UTC, a leading ":" is
  // dropped), else /etc/localtime; UTC when that cannot be loaded. Read once per process.
  static Location local();
  // A zone that is always `offsetSeconds` east of UTC (Go's FixedZone with an empty name).
  static Location fixed(int offsetSeconds);
  // time.LoadLocation: "" and "UTC" give UTC, "Local" gives local(), else an IANA name such as
  // "Pacific/Auckland" (case-sensitive). Fails with "unknown time zone <name>", or with
  // "time: invalid location name" for a name holding ".." or starting with "/" or "\".
  static Result<Location> load(std::string_view name);

  // "UTC", "Local", the IANA name, or "" for a fixed zone.
  std::string name() const;
  // The zone as a TZ text another program with the zone database understands (PostgreSQL's
  // AT TIME ZONE, a TZ variable): its IANA name (the host zone's for Local, "UTC" for UTC and a
  // Local that fell back to it); for a fixed zone, or a host zone known only by its copied
  // file, a POSIX rule with its present offsets ("<+0530>-5:30", "NZST-12NZDT,M9.5.0,M4.1.0/3").
  std::string tzName() const;
  // The offset east of UTC, in seconds, in force at the instant `unixSeconds`.
  int offsetAt(int64_t unixSeconds) const;

  friend bool operator==(const Location&, const Location&) = default;

 private:
  friend class Time;
  struct Zone;  // a loaded IANA zone; lives for the whole process
  enum class Kind : uint8_t { kUtc, kLocal, kFixed, kZone };
  struct Period {
    int offset;
    int64_t start;  // first second of the period (unix seconds)
    int64_t end;    // first second after it
  };
  Period lookup(int64_t unixSeconds) const;
  // The process-wide entry of an IANA zone, loaded on first use; nullptr when unknown.
  static const Zone* findZone(std::string_view name);
  // The host's zone (/etc/localtime); nullptr when it has none.
  static const Zone* hostZone();

  Kind kind_ = Kind::kUtc;
  int32_t offset_ = 0;          // kFixed
  const Zone* zone_ = nullptr;  // kZone, and kLocal unless it fell back to UTC
};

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
  // day...). A wall-clock time that a zone change skips or repeats resolves as Go does: the
  // offset in force just before the change is tried first.
  static Time date(int64_t year, int month, int day, int hour, int minute, int second,
                   int64_t nanosecond, const Location& loc);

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
  // (adding one day across a daylight-saving change moves the instant by 23 or 25 hours).
  Time addDate(int years, int months, int days) const;
  // Midnight at the start of this time's calendar day in its own zone.
  Time startOfDay() const;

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
