// Where the player fetches a stored subtitle file, and which stored id a requested file name
// names. The id is only ever a database key: the name is never opened as a path.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace halvo::api {

// "/v1/subtitles/" + the id escaped as one path segment + "." + the format trimmed and
// lower-cased ("srt" when blank). Relative to the gateway; fetching it needs the session.
std::string storedSubtitlePath(std::string_view id, std::string_view format);

// The stored id a file name asks for: the name percent-decoded as a path segment ("+" stays),
// cut at its last "." when that stands after the first character, and beginning "gw:".
// Nothing for a name that does not decode or names no stored subtitle.
std::optional<std::string> storedSubtitleIDFromFileName(std::string_view fileName);

}  // namespace halvo::api
