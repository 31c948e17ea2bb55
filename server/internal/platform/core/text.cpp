/*
 * Decodes, classifies, rewrites and quotes UTF-8 text, and converts between text and numbers. The
 * walks by code point take one from decodeRune and drop its width, which is at least 1 for
 * non-empty input, so they come to an end. The pair of kRuneError and width 1 means an invalid
 * byte; a real U+FFFD in the text has width 3, and code that must tell them apart checks both. The
 * parsers build their failure texts through numError. No state is kept between calls.
 */
#include "platform/core/text.h"

#include <unicode/uchar.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace halvo::platform {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The high half of the byte comes first: 0x1B becomes 1b after the prefix.
void appendHexByte(std::string& out, const char* prefix, unsigned char b) {
  out += prefix;
  out += kLowerHex[b >> 4];
  out += kLowerHex[b & 0xF];
}

// Applies `map` to every code point, writing invalid bytes as U+FFFD.
template <class Map>
std::string mapRunes(std::string_view s, Map map) {
  std::string out;
  // Only a first guess at the size: an invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      // The result is written as one byte, so `map` must keep ASCII within ASCII.
      out += static_cast<char>(map(c));
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = decodeRune(s);
    appendRune(out, d.rune == kRuneError ? kRuneError : map(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

// Whether `pred` holds for a code point of `s` (an invalid byte decoded as U+FFFD).
template <class Pred>
bool anyRune(std::string_view s, Pred pred) noexcept {
  while (!s.empty()) {
    const DecodedRune d = decodeRune(s);
    if (pred(d.rune)) return true;
    s.remove_prefix(d.width);
  }
  return false;
}

char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

std::string numError(std::string_view fn, std::string_view num, std::string_view why) {
  std::string msg = "strconv.";
  msg += fn;
  msg += ": parsing ";
  // Cut before quoting, so the limit counts input bytes; escapes can make the quoted text longer.
  msg += quote(excerpt(num));
  msg += ": ";
  msg += why;
  return msg;
}

// Base-10 digits to uint64 with strconv's order of checks: a bad character or an overflow,
// whichever comes first. Errors name `fn` and the caller's whole input.
Result<uint64_t> parseDigits(std::string_view digits, std::string_view fn, std::string_view whole) {
  if (digits.empty()) return Fail(numError(fn, whole, "invalid syntax"));
  uint64_t n = 0;
  for (char ch : digits) {
    // Checked digit by digit, so twenty nines followed by "x" report a range error: the twentieth
    // nine overflows before the "x" is seen.
    if (ch < '0' || ch > '9') return Fail(numError(fn, whole, "invalid syntax"));
    auto d = static_cast<uint64_t>(ch - '0');
    // Both tests avoid wrapping: the first makes the multiplication in the second fit. After
    // 1844674407370955161 a 5 is still accepted, and a 6 is refused.
    if (n > std::numeric_limits<uint64_t>::max() / 10 ||
        n * 10 > std::numeric_limits<uint64_t>::max() - d) {
      return Fail(numError(fn, whole, "value out of range"));
    }
    n = n * 10 + d;
  }
  return n;
}

void appendExponent(std::string& out, int exp) {
  out += 'e';
  out += exp < 0 ? '-' : '+';
  int a = exp < 0 ? -exp : exp;
  // Pads to two digits: 6 gives e+06, -5 gives e-05, and 100 stays e+100.
  if (a < 10) out += '0';
  out += std::to_string(a);
}

}  // namespace

DecodedRune decodeRune(std::string_view s) noexcept {
  if (s.empty()) return {kRuneError, 0};
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  constexpr DecodedRune kBad{kRuneError, 1};
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  char32_t r;
  // 0xC0 and 0xC1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    // A smaller second byte would be an overlong form of a code point below U+10000.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return kBad;
  }
  // A sequence cut off by the end of the text costs one byte here; its remaining bytes are decoded
  // on their own.
  if (s.size() < need) return kBad;
  auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kBad;
  // Each further byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void appendRune(std::string& out, char32_t r) {
  // Replaced before the length is chosen, so the substitute takes the three-byte branch.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > kMaxRune) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // U+00E9 becomes C3 A9: the top bits 3 go into the lead byte, the low six bits 0x29 into the
    // second.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUtf8(std::string_view s) noexcept {
  while (!s.empty()) {
    if (static_cast<unsigned char>(s[0]) < 0x80) {
      s.remove_prefix(1);
      continue;
    }
    DecodedRune d = decodeRune(s);
    // The width must be checked too, or a correctly encoded U+FFFD would be taken for an error.
    if (d.rune == kRuneError && d.width == 1) return false;
    s.remove_prefix(d.width);
  }
  return true;
}

size_t runeCount(std::string_view s) noexcept {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(static_cast<unsigned char>(s[0]) < 0x80 ? 1 : decodeRune(s).width);
    ++n;
  }
  return n;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      appendRune(out, kRuneError);
    } else {
      // Valid sequences are copied as they stand, so valid input comes back unchanged.
      out.append(s.substr(0, d.width));
    }
    s.remove_prefix(d.width);
  }
  return out;
}

bool isSpace(char32_t r) noexcept {
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return u_isUWhiteSpace(static_cast<UChar32>(r));
}

bool isLetter(char32_t r) noexcept {
  // Setting bit 0x20 folds upper case onto lower case; the neighbours "@" and "[" land just
  // outside a to z.
  if (r < 0x80) return (r | 0x20) >= 'a' && (r | 0x20) <= 'z';
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & U_GC_L_MASK) != 0;
}

bool isDigit(char32_t r) noexcept {
  if (r < 0x80) return r >= '0' && r <= '9';
  return u_charType(static_cast<UChar32>(r)) == U_DECIMAL_DIGIT_NUMBER;
}

bool isPrint(char32_t r) noexcept {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r > kMaxRune) return false;
  // Separators and the "other" categories are absent, so U+00A0 is not printable and quote escapes
  // it.
  constexpr uint32_t kGraphic = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kGraphic) != 0;
}

bool isFormat(char32_t r) noexcept {
  // U+00AD is the lowest format character, so anything below it needs no table lookup.
  if (r < 0xAD || r > kMaxRune) return false;
  return u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR;
}

bool hasControl(std::string_view s) noexcept { return anyRune(s, isControl); }

bool hasControlOrSeparator(std::string_view s) noexcept {
  return anyRune(s, [](char32_t r) { return isControl(r) || isLineSeparator(r); });
}

bool hasInvisible(std::string_view s) noexcept {
  return anyRune(s, [](char32_t r) {
    return isControl(r) || isFormat(r) || isLineSeparator(r) || isNoncharacter(r);
  });
}

std::string_view trimSpace(std::string_view s) noexcept {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    // An invalid byte decodes as U+FFFD, which is not white space, and so stops the trimming.
    if (!isSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (!s.empty()) {
    // Step back to the start of the last code point (at most 4 bytes back) and decode it.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           isContinuation(static_cast<unsigned char>(s[start]))) {
      --start;
    }
    DecodedRune d = decodeRune(s.substr(start));
    // For a space followed by a stray 0x80, the step back reaches the space, which decodes to
    // width 1 while two bytes remain. Without this check the space would be taken for the last
    // character and the wrong byte cut off.
    if (d.width != s.size() - start) d = {kRuneError, 1};  // the last byte stands alone
    if (!isSpace(d.rune)) break;
    s.remove_suffix(d.width);
  }
  return s;
}

std::string toLower(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
    return static_cast<char32_t>(u_tolower(static_cast<UChar32>(r)));
  });
}

std::string toUpper(std::string_view s) {
  return mapRunes(s, [](char32_t r) -> char32_t {
    if (r < 0x80) return (r >= 'a' && r <= 'z') ? r - ('a' - 'A') : r;
    return static_cast<char32_t>(u_toupper(static_cast<UChar32>(r)));
  });
}

bool equalFold(std::string_view a, std::string_view b) noexcept {
  // Byte lengths are not compared first, since equal texts may differ in them: "k" has one byte,
  // the Kelvin sign three.
  while (!a.empty() && !b.empty()) {
    DecodedRune ra = decodeRune(a);
    DecodedRune rb = decodeRune(b);
    a.remove_prefix(ra.width);
    b.remove_prefix(rb.width);
    if (ra.rune != rb.rune && foldRune(ra.rune) != foldRune(rb.rune)) return false;
  }
  // Both must run out together; otherwise one text is only a prefix of the other.
  return a.empty() && b.empty();
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == kRuneError && d.width == 1) {
      // Writes the raw byte, as U+FFFD would hide which byte was there.
      appendHexByte(out, "\\x", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t r = d.rune;
    s.remove_prefix(d.width);
    // Tested before isPrint, because both characters are printable and would otherwise go out
    // without a backslash.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (isPrint(r)) {
      appendRune(out, r);
      continue;
    }
    // Each `continue` here goes on with the outer loop, past the numeric escapes below.
    switch (r) {
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < ' ' || r == 0x7F) {
      appendHexByte(out, "\\x", static_cast<unsigned char>(r));
    } else if (r < 0x10000) {
      out += "\\u";
      // Four hex digits from the top down: U+200B gives 200b. A C1 control such as U+0085 also
      // comes here, as 0085.
      for (int shift = 12; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    } else {
      out += "\\U";
      for (int shift = 28; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string excerpt(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t width = decodeRune(text.substr(end)).width;
    // With a limit of 4, characters of 1, 2 and 3 bytes keep the first two: the third would reach
    // 6. The "…" is added on top of the limit.
    if (end + width > maxBytes) break;
    end += width;
  }
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

std::string quoteTimeText(std::string_view s) {
  // Only the beginning: what could not be read may be a whole outside answer. Every byte is
  // written on its own, so any cut will do; the "…" that says so is written as excerpt writes it.
  const bool cut = s.size() > kQuotedAnswerBytes;
  if (cut) s = s.substr(0, kQuotedAnswerBytes);
  std::string out;
  // Room for two quotes and the three bytes of "…"; escapes may still make the text grow.
  out.reserve(s.size() + 5);
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x80) {
      appendHexByte(out, "\\x", c);
      continue;
    }
    // Only adds the backslash; the character itself follows on the next line.
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  if (cut) out += "\u2026";
  out += '"';
  return out;
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return Fail(numError("ParseBool", s, "invalid syntax"));
}

Result<int64_t> parseInt64(std::string_view s) {
  constexpr std::string_view kFn = "ParseInt";
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // The error gets the whole input, sign included. A lone sign leaves no digits and fails as
  // invalid syntax.
  auto u = parseDigits(digits, kFn, s);
  if (!u) return Fail(u.error());
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  // The magnitude 2^63 fits only with a minus sign: -9223372036854775808 is accepted,
  // 9223372036854775808 is not.
  if ((!neg && *u >= kCutoff) || (neg && *u > kCutoff)) {
    return Fail(numError(kFn, s, "value out of range"));
  }
  // The minimum is returned directly because its magnitude has no positive int64 to negate.
  if (neg) return *u == kCutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*u);
  return static_cast<int64_t>(*u);
}

Result<uint64_t> parseUint64(std::string_view s) { return parseDigits(s, "ParseUint", s); }

std::string formatFloat(double v, char fmt) {
  // These go first because their texts have no exponent for the steps below to split at.
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // The shortest round-trip digits, from the scientific form "-d.ddde+XX".
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // The sign is taken from the text, not from a comparison with zero, so negative zero keeps it.
  bool neg = !sci.empty() && sci[0] == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  // 123456 arrives as 1.23456e+05 and leaves the digits 123456 with exponent 5.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view expText = sci.substr(e + 1);
  // from_chars does not accept a leading plus sign.
  if (!expText.empty() && expText[0] == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);
  const int nd = static_cast<int>(digits.size());
  const int dp = exp + 1;  // position of the decimal point relative to the digits

  // Settles 'g' and unknown formats: exponent 5 stays plain, 6 takes the exponent form.
  if (fmt != 'e' && fmt != 'f') fmt = (exp < -4 || exp >= 6) ? 'e' : 'f';

  std::string out;
  if (neg) out += '-';
  if (fmt == 'e') {
    out += digits[0];
    // A single digit gets no decimal point: 1e+06.
    if (nd > 1) {
      out += '.';
      out.append(digits, 1);
    }
    appendExponent(out, exp);
    return out;
  }
  // For 2.5e-05 `dp` is -4, so four zeros follow the point: 0.000025.
  if (dp <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-dp), '0');
    out += digits;
  } else if (dp >= nd) {
    // 1e+06 under 'f' has one digit and `dp` 7, so six zeros are appended.
    out += digits;
    out.append(static_cast<size_t>(dp - nd), '0');
  } else {
    // The point falls inside the digits: 123456 with `dp` 3 gives 123.456.
    out.append(digits, 0, static_cast<size_t>(dp));
    out += '.';
    out.append(digits, static_cast<size_t>(dp));
  }
  return out;
}

}  // namespace halvo::platform
