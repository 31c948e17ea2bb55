// Adding the gateway's own members to an Emby item document without re-modelling it.
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

namespace halvo::platform::json {
class Value;
class Writer;
}

namespace halvo::recommend::detail {

struct WithMembers {
  enum class Outcome { kWritten, kNotObject, kWriteFailed };
  Outcome outcome = Outcome::kNotObject;
  std::string document;  // when kWritten
};

// `document` (one JSON object) with the members named in `replaced` left out and the members
// written by `writeAdded` (keys and values, inside the open object) appended. Every other
// member keeps its value's bytes exactly; a name given twice keeps its last value, as a JSON
// decoder would. kNotObject when the document is not valid JSON or not an object;
// kWriteFailed when writeAdded leaves the writer failed (a number that is not finite).
WithMembers withMembers(std::string_view document, std::initializer_list<std::string_view> replaced,
                        const std::function<void(platform::json::Writer&)>& writeAdded);
// The same for a document already parsed (null: not valid JSON).
WithMembers withMembers(const platform::json::Value* document,
                        std::initializer_list<std::string_view> replaced,
                        const std::function<void(platform::json::Writer&)>& writeAdded);

}  // namespace halvo::recommend::detail
