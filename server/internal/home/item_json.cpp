/*
 * The three readers all go through member(), which turns a missing key, a null value and a parent
 * that is no object into the same empty result. A reader then returns true and leaves `out` alone,
 * so false is kept for a present value of the wrong type.
 */
#include "home/item_json.h"

namespace halvo::home::detail {

namespace json = platform::json;

std::optional<json::Document> parseItem(std::string_view item) {
  auto doc = json::parse(std::string(item));
  if (!doc) return std::nullopt;
  const auto kind = doc->root().kind();
  // The text `null` passes here and later yields no members, while `[]` or `3` is rejected like
  // invalid JSON.
  if (kind != json::Kind::Object && kind != json::Kind::Null) return std::nullopt;
  return std::move(*doc);
}

std::optional<json::Value> itemRoot(const json::Value* doc) {
  if (doc == nullptr) return std::nullopt;
  const auto kind = doc->kind();
  if (kind != json::Kind::Object && kind != json::Kind::Null) return std::nullopt;
  return *doc;
}

std::optional<json::Value> member(const json::Value& obj, std::string_view key) {
  if (!obj.isObject()) return std::nullopt;
  auto v = obj.findFold(key);
  if (!v || v->isNull()) return std::nullopt;
  return v;
}

bool readString(const json::Value& obj, std::string_view key, std::string& out) {
  auto v = member(obj, key);
  if (!v) return true;
  auto s = v->asString();
  if (!s) return false;
  out.assign(*s);
  return true;
}

bool readBool(const json::Value& obj, std::string_view key, std::optional<bool>& out) {
  auto v = member(obj, key);
  if (!v) return true;
  auto b = v->asBool();
  if (!b) return false;
  out = *b;
  return true;
}

bool readNumber(const json::Value& obj, std::string_view key, std::optional<double>& out) {
  auto v = member(obj, key);
  if (!v) return true;
  auto d = v->asDouble();
  // Converting is not enough: the value must also be a number by kind before `out` changes.
  if (!d || !v->isNumber()) return false;
  out = *d;
  return true;
}

}  // namespace halvo::home::detail
