// The Sonarr lifecycle watcher. Once at start and then once a day it reads Sonarr's whole series
// list, has the store append every status change to a per-series history, and files a
// notification for every viewer with notifications on when a series is new to Sonarr
// ("show-added") or a running series stopped ("show-cancelled"). The very first scan only
// records a baseline, so a new installation does not announce the existing catalogue.
//
// A scan reads the viewers before it records anything: a change, once recorded, is never
// returned by the store again, so a scan that could not learn whom to tell must leave the
// changes for the next one.
//
// One Watcher per process; Watch runs on a thread of its own and Scan is not run concurrently
// with itself.
#pragma once

#include <functional>

#include <optional>
#include <string_view>
#include <vector>

#include "followed/followed.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "sonarr/sonarr.h"
#include "store/store.h"

namespace halvo::lifecycle {

using platform::Context;
using platform::Duration;
using platform::Result;
using platform::Status;

// What the watcher reads and writes: the store's operations of the same names.
class Records {
 public:
  virtual ~Records() = default;
  virtual Result<std::vector<store::KnownUser>> KnownUsers(const Context& ctx) = 0;
  virtual Result<std::vector<store::SonarrSeriesStatusChange>> RecordSonarrSeriesStatuses(
      const Context& ctx, const std::vector<store::SonarrSeriesStatus>& observations) = 0;
  virtual Result<store::NotificationPreferences> NotificationPreferences(
      const Context& ctx, std::string_view userId) = 0;
  virtual Status UpsertNotification(const Context& ctx, std::string_view userId,
                                    const followed::Notice& notice) = 0;
};

// Records kept by the store.
class StoreRecords : public Records {
 public:
  explicit StoreRecords(store::Store& store) : store_(store) {}
  Result<std::vector<store::KnownUser>> KnownUsers(const Context& ctx) override;
  Result<std::vector<store::SonarrSeriesStatusChange>> RecordSonarrSeriesStatuses(
      const Context& ctx, const std::vector<store::SonarrSeriesStatus>& observations) override;
  Result<store::NotificationPreferences> NotificationPreferences(const Context& ctx,
                                                                 std::string_view userId) override;
  Status UpsertNotification(const Context& ctx, std::string_view userId,
                            const followed::Notice& notice) override;

 private:
  store::Store& store_;
};

// How often the watcher scans once started.
inline constexpr Duration kScanInterval = std::chrono::hours(24);

class Watcher {
 public:
  // `sonarr` may be null (Sonarr not configured: the watcher does nothing). `now` gives the
  // current time (the wall clock when empty). `log` is the shared logger.
  Watcher(Records& records, const sonarr::Client* sonarr, logging::Logger log,
          std::function<platform::Time()> now = {});

  // WatchSonarrLifecycle: returns at once without Sonarr or for an interval that is not
  // positive; otherwise scans at once, then every `interval` until the context ends. A failed
  // scan logs WARN "Sonarr lifecycle scan failed" (not when the context ended) and is not
  // retried before the next tick.
  void Watch(const Context& ctx, Duration interval);

  // scanSonarrLifecycle: one scan. Errors: "read Sonarr series: <cause>"; the store's errors of
  // the viewer list and of the recording, unchanged (nothing recorded then). A failed settings
  // read or notification write only affects that viewer (WARN) and does not fail the scan.
  Status Scan(const Context& ctx);

 private:
  Records& records_;
  const sonarr::Client* sonarr_;
  logging::Logger log_;
  std::function<platform::Time()> now_;
};

}  // namespace halvo::lifecycle
