// Subtitle re-timing: the alignment of a two-hour subtitle of 1,200 cues (goal: under 50 ms) and
// of a three-hour one of 4 MiB (the largest file the gateway reads), each against a copy shifted
// by 2.35 s and stretched by 1.0427 (25 against 23.976 frames per second).
//
//   align/*      Align alone, on parsed cues (what the goal is about)
//   repair/*     what the repair endpoint does with both files: Parse both, Align, Shift,
//                FormatSRT
//   floor/*      the reference for align: the same 9 × 2401 word-wise AND and popcount passes
//                over the same two patterns, shifted beforehand, with nothing else (no
//                rasterising, no shifting, no scoring)
//   linescan/*   the reference for parsing: finding every line break of both files with memchr
//
// After the table it prints each measured figure beside its reference and the 50 ms goal, as
// ratios from this one run (absolute figures move on a shared machine; ratios hold).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/collector.h"
#include "subsync/signal.h"
#include "subsync/srt.h"
#include "subsync/subtitles.h"

namespace {

using namespace halvo::subsync;
using namespace std::chrono_literals;

constexpr double kStretch = 1.0427093760427093;

struct Pair {
  std::string reference;  // SubRip text with the right timing
  std::string broken;     // the same cues 2.35 s early and squeezed by 1 / 1.0427
  std::vector<Cue> referenceCues, brokenCues;
};

// `count` cues spread over `length`, each 1 to 5 s long, with `textBytes` of text each.
Pair makePair(int count, Duration length, std::size_t textBytes) {
  std::mt19937_64 rng(42);
  const Duration period = length / count;
  std::vector<Cue> ref, broken;
  for (int i = 0; i < count; ++i) {
    Duration start = period * i + std::chrono::milliseconds(rng() % 1000);
    Duration on = std::chrono::milliseconds(1000 + rng() % 4000);
    on = std::min(on, period - 50ms);
    std::string text = "Line " + std::to_string(i) + " ";
    while (text.size() < textBytes) text += "and some more words of dialogue\n";
    text.resize(textBytes);
    if (text.back() == '\n') text.back() = '.';
    ref.push_back({start, start + on, text});
    auto back = [](Duration t) {
      return Duration(
          static_cast<std::int64_t>(static_cast<double>((t - 2350ms).count()) / kStretch));
    };
    broken.push_back({std::max(back(start), Duration::zero()), back(start + on), text});
  }
  Pair p{FormatSRT(ref), FormatSRT(broken), {}, {}};
  p.referenceCues = *Parse(p.reference);
  p.brokenCues = *Parse(p.broken);
  return p;
}

const Pair& twoHours() {
  static const Pair p = makePair(1200, 2h, 40);
  return p;
}
const Pair& threeHours4MiB() {
  // 2,160 cues of 1,900 bytes: just under the 4 MiB cap once numbered and timed.
  static const Pair p = makePair(2160, 3h, 1900);
  return p;
}
const Pair& pairFor(const benchmark::State& state) {
  return state.range(0) == 2 ? twoHours() : threeHours4MiB();
}

void check(const halvo::platform::Result<Result>& r) {
  if (!r || r->Scale != kStretch || std::chrono::abs(r->Offset - 2350ms) > 50ms) {
    std::fprintf(stderr, "alignment not found back: %s\n",
                 r ? r->String().c_str() : r.error().message().c_str());
    std::exit(1);
  }
}

void BM_Align(benchmark::State& state) {
  const Pair& p = pairFor(state);
  for (auto _ : state) {
    auto r = Align(p.brokenCues, p.referenceCues, DefaultOptions());
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    check(r);
    state.ResumeTiming();
  }
  state.counters["file_KiB"] = static_cast<double>(p.broken.size()) / 1024;
  state.counters["cues"] = static_cast<double>(p.brokenCues.size());
}

void BM_Repair(benchmark::State& state) {
  const Pair& p = pairFor(state);
  for (auto _ : state) {
    auto broken = Parse(p.broken);
    auto reference = Parse(p.reference);
    auto r = Align(*broken, *reference, DefaultOptions());
    std::string fixed = FormatSRT(Shift(*broken, r->Offset, r->Scale));
    benchmark::DoNotOptimize(fixed);
    state.PauseTiming();
    check(r);
    state.ResumeTiming();
  }
}

// The 64 copies of `b` shifted by 0 to 63 bits, so that every shift is a word-aligned pass.
std::vector<std::vector<std::uint64_t>> bitShifts(const Signal& b) {
  std::vector<std::vector<std::uint64_t>> out(64);
  for (int bits = 0; bits < 64; ++bits) shiftWords(b.words, bits, out[bits]);
  return out;
}

// Only the word-wise AND and popcount passes of the search, over copies shifted beforehand.
void BM_Floor(benchmark::State& state) {
  const Pair& p = pairFor(state);
  const Signal ref = *rasterise(p.referenceCues, 50ms, 1);
  const Signal broken = *rasterise(p.brokenCues, 50ms, kStretch);
  const auto refShifted = bitShifts(ref), brokenShifted = bitShifts(broken);
  const Options o = DefaultOptions();
  const std::int64_t maxShift = o.MaxShift / o.Bin;
  auto pass = [](const Signal& a, const std::vector<std::vector<std::uint64_t>>& b,
                 std::int64_t s) -> std::int64_t {
    std::size_t ws = static_cast<std::size_t>(s / 64), nb = b[0].size();
    if (ws >= nb) return 0;
    return andCount(a.words.data(), b[s % 64].data() + ws, std::min(a.words.size(), nb - ws));
  };
  for (auto _ : state) {
    std::int64_t total = 0;
    for (std::size_t scale = 0; scale < o.Scales.size(); ++scale) {
      for (std::int64_t shift = -maxShift; shift <= maxShift; ++shift) {
        total += shift < 0 ? pass(ref, brokenShifted, -shift) : pass(broken, refShifted, shift);
      }
    }
    benchmark::DoNotOptimize(total);
  }
}

void BM_LineScan(benchmark::State& state) {
  const Pair& p = pairFor(state);
  for (auto _ : state) {
    std::size_t lines = 0;
    for (const std::string* f : {&p.broken, &p.reference}) {
      const char* at = f->data();
      const char* end = at + f->size();
      while ((at = static_cast<const char*>(std::memchr(at, '\n', end - at))) != nullptr) {
        ++lines;
        ++at;
      }
    }
    benchmark::DoNotOptimize(lines);
  }
}

BENCHMARK(BM_Align)->Name("align")->ArgName("h")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Repair)->Name("repair")->ArgName("h")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Floor)->Name("floor")->ArgName("h")->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LineScan)
    ->Name("linescan")
    ->ArgName("h")
    ->Arg(2)
    ->Arg(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  halvo::bench::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();

  auto& ms = collector.ms;
  std::printf("\n%-44s %9s %9s %7s\n", "measure", "ms", "reference", "ratio");
  auto row = [](const std::string& what, double value, double reference) {
    if (value <= 0 || reference <= 0) return;
    std::printf("%-44s %9.2f %9.2f %7.2f\n", what.c_str(), value, reference, value / reference);
  };
  for (std::string h : {"2", "3"}) {
    const std::string label = h == "2" ? "2 h, 1,200 cues" : "3 h, 4 MiB";
    const double align = ms["align/h:" + h], repair = ms["repair/h:" + h];
    row(label + ": align vs 50 ms goal", align, 50);
    row(label + ": align vs floor", align, ms["floor/h:" + h]);
    row(label + ": parse, shift, write vs linescan", repair - align, ms["linescan/h:" + h]);
  }
  return 0;
}
