// Rendering attribute values as text and flattening groups into dotted keys: the rules the
// console line and the captured events share. Internal to the logging package.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace halvo::logging::detail {

// --- Runs of bytes that need nothing ---------------------------------------------------------
//
// A field's bytes are nearly always plain ASCII: the ring's copy and the console's check look at
// them eight at a time, and at a character on its own only where there is one to look at.

inline constexpr uint64_t kEachByte = 0x0101010101010101;
inline constexpr uint64_t kTopBits = 0x8080808080808080;

// The top bit of each byte of `w` below `n` (at most 0x80). A borrow can mark a byte above one that
// is below `n`, never below it, so the lowest mark is always right: all a search needs.
constexpr uint64_t bytesBelow(uint64_t w, uint8_t n) { return (w - kEachByte * n) & ~w & kTopBits; }
constexpr uint64_t bytesEqual(uint64_t w, uint8_t c) { return bytesBelow(w ^ (kEachByte * c), 1); }

// sizeof(T) bytes from `p`, the first in the lowest place.
template <class T>
T loadBytes(const char* p) {
  T w;
  std::memcpy(&w, p, sizeof w);
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// The length of the run at the start of `s` of bytes that do not stop it, where `stopWord(w)`
// marks the stopping bytes of a word with their top bits (the lowest mark right, as
// bytesBelow's). The text is read a word at a time, its end in one last word: a text shorter
// than a word as its first and last halves (overlapping), so that no byte is looked at alone.
template <class StopWord>
std::size_t runUntil(std::string_view s, StopWord&& stopWord) {
  const char* p = s.data();
  const std::size_t n = s.size();
  const auto at = [](uint64_t marks) {
    return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
  };
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    if (const uint64_t marks = stopWord(loadBytes<uint64_t>(p + i)); marks != 0) {
      return i + at(marks);
    }
  }
  if (i == n) return n;
  if (n >= 8) {
    // The last word ends at the end; the bytes it shares with the one before stop nothing.
    const uint64_t marks = stopWord(loadBytes<uint64_t>(p + n - 8));
    return marks == 0 ? n : n - 8 + at(marks);
  }
  // The halves sit side by side in one word, the first from byte 0, the second from byte
  // `half`; the bytes above them, zero, are no part of the text.
  std::size_t half;
  uint64_t w, within;
  if (n >= 4) {
    half = 4;
    w = loadBytes<uint32_t>(p) | uint64_t{loadBytes<uint32_t>(p + n - 4)} << 32;
    within = ~uint64_t{0};
  } else if (n >= 2) {
    half = 2;
    w = loadBytes<uint16_t>(p) | uint64_t{loadBytes<uint16_t>(p + n - 2)} << 16;
    within = 0xFFFFFFFF;
  } else {
    half = 1;
    w = static_cast<unsigned char>(p[0]);
    within = 0xFF;
  }
  const uint64_t marks = stopWord(w) & within;
  if (marks == 0) return n;
  const std::size_t pos = at(marks);
  return pos < half ? pos : pos + n - 2 * half;
}

// The run of ASCII (bytes below 0x80) at the start of `s`.
inline std::size_t asciiRun(std::string_view s) {
  return runUntil(s, [](uint64_t w) { return w & kTopBits; });
}

// The run of printable ASCII (0x20 to 0x7E) at the start of `s`.
inline std::size_t printableRun(std::string_view s) {
  return runUntil(
      s, [](uint64_t w) { return (w & kTopBits) | bytesBelow(w, 0x20) | bytesEqual(w, 0x7F); });
}

// Appends `text` with the password of every URL in it ("scheme://user:password@host") shown as
// "xxxxx". Error texts of clients may quote a connection URL; no log line carries its password.
void appendMasked(std::string& out, std::string_view text);

// Whether `text` holds a character that quoting (platform::quote) writes as an escape rather
// than as itself, a double quote and a backslash aside: a control character (below U+0020,
// DEL, U+0080-U+009F), a byte that is not part of valid UTF-8, or another character that is
// not printable. The console and text formats write such a text quoted, so that a value from
// outside (a request path with "%00" or "%ff" in it) never puts a raw control byte or broken
// UTF-8 into a line, and an operator still reads every byte it held.
bool holdsUnprintable(std::string_view text) noexcept;

// Appends `s` as a JSON string as the JSON format and the captured events write it: Go's
// escaping (\" \\ \b \f \n \r \t, other controls below U+0020 as \u00XX, each byte that is
// not part of valid UTF-8 as \ufffd, U+2028 and U+2029 as \u2028 and \u2029, and with
// `escapeHTML` < > & as \u003c \u003e \u0026), and besides DEL and the C1 controls
// (U+0080-U+009F) as \u007f and \u0080-\u009f: JSON lets those stand as they are, but a log
// line holds no raw control byte whichever format writes it (an 8-bit CSI, C2 9B, is read by
// some terminals as ESC [). One pass over `s`: runs that need nothing are copied whole.
void appendJSONText(std::string& out, std::string_view s, bool escapeHTML);

// Appends the text form of a non-group value: durations as "1h30m0s", times in UTC as RFC 3339
// with whole seconds, floats in their shortest form, errors as their message, texts as given,
// lists of texts as "[a b]" (URL passwords masked in texts and list items).
void appendRendered(std::string& out, const Value& v);

// True for an attribute that is skipped everywhere: an empty key with no value.
inline bool isEmptyAttr(const Attr& a) {
  return a.key.empty() && (a.value.kind() == Value::Kind::kEmpty ||
                           (a.value.kind() == Value::Kind::kString && a.value.text().empty()));
}

// Calls emit(key, renderedValue) for every field `attrs` flatten to under `prefix` (the group
// path joined with "." and ending in "." when not empty): groups add their key to the path,
// empty groups and empty attributes contribute nothing.
template <class Emit>
void flatten(std::span<const Attr> attrs, std::string& prefix, std::string& value, Emit&& emit) {
  for (const Attr& a : attrs) {
    if (isEmptyAttr(a)) continue;
    std::size_t mark = prefix.size();
    if (a.value.kind() == Value::Kind::kGroup) {
      prefix.append(a.key);
      prefix.push_back('.');
      flatten(a.value.members(), prefix, value, emit);
    } else {
      prefix.append(a.key);
      value.clear();
      appendRendered(value, a.value);
      emit(std::string_view(prefix), std::string_view(value));
    }
    prefix.resize(mark);
  }
}

// One attribute flattened and rendered: a dotted key and the value's text (not yet quoted).
struct FlatField {
  std::string_view key;
  std::string_view value;
};

// A record's own attributes flattened and rendered once into thread-local storage: valid until
// the next call on the same thread. `prefix` is the group path in force (see flatten).
std::span<const FlatField> flattenOnce(std::span<const Attr> attrs, std::string_view prefix);

// An output handler that can take a record whose attributes were already flattened
// (flattenOnce), so that a handler in front of it (the capture) renders them only once.
class FlatHandler {
 public:
  virtual platform::Status handleFlat(const Record& r, std::span<const FlatField> own) const = 0;

 protected:
  ~FlatHandler() = default;
};

}  // namespace halvo::logging::detail
