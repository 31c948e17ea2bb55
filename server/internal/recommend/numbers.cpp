/*
 * Computes powers, exponentials and logarithms from fixed polynomial coefficients and scaling by
 * powers of two, instead of calling the C library's pow, exp or log. powInt hands over to powReal,
 * which settles the special values, takes the fractional part of the exponent through logReal and
 * expReal, and multiplies in the whole part by squaring. log2Real adds the binary exponent to
 * logReal of the mantissa. The order of operations is part of the result: regrouping a sum can
 * change its last bit.
 */
#include "recommend/numbers.h"

#include <cmath>
#include <limits>

namespace halvo::recommend {

double powInt(double x, std::int64_t n) noexcept {
  // Go's Pow(x, float64(n)): a whole exponent takes its repeated-squaring path alone.
  return powReal(x, static_cast<double>(n));
}

double expReal(double x) noexcept {
  // ln 2 is split so that k times the high part stays exact; the low part then puts back what the
  // high part leaves out.
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kLog2e = 1.44269504088896338700e+00;
  constexpr double kOverflow = 7.09782712893383973096e+02;
  constexpr double kUnderflow = -7.45133219101941108420e+02;
  constexpr double kNearZero = 1.0 / (1 << 28);
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x == -std::numeric_limits<double>::infinity()) return 0;
  if (x > kOverflow) return std::numeric_limits<double>::infinity();
  if (x < kUnderflow) return 0;
  // Below 2^-28 the next term, x squared over 2, is under 2^-57 and cannot show in 1 + x.
  if (-kNearZero < x && x < kNearZero) return 1 + x;
  // Reduce to r = hi - lo with x = k ln2 + r, |r| <= ln2 / 2.
  int k = 0;
  if (x < 0) {
    // The cast cuts toward zero, so half is added away from zero to round to the nearest k: x = -1
    // gives -1.94 and k = -1.
    k = static_cast<int>(kLog2e * x - 0.5);
  } else if (x > 0) {
    k = static_cast<int>(kLog2e * x + 0.5);
  }
  const double hi = x - static_cast<double>(k) * kLn2Hi;
  const double lo = static_cast<double>(k) * kLn2Lo;
  constexpr double kP1 = 1.66666666666666657415e-01;
  constexpr double kP2 = -2.77777777770155933842e-03;
  constexpr double kP3 = 6.61375632143793436117e-05;
  constexpr double kP4 = -1.65339022054652515390e-06;
  constexpr double kP5 = 4.13813679705723846039e-08;
  const double r = hi - lo;
  const double t = r * r;
  const double c = r - t * (kP1 + t * (kP2 + t * (kP3 + t * (kP4 + t * kP5))));
  const double y = 1 - ((lo - (r * c) / (2 - c)) - hi);
  return std::ldexp(y, k);
}

double logReal(double x) noexcept {
  constexpr double kLn2Hi = 6.93147180369123816490e-01;
  constexpr double kLn2Lo = 1.90821492927058770002e-10;
  constexpr double kL1 = 6.666666666666735130e-01;
  constexpr double kL2 = 3.999999999940941908e-01;
  constexpr double kL3 = 2.857142874366239149e-01;
  constexpr double kL4 = 2.222219843214978396e-01;
  constexpr double kL5 = 1.818357216161805012e-01;
  constexpr double kL6 = 1.531383769920937332e-01;
  constexpr double kL7 = 1.479819860511658591e-01;
  constexpr double kHalfSqrt2 = 0.70710678118654752440084436210484903928483593768847;
  if (std::isnan(x) || x == std::numeric_limits<double>::infinity()) return x;
  if (x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) return -std::numeric_limits<double>::infinity();
  int ki = 0;
  double f1 = std::frexp(x, &ki);
  // Moves the mantissa from [0.5, 1) to about [0.71, 1.41), which keeps f near 0. For x = 1, frexp
  // gives 0.5 and 1; doubling makes f1 = 1 and ki = 0, so the log is exactly 0.
  if (f1 < kHalfSqrt2) {
    f1 *= 2;
    ki--;
  }
  const double f = f1 - 1;
  const double k = static_cast<double>(ki);
  const double s = f / (2 + f);
  const double s2 = s * s;
  const double s4 = s2 * s2;
  const double t1 = s2 * (kL1 + s4 * (kL3 + s4 * (kL5 + s4 * kL7)));
  const double t2 = s4 * (kL2 + s4 * (kL4 + s4 * kL6));
  const double big = t1 + t2;
  const double hfsq = 0.5 * f * f;
  return k * kLn2Hi - ((hfsq - (s * (hfsq + big) + k * kLn2Lo)) - f);
}

double log2Real(double x) noexcept {
  int e = 0;
  const double frac = std::frexp(x, &e);
  // Powers of two come out exact, without relying on log(0.5) x (1/ln 2) + e being e - 1.
  if (frac == 0.5) return static_cast<double>(e - 1);
  constexpr double kInvLn2 = 1.442695040888963407359924681001892137426645954152985934135;
  return logReal(frac) * kInvLn2 + static_cast<double>(e);
}

double powReal(double x, double y) noexcept {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  auto isOddInt = [](double v) {
    if (std::fabs(v) >= 0x1p53) return false;  // every such double is even
    double whole = 0;
    const double frac = std::modf(v, &whole);
    return frac == 0 && std::fmod(whole, 2) != 0;
  };
  // This must come before the NaN test: NaN to the power 0, and 1 to the power NaN, are both 1.
  if (y == 0 || x == 1) return 1;
  if (y == 1) return x;
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  if (x == 0) {
    if (y < 0) return std::signbit(x) && isOddInt(y) ? -kInf : kInf;
    return std::signbit(x) && isOddInt(y) ? x : 0;
  }
  if (std::isinf(y)) {
    if (x == -1) return 1;
    return (std::fabs(x) < 1) == (y > 0) ? 0 : kInf;
  }
  if (std::isinf(x)) {
    // 1 / x is -0 here, so the call lands in the zero branch with its sign rule: -inf cubed
    // becomes (-0)^-3, which is -inf.
    if (x < 0) return powReal(1 / x, -y);
    return y < 0 ? 0 : kInf;
  }
  if (y == 0.5) return std::sqrt(x);
  if (y == -0.5) return 1 / std::sqrt(x);

  double yi = 0;
  double yf = std::modf(std::fabs(y), &yi);
  if (yf != 0 && x < 0) return std::numeric_limits<double>::quiet_NaN();
  if (yi >= 0x1p63) {
    // A huge even whole power: overflow or underflow for every x but -1.
    if (x == -1) return 1;
    return (std::fabs(x) < 1) == (y > 0) ? 0 : kInf;
  }

  double a1 = 1.0;
  long long ae = 0;
  if (yf != 0) {
    // Keeps the fraction within half of zero: y = 2.75 becomes 3 and -0.25.
    if (yf > 0.5) {
      yf--;
      yi++;
    }
    a1 = expReal(yf * logReal(x));
  }
  int xe = 0;
  double x1 = std::frexp(x, &xe);
  long long e = xe;
  // a1 x 2^ae is the product so far and x1 x 2^e the current square. For 3 squared, 0.75 x 2^2
  // becomes 0.5625 x 2^4, which is 9.
  for (auto i = static_cast<std::int64_t>(yi); i != 0; i >>= 1) {
    // An exponent this large is far outside a double's range, so the loop stops before e can
    // overflow and ldexp settles on infinity or zero.
    if (e < -(1 << 12) || (1 << 12) < e) {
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
  if (y < 0) {
    a1 = 1 / a1;
    ae = -ae;
  }
  // ldexp takes an int, so the exponent is clamped before the cast.
  if (ae > std::numeric_limits<int>::max()) ae = std::numeric_limits<int>::max();
  if (ae < std::numeric_limits<int>::min()) ae = std::numeric_limits<int>::min();
  return std::ldexp(a1, static_cast<int>(ae));
}

}  // namespace halvo::recommend
