// Records of the subtitle files the gateway holds itself (`downloaded_subtitles`): files
// fetched from a provider that cannot write beside the media, and re-timed copies. Durable:
// only the operator's clearing removes them. The operations on them are methods of Store
// (store.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One stored file (not serialised). The id is the caller's key and only ever a database key.
struct DownloadedSubtitle {
  std::string ID;
  std::string ItemID;  // the Emby item it belongs to
  std::string Language;
  std::string Label;
  bool Forced = false;
  bool HearingImpaired = false;
  std::string Format;    // file-name extension without the dot; stored as given, even empty
  std::string Provider;  // where it came from
  std::string Content;   // the file's bytes exactly as fetched or produced
  platform::Time CreatedAt;  // the database's time of the latest write
};

// JSON: "count", "bytes", "latest" (always written; the zero time when nothing is stored).
struct DownloadedSubtitleStats {
  std::int64_t Count = 0;
  std::int64_t Bytes = 0;
  platform::Time Latest;
};

platform::Status writeJSON(platform::json::Writer& w, const DownloadedSubtitleStats& stats);

}  // namespace halvo::store
