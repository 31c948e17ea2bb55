// Writing a json.RawMessage the caller has already parsed, apart from json.h so that the few
// writers that need it do not rebuild every reader of JSON.
#pragma once

#include <string>
#include <string_view>

namespace halvo::platform::json {

// Appends `json` as Writer::rawMessage writes it (compacted; with escapeHTML, <, >, & and
// U+2028/U+2029 escaped; empty as null) for a text the caller knows to be exactly one valid JSON
// value because it parsed it: the same bytes, without checking the text again. Splice the
// result with Writer::raw.
void appendRawMessageValid(std::string& out, std::string_view json, bool escapeHTML = true);

}  // namespace halvo::platform::json
