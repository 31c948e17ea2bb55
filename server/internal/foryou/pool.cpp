// Keeping every viewer's prepared For You pool current: who gets a pool, the rebuild with its
// skip rules and its stored form, dirty marks, background refreshes and the bulk rebuilds.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <utility>

#include "foryou/service.h"
#include "platform/core/text.h"

namespace halvo::foryou {

using platform::Time;

namespace {

// Detached record of a failure on the profile: it must land even when the caller gave up.
constexpr auto kErrorWriteLimit = std::chrono::seconds(5);

// Clears the viewer's building mark when the rebuild returns, on every way out.
class BuildGuard {
 public:
  // Expects that beginBuild has already returned true for this user. Made any earlier, the guard
  // would clear the mark of a build that another thread is still running.
  BuildGuard(Service& s, std::string user) : s_(s), user_(std::move(user)) {}
  ~BuildGuard() { s_.endBuild(user_); }
  BuildGuard(const BuildGuard&) = delete;
  BuildGuard& operator=(const BuildGuard&) = delete;

 private:
  Service& s_;
  std::string user_;
};

// An absent time becomes an empty string. The fraction is cut to its last non-zero digit:
// 250,000,000 ns gives ".25", and a whole second has no fraction at all.
std::string timeText(const std::optional<Time>& t) {
  return t ? t->utc().formatRFC3339Nano() : std::string();
}

}  // namespace

// --- records -----------------------------------------------------------------------------------

emby::Credentials credentials(const store::Session& session) {
  // Gateway is not stored on a session but derived from the device id. The sessions
  // recommendationUsers makes for household users carry kBuilderDeviceID and so become gateway
  // credentials, while a viewer's own television does not. The client version is left empty even
  // when the session has one.
  return emby::Credentials{
      .UserID = session.EmbyUserID,
      .Token = session.EmbyToken,
      .DeviceID = session.DeviceID,
      .DeviceName = session.DeviceName,
      .ClientVersion = "",
      .Gateway = session.DeviceID == kBuilderDeviceID,
  };
}

// The stored row turned back into the type that prepare takes. Times become text on the way, and
// the row's EmbyItemID is not carried over, so the builder gets no earlier item mapping from here.
tracearr::Session tracearrSession(const store::TracearrSession& s) {
  tracearr::Session out;
  out.ID = s.SessionID;
  out.ServerID = s.ServerID;
  out.State = s.State;
  out.MediaType = s.MediaType;
  out.MediaTitle = s.MediaTitle;
  out.ShowTitle = s.ShowTitle;
  out.SeasonNumber = s.SeasonNumber;
  out.EpisodeNumber = s.EpisodeNumber;
  out.Year = s.ProductionYear;
  out.DurationMs = s.DurationMs;
  out.ProgressMs = s.ProgressMs;
  out.TotalDurationMs = s.TotalDurationMs;
  out.StartedAt = timeText(s.StartedAt);
  out.StoppedAt = timeText(s.StoppedAt);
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
  out.User = {.ID = s.UserID, .Username = s.Username};
  return out;
}

// Turns a build into the rows the store writes. The affinity maps are encoded first, and a value
// that cannot be encoded, such as a NaN weight, fails the whole result before any row is made.
Result<StoredPool> storedResult(std::string_view embyUserID, const Time& builtAt,
                                const recommend::PreparedResult& result) {
  const recommend::PreparedProfile& p = result.Profile;
  auto documents = recommend::encodePreparedProfile(p);
  if (!documents) return std::unexpected(documents.error());

  StoredPool pool;
  store::RecommendationProfile& profile = pool.Profile;
  profile.EmbyUserID = std::string(embyUserID);
  profile.TracearrUserID = p.TracearrUserID;
  profile.TracearrUsername = p.TracearrUsername;
  profile.SourceSessionCount = p.SourceSessionCount;
  profile.MeanCompletionRatio = p.MeanCompletionRatio;
  profile.TypicalSessionMinutes = p.TypicalSessionMinutes;
  // The encoded texts are moved out, so documents must not be read after these assignments.
  profile.GenreAffinity = std::move(documents->GenreAffinity);
  profile.TitleAffinity = std::move(documents->TitleAffinity);
  profile.StudioAffinity = std::move(documents->StudioAffinity);
  profile.ContextAffinity = std::move(documents->ContextAffinity);
  profile.CodecOutcomes = std::move(documents->CodecOutcomes);
  profile.WeightedProfile = std::move(documents->WeightedProfile);
  profile.AlgorithmVersion = std::string(kAlgorithmVersion);
  profile.SignalsThrough = p.SignalsThrough;
  profile.BuiltAt = builtAt;

  // Keeps the leading candidates in the order the result has them; nothing is sorted here, so the
  // engine must put the best first. With the limit at 750, 900 candidates lose the last 150, and
  // an empty result gives an empty pool.
  const std::size_t n = std::min(result.Candidates.size(), kMaxStoredCandidates);
  pool.Candidates.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const recommend::PreparedCandidate& c = result.Candidates[i];
    pool.Candidates.push_back(store::ForYouCandidate{
        .ItemID = c.ItemID,
        .BaseRank = c.BaseRank,
        .BaseScore = c.BaseScore,
        .RuntimeMinutes = c.RuntimeMinutes,
        .AffinityScore = c.AffinityScore,
        .CompatibilityScore = c.CompatibilityScore,
        .CompatibilityLabel = c.CompatibilityLabel,
        .ReasonKind = c.ReasonKind,
        .ReasonGenre = c.ReasonGenre,
        .ReasonSourceSessionID = c.ReasonSourceSessionID,
        .ReasonSourceItemID = c.ReasonSourceItemID,
        .ReasonSourceTitle = c.ReasonSourceTitle,
        .RecommendationReason = c.RecommendationReason,
    });
  }
  return pool;
}

// --- the service -------------------------------------------------------------------------------

void Service::ConfigureTimeContext(const std::optional<platform::Location>& zone) {
  // Without a zone both the service and the engine keep what they had. With one, both are set
  // together so that they work in the same local time.
  if (!zone) return;
  location_ = zone;
  engine_->Location = zone;
}

// The client is kept as a bare pointer and not owned, so it must outlive its use here. A null
// client or a blank service token leaves recommendationUsers with the signed-in viewers alone.
void Service::ConfigureHouseholdUsers(const emby::Client* emby, emby::Credentials serviceCred) {
  emby_ = emby;
  serviceCred_ = std::move(serviceCred);
}

Result<store::ForYouStats> Service::Stats(const Context& ctx) const {
  return store_->ForYouStats(ctx);
}

// True only for the caller whose insert added the user; that caller must see to endBuild. On false
// another build holds the mark, and it must be left alone.
bool Service::beginBuild(const std::string& embyUserID) {
  std::lock_guard lock(mu_);
  return building_.insert(embyUserID).second;
}

void Service::endBuild(const std::string& embyUserID) {
  std::lock_guard lock(mu_);
  building_.erase(embyUserID);
}

// Rebuilds one viewer's pool in fixed steps: claim the viewer, apply the skip rules, load the
// watch history, prepare, store the session mappings, then replace the pool. Ok does not mean that
// a pool was built, since a skipped rebuild returns it too.
Status Service::Rebuild(const Context& ctx, const store::Session& session, bool force) {
  const std::string& user = session.EmbyUserID;
  if (!beginBuild(user)) return platform::Ok();
  BuildGuard guard(*this, user);

  // Read after the building mark is set, so a build that finished just before is seen here and its
  // fresh pool can be skipped.
  auto times = store_->ForYouProfileTimes(ctx, user);
  if (!times) return std::unexpected(times.error());
  // The age rules count only for an unforced call on a pool of the current algorithm version. A
  // missing pool or another version goes straight to the build, however recent the profile is.
  if (!force && times->AlgorithmVersion == kAlgorithmVersion && times->PoolBuiltAt) {
    const platform::Duration age = now().sub(*times->PoolBuiltAt);
    // This floor holds for dirty pools too: with a 24 h minimum, a dirty pool 2 h old is left
    // alone. A build time in the future gives a negative age and is skipped as well.
    if (age < minRebuildAge_) return platform::Ok();
    // Past the floor, a dirty pool is rebuilt at once and a clean one only from refreshAge_ on.
    // With 1 h and 24 h, a pool 3 h old is rebuilt if dirty and kept if clean.
    if (!times->DirtySince && age < refreshAge_) return platform::Ok();
  }

  auto identity = store_->ForYouTracearrIdentity(ctx, user);
  if (!identity) return std::unexpected(identity.error());
  // The session's own name goes first; when it is blank after trimming, the name recorded with the
  // Tracearr identity is used to find the history.
  std::string username(platform::trimSpace(session.Username));
  if (username.empty()) username = identity->Username;
  auto stored = store_->TracearrSessionsForUser(ctx, identity->TracearrUserID, username);
  if (!stored) return std::unexpected(stored.error());
  std::vector<tracearr::Session> sessions;
  sessions.reserve(stored->size());
  for (const store::TracearrSession& s : *stored) sessions.push_back(tracearrSession(s));

  // Failures of the build and of the pool write stay on the profile for the console.
  auto recordFailure = [&](const platform::Error& err) {
    auto scope = ctx.withoutCancel().withTimeout(kErrorWriteLimit);
    (void)store_->SetForYouError(scope.ctx(), user, err.message());
  };
  // The converted sessions are moved away here; the log line below therefore counts the stored
  // rows.
  auto prepared = prepare(ctx, credentials(session), username, std::move(sessions));
  if (!prepared) {
    recordFailure(prepared.error());
    return std::unexpected(prepared.error());
  }
  // The build time is taken after the preparation, so a pool's age does not include the time it
  // took to build.
  auto pool = storedResult(user, now().utc(), *prepared);
  if (!pool) return std::unexpected(pool.error());
  // Mappings are written one by one before the pool. An error here returns with the previous pool
  // still in place, though the mappings written so far remain.
  for (const recommend::PreparedSessionMapping& m : prepared->Mappings) {
    if (auto st = store_->UpdateTracearrSessionMapping(ctx, {m.ServerID, m.SessionID}, m.ItemID,
                                                       m.SeriesID);
        !st) {
      return st;
    }
  }
  if (auto st = store_->ReplaceForYouPool(ctx, pool->Profile, pool->Candidates); !st) {
    recordFailure(st.error());
    return st;
  }
  log_.info("For You pool rebuilt",
            {{"user", user},
             {"sessions", static_cast<std::int64_t>(stored->size())},
             {"candidates", static_cast<std::int64_t>(pool->Candidates.size())}});
  return platform::Ok();
}

// A failed mark is logged and not returned, so callers cannot tell whether it was stored.
void Service::MarkDirty(const Context& ctx, const store::Session& session) {
  if (auto st = store_->MarkForYouDirty(ctx, session.EmbyUserID, session.Username); !st) {
    log_.warn("could not mark For You dirty",
              {{"user", session.EmbyUserID}, {"error", st.error()}});
  }
}

// The count goes up before the thread exists; otherwise a wait that began in between could miss
// this refresh.
void Service::RefreshAsync(const store::Session& session, bool force) {
  {
    std::lock_guard lock(backgroundMu_);
    ++refreshing_;
  }
  // The session is copied, since the caller's may be gone before the thread runs. The service
  // itself is held by pointer, which is why the destructor has to wait for the count to fall.
  auto job = [this, session, force] {
    {
      auto scope = refreshLife_.ctx().withTimeout(kRefreshLimit);
      if (auto st = Rebuild(scope.ctx(), session, force); !st) {
        log_.warn("For You background rebuild failed",
                  {{"user", session.EmbyUserID}, {"error", st.error()}});
      }
    }
    // The timeout scope has ended by now, so nothing derived from refreshLife_ outlives the count.
    // Notifying under the lock keeps a waiting destructor from going on before the notify has
    // returned.
    std::lock_guard lock(backgroundMu_);
    --refreshing_;
    backgroundIdle_.notify_all();
  };
  try {
    std::thread(std::move(job)).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the refresh is skipped; the pool stays dirty for the next one.
    std::lock_guard lock(backgroundMu_);
    if (--refreshing_ == 0) backgroundIdle_.notify_all();
  }
}

// Returns once at most `running` refreshes are left, so a caller can wait for one refresh to end
// while another is still held up.
void Service::waitBackground(int running) {
  std::unique_lock lock(backgroundMu_);
  backgroundIdle_.wait(lock, [this, running] { return refreshing_ <= running; });
}

Service::~Service() {
  // Cancelling comes first so that running refreshes can stop early. The wait must follow, because
  // the detached threads still use the members.
  refreshLife_.cancel();
  waitBackground();
}

// Goes through the users one after another. One user's failure is logged and the next is tried;
// only a failure to list the users is returned.
Status Service::RebuildAll(const Context& ctx, bool force) {
  auto users = recommendationUsers(ctx);
  if (!users) return std::unexpected(users.error());
  for (const store::Session& user : *users) {
    if (auto st = Rebuild(ctx, user, force); !st) {
      log_.warn("For You user rebuild failed", {{"user", user.EmbyUserID}, {"error", st.error()}});
    }
  }
  return platform::Ok();
}

Status Service::RebuildOutdated(const Context& ctx) {
  auto users = recommendationUsers(ctx);
  if (!users) return std::unexpected(users.error());
  for (const store::Session& user : *users) {
    auto times = store_->ForYouProfileTimes(ctx, user.EmbyUserID);
    if (!times) return std::unexpected(times.error());
    // Only the version counts here, not age or dirtiness. A viewer without a recorded version also
    // differs and is built.
    if (times->AlgorithmVersion == kAlgorithmVersion) continue;
    if (auto st = Rebuild(ctx, user, true); !st) {
      log_.warn("outdated For You rebuild failed",
                {{"user", user.EmbyUserID}, {"error", st.error()}});
    }
  }
  return platform::Ok();
}

void Service::MarkAllDirty(const Context& ctx) {
  // Marks the profiles that exist; the loop below then covers signed-in viewers who have no
  // profile yet. A failure here does not stop the second step.
  if (auto st = store_->MarkAllForYouProfilesDirty(ctx); !st) {
    log_.warn("could not mark For You profiles dirty", {{"error", st.error()}});
  }
  auto users = store_->ActiveRecommendationUsers(ctx);
  if (!users) {
    log_.warn("could not list For You users", {{"error", users.error()}});
    return;
  }
  for (const store::Session& user : *users) MarkDirty(ctx, user);
}

// Lists who gets a pool: signed-in viewers, joined by the enabled Emby users when a service
// account is configured. It also writes, linking each enabled Emby user to a Tracearr user or,
// when those cannot be listed, marking the user dirty.
Result<std::vector<store::Session>> Service::recommendationUsers(const Context& ctx) {
  auto signedIn = store_->ActiveRecommendationUsers(ctx);
  if (!signedIn) return std::unexpected(signedIn.error());
  if (emby_ == nullptr || platform::trimSpace(serviceCred_.Token).empty()) return signedIn;
  auto embyUsers = emby_->Users(ctx, serviceCred_);
  if (!embyUsers) {
    log_.warn("Emby household users unavailable; using signed-in users",
              {{"error", embyUsers.error()}});
    return signedIn;
  }

  // Keyed by Emby user id, so a viewer with several sessions is listed once, with the last session
  // read.
  std::map<std::string, store::Session> byUser;
  for (store::Session& s : *signedIn) {
    std::string id = s.EmbyUserID;
    byUser.insert_or_assign(std::move(id), std::move(s));
  }

  auto tracearrUsers = allTracearrUsers(ctx);
  if (!tracearrUsers) {
    log_.warn("Tracearr users unavailable; preparing Emby-only profiles",
              {{"error", tracearrUsers.error()}});
  }
  // By case-folded name; of two with one name, the one with more sessions (the first on a tie).
  std::map<std::string, const tracearr::User*> byName;
  if (tracearrUsers) {
    // The map points into tracearrUsers, which must stay unchanged until the matching below is
    // done.
    for (const tracearr::User& u : *tracearrUsers) {
      std::string key = platform::toLower(platform::trimSpace(u.Username));
      if (key.empty()) continue;
      // "Bob" with 12 sessions and "bob " with 40 share the key "bob". The second is not added,
      // but 40 > 12 makes the entry point to it.
      auto [it, added] = byName.try_emplace(std::move(key), &u);
      if (!added && u.SessionCount > it->second->SessionCount) it->second = &u;
    }
  }

  for (const emby::User& u : *embyUsers) {
    // Skipping adds no household session, but a disabled user who is signed in keeps the entry
    // made above.
    if (u.Policy.IsDisabled || platform::trimSpace(u.ID).empty()) continue;
    if (!tracearrUsers) {
      if (auto st = store_->MarkForYouDirty(ctx, u.ID, u.Name); !st) {
        return std::unexpected(st.error());
      }
    } else {
      // Both stay empty when no name matches, and the user is still passed to the store.
      std::string trID, trName;
      if (auto it = byName.find(platform::toLower(platform::trimSpace(u.Name)));
          it != byName.end()) {
        trID = it->second->ID;
        trName = it->second->Username;
      }
      if (auto st = store_->MatchRecommendationUser(ctx, u.ID, u.Name, trID, trName); !st) {
        return std::unexpected(st.error());
      }
    }
    // Built with the service token, so a pool can be prepared for someone who never signed in. It
    // replaces the viewer's own session under the same id.
    store::Session household;
    household.EmbyUserID = u.ID;
    household.Username = u.Name;
    household.EmbyToken = serviceCred_.Token;
    household.DeviceID = std::string(kBuilderDeviceID);
    household.DeviceName = std::string(kBuilderDeviceName);
    byUser.insert_or_assign(u.ID, std::move(household));
  }

  std::vector<store::Session> out;
  out.reserve(byUser.size());
  for (auto& [id, s] : byUser) out.push_back(std::move(s));
  // The map yields users by id and the sort is stable, so users whose names differ only in case
  // stay in id order.
  std::stable_sort(out.begin(), out.end(), [](const store::Session& a, const store::Session& b) {
    return platform::toLower(a.Username) < platform::toLower(b.Username);
  });
  return out;
}

}  // namespace halvo::foryou
