// The For You service: keeps a copy of the household's Tracearr viewing history in the store
// (the import, below) so that every viewer's prepared For You pool can be rebuilt from the
// database instead of from Tracearr; keeps every viewer's pool current (the rebuild with its
// skip rules, dirty marks, background refreshes, bulk rebuilds, the daily schedule); and serves
// a stored pool as For You rows re-ranked for the current time slot.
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

#include <chrono>
#include <condition_variable>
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
#include "emby/client.h"
#include "recommend/engine.h"
#include "recommend/item.h"
#include "recommend/prepared.h"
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

// --- pool maintenance ----------------------------------------------------------------------

// Written into every stored profile; a profile with another version (an empty one included) is
// outdated and rebuilt by any call.
inline constexpr std::string_view kAlgorithmVersion = "2026-07-31.2";
// The device of the household sessions the service makes for Emby users who never signed in
// here; Emby calls for them are made as the gateway.
inline constexpr std::string_view kBuilderDeviceID = "halvo-for-you-builder";
inline constexpr std::string_view kBuilderDeviceName = "HlvGateway For You";
// The most candidates stored per viewer.
inline constexpr std::size_t kMaxStoredCandidates = recommend::kPreparedPoolSize;
// The time limit of one background refresh.
inline constexpr platform::Duration kRefreshLimit = std::chrono::seconds(120);

// What one rebuild stores: the profile and the candidates.
struct StoredPool {
  store::RecommendationProfile Profile;
  std::vector<store::ForYouCandidate> Candidates;
};
// The stored form of a prepared result: the six profile documents as compact JSON with sorted
// members (the first that cannot be encoded, a weight that is not finite for example, fails
// the whole), the current algorithm version, `builtAt`, and the first 750 candidates in order.
Result<StoredPool> storedResult(std::string_view embyUserID, const platform::Time& builtAt,
                                const recommend::PreparedResult& result);
// A stored Tracearr session as the builder reads sessions: the import's mapping reversed (times
// in UTC as RFC 3339 with a fraction only when not zero; no Emby ids, no fingerprint).
tracearr::Session tracearrSession(const store::TracearrSession& stored);
// The Emby identity a rebuild uses: the session's user, token and device, no client version,
// the gateway flag set exactly for the service's household sessions.
emby::Credentials credentials(const store::Session& session);

// --- schedule --------------------------------------------------------------------------------

// The next moment strictly after `now` at which the household clock (UTC without a zone) shows
// `hour`:00:00, once per local date: where a clock change skips that hour, the first instant
// after the jump; where it repeats it, the first time round. Across a daylight-saving change the
// next day's is 23 or 25 hours away.
platform::Time nextDailyRebuild(const platform::Time& now,
                                const std::optional<platform::Location>& zone, int hour);
// The import ticker's period: the incremental interval, or the full one when the incremental
// one is off or the full one is on and shorter. 0 or less: no ticker.
platform::Duration scheduleTickInterval(platform::Duration incremental, platform::Duration full);

// --- prepared rows ---------------------------------------------------------------------------

// Pool entries read per serving.
inline constexpr int kPreparedReadLimit = 240;
// What PreparedRows answers.
struct PreparedRowsResult {
  std::vector<recommend::Row> Rows;
  bool Hit = false;    // at least one row was built
  bool Stale = false;  // the pool is due for a rebuild
};
// The entries in serving order for `now`: unchanged with fewer than two, without a usable
// time-slot profile on the first entry, or when no entry fits the slot; otherwise by
// BaseScore + confidence x 1.5 x slot score / best slot score (highest first, then BaseRank),
// each entry that fits with confidence 0.4 or more gaining " · fits what you watch around this
// time" in its reason. Pick-ups and undecodable payloads get no boost.
std::vector<store::PreparedForYouItem> rankPreparedForTime(
    std::vector<store::PreparedForYouItem> entries, const platform::Time& now,
    const std::optional<platform::Location>& location);
// The For You rows of entries already in serving order (at most 9 rows of at most 20 items):
// pick-up, picks, two "Because you finished", two genre, before bed, hidden, TV-ready; each
// title in one row only; a pick-up whose reason lacks "season 1" in none.
std::vector<recommend::Row> buildPreparedRows(const std::vector<store::PreparedForYouItem>& entries,
                                              std::int64_t minutes, int minRowItems);
// A row id suffix: the text trimmed and lower-cased, only a-z and 0-9 kept; when nothing is
// left, the first 6 bytes of the SHA-256 of the trimmed, lower-cased text in hexadecimal.
std::string rowKey(std::string_view text);

class Service {
 public:
  // New: borrows the store, the Tracearr client and the engine, which must outlive it. `log`
  // is the shared logger with component "for-you". The ages decide when pools are rebuilt.
  Service(store::Store& store, const tracearr::Client& tracearr, recommend::Engine& engine,
          logging::Logger log, platform::Duration minRebuildAge, platform::Duration refreshAge);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;
  // Ends the background refreshes still running and waits for them: at shutdown nobody waits
  // for a pool, and a refresh held by a database that stopped answering must not hold the
  // process for its whole limit.
  ~Service();

  // The household zone: the service's time slots and daily hour, and the engine's zone. Until
  // set, the process's local zone.
  void ConfigureTimeContext(const std::optional<platform::Location>& zone);
  // The Emby client (borrowed; may be null) and the service's own credentials, for listing the
  // household's users.
  void ConfigureHouseholdUsers(const emby::Client* emby, emby::Credentials serviceCred);

  // Filled in by start-up wiring (and tests), read-only afterwards.

  // The clock; the wall clock by default.
  std::function<platform::Time()> now = [] { return platform::Time::now(); };
  // Builds one viewer's pool; the engine's PrepareForYou unless a test replaces it.
  using Builder = std::function<Result<recommend::PreparedResult>(
      const Context&, const emby::Credentials&, std::string_view username,
      std::vector<tracearr::Session> sessions)>;
  Builder prepare;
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
  // The store's counts of sessions, profiles and candidates, and the last full import.
  Result<store::ForYouStats> Stats(const Context& ctx) const;

  // Rebuilds the session's viewer's pool unless a rebuild of that viewer runs already (then at
  // once, no error) or, without `force`, the skip rules hold: a current version and a pool
  // younger than the minimum age, or clean and younger than the refresh age. Builder and pool
  // write failures are also recorded on the profile (which stays dirty). Logs INFO "For You
  // pool rebuilt" (user, sessions, candidates).
  Status Rebuild(const Context& ctx, const store::Session& session, bool force);
  // Flags the viewer's profile dirty (creating it), recording the session's user name as the
  // Tracearr name when not empty. Never fails: WARN "could not mark For You dirty".
  void MarkDirty(const Context& ctx, const store::Session& session);
  // Starts Rebuild of a copy of the session on a background task with its own 120 s limit and
  // returns at once; a failure is logged at WARN "For You background rebuild failed".
  void RefreshAsync(const store::Session& session, bool force);
  // Rebuilds every recommendation user, one after another; a user's failure is logged at WARN
  // "For You user rebuild failed" and the others go on. Fails only without the user list.
  Status RebuildAll(const Context& ctx, bool force);
  // Force-rebuilds every recommendation user whose stored version is not the current one.
  // Fails without the user list or on the first profile that cannot be read.
  Status RebuildOutdated(const Context& ctx);
  // Flags every stored profile dirty, then every signed-in user's. Never fails (each failure
  // logged at WARN).
  void MarkAllDirty(const Context& ctx);

  // The viewer's stored pool as For You rows for a viewing window of `minutes` (0: any). A
  // store failure comes back unchanged.
  Result<PreparedRowsResult> PreparedRows(const Context& ctx, const store::Session& session,
                                          std::int64_t minutes) const;

  // Runs until ctx ends: ImportIfDue on the import ticker (see scheduleTickInterval) and
  // RebuildAll with force at `rebuildHour` of the household's day.
  void Schedule(const Context& ctx, platform::Duration incremental, platform::Duration full,
                int rebuildHour);

  // Who gets a pool: every enabled Emby user (a household session made with the service's
  // credentials, matched to its Tracearr user by name) plus every other signed-in viewer,
  // sorted by lower-cased user name; only the signed-in viewers without an Emby client or
  // token, or when Emby cannot list its users.
  Result<std::vector<store::Session>> recommendationUsers(const Context& ctx);
  // The per-viewer building guard: false when the viewer's rebuild runs already.
  bool beginBuild(const std::string& embyUserID);
  void endBuild(const std::string& embyUserID);
  // Blocks until at most `running` background refreshes run (tests; the destructor: none).
  void waitBackground(int running = 0);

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
  recommend::Engine* engine_;
  logging::Logger log_;
  platform::Duration minRebuildAge_;
  platform::Duration refreshAge_;
  std::optional<platform::Location> location_ = platform::Location::local();
  const emby::Client* emby_ = nullptr;
  emby::Credentials serviceCred_;

  std::mutex backgroundMu_;  // guards refreshing_
  std::condition_variable backgroundIdle_;
  int refreshing_ = 0;  // background refreshes running
  // What the background refreshes run under; ended by the destructor.
  const platform::CancelScope refreshLife_ = Context::background().withCancel();

  mutable std::mutex mu_;  // guards importRunning_ and building_ only
  bool importRunning_ = false;
  std::set<std::string> building_;  // Emby user ids whose pool is being rebuilt
};

}  // namespace halvo::foryou
