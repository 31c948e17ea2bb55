// The gateway's one data-access object over PostgreSQL.
//
// A Store is built once at start-up (Open, then Migrate) and shared by reference with every
// subsystem that persists anything; it is safe to call from any number of threads at once and
// keeps no state besides its connection pool and the key under which it seals credentials.
// Every operation takes the caller's Context first: its cancellation and deadline end the
// statement on the server.
//
// Conventions every operation follows:
//   - Every outside value reaches the database as a bound parameter.
//   - A failure reads "store: <step>: <cause>" with the cause kept in the chain; where an
//     operation says "unprefixed", the database client's error is returned as it is.
//   - Sentinel errors (below) are returned bare and compared with Error::is.
//   - Lists come in the order the statement sorts them; nothing found is an empty list.
//   - Durations and ages go to the database as "<whole seconds> seconds" intervals.
//   - Credentials the gateway must reuse (a session's Emby token, the MDBList API key, ...)
//     are sealed just before they are written and opened just after they are read: callers
//     see clear values only. See SealCredential for the stored form.
//
// Records live in one header per family (sessions.h, settings.h, service_documents.h,
// login_events.h, admin_events.h, runs.h, library_items.h, shows.h, media_requests.h,
// downloaded_subtitles.h, tracearr_sessions.h, ratings.h, preferences.h); the operations on
// them are here, implemented in the .cpp of the same family.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "appupdate/policy.h"
#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "platform/core/error.h"
#include "platform/pg/listener.h"
#include "platform/pg/pg.h"
#include "store/admin_events.h"
#include "store/analytics.h"
#include "store/analytics_reports.h"
#include "store/downloaded_subtitles.h"
#include "store/for_you_pool.h"
#include "store/library_items.h"
#include "store/login_events.h"
#include "store/media_requests.h"
#include "store/preferences.h"
#include "store/proven_sources.h"
#include "store/ranking_signals.h"
#include "store/ratings.h"
#include "store/runs.h"
#include "store/search_history.h"
#include "store/service_documents.h"
#include "store/sessions.h"
#include "store/settings.h"
#include "store/shows.h"
#include "store/tracearr_sessions.h"

namespace halvo::store {

using platform::Context;
using platform::Error;
using platform::Result;
using platform::Status;

// --- sentinel errors ---------------------------------------------------------------------------

inline const Error ErrNotFound = Error::sentinel("store: session not found");
inline const Error ErrPreferencesConflict =
    Error::sentinel("store: user preferences revision conflict");
inline const Error ErrFeaturePolicyConflict =
    Error::sentinel("store: feature policy revision conflict");
inline const Error ErrMediaRatingsNotFound = Error::sentinel("store: media ratings not found");
inline const Error ErrSubtitleNotFound = Error::sentinel("store: subtitle not found");
inline const Error ErrTooManyShows = Error::sentinel("store: too many followed shows");
// A credential stored sealed that the secrets key this store was given cannot open (sealed
// under another key, altered or cut): in the chain of the error of every read that fails on
// one (a settings document does not: it reads such a credential as not set).
inline const Error ErrCredentialUnreadable =
    Error::sentinel("store: credential cannot be opened with the secrets key");
// A batch of admin events that could not have the activity feed's lock (or its table) within
// the wait it was given: nothing of it was stored (RecordAdminEvents).
inline const Error ErrAdminEventsBusy = Error::sentinel("store: admin events busy");

// Sessions idle longer than this are swept when the sweep is given no usable expiry.
inline constexpr platform::Duration kDefaultSessionIdleExpiry = std::chrono::hours(2160);

// What a prune given no usable age (zero or less) keeps instead of deleting everything.
inline constexpr platform::Duration kDefaultLoginRetention = std::chrono::hours(90 * 24);
inline constexpr platform::Duration kDefaultAdminEventRetention = std::chrono::hours(30 * 24);
inline constexpr platform::Duration kDefaultTaskRunRetention = std::chrono::hours(30 * 24);
inline constexpr platform::Duration kDefaultAnalyticsRetention = std::chrono::hours(90 * 24);
// Delivery attempts kept per integration when the prune is given fewer than 1.
inline constexpr int kDefaultDeliveriesKept = 100;
// A search text recorded again within this window is not stored twice.
inline constexpr platform::Duration kSearchRepeatWindow = std::chrono::seconds(30);
// How long a recorded search is kept (pruned when the same viewer searches again).
inline constexpr platform::Duration kSearchHistoryRetention = std::chrono::hours(720);

// The context for the store calls of one request: they share one budget of `limit`, spent
// while any of them is in flight; once it has run out, the calls in flight end and the
// request's later calls fail at once with platform::ErrDeadlineExceeded, so a database that
// stopped answering costs the request one limit in all, not one per statement or per parallel
// task. Work that outlives the request sets a fresh limit on its own context
// (platform::pg::withCallLimit).
inline Context WithCallLimit(const Context& ctx, platform::Duration limit) {
  return platform::pg::withCallLimit(ctx,
                                     std::chrono::duration_cast<platform::Clock::duration>(limit));
}

// The stored form of a sealed credential begins with this (see SealCredential).
inline constexpr std::string_view kSealedPrefix = "enc:v1:";

// The outcome of a prune of several statements: rows deleted before any failure, and the
// failure that stopped it (the deletions before it stand).
struct PruneCount {
  std::int64_t Removed = 0;
  Status Err;
};

class Store {
 public:
  // --- lifecycle --------------------------------------------------------------------------------

  // Builds the pool from `databaseUrl` (its pool_* parameters size it; nothing else does) and
  // pings the server once. `secretsKey` is the text of HALVO_SECRETS_KEY; credentials are
  // sealed under a key derived from it. No retry here: the caller retries.
  // Errors: "store: secrets key is empty"; "store: connect: <cause>" for a URL the client
  // cannot use; "store: ping: <cause>" when the server does not answer (the pool is closed
  // again). No error text holds the URL's password.
  static Result<Store> Open(const Context& ctx, std::string_view databaseUrl,
                            std::string_view secretsKey);

  Store(Store&&) noexcept = default;
  Store& operator=(Store&&) noexcept = default;

  // Closes the pool and its connections; later calls fail. Called once, at shutdown.
  void Close();

  // Checks that the server answers on a pooled connection; the error unprefixed.
  Status Ping(const Context& ctx);

  // Applies the whole schema script (31 tables, their indexes, in-place column upgrades and
  // the clean-up of duplicate legacy sessions) in one transaction: all of it or none. Safe to
  // run against a database of any earlier build and to run again; runs of several gateways
  // starting together wait for one another on an advisory lock instead of colliding.
  // Error: "store: migrate: <server error>".
  Status Migrate(const Context& ctx);

  // --- credentials at rest ----------------------------------------------------------------------

  // Seals a credential the gateway must reuse: "enc:v1:" followed by standard base64 of
  // nonce || AES-256-GCM ciphertext || tag, under a key derived from the secrets key with
  // HKDF-SHA-256 (no salt, info "halvo credentials v1"). Every call uses a fresh nonce. An
  // empty credential stays empty (there is nothing to hide and it keeps "no key" visible).
  Result<std::string> SealCredential(std::string_view clear) const;
  // Opens a stored credential: a text in sealed form is opened (a text that does not open,
  // whether altered, sealed under another key or malformed, fails with
  // "store: open credential: <cause>", ErrCredentialUnreadable in its chain, never handing back
  // the sealed text); any other text was stored in clear by an earlier build and is returned
  // unchanged.
  Result<std::string> OpenCredential(std::string_view stored) const;
  // Tries one credential kept under the secrets key with the key this store was given: the
  // sealed Emby token of the most recently seen session, else the first sealed value of a
  // settings document. Ok when it opens or nothing sealed is stored; the opening's error
  // (ErrCredentialUnreadable in its chain) when it does not; else
  // "store: try stored credential: <cause>".
  Status TryStoredCredential(const Context& ctx);

  // --- sessions and devices (sessions.cpp) ------------------------------------------------------

  // The sign-in transaction, serialised per Emby user by an advisory lock on the user id:
  // reads the hash the (user, device) row held, deletes the user's other devices bearing the
  // same trimmed name (compared without case; never for an empty name or "Halvo TV"), then
  // inserts the row or, for a known (user, device), replaces its token, identity and client
  // fields and renews last_seen_at, keeping created_at. The Emby token is stored sealed. The
  // caller fills every field but LastSeenAt. Any failure changes nothing. Errors:
  // "store: begin session", "store: lock user sessions", "store: find device session",
  // "store: supersede devices", "store: scan superseded device", "store: create session",
  // "store: commit session" (each ": <cause>").
  Result<SessionCreated> CreateSession(const Context& ctx, const Session& session);

  // The session stored under a token hash; ErrNotFound when none; else
  // "store: load session: <cause>" (an Emby token that does not open included: the caller
  // tells that sign-in, which only a gateway holding another key can use, by
  // ErrCredentialUnreadable).
  Result<Session> SessionByTokenHash(const Context& ctx, std::string_view tokenHash);

  // The most recently seen session of any user whose Emby token opens with this store's key,
  // however many newer ones it cannot open (read 256 at a time, newest first); ErrNotFound when
  // there is none; else "store: newest session: <cause>".
  Result<Session> NewestSession(const Context& ctx);

  // Sets last_seen_at to now on the row with that hash; no row is no error; unprefixed.
  Status Touch(const Context& ctx, std::string_view tokenHash);

  // On the row with that hash sets the client version and protocol when given non-empty, the
  // capabilities when the list is not empty, and always last_seen_at = now. No row is no
  // error; unprefixed.
  Status UpdateSessionClientIdentity(const Context& ctx, std::string_view tokenHash,
                                     std::string_view version, std::string_view protocol,
                                     const std::vector<std::string>& capabilities);

  // Every session of a user, most recently seen first, ties by device name; one whose Emby
  // token does not open is listed with an empty EmbyToken. Errors: "store: list user
  // sessions", "store: scan user session" (each ": <cause>").
  Result<std::vector<Session>> SessionsForUser(const Context& ctx, std::string_view embyUserId);

  // Sets the device name of the user's row for that device as given (last_seen_at untouched);
  // ErrNotFound when no row changed; else "store: rename user device: <cause>".
  Status RenameUserDevice(const Context& ctx, std::string_view embyUserId,
                          std::string_view deviceId, std::string_view deviceName);

  // Deletes the row with that hash (sign-out); no row is no error; unprefixed.
  Status DeleteSession(const Context& ctx, std::string_view tokenHash);

  // A session whose Redis copy could not be deleted: recorded with the copy's remaining
  // lifetime (`left`, whole seconds, at least one), kept until the later of two such records'
  // expiries. "store: record pending revocation: <cause>".
  Status RecordPendingRevocation(const Context& ctx, std::string_view tokenHash,
                                 platform::Duration left);
  // The recorded sessions whose copies have not expired, with their remaining lifetimes; the
  // expired ones are deleted on the way. "store: pending revocations: <cause>".
  Result<std::vector<PendingRevocation>> PendingRevocations(const Context& ctx);
  // Forgets these sessions (their copies are gone). "store: forget pending revocations: <cause>".
  Status ForgetPendingRevocations(const Context& ctx, std::span<const std::string> tokenHashes);

  // Records these installer sessions (by id) as signed out until `lifetime` from now (a session
  // recorded again keeps the later end), deleting the records that have run out on the way.
  // "store: record installer sign-outs: <cause>".
  Status RecordInstallerSignOuts(const Context& ctx, std::span<const std::string> sessionIds,
                                 platform::Duration lifetime);
  // Whether the installer session with this id was signed out. "store: installer sign-out:
  // <cause>".
  Result<bool> InstallerSignedOut(const Context& ctx, std::string_view sessionId);

  // Deletes the user's row for that device and returns its token hash; ErrNotFound when there
  // was none; else "store: delete user device: <cause>".
  Result<std::string> DeleteUserDevice(const Context& ctx, std::string_view embyUserId,
                                       std::string_view deviceId);

  // Whether any session of any user is on this device id (a television shared by several
  // household members holds one row per user). "store: device in use: <cause>".
  Result<bool> DeviceIDInUse(const Context& ctx, std::string_view deviceId);

  // Deletes every row of the user and returns their token hashes; ErrNotFound when the user
  // had none; else "store: delete user sessions: <cause>".
  Result<std::vector<std::string>> DeleteUserSessions(const Context& ctx,
                                                      std::string_view embyUserId);

  // What WatchSessions reports: the raw token hash of a session whose row was deleted or
  // changed what a copy holds (a touch is no change), and `reset` when every copy may be stale
  // (the listener's connection is new or lost, the table was emptied, or an announcement could
  // not be read). Both run on the listener's thread.
  struct SessionChanges {
    std::function<void(std::string_view tokenHash)> changed;
    std::function<void()> reset;
    // "up", "down: <cause>" (never the URL's password). Optional.
    std::function<void(const std::string& what)> note;
  };
  // Starts listening for those changes on a connection of its own (platform/pg/listener.h),
  // so a copy kept in memory is trusted only while the returned listener is current(). The
  // listener stops when destroyed and must not outlive `changes`' captures.
  Result<std::unique_ptr<platform::pg::Listener>> WatchSessions(
      SessionChanges changes, platform::pg::Listener::Settings settings = {});

  // Deletes every row last seen longer than `idle` ago (whole seconds) and returns how many.
  // An `idle` of zero or less would make every session idle at once, so it means
  // kDefaultSessionIdleExpiry instead. Unprefixed.
  Result<std::int64_t> DeleteIdleSessions(const Context& ctx, platform::Duration idle);

  // The 100 most recently seen session rows of any user, each with its device's version
  // history (left absent when the history read fails, which is no error). Errors:
  // "store: list known clients", "store: scan known client" (each ": <cause>").
  Result<std::vector<KnownClient>> KnownClients(const Context& ctx);

  // One entry per Emby user with a session: the user name and last-seen time of the user's
  // most recently seen row; by user id. Errors: "store: list known users",
  // "store: scan known user" (each ": <cause>").
  Result<std::vector<KnownUser>> KnownUsers(const Context& ctx);

  // Accounts (users with at least one session) most recently seen first, each with its
  // devices and their version histories (absent when that read fails, which is no error) and
  // the user's onboarding document. Errors: "store: list Halvo accounts",
  // "store: scan Halvo account" (each ": <cause>").
  Result<std::vector<HalvoAccount>> HalvoAccounts(const Context& ctx);

  // Records that a device runs a version (first and last seen now, or last seen moved to now
  // for a known pair); nothing when either is empty. "store: record device version: <cause>".
  Status RecordDeviceVersion(const Context& ctx, std::string_view deviceId,
                             std::string_view version);

  // The version histories of these devices, most recently seen first; devices without one are
  // absent. No ids: an empty map and no statement. Errors: "store: list device versions",
  // "store: scan device version" (each ": <cause>").
  Result<std::map<std::string, std::vector<DeviceVersion>>> DeviceVersions(
      const Context& ctx, std::span<const std::string> deviceIds);

  // Deletes the version histories of these devices; no ids sends nothing.
  // "store: delete device versions: <cause>".
  Status DeleteDeviceVersions(const Context& ctx, std::span<const std::string> deviceIds);

  // --- settings documents (settings.cpp) --------------------------------------------------------
  //
  // Each document is one row of app_settings. A read is one query: no row gives the
  // document's default and no error; a failed query or an undecodable document gives the
  // default together with "store: read <doc>: <cause>" or "store: decode <doc>: <cause>";
  // otherwise the document is normalised. A write normalises, stamps updatedAt with the
  // current time in UTC, encodes (an encoding failure is returned as it is) and upserts the
  // row in one statement ("store: write <doc>: <cause>"). <doc> is "hero policy",
  // "MDBList settings", "feature policy", "playback policy", "request policy", "maintenance"
  // or "update policy". A caller that carries on after a failed read uses the default
  // itself: DefaultMDBListSettings(), DefaultFeaturePolicy(), DefaultPlaybackPolicy(), or the
  // empty record for the others.
  //
  // Member functions share their names with the record types, so the types are spelled
  // store::X inside this class.

  Result<store::HeroPolicy> HeroPolicy(const Context& ctx);
  Status SetHeroPolicy(const Context& ctx, const store::HeroPolicy& policy);

  // The API key is opened after decoding; one that does not open with the secrets key reads as
  // no key (the operator enters it again). It is sealed again on every write.
  Result<store::MDBListSettings> MDBListSettings(const Context& ctx);
  Status SetMDBListSettings(const Context& ctx, const store::MDBListSettings& settings);

  Result<store::FeaturePolicy> FeaturePolicy(const Context& ctx);
  // Stores next's overrides and safe mode as revision current+1 with the current state as
  // `previous`, in one transaction under the advisory lock "feature_policy" (writers in every
  // gateway process wait in turn). ErrFeaturePolicyConflict, changing nothing, when
  // `expectedRevision` is not the current revision. The caller's revision, previous and
  // updatedAt are ignored. Errors: "store: begin feature policy write", "store: lock feature
  // policy", "store: read current feature policy", "store: decode current feature policy",
  // "store: write feature policy", "store: commit feature policy" (each ": <cause>").
  Result<store::FeaturePolicy> SetFeaturePolicy(const Context& ctx,
                                                const store::FeaturePolicy& next,
                                                std::int64_t expectedRevision);

  Result<store::PlaybackPolicy> PlaybackPolicy(const Context& ctx);
  Status SetPlaybackPolicy(const Context& ctx, const store::PlaybackPolicy& policy);

  Result<store::RequestPolicy> RequestPolicy(const Context& ctx);
  Status SetRequestPolicy(const Context& ctx, const store::RequestPolicy& policy);

  Result<store::Maintenance> Maintenance(const Context& ctx);
  Status SetMaintenance(const Context& ctx, const store::Maintenance& maintenance);

  Result<appupdate::Policy> UpdatePolicy(const Context& ctx);
  Status SetUpdatePolicy(const Context& ctx, const appupdate::Policy& policy);

  // --- service documents (service_documents.cpp) ------------------------------------------------
  //
  // Read and written like the documents above; <doc> is "integrations", "subtitle policy" or
  // "tracearr import state". The webhook addresses and the OpenSubtitles key and password are
  // opened after decoding (one that does not open with the secrets key reads as not set, to be
  // entered again: its integration disabled, OpenSubtitles off or without its account) and
  // sealed again on every write. A caller carrying on after a failed read uses the empty
  // settings, DefaultSubtitlePolicy() or the empty import state itself.

  Result<IntegrationSettings> Integrations(const Context& ctx);
  Status SetIntegrations(const Context& ctx, const IntegrationSettings& settings);

  Result<store::SubtitlePolicy> SubtitlePolicy(const Context& ctx);
  Status SetSubtitlePolicy(const Context& ctx, const store::SubtitlePolicy& policy);

  // Stored exactly as given: no normaliser, no updatedAt stamp.
  Result<store::TracearrImportState> TracearrImportState(const Context& ctx);
  Status SetTracearrImportState(const Context& ctx, const store::TracearrImportState& state);

  // --- viewer preferences (preferences.cpp) ----------------------------------------------------
  //
  // A viewer's document with its revision (see preferences.h). Reads of a viewer with nothing
  // stored are no failure. A failure met while reading the rows of a statement that succeeded
  // is returned as the client reports it.

  // The viewer's current document; the UserPreferences default without a row (no error).
  // "store: read user preferences: <cause>".
  Result<store::UserPreferences> UserPreferences(const Context& ctx, std::string_view userId);
  // Every stored document, by Emby user id. Errors: "store: list user preferences",
  // "store: scan user preferences" (each ": <cause>").
  Result<std::map<std::string, store::UserPreferences>> AllUserPreferences(const Context& ctx);
  // The write, in one transaction under the advisory lock "prefs:" + user id, so the revision
  // check and the write of every writer of one viewer (in any gateway process) take turns.
  // ErrPreferencesConflict, writing nothing, unless ExpectedRevision is kAnyPreferenceRevision
  // or the stored revision (0 without a row). Otherwise stores the document as revision
  // stored + 1 with the current time (UTC, whole microseconds) and the source, adds it to the
  // history (with the writer's device, its restored-from revision when above 0), deletes the
  // history at or below the new revision minus kPreferenceHistoryLimit and, at or below that
  // bound, every acknowledgement that a later one of the same television supersedes; returns
  // the new state. Any failure changes nothing. Errors: "store: begin user preferences write",
  // "store: lock user preferences", "store: read current user preferences", "store: write user
  // preferences", "store: write preference history", "store: prune preference history",
  // "store: prune preference acks", "store: commit user preferences" (each ": <cause>").
  Result<store::UserPreferences> SetUserPreferences(const Context& ctx, std::string_view userId,
                                                    const PreferenceWrite& write);
  // The viewer's newest history entries, highest revision first, at most `limit` (outside
  // 1..kPreferenceHistoryLimit: kPreferenceHistoryLimit), each with the acknowledgements of
  // its own revision oldest first. Errors: "store: read preference history", "store: scan
  // preference history", "store: read preference acks", "store: scan preference ack" (each
  // ": <cause>").
  Result<std::vector<PreferenceRevision>> UserPreferenceHistory(const Context& ctx,
                                                                std::string_view userId, int limit);
  // The document of one history entry; ErrNotFound when it is not held (never written, or
  // pruned). "store: read preference revision: <cause>".
  Result<std::string> PreferenceRevisionDocument(const Context& ctx, std::string_view userId,
                                                 std::int64_t revision);
  // Per television of the viewer, its highest acknowledged revision with that
  // acknowledgement's time. Errors: "store: read preference device states", "store: scan
  // preference device state" (each ": <cause>").
  Result<std::map<std::string, PreferenceDeviceState>> PreferenceDeviceStates(
      const Context& ctx, std::string_view userId);
  // Records that a television fetched a revision: nothing (and no error) unless user and device
  // are non-empty and the revision is above 0. A repeat keeps the first time and takes the new
  // device name and client version. "store: record preference ack: <cause>".
  Status RecordPreferenceAck(const Context& ctx, std::string_view userId, std::string_view deviceId,
                             std::string_view deviceName, std::string_view clientVersion,
                             std::int64_t revision);
  // The viewer's current revision; 0 without a row. "store: read preference revision: <cause>".
  Result<std::int64_t> UserPreferenceRevision(const Context& ctx, std::string_view userId);

  // --- theme grants (user_themes.cpp) -----------------------------------------------------------
  //
  // The themes an operator allows a viewer; no rows means every theme. Ids are stored as given.

  // The viewer's granted ids in ascending order; empty when unrestricted. Errors: "store: read
  // user themes", "store: scan user theme" (each ": <cause>").
  Result<std::vector<std::string>> UserThemes(const Context& ctx, std::string_view userId);
  // Every restricted viewer's ids, each list ascending; unrestricted viewers are absent.
  // Errors: "store: list user themes", "store: scan user themes" (each ": <cause>").
  Result<std::map<std::string, std::vector<std::string>>> AllUserThemes(const Context& ctx);
  // Replaces the viewer's grants in one transaction (a repeated id is stored once; an empty
  // list makes the viewer unrestricted); a failure keeps the earlier grants. Errors:
  // "store: clear user themes", "store: write user theme" (each ": <cause>"); a failure to
  // begin or commit unprefixed.
  Status SetUserThemes(const Context& ctx, std::string_view userId,
                       std::span<const std::string> themeIds);

  // --- followed shows and viewer notifications (shows.cpp) -------------------------------------

  // Follows the series, or refreshes its title, year and image tag when already followed (the
  // first follow time stays); the record's AddedAt is ignored. ErrTooManyShows for a new follow
  // of a viewer who follows kMaxFollowedShows already (follows of one viewer take turns, so the
  // bound holds). Otherwise unprefixed.
  Status SaveUserShow(const Context& ctx, std::string_view userId, const UserShow& show);
  // Follows the series only when it is not followed yet (an existing row is untouched) and the
  // viewer follows fewer than kMaxFollowedShows; true when a row was inserted. Unprefixed.
  Result<bool> SaveUserShowIfAbsent(const Context& ctx, std::string_view userId,
                                    const UserShow& show);
  // Unfollows the series and, in the same statement, dismisses the viewer's undismissed
  // notifications about it. Nothing followed is no error. Unprefixed.
  Status DeleteUserShow(const Context& ctx, std::string_view userId, std::string_view itemId);
  // The viewer's followed shows, earliest follow first, then by lower-cased title. Errors:
  // "store: list user shows", "store: scan user show" (each ": <cause>").
  Result<std::vector<UserShow>> UserShows(const Context& ctx, std::string_view userId);

  // The viewer's notification settings; DefaultNotificationPreferences() without a row (no
  // error). "store: notification preferences: <cause>"; a caller carrying on uses the
  // defaults.
  Result<store::NotificationPreferences> NotificationPreferences(const Context& ctx,
                                                                 std::string_view userId);
  // Stores the settings with LeadDays clamped into 1..30. Unprefixed.
  Status SetNotificationPreferences(const Context& ctx, std::string_view userId,
                                    const store::NotificationPreferences& prefs);
  // Files a notification unless the viewer already has one under `sourceKey` (read, dismissed
  // or not: nothing of it changes then). Unprefixed.
  Status UpsertNotification(const Context& ctx, std::string_view userId, std::string_view sourceKey,
                            std::string_view kind, std::string_view itemId, std::string_view title,
                            std::string_view message, const std::optional<platform::Time>& eventAt);
  // The viewer's 100 newest undismissed notifications, newest first. Errors:
  // "store: list notifications", "store: scan notification" (each ": <cause>").
  Result<std::vector<UserNotification>> UserNotifications(const Context& ctx,
                                                          std::string_view userId);
  // Marks the viewer's notification read (the first read time stays); dismisses it (a repeat
  // moves the time). Another viewer's id or an unknown one changes nothing and is no error.
  // Unprefixed.
  Status MarkNotificationRead(const Context& ctx, std::string_view userId, std::int64_t id);
  Status DismissNotification(const Context& ctx, std::string_view userId, std::int64_t id);

  // Records one lifecycle scan in one transaction: a history row for each series whose
  // trimmed, lower-cased status differs from its latest stored one (the first reading of a key
  // wins; readings without key, title or status are ignored), and the seed marker after the
  // first scan. Returns the changes to announce, in reading order: every recorded row except
  // first sightings during the very first scan. All or nothing. Errors:
  // "store: begin Sonarr status history", "store: read Sonarr lifecycle seed",
  // "store: read Sonarr status history", "store: scan Sonarr status history",
  // "store: append Sonarr status history", "store: seed Sonarr lifecycle scan",
  // "store: commit Sonarr status history" (each ": <cause>").
  Result<std::vector<SonarrSeriesStatusChange>> RecordSonarrSeriesStatuses(
      const Context& ctx, const std::vector<SonarrSeriesStatus>& readings);

  // --- media requests (media_requests.cpp) -----------------------------------------------------
  //
  // The user id is trimmed by every operation.

  // Records the request or, for the same viewer, type and id, replaces its title, year and
  // poster and moves its time to now. "store: media request needs a user and a foreign id"
  // for a blank user or an id of 0 or less (nothing written); "store: save media request:
  // <cause>".
  Status SaveMediaRequest(const Context& ctx, std::string_view userId, const MediaRequest& request);
  // The viewer's 100 newest requests. Errors: "store: read media requests",
  // "store: scan media request" (each ": <cause>").
  Result<std::vector<MediaRequest>> MediaRequests(const Context& ctx, std::string_view userId);
  // Withdraws one request; none is no error. "store: delete media request: <cause>".
  Status DeleteMediaRequest(const Context& ctx, std::string_view userId, std::string_view mediaType,
                            std::int64_t foreignId);
  // Each viewer with requests: their number and the newest time, in no defined order.
  // "store: request usage: <cause>"; a row that cannot be read: unprefixed.
  Result<std::vector<store::RequestUsage>> RequestUsage(const Context& ctx);

  // --- stored subtitles (downloaded_subtitles.cpp) ---------------------------------------------

  // Creates or replaces the file under its id (every column; created_at becomes now). The id
  // is the caller's database key and nothing else. "store: write downloaded subtitle: <cause>".
  Status PutDownloadedSubtitle(const Context& ctx, const store::DownloadedSubtitle& subtitle);
  // The file with its content; ErrSubtitleNotFound (bare) when no row has the id; else
  // "store: read downloaded subtitle: <cause>".
  Result<store::DownloadedSubtitle> DownloadedSubtitle(const Context& ctx, std::string_view id);
  // The item's files without their content, oldest first. Errors:
  // "store: list downloaded subtitles", "store: scan downloaded subtitle" (each ": <cause>").
  Result<std::vector<store::DownloadedSubtitle>> DownloadedSubtitlesFor(const Context& ctx,
                                                                        std::string_view itemId);
  // Count, total bytes and newest time of every stored file.
  // "store: downloaded subtitle stats: <cause>".
  Result<store::DownloadedSubtitleStats> DownloadedSubtitleStats(const Context& ctx);
  // Deletes every stored file; returns how many. "store: clear downloaded subtitles: <cause>".
  Result<std::int64_t> ClearDownloadedSubtitles(const Context& ctx);

  // --- external ratings cache (ratings.cpp) ----------------------------------------------------
  //
  // Key parts travel as bound parameters; saves are single upserts (the later one wins) that
  // stamp the row with the database's now().

  // The stored list of one title; ErrMediaRatingsNotFound when there is none; else
  // "store: load media ratings: <cause>". The key's parts are not checked.
  Result<MediaRatingsEntry> MediaRatings(const Context& ctx, const RatingKey& key);
  // The stored lists of many titles in one query; keys missing a part and repeats are dropped
  // first, and nothing left sends no query. Titles without a row are absent. Errors:
  // "store: load media ratings batch", "store: scan media ratings batch" (each ": <cause>").
  Result<std::map<RatingKey, MediaRatingsEntry>> MediaRatingsBatch(const Context& ctx,
                                                                   std::span<const RatingKey> keys);
  // Creates or replaces a title's list, fetched_at = now(). Text that is not one JSON value is
  // refused with "store: save media ratings: invalid JSON" and writes nothing; else
  // "store: save media ratings: <cause>".
  Status SaveMediaRatings(const Context& ctx, const RatingKey& key, std::string_view ratings);
  // Creates or replaces the item's reference, updated_at = now(); an empty item id or a key
  // missing a part writes nothing and is no error. "store: save item rating ref: <cause>".
  Status SaveItemRatingRef(const Context& ctx, std::string_view itemId, const RatingKey& key);
  // Saves each reference in one statement, as saving them in turn would (book-keeping's
  // batches); references SaveItemRatingRef would skip are skipped, and none left sends nothing.
  // "store: save item rating refs: <cause>", and then none is saved.
  Status SaveItemRatingRefs(const Context& ctx, std::span<const ItemRatingRef> refs);
  // The references of those ids that have one; no ids: an empty map without a query. Errors:
  // "store: load item rating refs", "store: scan item rating refs" (each ": <cause>").
  Result<std::map<std::string, RatingKey>> ItemRatingRefs(const Context& ctx,
                                                          std::span<const std::string> itemIds);
  // The type and outside ids of those ids the library holds (an episode with its series' ids,
  // empty when its series is not imported); no ids: an empty map without a query. Errors:
  // "store: load library provider ids", "store: scan library provider ids" (each ": <cause>").
  Result<std::map<std::string, LibraryProviderRef>> LibraryProviderIDs(
      const Context& ctx, std::span<const std::string> itemIds);
  // The number of stored lists and how many of them were fetched before `cutoff`.
  // "store: media ratings stats: <cause>".
  struct MediaRatingsCounts {
    std::int64_t Total = 0;
    std::int64_t Before = 0;
  };
  Result<MediaRatingsCounts> MediaRatingsStats(const Context& ctx, const platform::Time& cutoff);

  // --- sign-in history (login_events.cpp) -------------------------------------------------------
  //
  // The reports share one filter (LoginFilter); every filter value travels as a parameter.

  // Appends one attempt; its ID and OccurredAt are ignored (the database assigns both), an
  // empty Method is stored as "password". "store: record login: <cause>".
  Status RecordLogin(const Context& ctx, const LoginEvent& event);
  // Appends the attempts in one statement, their ids in the order given, as RecordLogin each
  // (book-keeping's batches). Nothing is sent for none. "store: record logins: <cause>", and
  // then none of them is stored.
  Status RecordLogins(const Context& ctx, std::span<const LoginEvent> events);

  // Matching attempts newest first (time, then id), with their total. Limit outside 1..500
  // gives 100, a negative Offset 0; the page reports the values used. The total and the page
  // are two statements. Errors: "store: count logins", "store: list logins",
  // "store: scan login" (each ": <cause>").
  Result<LoginPage> LoginEvents(const Context& ctx, const LoginFilter& filter);

  // One summary per device id of the matching attempts (the empty id is a device of its own):
  // counts, first and last successful sign-in, distinct addresses, successful sign-ins on
  // today's date in `zone` (an IANA name the database knows), and the identity of its latest
  // attempt, with the device name and client version of the live session of that user and
  // device when there is one. Latest successful sign-in first, devices that never got in last,
  // then by device id. Errors: "store: summarise login devices", "store: scan login device"
  // (each ": <cause>"); an unknown zone fails the statement.
  Result<std::vector<LoginDeviceSummary>> LoginDeviceSummaries(const Context& ctx,
                                                               const LoginFilter& filter,
                                                               std::string_view zone);

  // One entry per local calendar day in `zone` with matching attempts, oldest first. Errors:
  // "store: group logins by day", "store: scan login day" (each ": <cause>").
  Result<std::vector<LoginDay>> LoginDays(const Context& ctx, const LoginFilter& filter,
                                          std::string_view zone);

  // One entry per non-empty address of the matching attempts, most attempts first, then the
  // latest attempt first; at most `limit` (outside 1..200: 50). Errors:
  // "store: group logins by address", "store: scan login address" (each ": <cause>").
  Result<std::vector<LoginAddress>> LoginAddresses(const Context& ctx, const LoginFilter& filter,
                                                   int limit);

  // Counts and time span of the matching attempts. "store: login totals: <cause>".
  Result<store::LoginTotals> LoginTotals(const Context& ctx, const LoginFilter& filter);

  // Whether the user ever got in on that device; an empty device id is true without a query.
  // "store: device login lookup: <cause>" (with false).
  Result<bool> DeviceHasLoggedIn(const Context& ctx, std::string_view embyUserId,
                                 std::string_view deviceId);

  // What signed in as `username` (trimmed, compared without regard to case, as the sign-in
  // guard compares names) within the records' retention: the addresses of its successful
  // sign-ins, and the device ids of those and of the live sessions under that name, each
  // most recent first, at most `limit` of each. Refused attempts are never read (a flood of
  // them costs this nothing). "store: sign-in sources: <cause>".
  Result<store::SignInSources> SignInSources(const Context& ctx, std::string_view username,
                                             int limit);

  // The user names that signed in within the records' retention or hold a session now,
  // lower-cased (by the database), each once, at most `limit`: what lets the sign-in guard
  // tell a name nothing ever signed in as without asking about it. "store: sign-in names:
  // <cause>".
  Result<std::vector<std::string>> SignInNames(const Context& ctx, int limit);

  // Deletes attempts older than `retention` (zero or less: kDefaultLoginRetention) and
  // returns how many. "store: prune login events: <cause>".
  Result<std::int64_t> PruneLoginEvents(const Context& ctx, platform::Duration retention);

  // --- addresses that proved a token door's credential (proven_sources.cpp) --------------------
  //
  // A door is named as its throttle names it ("admin", "webhook", "release"); an address is
  // kept in the text given, the form the throttle counts it in.

  // The door's addresses, the most recently proven first (ties by address), at most `limit`.
  // "store: proven sources: <cause>".
  Result<std::vector<ProvenSource>> ProvenSources(const Context& ctx, std::string_view door,
                                                  int limit);
  // Records the addresses as proven now (one named twice, or kept already, once, as the most
  // recent), then keeps the door's `keep` most recent and deletes the rest, in one statement;
  // when more than `keep` are given, the last `keep` of them are kept. Nothing is sent for
  // none. "store: keep proven sources: <cause>".
  Status KeepProvenSources(const Context& ctx, std::string_view door,
                           std::span<const std::string> addresses, int keep);

  // --- admin activity feed (admin_events.cpp) ---------------------------------------------------

  // Stores one event and returns it as stored: severity "info" when empty, metadata "{}" when
  // empty, a new id and the database's time (the caller's ID, OccurredAt and ReadAt are
  // ignored). Metadata that is not valid JSON is refused by the database. Events are recorded
  // one statement at a time, each taking its ids once the one before has been committed, so ids
  // become visible in their order: a reader that sees an event also sees every stored event
  // with a lower id (what the live stream's catch-up reads rely on).
  // "store: record admin event: <cause>"; the returned error comes with no event.
  Result<AdminEvent> RecordAdminEvent(const Context& ctx, const AdminEvent& event);
  // Stores the events in one statement, as RecordAdminEvent each, their ids ascending in the
  // order given; returns them as stored, in that order (book-keeping's batches). None sends
  // nothing. With a `lockWait` above zero the statement waits at most that long for the feed's
  // lock (and its table), and gives up with ErrAdminEventsBusy when another transaction holds
  // it longer, rather than wait as long as `ctx` allows. "store: record admin events: <cause>";
  // after any error none of them is stored.
  Result<std::vector<AdminEvent>> RecordAdminEvents(const Context& ctx,
                                                    std::span<const AdminEvent> events,
                                                    platform::Duration lockWait = {});

  // Events with an id above `after` and at most `through`, in ascending id order: the `limit`
  // lowest of them, or with `newest` the `limit` highest. Limit outside 1..200 gives 200.
  // "store: list admin events: <cause>", "store: scan admin event: <cause>".
  Result<std::vector<AdminEvent>> AdminEventsAfter(const Context& ctx, std::int64_t after,
                                                   std::int64_t through, int limit,
                                                   bool newest = false);

  // One page of the feed, newest first (time, then id). Limit outside 1..200 gives 50, a
  // negative Offset 0. Total counts the filter's matches, Unread every unread event. Errors:
  // "store: count admin events", "store: list admin events", "store: scan admin event" (each
  // ": <cause>").
  Result<AdminEventPage> AdminEvents(const Context& ctx, const AdminEventFilter& filter);

  // Marks these events read, or every unread event when `ids` is empty; a read time once set
  // never moves. Returns how many changed. "store: mark admin events read: <cause>".
  Result<std::int64_t> MarkAdminEventsRead(const Context& ctx, std::span<const std::int64_t> ids);

  // The number of unread events. "store: count unread admin events: <cause>".
  Result<std::int64_t> UnreadAdminEvents(const Context& ctx);

  // Events per type at or after `since` (the zero time: all), most first, ties by type.
  // Errors: "store: admin event types", "store: scan admin event type" (each ": <cause>").
  Result<std::vector<AdminEventTypeCount>> AdminEventTypes(const Context& ctx,
                                                           const platform::Time& since);

  // Deletes events, read or not, older than `retention` (zero or less:
  // kDefaultAdminEventRetention); returns how many. "store: prune admin events: <cause>".
  Result<std::int64_t> PruneAdminEvents(const Context& ctx, platform::Duration retention);

  // --- task runs and overrides (task_runs.cpp) --------------------------------------------------

  // Opens a run as "running" at the database's now(); returns its id.
  // "store: begin task run: <cause>".
  Result<std::int64_t> BeginTaskRun(const Context& ctx, std::string_view taskId,
                                    std::string_view trigger);
  // Closes a run with its outcome, the finish time and the duration in milliseconds (never
  // below 0). An unknown id changes nothing. "store: finish task run: <cause>".
  Status FinishTaskRun(const Context& ctx, std::int64_t id, std::string_view status,
                       std::string_view detail, std::string_view failure);
  // Closes every run still "running" as failed, "interrupted by a server restart"; returns how
  // many. "store: abandon running tasks: <cause>".
  Result<std::int64_t> AbandonRunningTasks(const Context& ctx);
  // Each task's latest run (by start, ties to the greater id). Errors:
  // "store: latest task runs", "store: scan task run" (each ": <cause>").
  Result<std::map<std::string, TaskRun>> LatestTaskRuns(const Context& ctx);
  // Runs of one task (every task when `taskId` is empty), newest first; `limit` outside
  // 1..500 gives 50. Errors: "store: list task runs", "store: scan task run".
  Result<std::vector<TaskRun>> TaskRuns(const Context& ctx, std::string_view taskId, int limit);
  // Every stored override by task id. Errors: "store: task settings",
  // "store: scan task settings" (each ": <cause>").
  Result<std::map<std::string, TaskSettings>> TaskSettingsAll(const Context& ctx);
  // Creates or replaces a task's override; updated_at becomes now() (the record's UpdatedAt is
  // ignored). An interval beyond the column's 32 bits is refused by the database.
  // "store: set task settings: <cause>".
  Status SetTaskSettings(const Context& ctx, const TaskSettings& settings);
  // Each task's start time of its latest successful run. Errors: "store: task last success",
  // "store: scan task last success" (each ": <cause>").
  Result<std::map<std::string, platform::Time>> TaskLastSuccess(const Context& ctx);
  // Deletes runs started longer ago than `retention` (zero or less: kDefaultTaskRunRetention),
  // whatever their status; returns how many. "store: prune task runs: <cause>".
  Result<std::int64_t> PruneTaskRuns(const Context& ctx, platform::Duration retention);

  // --- webhook delivery attempts (deliveries.cpp) -----------------------------------------------

  // Appends one attempt; its ID and AttemptedAt are ignored.
  // "store: record integration delivery: <cause>".
  Status RecordIntegrationDelivery(const Context& ctx, const IntegrationDelivery& delivery);
  // Attempts of one integration (every one when empty), newest first; `limit` outside 1..200
  // gives 25. Errors: "store: list integration deliveries",
  // "store: scan integration delivery" (each ": <cause>").
  Result<std::vector<IntegrationDelivery>> IntegrationDeliveries(const Context& ctx,
                                                                 std::string_view integrationId,
                                                                 int limit);
  // The summary of one integration's kept attempts; no attempts is zero counts and no error.
  // "store: integration health: <cause>".
  Result<IntegrationHealth> IntegrationHealthFor(const Context& ctx,
                                                 std::string_view integrationId);
  // Keeps the newest `keep` attempts of each integration (below 1: kDefaultDeliveriesKept)
  // and deletes the rest; returns how many. "store: prune integration deliveries: <cause>".
  Result<std::int64_t> PruneIntegrationDeliveries(const Context& ctx, int keep);

  // --- library import runs (sync_runs.cpp) ------------------------------------------------------

  // Opens an import run as "running"; returns its id. "store: start sync run: <cause>".
  Result<std::int64_t> StartSyncRun(const Context& ctx, std::string_view kind,
                                    std::string_view trigger);
  // Closes a run with run's Status, item counts and Error, finished now; the record's other
  // fields are ignored. "store: finish sync run: <cause>".
  Status FinishSyncRun(const Context& ctx, std::int64_t id, const SyncRun& run);
  // The start of the latest successful import; nullopt when none ever succeeded.
  // "store: last successful sync: <cause>".
  Result<std::optional<platform::Time>> LastSuccessfulSyncAt(const Context& ctx);
  // The newest runs by start, at most `limit` (passed to the database as it is).
  // "store: recent sync runs: <cause>"; a row that cannot be read: unprefixed.
  Result<std::vector<SyncRun>> RecentSyncRuns(const Context& ctx, int limit);
  // Closes every run still "running" as failed, "interrupted — the gateway restarted while
  // this import was running", keeping its counts. Unprefixed.
  Status MarkStaleRunsFailed(const Context& ctx);

  // --- analytics retention (analytics.cpp) ------------------------------------------------------

  // Deletes row engagement events, then (a separate statement, not one transaction) journey
  // events, older than `olderThan` (zero or less: kDefaultAnalyticsRetention); Removed is the
  // sum. A failing deletion ends the prune with its error unprefixed: after the first, Removed
  // is 0; after the second, Removed counts the row events, whose deletion stands.
  PruneCount PruneRowEvents(const Context& ctx, platform::Duration olderThan);
  // Stores every event in one pipelined batch, one transaction: all or none. An empty list
  // sends nothing. "store: insert row events: <cause>".
  Status InsertRowEvents(const Context& ctx, std::span<const RowEvent> events);
  // As InsertRowEvents; an event whose (user, journey, sequence) is stored already, or comes
  // earlier in the batch, is skipped (the first copy wins). "store: insert journey events: ...".
  Status InsertJourneyEvents(const Context& ctx, std::span<const JourneyEvent> events);
  // One viewer's engagement per row id since `since`, in no particular order (Viewers is 1).
  // "store: user row stats: <cause>".
  Result<std::vector<RowStat>> UserRowStats(const Context& ctx, std::string_view userID,
                                            const platform::Time& since);
  // The library documents of the titles the viewer focused or selected since `since`, best
  // first: 20 per select, 2 per focus and the events' dwell over 10 s (whole steps of 10 s);
  // equal scores newest event first; at most `limit`. Impressions and titles missing from the
  // library never count. "store: browsing candidates: <cause>".
  Result<std::vector<std::string>> BrowsingCandidates(const Context& ctx, std::string_view userID,
                                                      const platform::Time& since, int limit);

  // --- analytics reports (analytics_reports.cpp) -----------------------------------------------
  //
  // Read-only aggregates over the two event logs (terms in analytics_reports.h). Periods are
  // occurred_at at or after `since`, without an upper bound. Where `userID` may be empty it
  // means every viewer; UserJourneyEvents always matches it exactly. A failure to run a query is
  // "store: <report>: <cause>"; a row that cannot be read fails the call unprefixed.

  // Home visits at `now`, with days and hours taken in `zone` (the household zone, given to the
  // database by its tzName): today from local midnight to `now`; last week over the same
  // span exactly 7 x 24 hours earlier; one bucket per local day with visits since local
  // midnight 29 days before today (oldest first); one per local hour of today (earliest first);
  // the busiest hour (the earlier on a tie). The four queries run in that order and the first
  // failure ends the call: "store: today views", "store: last-week views", "store: daily
  // views", "store: hourly views" (each ": <cause>").
  Result<store::ViewsReport> ViewsReport(const Context& ctx, const platform::Time& now,
                                         const platform::Location& zone);
  // Every row's engagement since `since`, most dwell first, then most impressions.
  // "store: row stats: <cause>".
  Result<std::vector<RowStat>> RowStats(const Context& ctx, const platform::Time& since);
  // Every viewer with journey steps since `since`, most recently active first.
  // "store: analytics users: <cause>".
  Result<std::vector<AnalyticsUser>> AnalyticsUsers(const Context& ctx,
                                                    const platform::Time& since);
  // Visit totals; zero totals with "store: journey stats: <cause>".
  Result<store::JourneyStats> JourneyStats(const Context& ctx, std::string_view userID,
                                           const platform::Time& since);
  // Steps per (category, action) but visit starts and ends; most first, then category, action.
  // "store: journey action stats: <cause>".
  Result<std::vector<JourneyActionStat>> JourneyActionStats(const Context& ctx,
                                                            std::string_view userID,
                                                            const platform::Time& since);
  // Uses per non-empty feature, screen views and visit starts and ends left out; most used
  // first, then feature. "store: user feature stats: <cause>".
  Result<std::vector<FeatureStat>> UserFeatureStats(const Context& ctx, std::string_view userID,
                                                    const platform::Time& since);
  // The kPathReportSize most frequent moves between consecutive distinct nodes of a visit
  // (steps by sequence, time, id; one journey id is one visit whoever took it), with a move to
  // "abandoned" from the last node of a visit that did not end, has a node and is past the
  // idle limit; most frequent first, then from, then to. "store: user paths: <cause>".
  Result<std::vector<PathStat>> UserPaths(const Context& ctx, std::string_view userID,
                                          const platform::Time& since);
  // The viewer's steps since `since`, newest first (then highest sequence), at most `limit`
  // (below 1: none). "store: user journey events: <cause>".
  Result<std::vector<JourneyEvent>> UserJourneyEvents(const Context& ctx, std::string_view userID,
                                                      const platform::Time& since, int limit);

  // --- ranking signals, feedback and onboarding (ranking_signals.cpp) --------------------------
  //
  // The weighted ranker's per-request inputs. Each is one statement; two writes of the same
  // viewer and title (or onboarding document) end with the later one. A row that cannot be read
  // after a successful query fails the call unprefixed, and nothing read before it is returned.

  // Per title finished by the household since `since` (sessions without a start time never
  // count): the number of distinct lower-cased user names that finished it (watched, or
  // progress / total at least 0.9 with a total above 0), divided by the largest such number, so
  // the most finished title scores 1. Keyed by the session's Emby series id, else its Emby item
  // id; sessions matched to neither are left out. "store: household completion scores: <cause>".
  Result<std::map<std::string, double>> HouseholdCompletionScores(const Context& ctx,
                                                                  const platform::Time& since);
  // The viewer's stored weighted profile document; "{}" without a profile.
  // "store: weighted recommendation profile: <cause>".
  Result<std::string> WeightedRecommendationProfile(const Context& ctx,
                                                    std::string_view embyUserId);
  // Records the viewer's action on the title, replacing an earlier one, stamped now. The word
  // must be exactly kActionMoreLikeThis or kActionNotForMe; any other (in any other letter case
  // too) is refused before the database is touched with
  // `store: invalid recommendation action "<word>"`. "store: set recommendation action: <cause>".
  Status SetRecommendationAction(const Context& ctx, std::string_view embyUserId,
                                 std::string_view itemId, std::string_view action);
  // Removes the viewer's action on the title; none is no error. Unprefixed.
  Status ClearRecommendationAction(const Context& ctx, std::string_view embyUserId,
                                   std::string_view itemId);
  // Every action of the viewer, in no particular order. "store: recommendation actions: <cause>".
  Result<std::vector<RecommendationAction>> RecommendationActions(const Context& ctx,
                                                                  std::string_view embyUserId);
  // The viewer's onboarding document as stored; "{}" without one. Unprefixed.
  Result<std::string> RecommendationOnboarding(const Context& ctx, std::string_view embyUserId);
  // Stores the document whole (inserted or replacing), stamped now. Text that is not valid
  // JSON is refused by the database and nothing is stored. Unprefixed.
  Status SetRecommendationOnboarding(const Context& ctx, std::string_view embyUserId,
                                     std::string_view preferences);
  // Deletes the viewer's document; none is no error. Unprefixed.
  Status ClearRecommendationOnboarding(const Context& ctx, std::string_view embyUserId);
  // Per title with an id, the viewer's row events since `since`: impressions, focuses and
  // selects counted, and the latest event of any kind as LastShown; in no particular order.
  // "store: user item exposures: <cause>".
  Result<std::vector<ItemExposureStat>> UserItemExposures(const Context& ctx,
                                                          std::string_view embyUserId,
                                                          const platform::Time& since);

  // --- library index (library_items.cpp) -------------------------------------------------------
  //
  // Payloads come back as the stored item JSON in the database's text form, one per row. A row
  // that cannot be read fails the call with the client's error, unprefixed.

  // Writes every item that is new or differs from its stored row in any column (inserting, or
  // replacing every column of the row with its id) stamped with `syncedAt`, in one pipelined
  // batch that the database runs as one transaction. An item identical to its row (payloads
  // compared as JSON values) is not written at all: its row keeps its stamp, the time of the
  // import that last wrote it. Returns how many were new or changed in a way recommendations
  // notice: type, name, series id and name, year, rating (at stored precision), genres and
  // studios (order and exact text count), creation time, or the payload's RunTimeTicks,
  // MediaStreams or Container. Other payload changes and the search text are written but not
  // counted. No items: 0 and nothing sent. Any failing statement (a payload that is not JSON,
  // say) writes none of the call's rows. "store: upsert library items: <cause>".
  Result<std::int64_t> UpsertLibraryItems(const Context& ctx, std::span<const LibraryItem> items,
                                          const platform::Time& syncedAt);

  // Deletes every row stamped before `cutoff` (and, by their foreign key, the For You
  // candidates that point at them); returns how many rows went. "store: prune library: <cause>".
  Result<std::int64_t> DeleteLibraryItemsBefore(const Context& ctx, const platform::Time& cutoff);
  // The prune after a full import: deletes every row stamped before `cutoff` whose id is not
  // in `seen` (the ids the import was given; unchanged rows keep older stamps), with their For
  // You candidates; returns how many rows went. "store: prune library: <cause>".
  Result<std::int64_t> DeleteLibraryItemsNotSeen(const Context& ctx, const platform::Time& cutoff,
                                                 std::span<const std::string> seen);

  // The admin hero search. The term is trimmed; a blank term gives nothing without a query.
  // Matches by full-text search of the words (configuration "simple") or by containing the term
  // ignoring case; ordered by text rank, an exact name match, rating (none last), then name; at
  // most `limit`. "store: search library: <cause>".
  Result<std::vector<std::string>> SearchLibrary(const Context& ctx, std::string_view term,
                                                 int limit);

  // Which of `ids` (those above 0, as decimal text) appear under `providerKey` (a member of the
  // payload's ProviderIds, matched exactly: "Tmdb", "Tvdb") in some imported item. No id above 0:
  // an empty set without a query. "store: library provider ids: <cause>".
  Result<std::set<std::int64_t>> LibraryContainsProviderIDs(const Context& ctx,
                                                            std::string_view providerKey,
                                                            std::span<const std::int64_t> ids);
  // As LibraryContainsProviderIDs, mapping each id found to the lowest library item id that
  // carries it. "store: library provider item ids: <cause>".
  Result<std::map<std::int64_t, std::string>> LibraryProviderItemIDs(
      const Context& ctx, std::string_view providerKey, std::span<const std::int64_t> ids);

  // The recommendation engine's catalogue reads. Each lists movies and series (or the given
  // types) best community rating first (none last), then newest date created (none last).
  //
  // Items sharing at least one genre with `genres` (exact, case-sensitive); at most `limit`. No
  // genres: nothing without a query. "store: library candidates: <cause>".
  Result<std::vector<std::string>> LibraryCandidates(const Context& ctx,
                                                     std::span<const std::string> genres,
                                                     int limit);
  // Items of one of `itemTypes` carrying, when `genres` is not empty, a genre equal to one of
  // them and, when `studios` is not empty, a studio equal to one of them, both sides compared
  // lower-cased with the given names trimmed first; at most `limit`. No types, or neither
  // genres nor studios: nothing without a query. "store: curated candidates: <cause>".
  Result<std::vector<std::string>> CuratedCandidates(const Context& ctx,
                                                     std::span<const std::string> itemTypes,
                                                     std::span<const std::string> genres,
                                                     std::span<const std::string> studios,
                                                     int limit);
  // The genres (as stored, never blank) carried by at least `minItems` distinct items of one
  // of `itemTypes` (below 1 counts as 1), most items first, then by lower-cased name. No types:
  // nothing without a query. "store: library genres: <cause>".
  Result<std::vector<std::string>> LibraryGenres(const Context& ctx,
                                                 std::span<const std::string> itemTypes,
                                                 int minItems);
  // Every movie and series. "store: all recommendation candidates: <cause>".
  Result<std::vector<std::string>> AllRecommendationCandidates(const Context& ctx);

  // The payloads of those ids that exist, in no particular order. No ids: nothing without a
  // query. "store: library items by id: <cause>".
  Result<std::vector<std::string>> LibraryItemsByID(const Context& ctx,
                                                    std::span<const std::string> ids);
  // Every imported series, in no particular order. "store: series refs: <cause>".
  Result<std::vector<SeriesRef>> SeriesRefs(const Context& ctx);
  // Rows per type, their sum and the latest import stamp (see LibraryStats). "store: library
  // stats: <cause>".
  Result<store::LibraryStats> LibraryStats(const Context& ctx);

  // --- search history (search_history.cpp) -----------------------------------------------------

  // Records (user, text, now) in one statement that also deletes the user's rows older than
  // kSearchHistoryRetention; the insert is skipped when the user recorded the same text
  // (compared without case) less than kSearchRepeatWindow ago. Only the recording user's old
  // rows are pruned. The database error unprefixed.
  Status RecordSearch(const Context& ctx, std::string_view userId, std::string_view query);
  // RecordSearch for each in turn, in one statement (book-keeping's batches). The database
  // error unprefixed, and then none is recorded.
  Status RecordSearches(const Context& ctx, std::span<const SearchRecord> searches);
  // The user's distinct texts (without case) recorded at or after `since`, each as it was last
  // typed, most recent first, at most `limit` (a limit below 1 gives none without a query).
  // Errors: "store: recent searches", "store: scan recent search" (each ": <cause>").
  Result<std::vector<std::string>> RecentSearches(const Context& ctx, std::string_view userId,
                                                  const platform::Time& since, int limit);
  // Every viewer's searches since `since` grouped by text (without case): the text of the
  // group's latest row, the number of searches and of viewers, the latest time; most searched
  // first, then most recent; at most `limit`. Errors: "store: search terms",
  // "store: scan search term" (each ": <cause>").
  Result<std::vector<SearchTerm>> SearchTerms(const Context& ctx, const platform::Time& since,
                                              int limit);
  // Searches since `since`, newest first, at most `limit`; Username left empty. Errors:
  // "store: search events", "store: scan search event" (each ": <cause>").
  Result<std::vector<SearchEvent>> SearchEvents(const Context& ctx, const platform::Time& since,
                                                int limit);
  // Searches since `since`, the distinct texts (without case) and the distinct viewers among
  // them. "store: search totals: <cause>", with zero totals.
  Result<store::SearchTotals> SearchTotals(const Context& ctx, const platform::Time& since);

  // --- imported viewing history (tracearr_sessions.cpp) ----------------------------------------
  //
  // A row that cannot be read fails the call with the client's error, unprefixed.

  // The number of stored sessions. "store: count tracearr sessions: <cause>".
  Result<std::int64_t> TracearrSessionCount(const Context& ctx);
  // Whether any session is stored: what the importer asks, at the cost of one index probe
  // where the count reads the whole table. "store: count tracearr sessions: <cause>".
  Result<bool> HasTracearrSessions(const Context& ctx);

  // For each key that is stored: its fingerprint and whether the stored session had ended (see
  // TracearrSessionSignal). Keys not stored are absent; no keys: an empty map without a query.
  // "store: tracearr session signals: <cause>".
  Result<std::map<TracearrSessionKey, TracearrSessionSignal>> TracearrSessionSignals(
      const Context& ctx, std::span<const TracearrSessionKey> keys);

  // Writes a page of sessions in one pipelined batch that the database runs as one
  // transaction (a failure writes none of them), one statement per session in order. A new
  // session is inserted whole with source_seen_at = `seenAt` and imported_at = updated_at =
  // now(); a stored one gets every source column, the fingerprint and source_seen_at replaced,
  // keeps imported_at and its Emby ids, and moves updated_at to now() only when the fingerprint
  // changed. No sessions: nothing sent. "store: upsert tracearr sessions: <cause>".
  Status UpsertTracearrSessions(const Context& ctx, std::span<const TracearrSession> sessions,
                                const platform::Time& seenAt);

  // Deletes the sessions of `serverId` (of every server when empty) last delivered before
  // `cutoff`; returns how many. "store: reconcile tracearr sessions: <cause>".
  Result<std::int64_t> DeleteTracearrSessionsNotSeenSince(const Context& ctx,
                                                          std::string_view serverId,
                                                          const platform::Time& cutoff);

  // Every stored session of the Tracearr user id when it is not empty (the name is then not
  // looked at), else of the user name ignoring case; newest start first (none last), then
  // session id descending (byte order). "store: tracearr user sessions: <cause>".
  Result<std::vector<TracearrSession>> TracearrSessionsForUser(const Context& ctx,
                                                               std::string_view tracearrUserId,
                                                               std::string_view username);

  // Stores the Emby item and series ids matched to one session; nothing is written when the
  // stored pair is already equal (updated_at and source_seen_at never move). An unknown key
  // changes nothing. "store: map tracearr session: <cause>".
  Status UpdateTracearrSessionMapping(const Context& ctx, const TracearrSessionKey& key,
                                      std::string_view embyItemId, std::string_view embySeriesId);

  // Flags dirty (an existing mark kept) every For You profile whose Tracearr user id is one of
  // the identities' non-empty ids or whose Tracearr user name, lower-cased, is one of their
  // non-empty names lower-cased; returns how many. No identities: 0 without a statement.
  // "store: mark affected For You profiles dirty: <cause>".
  Result<std::int64_t> MarkForYouProfilesDirtyByTracearrIdentity(
      const Context& ctx, std::span<const RecommendationIdentity> identities);

  // --- recommendation profiles and the For You pool (for_you_pool.cpp) -------------------------
  //
  // A profile row comes into being dirty (dirty_since = now) through the first mark, match or
  // recorded failure, unless a successful ReplaceForYouPool creates it clean. Marking keeps an
  // existing dirty_since, so the column says since when the pool has been out of date. A row
  // that cannot be read fails the call with the client's error, unprefixed.

  // For every Emby user with a gateway session whose token opens with this store's key, the
  // most recently seen of those sessions (one of those seen at the same instant), ordered by
  // Emby user id; Emby tokens in clear. A user none of whose sessions opens is left out (not
  // signed in since the secrets key changed, or only through a gateway holding another key).
  // "store: active recommendation users: <cause>".
  Result<std::vector<Session>> ActiveRecommendationUsers(const Context& ctx);
  // The Tracearr user id and name recorded on the user's profile; both empty, without error,
  // for a user without one. "store: For You Tracearr identity: <cause>".
  Result<RecommendationIdentity> ForYouTracearrIdentity(const Context& ctx,
                                                        std::string_view embyUserId);
  // Records the user's Tracearr identity: the Tracearr name, or the Emby name when that is
  // empty. A new profile is dirty from now; an existing one is marked only when the stored id
  // or name differs (case-sensitive) from the new values. "store: match recommendation user:
  // <cause>".
  Status MatchRecommendationUser(const Context& ctx, std::string_view embyUserId,
                                 std::string_view embyUsername, std::string_view tracearrUserId,
                                 std::string_view tracearrUsername);
  // Marks the user's profile dirty, creating it (with `username` as its Tracearr name) when
  // there is none; an existing profile takes `username` only when it is not empty. "store: mark
  // For You dirty: <cause>".
  Status MarkForYouDirty(const Context& ctx, std::string_view embyUserId,
                         std::string_view username);
  // Marks each in one statement, as marking them in turn would (book-keeping's batches). "store:
  // mark For You dirty: <cause>", and then none is marked.
  Status MarkForYouDirty(const Context& ctx, std::span<const ForYouMark> marks);
  // Marks every existing profile dirty; creates none. "store: mark all For You profiles
  // dirty: <cause>".
  Status MarkAllForYouProfilesDirty(const Context& ctx);
  // The user's build times, dirty mark and builder version (see ForYouProfileTimes).
  // "store: For You freshness: <cause>".
  Result<store::ForYouProfileTimes> ForYouProfileTimes(const Context& ctx,
                                                       std::string_view embyUserId);
  // Records a failed build: `errorText` (the build's error text; empty for none) becomes the
  // profile's last error and the profile is marked dirty, created when there is none. The
  // database error unprefixed.
  Status SetForYouError(const Context& ctx, std::string_view embyUserId,
                        std::string_view errorText);
  // The end of a successful rebuild, in one transaction: the profile inserted or overwritten
  // whole (built_at = pool_built_at = BuiltAt, dirty mark cleared, last error emptied), the
  // user's old pool deleted, the candidates inserted in one pipelined batch in the given order,
  // each built at BuiltAt. Any failure rolls everything back, so profile, dirty mark and the
  // previous pool stay as they were; a candidate whose item is not in the library, or two with
  // the same item or base rank, fail it. Errors: "store: begin For You rebuild", "store: write
  // For You profile", "store: clear For You pool", "store: insert For You candidates", "store:
  // commit For You rebuild" (each ": <cause>").
  Status ReplaceForYouPool(const Context& ctx, const RecommendationProfile& profile,
                           std::span<const ForYouCandidate> candidates);
  // The user's pool as served: candidates whose item is still in the library, of a user with a
  // profile, by ascending base rank, at most `limit`; with `minutes` 0 every candidate, else the
  // pick-ups (reason kind "pick-up") and those of 1 to `minutes` minutes. BuiltAt is the
  // profile's pool build time, absent when no entry is returned. "store: prepared For You:
  // <cause>".
  Result<PreparedForYouPool> PreparedForYou(const Context& ctx, std::string_view embyUserId,
                                            std::int64_t minutes, std::int64_t limit);
  // The row counts of tracearr_sessions, recommendation_user_profiles and for_you_candidates
  // and the last full Tracearr import time. "store: For You stats: <cause>"; a failure to read
  // the import state is returned as that read reports it.
  Result<store::ForYouStats> ForYouStats(const Context& ctx);

 private:
  Store(platform::pg::Pool pool, std::string sealKey)
      : pool_(std::move(pool)), sealKey_(std::move(sealKey)) {}

  // The 32-byte sealing key derived from the secrets key text.
  static std::string deriveSealKey(std::string_view secretsKey);
  // OpenCredential without the "store: " prefix, for operations that add their own.
  Result<std::string> openSealed(std::string_view stored) const;
  // A credential of a settings document, opened; empty when it does not open, so that a
  // credential the secrets key cannot open reads as not set (to be entered again) instead of
  // making its whole document unreadable.
  std::string openSettingCredential(std::string_view stored) const;
  // A session read by queryRow: ErrNotFound for no row, else the row with its Emby token
  // opened; failures wrapped as "store: <step>: <cause>".
  Result<Session> sessionFromRow(Result<platform::pg::Row> row, std::string_view step) const;
  // What sessionsFromRows does with a row whose Emby token does not open.
  enum class UnreadableToken { kSkip, kBlank };
  // The sessions of a result of kSessionColumns rows, Emby tokens opened; the first failure
  // unprefixed.
  Result<std::vector<Session>> sessionsFromRows(const platform::pg::Rows& rows,
                                                UnreadableToken unreadable) const;

  // The document's stored JSON; nullopt when there is no row.
  Result<std::optional<std::string>> settingsValue(const Context& ctx, std::string_view key);
  // Stamps the document's updatedAt, encodes it and upserts it under `key`; a failed
  // statement is "store: write <name>: <cause>", an encoding failure is returned as it is.
  // Defined in settings_detail.h.
  template <class T>
  Status writeDocument(const Context& ctx, std::string_view key, std::string_view name, T doc);
  // Upserts the JSON text under `key`; "store: write <name>: <cause>".
  Status upsertSetting(const Context& ctx, std::string_view key, std::string_view name,
                       std::string_view json);
  // RecordAdminEvents without its prefix: the events, with their defaults, ids and times.
  Result<std::vector<AdminEvent>> insertAdminEvents(const Context& ctx,
                                                    std::span<const AdminEvent> events,
                                                    platform::Duration lockWait);

  platform::pg::Pool pool_;
  std::string sealKey_;  // 32 bytes, derived from the secrets key
};

}  // namespace halvo::store
