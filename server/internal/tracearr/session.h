// The Tracearr viewing-session record: one session as Tracearr's public history API reports it,
// and the small rules on it that every reader of sessions applies. A plain value type kept
// apart from the client, so that the recommendation engine (which reads sessions through its
// TracearrSource) needs neither the HTTP client nor its library. Header-only; the inline rules
// use the platform core only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/text.h"

namespace halvo::tracearr {

// The viewer of a session ("user").
struct SessionUser {
  std::string ID;        // "id": Tracearr's user id
  std::string Username;  // "username"
};

// One viewing session. Fields in the order of the JSON members (the import's fingerprint
// depends on that order); missing texts are empty, missing numbers 0.
struct Session {
  std::string ID;                             // "id"
  std::string ServerID;                       // "serverId"; may be empty
  std::string State;                          // "state": "stopped", "completed", "ended", ...
  std::string MediaType;                      // "mediaType": "episode" marks an episode
  std::string MediaTitle;                     // "mediaTitle": the movie's or episode's title
  std::string ShowTitle;                      // "showTitle": the series' title
  std::optional<std::int64_t> SeasonNumber;   // "seasonNumber"
  std::optional<std::int64_t> EpisodeNumber;  // "episodeNumber"
  std::optional<std::int64_t> Year;           // "year": production year
  std::int64_t DurationMs = 0;                // "durationMs": played in the session
  std::int64_t ProgressMs = 0;                // "progressMs": position reached
  std::int64_t TotalDurationMs = 0;           // "totalDurationMs": the media's length
  std::string StartedAt;                      // "startedAt": RFC 3339 text
  std::string StoppedAt;                      // "stoppedAt": empty while running
  bool Watched = false;                       // "watched"
  std::string Device;                         // "device"
  std::string Player;                         // "player"
  std::string Product;                        // "product"
  std::string Platform;                       // "platform"
  bool IsTranscode = false;                   // "isTranscode"
  std::string VideoDecision;                  // "videoDecision": "transcode" (any case) marks it
  std::string AudioDecision;                  // "audioDecision"
  std::string SourceVideoCodec;               // "sourceVideoCodec"
  std::string SourceAudioCodec;               // "sourceAudioCodec"
  SessionUser User;                           // "user"

  // How much of the media was watched, 0 to 1: 1 when watched; 0 without a total; else the
  // larger of duration and progress over the total, clamped.
  double Completion() const noexcept {
    if (Watched) return 1;
    if (TotalDurationMs <= 0) return 0;
    const double c = static_cast<double>(DurationMs > ProgressMs ? DurationMs : ProgressMs) /
                     static_cast<double>(TotalDurationMs);
    if (c < 0) return 0;
    return c > 1 ? 1 : c;
  }

  // Whether it played on a television: the device, player, product and platform joined by
  // spaces and lower-cased contain "tv", "android" or "halvo".
  bool IsTelevisionSession() const {
    const std::string joined =
        platform::toLower(Device + " " + Player + " " + Product + " " + Platform);
    return joined.find("tv") != std::string::npos || joined.find("android") != std::string::npos ||
           joined.find("halvo") != std::string::npos;
  }
};

}  // namespace halvo::tracearr
