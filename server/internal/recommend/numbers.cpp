#include "recommend/numbers.h"

#include <cmath>
#include <limits>

namespace halvo::recommend {

double powInt(double x, std::int64_t n) noexcept {
  // The special cases Go's Pow settles before its main loop, as far as a whole exponent can
  // reach them.
  if (n == 0 || x == 1) return 1;
  if (n == 1) return x;
  if (std::isnan(x)) return x;
  const double y = static_cast<double>(n);
  if (x == 0) {
    const bool odd = (n & 1) != 0;
    if (y < 0) {
      if (std::signbit(x) && odd) return -std::numeric_limits<double>::infinity();
      return std::numeric_limits<double>::infinity();
    }
    if (std::signbit(x) && odd) return x;
    return 0;
  }
  if (std::isinf(x)) {
    if (x < 0) return powInt(1 / x, -n);  // Pow(1/x, -y)
    return y < 0 ? 0 : std::numeric_limits<double>::infinity();
  }

  if (n == std::numeric_limits<std::int64_t>::min()) {
    // |n| = 2^63: an even power far beyond any finite result.
    if (x == -1) return 1;
    return (std::fabs(x) < 1) == (y > 0) ? 0 : std::numeric_limits<double>::infinity();
  }

  // ans = a1 * 2^ae, built by repeated squaring of x's mantissa over the bits of |n|.
  double a1 = 1.0;
  long long ae = 0;
  int xe = 0;
  double x1 = std::frexp(x, &xe);
  long long e = xe;
  std::uint64_t i = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
  for (; i != 0; i >>= 1) {
    if (e < -(1 << 12) || (1 << 12) < e) {
      // Certain overflow or underflow: ldexp settles it.
      ae += e;
      break;
    }
    if ((i & 1) == 1) {
      a1 *= x1;
      ae += e;
    }
    x1 *= x1;
    e <<= 1;
    if (x1 < .5) {
      x1 += x1;
      e--;
    }
  }
  if (n < 0) {
    a1 = 1 / a1;
    ae = -ae;
  }
  if (ae > std::numeric_limits<int>::max()) ae = std::numeric_limits<int>::max();
  if (ae < std::numeric_limits<int>::min()) ae = std::numeric_limits<int>::min();
  return std::ldexp(a1, static_cast<int>(ae));
}

}  // namespace halvo::recommend
