// The bit pattern of a subtitle: when text is on screen, one bit per time slot, 64 slots to a
// word. Internal to the alignment; exposed for its tests and benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/core/error.h"
#include "subsync/subtitles.h"

namespace halvo::subsync {

// The most slots a pattern may have (4 MiB of words): 48 hours at 50 ms slots need 3.5 million.
inline constexpr std::int64_t kMaxSlots = std::int64_t{1} << 25;

// Options that would need a pattern of more than kMaxSlots slots (a tiny Bin, a huge stretch).
inline const platform::Error ErrPatternTooLarge =
    platform::Error::sentinel("subsync: subtitle too long for this slot width");

// Slot k is bit k % 64 of words[k / 64].
struct Signal {
  std::vector<std::uint64_t> words;
  std::int64_t bins = 0;  // number of slots
  std::int64_t on = 0;    // number of slots set
};

// `d` × `scale` truncated to whole nanoseconds, saturating at the limits of Duration; a product
// that is not a number gives 0.
Duration scaleDuration(Duration d, double scale);
// a + b, saturating at the limits of Duration.
Duration addSaturating(Duration a, Duration b);

// The pattern of `cues` stretched by `scale`, with slots of `bin` (above 0):
//   - every time is the cue's time × scale, truncated; `end` is the largest scaled End (at
//     least 0); the pattern has end / bin + 2 slots;
//   - a cue sets the slots from (scaled start / bin), at least 0, up to but not including
//     (stop / bin), at most the slot count, where stop is the scaled end when it is after the
//     scaled start and scaled start + bin otherwise (a cue of zero length covers one slot).
// Fails with ErrPatternTooLarge beyond kMaxSlots slots.
platform::Result<Signal> rasterise(const std::vector<Cue>& cues, Duration bin, double scale);

// The number of slots k for which slot k of `a` and slot k + shift of `b` are both set.
std::int64_t overlap(const Signal& a, const Signal& b, std::int64_t shift);

// The number of bits set in both a[i] and b[i] for i below n: the hot loop of the alignment
// (9 stretches × 2401 shifts × a few thousand words).
std::int64_t andCount(const std::uint64_t* a, const std::uint64_t* b, std::size_t n);
// out[j] = word j of `b` shifted down by `bits` (0 to 63), with the low bits of word j + 1 (0
// past the end) moved in at the top.
void shiftWords(const std::vector<std::uint64_t>& b, int bits, std::vector<std::uint64_t>& out);

// overlap(a, b, s) for every s from 0 to maxShift, into counts[s] (resized to maxShift + 1).
// The same counts as one overlap call per shift, computed word-aligned: `b` is shifted by each
// bit offset once, so every shift is a plain AND and popcount over whole words.
void overlaps(const Signal& a, const Signal& b, std::int64_t maxShift,
              std::vector<std::int64_t>& counts);

}  // namespace halvo::subsync
