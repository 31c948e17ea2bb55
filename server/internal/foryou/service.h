// The For You service: keeps a copy of the household's Tracearr viewing history in the store
// (the import, below) so that every viewer's prepared For You pool can be rebuilt from the
// database instead of from Tracearr.
//
// One Service per process, built at start-up only when Tracearr is configured, shared by the
// schedule, the start-up task and the admin console. Its lock guards only the import-running
// flag and the set of viewers being rebuilt, and is never held across a store or network call.
//
// The import (Import, ImportIfDue):
//   - one at a time: a second Import while one runs fails at once with
//     "for you: a Tracearr import is already running" and records nothing;
//   - pages of 100 sessions are read from Tracearr; each page costs one signals query and one
//     upsert batch; a session's stored fingerprint is the SHA-256 of its compact JSON as
//     received, so a change of any member counts as a change;
//   - an incremental run reads at least 2 pages (unless page 1 is the end), stops after two
//     consecutive pages without a change, and reads at most 10;
//   - a full run (asked for, or forced by an empty store) reads every page up to the end of the
//     history, at most MaxImportPages, then deletes the stored sessions of the configured server
//     (of every server without one) that it did not see;
//   - the viewers who finished something new (a session that is terminal now and was not, or
//     was not stored) have their For You profiles flagged dirty;
//   - the outcome goes into the store's "tracearr_import_state" document on every way out once
//     that document has been read: times on success, the error's text on failure.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "recommend/engine.h"
#include "store/store.h"
#include "tracearr/client.h"

namespace halvo::foryou {

using platform::Context;
using platform::Result;
using platform::Status;

// A second import while one runs.
inline const platform::Error ErrImportRunning =
    platform::Error::sentinel("for you: a Tracearr import is already running");

// Pages of history one import request reads.
inline constexpr int kImportPageSize = 100;
// An incremental run reads at most this many pages.
inline constexpr std::int64_t kIncrementalPages = 10;
// A full run that has not met the end of the history after this many pages (a million
// sessions, far beyond any household's) fails instead of paging for ever.
inline constexpr std::int64_t kMaxImportPages = 10'000;

// The user listing reads at most this many pages (100,000 users) before it fails.
inline constexpr std::int64_t kMaxUserPages = 1'000;

// The counts of one import, as far as it got (also when it failed) and its error.
struct ImportResult {
  std::string Kind;          // "full" or "incremental"; empty when refused or not due
  std::int64_t Pages = 0;    // pages fetched successfully
  std::int64_t Seen = 0;     // sessions on those pages, importable or not
  std::int64_t Changed = 0;  // imported sessions whose fingerprint differed (new ones included)
  std::int64_t Dirtied = 0;  // profiles flagged dirty for the viewers affected
  std::int64_t Removed = 0;  // rows a full run pruned
  Status Err;
};

// The stored row a received session becomes, or nullopt for a session with a blank id. The
// server id is the session's trimmed, else the configured one trimmed, else "default"; times
// that do not parse are absent; Emby ids are empty; the fingerprint is the SHA-256 of the
// received record's compact JSON (tracearr::writeJSON).
std::optional<store::TracearrSession> importedSession(const tracearr::Session& session,
                                                      std::string_view configuredServerID);
// The text trimmed and read as RFC 3339 (a "T", a "Z" or an hours:minutes offset), in UTC;
// nullopt when it does not parse (an empty text included).
std::optional<platform::Time> parsedTime(std::string_view text);
// Watched, stopped, or a state that trimmed and lower-cased is "stopped", "completed",
// "complete" or "ended".
bool tracearrSessionTerminal(const store::TracearrSession& session);

// Which import is due at `now`. A full one when the full interval is above 0 and the last full
// import is absent, at least that long ago, or in the future (the clock went back); else an
// incremental one, by the same rule on the last import of either kind with the incremental
// interval; else none.
struct ImportDue {
  bool full = false;
  bool due = false;
  friend bool operator==(const ImportDue&, const ImportDue&) = default;
};
ImportDue importDue(const store::TracearrImportState& state, const platform::Time& now,
                    platform::Duration incremental, platform::Duration full);

class Service {
 public:
  // New: borrows the store, the Tracearr client and the engine, which must outlive it. `log`
  // is the shared logger with component "for-you". The ages decide when pools are rebuilt.
  Service(store::Store& store, const tracearr::Client& tracearr, const recommend::Engine& engine,
          logging::Logger log, platform::Duration minRebuildAge, platform::Duration refreshAge);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Filled in by start-up wiring (and tests), read-only afterwards.

  // The clock; the wall clock by default.
  std::function<platform::Time()> now = [] { return platform::Time::now(); };
  // The most pages a full run reads before it fails (see kMaxImportPages).
  std::int64_t MaxImportPages = kMaxImportPages;

  // Runs one import, full when asked or when the store holds no session (see the top of this
  // file). Logs INFO "Tracearr import finished" with kind, pages, seen, changed, dirtied and
  // removed on success; a failure is returned in Err, unchanged, with the counts reached.
  ImportResult Import(const Context& ctx, bool full);
  // Runs Import when importDue says one is due, at the current time; logs DEBUG "Tracearr
  // import not due" (lastIncremental, lastFull) otherwise. A failure to read the state comes
  // back in Err with no counts.
  ImportResult ImportIfDue(const Context& ctx, platform::Duration incremental,
                           platform::Duration full);

  // True while an import runs or a viewer's pool is being rebuilt.
  bool Running() const;

  // Every Tracearr user, for matching viewers to their history: pages of 100 from page 1 while
  // a page holds users and the pages so far fall short of its total. Fails with the client's
  // error (nothing gathered is kept), or when MaxUserPages pages have not reached the end.
  Result<std::vector<tracearr::User>> allTracearrUsers(const Context& ctx) const;
  // The most pages allTracearrUsers reads (see kMaxUserPages).
  std::int64_t MaxUserPages = kMaxUserPages;

 private:
  // The viewers to flag, one per user id and lower-cased user name.
  using Affected = std::map<std::string, store::RecommendationIdentity>;
  // Pages the history until the run's end, gathering the viewers to flag.
  Status importPages(const Context& ctx, bool full, const platform::Time& started,
                     ImportResult& result, Affected& affected);
  // Writes the state document after a run that read it (its own error only logged).
  void recordState(const Context& ctx, store::TracearrImportState state, const ImportResult& r);

  store::Store* store_;
  const tracearr::Client* tracearr_;
  const recommend::Engine* engine_;
  logging::Logger log_;
  platform::Duration minRebuildAge_;
  platform::Duration refreshAge_;

  mutable std::mutex mu_;  // guards importRunning_ and building_ only
  bool importRunning_ = false;
  std::set<std::string> building_;  // Emby user ids whose pool is being rebuilt
};

}  // namespace halvo::foryou
