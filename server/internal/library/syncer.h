// The library importer: mirrors Emby's catalogue (movies, series, episodes) into the store's
// library index, which search, the recommendation engine and the For You pool read instead of
// asking Emby each time.
//
// An import pages through Emby's items 500 at a time, oldest first, maps each item to a
// library index row and upserts every page in one batch before asking for the next, so it
// holds one page in memory whatever the size of the catalogue. A full import then removes the
// rows it did not see; an incremental one asks Emby only for items saved since shortly before
// the last successful import started, and removes nothing. Every import is recorded as an
// import run in the store; after a successful one the after-import callback receives its
// Result.
//
// Imports start three ways, each with the trigger recorded with its run: "schedule" (Schedule's
// timer), "startup" (one incremental import at start) and "manual" (an operator). At most one
// import runs at a time in a process: a second Sync is refused at once.
//
// Thread-safe: Sync, Running and SetAfterSync may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "emby/client.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "store/library_items.h"

namespace halvo::store {
class Store;
}
namespace halvo::platform::json {
class Writer;
}

namespace halvo::library {

using platform::Context;
using platform::Duration;

// Neither a service identity is configured nor has any television signed in yet.
inline const platform::Error ErrNoCredentials =
    platform::Error::sentinel("library: no emby credentials available for sync");

// Items asked of Emby per page.
inline constexpr int kPageSize = 500;
// The device id the importer announces to Emby.
inline constexpr std::string_view kSyncDeviceID = "halvo-gateway-sync";

// The outcome of one import. JSON: "kind", "seen", "upserted", "changed", "removed",
// "durationMs" (Duration itself is not written).
struct Result {
  std::string Kind;               // the kind that ran: "full" after an upgrade
  std::int64_t Seen = 0;          // items Emby returned, over all pages
  std::int64_t Upserted = 0;      // items that mapped to a row and were handed to the index
  std::int64_t Changed = 0;       // rows the index reported as new or changed
  std::int64_t Removed = 0;       // rows a full import removed; 0 for an incremental one
  platform::Duration Duration{};  // from just before the run record was made to the end of storing
  std::int64_t DurationMs = 0;    // Duration in whole milliseconds, truncated
};

platform::Status writeJSON(platform::json::Writer& w, const Result& r);

// What Sync hands back: the counts reached (also when the import failed) and its error.
struct SyncOutcome {
  library::Result Counts;
  platform::Status Err;
};

// Called on the importer's thread after each successful import.
using AfterSync = std::function<void(const Result&)>;

// The row an Emby item becomes: nullopt when the item does not map (not a JSON object of the
// expected member types, say a "DateCreated" that is not an RFC 3339 time, or without an id).
// Genre and studio names are trimmed and blank ones dropped; the payload is `raw` unchanged.
std::optional<store::LibraryItem> toLibraryItem(std::string raw);

class Syncer {
 public:
  // `serviceCred` is the importer's own identity (the configured sync user and API key, device
  // id kSyncDeviceID, Gateway set); when its user id or token is empty, each import borrows the
  // newest session's instead. `log` is the shared logger carrying component "library". Starts
  // nothing.
  Syncer(const emby::Client& emby, store::Store& store, emby::Credentials serviceCred,
         logging::Logger log);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Replaces the after-import callback (empty: none).
  void SetAfterSync(AfterSync callback);

  // Whether an import is in progress in this process.
  bool Running() const;

  // Runs one import now on the caller's thread. `kind` is "full" or "incremental" (an
  // incremental import without any earlier success runs as a full one); `trigger` is recorded
  // with the run. `ctx` bounds the whole import except the final run record, which is written
  // even when the import ended because `ctx` did.
  //
  // Refusals and failures before the run record exists return empty counts and record nothing:
  // "library: a sync is already running"; ErrNoCredentials; the store's error reading the
  // newest session or the last success, or creating the run. Once the run exists, a failure
  // returns the counts reached with "library: fetch page at <start index>: <cause>" for an Emby
  // request (the cause recognisable by kind, an emby::APIError say) or the store's error for an
  // upsert or the removal, and the run is recorded "failed" with that text. Pages stored before
  // a failure stay; a failed full import removes nothing. On success the run is recorded
  // "success" and the callback, if any, is called with the counts before Sync returns (an import
  // asked for meanwhile, also by the callback, is refused). A run record that cannot be
  // finished is logged and changes nothing else.
  SyncOutcome Sync(const Context& ctx, std::string_view kind, std::string_view trigger);

  // Runs an incremental import (trigger "schedule") every `interval` on the caller's thread until
  // `ctx` ends, the first one interval after the start; ticks that fall while an import runs are
  // dropped. An interval of 0 or less logs that auto-sync is disabled and returns at once.
  // Failures are logged, never returned.
  void Schedule(const Context& ctx, Duration interval);

 private:
  platform::Result<emby::Credentials> credentials(const Context& ctx);
  // Fetches and stores every page into `res`; the first failure ends it.
  platform::Status run(const Context& ctx, const emby::Credentials& cred, std::string_view kind,
                       const std::optional<platform::Time>& since, const platform::Time& syncedAt,
                       library::Result& res);

  const emby::Client& emby_;
  store::Store& store_;
  emby::Credentials serviceCred_;
  logging::Logger log_;

  mutable std::mutex mu_;  // guards running_ and afterSync_
  bool running_ = false;
  AfterSync afterSync_;
};

}  // namespace halvo::library
