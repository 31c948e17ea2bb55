// The server's judgement of a session's TimeZone (its check_timezone), made without a server:
// libpq sends PGTZ in every connection's start-up message, and a value the server refuses
// fails every connection. Each step follows the server's: the "interval" form read as its
// interval input reads it, a number as strtod reads it, a zone name as its zone folder holds
// it, and a POSIX rule as its zone code parses one.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/text.h"
#include "platform/core/timeutil.h"
#include "platform/pg/pg.h"

namespace halvo::platform::pg {

namespace {

// The most hours an offset may hold (the server writes every offset as a POSIX rule, whose
// hours end at 167), in seconds: an offset must stay below it.
constexpr int64_t kOffsetBound = 168 * 3600;
// The longest zone text the server looks up.
constexpr std::size_t kMaxZoneText = 255;
constexpr int64_t kUsecPerSec = 1'000'000;
constexpr int64_t kUsecPerDay = 86'400 * kUsecPerSec;

std::string offsetOutOfRange(std::string_view value) {
  return fmt::format("UTC offset out of range: {}", value);
}

// --- the interval form ---------------------------------------------------------------------

// What the server's interval input makes of a text: months, days and the rest in
// microseconds; or why it refuses it.
struct Interval {
  int64_t months = 0;
  int64_t days = 0;
  int64_t usec = 0;
};
enum class IntervalFault { kNone, kSyntax, kOverflow };

enum class Field { kTime, kSigned, kNumber, kDate, kWord, kSpecial };
struct Token {
  Field kind;
  std::string text;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The server's split of a date/time text into fields: white space and punctuation separate
// them, a run of digits with colons is a time, a sign and digits a signed number or time, and
// so on. nullopt for a text the server refuses outright (a byte that is neither).
std::optional<std::vector<Token>> tokens(std::string_view s) {
  constexpr std::size_t kMaxFields = 25;
  std::vector<Token> out;
  std::size_t i = 0;
  const auto take = [&](std::string& into, auto&& keep) {
    while (i < s.size() && keep(s[i])) into += s[i++];
  };
  while (i < s.size()) {
    const char c = s[i];
    Token t{Field::kNumber, {}};
    if (isDigit(c)) {
      take(t.text, isDigit);
      if (i < s.size() && s[i] == ':') {
        t.kind = Field::kTime;
        take(t.text, [](char x) { return isDigit(x) || x == ':' || x == '.'; });
      } else if (i < s.size() && (s[i] == '-' || s[i] == '/' || s[i] == '.')) {
        const char delim = s[i];
        t.text += s[i++];
        if (i < s.size() && isDigit(s[i])) {
          t.kind = delim == '.' ? Field::kNumber : Field::kDate;
          take(t.text, isDigit);
          if (i < s.size() && s[i] == delim) {
            t.kind = Field::kDate;
            take(t.text, [delim](char x) { return isDigit(x) || x == delim; });
          }
        } else {
          t.kind = Field::kDate;
          take(t.text, [delim](char x) {
            return std::isalnum(static_cast<unsigned char>(x)) || x == delim;
          });
        }
      }
    } else if (c == '.') {
      t.text += s[i++];
      take(t.text, isDigit);
    } else if (isAlpha(c)) {
      t.kind = Field::kWord;
      while (i < s.size() && isAlpha(s[i])) t.text += lower(s[i++]);
      // A word run on into a date or a zone name, unless a number follows a word of the
      // server's date vocabulary ("5h30m"); of those, only these are units of an interval.
      constexpr std::string_view kDateUnits[] = {"d", "dec", "h", "m", "mon", "s", "y"};
      const bool vocabulary =
          std::find(std::begin(kDateUnits), std::end(kDateUnits), t.text) != std::end(kDateUnits);
      if (i < s.size() && (s[i] == '-' || s[i] == '/' || s[i] == '.' ||
                           ((s[i] == '+' || isDigit(s[i])) && !vocabulary))) {
        t.kind = Field::kDate;
        take(t.text, [](char x) {
          return std::isalnum(static_cast<unsigned char>(x)) || x == '+' || x == '-' || x == '/' ||
                 x == '_' || x == '.' || x == ':';
        });
      }
    } else if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    } else if (c == '+' || c == '-') {
      t.text += s[i++];
      while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && isDigit(s[i])) {
        t.kind = Field::kSigned;
        take(t.text, [](char x) { return isDigit(x) || x == ':' || x == '.' || x == '-'; });
      } else if (i < s.size() && isAlpha(s[i])) {
        t.kind = Field::kSpecial;
        while (i < s.size() && isAlpha(s[i])) t.text += lower(s[i++]);
      } else {
        return std::nullopt;
      }
    } else if (std::ispunct(static_cast<unsigned char>(c))) {
      ++i;
      continue;
    } else {
      return std::nullopt;
    }
    if (out.size() == kMaxFields) return std::nullopt;
    out.push_back(std::move(t));
  }
  return out;
}

enum class Unit {
  kNone,
  kMicro,
  kMilli,
  kSecond,
  kMinute,
  kHour,
  kDay,
  kWeek,
  kMonth,
  kYear,
  kDecade,
  kCentury,
  kMillennium,
  kAgo,
  kOther
};

// The interval units the server knows, compared as it compares them: by their first ten
// letters.
Unit unitOf(std::string_view word) {
  struct Entry {
    std::string_view name;
    Unit unit;
  };
  static constexpr Entry kUnits[] = {
      {"ago", Unit::kAgo},
      {"c", Unit::kCentury},
      {"cent", Unit::kCentury},
      {"centuries", Unit::kCentury},
      {"century", Unit::kCentury},
      {"d", Unit::kDay},
      {"day", Unit::kDay},
      {"days", Unit::kDay},
      {"dec", Unit::kDecade},
      {"decade", Unit::kDecade},
      {"decades", Unit::kDecade},
      {"decs", Unit::kDecade},
      {"h", Unit::kHour},
      {"hour", Unit::kHour},
      {"hours", Unit::kHour},
      {"hr", Unit::kHour},
      {"hrs", Unit::kHour},
      {"m", Unit::kMinute},
      {"microsecon", Unit::kMicro},
      {"mil", Unit::kMillennium},
      {"millennia", Unit::kMillennium},
      {"millennium", Unit::kMillennium},
      {"millisecon", Unit::kMilli},
      {"mils", Unit::kMillennium},
      {"min", Unit::kMinute},
      {"mins", Unit::kMinute},
      {"minute", Unit::kMinute},
      {"minutes", Unit::kMinute},
      {"mon", Unit::kMonth},
      {"mons", Unit::kMonth},
      {"month", Unit::kMonth},
      {"months", Unit::kMonth},
      {"ms", Unit::kMilli},
      {"msec", Unit::kMilli},
      {"msecond", Unit::kMilli},
      {"mseconds", Unit::kMilli},
      {"msecs", Unit::kMilli},
      {"qtr", Unit::kOther},
      {"quarter", Unit::kOther},
      {"s", Unit::kSecond},
      {"sec", Unit::kSecond},
      {"second", Unit::kSecond},
      {"seconds", Unit::kSecond},
      {"secs", Unit::kSecond},
      {"timezone", Unit::kOther},
      {"timezone_h", Unit::kOther},
      {"timezone_m", Unit::kOther},
      {"us", Unit::kMicro},
      {"usec", Unit::kMicro},
      {"usecond", Unit::kMicro},
      {"useconds", Unit::kMicro},
      {"usecs", Unit::kMicro},
      {"w", Unit::kWeek},
      {"week", Unit::kWeek},
      {"weeks", Unit::kWeek},
      {"y", Unit::kYear},
      {"year", Unit::kYear},
      {"years", Unit::kYear},
      {"yr", Unit::kYear},
      {"yrs", Unit::kYear},
  };
  const std::string_view key = word.substr(0, 10);
  for (const Entry& e : kUnits) {
    if (e.name == key) return e.unit;
  }
  return Unit::kNone;
}

// What one of a unit adds to an interval: microseconds, days or years.
struct UnitScale {
  Unit unit;
  int64_t usec = 0;
  int64_t days = 0;
  int64_t years = 0;
};
constexpr UnitScale kScales[] = {
    {Unit::kMicro, 1},
    {Unit::kMilli, 1000},
    {Unit::kSecond, kUsecPerSec},
    {Unit::kMinute, 60 * kUsecPerSec},
    {Unit::kHour, 3600 * kUsecPerSec},
    {Unit::kDay, 0, 1},
    {Unit::kWeek, 0, 7},
    {Unit::kYear, 0, 0, 1},
    {Unit::kDecade, 0, 0, 10},
    {Unit::kCentury, 0, 0, 100},
    {Unit::kMillennium, 0, 0, 1000},
};

bool addOverflows(int64_t& into, int64_t v) { return __builtin_add_overflow(into, v, &into); }
bool mulAddOverflows(int64_t& into, int64_t v, int64_t scale) {
  int64_t product = 0;
  return __builtin_mul_overflow(v, scale, &product) || addOverflows(into, product);
}
// A fraction (below one) of `scale` microseconds, to the nearest microsecond.
bool addFraction(int64_t& usec, double frac, int64_t scale) {
  if (frac == 0) return false;
  frac *= static_cast<double>(scale);
  auto whole = static_cast<int64_t>(frac);
  whole += static_cast<int64_t>(std::rint(frac - static_cast<double>(whole)));
  return addOverflows(usec, whole);
}
// Days or months as the server counts them: in an int.
bool addInt32Overflows(int64_t& into, int64_t v) {
  return v < INT_MIN || v > INT_MAX || addOverflows(into, v) || into < INT_MIN || into > INT_MAX;
}

// What `val` and `frac` (below one) of a unit add to an interval, as the server adds them;
// each true on overflow. A unit of `scale` microseconds:
bool addMicroseconds(Interval& iv, int64_t val, double frac, int64_t scale) {
  return mulAddOverflows(iv.usec, val, scale) || addFraction(iv.usec, frac, scale);
}
// A fraction of `scale` days: whole days, then the rest in microseconds.
bool addFractionOfDays(Interval& iv, double frac, int64_t scale) {
  if (frac == 0) return false;
  frac *= static_cast<double>(scale);
  const auto extra = static_cast<int64_t>(frac);
  return addInt32Overflows(iv.days, extra) ||
         addFraction(iv.usec, frac - static_cast<double>(extra), kUsecPerDay);
}
// A unit of `scale` days.
bool addDays(Interval& iv, int64_t val, double frac, int64_t scale) {
  return val < INT_MIN || val > INT_MAX || addInt32Overflows(iv.days, val * scale) ||
         addFractionOfDays(iv, frac, scale);
}
// Months, a fraction of one being of the server's 30 days.
bool addMonths(Interval& iv, int64_t val, double frac) {
  return addInt32Overflows(iv.months, val) || addFractionOfDays(iv, frac, 30);
}
// A unit of `scale` years, a fraction of them rounded to months.
bool addYears(Interval& iv, int64_t val, double frac, int64_t scale) {
  return val < INT_MIN || val > INT_MAX || val * scale < INT_MIN || val * scale > INT_MAX ||
         addInt32Overflows(iv.months, val * scale * 12) ||
         addInt32Overflows(iv.months,
                           static_cast<int64_t>(std::rint(frac * static_cast<double>(scale) * 12)));
}

// strtod over the whole text from `at`, as the server reads a fraction; nullopt when it does
// not read it all.
std::optional<double> fraction(const std::string& s, std::size_t at) {
  if (at + 1 == s.size()) return 0.0;  // "." alone is no fraction
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str() + at, &end);
  if (*end != '\0' || errno != 0) return std::nullopt;
  return v;
}

// A time field "h:m", "h:m:s[.f]" or "m:s.f" in microseconds.
IntervalFault readTime(const std::string& s, int64_t& usec) {
  std::size_t i = 0;
  // Digits (none read as 0), as strtol reads them.
  const auto number = [&](int64_t& out) {
    out = 0;
    while (i < s.size() && isDigit(s[i])) {
      if (__builtin_mul_overflow(out, 10, &out) || addOverflows(out, s[i] - '0')) return false;
      ++i;
    }
    return true;
  };
  int64_t hour = 0, minute = 0, second = 0, micro = 0;
  // The fraction of a second from here to the end.
  const auto fractionHere = [&] {
    auto f = fraction(s, i);
    if (f) micro = static_cast<int64_t>(std::rint(*f * 1e6));
    return f.has_value();
  };
  if (!number(hour)) return IntervalFault::kOverflow;
  if (i >= s.size() || s[i] != ':') return IntervalFault::kSyntax;
  ++i;
  if (!number(minute) || minute > INT_MAX) return IntervalFault::kOverflow;
  if (i < s.size() && s[i] == '.') {
    if (!fractionHere()) return IntervalFault::kSyntax;
    second = minute;
    minute = hour;
    hour = 0;
  } else if (i < s.size() && s[i] == ':') {
    ++i;
    if (!number(second) || second > INT_MAX) return IntervalFault::kOverflow;
    if (i < s.size() && s[i] == '.') {
      if (!fractionHere()) return IntervalFault::kSyntax;
    } else if (i < s.size()) {
      return IntervalFault::kSyntax;
    }
  } else if (i < s.size()) {
    return IntervalFault::kSyntax;
  }
  if (minute > 59 || second > 60 || micro > kUsecPerSec) return IntervalFault::kOverflow;
  usec = micro;
  if (mulAddOverflows(usec, hour, 3'600 * kUsecPerSec) ||
      mulAddOverflows(usec, minute, 60 * kUsecPerSec) ||
      mulAddOverflows(usec, second, kUsecPerSec)) {
    return IntervalFault::kOverflow;
  }
  return IntervalFault::kNone;
}

// The server's own interval grammar, in its default style: numbers with units, time fields,
// years-months, "ago".
IntervalFault readFields(std::string_view text, Interval& out) {
  auto fields = tokens(text);
  if (!fields) return IntervalFault::kSyntax;
  // Read from the right, so that a unit comes before its number.
  Unit type = Unit::kNone;
  bool typed = false;  // `type` set by a time field or a unit, not yet by default
  bool ago = false;
  // The units each field has given, as the server keeps them: each may be given once.
  const auto bit = [](Unit u) { return 1u << static_cast<int>(u); };
  const unsigned seconds = bit(Unit::kSecond) | bit(Unit::kMilli) | bit(Unit::kMicro);
  const unsigned timeMask = bit(Unit::kHour) | bit(Unit::kMinute) | seconds;
  unsigned seen = 0;
  for (auto it = fields->rbegin(); it != fields->rend(); ++it) {
    unsigned mask = 0;
    const std::string& f = it->text;
    if (it->kind == Field::kTime ||
        (it->kind == Field::kSigned && f.find(':', 1) != std::string::npos &&
         readTime(f.substr(1), out.usec) == IntervalFault::kNone)) {
      if (it->kind == Field::kTime) {
        // The time field sets the microseconds, whatever came before it.
        if (auto fault = readTime(f, out.usec); fault != IntervalFault::kNone) return fault;
      } else if (f[0] == '-') {
        out.usec = -out.usec;
      }
      mask = timeMask;
      type = Unit::kDay;
      typed = true;
    } else if (it->kind == Field::kSigned || it->kind == Field::kNumber ||
               it->kind == Field::kDate) {
      if (!typed) type = Unit::kSecond;
      typed = true;
      errno = 0;
      char* end = nullptr;
      long long val = std::strtoll(f.c_str(), &end, 10);
      if (errno == ERANGE) return IntervalFault::kOverflow;
      double frac = 0;
      if (*end == '-') {
        // Years-months ("1-6"), months from here on.
        char* after = nullptr;
        errno = 0;
        const long months = std::strtol(end + 1, &after, 10);
        if (errno == ERANGE || months < 0 || months >= 12) return IntervalFault::kOverflow;
        if (*after != '\0') return IntervalFault::kSyntax;
        type = Unit::kMonth;
        if (__builtin_mul_overflow(val, 12LL, &val) ||
            __builtin_add_overflow(val, f[0] == '-' ? -months : months, &val)) {
          return IntervalFault::kOverflow;
        }
      } else if (*end == '.') {
        auto fr = fraction(f, static_cast<std::size_t>(end - f.c_str()));
        if (!fr) return IntervalFault::kSyntax;
        frac = f[0] == '-' ? -*fr : *fr;
      } else if (*end != '\0') {
        return IntervalFault::kSyntax;
      }
      bool overflow = false;
      if (type == Unit::kMonth) {
        overflow = addMonths(out, val, frac);
      } else {
        const auto* scale = std::find_if(std::begin(kScales), std::end(kScales),
                                         [type](const UnitScale& u) { return u.unit == type; });
        if (scale == std::end(kScales)) return IntervalFault::kSyntax;
        if (scale->usec != 0) {
          overflow = addMicroseconds(out, val, frac, scale->usec);
        } else if (scale->days != 0) {
          overflow = addDays(out, val, frac, scale->days);
        } else {
          overflow = addYears(out, val, frac, scale->years);
        }
      }
      if (overflow) return IntervalFault::kOverflow;
      mask = type == Unit::kSecond && frac != 0 ? seconds : bit(type);
      if (type == Unit::kHour) type = Unit::kDay;
    } else {
      const Unit unit = unitOf(f);
      if (unit == Unit::kNone) return IntervalFault::kSyntax;
      if (unit == Unit::kAgo) {
        ago = true;
        type = Unit::kOther;  // a number right before "ago" has no unit
      } else {
        type = unit;
      }
      typed = true;
    }
    if ((mask & seen) != 0) return IntervalFault::kSyntax;
    seen |= mask;
  }
  if (seen == 0) return IntervalFault::kSyntax;
  if (ago) {
    if (out.usec == INT64_MIN) return IntervalFault::kOverflow;
    out.usec = -out.usec;
    out.days = -out.days;
    out.months = -out.months;
  }
  return IntervalFault::kNone;
}

// A number of an ISO 8601 interval, as the server reads one: what strtod reads from a digit,
// a '-' or a '.', within 1e15 either way, cut into its whole part and the fraction left.
IntervalFault isoNumber(const std::string& s, std::size_t& at, int64_t& whole, double& frac) {
  if (at >= s.size() || !(isDigit(s[at]) || s[at] == '-' || s[at] == '.')) {
    return IntervalFault::kSyntax;
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str() + at, &end);
  if (end == s.c_str() + at || errno != 0) return IntervalFault::kSyntax;
  if (std::isnan(v) || v < -1e15 || v > 1e15) return IntervalFault::kOverflow;
  whole = static_cast<int64_t>(std::trunc(v));
  frac = v - static_cast<double>(whole);
  at = static_cast<std::size_t>(end - s.c_str());
  return IntervalFault::kNone;
}

// The digits a number of an ISO 8601 interval starts with, after its sign: 8 make a date
// ("YYYYMMDD") and 6 a time ("hhmmss") in the alternative format's basic form.
std::size_t isoDigits(const std::string& s, std::size_t at) {
  if (at < s.size() && s[at] == '-') ++at;
  std::size_t n = 0;
  while (at + n < s.size() && isDigit(s[at + n])) ++n;
  return n;
}

// The server's interval input in ISO 8601, which it tries on a text its own grammar finds
// malformed: with designators ("P1Y2M3W4DT5H6M7S", in any order and number, each number
// signed and with a fraction if need be) or in the alternative format ("P0001-02-03T04:05:06",
// "P00010203T040506", shortened from the right), a "T" opening the time's part.
IntervalFault readIso8601(std::string_view text, Interval& out) {
  const std::string s(text);
  if (s.size() < 2 || s[0] != 'P') return IntervalFault::kSyntax;
  bool datePart = true;
  bool designated = false;  // a number with a designator seen in this part
  std::size_t i = 1;
  int64_t val = 0;
  double frac = 0;
  const auto number = [&] { return isoNumber(s, i, val, frac); };
  // The rest of the alternative format's extended form, from after its first number and the
  // separator read after it: the next two numbers, each after `separator`, then the end (or a
  // "T" after a date). `next` adds the one and then the other.
  const auto extended = [&](char separator, const auto& next) {
    for (int field = 0; field < 2; ++field) {
      if (auto f = number(); f != IntervalFault::kNone) return f;
      if (next(field)) return IntervalFault::kOverflow;
      if (i == s.size() || (datePart && s[i] == 'T')) return IntervalFault::kNone;
      if (field == 1 || s[i] != separator) return IntervalFault::kSyntax;
      ++i;
    }
    return IntervalFault::kNone;
  };
  while (i < s.size()) {
    if (s[i] == 'T') {
      datePart = false;
      designated = false;
      ++i;
      continue;
    }
    const std::size_t start = i;
    if (auto f = number(); f != IntervalFault::kNone) return f;
    const char unit = i < s.size() ? s[i++] : '\0';
    if (datePart) {
      if (unit == 'Y' || unit == 'M' || unit == 'W' || unit == 'D') {
        const bool overflow = unit == 'Y'   ? addYears(out, val, frac, 1)
                              : unit == 'M' ? addMonths(out, val, frac)
                                            : addDays(out, val, frac, unit == 'W' ? 7 : 1);
        if (overflow) return IntervalFault::kOverflow;
        designated = true;
        continue;
      }
      if (unit != 'T' && unit != '\0' && unit != '-') return IntervalFault::kSyntax;
      if (unit != '-' && isoDigits(s, start) == 8 && !designated) {
        if (addYears(out, val / 10000, 0, 1) || addMonths(out, (val / 100) % 100, 0) ||
            addDays(out, val % 100, frac, 1)) {
          return IntervalFault::kOverflow;
        }
      } else {
        if (designated) return IntervalFault::kSyntax;
        if (addYears(out, val, frac, 1)) return IntervalFault::kOverflow;
        if (unit == '-') {
          const auto f = extended('-', [&](int field) {
            return field == 0 ? addMonths(out, val, frac) : addDays(out, val, frac, 1);
          });
          if (f != IntervalFault::kNone || i == s.size()) return f;
          continue;  // at the "T"
        }
      }
      if (unit == '\0') return IntervalFault::kNone;
      datePart = false;
      designated = false;
      continue;
    }
    if (unit == 'H' || unit == 'M' || unit == 'S') {
      const int64_t scale = unit == 'H'   ? 3'600 * kUsecPerSec
                            : unit == 'M' ? 60 * kUsecPerSec
                                          : kUsecPerSec;
      if (addMicroseconds(out, val, frac, scale)) return IntervalFault::kOverflow;
      designated = true;
      continue;
    }
    if (unit != '\0' && unit != ':') return IntervalFault::kSyntax;
    if (unit == '\0' && isoDigits(s, start) == 6 && !designated) {
      // The server reads a fraction here as one of a microsecond.
      const bool overflow = addMicroseconds(out, val / 10000, 0, 3'600 * kUsecPerSec) ||
                            addMicroseconds(out, (val / 100) % 100, 0, 60 * kUsecPerSec) ||
                            addMicroseconds(out, val % 100, 0, kUsecPerSec) ||
                            addFraction(out.usec, frac, 1);
      return overflow ? IntervalFault::kOverflow : IntervalFault::kNone;
    }
    if (designated) return IntervalFault::kSyntax;
    if (addMicroseconds(out, val, frac, 3'600 * kUsecPerSec)) return IntervalFault::kOverflow;
    if (unit == '\0') return IntervalFault::kNone;
    return extended(':', [&](int field) {
      return addMicroseconds(out, val, frac, field == 0 ? 60 * kUsecPerSec : kUsecPerSec);
    });
  }
  return IntervalFault::kNone;
}

// The server's interval input with no type modifier, in its default style: its own grammar,
// then ISO 8601 for a text that grammar finds malformed.
IntervalFault readInterval(std::string_view text, Interval& out) {
  if (const IntervalFault fault = readFields(text, out); fault != IntervalFault::kSyntax) {
    return fault;
  }
  out = Interval{};
  return readIso8601(text, out);
}

Status checkInterval(std::string_view value) {
  std::string_view rest = value.substr(8);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front())))
    rest.remove_prefix(1);
  const std::size_t close = rest.size() < 2 ? std::string_view::npos : rest.find('\'', 1);
  if (rest.empty() || rest.front() != '\'' || close != rest.size() - 1) {
    return Fail(fmt::format("{}: want interval '<hours, minutes and seconds>'", value));
  }
  const std::string_view text = rest.substr(1, close - 1);
  Interval iv;
  switch (readInterval(text, iv)) {
    case IntervalFault::kNone:
      break;
    case IntervalFault::kSyntax:
      return Fail(fmt::format("{}: invalid input syntax for type interval", value));
    case IntervalFault::kOverflow:
      return Fail(fmt::format("{}: interval field value out of range", value));
  }
  if (iv.months != 0)
    return Fail(fmt::format("{}: cannot specify months in time zone interval", value));
  if (iv.days != 0)
    return Fail(fmt::format("{}: cannot specify days in time zone interval", value));
  // Seconds west of UTC, as the server turns them into a zone.
  const int64_t seconds = iv.usec / kUsecPerSec;
  if (seconds <= -kOffsetBound || seconds >= kOffsetBound) return Fail(offsetOutOfRange(value));
  return Ok();
}

// --- POSIX rules ----------------------------------------------------------------------------

// A rule of the server's zone code: when daylight saving time starts or ends in a year.
struct Rule {
  enum class Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = Kind::kJulian;
  int day = 0, week = 0, month = 0;
  int32_t time = 2 * 3600;
};

// A POSIX zone as the server keeps it: offsets in seconds west of UTC.
struct PosixZone {
  int32_t stdOffset = 0;
  bool dst = false;
  int32_t dstOffset = 0;
  Rule start, end;
};

class RuleReader {
 public:
  explicit RuleReader(std::string_view s) : s_(s) {}
  bool done() const { return i_ == s_.size(); }
  char peek() const { return done() ? '\0' : s_[i_]; }
  void skip() { ++i_; }

  // Everything up to a digit, ',', '-' or '+' (the name of a zone, which may be empty).
  std::size_t name() {
    const std::size_t from = i_;
    while (!done() && !isDigit(peek()) && peek() != ',' && peek() != '-' && peek() != '+') ++i_;
    return i_ - from;
  }
  // "<...>": the length of the name quoted, or nullopt without the closing ">".
  std::optional<std::size_t> quoted() {
    const std::size_t from = ++i_;
    while (!done() && peek() != '>') ++i_;
    if (done()) return std::nullopt;
    return i_++ - from;
  }
  std::optional<int> number(int min, int max) {
    if (!isDigit(peek())) return std::nullopt;
    int n = 0;
    while (isDigit(peek())) {
      n = n * 10 + (peek() - '0');
      if (n > max) return std::nullopt;
      ++i_;
    }
    if (n < min) return std::nullopt;
    return n;
  }
  // [+-]hh[:mm[:ss]], hours to 167.
  std::optional<int32_t> offset() {
    bool negative = false;
    if (peek() == '-' || peek() == '+') {
      negative = peek() == '-';
      ++i_;
    }
    auto h = number(0, 167);
    if (!h) return std::nullopt;
    int32_t secs = *h * 3600;
    if (peek() == ':') {
      ++i_;
      auto m = number(0, 59);
      if (!m) return std::nullopt;
      secs += *m * 60;
      if (peek() == ':') {
        ++i_;
        auto sec = number(0, 60);
        if (!sec) return std::nullopt;
        secs += *sec;
      }
    }
    return negative ? -secs : secs;
  }
  std::optional<Rule> rule() {
    Rule r;
    std::optional<int> n;
    if (peek() == 'J') {
      ++i_;
      r.kind = Rule::Kind::kJulian;
      n = number(1, 365);
      if (!n) return std::nullopt;
      r.day = *n;
    } else if (peek() == 'M') {
      ++i_;
      r.kind = Rule::Kind::kMonthWeekDay;
      auto m = number(1, 12);
      if (!m || peek() != '.') return std::nullopt;
      ++i_;
      auto w = number(1, 5);
      if (!w || peek() != '.') return std::nullopt;
      ++i_;
      auto d = number(0, 6);
      if (!d) return std::nullopt;
      r.month = *m;
      r.week = *w;
      r.day = *d;
    } else {
      r.kind = Rule::Kind::kDayOfYear;
      n = number(0, 365);
      if (!n) return std::nullopt;
      r.day = *n;
    }
    if (peek() == '/') {
      ++i_;
      auto t = offset();
      if (!t) return std::nullopt;
      r.time = *t;
    }
    return r;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

std::optional<PosixZone> parsePosix(std::string_view text) {
  RuleReader r(text);
  PosixZone z;
  // The name of standard time may be empty, that of daylight saving time not.
  if (r.peek() == '<') {
    if (!r.quoted()) return std::nullopt;
  } else {
    r.name();
  }
  if (r.done()) return std::nullopt;  // an offset is required
  auto std = r.offset();
  if (!std) return std::nullopt;
  z.stdOffset = *std;
  if (r.done()) return z;
  z.dst = true;
  if (r.peek() == '<') {
    if (r.quoted().value_or(0) == 0) return std::nullopt;
  } else if (r.name() == 0) {
    return std::nullopt;
  }
  z.dstOffset = z.stdOffset - 3600;
  if (!r.done() && r.peek() != ',' && r.peek() != ';') {
    auto dst = r.offset();
    if (!dst) return std::nullopt;
    z.dstOffset = *dst;
  }
  // Daylight saving time without rules has the server's own.
  RuleReader defaults(",M3.2.0,M11.1.0");
  RuleReader& rr = r.done() ? defaults : r;
  if (rr.peek() != ',' && rr.peek() != ';') return std::nullopt;
  rr.skip();
  auto start = rr.rule();
  if (!start || rr.peek() != ',') return std::nullopt;
  rr.skip();
  auto end = rr.rule();
  if (!end || !rr.done()) return std::nullopt;
  z.start = *start;
  z.end = *end;
  return z;
}

// The first second (UTC) of a day; a day past its month's end runs on into the next.
int64_t dayStartUTC(int64_t year, int month, int day) {
  return Time::date(year, month, day, 0, 0, 0, 0, Location::utc()).unixSeconds();
}

// Seconds from the start of `year` (UTC) to the rule's moment at offset `offset` (west).
int64_t transitionTime(int64_t year, const Rule& r, int32_t offset) {
  int64_t day = 0;  // days after 1 January
  switch (r.kind) {
    case Rule::Kind::kJulian:
      // Day 1 to 365, 29 February never counted.
      day = r.day - 1 + (daysInMonth(year, 2) == 29 && r.day >= 60 ? 1 : 0);
      break;
    case Rule::Kind::kDayOfYear:
      day = r.day;
      break;
    case Rule::Kind::kMonthWeekDay: {
      // The rule's weekday in the month's first week, then in its `week`th (5: the last).
      const Time first = Time::date(year, r.month, 1, 0, 0, 0, 0, Location::utc());
      int64_t d = r.day - first.civil().weekday;
      if (d < 0) d += 7;
      for (int i = 1; i < r.week; ++i) {
        if (d + 7 >= daysInMonth(year, r.month)) break;
        d += 7;
      }
      day = (first.unixSeconds() - dayStartUTC(year, 1, 1)) / 86400 + d;
      break;
    }
  }
  return day * 86400 + r.time + offset;
}

// The offset (west) the server's zone code gives the zone at 2000-01-01 00:00:00 UTC, the
// instant its check for leap seconds looks at.
int32_t offsetAt2000(const PosixZone& z) {
  if (!z.dst) return z.stdOffset;
  constexpr int64_t kInstant = 946'684'800;
  // The transitions of the years around it, as the server lays them out year by year.
  std::optional<bool> inDst;
  bool any = false;
  for (int64_t year = 1998; year <= 2001; ++year) {
    int64_t starts = transitionTime(year, z.start, z.stdOffset);
    int64_t ends = transitionTime(year, z.end, z.dstOffset);
    const int64_t jan1 = dayStartUTC(year, 1, 1);
    const int64_t yearSecs = dayStartUTC(year + 1, 1, 1) - jan1;
    const bool reversed = ends < starts;
    if (reversed) std::swap(starts, ends);
    if (!reversed && !(starts < ends && ends - starts < yearSecs + (z.stdOffset - z.dstOffset))) {
      continue;
    }
    any = true;
    if (jan1 + starts <= kInstant) inDst = !reversed;
    if (jan1 + ends <= kInstant) inDst = reversed;
  }
  if (!any) return z.dstOffset;  // daylight saving time all year
  return inDst.value_or(false) ? z.dstOffset : z.stdOffset;
}

}  // namespace

Status checkTimeZone(std::string_view value) {
  if (equalFoldASCII(value, "default")) return Ok();  // libpq sends nothing then
  if (value.empty()) return Fail("empty");
  if (equalFoldASCII(value.substr(0, 8), "interval")) return checkInterval(value);
  {
    // Hours east of UTC, as strtod reads them (in the C locale, as the server does).
    const std::string text(value);
    char* end = nullptr;
    const double hours = std::strtod(text.c_str(), &end);
    if (end != text.c_str() && *end == '\0') {
      const double west = -hours * 3600;
      if (!std::isfinite(west) || std::fabs(west) >= static_cast<double>(kOffsetBound)) {
        return Fail(offsetOutOfRange(value));
      }
      return Ok();
    }
  }
  if (auto spelled = Location::spelledName(value)) {
    // Found as a zone or a folder of them: the server takes the one and not the other, nor a
    // zone that counts leap seconds.
    if (auto zone = Location::load(*spelled); !zone) return Fail(zone.error());
    return Ok();
  }
  std::optional<PosixZone> rule;
  // A leading ":" names a file in POSIX; the server takes no rule so written.
  if (value.size() <= kMaxZoneText && value.front() != ':') {
    std::string upper(value);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; });
    rule = parsePosix(upper);
  }
  if (!rule) {
    if (auto zone = Location::load(value); !zone) return Fail(zone.error());
    return Fail("unknown time zone " + std::string(value));
  }
  // The server takes an offset with seconds in it for a sign of leap seconds.
  if (offsetAt2000(*rule) % 60 != 0) {
    return Fail(fmt::format("time zone \"{}\" appears to use leap seconds", value));
  }
  return Ok();
}

}  // namespace halvo::platform::pg
