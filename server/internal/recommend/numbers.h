// Arithmetic whose exact results are part of the engine's behaviour.
//
// Weights decay by powers (0.94^i per history position); a last-bit difference in such a weight
// can swap two titles of equal standing, so powers are computed the way the reference runtime
// computes them (Go's math.Pow: binary exponentiation over the mantissa, scaled at the end),
// not by the C library's pow, whose last bit may differ. Variation hashes are FNV-1a.
#pragma once

#include <cstdint>
#include <string_view>

namespace halvo::recommend {

// x raised to the whole power n, bit for bit as Go's math.Pow(x, float64(n)).
double powInt(double x, std::int64_t n) noexcept;

// x raised to any real power y, by Go's math.Pow algorithm (the whole part of y by binary
// exponentiation as powInt, the fraction as exp(yf x log x)) over the portable exp and log of
// Go's math package, so every build and every C library gives the same bits.
double powReal(double x, double y) noexcept;
// Go's math.Log2: exact for powers of two, else log(frac) x (1/ln 2) + exp.
double log2Real(double x) noexcept;
// Go's portable math.Exp and math.Log.
double expReal(double x) noexcept;
double logReal(double x) noexcept;

// FNV-1a, 64-bit (offset basis 14695981039346656037, prime 1099511628211), continued over
// `bytes` from `hash` (start with kFnv64Offset).
inline constexpr std::uint64_t kFnv64Offset = 14695981039346656037ull;
inline constexpr std::uint64_t kFnv64Prime = 1099511628211ull;
constexpr std::uint64_t fnv1a64(std::string_view bytes,
                                std::uint64_t hash = kFnv64Offset) noexcept {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnv64Prime;
  }
  return hash;
}

// FNV-1a, 32-bit (offset basis 2166136261, prime 16777619), for per-title choices that must
// repeat exactly between builds.
inline constexpr std::uint32_t kFnv32Offset = 2166136261u;
inline constexpr std::uint32_t kFnv32Prime = 16777619u;
constexpr std::uint32_t fnv1a32(std::string_view bytes,
                                std::uint32_t hash = kFnv32Offset) noexcept {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= kFnv32Prime;
  }
  return hash;
}

}  // namespace halvo::recommend
