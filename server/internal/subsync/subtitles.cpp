/*
 * Finds the delay and stretch that lay one subtitle over another, and applies them. Align turns
 * both cue lists into slot patterns with rasterise, has overlaps count the shared slots for each
 * shift, and returns the best candidate or a refusal. Shift then moves the cues by the Offset and
 * Scale of that Result. Normalise and Shift build new lists and end in the same stable sort, so
 * their output is ordered by start.
 */
#include "subsync/subtitles.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/core/text.h"
#include "subsync/signal.h"
#include "subsync/srt.h"

namespace halvo::subsync {

namespace {

using namespace std::chrono_literals;

void sortByStart(std::vector<Cue>& cues) {
  std::stable_sort(cues.begin(), cues.end(),
                   [](const Cue& a, const Cue& b) { return a.Start < b.Start; });
}

bool withinCap(const std::vector<Cue>& cues) {
  auto ok = [](Duration d) { return d <= kMaxCueTime && d >= -kMaxCueTime; };
  return std::all_of(cues.begin(), cues.end(),
                     [&](const Cue& c) { return ok(c.Start) && ok(c.End); });
}

platform::Error refuse(std::string reason, double score, double margin) {
  return platform::Error::make<ErrNoAlignment>(std::move(reason), score, margin);
}

}  // namespace

std::vector<Cue> Normalise(const std::vector<Cue>& cues) {
  std::vector<Cue> out;
  out.reserve(cues.size());
  for (const Cue& c : cues) {
    if (platform::trimSpace(c.Text).empty()) continue;
    out.push_back(c);
    // Swapped in the copy and before the sort, which uses Start as its key.
    if (out.back().End < out.back().Start) std::swap(out.back().Start, out.back().End);
  }
  sortByStart(out);
  return out;
}

std::vector<Cue> Shift(const std::vector<Cue>& cues, Duration offset, double scale) {
  // Written as a negation so that NaN, for which every comparison is false, is caught too;
  // isfinite then rules out infinity.
  if (!(scale > 0) || !std::isfinite(scale)) scale = 1;
  std::vector<Cue> out;
  out.reserve(cues.size());
  for (const Cue& c : cues) {
    // The end is worked out first because it decides the cue's fate: below 0 the start simply
    // stays at the zero set here.
    Cue moved{Duration::zero(), addSaturating(offset, scaleDuration(c.End, scale)), c.Text};
    if (moved.End < Duration::zero()) {
      moved.End = Duration::zero();
    } else {
      moved.Start =
          std::max(addSaturating(offset, scaleDuration(c.Start, scale)), Duration::zero());
    }
    out.push_back(std::move(moved));
  }
  sortByStart(out);
  return out;
}

const std::vector<double>& FrameRateScales() {
  // The order matters on a tie, as Align keeps the scale it tried first. Repeated factors must
  // stay digit for digit the same: Align compares scales exactly, so a slightly different copy of
  // the winning scale would count as a rival with nearly the same score and shrink the margin.
  static const std::vector<double> scales = {1,
                                             0.999,
                                             1.001001001001001,
                                             1.0416666666666667,
                                             0.96,
                                             1.0427093760427093,
                                             0.95904,
                                             1.001001001001001,
                                             0.999};
  return scales;
}

Options DefaultOptions() {
  return Options{.Bin = 50ms,
                 .MaxShift = 60s,
                 .MinCues = 20,
                 .MinScore = 0.45,
                 .MinMargin = 0.10,
                 .Scales = FrameRateScales()};
}

bool Result::Correction() const {
  return std::abs(Offset.count()) >= Duration(100ms).count() || Scale != 1;
}

std::string Result::String() const {
  // As Go's Duration.Seconds: whole seconds plus the rest, each converted on its own.
  std::int64_t ns = Offset.count();
  // Quotient and remainder both carry the sign, so -1.5 s becomes -1 plus -0.5.
  double seconds =
      static_cast<double>(ns / 1'000'000'000) + static_cast<double>(ns % 1'000'000'000) / 1e9;
  std::string out = fmt::format("{:+.2f}s", seconds);
  if (Scale != 1) out += fmt::format(" at {:.4f}\u00d7", Scale);
  return out;
}

std::string ErrNoAlignment::message() const {
  return fmt::format("subsync: {} (score {:.2f}, margin {:.2f})", Reason, Score, Margin);
}

platform::Result<Result> Align(const std::vector<Cue>& broken, const std::vector<Cue>& reference,
                               const Options& options) {
  // Also guarantees a positive Bin for the divisions below.
  const Options o = options.Bin <= Duration::zero() ? DefaultOptions() : options;
  if (std::ssize(broken) < o.MinCues || std::ssize(reference) < o.MinCues) {
    return platform::Fail(refuse(kReasonTooFewCues, 0, 0));
  }
  if (!withinCap(broken) || !withinCap(reference)) return platform::Fail(ErrCueTooLate);
  const std::vector<double> scales = o.Scales.empty() ? std::vector<double>{1} : o.Scales;

  auto ref = rasterise(reference, o.Bin, 1);
  if (!ref) return platform::Fail(ref.error());
  // With the defaults this is 1200 slots each way, so 2401 shifts are judged per stretch, and
  // farSlots is 20.
  const std::int64_t maxShift = o.MaxShift.count() / o.Bin.count();
  const std::int64_t farSlots = Duration(1s).count() / o.Bin.count();

  bool found = false;
  double best = 0, runnerUp = 0, bestScale = 1;
  std::int64_t bestShift = 0;
  std::vector<std::int64_t> later, earlier;  // overlaps at shifts 0..n and 0..-n
  for (double scale : scales) {
    auto sig = rasterise(broken, o.Bin, scale);
    if (!sig) return platform::Fail(sig.error());
    // A pattern with nothing on screen would make the divisor of the score 0.
    if (sig->on == 0 || ref->on == 0) continue;
    const auto floor = static_cast<double>(std::min(sig->on, ref->on));
    // Beyond the longer pattern every overlap is 0; nothing past it is counted or stored.
    const std::int64_t reach = std::min(maxShift, std::max(sig->bins, ref->bins) + 64);
    overlaps(*sig, *ref, reach, later);
    // Moving the broken subtitle earlier is the same as moving the reference later, so swapping
    // the arguments gives the negative shifts.
    overlaps(*ref, *sig, reach, earlier);
    // The candidates are judged in the order of the search: most negative shift first.
    for (std::int64_t shift = -maxShift; shift <= maxShift; ++shift) {
      const auto& side = shift < 0 ? earlier : later;
      const auto at = static_cast<std::size_t>(shift < 0 ? -shift : shift);
      // Shifts past the stored range still take part as candidates, with a score of 0.
      const std::int64_t count = at < side.size() ? side[at] : 0;
      double score = static_cast<double>(count) / floor;
      // Neighbours of a peak score almost as high and are no real rivals. With 50 ms slots and the
      // best at shift 30, shift 10 is ignored but shift 9 counts; a different stretch counts at
      // any shift.
      bool far = scale != bestScale || std::abs(shift - bestShift) > farSlots;
      if (!found) {
        found = true;
        best = score;
        bestScale = scale;
        // Only a strictly higher score takes over, so of equal scores the earliest tried stays. A
        // far one that ties becomes the runner-up and brings the margin down to 0.
        bestShift = shift;
      } else if (score > best) {
        if (far) runnerUp = std::max(runnerUp, best);
        best = score;
        bestScale = scale;
        bestShift = shift;
      } else if (far) {
        runnerUp = std::max(runnerUp, score);
      }
    }
  }
  if (!found) return platform::Fail(refuse(kReasonNoCommonSpeech, 0, 0));

  const double margin = best - runnerUp;
  // Weakness is reported before ambiguity. With the defaults, a best of 0.50 against 0.42 passes
  // here but fails the next test with a margin of 0.08.
  if (best < o.MinScore) return platform::Fail(refuse(kReasonTooDifferent, best, margin));
  if (margin < o.MinMargin) return platform::Fail(refuse(kReasonAmbiguous, best, margin));
  // Converts slots back to time: shift 30 at 50 ms is +1.5 s.
  return Result{.Offset = Duration(bestShift * o.Bin.count()),
                .Scale = bestScale,
                .Score = best,
                .Margin = margin};
}

}  // namespace halvo::subsync
