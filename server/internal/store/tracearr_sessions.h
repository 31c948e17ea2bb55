// Records of the imported viewing history (the `tracearr_sessions` table): the household's
// viewing sessions as Tracearr reported them, keyed by Tracearr's own server and session ids so
// that history imported again is deduplicated here. The For You service is the only writer:
// its import upserts pages of sessions and prunes what a full import no longer sees; its
// rebuild reads a viewer's sessions and stores the Emby ids it matched to each. The operations
// are methods of Store (store.h), implemented in tracearr_sessions.cpp.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/timeutil.h"

namespace halvo::store {

// One imported session; each field is the column of the same name.
struct TracearrSession {
  std::string ServerID;  // never empty once imported ("default" when Tracearr gave none)
  std::string SessionID;
  std::string UserID;
  std::string Username;
  std::string State;  // as Tracearr reported it
  std::string MediaType;
  std::string MediaTitle;
  std::string ShowTitle;
  std::optional<std::int64_t> SeasonNumber;    // stored in a 32-bit column
  std::optional<std::int64_t> EpisodeNumber;   // stored in a 32-bit column
  std::optional<std::int64_t> ProductionYear;  // stored in a 32-bit column
  std::optional<platform::Time> StartedAt;
  std::optional<platform::Time> StoppedAt;
  std::int64_t DurationMs = 0;
  std::int64_t ProgressMs = 0;
  std::int64_t TotalDurationMs = 0;
  bool Watched = false;
  std::string Device;
  std::string Player;
  std::string Product;
  std::string Platform;
  bool IsTranscode = false;
  std::string VideoDecision;
  std::string AudioDecision;
  std::string SourceVideoCodec;
  std::string SourceAudioCodec;
  std::string EmbyItemID;    // the library item the session was matched to; empty until then
  std::string EmbySeriesID;  // its series, for an episode
  std::string SourceFingerprint;  // 32 bytes the importer computed from the source record

  friend bool operator==(const TracearrSession&, const TracearrSession&) = default;
};

// Identity of a stored session, and a map key.
struct TracearrSessionKey {
  std::string ServerID;
  std::string SessionID;
  friend auto operator<=>(const TracearrSessionKey&, const TracearrSessionKey&) = default;
};

// What the store holds of a session the importer is about to write.
struct TracearrSessionSignal {
  std::string Fingerprint;  // the stored fingerprint's bytes
  // The stored session had ended: watched, a stop time, or a state that lower-cased (not
  // trimmed) is "stopped", "completed", "complete" or "ended".
  bool Terminal = false;
  friend bool operator==(const TracearrSessionSignal&, const TracearrSessionSignal&) = default;
};

// A Tracearr viewer as the import met one, whose For You profile a new finished session
// makes stale.
struct RecommendationIdentity {
  std::string TracearrUserID;
  std::string Username;
  friend auto operator<=>(const RecommendationIdentity&, const RecommendationIdentity&) = default;
};

}  // namespace halvo::store
