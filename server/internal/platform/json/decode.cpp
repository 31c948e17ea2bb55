/*
 * Keeps the bookkeeping of one JSON decoding: the path of fields being decoded and the first fault
 * met. Record decoders pair enter() with leave() around each known field, typeError() turns that
 * path into the message, and result() hands the fault back once decoding is over.
 */
#include "platform/json/decode.h"

#include "platform/core/text.h"

namespace halvo::platform::json {

void DecodeState::typeError(std::string_view what, std::string_view goType) {
  if (first_) return;
  std::string text = "json: cannot unmarshal ";
  text += excerpt(what);
  if (!struct_.empty() || !fields_.empty()) {
    text += " into Go struct field ";
    text += struct_;
    text += '.';
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) text += '.';
      text += fields_[i];
    }
  } else {
    text += " into Go value";
  }
  text += " of type ";
  text += goType;
  first_ = Error(std::move(text));
}

void DecodeState::unknownField(std::string_view key) {
  if (!first_) first_ = Error("json: unknown field " + quote(excerpt(key)));
}

DecodeState::Mark DecodeState::enter(std::string_view structName, std::string_view field) {
  // The outer record's name is saved before it is overwritten, so leave() can restore it for the
  // fields that follow a nested record.
  Mark m{fields_.size(), struct_};
  fields_.push_back(field);
  struct_ = structName;
  return m;
}

void DecodeState::leave(Mark m) noexcept {
  fields_.resize(m.depth);
  struct_ = m.structName;
}

Status DecodeState::result() const {
  if (first_) return std::unexpected(*first_);
  return Ok();
}

std::string_view kindName(const Value& v) noexcept {
  switch (v.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return "bool";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Array:
      return "array";
    case Kind::Object:
      return "object";
  }
  return "value";
}

Result<Document> firstValue(std::string_view body) {
  if (onlySpace(body)) return std::unexpected(Error("EOF"));
  auto doc = parseFirst(body);
  // The match is on the parser's exact wording; changing that text there would silently stop this
  // translation.
  if (!doc && doc.error().message() == "unexpected end of JSON input") {
    return std::unexpected(Error("unexpected EOF"));
  }
  return doc;
}

}  // namespace halvo::platform::json
