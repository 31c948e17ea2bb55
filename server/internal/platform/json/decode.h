// Decoding JSON into records with the rules of Go's encoding/json decoding into structs.
//
// A record type declares its members once, in a Binding found by argument-dependent lookup:
//
//   // config.h, namespace halvo::config
//   struct RemoteConfigPresentation { std::int64_t railWidth = 0; std::int64_t shift = 0; };
//   const platform::json::Binding<RemoteConfigPresentation>& jsonBinding(
//       const RemoteConfigPresentation*);
//
//   // config.cpp
//   const json::Binding<RemoteConfigPresentation>& jsonBinding(const RemoteConfigPresentation*) {
//     static const auto b =
//     json::Binding<RemoteConfigPresentation>("config.RemoteConfigPresentation")
//         .field("navigationRailExpandedWidthDp", &RemoteConfigPresentation::railWidth, "int")
//         .field("navigationContentShiftDp", &RemoteConfigPresentation::shift, "int");
//     return b;
//   }
//
//   RemoteConfig doc;
//   Status s = json::unmarshal(text, doc, {.disallowUnknownFields = true});
//
// The rules, as Go applies them:
//   - Member names match field names exactly, else under Unicode case folding; the first field
//     in declaration order wins a case-insensitive tie. Later duplicate members overwrite.
//   - null leaves a string, number, bool or record as it was; it empties an optional, a vector
//     or a map.
//   - A value of the wrong JSON type, or a number that does not fit (a fraction or exponent for
//     an integer, out of range), leaves the field as it was and decoding goes on; the first such
//     fault is returned at the end ("json: cannot unmarshal string into Go struct field
//     RemoteConfig.schemaVersion of type int"). Unknown members are ignored, or with
//     disallowUnknownFields reported the same way (`json: unknown field "x"`).
//   - Decoding goes into the record as given (fields not in the document keep their values), so
//     decoding "over defaults" is decoding into a record holding the defaults.
//
// Supported field types: std::string, bool, integers, double, float, RawMessage, records with a
// binding, std::optional<T>, std::vector<T>, std::map<std::string, T> of any of these, and any
// type T with an ADL function `Status jsonDecode(const json::Value&, T&)` (Go's Unmarshaler: it
// receives every value, null included, and its error ends the decoding at once; an optional
// `std::string jsonTypeName(const T*)` names the type in errors about containers of it).
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::platform::json {

struct DecodeOptions {
  // Go's Decoder.DisallowUnknownFields: a member naming no field is an error.
  bool disallowUnknownFields = false;
};

// A value kept as its exact source bytes (Go's json.RawMessage); null is kept as "null".
struct RawMessage {
  std::string bytes;
  bool operator==(const RawMessage&) const = default;
};

// The state of one decoding: options, where in the record tree it is (for error texts), and
// the first error met. Custom field decoders use typeError() to report a value they refuse.
class DecodeState {
 public:
  explicit DecodeState(DecodeOptions options) : options_(options) {}

  const DecodeOptions& options() const noexcept { return options_; }

  // Records Go's UnmarshalTypeError unless an error was recorded before. `what` is the JSON
  // kind ("string", "number", "bool", "array", "object") or "number <literal>" for a number
  // that does not fit; `goType` names the target type ("int", "config.RemoteConfigCopy").
  // The literal, like an unknown field's name, is quoted by its first 200 bytes
  // (platform::excerpt): it comes from outside, and the error text goes to a log line.
  void typeError(std::string_view what, std::string_view goType);
  void unknownField(std::string_view key);

  // Field context: a record's decoder enters each known field and leaves it afterwards.
  struct Mark {
    std::size_t depth;
    std::string_view structName;
  };
  Mark enter(std::string_view structName, std::string_view field);
  void leave(Mark m) noexcept;

  // The first recorded error, or success.
  Status result() const;

 private:
  DecodeOptions options_;
  std::optional<Error> first_;
  std::vector<std::string_view> fields_;
  std::string_view struct_;
};

// The JSON kind of `v` as Go's type errors name it.
std::string_view kindName(const Value& v) noexcept;

template <class T>
class Binding;

namespace detail {

template <class T>
concept HasBinding = requires(const T* p) {
  { jsonBinding(p) } -> std::convertible_to<const Binding<T>&>;
};
template <class T>
concept HasCustomDecode = requires(const Value& v, T& out) {
  { jsonDecode(v, out) } -> std::same_as<Status>;
};
template <class T>
concept HasCustomName = requires(const T* p) {
  { jsonTypeName(p) } -> std::convertible_to<std::string>;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};

template <class T>
inline constexpr bool kUnsupported = false;

// Go's name of the type a C++ field stands for, used only in error texts.
template <class T>
std::string goTypeName() {
  if constexpr (HasCustomName<T>) {
    return jsonTypeName(static_cast<const T*>(nullptr));
  } else if constexpr (HasBinding<T>) {
    return jsonBinding(static_cast<const T*>(nullptr)).goType();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, int>) {
    return "int";
  } else if constexpr (std::is_same_v<T, unsigned>) {
    return "uint";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float" + std::to_string(sizeof(T) * 8);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    return "json.RawMessage";
  } else if constexpr (IsOptional<T>::value) {
    return "*" + goTypeName<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "[]" + goTypeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + goTypeName<typename T::mapped_type>();
  } else {
    return "value";
  }
}

inline std::string_view orName(std::string_view given, std::string& fallback,
                               std::string (*make)()) {
  if (!given.empty()) return given;
  fallback = make();
  return fallback;
}

// Decodes `v` into `out`. `typeName`, when not empty, replaces the Go type name in this value's
// own type errors. A returned error ends the decoding; type errors are recorded in `st`.
template <class T>
Status decodeValue(const Value& v, T& out, DecodeState& st, std::string_view typeName = {}) {
  if constexpr (HasCustomDecode<T>) {
    return jsonDecode(v, out);
  } else if constexpr (std::is_same_v<T, RawMessage>) {
    out.bytes.assign(v.raw());
    return Ok();
  } else if constexpr (HasBinding<T>) {
    return jsonBinding(static_cast<const T*>(nullptr)).decode(v, out, st, typeName);
  } else {
    std::string fallback;
    auto refuse = [&](std::string_view what) {
      st.typeError(what, orName(typeName, fallback, &goTypeName<T>));
      return Ok();
    };
    if constexpr (IsOptional<T>::value || IsVector<T>::value || IsStringMap<T>::value) {
      if (v.isNull()) {
        out = T{};
        return Ok();
      }
    } else {
      if (v.isNull()) return Ok();
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (!v.isString()) return refuse(kindName(v));
      out.assign(*v.asString());
    } else if constexpr (std::is_same_v<T, bool>) {
      if (!v.isBool()) return refuse(kindName(v));
      out = *v.asBool();
    } else if constexpr (std::is_integral_v<T>) {
      if (!v.isNumber()) return refuse(kindName(v));
      bool fits = false;
      if constexpr (std::is_signed_v<T>) {
        auto n = v.asInt64();
        fits = n && *n >= std::numeric_limits<T>::min() && *n <= std::numeric_limits<T>::max();
        if (fits) out = static_cast<T>(*n);
      } else {
        auto n = v.asUint64();
        fits = n && *n <= std::numeric_limits<T>::max();
        if (fits) out = static_cast<T>(*n);
      }
      if (!fits) return refuse("number " + std::string(v.raw()));
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!v.isNumber()) return refuse(kindName(v));
      auto d = v.asDouble();
      if (!d || (sizeof(T) < sizeof(double) && std::abs(*d) > std::numeric_limits<T>::max())) {
        return refuse("number " + std::string(v.raw()));
      }
      out = static_cast<T>(*d);
    } else if constexpr (IsOptional<T>::value) {
      // Go names the pointed-to type in errors, as the value is decoded into it.
      if (!out) out.emplace();
      return decodeValue(v, *out, st, typeName);
    } else if constexpr (IsVector<T>::value) {
      if (!v.isArray()) return refuse(kindName(v));
      out.clear();
      out.reserve(v.size());
      for (Value e : v.elements()) {
        out.emplace_back();
        if (auto s = decodeValue(e, out.back(), st); !s) return s;
      }
    } else if constexpr (IsStringMap<T>::value) {
      if (!v.isObject()) return refuse(kindName(v));
      for (Member m : v.members()) {
        typename T::mapped_type elem{};
        if (auto s = decodeValue(m.value, elem, st); !s) return s;
        out.insert_or_assign(std::string(m.key), std::move(elem));
      }
    } else {
      static_assert(kUnsupported<T>, "no JSON decoding for this type");
    }
    return Ok();
  }
}

}  // namespace detail

// The JSON members of record type T: name, target and Go type name of each field.
template <class T>
class Binding {
 public:
  // Custom decoding of one field; it may record type errors in the state, and an error it
  // returns ends the decoding.
  using FieldDecoder = std::function<Status(T&, const Value&, DecodeState&)>;

  // `goType` is the record's Go type name with its package ("config.RemoteConfig"); the part
  // after the last dot names the record in field errors.
  explicit Binding(std::string goType) : goType_(std::move(goType)) {
    auto dot = goType_.rfind('.');
    structName_ = dot == std::string::npos ? goType_ : goType_.substr(dot + 1);
  }

  // A field stored in `member`. `goType`, when given, is the field's Go type name in errors
  // (by default it is derived from the C++ type: int64_t is "int64", int is "int").
  template <class F>
  Binding& field(std::string name, F T::*member, std::string goType = {}) {
    fields_.push_back({std::move(name), [member, goType = std::move(goType)](T& rec, const Value& v,
                                                                             DecodeState& st) {
                         return detail::decodeValue(v, rec.*member, st, goType);
                       }});
    return *this;
  }
  // A field decoded by `decode`.
  Binding& field(std::string name, FieldDecoder decode) {
    fields_.push_back({std::move(name), std::move(decode)});
    return *this;
  }

  const std::string& goType() const noexcept { return goType_; }

  // Decodes an object into `out` (null leaves it unchanged; another kind is a type error).
  Status decode(const Value& v, T& out, DecodeState& st, std::string_view typeName = {}) const {
    if (v.isNull()) return Ok();
    if (!v.isObject()) {
      st.typeError(kindName(v), typeName.empty() ? std::string_view(goType_) : typeName);
      return Ok();
    }
    for (Member m : v.members()) {
      const Field* f = lookup(m.key);
      if (f == nullptr) {
        if (st.options().disallowUnknownFields) st.unknownField(m.key);
        continue;
      }
      DecodeState::Mark mark = st.enter(structName_, f->name);
      Status s = f->decode(out, m.value, st);
      st.leave(mark);
      if (!s) return s;
    }
    return Ok();
  }

 private:
  struct Field {
    std::string name;
    FieldDecoder decode;
  };

  const Field* lookup(std::string_view key) const noexcept {
    for (const Field& f : fields_) {
      if (f.name == key) return &f;
    }
    for (const Field& f : fields_) {
      if (equalFold(f.name, key)) return &f;
    }
    return nullptr;
  }
  std::string goType_;
  std::string structName_;
  std::vector<Field> fields_;
};

// Decodes `v` into `out` by the rules above (Go's Unmarshal once the text is parsed).
template <class T>
Status decode(const Value& v, T& out, DecodeOptions options = {}) {
  DecodeState st(options);
  if (auto s = detail::decodeValue(v, out, st); !s) return s;
  return st.result();
}

// Go's json.Unmarshal: `text` must be exactly one JSON value (syntax errors come first), which
// is then decoded into `out`.
template <class T>
Status unmarshal(std::string_view text, T& out, DecodeOptions options = {}) {
  auto doc = parse(std::string(text));
  if (!doc) return std::unexpected(doc.error());
  return decode(doc->root(), out, options);
}

// Go's json.Decoder.Decode over a whole answer body: the first JSON value after leading white
// space is read and what follows it is not looked at (a service's trailing line feed, say). An
// empty body fails with "EOF", a value cut short with "unexpected EOF", anything else malformed
// with the syntax error.
Result<Document> firstValue(std::string_view body);

// firstValue, then decode into `out` (members the record does not define are ignored; type
// mismatches fail with the decoder's text).
template <class T>
Status decodeFirst(std::string_view body, T& out) {
  auto doc = firstValue(body);
  if (!doc) return std::unexpected(doc.error());
  return decode(doc->root(), out);
}

}  // namespace halvo::platform::json
