/*
 * Compares Sonarr's series list with the statuses the store has on record and turns the
 * differences into notifications for viewers. Watch sets the pace and hands each scan a
 * time-limited context; Scan fetches the list, reduces it to observations, reads the viewers,
 * records the observations and then files one notice per announced change and enabled viewer. Once
 * the recording has succeeded, nothing that follows fails the scan. StoreRecords only forwards to
 * the store, so another Records can take its place.
 */
#include "lifecycle/watcher.h"

#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "followed/followed.h"
#include "platform/core/text.h"

namespace halvo::lifecycle {

namespace {

// The time one scan may take (a Sonarr call, one transaction, a few writes per viewer).
constexpr auto kScanLimit = std::chrono::minutes(10);

// An id of Sonarr's as the history's integer column holds it; 0 when it does not fit (the
// series key keeps the full id either way).
int storedID(std::int64_t id) {
  // Negative ids become 0 too: with a 32-bit int, both -1 and 3,000,000,000 are stored as 0
  // instead of passing through the narrowing cast.
  if (id < 0 || id > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(id);
}

}  // namespace

Result<std::vector<store::KnownUser>> StoreRecords::KnownUsers(const Context& ctx) {
  return store_.KnownUsers(ctx);
}

Result<std::vector<store::SonarrSeriesStatusChange>> StoreRecords::RecordSonarrSeriesStatuses(
    const Context& ctx, const std::vector<store::SonarrSeriesStatus>& observations) {
  return store_.RecordSonarrSeriesStatuses(ctx, observations);
}

Result<store::NotificationPreferences> StoreRecords::NotificationPreferences(
    const Context& ctx, std::string_view userId) {
  return store_.NotificationPreferences(ctx, userId);
}

Status StoreRecords::UpsertNotification(const Context& ctx, std::string_view userId,
                                        const followed::Notice& n) {
  return store_.UpsertNotification(ctx, userId, n.SourceKey, n.Kind, n.ItemID, n.Title, n.Message,
                                   n.EventAt);
}

Watcher::Watcher(Records& records, const sonarr::Client* sonarr, logging::Logger log,
                 std::function<platform::Time()> now)
    : records_(records), sonarr_(sonarr), log_(std::move(log)), now_(std::move(now)) {
  // Calling an empty std::function throws, so the wall clock is filled in before the first scan
  // can need it.
  if (!now_) now_ = [] { return platform::Time::now(); };
}

void Watcher::Watch(const Context& ctx, Duration interval) {
  if (sonarr_ == nullptr || interval <= Duration::zero()) return;
  const auto scanOnce = [&] {
    auto scope = ctx.withTimeout(kScanLimit);
    // The outer context is tested, not the scan's own: a scan that ran into kScanLimit is still
    // logged, while one cut short because the watcher is stopping stays quiet.
    if (auto st = Scan(scope.ctx()); !st && !ctx.done()) {
      log_.warn("Sonarr lifecycle scan failed", {{"error", st.error()}});
    }
  };
  scanOnce();
  // The first deadline counts from the end of the first scan; later ones advance by whole
  // intervals, so a scan's length does not shift the schedule.
  auto next = platform::Clock::now() + interval;
  while (!ctx.waitUntil(next)) {
    next += interval;
    scanOnce();
    const auto now = platform::Clock::now();
    // A scan that outlasted its interval moves the schedule on instead of letting missed ticks run
    // back to back. With a 20 ms interval, a tick at 100 sets next to 120; if its scan ends at
    // 150, next becomes 170.
    if (next < now) next = now + interval;
  }
}

Status Watcher::Scan(const Context& ctx) {
  // Needs a non-null client: Watch returns early without one, and a direct caller has to see to
  // it.
  auto series = sonarr_->Series(ctx);
  if (!series) return platform::Wrap("read Sonarr series", series.error());

  const platform::Time now = now_().utc();
  std::vector<store::SonarrSeriesStatus> observations;
  for (const sonarr::Series& s : *series) {
    std::string key = followed::sonarrSeriesStatusKey(s.TVDBID, s.ID);
    if (key.empty() || platform::trimSpace(s.Status).empty()) continue;
    observations.push_back(store::SonarrSeriesStatus{.SeriesKey = std::move(key),
                                                     .SonarrSeriesID = storedID(s.ID),
                                                     .TVDBID = storedID(s.TVDBID),
                                                     .Title = s.Title,
                                                     .Year = storedID(s.Year),
                                                     .Status = s.Status,
                                                     .ObservedAt = now});
  }

  // Whom to tell, before anything is recorded.
  auto users = records_.KnownUsers(ctx);
  if (!users) return std::unexpected(users.error());

  auto changes = records_.RecordSonarrSeriesStatuses(ctx, observations);
  if (!changes) return std::unexpected(changes.error());

  // These point into *changes, which therefore has to stay alive and unmodified until the last
  // announcement.
  std::vector<const store::SonarrSeriesStatusChange*> added, cancelled;
  for (const auto& c : *changes) {
    const std::string_view kind =
        followed::sonarrLifecycleNotificationKind(c.PreviousStatus, c.Current.Status);
    // A change of another kind, such as ended to continuing, is recorded but announced to nobody.
    if (kind == followed::kShowAdded) added.push_back(&c);
    if (kind == followed::kShowCancelled) cancelled.push_back(&c);
  }
  if (added.empty() && cancelled.empty()) {
    log_.info("Sonarr lifecycle scan complete",
              {{"series", static_cast<std::int64_t>(observations.size())},
               {"changes", static_cast<std::int64_t>(changes->size())}});
    return platform::Ok();
  }

  // Each viewer's settings are read once per scan; a viewer whose read failed is left out for
  // the rest of it.
  std::map<std::string, std::optional<store::NotificationPreferences>> settings;
  const auto enabledFor = [&](const store::KnownUser& user) {
    // A new entry starts as nullopt and stays so if the read fails. The next lookup finds it no
    // longer fresh, so the read is neither repeated nor logged again.
    auto [it, fresh] = settings.try_emplace(user.ID);
    if (fresh) {
      auto prefs = records_.NotificationPreferences(ctx, user.ID);
      if (prefs) {
        it->second = *prefs;
      } else {
        log_.warn("notification preferences unavailable during Sonarr lifecycle scan",
                  {{"user", user.ID}, {"error", prefs.error()}});
      }
    }
    return it->second && it->second->Enabled;
  };

  std::int64_t filed = 0;
  const auto announce = [&](const std::vector<const store::SonarrSeriesStatusChange*>& list,
                            std::string_view kind, std::string_view failure) {
    for (const auto* change : list) {
      const followed::Notice notice = followed::lifecycleNotice(
          kind, change->Current.SeriesKey, change->HistoryID, change->Current.Title, now);
      for (const store::KnownUser& user : *users) {
        if (!enabledFor(user)) continue;
        auto st = records_.UpsertNotification(ctx, user.ID, notice);
        if (!st) {
          log_.warn(failure, {{"user", user.ID},
                              {"show", change->Current.Title},
                              {"error", st.error()}});
          // Going on to the next viewer keeps one failed write from costing the others their
          // notice.
          continue;
        }
        ++filed;
      }
    }
  };
  // Additions are filed before cancellations, whatever order the store returned the changes in.
  announce(added, followed::kShowAdded, "Sonarr addition notification failed");
  announce(cancelled, followed::kShowCancelled, "Sonarr cancellation notification failed");

  log_.info("Sonarr lifecycle scan complete",
            {{"series", static_cast<std::int64_t>(observations.size())},
             {"changes", static_cast<std::int64_t>(changes->size())},
             {"added", static_cast<std::int64_t>(added.size())},
             {"cancelled", static_cast<std::int64_t>(cancelled.size())},
             {"notifications", filed}});
  return platform::Ok();
}

}  // namespace halvo::lifecycle
