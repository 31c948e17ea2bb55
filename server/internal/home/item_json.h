// Reading a few members of a raw Emby item as a record of those members would be decoded:
// names matched exactly or else ignoring case, null as absent, a member of another JSON type
// than its field making the whole item unreadable. Internal to the home package.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json/json.h"

namespace halvo::home::detail {

// The item's document when it is valid JSON holding an object (or null, which reads as an
// object without members); nothing otherwise.
std::optional<platform::json::Document> parseItem(std::string_view item);
// The root of an already parsed item under the same rule (null `doc`: did not parse).
std::optional<platform::json::Value> itemRoot(const platform::json::Value* doc);

// Reads member `key` of `obj` into `out` (left as it was when absent or null). False when the
// member holds another type.
bool readString(const platform::json::Value& obj, std::string_view key, std::string& out);
bool readBool(const platform::json::Value& obj, std::string_view key, std::optional<bool>& out);
bool readNumber(const platform::json::Value& obj, std::string_view key,
                std::optional<double>& out);
// The member when present and not null.
std::optional<platform::json::Value> member(const platform::json::Value& obj,
                                            std::string_view key);

}  // namespace halvo::home::detail
