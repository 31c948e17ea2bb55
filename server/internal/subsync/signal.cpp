/*
 * Turns subtitle cues into bit patterns and counts the set slots that two patterns share at a
 * given offset. Rasterising scales the cue times, sizes the word array from the latest end and
 * then fills one slot range per cue, keeping the running count of set slots in step with the bits.
 * Two patterns can then be compared at a single shift of either sign, or at a whole run of shifts
 * from zero up, where word-shifted copies of one pattern are reused.
 */
#include "subsync/signal.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

namespace halvo::subsync {

namespace {

// Sets slots [from, to) of `s`, counting the ones that were clear.
void setRange(Signal& s, std::int64_t from, std::int64_t to) {
  // Each pass covers the part of the range inside one word. For 60 to 70 the first sets 4 bits
  // from bit 60, the second 6 bits from bit 0. The range must lie within the pattern; an empty or
  // reversed one does nothing.
  while (from < to) {
    auto word = static_cast<std::size_t>(from / 64);
    int low = static_cast<int>(from % 64);
    std::int64_t inWord = std::min<std::int64_t>(64 - low, to - from);
    // Shifting a 64-bit value by 64 is undefined, so a full word gets its own mask.
    std::uint64_t mask =
        inWord == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << inWord) - 1) << low;
    // Must run before the OR below, or slots shared by overlapping cues could not be told from new
    // ones.
    s.on += std::popcount(mask & ~s.words[word]);
    s.words[word] |= mask;
    from += inWord;
  }
}

}  // namespace

// Built for the processor's population-count instruction where it has one.
__attribute__((target_clones("popcnt", "default"))) std::int64_t andCount(const std::uint64_t* a,
                                                                          const std::uint64_t* b,
                                                                          std::size_t n) {
  std::int64_t total = 0;
  for (std::size_t i = 0; i < n; ++i) total += __builtin_popcountll(a[i] & b[i]);
  return total;
}

void shiftWords(const std::vector<std::uint64_t>& b, int bits, std::vector<std::uint64_t>& out) {
  const std::size_t n = b.size();
  out.resize(n);
  // With no bit offset the loop below would shift by 64, which is undefined.
  if (bits == 0) {
    std::copy(b.begin(), b.end(), out.begin());
    return;
  }
  for (std::size_t j = 0; j < n; ++j) {
    std::uint64_t next = j + 1 < n ? b[j + 1] : 0;
    out[j] = (b[j] >> bits) | (next << (64 - bits));
  }
}

Duration addSaturating(Duration a, Duration b) {
  std::int64_t sum = 0;
  // A sum overflows only when both terms have the same sign, so the sign of `b` tells which limit
  // was passed.
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? Duration::max() : Duration::min();
  }
  return Duration(sum);
}

Duration scaleDuration(Duration d, double scale) {
  double product = static_cast<double>(d.count()) * scale;
  if (std::isnan(product)) return Duration::zero();
  // 2^63 is exactly representable; every double below it converts without overflow.
  constexpr double kLimit = 9223372036854775808.0;
  if (product >= kLimit) return Duration::max();
  if (product < -kLimit) return Duration::min();
  return Duration(static_cast<std::int64_t>(product));
}

platform::Result<Signal> rasterise(const std::vector<Cue>& cues, Duration bin, double scale) {
  const std::int64_t width = bin.count();
  Duration end{0};
  for (const Cue& c : cues) end = std::max(end, scaleDuration(c.End, scale));
  // Tested before 2 is added and before memory is taken, so neither the slot count can overflow
  // nor the allocation grow past the limit.
  if (end.count() / width > kMaxSlots - 2) return platform::Fail(ErrPatternTooLarge);

  Signal s;
  s.bins = end.count() / width + 2;
  s.words.assign(static_cast<std::size_t>((s.bins + 63) / 64), 0);
  for (const Cue& c : cues) {
    Duration start = scaleDuration(c.Start, scale);
    Duration stop = scaleDuration(c.End, scale);
    // With 50 ms slots, a cue that starts and stops at 120 ms gets a stop of 170 ms and sets slot
    // 2 alone.
    if (stop <= start) stop = addSaturating(start, bin);
    std::int64_t from = std::max<std::int64_t>(start.count() / width, 0);
    // A cue whose end lies before its start can begin past the pattern; the cap then leaves an
    // empty range.
    std::int64_t to = std::min(stop.count() / width, s.bins);
    setRange(s, from, to);
  }
  return s;
}

std::int64_t overlap(const Signal& a, const Signal& b, std::int64_t shift) {
  // Swapping the patterns and negating the shift pairs up the same slots.
  if (shift < 0) return overlap(b, a, -shift);
  // Word i of `a` meets the bits of `b` from bit i * 64 + shift on; the walk ends at the first
  // word index beyond `b`.
  const auto wordShift = static_cast<std::size_t>(shift / 64);
  const auto bits = static_cast<int>(shift % 64);
  const std::size_t nb = b.words.size();
  std::int64_t total = 0;
  for (std::size_t i = 0; i < a.words.size() && i + wordShift < nb; ++i) {
    std::size_t j = i + wordShift;
    std::uint64_t w = b.words[j] >> bits;
    if (bits != 0 && j + 1 < nb) w |= b.words[j + 1] << (64 - bits);
    total += std::popcount(a.words[i] & w);
  }
  return total;
}

void overlaps(const Signal& a, const Signal& b, std::int64_t maxShift,
              std::vector<std::int64_t>& counts) {
  counts.assign(static_cast<std::size_t>(std::max<std::int64_t>(maxShift + 1, 0)), 0);
  std::vector<std::uint64_t> shifted;
  const std::size_t na = a.words.size(), nb = b.words.size();
  for (int bits = 0; bits < 64 && bits <= maxShift; ++bits) {
    // One shifted copy serves every shift with the same remainder: with maxShift 130, the copy for
    // 2 bits gives shifts 2, 66 and 130.
    shiftWords(b.words, bits, shifted);
    for (std::int64_t s = bits; s <= maxShift; s += 64) {
      const auto wordShift = static_cast<std::size_t>(s / 64);
      // Shifts that move past the end of `b` keep the zero assigned at the top.
      if (wordShift >= nb) break;
      counts[static_cast<std::size_t>(s)] =
          andCount(a.words.data(), shifted.data() + wordShift, std::min(na, nb - wordShift));
    }
  }
}

}  // namespace halvo::subsync
