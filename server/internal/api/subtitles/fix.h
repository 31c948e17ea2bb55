// The timing repair's outcome, its answer to the television and the names and texts it shows.
// Pure functions over values; the repair itself is an operation of Server (subtitles/fix.cpp).
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/error.h"
#include "playback/subtitles.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

// The answer of POST /v1/items/{id}/subtitles/fix. JSON members in this order: "subtitleId"
// (left out when empty), "message", "changed", "offsetMs", "reference" (left out when empty).
struct SubtitleFixResponse {
  std::string SubtitleID;
  std::string Message;
  bool Changed = false;
  std::int64_t OffsetMs = 0;
  std::string Reference;
};

platform::Status writeJSON(platform::json::Writer& w, const SubtitleFixResponse& r);

// What one repair did.
struct SubtitleFixOutcome {
  std::string StoredID;    // the corrected copy's id; empty when nothing was stored
  std::string Reference;   // the reference track's name
  std::string Correction;  // the alignment as text ("+1.50s", "+2.00s at 1.0427×")
  std::int64_t OffsetMs = 0;  // the offset in whole milliseconds, truncated toward zero
  double Score = 0;
  bool Changed = false;

  // Changed: the copy's id, "Timing corrected by <correction> against <reference>. The fixed
  // copy is in the list.", the offset. Otherwise "This subtitle is already in time with
  // <reference>." with offset 0.
  SubtitleFixResponse response() const;
};

// A track's name for the viewer: its label trimmed, else its language's label, else "another
// subtitle".
std::string subtitleTrackName(const playback::PlayableSubtitle& track);
// The label of a corrected copy: the source's label trimmed, else its language's label, then
// " (timing fixed)".
std::string fixedSubtitleLabel(const playback::PlayableSubtitle& track);
// The sentence shown for a failed repair: an unreadable target, a time limit or a cancelled
// request, or anything else.
std::string subtitleFixFailureMessage(const platform::Error& err);

}  // namespace halvo::api
