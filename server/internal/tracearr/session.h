// Tracearr's record of one viewing session, and the three rules every reader of the household
// history applies to it: how much of the title was seen (Completion), which title it was
// (TitleKey) and whether it was watched on a television (IsTelevisionSession).
//
// Kept apart from client.h, and written inline, so that packages which only read sessions (the
// recommendation engine's Tracearr source) need neither the HTTP client's headers nor its
// library. Decoding a session and encoding it again are the client's (client.h, session.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/text.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::tracearr {

// A signed 64-bit integer that Tracearr sends as a JSON number, as a number inside a JSON
// string ("90000", " 42 "), or as null (0). A fraction or an exponent is refused, and the page
// holding it does not decode: "tracearr integer %q: <parse error>".
using FlexibleInt64 = std::int64_t;

// The viewer of a session ("user").
struct SessionUser {
  std::string ID;        // "id": the Tracearr user id
  std::string Username;  // "username"
  friend bool operator==(const SessionUser&, const SessionUser&) = default;
};

// One viewing session. JSON members in this order (the import's fingerprint depends on it):
// "id", "serverId", "state", "mediaType", "mediaTitle", "showTitle", "seasonNumber",
// "episodeNumber", "year", "durationMs", "progressMs", "totalDurationMs", "startedAt",
// "stoppedAt", "watched", "device", "player", "product", "platform", "isTranscode",
// "videoDecision", "audioDecision", "sourceVideoCodec", "sourceAudioCodec", "user". A member
// that is missing leaves the zero value; members not named here are ignored.
struct Session {
  std::string ID;         // with the server id, identifies the session
  std::string ServerID;   // the media server it ran on; may be empty
  std::string State;      // Tracearr's state word ("stopped", "completed", "ended", ...)
  std::string MediaType;  // "episode" marks a television episode
  std::string MediaTitle;
  std::string ShowTitle;  // the series of an episode
  std::optional<std::int64_t> SeasonNumber;   // null or missing: absent
  std::optional<std::int64_t> EpisodeNumber;  // null or missing: absent
  std::optional<std::int64_t> Year;           // production year; null or missing: absent
  FlexibleInt64 DurationMs = 0;               // milliseconds played
  FlexibleInt64 ProgressMs = 0;               // position reached
  FlexibleInt64 TotalDurationMs = 0;          // full length of the media
  std::string StartedAt;                      // RFC 3339 text, as sent
  std::string StoppedAt;                      // RFC 3339 text; empty while running
  bool Watched = false;
  std::string Device;
  std::string Player;
  std::string Product;
  std::string Platform;
  bool IsTranscode = false;
  std::string VideoDecision;  // "transcode" (any case) marks a transcoded video
  std::string AudioDecision;
  std::string SourceVideoCodec;
  std::string SourceAudioCodec;
  SessionUser User;

  friend bool operator==(const Session&, const Session&) = default;

  // How much of the title the session saw, 0 to 1: 1 when watched; 0 without a positive total;
  // else the larger of duration and progress over the total, clamped to 0..1.
  double Completion() const noexcept;
  // The title the session counts for: the series (normalizeTitle of ShowTitle) for an
  // "episode" (any case) whose show title is not blank, else normalizeTitle of MediaTitle.
  std::string TitleKey() const;
  // Whether device, player, product and platform, joined by spaces and lower-cased, contain
  // "tv", "android" or "halvo" anywhere ("Smart TV", "AppleTV", "Android" all count).
  bool IsTelevisionSession() const;
};

// The title key rule: the text lower-cased (simple Unicode mapping), keeping only Unicode
// letters (category L) and decimal digits (Nd), in order; everything else (spaces,
// punctuation, symbols, marks, invalid UTF-8) is dropped. "The Office (US)" gives
// "theofficeus". The recommendation engine keys its own titles by the same rule, so a title
// watched anywhere meets its library item.
inline std::string normalizeTitle(std::string_view title) {
  std::string out;
  out.reserve(title.size());
  const bool ascii = std::all_of(title.begin(), title.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    for (char c : title) {
      if (c >= 'A' && c <= 'Z') {
        out.push_back(static_cast<char>(c + ('a' - 'A')));
      } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
        out.push_back(c);
      }
    }
    return out;
  }
  // Invalid bytes become U+FFFD, which is neither a letter nor a digit, so they drop out.
  const std::string lower = platform::toLower(title);
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto [r, width] = platform::decodeRune(rest);
    if (platform::isLetter(r) || platform::isDigit(r)) out.append(rest.substr(0, width));
    rest.remove_prefix(width);
  }
  return out;
}

inline double Session::Completion() const noexcept {
  if (Watched) return 1;
  if (TotalDurationMs <= 0) return 0;
  const double seen =
      static_cast<double>(std::max(DurationMs, ProgressMs)) / static_cast<double>(TotalDurationMs);
  return std::clamp(seen, 0.0, 1.0);
}

inline std::string Session::TitleKey() const {
  if (platform::equalFold(MediaType, "episode") && !platform::trimSpace(ShowTitle).empty()) {
    return normalizeTitle(ShowTitle);
  }
  return normalizeTitle(MediaTitle);
}

inline bool Session::IsTelevisionSession() const {
  const std::string joined = platform::toLower(Device + " " + Player + " " + Product + " " + Platform);
  return joined.find("tv") != std::string::npos || joined.find("android") != std::string::npos ||
         joined.find("halvo") != std::string::npos;
}

// The session's compact JSON as Go encodes the record: the 25 members in the order above, no
// white space, texts with Go's escaping (<, > and & as \u003c \u003e \u0026, U+2028 and U+2029
// escaped), absent integers as null, "user" as {"id","username"}. Never fails.
void writeJSON(platform::json::Writer& w, const Session& session);

}  // namespace halvo::tracearr
