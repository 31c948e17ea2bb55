/*
 * Derives the status words, labels and detail lines of media requests from plain facts, and holds
 * the release, match, poster and key rules that go with them. The functions keep no state, and the
 * current time is passed in. A status word comes first; its label and detail are then looked up
 * from that word.
 */
#include "mediarequest/status.h"

#include <fmt/format.h>

#include "platform/core/text.h"

namespace halvo::mediarequest {

std::string_view lookupStatusFor(const Subject& s, bool mine) {
  if (s.InLibrary || s.HasFile) return kAvailable;
  // Tested before tracking, so a viewer's own request never shows as processing or pending in a
  // search.
  if (mine) return kRequested;
  if (s.Tracked) return s.Released ? kProcessing : kPending;
  return kRequestable;
}

std::string_view requestStatusFor(const Subject& s) {
  // Comes before the file test: a file on an untracked title outside the library gives "requested"
  // here but "available" in a search.
  if (!s.Tracked && !s.InLibrary) return kRequested;
  if (s.InLibrary || s.HasFile) return kAvailable;
  return s.Released ? kProcessing : kPending;
}

std::string_view requestStatusLabel(std::string_view status) {
  if (status == kAvailable) return "Available";
  if (status == kProcessing) return "Processing";
  if (status == kPending) return "Pending";
  if (status == kRequestable) return "Request";
  return "Requested";
}

std::string requestStatusDetail(std::string_view status, std::string_view mediaType) {
  const bool series = mediaType == kSeries;
  if (status == kPending) return series ? "Waiting for it to air" : "Waiting for release";
  if (status == kAvailable) return "Ready to watch now";
  if (status == kProcessing) return "Searching for a copy";
  return fmt::format("Waiting on the {} service", series ? "series" : "film");
}

bool movieReleased(std::string_view status) {
  const std::string s = platform::toLower(platform::trimSpace(status));
  return s != "announced" && s != "incinemas";
}

bool seriesReleased(std::string_view status, const std::optional<platform::Time>& nextAiring,
                    const platform::Time& now) {
  const std::string_view s = platform::trimSpace(status);
  if (platform::equalFold(s, "upcoming")) return false;
  // An airing exactly at `now` counts as released.
  if (s.empty() && nextAiring && *nextAiring > now) return false;
  return true;
}

int requestMatchScore(std::string_view term, std::string_view title) {
  const std::string t = platform::toLower(platform::trimSpace(term));
  const std::string name = platform::toLower(platform::trimSpace(title));
  if (name == t) return 0;
  // An empty term begins any title, so it scores 1, or 0 against an empty title.
  if (name.starts_with(t)) return 1;
  if (name.find(t) != std::string::npos) return 2;
  return 3;
}

std::string posterURL(const std::optional<std::vector<arr::Image>>& images) {
  if (!images) return {};
  for (const arr::Image& image : *images) {
    if (image.CoverType != "poster") continue;
    // The first poster decides, even when both its addresses are empty.
    return image.RemoteURL.empty() ? image.URL : image.RemoteURL;
  }
  return {};
}

std::string requestKey(std::string_view mediaType, std::int64_t foreignId) {
  return fmt::format("{}:{}", mediaType, foreignId);
}

}  // namespace halvo::mediarequest
