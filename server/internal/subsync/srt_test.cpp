// Reading and writing SubRip: the forgiving parser's edge cases, the cap on cue times, the
// writer's time format, tidying and shifting cues, and a bounded random-input run of the parser.
#include "subsync/srt.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "subsync/signal.h"

namespace halvo::subsync {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Stores the times as given, so tests can build reversed or negative cues that Parse would not
// return.
Cue cue(Duration start, Duration end, std::string text) { return {start, end, std::move(text)}; }

// Malformed text and a time beyond the cap both give nullopt; only the flag tells them apart, so
// each case checks both.
TEST(ParseTimestamp, Forms) {
  struct Case {
    std::string_view text;
    std::optional<Duration> want;
    bool tooLate = false;
  };
  // The late cases reach the cap by different routes. "2880:00,001" has its minutes exactly at
  // their ceiling and is pushed over by the fraction, "2881:00" and "0:0:172801" exceed the
  // ceiling of a single part, and the 20-digit hour would overflow 64 bits if clockPart kept
  // multiplying.
  const Case cases[] = {
      {"00:00:01,000", 1s},
      {" 00:00:01.5 ", 1500ms},
      {"00:01.5", 1500ms},
      {"00:02", 2s},
      {"1:02:03,4567", 1h + 2min + 3s + 456ms},
      {"00:00:01,05", 1s + 50ms},
      {"00:00:01,", 1s},
      {"00:75:00", 75min},
      {"00: 01 :02", 1min + 2s},
      {"00:00:-1,000", std::nullopt},
      {"+1:00", std::nullopt},
      {"00:00:01,5x", std::nullopt},
      {"00:00:01, 5", std::nullopt},
      {"01", std::nullopt},
      {"1:2:3:4", std::nullopt},
      {"00::01", std::nullopt},
      {"", std::nullopt},
      {"aa:bb", std::nullopt},
      // The cap: 48 hours is the latest time a cue may name.
      {"48:00:00,000", 48h},
      {"47:59:59,999", 48h - 1ms},
      {"48:00:00,001", std::nullopt, true},
      {"2880:00,001", std::nullopt, true},
      {"2881:00", std::nullopt, true},
      {"0:0:172801", std::nullopt, true},
      {"1000000:00:00,000", std::nullopt, true},
      {"99999999999999999999999:00:00", std::nullopt, true},
  };
  for (const auto& c : cases) {
    bool late = false;
    EXPECT_EQ(parseTimestamp(c.text, &late), c.want) << c.text;
    EXPECT_EQ(late, c.tooLate) << c.text;
  }
}

TEST(Parse, Files) {
  struct Case {
    std::string name;
    std::string file;
    std::vector<Cue> want;
  };
  // Number lines such as "1" and "2" need no handling of their own: they come while no cue is open
  // and are skipped like other stray text. The last case also ends without a newline, so its cue
  // is closed by the final finish in Parse rather than by a blank line.
  const std::vector<Case> cases = {
      {"CR LF lines, two text lines",
       "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nWorld\r\n\r\n",
       {cue(1s, 2500ms, "Hello\nWorld")}},
      {"byte-order mark and WEBVTT header skipped",
       "\xEF\xBB\xBFWEBVTT\n\n00:01.5 --> 00:02\nHi\n",
       {cue(1500ms, 2s, "Hi")}},
      {"position fields after the end time ignored",
       "00:00:01,000 --> 00:00:04,000 X1:40 Y1:20\nText\n",
       {cue(1s, 4s, "Text")}},
      {"text lines kept untrimmed, lone CR kept",
       "1\n00:00:01,000 --> 00:00:02,000\n  indented \nend\r\r\n",
       {cue(1s, 2s, "  indented \nend\r")}},
      {"arrow with nothing after it is no timing line; its text is skipped",
       "00:00:01,000 -->   \nlost\n\n00:00:03,000 --> 00:00:04,000\nkept\n",
       {cue(3s, 4s, "kept")}},
      {"two timing lines in a row: the empty first cue is dropped",
       "00:00:01,000 --> 00:00:02,000\n00:00:03,000 --> 00:00:04,000\nsecond\n",
       {cue(3s, 4s, "second")}},
      {"a blank line ends the text; what follows is skipped",
       "00:00:01,000 --> 00:00:02,000\nfirst\n \nstray\n",
       {cue(1s, 2s, "first")}},
      {"sorted by start, reversed times swapped",
       "00:00:09,000 --> 00:00:08,000\nlate\n\n00:00:01,000 --> 00:00:02,000\nearly\n",
       {cue(1s, 2s, "early"), cue(8s, 9s, "late")}},
      {"all cues blank: no cues and no error",
       "1\n00:00:01,000 --> 00:00:02,000\n\n2\n00:00:03,000 --> 00:00:04,000\n   \n",
       {}},
      {"bad end timestamp: not a timing line",
       "00:00:01,000 --> soon\nx\n\n00:00:05,000 --> 00:00:06,000\ny",
       {cue(5s, 6s, "y")}},
  };
  for (const auto& c : cases) {
    auto got = Parse(c.file);
    // An ASSERT rather than an EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(Parse, Refusals) {
  auto none = Parse("1\nHello there\n\nno times at all\n");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoCues));
  EXPECT_EQ(none.error().message(), "subsync: no subtitle cues found");
  // An empty file never enters the line loop, so it fails for want of a timing line.
  EXPECT_FALSE(Parse("").has_value());

  // A cue at a million hours would need a 9 GB bit pattern: refused before anything is built,
  // and told apart from other files as unreadable.
  for (std::string_view line :
       {"1000000:00:00,000 --> 1000000:00:05,000",
        "00:00:01,000 --> 99999999999999999999:00:00,000", "48:00:00,000 --> 48:00:00,001"}) {
    // A good cue comes first, which shows that cues already read do not save a file with a late
    // time after them. The lines cover a late time on both sides, one on the end only, and one
    // that is a single millisecond over.
    std::string file = "00:00:01,000 --> 00:00:02,000\nfine\n\n" + std::string(line) + "\nlate\n";
    auto got = Parse(file);
    ASSERT_FALSE(got) << line;
    EXPECT_TRUE(got.error().is(ErrCueTooLate)) << line;
    EXPECT_TRUE(got.error().is(ErrNoCues)) << line;
    EXPECT_EQ(got.error().message(), "subsync: subtitle times run past 48 hours");
  }
  // A late time on a line that is no timing line anyway changes nothing.
  auto ok = Parse("1000000:00:00,000 -->\n00:00:01,000 --> 00:00:02,000\nx\n");
  // The first line has no field after its arrow, so parseTimingLine answers kNone before it reads
  // the late start. Judging the start first would refuse the whole file.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 1u);
}

TEST(FormatSRT, Writes) {
  EXPECT_EQ(FormatSRT({}), "");
  // The start of -5 s is written as 0, and 1 s plus 999999 µs is cut to 1,999 instead of rounding
  // up to 2,000. The 61 minutes carry into the hours, giving 101:01:05,007. An empty text leaves
  // three newlines in a row: one after the times and two that close the cue.
  EXPECT_EQ(
      FormatSRT({cue(-5s, 1s + 999999us, "a\nb"), cue(100h + 61min + 5s + 7ms, 101h * 2, "")}),
      "1\n00:00:00,000 --> 00:00:01,999\na\nb\n\n"
      "2\n101:01:05,007 --> 202:00:00,000\n\n\n");

  // These cues are already sorted, not blank and in whole milliseconds, which is what an exact
  // round trip needs; the last one ends right on the cap.
  std::vector<Cue> cues = {cue(1s, 2500ms, "one"), cue(3s, 4s, "two\nlines"),
                           cue(47h + 59min, 48h, "last")};
  auto back = Parse(FormatSRT(cues));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, cues);
}

TEST(Normalise, DropsSwapsAndSortsStably) {
  // Cue "a" must be swapped before sorting, since it is its new start of 1 s that puts it first.
  // Cues "b", "c" and "d" share a start and have to keep this order, even though "d" ends
  // earliest.
  std::vector<Cue> in = {cue(5s, 6s, "b"), cue(2s, 1s, "a"), cue(5s, 7s, "c"), cue(0s, 1s, " \t\n"),
                         cue(5s, 5s, "d")};
  const auto copy = in;
  EXPECT_THAT(Normalise(in),
              ElementsAre(cue(1s, 2s, "a"), cue(5s, 6s, "b"), cue(5s, 7s, "c"), cue(5s, 5s, "d")));
  EXPECT_EQ(in, copy);
}

TEST(Shift, MovesStretchesAndClamps) {
  struct Case {
    std::string name;
    Duration offset;
    double scale;
    Cue in;
    Cue want;
  };
  // Stretching comes before the offset: 2 s × 2 + 1 s is 5 s, where the other order would give 6
  // s. In the first case the end falls to -1 s, so the cue collapses to 0, while in the second
  // only the start goes negative and the end stays at 1 s.
  const std::vector<Case> cases = {
      {"early cue vanishes to 0-0", -3s, 1, cue(1s, 2s, "x"), cue(0s, 0s, "x")},
      {"start clamps at 0", -3s, 1, cue(2s, 4s, "x"), cue(0s, 1s, "x")},
      {"delay", 1500ms, 1, cue(2s, 4s, "x"), cue(3500ms, 5500ms, "x")},
      {"stretch then offset", 1s, 2, cue(2s, 4s, "x"), cue(5s, 9s, "x")},
      {"scale 0 counts as 1", 0s, 0, cue(2s, 4s, "x"), cue(2s, 4s, "x")},
      {"negative scale counts as 1", 0s, -2, cue(2s, 4s, "x"), cue(2s, 4s, "x")},
      {"NaN scale counts as 1", 0s, std::nan(""), cue(2s, 4s, "x"), cue(2s, 4s, "x")},
      {"product truncated", 0s, 1.0000000001, cue(3ns, 7ns, "x"), cue(3ns, 7ns, "x")},
      {"saturates instead of wrapping", Duration::max(), 1, cue(1s, 2s, "x"),
       cue(Duration::max(), Duration::max(), "x")},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(Shift({c.in}, c.offset, c.scale), ElementsAre(c.want)) << c.name;
  }
  // The result follows the new starts: "a" collapses to 0, "c" moves to 1 s and "b" to 2 s.
  EXPECT_THAT(Shift({cue(5s, 6s, "b"), cue(1s, 2s, "a"), cue(4s, 5s, "c")}, -3s, 1),
              ElementsAre(cue(0s, 0s, "a"), cue(1s, 2s, "c"), cue(2s, 3s, "b")));
}

// Random bytes, and random damage to a valid file, never crash the parser or yield a cue beyond
// the cap; what it reads is sorted and survives writing and reading again.
TEST(Parse, RandomInputIsHandledSafely) {
  // The fixed seed and the plain use of rng() with remainders give the same inputs on every run,
  // so a failure can be repeated.
  std::mt19937_64 rng(20240611);
  const std::string seed =
      "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\n\r\n2\n01:02:03.4 --> 1:02:04 X1:4\nHi\n\n"
      "3\n47:59:59,999 --> 48:00:00,000\n\xEF\xBB\xBF\xC3\x28 caf\xC3\xA9\n";
  // Mostly characters of timing lines, so that random strings have a chance of forming one. The
  // multi-byte sequences are drawn a byte at a time, which also yields broken UTF-8.
  const std::string alphabet = "0123456789:,.-> \n\r\t\xEF\xBB\xBF\xC3\xA9x";
  for (int i = 0; i < 20000; ++i) {
    std::string input;
    // A quarter of the rounds, 5000, use random strings of up to 299 bytes; the other 15000 damage
    // the valid seed with one to six edits.
    if (i % 4 == 0) {
      input.resize(rng() % 300);
      for (char& c : input) c = static_cast<char>(alphabet[rng() % alphabet.size()]);
    } else {
      input = seed;
      for (int edits = 1 + static_cast<int>(rng() % 6); edits > 0; --edits) {
        // Earlier edits may have erased everything, and a remainder by zero is undefined; position
        // 0 is still valid for the inserts.
        std::size_t at = input.empty() ? 0 : rng() % input.size();
        switch (rng() % 4) {
          case 0:
            if (!input.empty()) input[at] = static_cast<char>(rng());
            break;
          case 1:
            input.insert(at, 1, alphabet[rng() % alphabet.size()]);
            break;
          case 2:
            if (!input.empty()) input.erase(at, 1 + rng() % 8);
            break;
          default:
            // Up to nine digits land anywhere, which can push a clock part past the cap.
            input.insert(at, std::to_string(rng() % 1000000000));
        }
      }
    }
    auto got = Parse(input);
    if (!got) {
      // One check covers both refusals, because ErrCueTooLate also tests as ErrNoCues.
      ASSERT_TRUE(got.error().is(ErrNoCues)) << got.error().message();
      continue;
    }
    for (std::size_t k = 0; k < got->size(); ++k) {
      const Cue& c = (*got)[k];
      ASSERT_GE(c.Start, 0s);
      ASSERT_LE(c.Start, c.End);
      ASSERT_LE(c.End, kMaxCueTime);
      if (k > 0) {
        ASSERT_LE((*got)[k - 1].Start, c.Start);
      }
    }
    if (got->empty()) continue;  // written out, no cues is an empty file, which has no timing
    auto again = Parse(FormatSRT(*got));
    ASSERT_TRUE(again) << ::testing::PrintToString(input) << "\n" << FormatSRT(*got);
    // No cue may be lost or split: the texts hold no blank line and no timing line, either of
    // which would end a cue on the second reading.
    ASSERT_EQ(again->size(), got->size());
    // Times return exactly because Parse yields whole milliseconds. Text is not compared, since a
    // carriage return kept at the end of a line is taken as part of "\r\n" when read again.
    for (std::size_t k = 0; k < got->size(); ++k) {
      ASSERT_EQ((*again)[k].Start, (*got)[k].Start);
      ASSERT_EQ((*again)[k].End, (*got)[k].End);
    }
    // What Parse accepts always fits a pattern (48 h at 50 ms is 432 KB of words).
    if (i % 50 == 0) {
      // The factor is the largest in FrameRateScales, so a cue ending at 48 h reaches about 50 h
      // here.
      ASSERT_TRUE(rasterise(*got, 50ms, 1.0427093760427093));
    }
  }
}

}  // namespace
}  // namespace halvo::subsync
