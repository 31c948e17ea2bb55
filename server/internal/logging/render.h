// Rendering attribute values as text and flattening groups into dotted keys: the rules the
// console line and the captured events share. Internal to the logging package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "logging/logging.h"

namespace halvo::logging::detail {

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
