/*
 * Finds where a video's closing credits start, from its chapter list. A marker is tried first;
 * chapter names are read only when no marker passes and the run time is known. The functions share
 * no state and answer in milliseconds, with nullopt for nothing found.
 */
#include <algorithm>
#include <optional>

#include "api/playback/markers.h"
#include "platform/core/text.h"

namespace halvo::api {

namespace {

constexpr std::int64_t kTicksPerMs = 10'000;

}  // namespace

bool isCreditsChapterName(std::string_view name) {
  const std::string n = platform::toLower(platform::trimSpace(name));
  if (n.empty()) return false;
  // Opening words are tested first because "opening credits" also contains "credit".
  for (std::string_view opening : {"opening", "main title", "title sequence", "intro"}) {
    if (n.find(opening) != std::string::npos) return false;
  }
  for (std::string_view closing : {"credit", "end titles", "closing"}) {
    if (n.find(closing) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::int64_t> creditsFromChapters(const std::vector<EmbyChapter>& chapters,
                                                std::int64_t runTimeMs) {
  // Credits begin in the last quarter; a marker or a name earlier than that is a mislabelled
  // chapter, not the end of the episode.
  std::optional<std::int64_t> floor;
  // A run time of 40 minutes (2,400,000 ms) gives a floor of 1,800,000 ms. Without a run time the
  // floor stays unset.
  if (runTimeMs > 0) floor = static_cast<std::int64_t>(0.75 * static_cast<double>(runTimeMs));

  std::int64_t marked = 0;
  for (const auto& c : chapters) {
    if (c.MarkerType == "CreditsStart" && c.StartPositionTicks > 0) {
      marked = c.StartPositionTicks / kTicksPerMs;
    }
  }
  if (marked > 0 && (!floor || marked >= *floor)) return marked;
  if (!floor) return std::nullopt;

  std::optional<std::int64_t> named;
  for (const auto& c : chapters) {
    if (c.StartPositionTicks <= 0 || !isCreditsChapterName(c.Name)) continue;
    const std::int64_t start = c.StartPositionTicks / kTicksPerMs;
    // Chapter order does not matter here: the smallest start wins.
    if (start >= *floor && (!named || start < *named)) named = start;
  }
  if (named && *named > 0) return named;
  return std::nullopt;
}

}  // namespace halvo::api
