// Records of the viewers' media requests (`media_requests`): who asked for which title. The
// state of a request lives in Radarr and Sonarr; only authorship and enough to draw the card
// is kept here. The operations on them are methods of Store (store.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::store {

// One request of a viewer (the viewer is the operations' argument). JSON: "mediaType",
// "foreignId", "title", "year" (left out when 0), "posterUrl" (left out when empty),
// "requestedAt".
struct MediaRequest {
  std::string MediaType;       // the catalogue of ForeignID ("movie" or "series")
  std::int64_t ForeignID = 0;  // the title's id in that catalogue; above 0
  std::string Title;
  int Year = 0;
  std::string PosterURL;
  platform::Time RequestedAt;  // set by the store
};

// One viewer's totals. JSON: "userId", "requests", "lastRequest" (always written).
struct RequestUsage {
  std::string UserID;
  std::int64_t Requests = 0;
  platform::Time LastRequest;
};

inline constexpr int kMediaRequestListLimit = 100;

platform::Status writeJSON(platform::json::Writer& w, const MediaRequest& request);
platform::Status writeJSON(platform::json::Writer& w, const RequestUsage& usage);

}  // namespace halvo::store
