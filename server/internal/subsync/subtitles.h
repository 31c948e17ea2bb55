// Subtitle re-timing: finds the constant delay, and optionally the frame-rate stretch, that moves
// a subtitle which is out of step with its video onto the timing of a reference subtitle of the
// same title whose timing is right.
//
// A pure library: no input or output, no shared state, no threads; every operation returns new
// lists and never modifies its inputs. The timing repair endpoint reads both files with Parse
// (srt.h), calls Align(broken, reference, DefaultOptions()), applies the result with Shift and
// writes the corrected copy with FormatSRT.
//
// How Align works: each subtitle becomes a bit pattern of 50 ms slots in which text is on screen
// (signal.h); for each of the nine frame-rate stretches and every slot shift within ±60 s the
// overlap of the two patterns is counted with word-wise AND and popcount, scored against the
// smaller pattern, and the best (score, stretch, shift) kept together with the best score of any
// candidate far from it (the runner-up). An answer that is weak (score below 0.45) or not clearly
// better than another timing (margin below 0.10) is refused rather than guessed.
#pragma once

#include <string>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/error.h"

namespace halvo::subsync {

using platform::Duration;

// One group of subtitle lines on screen from Start to End (durations from the start of the
// video, nanosecond resolution). Text is the cue's lines joined with "\n", as read.
struct Cue {
  Duration Start{0};
  Duration End{0};
  std::string Text;

  bool operator==(const Cue&) const = default;
};

// Drops every cue whose text is blank after trimming, swaps Start and End where End is before
// Start, then sorts by Start (stable: cues with equal starts keep their order).
std::vector<Cue> Normalise(const std::vector<Cue>& cues);

// Applies an alignment: every time t becomes offset + t × scale (the product truncated to whole
// nanoseconds). A cue whose new end is below 0 becomes 0 to 0 (keeping its text); otherwise a
// negative new start is raised to 0. The result is sorted by the new start (stable). A scale of
// 0 or below, or one that is not finite, counts as 1; times saturate at the limits of Duration
// instead of wrapping.
std::vector<Cue> Shift(const std::vector<Cue>& cues, Duration offset, double scale);

// The nine stretch factors tried by default, in order: the ratios between the frame rates
// 23.976, 24, 25, 29.97 and 30 (two of them occur twice).
const std::vector<double>& FrameRateScales();

// The search settings.
struct Options {
  Duration Bin{0};             // width of one slot of the bit pattern
  Duration MaxShift{0};        // largest delay tried in each direction
  int MinCues = 0;             // fewest cues each subtitle must have
  double MinScore = 0;         // lowest best score accepted
  double MinMargin = 0;        // lowest lead of the best score over the runner-up accepted
  std::vector<double> Scales;  // stretches tried, in order; empty means {1}
};

// Bin 50 ms, MaxShift 60 s, MinCues 20, MinScore 0.45, MinMargin 0.10, Scales FrameRateScales().
Options DefaultOptions();

// A found alignment: apply it with Shift(broken, Offset, Scale).
struct Result {
  Duration Offset{0};  // added to every time after stretching; a whole number of slots
  double Scale = 1;    // the stretch applied to every time
  double Score = 0;    // best score, 0 to 1
  double Margin = 0;   // best score minus the runner-up's

  // True when the result changes anything worth changing: |Offset| of at least 100 ms, or a
  // Scale that is not exactly 1. Without a correction the subtitle is already in time.
  bool Correction() const;
  // The offset in seconds with a sign and two decimals ("+1.50s", "-0.25s", "+0.00s"), then
  // " at %.4f×" when the scale is not exactly 1 ("+2.00s at 1.0427×").
  std::string String() const;
};

// Align's refusal: the result would be a guess. Found by kind anywhere in an error chain:
//   if (auto* no = err.as<subsync::ErrNoAlignment>()) show(no->Reason);
// Reason is one of the sentences below, meant for the viewer unchanged; Score and Margin are 0
// when no search took place. Its text is "subsync: %s (score %.2f, margin %.2f)".
struct ErrNoAlignment : platform::ErrorDetail {
  ErrNoAlignment(std::string reason, double score, double margin)
      : Reason(std::move(reason)), Score(score), Margin(margin) {}
  std::string message() const override;

  std::string Reason;
  double Score;
  double Margin;
};

// The refusal reasons.
inline constexpr const char* kReasonTooFewCues =
    "there are not enough lines in one of these subtitles to compare them";
inline constexpr const char* kReasonNoCommonSpeech = "these subtitles have no speech in common";
inline constexpr const char* kReasonTooDifferent =
    "these two subtitles are too different to line up \u2014 they may be for different cuts of "
    "this title";
inline constexpr const char* kReasonAmbiguous =
    "no single timing fits better than the others, so the result would be a guess";

// Finds the delay (and stretch) that moves `broken` onto `reference`'s timing; a positive offset
// delays the broken subtitle. Options with a Bin of 0 or below are replaced as a whole by
// DefaultOptions().
//
// Fails with an ErrNoAlignment when either subtitle has fewer than MinCues cues, when neither
// pattern has a slot in common to compare (nothing on screen), when the best score is below
// MinScore, or when its margin over the runner-up is below MinMargin (equal values are
// accepted). Fails with ErrCueTooLate (srt.h) when a cue time lies beyond ±kMaxCueTime (Parse
// never yields such cues), and with ErrPatternTooLarge (signal.h) when the options would need a
// bit pattern of more than kMaxSlots slots; neither is an ErrNoAlignment.
platform::Result<Result> Align(const std::vector<Cue>& broken, const std::vector<Cue>& reference,
                               const Options& options);

}  // namespace halvo::subsync
