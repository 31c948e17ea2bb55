/*
 * Parses, validates, compacts and writes JSON text with the results and error wording of Go's
 * encoding/json. A single parser template serves two uses: with building on it fills a tree of
 * flat nodes holding offsets into the text, and with building off it merely checks. Value then
 * reads from that tree, converting numbers on demand and taking strings either straight from the
 * text or from a side buffer of decoded ones. The writing half appends to a caller's string, and
 * its copying of raw JSON relies on the text having been validated first.
 */
#include "platform/json/json.h"

#include <simdjson.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/raw_message.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/core/text.h"

namespace halvo::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// --- finding the next byte that needs attention -------------------------------------------------
// Texts are mostly long runs of ordinary bytes; scanning them 16 at a time is where reading and
// writing spend their time.

enum ScanFlags : unsigned {
  kControls = 1,  // bytes below 0x20
  kHigh = 2,      // bytes from 0x80 (non-ASCII)
  kHtml = 4,      // < > &
  kLead2028 = 8,  // 0xE2, the first byte of U+2028 and U+2029
};

// Each byte's classes, with kAlways for " and \ (special whatever the flags).
constexpr unsigned kAlways = 16;
constexpr std::array<unsigned char, 256> kByteClasses = [] {
  std::array<unsigned char, 256> t{};
  for (unsigned c = 0; c < 256; ++c) {
    unsigned v = 0;
    if (c == '"' || c == '\\') v |= kAlways;
    if (c < 0x20) v |= kControls;
    if (c >= 0x80) v |= kHigh;
    if (c == '<' || c == '>' || c == '&') v |= kHtml;
    if (c == 0xE2) v |= kLead2028;
    t[c] = static_cast<unsigned char>(v);
  }
  return t;
}();

// One look-up per byte: short texts (keys, most values) never reach the 16-byte scan.
inline bool special(unsigned char c, unsigned flags) {
  return (kByteClasses[c] & (flags | kAlways)) != 0;
}

// Offset of the first byte of p[0, n) that is " or \ or in one of the classes of `flags`; n when
// there is none.
std::size_t findSpecial(const char* p, std::size_t n, unsigned flags) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i maxControl = _mm_set1_epi8(0x1F);
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i lead = _mm_set1_epi8(static_cast<char>(0xE2));
  // Only whole blocks of 16 are loaded, so nothing past p + n is read; the remaining bytes go
  // through the table loop below.
  for (; i + 16 <= n; i += 16) {
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i m = _mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash));
    // SSE2 has no unsigned less-than for bytes. The larger of x and 0x1F equals 0x1F exactly when
    // x is at most 0x1F, whereas a signed comparison would also catch bytes from 0x80.
    if (flags & kControls)
      m = _mm_or_si128(m, _mm_cmpeq_epi8(_mm_max_epu8(x, maxControl), maxControl));
    if (flags & kHtml) {
      m = _mm_or_si128(m,
                       _mm_or_si128(_mm_cmpeq_epi8(x, lt),
                                    _mm_or_si128(_mm_cmpeq_epi8(x, gt), _mm_cmpeq_epi8(x, amp))));
    }
    if (flags & kLead2028) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, lead));
    unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(m));
    // The mask collects the top bit of each byte, and that bit is set exactly for bytes from 0x80,
    // so x needs no comparison of its own.
    if (flags & kHigh) mask |= static_cast<unsigned>(_mm_movemask_epi8(x));
    // Bit k of the mask stands for byte k of the block, so the lowest set bit is the first match.
    // The test for zero must come first because the builtin is undefined for 0.
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < n; ++i) {
    if (special(static_cast<unsigned char>(p[i]), flags)) return i;
  }
  return n;
}

// --- numbers ------------------------------------------------------------------------------------

// When from_chars reports a value out of range, tells overflow (Go refuses it) from underflow
// (Go reads zero): the magnitude is at least 1 exactly when the leading digit's decimal place
// plus the exponent is not negative.
bool overflows(std::string_view num) {
  std::size_t i = num[0] == '-' ? 1 : 0;
  long long place = 0;  // decimal place of the first non-zero digit
  bool found = false;
  std::size_t intDigits = 0;
  while (i < num.size() && num[i] >= '0' && num[i] <= '9') {
    if (!found && num[i] != '0') {
      found = true;
      place = -static_cast<long long>(intDigits);
    }
    ++intDigits;
    ++i;
  }
  // For "123e-400" the first digit sits two places above the units, so place becomes 2, the sum
  // with the exponent is -398, and the number is an underflow. For "1e400" the sum is 400, an
  // overflow.
  if (found) place += static_cast<long long>(intDigits) - 1;
  if (i < num.size() && num[i] == '.') {
    ++i;
    long long frac = 0;
    while (i < num.size() && num[i] >= '0' && num[i] <= '9') {
      ++frac;
      if (!found && num[i] != '0') {
        found = true;
        place = -frac;
      }
      ++i;
    }
  }
  // Nothing but zeros in the digits means the value is zero, however large the exponent.
  if (!found) return false;
  long long exp = 0;
  if (i < num.size() && (num[i] == 'e' || num[i] == 'E')) {
    ++i;
    bool neg = false;
    if (num[i] == '+' || num[i] == '-') neg = num[i++] == '-';
    // Capping the exponent at 2^40 keeps a very long run of digits from overflowing the
    // arithmetic, and the sign of the final sum is still decided by it.
    for (; i < num.size(); ++i) exp = std::min<long long>(exp * 10 + (num[i] - '0'), 1LL << 40);
    if (neg) exp = -exp;
  }
  return place + exp >= 0;
}

// Go's SyntaxError text names the offending byte as strconv.Quote does the rune of that value.
std::string quoteChar(unsigned char c) {
  if (c == '\'') return R"('\'')";
  if (c == '"') return R"('"')";
  std::string rune;
  appendRune(rune, c);
  std::string q = quote(rune);
  // quote() wraps its result in double quotes; those are cut off and single quotes put in their
  // place. The two quote characters were handled above because their escaping differs between the
  // two styles.
  return "'" + q.substr(1, q.size() - 2) + "'";
}

std::unexpected<Error> syntaxError(std::string text, std::size_t offset) {
  return std::unexpected(Error::make<SyntaxError>(std::move(text), offset));
}

inline int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits known to be valid.
inline char32_t hex4(const char* p) {
  char32_t r = 0;
  for (int i = 0; i < 4; ++i) r = (r << 4) | static_cast<char32_t>(hexValue(p[i]));
  return r;
}

// Appends the decoded content of a string literal known to be well-formed (the bytes between
// the quotes), as Go's unquote does: escapes resolved, a surrogate pair joined, any other
// surrogate escape and each invalid UTF-8 byte as U+FFFD.
void unquoteInto(std::string& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // Reading the next byte without a bounds check relies on the parser having accepted every
      // escape in this literal.
      char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t r = hex4(s.data() + i);
          i += 4;
          if (r >= 0xD800 && r < 0xE000) {
            if (r < 0xDC00 && i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') {
              char32_t lo = hex4(s.data() + i + 2);
              if (lo >= 0xDC00 && lo < 0xE000) {
                appendRune(out, 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00));
                i += 6;
                break;
              }
            }
            r = kRuneError;
          }
          appendRune(out, r);
          break;
        }
        default:
          out += e;
          break;  // " \ /
      }
      continue;
    }
    if (c < 0x80) {
      std::size_t j = i + 1;
      while (j < s.size() && static_cast<unsigned char>(s[j]) < 0x80 && s[j] != '\\') ++j;
      out.append(s, i, j - i);
      i = j;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    // Width 1 marks an invalid byte. A genuine U+FFFD in the text takes three bytes and is copied
    // like any other character.
    if (d.rune == kRuneError && d.width == 1) {
      appendRune(out, kRuneError);
    } else {
      out.append(s, i, d.width);
    }
    i += d.width;
  }
}

// --- parser -------------------------------------------------------------------------------------

// One pass over the text that validates it as Go's scanner does, reporting the first fault with
// the scanner's wording. With kBuild it also records the tree; without, it only validates.
template <bool kBuild>
class Parser {
 public:
  Parser(std::string_view text, detail::Tree* tree)
      : p_(text.data()), n_(text.size()), tree_(tree) {
    if constexpr (kBuild) {
      // Most documents are valid UTF-8 throughout; knowing it up front lets the string scan
      // skip every non-ASCII byte instead of decoding it.
      utf8Valid_ = simdjson::validate_utf8(p_, n_);
      // A starting guess of one node per 16 bytes; the vector still grows when a text is denser
      // than that.
      tree_->nodes.reserve(n_ / 16 + 4);
    }
  }

  // Reads one value, skipping white space before it; pos() is then just past it.
  Status value();
  // Requires nothing but white space after the value.
  Status end() {
    skipSpace();
    if (pos_ < n_) return syntax(p_[pos_], "after top-level value");
    return Ok();
  }
  std::size_t pos() const { return pos_; }

 private:
  // An open container is remembered by index, not by pointer, because adding nodes can reallocate
  // the vector. The object flag is kept here as well, since the validating form has no nodes to
  // ask.
  struct Frame {
    std::uint32_t node;
    bool object;
  };

  std::unexpected<Error> syntax(char c, std::string_view context) const {
    return syntaxError("invalid character " + quoteChar(static_cast<unsigned char>(c)) + " " +
                           std::string(context),
                       pos_);
  }
  // Go feeds a space at the end of the input: states that cannot take one report it as the
  // offending character, all others report the end of the input.
  std::unexpected<Error> endOrSpace(std::string_view context) const {
    if (pos_ >= n_) return syntax(' ', context);
    return syntax(p_[pos_], context);
  }
  std::unexpected<Error> eof() const { return syntaxError("unexpected end of JSON input", n_); }

  void skipSpace() {
    while (pos_ < n_) {
      char c = p_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
      ++pos_;
    }
  }
  bool digitAt(std::size_t i) const { return i < n_ && p_[i] >= '0' && p_[i] <= '9'; }

  // Offsets are narrowed to 32 bits, which holds because parse() and parseFirst() refuse texts of
  // kPlain bytes or more before building. The 0 returned when only validating is stored in frames
  // but never used as an index.
  std::uint32_t addNode(Kind kind, std::size_t begin, std::size_t end) {
    if constexpr (kBuild) {
      tree_->nodes.push_back(
          {static_cast<std::uint32_t>(begin), static_cast<std::uint32_t>(end), 0, 0, kind});
      return static_cast<std::uint32_t>(tree_->nodes.size() - 1);
    }
    return 0;
  }
  // Completes a container once its closing bracket is consumed. Its a becomes the index just past
  // its last descendant, which lets a reader step over the whole subtree. In [1,[2]] the nodes are
  // array, number, array, number, and both arrays end up with a = 4.
  void closeTop() {
    if constexpr (kBuild) {
      detail::Node& n = tree_->nodes[stack_.back().node];
      n.end = static_cast<std::uint32_t>(pos_);
      n.a = static_cast<std::uint32_t>(tree_->nodes.size());
    }
    stack_.pop_back();
  }

  Status key();
  Status string();
  Status number();
  Status literal(std::string_view word, Kind kind);

  const char* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  detail::Tree* tree_;
  bool utf8Valid_ = true;
  std::vector<Frame> stack_;
};

template <bool kBuild>
Status Parser<kBuild>::value() {
  skipSpace();
  // Nesting is handled with the explicit stack instead of recursion, so deep input uses heap
  // memory and not the call stack. Each turn reads the start of one value; the inner loop then
  // deals with what may follow a finished one.
  for (;;) {
    // A value starts at pos_ (white space already skipped).
    if (pos_ >= n_) return eof();
    char c = p_[pos_];
    bool complete = true;
    switch (c) {
      case '{':
      case '[': {
        // Checked before the push, so at most kMaxDepth containers are open at any time.
        if (stack_.size() >= kMaxDepth) return syntax(c, "exceeded max depth");
        bool object = c == '{';
        stack_.push_back({addNode(object ? Kind::Object : Kind::Array, pos_, pos_), object});
        ++pos_;
        skipSpace();
        // An empty container has to be recognised here, right after its opening bracket. After a
        // comma the outer loop expects a value, which is why "[1,]" is refused at its closing
        // bracket.
        if (pos_ < n_ && p_[pos_] == (object ? '}' : ']')) {
          ++pos_;
          closeTop();
          break;
        }
        if (object) {
          if (auto s = key(); !s) return s;
        }
        // The container stays open: the next turn of the outer loop reads its first element, or
        // for an object the value whose key was just read.
        complete = false;
        break;
      }
      case '"':
        if (auto s = string(); !s) return s;
        break;
      case 't':
        if (auto s = literal("true", Kind::Bool); !s) return s;
        break;
      case 'f':
        if (auto s = literal("false", Kind::Bool); !s) return s;
        break;
      case 'n':
        if (auto s = literal("null", Kind::Null); !s) return s;
        break;
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          if (auto s = number(); !s) return s;
          break;
        }
        return syntax(c, "looking for beginning of value");
    }
    if (!complete) continue;
    // A value is complete: count it in its container, then close containers or move on to the
    // next element.
    for (;;) {
      if (stack_.empty()) return Ok();
      Frame& top = stack_.back();
      // Counts elements of an array and members of an object. Key strings get nodes too but are
      // not counted, so {"k":1} has three nodes and a count of 1.
      if constexpr (kBuild) ++tree_->nodes[top.node].b;
      skipSpace();
      if (pos_ >= n_) return eof();
      c = p_[pos_];
      if (c == ',') {
        ++pos_;
        skipSpace();
        if (top.object) {
          if (auto s = key(); !s) return s;
        }
        break;
      }
      if (c == (top.object ? '}' : ']')) {
        ++pos_;
        closeTop();
        // The container just closed is itself a finished value, so the loop goes round again to
        // count it in its parent or, with the stack empty, to return.
        continue;
      }
      return syntax(c, top.object ? "after object key:value pair" : "after array element");
    }
  }
}

// A member name and its colon; leaves pos_ at the start of the member's value.
template <bool kBuild>
Status Parser<kBuild>::key() {
  if (pos_ >= n_) return eof();
  if (p_[pos_] != '"') return syntax(p_[pos_], "looking for beginning of object key string");
  if (auto s = string(); !s) return s;
  skipSpace();
  if (pos_ >= n_) return eof();
  if (p_[pos_] != ':') return syntax(p_[pos_], "after object key");
  ++pos_;
  skipSpace();
  return Ok();
}

template <bool kBuild>
Status Parser<kBuild>::string() {
  const std::size_t begin = pos_++;
  bool needsDecoding = false;
  // Invalid UTF-8 is not an error, it only decides whether the string must be decoded. A
  // validating pass therefore never looks, and a building pass looks only when the whole text
  // failed the check up front.
  const bool checkUtf8 = kBuild && !utf8Valid_;
  for (;;) {
    pos_ += findSpecial(p_ + pos_, n_ - pos_, checkUtf8 ? kControls | kHigh : kControls);
    if (pos_ >= n_) return eof();
    auto c = static_cast<unsigned char>(p_[pos_]);
    if (c == '"') break;
    if (c == '\\') {
      needsDecoding = true;
      ++pos_;
      if (pos_ >= n_) return syntax(' ', "in string escape code");
      switch (p_[pos_]) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          ++pos_;
          for (int i = 0; i < 4; ++i, ++pos_) {
            if (pos_ >= n_ || hexValue(p_[pos_]) < 0) {
              return endOrSpace("in \\u hexadecimal character escape");
            }
          }
          break;
        default:
          return syntax(p_[pos_], "in string escape code");
      }
      continue;
    }
    if (c < 0x20) return syntax(c, "in string literal");
    if (c >= 0x80 && checkUtf8) {
      DecodedRune d = decodeRune(std::string_view(p_ + pos_, n_ - pos_));
      // A bad byte forces decoding, so that unquoteInto() can replace it with U+FFFD.
      if (d.rune == kRuneError && d.width == 1) needsDecoding = true;
      pos_ += d.width;
      continue;
    }
    ++pos_;
  }
  ++pos_;  // the closing quote
  if constexpr (kBuild) {
    std::uint32_t i = addNode(Kind::String, begin, pos_);
    detail::Node& n = tree_->nodes[i];
    // A string without escapes or bad bytes costs no copy: kPlain in a tells asString() to slice
    // the source text. Others are appended to one shared buffer and located by offset and length,
    // which stay usable when that buffer reallocates.
    if (!needsDecoding) {
      n.a = detail::kPlain;
    } else {
      std::string& out = tree_->decoded;
      std::size_t at = out.size();
      unquoteInto(out, std::string_view(p_ + begin + 1, pos_ - begin - 2));
      n.a = static_cast<std::uint32_t>(at);
      n.b = static_cast<std::uint32_t>(out.size() - at);
    }
  }
  return Ok();
}

template <bool kBuild>
Status Parser<kBuild>::number() {
  const std::size_t begin = pos_;
  if (p_[pos_] == '-') {
    ++pos_;
    if (!digitAt(pos_)) return endOrSpace("in numeric literal");
  }
  // A leading zero ends the integer part. For "01" the number is just "0", and the 1 is left for
  // whatever checks the text after the value, such as end().
  if (p_[pos_] == '0') {
    ++pos_;
  } else {
    while (digitAt(pos_)) ++pos_;
  }
  if (pos_ < n_ && p_[pos_] == '.') {
    ++pos_;
    if (!digitAt(pos_)) return endOrSpace("after decimal point in numeric literal");
    while (digitAt(pos_)) ++pos_;
  }
  if (pos_ < n_ && (p_[pos_] == 'e' || p_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n_ && (p_[pos_] == '+' || p_[pos_] == '-')) ++pos_;
    if (!digitAt(pos_)) return endOrSpace("in exponent of numeric literal");
    while (digitAt(pos_)) ++pos_;
  }
  addNode(Kind::Number, begin, pos_);
  return Ok();
}

template <bool kBuild>
Status Parser<kBuild>::literal(std::string_view word, Kind kind) {
  // The first letter was already matched by the switch in value(), so comparison starts at the
  // second.
  const std::size_t begin = pos_++;
  for (std::size_t i = 1; i < word.size(); ++i, ++pos_) {
    if (pos_ >= n_ || p_[pos_] != word[i]) {
      return endOrSpace("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
    }
  }
  addNode(kind, begin, pos_);
  return Ok();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void appendString(std::string& out, std::string_view s, bool escapeHTML) {
  const char* p = s.data();
  const std::size_t n = s.size();
  out.reserve(out.size() + n + 2);
  out.push_back('"');
  // Bytes from start up to i are waiting to be copied. They go out in one append when something
  // must be escaped, so ordinary runs are never copied byte by byte.
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < n) {
    // Non-ASCII bytes must stop the scan even though most characters pass unchanged: invalid bytes
    // and the two line separators are found only by decoding.
    i += findSpecial(p + i, n - i, escapeHTML ? kControls | kHigh | kHtml : kControls | kHigh);
    if (i == n) break;
    auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      out.append(p + start, i - start);
      out.push_back('\\');
      switch (c) {
        case '"':
        case '\\':
          out.push_back(static_cast<char>(c));
          break;
        case '\b':
          out.push_back('b');
          break;
        case '\f':
          out.push_back('f');
          break;
        case '\n':
          out.push_back('n');
          break;
        case '\r':
          out.push_back('r');
          break;
        case '\t':
          out.push_back('t');
          break;
        default:
          out.append("u00");
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
      }
      start = ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      out.append(p + start, i - start);
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // Line and paragraph separators are valid JSON but end a line in JavaScript.
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      out.append(p + start, i - start);
      out.append("\\u202");
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    // A character that needs no escape joins the waiting run, so start is left where it is.
    i += d.width;
  }
  out.append(p + start, n - start);
  out.push_back('"');
}

Status appendFloat64(std::string& out, double v) {
  if (!std::isfinite(v)) return Fail("json: unsupported value: " + formatFloat(v));
  const double a = std::fabs(v);
  // Outside this range the exponent form is used: 1e21 gets one, while 1e20 is written out in
  // digits. Zero is excluded because it lies below 1e-6 and would otherwise get an exponent too.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Go writes at least two exponent digits but drops a leading zero of a negative one.
    std::string e = formatFloat(v, 'e');
    const std::size_t n = e.size();
    // In "1e-07" the length is 5, so the test sees 'e', '-' and '0' at indexes 1 to 3 and erases
    // index 3, giving "1e-7". "1e-10" has a 1 there and stays as it is.
    if (n >= 4 && e[n - 4] == 'e' && e[n - 3] == '-' && e[n - 2] == '0') e.erase(n - 2, 1);
    out += e;
  } else {
    out += formatFloat(v, 'f');
  }
  return Ok();
}

namespace {

// compact's copy of a text already known to be valid.
void compactValid(std::string& out, std::string_view src, bool escapeHTML);

}  // namespace

Status compact(std::string& out, std::string_view src, bool escapeHTML) {
  // The whole text is checked before anything is copied, so a failure leaves out untouched.
  // rawMessage() depends on this when it writes null in place of a bad value.
  Parser<false> check(src, nullptr);
  if (auto s = check.value(); !s) return s;
  if (auto s = check.end(); !s) return s;
  compactValid(out, src, escapeHTML);
  return Ok();
}

namespace {

// Drops white space outside strings and, on request, escapes HTML characters and line separators
// inside them. It reports no errors: on valid text a quote outside a string can only open one, and
// a backslash is always followed by another byte.
void compactValid(std::string& out, std::string_view src, bool escapeHTML) {
  out.reserve(out.size() + src.size());
  const std::size_t n = src.size();
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  bool inString = false;
  auto flush = [&](std::size_t upTo) { out.append(src, start, upTo - start); };
  while (i < n) {
    auto c = static_cast<unsigned char>(src[i]);
    if (!inString) {
      if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
        flush(i);
        start = ++i;
        continue;
      }
      inString = c == '"';
      ++i;
      continue;
    }
    // Even with no flags the scan stops at quotes and backslashes, which is all that is needed to
    // find the end of the string.
    i += findSpecial(src.data() + i, n - i, escapeHTML ? kHtml | kLead2028 : 0);
    if (i == n) break;
    c = static_cast<unsigned char>(src[i]);
    if (c == '"') {
      inString = false;
      ++i;
    } else if (c == '\\') {
      i += 2;
    } else if (escapeHTML && (c == '<' || c == '>' || c == '&')) {
      flush(i);
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      start = ++i;
    } else if (escapeHTML && c == 0xE2 && i + 2 < n &&
               static_cast<unsigned char>(src[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(src[i + 2]) & ~1u) == 0xA8) {
      flush(i);
      out.append("\\u202");
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, so the low four bits of the third
      // byte give the final digit, 8 or 9.
      out.push_back(kHex[src[i + 2] & 0xF]);
      i += 3;
      start = i;
    } else {
      // Reached for an 0xE2 that starts some other character, such as the euro sign, E2 82 AC. One
      // byte forward is enough, as its later bytes do not stop the scan.
      ++i;
    }
  }
  flush(n);
}

}  // namespace

bool valid(std::string_view text) {
  Parser<false> p(text, nullptr);
  return p.value() && p.end();
}

bool onlySpace(std::string_view s) noexcept {
  for (char c : s) {
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return false;
  }
  return true;
}

Writer& Writer::key(std::string_view name) {
  separate();
  appendString(*out_, name, options_.escapeHTML);
  out_->push_back(':');
  // The value after the colon must not be preceded by a comma, so the flag is cleared here and set
  // again by the value itself.
  comma_ = false;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  separate();
  appendString(*out_, s, options_.escapeHTML);
  comma_ = true;
  return *this;
}

Writer& Writer::scalar(std::string_view text) {
  separate();
  out_->append(text);
  comma_ = true;
  return *this;
}

Writer& Writer::int64(std::int64_t v) {
  // The longest 64-bit integers take 20 characters, sign included, so the conversion cannot run
  // out of room and its error code need not be looked at.
  char buf[24];
  return scalar(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
}

Writer& Writer::uint64(std::uint64_t v) {
  char buf[24];
  return scalar(std::string_view(buf, std::to_chars(buf, buf + sizeof buf, v).ptr));
}

Writer& Writer::float64(double v) {
  separate();
  if (auto s = appendFloat64(*out_, v); !s) {
    fail(s.error());
    // appendFloat64() wrote nothing for a NaN or infinity. A null fills the gap so that a key is
    // not left without a value, while the error goes to fail().
    out_->append("null");
  }
  comma_ = true;
  return *this;
}

Writer& Writer::boolean(bool v) { return scalar(v ? "true" : "false"); }

Writer& Writer::null() { return scalar("null"); }

// Inserts the text exactly as given, neither checked nor compacted, so the caller must pass one
// complete JSON value. rawMessage() is the checking counterpart.
Writer& Writer::raw(std::string_view json) { return scalar(json); }

Writer& Writer::rawMessage(std::string_view json) {
  if (json.empty()) return null();
  separate();
  if (auto s = compact(*out_, json, options_.escapeHTML); !s) {
    fail(Error::withCause(
        "json: error calling MarshalJSON for type json.RawMessage: " + s.error().message(),
        s.error()));
    out_->append("null");
  }
  comma_ = true;
  return *this;
}

// Unlike rawMessage(), this skips validation, so json must be empty or already known to be valid.
void appendRawMessageValid(std::string& out, std::string_view json, bool escapeHTML) {
  if (json.empty()) {
    out.append("null");
    return;
  }
  compactValid(out, json, escapeHTML);
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {
Result<Document> tooLarge() { return Fail("json: text too large"); }
}  // namespace

Result<Document> parse(std::string text) {
  // kPlain doubles as the mark for strings that were not decoded, and node offsets are 32 bits
  // wide, hence the limit on the size of the text.
  if (text.size() >= detail::kPlain) return tooLarge();
  auto tree = std::make_unique<detail::Tree>();
  // The text moves to its final home before the parser is made, because the parser keeps a pointer
  // to its bytes and moving a short string can relocate them.
  tree->text = std::move(text);
  Parser<true> p(tree->text, tree.get());
  if (auto s = p.value(); !s) return std::unexpected(s.error());
  if (auto s = p.end(); !s) return std::unexpected(s.error());
  return Document(std::move(tree));
}

Result<Document> parseFirst(std::string_view text, std::size_t* end) {
  if (text.size() >= detail::kPlain) return tooLarge();
  auto tree = std::make_unique<detail::Tree>();
  Parser<true> p(text, tree.get());
  if (auto s = p.value(); !s) return std::unexpected(s.error());
  // Only the part that was read is copied. It starts at the beginning of the input, leading white
  // space included, so the offsets recorded while parsing the caller's buffer fit the copy too.
  tree->text.assign(text.substr(0, p.pos()));
  if (end != nullptr) *end = p.pos();
  return Document(std::move(tree));
}

std::optional<bool> Value::asBool() const noexcept {
  if (kind() != Kind::Bool) return std::nullopt;
  return tree_->text[node().begin] == 't';
}

std::optional<std::string_view> Value::asString() const noexcept {
  const auto& n = node();
  if (n.kind != Kind::String) return std::nullopt;
  if (n.a == detail::kPlain) {
    // The node's range includes both quotes: for "ab" at offsets 0 to 4, the slice starts at 1 and
    // is 2 long.
    return std::string_view(tree_->text).substr(n.begin + 1, n.end - n.begin - 2);
  }
  return std::string_view(tree_->decoded).substr(n.a, n.b);
}

namespace {
// Go's strconv.ParseInt/ParseUint over a number literal: digits only (a sign for int64).
template <class T>
std::optional<T> integerOf(std::string_view s) noexcept {
  T v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole literal has to be consumed, so "1.0" and "1e3" give no integer even though their
  // values are whole. A minus sign makes the unsigned form fail, "-0" included.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}
}  // namespace

std::optional<std::int64_t> Value::asInt64() const noexcept {
  if (kind() != Kind::Number) return std::nullopt;
  return integerOf<std::int64_t>(raw());
}

std::optional<std::uint64_t> Value::asUint64() const noexcept {
  if (kind() != Kind::Number) return std::nullopt;
  return integerOf<std::uint64_t>(raw());
}

std::optional<double> Value::asDouble() const noexcept {
  if (kind() != Kind::Number) return std::nullopt;
  std::string_view s = raw();
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    if (overflows(s)) return std::nullopt;
    // Underflow gives a zero that keeps the literal's sign.
    return s[0] == '-' ? -0.0 : 0.0;
  }
  if (r.ec != std::errc()) return std::nullopt;
  return v;
}

std::optional<Value> Value::find(std::string_view key) const noexcept {
  std::optional<Value> found;
  for (Member m : members()) {
    // There is no early return, so with duplicate keys the last one wins: {"a":1,"a":2} yields 2.
    if (m.key == key) found = m.value;
  }
  return found;
}

std::optional<Value> Value::findFold(std::string_view key) const noexcept {
  std::optional<Value> found;
  for (Member m : members()) {
    // An exact match gets no preference over one that differs in case; the last match of either
    // sort wins. Looking up "id" in {"id":1,"ID":2} yields 2.
    if (m.key == key || equalFold(m.key, key)) found = m.value;
  }
  return found;
}

}  // namespace halvo::platform::json
