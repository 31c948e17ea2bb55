// JSON text as the gateway reads and writes it.
//
// The bytes this gateway writes must be exactly those Go's encoding/json writes for the same
// document, and reading must behave like Go's decoding, because peers (the television app, the
// admin console, stored documents) were built against that behaviour.
//
// Writing: `Writer` appends to a std::string as it goes (no tree is built). Texts are escaped as
// Go does: `"` and `\` backslashed; \b \f \n \r \t short; other controls as \u00XX; with HTML
// escaping on (the default) `<`, `>`, `&` as \u003c \u003e \u0026; U+2028 and U+2029 as \u2028
// and \u2029; each invalid UTF-8 byte as \ufffd. Numbers as Go prints them. Already-encoded JSON
// (an Emby item) is spliced byte for byte with raw().
//
// Reading: parse() builds an immutable `Document`; every `Value` in it keeps the exact source
// bytes of its value (raw()), so sub-documents pass through untouched. Members stay in source
// order, duplicates included. Validation is that of RFC 8259 over the whole input (Go's
// json.Valid): invalid UTF-8 inside strings is accepted and read as U+FFFD, nesting deeper than
// kMaxDepth is refused. Errors carry Go's wording ("invalid character 'x' looking for beginning
// of value", "unexpected end of JSON input").
//
// Binding JSON objects to records with Go's decoding rules is in platform/json_decode.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace halvo::platform::json {

// Containers nested deeper than this are refused (Go's limit), so hostile input cannot exhaust
// memory or the stack of anything that walks the tree.
inline constexpr std::size_t kMaxDepth = 10000;

// A malformed text. message() is Go's SyntaxError text; offset is where reading stopped.
struct SyntaxError : ErrorDetail {
  SyntaxError(std::string msg, std::size_t off) : text(std::move(msg)), offset(off) {}
  std::string message() const override { return text; }
  std::string text;
  std::size_t offset;
};

// ---------------------------------------------------------------------------------------------
// Writing

// Appends `s` as a quoted JSON string with Go's escaping (see the top of this file).
// escapeHTML false is Go's Encoder.SetEscapeHTML(false): <, > and & stay as they are.
void appendString(std::string& out, std::string_view s, bool escapeHTML = true);

// Appends `v` as Go encodes a float64: the shortest digits that read back to `v`, in plain
// decimal when 1e-6 <= |v| < 1e21 (or v is 0), else in exponent form with a sign and at least
// one exponent digit ("1e+21", "1e-7", "1.5e-300"). NaN and infinities cannot be encoded: the
// result is Go's error ("json: unsupported value: NaN") and nothing is appended.
Status appendFloat64(std::string& out, double v);

// Go's json.Compact: appends `src` without insignificant white space. With escapeHTML it also
// escapes <, >, & and U+2028/U+2029 inside strings, which is how Go re-encodes a
// json.RawMessage inside a marshalled value. Invalid input appends nothing and returns the
// syntax error.
Status compact(std::string& out, std::string_view src, bool escapeHTML);

// True when `text` is exactly one valid JSON value, white space around it allowed (json.Valid).
bool valid(std::string_view text);

// True when `s` holds nothing but JSON white space (space, tab, line feed, carriage return).
bool onlySpace(std::string_view s) noexcept;

struct WriterOptions {
  bool escapeHTML = true;
};

// Streams one JSON document into a caller-owned string.
//
// Calls must form a well-formed document (keys only inside objects, each key followed by one
// value, begins matched by ends); the writer places commas and colons but does not check the
// structure. Errors (a NaN or infinite float, an invalid raw message) are remembered, the first
// one wins, and status() reports it: a document written with an error must not be sent.
//
//   std::string body;
//   json::Writer w(body);
//   w.beginObject().key("id").string(id).key("score").float64(score).endObject();
class Writer {
 public:
  explicit Writer(std::string& out, WriterOptions options = {}) : out_(&out), options_(options) {}

  Writer& beginObject() { return open('{'); }
  Writer& endObject() { return close('}'); }
  Writer& beginArray() { return open('['); }
  Writer& endArray() { return close(']'); }

  // A member name inside an object; the next call writes its value.
  Writer& key(std::string_view name);

  Writer& string(std::string_view s);
  Writer& int64(std::int64_t v);
  Writer& uint64(std::uint64_t v);
  // Go's float64 encoding (appendFloat64); NaN and infinities set the error and write null.
  Writer& float64(double v);
  Writer& boolean(bool v);
  Writer& null();

  // Splices `json`, an already-encoded value, byte for byte (no check, no re-encoding). For
  // upstream bytes that must reach the client untouched.
  Writer& raw(std::string_view json);

  // Writes `json` the way Go marshals a json.RawMessage field: empty is null; otherwise it is
  // compacted (white space between tokens removed) and, with escapeHTML, <, >, & and
  // U+2028/U+2029 are escaped. Invalid JSON sets the error (Go's MarshalerError text).
  Writer& rawMessage(std::string_view json);

  // An object whose members come from a map-like range of (key, value) pairs, keys in ascending
  // byte order as Go writes maps. writeValue(Writer&, const mapped_type&) writes each value.
  template <class Map, class Fn>
  Writer& sortedObject(const Map& map, Fn&& writeValue);

  // An object of text values with sorted keys (Go's map[string]string).
  template <class Map>
  Writer& stringMap(const Map& map) {
    return sortedObject(map, [](Writer& w, const auto& v) { w.string(v); });
  }

  bool ok() const noexcept { return status_.has_value(); }
  const Status& status() const noexcept { return status_; }
  std::string& out() noexcept { return *out_; }

 private:
  void separate() {
    if (comma_) out_->push_back(',');
  }
  Writer& open(char c) {
    separate();
    out_->push_back(c);
    comma_ = false;
    return *this;
  }
  Writer& close(char c) {
    out_->push_back(c);
    comma_ = true;
    return *this;
  }
  // Writes one complete value.
  Writer& scalar(std::string_view text);
  void fail(const Error& err) {
    if (status_) status_ = std::unexpected(err);
  }

  std::string* out_;
  WriterOptions options_;
  bool comma_ = false;
  Status status_;
};

template <class Map, class Fn>
Writer& Writer::sortedObject(const Map& map, Fn&& writeValue) {
  using Entry = typename Map::value_type;
  std::vector<const Entry*> entries;
  entries.reserve(std::size(map));
  for (const auto& e : map) entries.push_back(&e);
  // std::string_view compares as unsigned bytes, which is Go's order for string keys.
  std::sort(entries.begin(), entries.end(), [](const Entry* a, const Entry* b) {
    return std::string_view(a->first) < std::string_view(b->first);
  });
  beginObject();
  for (const Entry* e : entries) {
    key(e->first);
    writeValue(*this, e->second);
  }
  return endObject();
}

// ---------------------------------------------------------------------------------------------
// Reading

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

namespace detail {
// One value of a parsed document, in document order (a container is followed by its subtree).
struct Node {
  std::uint32_t begin;  // raw bytes are text[begin, end)
  std::uint32_t end;
  // Containers: index of the node after the subtree, and the element or member count.
  // Strings: offset and length of the decoded text in Tree::decoded, or kPlain in `a` when
  // the decoded text is the raw bytes between the quotes.
  std::uint32_t a;
  std::uint32_t b;
  Kind kind;
};
inline constexpr std::uint32_t kPlain = 0xFFFFFFFFu;

struct Tree {
  std::string text;
  std::string decoded;
  std::vector<Node> nodes;
};
}  // namespace detail

class Value;
struct Member;

// Iteration over an array's elements or an object's members (Value::elements/members).
template <class Item>
class Children {
 public:
  class iterator {
   public:
    using value_type = Item;
    using difference_type = std::ptrdiff_t;
    iterator() = default;
    iterator(const detail::Tree* t, std::uint32_t i) : tree_(t), index_(i) {}
    Item operator*() const;
    iterator& operator++();
    iterator operator++(int) {
      iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const iterator& o) const { return index_ == o.index_; }

   private:
    const detail::Tree* tree_ = nullptr;
    std::uint32_t index_ = 0;
  };
  Children(const detail::Tree* t, std::uint32_t first, std::uint32_t end)
      : tree_(t), first_(first), end_(end) {}
  iterator begin() const { return {tree_, first_}; }
  iterator end() const { return {tree_, end_}; }

 private:
  const detail::Tree* tree_;
  std::uint32_t first_, end_;
};

// A view of one value inside a Document; valid while the Document lives. Cheap to copy.
// Reading accessors return nullopt when the value is not of the asked kind or, for numbers,
// when it does not fit the way Go's decoding would refuse it.
class Value {
 public:
  Kind kind() const noexcept { return node().kind; }
  bool isNull() const noexcept { return kind() == Kind::Null; }
  bool isBool() const noexcept { return kind() == Kind::Bool; }
  bool isNumber() const noexcept { return kind() == Kind::Number; }
  bool isString() const noexcept { return kind() == Kind::String; }
  bool isArray() const noexcept { return kind() == Kind::Array; }
  bool isObject() const noexcept { return kind() == Kind::Object; }

  // The exact source bytes of this value (for a number, its literal text).
  std::string_view raw() const noexcept {
    const auto& n = node();
    return std::string_view(tree_->text).substr(n.begin, n.end - n.begin);
  }

  std::optional<bool> asBool() const noexcept;
  // The decoded text: escapes resolved, each invalid UTF-8 byte and each unpaired surrogate
  // escape as U+FFFD. The view lives as long as the Document.
  std::optional<std::string_view> asString() const noexcept;
  // Integers as Go decodes them into int64/uint64: a fraction or an exponent ("1.0", "1e2")
  // or a value out of range gives nullopt; uint64 refuses a sign ("-0" included).
  std::optional<std::int64_t> asInt64() const noexcept;
  std::optional<std::uint64_t> asUint64() const noexcept;
  // Go's ParseFloat: nullopt when the magnitude overflows float64; underflow reads as zero.
  std::optional<double> asDouble() const noexcept;

  // Number of elements (array) or members (object); 0 for anything else.
  std::size_t size() const noexcept {
    const auto& n = node();
    return n.kind == Kind::Array || n.kind == Kind::Object ? n.b : 0;
  }
  // Elements of an array in order; empty for anything else.
  Children<Value> elements() const noexcept;
  // Members of an object in source order, duplicates included; empty for anything else.
  Children<Member> members() const noexcept;

  // The value of the last member named exactly `key` (the one Go's decoding keeps), if any.
  std::optional<Value> find(std::string_view key) const noexcept;
  // The value a Go struct field named `key` receives: the last member whose name equals `key`
  // under Unicode simple case folding ("Id", "ID" and "id" all match "Id").
  std::optional<Value> findFold(std::string_view key) const noexcept;

 private:
  friend class Document;
  template <class>
  friend class Children;
  Value(const detail::Tree* t, std::uint32_t i) : tree_(t), index_(i) {}
  const detail::Node& node() const noexcept { return tree_->nodes[index_]; }

  const detail::Tree* tree_;
  std::uint32_t index_;
};

struct Member {
  std::string_view key;  // decoded member name
  Value value;
};

// A parsed JSON text. Owns the text and everything its Values view; movable, not copyable,
// immutable and safe to read from several threads at once.
class Document {
 public:
  Value root() const noexcept { return Value(tree_.get(), 0); }
  // The text the document was parsed from (for parseFirst, up to the end of its value).
  std::string_view text() const noexcept { return tree_->text; }
  // Moves the text out for a caller that has read all it needs and keeps the bytes (saving a
  // copy of every document of a large list). Neither the document nor any Value of it may be
  // used afterwards.
  std::string takeText() && noexcept { return std::move(tree_->text); }

 private:
  friend Result<Document> parse(std::string text);
  friend Result<Document> parseFirst(std::string_view text, std::size_t* end);
  explicit Document(std::unique_ptr<detail::Tree> t) : tree_(std::move(t)) {}
  std::unique_ptr<detail::Tree> tree_;
};

// Parses `text`, which must be exactly one JSON value with optional white space around it
// (json.Unmarshal's check). Texts of 4 GiB or more are refused.
Result<Document> parse(std::string text);

// Parses the first JSON value of `text` (after leading white space) and stops right after it,
// as Go's json.Decoder does; *end (when given) receives the offset where the value ended, so a
// caller can check what follows ("exactly one document": onlySpace(text.substr(end))).
// Errors inside the first value are reported; nothing after it is looked at.
Result<Document> parseFirst(std::string_view text, std::size_t* end = nullptr);

// --- inline iteration -------------------------------------------------------------------------

namespace detail {
inline std::uint32_t nextSibling(const Tree* t, std::uint32_t i) noexcept {
  const Node& n = t->nodes[i];
  return n.kind == Kind::Array || n.kind == Kind::Object ? n.a : i + 1;
}
}  // namespace detail

template <>
inline Value Children<Value>::iterator::operator*() const {
  return Value(tree_, index_);
}
template <>
inline Member Children<Member>::iterator::operator*() const {
  return Member{*Value(tree_, index_).asString(), Value(tree_, index_ + 1)};
}
template <>
inline Children<Value>::iterator& Children<Value>::iterator::operator++() {
  index_ = detail::nextSibling(tree_, index_);
  return *this;
}
template <>
inline Children<Member>::iterator& Children<Member>::iterator::operator++() {
  index_ = detail::nextSibling(tree_, index_ + 1);
  return *this;
}

inline Children<Value> Value::elements() const noexcept {
  const auto& n = node();
  if (n.kind != Kind::Array) return {tree_, 0, 0};
  return {tree_, index_ + 1, n.a};
}
inline Children<Member> Value::members() const noexcept {
  const auto& n = node();
  if (n.kind != Kind::Object) return {tree_, 0, 0};
  return {tree_, index_ + 1, n.a};
}

}  // namespace halvo::platform::json
