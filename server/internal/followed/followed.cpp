/*
 * Pure functions that turn show statuses, airing times and scan results into labels, keys and
 * finished notices. returnNotice applies the lead-day window, then takes its wording from
 * returnDays and returnMessage. For Sonarr, sonarrLifecycleNotificationKind picks a kind with the
 * help of sonarrBecameCancelled, and lifecycleNotice words it. Nothing here keeps state or reads
 * the clock; callers pass the times in.
 */
#include "followed/followed.h"

#include <fmt/format.h>

#include "platform/core/text.h"

namespace halvo::followed {

std::string seriesLifecycle(std::string_view status) {
  std::string s = platform::toLower(status);
  if (s == "ended" || s == "deleted") return "Cancelled";
  if (s == "continuing" || s == "upcoming") return "Continuing";
  // Without this test an empty status would fall through and come back as an empty label.
  if (s.empty()) return "Unknown";
  // The first byte only, as written: a status beginning with a multi-byte letter stays as it is.
  if (s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
  return s;
}

std::int64_t returnDays(const Time& now, const Time& airs) {
  // The cast drops part hours: 23 h 59 min gives 23 / 24 + 1 = 1, 30 h gives 2 and 156 h gives 7.
  const auto hours = std::chrono::duration_cast<std::chrono::hours>(airs.sub(now)).count();
  return hours / 24 + 1;
}

std::string returnMessage(std::string_view title, std::int64_t days) {
  if (days <= 1) return fmt::format("{} returns tomorrow.", title);
  if (days == 7) return fmt::format("{} returns next week.", title);
  return fmt::format("{} returns in {} days.", title, days);
}

std::optional<Notice> returnNotice(std::string_view itemId, std::string_view title,
                                   const std::optional<Time>& nextAiring, const Time& now,
                                   int leadDays) {
  if (!nextAiring) return std::nullopt;
  // With leadDays 0 the horizon equals now, so only an airing at this very instant passes.
  const Time horizon = now.addDate(0, 0, leadDays);
  if (*nextAiring < now || *nextAiring > horizon) return std::nullopt;
  // The key's date is taken in UTC so that one airing gives one key in whatever zone it arrives;
  // EventAt keeps the value as passed.
  const Time airsUTC = nextAiring->utc();
  return Notice{
      .SourceKey = fmt::format("show-return:{}:{:04}-{:02}-{:02}", itemId, airsUTC.year(),
                               airsUTC.month(), airsUTC.day()),
      .Kind = "show-return",
      .ItemID = std::string(itemId),
      .Title = "New episode coming",
      .Message = returnMessage(title, returnDays(now, *nextAiring)),
      .EventAt = *nextAiring,
  };
}

std::string sonarrSeriesStatusKey(std::int64_t tvdbId, std::int64_t sonarrId) {
  if (tvdbId > 0) return fmt::format("tvdb:{}", tvdbId);
  if (sonarrId > 0) return fmt::format("sonarr:{}", sonarrId);
  return {};
}

bool sonarrBecameCancelled(std::string_view previous, std::string_view current) {
  const std::string before = platform::toLower(platform::trimSpace(previous));
  const std::string now = platform::toLower(platform::trimSpace(current));
  const bool wasRunning = before == "continuing" || before == "upcoming";
  const bool stopped =
      now == "ended" || now == "deleted" || now == "cancelled" || now == "canceled";
  return wasRunning && stopped;
}

std::string_view sonarrLifecycleNotificationKind(std::string_view previous,
                                                 std::string_view current) {
  // Tested first because a blank previous status is not a running one: a series first seen as
  // "ended" is reported as added, not cancelled.
  if (platform::trimSpace(previous).empty()) return kShowAdded;
  if (sonarrBecameCancelled(previous, current)) return kShowCancelled;
  return {};
}

Notice lifecycleNotice(std::string_view kind, std::string_view seriesKey, std::int64_t historyId,
                       std::string_view title, const Time& scannedAt) {
  const bool added = kind == kShowAdded;
  return Notice{
      .SourceKey = fmt::format("{}:{}:{}", kind, seriesKey, historyId),
      .Kind = std::string(kind),
      .Title = added ? "Show added" : "Show cancelled",
      .Message = added ? fmt::format("{} was added to Sonarr.", title)
                       : fmt::format("{} is now listed as cancelled in Sonarr.", title),
      .EventAt = scannedAt,
  };
}

}  // namespace halvo::followed
