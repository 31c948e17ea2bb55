// Text and number helpers that reproduce the exact texts of the Go runtime this gateway's
// observable behaviour is defined by: Unicode trimming and case mapping, code-point counts,
// "%q" quoting, boolean and integer parsing with Go's acceptance rules, and the shortest float
// form.
//
// Texts are UTF-8 byte strings (std::string / std::string_view). Where a function decodes
// UTF-8 it does so as Go's `for range` over a string does: a byte that does not begin a valid,
// shortest-form sequence of a scalar value is one error, decoded as U+FFFD with width 1, and
// decoding resumes at the next byte. Unicode tables come from ICU.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace halvo::platform {

inline constexpr char32_t kRuneError = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

// --- UTF-8 -------------------------------------------------------------------------------

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t width;   // bytes consumed: 1 to 4; 1 for an invalid byte; 0 only for empty input
};

// Decodes the first code point of `s`. An empty `s` gives {kRuneError, 0}.
DecodedRune decodeRune(std::string_view s) noexcept;

// Appends the UTF-8 form of `r`; a surrogate or a value above U+10FFFF appends U+FFFD.
void appendRune(std::string& out, char32_t r);

// True when `s` is entirely valid UTF-8.
bool validUtf8(std::string_view s) noexcept;

// Number of code points, each invalid byte counting as one.
size_t runeCount(std::string_view s) noexcept;

// `s` with each invalid byte replaced by U+FFFD (one replacement per byte, as ranging over the
// text or converting it to runes does; not Go's strings.ToValidUTF8, which merges runs).
std::string toValidUtf8(std::string_view s);

// --- Character classes (code points) -------------------------------------------------------

// Unicode White_Space: \t \n \v \f \r, space, U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028,
// U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r) noexcept;
// General category L.
bool isLetter(char32_t r) noexcept;
// General category Nd.
bool isDigit(char32_t r) noexcept;
// Printable: letters, marks, numbers, punctuation, symbols, and the ASCII space (no other
// space, no control, format, private-use or unassigned code point).
bool isPrint(char32_t r) noexcept;
// A control character (general category Cc): C0, DEL or C1.
constexpr bool isControl(char32_t r) noexcept { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }
// A format character (general category Cf): invisible, it changes how the text around it is
// shown or joined. Among them the soft hyphen U+00AD, U+180E, the zero-width space and joiners
// U+200B-U+200D, the bidirectional marks, embeddings, overrides and isolates (U+061C, U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069), U+FEFF, the annotation marks U+FFF9-U+FFFB and the
// tag characters U+E0001 and U+E0020-U+E007F.
bool isFormat(char32_t r) noexcept;
// The line and paragraph separators U+2028 and U+2029: a line break wherever the text is shown.
constexpr bool isLineSeparator(char32_t r) noexcept { return r == 0x2028 || r == 0x2029; }
// A noncharacter, never meant for interchange: U+FDD0-U+FDEF and the last two code points of
// every plane (U+FFFE, U+FFFF, U+1FFFE, ... U+10FFFF).
constexpr bool isNoncharacter(char32_t r) noexcept {
  return (r >= 0xFDD0 && r <= 0xFDEF) || ((r & 0xFFFE) == 0xFFFE && r <= kMaxRune);
}
// Whether the text holds a control character (decoded as above: an invalid byte is none).
bool hasControl(std::string_view s) noexcept;
// Whether the text holds a control character or a line or paragraph separator: what would
// break the line of a screen, a log or a notification that shows it. Format characters are
// no such thing: titles in right-to-left scripts need the bidirectional marks.
bool hasControlOrSeparator(std::string_view s) noexcept;
// Whether the text holds a character that is not seen as itself: a control or format
// character, a line or paragraph separator, or a noncharacter. An identifier holds none: two
// ids that look alike are then the same id.
bool hasInvisible(std::string_view s) noexcept;

// --- Trimming and case -------------------------------------------------------------------

// `s` without leading and trailing Unicode white space. The view points into `s`.
std::string_view trimSpace(std::string_view s) noexcept;

// Simple (one-to-one) Unicode case mapping of every code point. A text that is not valid UTF-8
// gets U+FFFD for each invalid byte, as Go's strings.ToLower/ToUpper do.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// Equality under simple Unicode case folding ("K" equals "k" and the Kelvin sign; "ß" does
// not equal "ss"). Invalid bytes compare as U+FFFD.
bool equalFold(std::string_view a, std::string_view b) noexcept;
// Equality ignoring the case of ASCII letters only, every other byte compared as it is: for
// the words of an ASCII vocabulary (zone names, keywords), and as the quick first test before
// equalFold.
inline bool equalFoldASCII(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// --- Quoting -------------------------------------------------------------------------------

// The most of an outside service's answer an error text quotes (and so a log line, where a
// service's 2 KB error page would otherwise land whole).
inline constexpr std::size_t kQuotedAnswerBytes = 200;

// The beginning of `text`: at most `maxBytes` bytes of it, cut before a character rather than
// inside one, followed by "…" when something was left out. An invalid byte counts as one
// character.
std::string excerpt(std::string_view text, std::size_t maxBytes = kQuotedAnswerBytes);

// The "%q" form (strconv.Quote): between double quotes; " and \ backslashed; \a \b \f \n \r
// \t \v; other controls and DEL as \xNN; each invalid byte as \xNN; other non-printable code
// points as \uNNNN or \UNNNNNNNN; every printable code point, non-ASCII included, as is.
// Hex digits are lower-case.
std::string quote(std::string_view s);

// The quoting of Go's time package inside its error texts (`time: invalid duration "x"`):
// between double quotes, " and \ backslashed, printable ASCII as is, every other byte (controls
// and each byte of a non-ASCII character) as \xNN. Only the first kQuotedAnswerBytes bytes of
// a longer text, then "…" before the closing quote: what could not be read may be a whole
// outside answer.
std::string quoteTimeText(std::string_view s);

// --- Parsing -------------------------------------------------------------------------------

// The parsers' error texts quote the input by its first kQuotedAnswerBytes bytes (excerpt), as
// it may be a whole outside answer.

// strconv.ParseBool: 1 t T TRUE true True give true; 0 f F FALSE false False give false.
// Anything else fails with `strconv.ParseBool: parsing "<s>": invalid syntax` (%q form).
Result<bool> parseBool(std::string_view s);

// strconv.ParseInt(s, 10, 64): an optional "+" or "-", then one or more ASCII digits, nothing
// else (no spaces, no underscores). Fails with `strconv.ParseInt: parsing "<s>": invalid
// syntax` or `...: value out of range`.
Result<int64_t> parseInt64(std::string_view s);

// strconv.ParseUint(s, 10, 64): one or more ASCII digits only (no sign at all). Fails with
// `strconv.ParseUint: parsing "<s>": invalid syntax` or `...: value out of range`.
Result<uint64_t> parseUint64(std::string_view s);

// --- Floats --------------------------------------------------------------------------------

// strconv.FormatFloat(v, fmt, -1, 64): the shortest decimal digits that read back to `v`, in
//   'g': exponent form when the decimal exponent is below -4 or 6 or more (1e+06, 2.5e-05,
//        123456, 0.0001), else plain (this is also fmt's %v and the log's float text);
//   'e': always exponent form (1.5e+00);
//   'f': never exponent form (1000000, 0.000025).
// The exponent has a sign and at least two digits. Infinities are "+Inf" and "-Inf", NaN is
// "NaN"; negative zero keeps its sign ("-0"). Any other `fmt` is treated as 'g'.
std::string formatFloat(double v, char fmt = 'g');

}  // namespace halvo::platform
