// The Tracearr history import: pages of Tracearr sessions into the store, what changed, who
// finished something new, the prune of a full run, and the state document.
#include <fmt/format.h>

#include <utility>
#include <vector>

#include "foryou/service.h"
#include "platform/core/crypto.h"
#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::foryou {

using platform::Error;
using platform::Time;

namespace {

// State-document writes outlive a cancelled import, within the limit of book-keeping writes.
constexpr auto kStateWriteLimit = std::chrono::seconds(5);

// Trims and ignores case, so " Completed " counts; an empty or unlisted state is not terminal.
bool isTerminalState(std::string_view state) {
  const std::string s = platform::toLower(platform::trimSpace(state));
  return s == "stopped" || s == "completed" || s == "complete" || s == "ended";
}

// Clears the import-running flag when the import returns, on every way out.
class RunningFlag {
 public:
  // Only stores the references. The caller must already have set the flag, and both mutex and flag
  // must outlive this object.
  RunningFlag(std::mutex& mu, bool& flag) : mu_(mu), flag_(flag) {}
  ~RunningFlag() {
    // The destructor takes the mutex itself, so the owning scope must not hold it on the way out.
    std::lock_guard lock(mu_);
    flag_ = false;
  }
  RunningFlag(const RunningFlag&) = delete;
  RunningFlag& operator=(const RunningFlag&) = delete;

 private:
  std::mutex& mu_;
  bool& flag_;
};

}  // namespace

// Blank or malformed text gives no time rather than an error, so a session with a bad timestamp is
// still imported.
std::optional<platform::Time> parsedTime(std::string_view text) {
  auto t = Time::parseRFC3339(platform::trimSpace(text));
  if (!t) return std::nullopt;
  return t->utc();
}

bool tracearrSessionTerminal(const store::TracearrSession& session) {
  // One sign is enough: a session still marked "playing" is terminal once it is watched or has a
  // stop time.
  return session.Watched || session.StoppedAt.has_value() || isTerminalState(session.State);
}

std::optional<store::TracearrSession> importedSession(const tracearr::Session& s,
                                                      std::string_view configuredServerID) {
  // A session without an id has no key to be stored under, so the caller skips it.
  if (platform::trimSpace(s.ID).empty()) return std::nullopt;
  store::TracearrSession out;
  out.ServerID = std::string(platform::trimSpace(s.ServerID));
  if (out.ServerID.empty()) out.ServerID = std::string(platform::trimSpace(configuredServerID));
  // The session's own server comes first, then the configured one, then this fixed name, so the
  // server half of the key is never empty.
  if (out.ServerID.empty()) out.ServerID = "default";
  // Kept untrimmed although the check above trims: " id " is stored with its spaces.
  out.SessionID = s.ID;
  out.UserID = s.User.ID;
  out.Username = s.User.Username;
  out.State = s.State;
  out.MediaType = s.MediaType;
  out.MediaTitle = s.MediaTitle;
  out.ShowTitle = s.ShowTitle;
  out.SeasonNumber = s.SeasonNumber;
  out.EpisodeNumber = s.EpisodeNumber;
  out.ProductionYear = s.Year;
  out.StartedAt = parsedTime(s.StartedAt);
  out.StoppedAt = parsedTime(s.StoppedAt);
  out.DurationMs = s.DurationMs;
  out.ProgressMs = s.ProgressMs;
  out.TotalDurationMs = s.TotalDurationMs;
  out.Watched = s.Watched;
  out.Device = s.Device;
  out.Player = s.Player;
  out.Product = s.Product;
  out.Platform = s.Platform;
  out.IsTranscode = s.IsTranscode;
  out.VideoDecision = s.VideoDecision;
  out.AudioDecision = s.AudioDecision;
  out.SourceVideoCodec = s.SourceVideoCodec;
  out.SourceAudioCodec = s.SourceAudioCodec;
  std::string encoded;
  platform::json::Writer w(encoded);
  // Hashes the received session re-encoded as JSON, not the row built above. A change in any
  // member that writeJSON writes therefore gives another fingerprint, and importPages counts the
  // session as changed.
  tracearr::writeJSON(w, s);
  out.SourceFingerprint = platform::sha256(encoded);
  return out;
}

ImportDue importDue(const store::TracearrImportState& state, const platform::Time& now,
                    platform::Duration incremental, platform::Duration full) {
  // Due when never done, at least `every` ago, or in the future (the clock went back).
  auto dueSince = [&](const std::optional<platform::Time>& last, platform::Duration every) {
    if (!last) return true;
    const platform::Duration age = now.sub(*last);
    return age >= every || age < platform::Duration::zero();
  };
  // Full is tested first because a successful full run also renews the incremental time. When both
  // are due, one full run serves for both. An interval of zero or less switches that kind off.
  if (full > platform::Duration::zero() && dueSince(state.LastFullAt, full)) {
    return {.full = true, .due = true};
  }
  if (incremental > platform::Duration::zero() && dueSince(state.LastIncrementalAt, incremental)) {
    return {.full = false, .due = true};
  }
  return {};
}

// Claims the guard, pages through the history, prunes, marks profiles, logs and records the state,
// in that order. result.Err is a status that tests true on success, so each step guarded by it
// runs only while nothing has failed.
ImportResult Service::Import(const Context& ctx, bool full) {
  ImportResult result;
  {
    std::lock_guard lock(mu_);
    // A refused call leaves before RunningFlag exists, so it cannot clear the flag of the import
    // that is running. It also records no state.
    if (importRunning_) {
      result.Err = std::unexpected(ErrImportRunning);
      return result;
    }
    importRunning_ = true;
  }
  RunningFlag running(mu_, importRunning_);

  // Taken before the first page. It stamps every row this run stores and is also the cutoff for
  // the prune, so rows written by this run are never older than the cutoff.
  const Time started = now().utc();
  result.Kind = "incremental";
  auto stored = store_->HasTracearrSessions(ctx);
  if (!stored) {
    result.Err = std::unexpected(stored.error());
    return result;
  }
  // With nothing stored, an incremental run could stop at its page limit and leave older history
  // out, so the first run is made full.
  if (!*stored) full = true;
  if (full) result.Kind = "full";

  // Read up front because recordState changes only some fields and writes the rest back as they
  // were.
  auto state = store_->TracearrImportState(ctx);
  if (!state) {
    result.Err = std::unexpected(state.error());
    return result;
  }

  Affected affected;
  result.Err = importPages(ctx, full, started, result, affected);
  // Prunes only after a full run that reached the end. After a failed or incremental run, the rows
  // on unread pages still carry older stamps and would be deleted though Tracearr has them.
  if (result.Err && full) {
    auto removed = store_->DeleteTracearrSessionsNotSeenSince(
        ctx, platform::trimSpace(tracearr_->ConfiguredServerID()), started);
    if (removed) {
      result.Removed = *removed;
    } else {
      result.Err = std::unexpected(removed.error());
    }
  }
  if (result.Err && !affected.empty()) {
    std::vector<store::RecommendationIdentity> identities;
    identities.reserve(affected.size());
    // The map's keys served only to merge duplicates; the store needs just the identities.
    for (auto& [key, identity] : affected) identities.push_back(identity);
    auto dirtied = store_->MarkForYouProfilesDirtyByTracearrIdentity(ctx, identities);
    if (dirtied) {
      result.Dirtied = *dirtied;
    } else {
      result.Err = std::unexpected(dirtied.error());
    }
  }
  if (result.Err) {
    log_.info("Tracearr import finished",
              {{"kind", result.Kind},
               {"pages", result.Pages},
               {"seen", result.Seen},
               {"changed", result.Changed},
               {"dirtied", result.Dirtied},
               {"removed", result.Removed}});
  }
  // Reached after success and after failure in paging, pruning or marking, so the state document
  // holds the outcome either way.
  recordState(ctx, std::move(*state), result);
  return result;
}

Status Service::importPages(const Context& ctx, bool full, const platform::Time& started,
                            ImportResult& result, Affected& affected) {
  const std::string& serverID = tracearr_->ConfiguredServerID();
  std::int64_t unchangedPages = 0;
  for (int page = 1;; ++page) {
    auto got = tracearr_->Page(ctx, page, kImportPageSize);
    if (!got) return std::unexpected(got.error());
    ++result.Pages;
    // Counts what Tracearr sent, including sessions without an id that are skipped below.
    result.Seen += static_cast<std::int64_t>(got->Data.size());

    std::vector<store::TracearrSession> sessions;
    std::vector<store::TracearrSessionKey> keys;
    sessions.reserve(got->Data.size());
    keys.reserve(got->Data.size());
    for (const tracearr::Session& s : got->Data) {
      auto row = importedSession(s, serverID);
      if (!row) continue;
      // keys and sessions grow together, so index i means the same session in both. The key is
      // copied before the row is moved from.
      keys.push_back({row->ServerID, row->SessionID});
      sessions.push_back(std::move(*row));
    }
    // Must come before the upsert; afterwards this page's sessions would all look known and
    // unchanged.
    auto signals = store_->TracearrSessionSignals(ctx, keys);
    if (!signals) return std::unexpected(signals.error());
    bool pageChanged = false;
    for (std::size_t i = 0; i < sessions.size(); ++i) {
      const store::TracearrSession& s = sessions[i];
      auto known = signals->find(keys[i]);
      const bool isNew = known == signals->end();
      if (isNew || known->second.Fingerprint != s.SourceFingerprint) {
        ++result.Changed;
        pageChanged = true;
      }
      // Counts a viewer only when a session becomes terminal: new and finished, or known and
      // unfinished until now. A finished session seen again does not mark the profile again.
      if (tracearrSessionTerminal(s) && (isNew || !known->second.Terminal)) {
        // The name is lower-cased in the key only, so "Bob" and "BOB" under one user id make one
        // entry, which keeps the first spelling met.
        affected.try_emplace(s.UserID + "|" + platform::toLower(s.Username),
                             store::RecommendationIdentity{s.UserID, s.Username});
      }
    }
    // Unchanged sessions are written too, since the prune of a full run relies on their new stamp.
    if (auto st = store_->UpsertTracearrSessions(ctx, sessions, started); !st) return st;

    const std::int64_t total = got->Meta.Total;
    // A total of 0 is not taken as the end; then only an empty page stops the run. With a total of
    // 250, page 3 ends it because 300 >= 250.
    const bool end = got->Data.empty() ||
                     (total > 0 && static_cast<std::int64_t>(page) * kImportPageSize >= total);
    unchangedPages = pageChanged ? 0 : unchangedPages + 1;
    // Tested before the page cap, so a history that ends exactly on the last allowed page
    // succeeds.
    if (end) return platform::Ok();
    if (full) {
      if (page >= MaxImportPages) {
        return platform::Fail(fmt::format(
            "for you: Tracearr history did not end within {} pages of {} sessions",
            MaxImportPages, kImportPageSize));
      }
      continue;
    }
    if (page < 2) continue;
    // Two unchanged pages in a row end an incremental run. After a change on page 2 the count
    // restarts, so the run stops at page 4.
    if (unchangedPages >= 2) return platform::Ok();
    if (page < kIncrementalPages) continue;
    // Reaching the incremental page limit counts as success, unlike the cap of a full run.
    return platform::Ok();
  }
}

void Service::recordState(const Context& ctx, store::TracearrImportState state,
                          const ImportResult& r) {
  const Time at = now().utc();
  if (r.Err) {
    state.LastError.clear();
    state.LastIncrementalAt = at;
    // A full run sets both times; an incremental one leaves the full time alone.
    if (r.Kind == "full") state.LastFullAt = at;
  } else {
    // The times stay as they were, so a failed run does not postpone the next due one.
    state.LastError = r.Err.error().message();
  }
  // Written also when the import was cancelled: a detached context of its own.
  auto scope = ctx.withoutCancel().withTimeout(kStateWriteLimit);
  // A failed write is only logged; the import's own result stands.
  if (auto st = store_->SetTracearrImportState(scope.ctx(), state); !st) {
    log_.error("could not record Tracearr import state", {{"error", st.error()}});
  }
}

ImportResult Service::ImportIfDue(const Context& ctx, platform::Duration incremental,
                                  platform::Duration full) {
  ImportResult result;
  auto state = store_->TracearrImportState(ctx);
  if (!state) {
    result.Err = std::unexpected(state.error());
    return result;
  }
  const ImportDue due = importDue(*state, now().utc(), incremental, full);
  // Returns a default result: no error and an empty kind, by which a caller can tell that nothing
  // ran.
  if (!due.due) {
    auto text = [](const std::optional<platform::Time>& t) {
      return t ? t->formatRFC3339Nano() : std::string();
    };
    const std::string lastIncremental = text(state->LastIncrementalAt);
    const std::string lastFull = text(state->LastFullAt);
    log_.debug("Tracearr import not due",
               {{"lastIncremental", lastIncremental}, {"lastFull", lastFull}});
    return result;
  }
  // Import may still turn an incremental run into a full one when the store is empty.
  return Import(ctx, due.full);
}

}  // namespace halvo::foryou
