// Intro and end-credits markers of a video, found in its Emby chapters: the pure part of
// GET /v1/items/{id}/intro (intro.cpp, credits.cpp). Times are milliseconds; Emby's ticks are
// 100 ns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/json/json.h"

namespace halvo::api {

// One chapter of an Emby item.
struct EmbyChapter {
  std::int64_t StartPositionTicks = 0;
  std::string MarkerType;  // "IntroStart", "IntroEnd", "CreditsStart", "Chapter", ...
  std::string Name;
};

struct IntroSegment {
  std::int64_t StartMs = 0;
  std::int64_t EndMs = 0;
  bool operator==(const IntroSegment&) const = default;
};

struct ChapterMarkers {
  IntroSegment intro;
  bool introFound = false;
  std::int64_t creditsStart = 0;
  bool creditsFound = false;
};

// The answer of GET /v1/items/{id}/intro, and the value kept in Redis (unmasked there).
struct IntroResponse {
  bool available = false;
  std::int64_t startMs = 0;
  std::int64_t endMs = 0;
  bool creditsAvailable = false;
  std::int64_t creditsStartMs = 0;
  bool operator==(const IntroResponse&) const = default;
};

// The shortest and longest intro believed (inclusive).
inline constexpr std::int64_t kMinIntroMs = 5'000;
inline constexpr std::int64_t kMaxIntroMs = 300'000;

// The first "IntroStart" with ticks of 0 or more, ended by the first "IntroEnd" after it; the
// segment only when it lasts kMinIntroMs to kMaxIntroMs (the walk stops at that first end
// either way).
std::optional<IntroSegment> introFromChapters(const std::vector<EmbyChapter>& chapters);
// Where the credits start: the last "CreditsStart" marker above 0 when it is at or past three
// quarters of `runTimeMs` (or there is no run time); else, with a run time, the earliest
// chapter named like credits at or past that point.
std::optional<std::int64_t> creditsFromChapters(const std::vector<EmbyChapter>& chapters,
                                                std::int64_t runTimeMs);
// Whether a chapter name means the closing credits ("End Credits", "Closing") rather than the
// opening ones ("Opening Credits", "Intro").
bool isCreditsChapterName(std::string_view name);

// The answer for what was found: each half only when found.
IntroResponse markersResponse(const ChapterMarkers& markers);
// Clears the half whose feature is off.
IntroResponse maskMarkers(IntroResponse response, bool introOn, bool creditsOn);
// The markers a cached answer describes.
ChapterMarkers markersFromResponse(const IntroResponse& response);

// Members in order; the three times left out when 0.
void writeJSON(platform::json::Writer& w, const IntroResponse& r);
// A cached answer back; fails for anything that is not such an object.
platform::Result<IntroResponse> decodeIntroResponse(std::string_view json);

}  // namespace halvo::api
