/*
 * Turns SubRip text into cues and cues back into text. Parse cuts its input into lines and asks
 * parseTimingLine whether each one opens a cue; both times of such a line go through
 * parseTimestamp, which holds every clock part against the cap before multiplying it. Collected
 * cues leave through Normalise, so callers get them sorted and without blank ones. FormatSRT goes
 * the other way and writes cues in the order given. No state outlives a call.
 */
#include "subsync/srt.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "platform/core/text.h"

namespace halvo::subsync {

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMaxCueMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(kMaxCueTime).count();

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A non-negative decimal integer of ASCII digits only. Values past `ceiling` read as
// `ceiling + 1`, so that a part of any length is told "too large" without overflowing.
std::optional<std::int64_t> clockPart(std::string_view s, std::int64_t ceiling) {
  s = platform::trimSpace(s);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (!isDigit(c)) return std::nullopt;
    // Past the ceiling v stops growing but the loop runs on, so a later non-digit still makes the
    // part malformed rather than too large. With a ceiling of 48, "999" goes 9, 99, stays at 99
    // and returns 49.
    if (v <= ceiling) v = v * 10 + (c - '0');
  }
  return std::min(v, ceiling + 1);
}

// The first field of `s` (a run of characters that are not Unicode white space).
std::string_view firstField(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    auto r = platform::decodeRune(s.substr(begin));
    if (!platform::isSpace(r.rune)) break;
    begin += r.width;
  }
  std::size_t end = begin;
  while (end < s.size()) {
    auto r = platform::decodeRune(s.substr(end));
    if (platform::isSpace(r.rune)) break;
    end += r.width;
  }
  return s.substr(begin, end - begin);
}

// kTooLate is kept apart from kNone because Parse refuses the whole file on the first, but treats
// the second as text or skips it.
enum class Timing { kNone, kCue, kTooLate };

// Reads a timing line into `start` and `end`.
Timing parseTimingLine(std::string_view line, Duration& start, Duration& end) {
  auto arrow = line.find("-->");
  if (arrow == std::string_view::npos) return Timing::kNone;
  std::string_view field = firstField(line.substr(arrow + 3));
  if (field.empty()) return Timing::kNone;
  bool startLate = false, endLate = false;
  auto s = parseTimestamp(line.substr(0, arrow), &startLate);
  auto e = parseTimestamp(field, &endLate);
  // Malformed wins over late: a line with one late time and one unreadable time is ordinary text,
  // and must not get the file refused.
  if ((!s && !startLate) || (!e && !endLate)) return Timing::kNone;
  if (startLate || endLate) return Timing::kTooLate;
  start = *s;
  end = *e;
  return Timing::kCue;
}

void appendTime(std::string& out, Duration d) {
  if (d < Duration::zero()) d = Duration::zero();
  std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  fmt::format_to(std::back_inserter(out), "{:02d}:{:02d}:{:02d},{:03d}", ms / 3'600'000,
                 ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace

std::optional<Duration> parseTimestamp(std::string_view text, bool* tooLate) {
  if (tooLate != nullptr) *tooLate = false;
  text = platform::trimSpace(text);
  if (text.empty()) return std::nullopt;
  std::string_view clock = text, fraction;
  if (auto dot = text.find_first_of(",."); dot != std::string_view::npos) {
    clock = text.substr(0, dot);
    fraction = text.substr(dot + 1);
  }

  std::string_view parts[3];
  int n = 0;
  for (;;) {
    auto colon = clock.find(':');
    // Tested before the store, so a fourth part is rejected instead of being written past the end
    // of parts.
    if (n == 3) return std::nullopt;
    parts[n++] = clock.substr(0, colon);
    if (colon == std::string_view::npos) break;
    clock.remove_prefix(colon + 1);
  }
  if (n < 2) return std::nullopt;

  // Each part is checked against the cap before it is multiplied, so the sum cannot overflow.
  constexpr std::int64_t kUnitMs[] = {3'600'000, 60'000, 1000};
  // Two parts skip the hour unit, so "75:00" is 75 minutes; n is 2 or 3 here.
  const std::int64_t* unit = kUnitMs + (3 - n);
  std::int64_t total = 0;
  bool late = false;
  for (int i = 0; i < n; ++i) {
    // The ceilings are 48 hours, 2880 minutes and 172800 seconds, so three parts add up to at most
    // 144 hours.
    auto v = clockPart(parts[i], kMaxCueMs / unit[i]);
    if (!v) return std::nullopt;
    if (*v > kMaxCueMs / unit[i]) {
      // No early return here: a malformed part or fraction further on still has to be noticed.
      late = true;
    } else {
      total += *v * unit[i];
    }
  }
  if (!fraction.empty()) {
    std::string_view digits = fraction.substr(0, 3);
    std::int64_t ms = 0;
    for (char c : digits) {
      if (!isDigit(c)) return std::nullopt;
      ms = ms * 10 + (c - '0');
    }
    // Pads short fractions to milliseconds: "05" gives 5, then one pass makes it 50.
    for (std::size_t i = digits.size(); i < 3; ++i) ms *= 10;
    total += ms;
  }
  // Parts can each be within their ceiling and still exceed the cap together, as "48:00:00,001"
  // does by one millisecond.
  if (late || total > kMaxCueMs) {
    if (tooLate != nullptr) *tooLate = true;
    return std::nullopt;
  }
  return std::chrono::milliseconds(total);
}

platform::Result<std::vector<Cue>> Parse(std::string_view file) {
  if (file.starts_with("\xEF\xBB\xBF")) file.remove_prefix(3);

  std::vector<Cue> cues;
  bool sawTiming = false;
  bool inCue = false;
  Cue cue;
  bool firstLine = true;
  // Does nothing to the list when no cue is open, so it can be called freely. The reset gives the
  // moved-from cue a known empty text again.
  auto finish = [&] {
    if (inCue) cues.push_back(std::move(cue));
    cue = Cue{};
    inCue = false;
  };

  while (!file.empty()) {
    auto nl = file.find('\n');
    std::string_view line = file.substr(0, nl);
    // "\r\n" ends a line as "\n" does; a lone "\r" stays part of the text.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    // Consumed before the switch, so each continue below still advances to the next line.
    file.remove_prefix(nl == std::string_view::npos ? file.size() : nl + 1);

    Duration start{0}, end{0};
    switch (parseTimingLine(line, start, end)) {
      case Timing::kTooLate:
        return platform::Fail(ErrCueTooLate);
      case Timing::kCue:
        finish();
        sawTiming = true;
        inCue = true;
        cue.Start = start;
        cue.End = end;
        firstLine = true;
        continue;
      case Timing::kNone:
        break;
    }
    if (!inCue) continue;
    if (platform::trimSpace(line).empty()) {
      finish();
      continue;
    }
    if (!firstLine) cue.Text.push_back('\n');
    cue.Text.append(line);
    firstLine = false;
  }
  finish();
  if (!sawTiming) return platform::Fail(ErrNoCues);
  return Normalise(cues);
}

std::string FormatSRT(const std::vector<Cue>& cues) {
  std::string out;
  std::size_t size = 0;
  // The 40 bytes cover two 12-character times, the arrow, four newlines and a number of up to
  // seven digits; longer output merely makes the string grow.
  for (const Cue& c : cues) size += c.Text.size() + 40;
  out.reserve(size);
  std::size_t number = 0;
  for (const Cue& c : cues) {
    fmt::format_to(std::back_inserter(out), "{}\n", ++number);
    appendTime(out, c.Start);
    out.append(" --> ");
    appendTime(out, c.End);
    out.push_back('\n');
    out.append(c.Text);
    out.append("\n\n");
  }
  return out;
}

}  // namespace halvo::subsync
