/*
 * Converts between duration text and a signed nanosecond count. Parsing consumes a string_view
 * from the front, one number and unit at a time, and sums the parts as an unsigned magnitude.
 * Formatting fills a buffer from its end, so the smallest unit is written first. Both directions
 * apply the sign apart from the magnitude, which lets them handle the int64 minimum.
 */
#include "platform/core/duration.h"

#include <cstdint>

#include "platform/core/text.h"

namespace halvo::platform {
namespace {

// The magnitude of the int64 minimum, one more than the maximum. Parsing allows it until the sign
// is applied.
constexpr uint64_t kTop = uint64_t{1} << 63;

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// Zero marks an unknown unit. The match is exact, including case.
uint64_t unitNanos(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return 1'000;
  if (u == "ms") return 1'000'000;
  if (u == "s") return 1'000'000'000;
  if (u == "m") return 60'000'000'000;
  if (u == "h") return 3'600'000'000'000;
  return 0;
}

// Consumes leading digits; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  x = 0;
  size_t i = 0;
  for (; i < s.size() && isAsciiDigit(s[i]); ++i) {
    // Checked before multiplying: x is then at most 922337203685477580, so x * 10 + 9 still fits
    // in uint64 and the check below can catch the rest.
    if (x > kTop / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kTop) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading digits of a fraction; past the precision uint64 holds, further digits are
// consumed but ignored.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && isAsciiDigit(s[i]); ++i) {
    // Keeps looping so that the surplus digits are still consumed; otherwise they would be taken
    // for the next number.
    if (overflow) continue;
    if (x > (kTop - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kTop) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Writes v / 10^prec's fraction digits backwards into buf ending at w, without trailing zeros
// (and without the point when the fraction is zero); returns v / 10^prec.
uint64_t fmtFrac(char* buf, size_t& w, uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    // Digits come out last first, so zeros are skipped until a nonzero one appears. With v = 1500
    // and prec = 3 this writes "5", then ".", and returns 1.
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, size_t& w, uint64_t v) {
  // The loop below writes nothing for zero, but "1h0m0s" needs its zeros.
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

Result<Duration> parseDuration(std::string_view orig) {
  auto invalid = [&] { return Fail("time: invalid duration " + quoteTimeText(orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The one number allowed without a unit, so it must be handled before the loop, which demands
  // one.
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  uint64_t d = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isAsciiDigit(s[0]))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalid();
    // Digits were read if the text got shorter. The value cannot tell, as "0" also gives v = 0.
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();

    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !isAsciiDigit(s[i])) ++i;
    // The unit runs up to the next digit or point, so "1h-5m" yields the unit "h-".
    if (i == 0) return Fail("time: missing unit in duration " + quoteTimeText(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitNanos(u);
    if (unit == 0) {
      return Fail("time: unknown unit " + quoteTimeText(u) + " in duration " + quoteTimeText(orig));
    }
    // Dividing first avoids overflow in the product: for hours the limit is 2562047.
    if (v > kTop / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kTop) return invalid();
    }
    d += v;
    if (d > kTop) return invalid();
  }
  // Unsigned negation wraps, so a magnitude of 2^63 becomes the int64 minimum.
  if (neg) return Duration(static_cast<int64_t>(uint64_t{0} - d));
  if (d > kTop - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

std::string formatDuration(Duration dur) {
  // The longest text is "-2562047h47m16.854775808s".
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = dur.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating the signed value would overflow for the int64 minimum.
  if (neg) u = uint64_t{0} - u;

  if (u < 1'000'000'000) {
    buf[--w] = 's';
    int prec;
    if (u == 0) {
      return "0s";
    } else if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The two UTF-8 bytes go in reversed because the buffer fills backwards.
      buf[--w] = '\xb5';  // U+00B5 MICRO SIGN
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    // For 90 minutes u is 5400 here: "0s" is written, then 90 % 60 gives "30m", then "1h".
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

}  // namespace halvo::platform
