#include "testing/fake_arr_support.h"

#include <fmt/format.h>

#include "platform/core/text.h"

namespace halvo::testing::fakearr {

namespace jsonw = platform::json;

bool keyAccepted(const StandInRequest& req, std::string_view apiKey) {
  return req.header.get("X-Api-Key") == apiKey || req.query.get("apikey") == apiKey;
}

StandInReply unauthorized() { return {401, "", "", {}}; }
StandInReply notFound() { return jsonReply(404, R"({"message":"NotFound"})"); }
// Leaves the content type and headers at the defaults of StandInReply.
StandInReply jsonReply(int status, std::string body) { return {status, std::move(body)}; }

// The views point into the caller's text and must not outlive it.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    auto at = path.find('/');
    if (at != 0) out.push_back(path.substr(0, at));
    // Needed before the step below: npos + 1 wraps to 0, so the last segment would be found again
    // without end.
    if (at == std::string_view::npos) break;
    path.remove_prefix(at + 1);
  }
  return out;
}

StandInReply validationError(std::string_view property, std::string_view message) {
  std::string body;
  jsonw::Writer w(body);
  w.beginArray().beginObject();
  w.key("propertyName").string(property).key("errorMessage").string(message);
  w.key("severity").string("error");
  w.endObject().endArray();
  return jsonReply(400, std::move(body));
}

std::string slug(std::string_view title) {
  std::string out;
  for (char c : title) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (c >= 'A' && c <= 'Z') {
      // "Example: Show 2!" becomes "example-show-2": the colon adds a dash, the space after it
      // adds none, and the dash from "!" is trimmed at the end. Bytes outside ASCII count as
      // separators too, so "Amélie" gives "am-lie".
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string utcText(const platform::Time& t) { return t.utc().formatRFC3339(); }

bool flag(const platform::http::Values& q, std::string_view key) {
  return platform::equalFold(q.get(key), "true");
}

platform::Time timeParam(const platform::http::Values& q, std::string_view key,
                         platform::Time fallback) {
  if (q.get(key).empty()) return fallback;
  auto t = platform::Time::parseRFC3339(q.get(key));
  // A malformed instant is treated like an absent one and raises no error.
  return t ? *t : fallback;
}

StandInReply rootFolders(const std::vector<std::string>& paths) {
  std::string body;
  jsonw::Writer w(body);
  w.beginArray();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    w.beginObject().key("path").string(paths[i]).key("accessible").boolean(true);
    // Ids are positions counted from 1, so reordering the paths changes them.
    w.key("freeSpace").int64(1099511627776).key("id").int64(static_cast<std::int64_t>(i) + 1);
    w.endObject();
  }
  w.endArray();
  return jsonReply(200, std::move(body));
}

StandInReply qualityProfiles(const std::vector<std::int64_t>& ids) {
  std::string body;
  jsonw::Writer w(body);
  w.beginArray();
  for (std::int64_t id : ids) {
    w.beginObject().key("name").string(fmt::format("Profile {}", id));
    w.key("upgradeAllowed").boolean(true).key("cutoff").int64(9).key("id").int64(id);
    w.endObject();
  }
  w.endArray();
  return jsonReply(200, std::move(body));
}

std::optional<StandInReply> checkAdd(const jsonw::Value& body, std::string_view idKey,
                                     std::string_view idProperty) {
  // A missing or non-integer value counts as 0, so it fails the "greater than 0" checks just as a
  // real 0 does.
  const auto number = [&](std::string_view key) {
    auto v = body.find(key);
    return v && v->asInt64() ? *v->asInt64() : std::int64_t{0};
  };
  auto root = body.find("rootFolderPath");
  // The first failing check decides the answer, so a body with several mistakes reports one. idKey
  // is the field looked up in the body; idProperty is the name the error shows.
  if (number(idKey) <= 0)
    return validationError(idProperty, fmt::format("'{}' must be greater than '0'.", idProperty));
  if (!root || !root->asString() || root->asString()->empty())
    return validationError("RootFolderPath", "'Root Folder Path' must not be empty.");
  if (number("qualityProfileId") <= 0)
    return validationError("QualityProfileId", "'Quality Profile Id' must be greater than '0'.");
  return std::nullopt;
}

StandInReply cover(bool known, std::string_view seed) {
  // The explicit length of 20 below is needed because the header contains zero bytes, at which a
  // plain literal would be cut.
  if (!known) return {404, "", "", {}};
  // SOI, an APP0 "JFIF" segment, a comment segment carrying the seed, EOI: enough for anything
  // that only checks the markers, and distinct per cover.
  std::string out("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 20);
  // A JPEG segment length counts its own two bytes and is written high byte first: the seed "abc"
  // gives 5, stored as 00 05. The field has 16 bits, so a seed may have at most 65533 bytes.
  const std::size_t len = seed.size() + 2;
  out.append("\xFF\xFE", 2);
  out.push_back(static_cast<char>((len >> 8) & 0xFF));
  out.push_back(static_cast<char>(len & 0xFF));
  out.append(seed);
  out.append("\xFF\xD9", 2);
  return {200, std::move(out), "image/jpeg", {}};
}

}  // namespace halvo::testing::fakearr
