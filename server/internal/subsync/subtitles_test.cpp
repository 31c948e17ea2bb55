// The alignment: bit patterns and their overlap against a bit-by-bit count, finding a known delay
// and stretch back, every refusal, and the result's texts.
#include "subsync/subtitles.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "subsync/signal.h"
#include "subsync/srt.h"

namespace halvo::subsync {
namespace {

using namespace std::chrono_literals;

// Dialogue-like cues: 1 to 5 s on screen, 0.2 to 4 s apart, from `first` on.
std::vector<Cue> dialogue(int count, std::uint64_t seed, Duration first = 5s) {
  // The engine's output is fixed by the standard, so a seed gives the same cues on each run and a
  // failure can be repeated. Plain modulo keeps that true across platforms, where the library's
  // distributions may differ.
  std::mt19937_64 rng(seed);
  std::vector<Cue> out;
  Duration t = first;
  for (int i = 0; i < count; ++i) {
    Duration on = std::chrono::milliseconds(1000 + rng() % 4000);
    out.push_back({t, t + on, "line " + std::to_string(i)});
    t += on + std::chrono::milliseconds(200 + rng() % 3800);
  }
  return out;
}

// The slow reader that the fast counts are checked against. Slots outside the pattern read as off,
// so callers may shift past either end. Slot 65 is bit 1 of word 1, lowest bit first.
bool bit(const Signal& s, std::int64_t k) {
  if (k < 0 || k >= s.bins) return false;
  return (s.words[static_cast<std::size_t>(k / 64)] >> (k % 64)) & 1;
}

TEST(Signal, Rasterise) {
  struct Case {
    std::string name;
    std::vector<Cue> cues;
    double scale;
    std::int64_t bins, on;
    std::vector<std::int64_t> set;
  };
  // With 50 ms slots, a slot is on when the moment it begins lies inside the cue, the end
  // excluded: 100 to 250 ms takes in 100, 150 and 200, so slots 2, 3 and 4. A zero-length cue is
  // the exception and still gets one. The expected bins are the last scaled end in whole slots
  // plus two: 250 / 50 + 2 = 7.
  const std::vector<Case> cases = {
      {"one cue", {{100ms, 250ms, "a"}}, 1, 7, 3, {2, 3, 4}},
      {"zero-length cue covers one slot", {{100ms, 100ms, "a"}}, 1, 4, 1, {2}},
      {"short cue short of the next boundary sets nothing", {{110ms, 140ms, "a"}}, 1, 4, 0, {}},
      {"overlapping cues counted once",
       {{0ms, 200ms, "a"}, {100ms, 300ms, "b"}},
       1,
       8,
       6,
       {0, 1, 2, 3, 4, 5}},
      {"stretched", {{100ms, 200ms, "a"}}, 2, 10, 4, {4, 5, 6, 7}},
      {"negative start clipped", {{-100ms, 100ms, "a"}}, 1, 4, 2, {0, 1}},
      {"across a word boundary", {{3150ms, 3300ms, "a"}}, 1, 68, 3, {63, 64, 65}},
      {"nothing", {}, 1, 2, 0, {}},
  };
  for (const auto& c : cases) {
    auto s = rasterise(c.cues, 50ms, c.scale);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->bins, c.bins) << c.name;
    EXPECT_EQ(s->on, c.on) << c.name;
    EXPECT_EQ(s->words.size(), static_cast<std::size_t>((c.bins + 63) / 64)) << c.name;
    std::vector<std::int64_t> set;
    for (std::int64_t k = 0; k < s->bins; ++k) {
      if (bit(*s, k)) set.push_back(k);
    }
    EXPECT_EQ(set, c.set) << c.name;
  }
  // The pattern's size is bounded whatever the options ask for.
  auto huge = rasterise({{0s, 40h, "a"}}, 1ns, 1);
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().is(ErrPatternTooLarge));
}

TEST(Signal, OverlapMatchesABitByBitCount) {
  std::mt19937_64 rng(7);
  for (int round = 0; round < 40; ++round) {
    auto a =
        rasterise(dialogue(5 + round % 7, rng(), std::chrono::milliseconds(rng() % 3000)), 50ms, 1);
    auto b =
        rasterise(dialogue(3 + round % 5, rng(), std::chrono::milliseconds(rng() % 3000)), 50ms, 1);
    ASSERT_TRUE(a && b);
    // The shifts cluster around multiples of 64, where a word of one pattern lines up with a whole
    // word of the other, and one step to the side, where it straddles two.
    for (std::int64_t shift : {-700L, -200L, -129L, -128L, -64L, -63L, -1L, 0L, 1L, 5L, 63L, 64L,
                               65L, 127L, 128L, 300L, 1200L}) {
      std::int64_t want = 0;
      // Slot k of the first pattern meets slot k + shift of the second; bit reads false beyond the
      // ends, so the loop needs no limits for the second.
      for (std::int64_t k = 0; k < a->bins; ++k) want += bit(*a, k) && bit(*b, k + shift);
      ASSERT_EQ(overlap(*a, *b, shift), want) << "round " << round << " shift " << shift;
    }
    // The batch the alignment uses gives the same counts for every shift.
    std::vector<std::int64_t> counts;
    overlaps(*a, *b, 1300, counts);
    ASSERT_EQ(counts.size(), 1301u);
    for (std::int64_t shift = 0; shift <= 1300; ++shift) {
      ASSERT_EQ(counts[static_cast<std::size_t>(shift)], overlap(*a, *b, shift)) << shift;
    }
  }
}

TEST(Align, FindsAnExactDelay) {
  // Long enough (1.4 h) that the 0.1% stretches drift well apart from the exact fit.
  auto reference = dialogue(1000, 1);
  auto broken = Shift(reference, -2s, 1);  // the broken copy runs 2 s early
  auto got = Align(broken, reference, DefaultOptions());
  ASSERT_TRUE(got) << got.error().message();
  // The offset is what must be added to the broken copy, hence the opposite sign of the -2 s
  // applied above.
  EXPECT_EQ(got->Offset, 2s);
  EXPECT_EQ(got->Scale, 1);
  EXPECT_EQ(got->Score, 1);
  EXPECT_GE(got->Margin, 0.10);
  EXPECT_EQ(got->String(), "+2.00s");
  EXPECT_TRUE(got->Correction());
}

TEST(Align, FindsADelayAndAStretchBack) {
  // Two hours of dialogue; the broken copy was timed for another frame rate and starts 2.35 s
  // early: reference = 2.35 s + broken × 1.0427...
  constexpr double kStretch = 1.0427093760427093;
  auto reference = dialogue(1200, 2);
  std::vector<Cue> broken;
  for (const Cue& c : reference) {
    // Undoes the correction Align should find, solving reference = 2350 ms + broken × stretch for
    // broken. A reference time of 5000 ms becomes 2650 / 1.0427, about 2541 ms. The first cue
    // starts at 5 s, so no time turns negative.
    auto back = [&](Duration t) {
      return Duration(
          static_cast<std::int64_t>(static_cast<double>((t - 2350ms).count()) / kStretch));
    };
    broken.push_back({back(c.Start), back(c.End), c.Text});
  }
  auto got = Align(broken, reference, DefaultOptions());
  ASSERT_TRUE(got) << got.error().message();
  // Exact equality of doubles can be asked for because this very value is one of the default
  // Scales and the result carries the listed number, not an estimate.
  EXPECT_EQ(got->Scale, kStretch);
  EXPECT_LE(std::chrono::abs(got->Offset - 2350ms), 50ms) << got->String();
  EXPECT_GE(got->Score, 0.9);

  auto fixed = Shift(broken, got->Offset, got->Scale);
  ASSERT_EQ(fixed.size(), reference.size());
  // Checked cue by cue up to the end of the list: an error in the stretch grows with time, so a
  // slightly wrong pair could fit the early lines and miss the late ones.
  for (std::size_t i = 0; i < fixed.size(); ++i) {
    ASSERT_LE(std::chrono::abs(fixed[i].Start - reference[i].Start), 50ms) << i;
  }
}

TEST(Align, Refusals) {
  auto many = dialogue(100, 3);
  // The same on/off rhythm every 2 s: every whole number of periods fits equally well.
  std::vector<Cue> metronome;
  for (int i = 0; i < 200; ++i) {
    Duration t = std::chrono::seconds(2 * i + 10);
    metronome.push_back({t, t + 1s, "tick"});
  }
  // Lines too short to fill a single slot: nothing to compare.
  std::vector<Cue> blips;
  // Each blip lasts from 110 to 140 ms past a whole second, between the slot boundaries at 100 and
  // 150 ms, so none is set. Thirty of them exceed the default minimum of 20 cues, which keeps the
  // count check from refusing first.
  for (int i = 0; i < 30; ++i) {
    Duration t = std::chrono::seconds(i) + 110ms;
    blips.push_back({t, t + 30ms, "blip"});
  }
  struct Case {
    std::string name;
    std::vector<Cue> broken, reference;
    std::string reason;
    // False marks the refusals that must report a score and margin of 0.
    bool searched;
  };
  // 19 cues is one under the default minimum, tried on either side. The metronome is matched with
  // itself, so a perfect fit exists and is refused for not being unique.
  const std::vector<Case> cases = {
      {"19 cues against 100", dialogue(19, 4), many, kReasonTooFewCues, false},
      {"100 cues against 19", many, dialogue(19, 4), kReasonTooFewCues, false},
      {"nothing on screen", many, blips, kReasonNoCommonSpeech, false},
      {"unrelated subtitles", dialogue(100, 5, 600s), many, kReasonTooDifferent, true},
      {"periodic: a guess", metronome, metronome, kReasonAmbiguous, true},
  };
  for (const auto& c : cases) {
    auto got = Align(c.broken, c.reference, DefaultOptions());
    ASSERT_FALSE(got) << c.name;
    const auto* no = got.error().as<ErrNoAlignment>();
    ASSERT_NE(no, nullptr) << c.name << ": " << got.error().message();
    EXPECT_EQ(no->Reason, c.reason) << c.name;
    if (!c.searched) {
      EXPECT_EQ(no->Score, 0) << c.name;
      EXPECT_EQ(no->Margin, 0) << c.name;
    }
    EXPECT_EQ(got.error().message(), fmt::format("subsync: {} (score {:.2f}, margin {:.2f})",
                                                 c.reason, no->Score, no->Margin));
  }
  // The guess is a perfect fit, one period away from another nearly perfect one.
  auto guess = Align(metronome, metronome, DefaultOptions());
  const auto* periodic = guess.error().as<ErrNoAlignment>();
  EXPECT_EQ(periodic->Score, 1);
  // Moved by one 2 s period, 199 of the 200 ticks still meet, a loss of half a percent.
  EXPECT_LT(periodic->Margin, 0.01);
}

TEST(Align, OptionsAndLimits) {
  auto reference = dialogue(1000, 6);
  auto broken = Shift(reference, 700ms, 1);
  // A Bin of 0 replaces every option by the defaults, so 1000 cues are enough despite MinCues.
  auto got = Align(broken, reference, Options{.Bin = 0ns, .MinCues = 5000, .MinScore = 2});
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Offset, -700ms);
  // Equal thresholds are accepted.
  Options exact = DefaultOptions();
  // The same input gives the same score and margin again, so both limits are met exactly; a strict
  // comparison would refuse here.
  exact.MinScore = got->Score;
  exact.MinMargin = got->Margin;
  EXPECT_TRUE(Align(broken, reference, exact));
  // An empty list of stretches tries 1 alone.
  Options plain = DefaultOptions();
  plain.Scales.clear();
  EXPECT_EQ(Align(broken, reference, plain)->Scale, 1);

  auto late = reference;
  late.push_back({1000000h, 1000000h + 1s, "late"});
  auto refused = Align(late, reference, DefaultOptions());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrCueTooLate));
  EXPECT_EQ(refused.error().as<ErrNoAlignment>(), nullptr);

  Options fine = DefaultOptions();
  fine.Bin = 1ns;
  EXPECT_TRUE(Align(broken, reference, fine).error().is(ErrPatternTooLarge));
}

TEST(Result, TextAndCorrection) {
  struct Case {
    Duration offset;
    double scale;
    std::string text;
    bool correction;
  };
  // At stretch 1 an offset of 50 ms either way does not count as a correction, while 100 ms does;
  // a stretch other than 1 counts even with no offset. The offset stays in seconds however long it
  // is: -61 s, not minutes.
  const Case cases[] = {
      {1500ms, 1, "+1.50s", true},
      {-250ms, 1, "-0.25s", true},
      {0ms, 1, "+0.00s", false},
      {50ms, 1, "+0.05s", false},
      {-50ms, 1, "-0.05s", false},
      {100ms, 1, "+0.10s", true},
      {-150ms, 1, "-0.15s", true},
      {0ms, 1.001001001001001, "+0.00s at 1.0010\u00d7", true},
      {2s, 1.0427093760427093, "+2.00s at 1.0427\u00d7", true},
      {-61s, 0.95904, "-61.00s at 0.9590\u00d7", true},
  };
  for (const auto& c : cases) {
    Result r{.Offset = c.offset, .Scale = c.scale};
    EXPECT_EQ(r.String(), c.text);
    EXPECT_EQ(r.Correction(), c.correction) << c.text;
  }
}

TEST(DefaultOptions, Values) {
  Options o = DefaultOptions();
  EXPECT_EQ(o.Bin, 50ms);
  EXPECT_EQ(o.MaxShift, 60s);
  EXPECT_EQ(o.MinCues, 20);
  EXPECT_EQ(o.MinScore, 0.45);
  EXPECT_EQ(o.MinMargin, 0.10);
  EXPECT_EQ(o.Scales, (std::vector<double>{1, 0.999, 1.001001001001001, 1.0416666666666667, 0.96,
                                           1.0427093760427093, 0.95904, 1.001001001001001, 0.999}));
}

}  // namespace
}  // namespace halvo::subsync
