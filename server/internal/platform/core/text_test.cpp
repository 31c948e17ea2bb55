/*
 * Checks the UTF-8, character-class, quoting and number helpers against literal inputs, with
 * expected results that often follow Go's conventions down to the wording of parse errors. Tables
 * local to each test hold the cases, and a loop runs them through one or more helpers. Several
 * loops print the failing input through quote, so broken bytes show up as escapes; quote has its
 * own table further down, and a fault there also blurs those messages. The tests share no state
 * and can run in any order.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace halvo::platform {
namespace {

// Ill-formed input gives kRuneError with width 1, so a caller steps over a single byte and tries
// again from the next one.
TEST(Utf8, DecodeFollowsGoErrorWidths) {
  struct Case {
    std::string in;
    char32_t rune;
    // Bytes consumed. With kRuneError this is what separates bad input (1) from a genuine U+FFFD
    // in the text (3).
    size_t width;
  } cases[] = {
      {"a", U'a', 1},
      {"\xc3\xa9", U'\u00e9', 2},
      {"\xe2\x82\xac", U'\u20ac', 3},
      {"\xf0\x9f\x98\x80", U'\U0001F600', 4},
      {"\xe2\x82"
       "a",
       kRuneError, 1},                      // truncated sequence: one error per byte
      {"\xc0\x80", kRuneError, 1},          // overlong
      {"\xed\xa0\x80", kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},  // above U+10FFFF
      {"\x80", kRuneError, 1},
      {"\xef\xbf\xbd", kRuneError, 3},  // a real U+FFFD
  };
  for (const auto& c : cases) {
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << quote(c.in);
    EXPECT_EQ(d.width, c.width) << quote(c.in);
  }
}

TEST(Utf8, CountsValidatesAndRepairs) {
  // Six bytes but five characters, since the accented letter takes two.
  EXPECT_EQ(runeCount("h\xc3\xa9llo"), 5u);
  // The literal is split because a \x escape takes in every hex digit that follows, and "a" is
  // one.
  EXPECT_EQ(runeCount("\xe2\x82"
                      "a"),
            3u);  // two stray bytes and "a"
  EXPECT_EQ(runeCount(""), 0u);
  EXPECT_TRUE(validUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUtf8("ok\xff"));
  // These three bytes would encode U+D800; surrogates have no valid UTF-8 form even though the bit
  // pattern looks regular.
  EXPECT_FALSE(validUtf8("\xed\xa0\x80"));
  // Each bad byte gets its own U+FFFD, so two in a row give two. Go's strings.ToValidUTF8 would
  // replace the whole run once.
  EXPECT_EQ(toValidUtf8("a\xff\xfe"
                        "b\xc3\xa9"),
            "a\uFFFD\uFFFD"
            "b\u00e9");

  std::string out;
  // A surrogate, then the first value above U+10FFFF: neither can be encoded, so each appends
  // U+FFFD instead of nothing or broken bytes. The string accumulates, and one comparison checks
  // all three calls.
  appendRune(out, 0xD800);
  appendRune(out, 0x110000);
  appendRune(out, U'\U0001F600');
  EXPECT_EQ(out, "\uFFFD\uFFFD\U0001F600");
}

// Trimming has to work on whole characters: U+0085 and U+00A0 both begin with the byte C2, yet a
// lone C2 left at the end must survive.
TEST(Text, TrimSpaceUsesUnicodeWhiteSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" \t\n\v\f\rx y\r\n", "x y"},
      {"\u00a0\u2003x\u3000\u0085", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero-width space is not white space
      {"   ", ""},
      {"x\xff ", "x\xff"},  // an invalid byte stops the trimming
      {" \xc2", "\xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << quote(c.in);
}

TEST(Text, CaseMappingAndFolding) {
  // The last sigma becomes the ordinary small one, not the word-final form: each character is
  // mapped without looking at its neighbours.
  EXPECT_EQ(toLower("HALVO Ünïcode ΣΑΣ"), "halvo ünïcode σασ");
  EXPECT_EQ(toUpper("straße ǆ"), "STRAßE Ǆ");  // simple mappings only: ß stays
  // An invalid byte turns into the three-byte U+FFFD, so the result can be longer than the input:
  // three bytes in, five out.
  EXPECT_EQ(toLower("A\xffZ"), "a\uFFFDz");

  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"Halvo TV", "HALVO tv", true},
      {"k", "\u212a", true},  // Kelvin sign
      {"\u03c3", "\u03c2", true},
      {"\u017f", "S", true},              // long s
      {"stra\u00dfe", "STRASSE", false},  // no full folding
      {"\u0130", "i", false},
      {"abc", "abcd", false},
      {"", "", true},
  };
  // Byte lengths cannot serve as a shortcut for inequality: "k" is one byte and the Kelvin sign
  // three, yet they match. Characters are still paired one to one, which is why the sharp s does
  // not equal "SS".
  for (const auto& c : cases) EXPECT_EQ(equalFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(Text, CharacterClasses) {
  EXPECT_TRUE(isLetter(U'\u00e9'));
  EXPECT_TRUE(isLetter(U'\u4e2d'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_TRUE(isDigit(U'\u0663'));  // Arabic-Indic three
  // One half is numeric but not a decimal digit, and only the latter counts.
  EXPECT_FALSE(isDigit(U'\u00bd'));
  EXPECT_TRUE(isSpace(U'\u2029'));
  EXPECT_FALSE(isSpace(U'\u200b'));
  // The ASCII space is printable while the no-break space below is not, which is why quote escapes
  // U+00A0.
  EXPECT_TRUE(isPrint(U' '));
  EXPECT_TRUE(isPrint(U'\u00e9'));
  EXPECT_TRUE(isPrint(U'\U0001F600'));
  EXPECT_FALSE(isPrint(U'\u00a0'));
  EXPECT_FALSE(isPrint(U'\u00ad'));
  EXPECT_FALSE(isPrint(U'\x7f'));
  EXPECT_FALSE(isPrint(U'\U000E0001'));
  EXPECT_TRUE(isControl(U'\x1b'));
  EXPECT_TRUE(isControl(U'\x7f'));
  // U+009F is the last C1 control; U+00A0 on the next line checks the other side of that boundary.
  EXPECT_TRUE(isControl(U'\u009f'));
  EXPECT_FALSE(isControl(U'\u00a0'));
  EXPECT_FALSE(isControl(U'\u202e'));         // a format character, not a control
  EXPECT_TRUE(hasControl("emby\xc2\x85-1"));  // U+0085 inside
  EXPECT_FALSE(hasControl("emby\x85-1"));     // a lone continuation byte is no character
  EXPECT_FALSE(hasControl("\u00e9mby"));
}

// What the texts kept from outside may hold: an identifier nothing unseen (hasInvisible), a
// title nothing that breaks its line (hasControlOrSeparator), while keeping the bidirectional
// marks right-to-left titles need.
TEST(Text, WhatAnIdAndATitleMayHold) {
  struct Case {
    const char* name;
    std::string inside;
    // The three flags are nested: a control also counts for the second check, and whatever the
    // second catches is invisible too. A new row should keep that order.
    bool control, controlOrSeparator, invisible;
  };
  // The noncharacter rows probe the edges of the ranges: U+FDD0 to U+FDEF with U+FDCF just before,
  // and the last two code points of a plane with U+1FFFD just before.
  const Case cases[] = {
      {"letters", "abc", false, false, false},
      {"an escape", "\x1b", true, true, true},
      {"a tab", "\t", true, true, true},
      {"a DEL", "\x7f", true, true, true},
      {"a next line (C1)", "\u0085", true, true, true},
      {"the last C1", "\u009f", true, true, true},
      {"a line separator", "\u2028", false, true, true},
      {"a paragraph separator", "\u2029", false, true, true},
      {"a soft hyphen", "\u00ad", false, false, true},
      {"a Mongolian vowel separator", "\u180e", false, false, true},
      {"a zero-width space", "\u200b", false, false, true},
      {"a zero-width joiner", "\u200d", false, false, true},
      {"a byte order mark", "\ufeff", false, false, true},
      {"an annotation anchor", "\ufff9", false, false, true},
      {"a language tag", "\U000e0001", false, false, true},
      {"a tag letter", "\U000e0041", false, false, true},
      {"a left-to-right mark", "\u200e", false, false, true},
      {"a right-to-left mark", "\u200f", false, false, true},
      {"an Arabic letter mark", "\u061c", false, false, true},
      {"a right-to-left override", "\u202e", false, false, true},
      {"an isolate", "\u2067", false, false, true},
      {"U+FFFE", "\xef\xbf\xbe", false, false, true},
      {"U+FFFF", "\xef\xbf\xbf", false, false, true},
      {"U+FDD0", "\xef\xb7\x90", false, false, true},
      {"U+FDEF", "\xef\xb7\xaf", false, false, true},
      {"U+1FFFE", "\xf0\x9f\xbf\xbe", false, false, true},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", false, false, true},
      // Seen as themselves.
      {"U+FDCF, before the noncharacters", "\ufdcf", false, false, false},
      {"U+FFFD", "\ufffd", false, false, false},
      {"U+1FFFD", "\U0001fffd", false, false, false},
      {"a no-break space", "\u00a0", false, false, false},
      {"Hebrew", "\u05e9\u05dc\u05d5\u05dd", false, false, false},
      {"Arabic", "\u0633\u0644\u0627\u0645", false, false, false},
      {"a lone continuation byte", "\x85", false, false, false},
  };
  for (const Case& c : cases) {
    // The checks below compare bare booleans, so without the trace a failure would not say which
    // row it came from.
    SCOPED_TRACE(c.name);
    // Plain letters on both sides put the sample mid-string and keep a lone continuation byte from
    // joining a lead byte into a valid character.
    const std::string text = "ab" + c.inside + "cd";
    EXPECT_EQ(hasControl(text), c.control);
    EXPECT_EQ(hasControlOrSeparator(text), c.controlOrSeparator);
    EXPECT_EQ(hasInvisible(text), c.invisible);
  }
}

TEST(Text, ExcerptCutsBeforeACharacterAndSaysSo) {
  // One byte short of the 200 limit, so whatever follows starts on the last byte allowed. A
  // two-byte character there would end at 201 and is dropped whole, leaving 199 bytes before the
  // ellipsis.
  const std::string x199(199, 'x');
  struct Case {
    const char* name;
    std::string in;
    // Counts bytes of the kept text, not characters, and leaves out the ellipsis: 201 bytes cut at
    // 200 come back as 203, as U+2026 takes three.
    std::size_t max;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", 200, ""},
      {"short", "<html>", 200, "<html>"},
      {"exactly the limit", std::string(200, 'x'), 200, std::string(200, 'x')},
      {"a byte over", std::string(201, 'x'), 200, std::string(200, 'x') + "\u2026"},
      {"a 2 KB page", std::string(2048, 'p'), 200, std::string(200, 'p') + "\u2026"},
      {"a two-byte character across the limit", x199 + "\u00e9", 200, x199 + "\u2026"},
      {"a four-byte character across the limit", x199 + "\U0001F600z", 200, x199 + "\u2026"},
      {"a character that ends at the limit", x199.substr(1) + "\u00e9z", 200,
       x199.substr(1) + "\u00e9\u2026"},
      {"invalid bytes count one each", x199 + "\xff\xfe", 200, x199 + "\xff\u2026"},
      {"another limit", "abcdef", 3, "abc\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(excerpt(c.in, c.max), c.want);
  }
  // Covers the default limit. The input must stay longer than kQuotedAnswerBytes, or nothing is
  // cut and no ellipsis appears.
  EXPECT_EQ(excerpt(std::string(300, 'y')), std::string(kQuotedAnswerBytes, 'y') + "\u2026");
}

TEST(Text, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"caf\xc3\xa9 \xe2\x98\xba", "\"caf\u00e9 \u263a\""},
      {"bad\xff\xfe", R"("bad\xff\xfe")"},
      {"\xe2\x82", R"("\xe2\x82")"},
      {"\u00a0\u200b\ufeff", R"("\u00a0\u200b\ufeff")"},
      {"\U000E0001", R"("\U000e0001")"},
      {"\U0001F600", "\"\U0001F600\""},
      {"\ufffd", "\"\ufffd\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(Text, QuoteTimeTextEscapesEveryNonAsciiByte) {
  // The micro sign is printable and quote would keep it; here its two bytes are escaped
  // separately.
  EXPECT_EQ(quoteTimeText("1\xc2\xb5x"), R"("1\xc2\xb5x")");
  // A newline comes out as \x0a, not \n, and DEL passes through unescaped, so this is not
  // interchangeable with quote.
  EXPECT_EQ(quoteTimeText("a\"\\\n\x7f"), "\"a\\\"\\\\\\x0a\x7f\"");
}

TEST(Text, ParseBool) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(parseBool(s), true) << s;
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    EXPECT_EQ(parseBool(s), false) << s;
  }
  // This tests whether the result holds a value, not the value itself: a successful parse of "0"
  // would fail here. Mixed case and surrounding spaces are refused.
  for (const char* s : {"yes", "tRUE", " true", "", "2"}) EXPECT_FALSE(parseBool(s)) << s;
  EXPECT_EQ(parseBool("yes").error().message(),
            R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(Text, ParseIntegers) {
  struct Case {
    std::string in;
    bool ok;
    // Compared only when ok is true; the zeros in the failing rows are placeholders.
    int64_t want;
  } cases[] = {
      {"90", true, 90},
      {"+7", true, 7},
      {"-1", true, -1},
      {"007", true, 7},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {" 4", false, 0},
      {"4 ", false, 0},
      {"1_000", false, 0},
      {"four", false, 0},
      {"1.5", false, 0},
      {"+-1", false, 0},
  };
  for (const auto& c : cases) {
    auto r = parseInt64(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << quote(c.in);
    // Reading the value of a failed result must be avoided, and a mismatch in success was already
    // reported above.
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want) << quote(c.in);
    }
  }
  EXPECT_EQ(parseInt64("x1").error().message(),
            R"(strconv.ParseInt: parsing "x1": invalid syntax)");
  // One below the minimum. The table accepts -9223372036854775808 although its magnitude does not
  // fit a positive int64_t, so the limit depends on the sign.
  EXPECT_EQ(parseInt64("-9223372036854775809").error().message(),
            R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)");
  // Overflow is noticed before a later bad character, as in Go.
  EXPECT_EQ(parseInt64("99999999999999999999x").error().message(),
            R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)");
  // What could not be read is quoted by its first 200 bytes: it may be a whole outside answer.
  EXPECT_EQ(parseInt64(std::string(5000, 'x')).error().message(),
            "strconv.ParseInt: parsing \"" + std::string(200, 'x') + "\u2026\": invalid syntax");

  EXPECT_EQ(parseUint64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
  // Unsigned parsing takes no sign at all, not even on zero, whereas parseInt64 reads "+7".
  EXPECT_FALSE(parseUint64("+1"));
  EXPECT_FALSE(parseUint64("-0"));
  EXPECT_EQ(parseUint64("18446744073709551616").error().message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

// The shortest digits that read back to the same double, so 0.1 + 0.2 needs seventeen. Exponent
// form starts below 1e-4 and from 1e6 on: 999999 stays plain and 1234567 becomes 1.234567e+06.
TEST(Text, FormatFloatShortestG) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {1e6, "1e+06"},
      {2.5e-05, "2.5e-05"},
      {123456, "123456"},
      {999999, "999999"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {3.0, "3"},
      {-1.5, "-1.5"},
      {0.0, "0"},
      {-0.0, "-0"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatFloat(c.v), c.want) << c.want;
}

TEST(Text, FormatFloatFixedAndExponent) {
  // The same value prints as 1e+06 in the default format; 'f' never switches to an exponent.
  EXPECT_EQ(formatFloat(1e6, 'f'), "1000000");
  EXPECT_EQ(formatFloat(2.5e-05, 'f'), "0.000025");
  EXPECT_EQ(formatFloat(123.456, 'f'), "123.456");
  EXPECT_EQ(formatFloat(1.5, 'e'), "1.5e+00");
  // The exponent has at least two digits, and a mantissa of one digit gets no decimal point.
  EXPECT_EQ(formatFloat(100, 'e'), "1e+02");
}

}  // namespace
}  // namespace halvo::platform
