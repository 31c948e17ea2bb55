#include "api/subtitles/stored_paths.h"

#include "platform/core/text.h"
#include "platform/http/types.h"
#include "playback/stored.h"

namespace halvo::api {

std::string storedSubtitlePath(std::string_view id, std::string_view format) {
  std::string ext = platform::toLower(platform::trimSpace(format));
  if (ext.empty()) ext = "srt";
  return "/v1/subtitles/" + platform::http::pathEscape(id) + "." + ext;
}

std::optional<std::string> storedSubtitleIDFromFileName(std::string_view fileName) {
  auto name = platform::http::pathUnescape(fileName);
  if (!name) return std::nullopt;
  // The extension only helps players that look at it; the stored format decides the type.
  if (const auto dot = name->rfind('.'); dot != std::string::npos && dot >= 1) name->resize(dot);
  if (!playback::isStoredSubtitleID(*name)) return std::nullopt;
  return std::move(*name);
}

}  // namespace halvo::api
