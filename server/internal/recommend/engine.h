// The recommendation engine: one Engine per process, built and filled in by start-up wiring,
// then shared read-only by every request thread of the browsing and personalisation APIs and
// by the For You service.
//
// The engine reads the world only through the source interfaces below (no HTTP, no database
// here): the item source (Emby as the signed-in user, always present), the imported library,
// the viewing behaviour recorded on the television, the household's Tracearr history. Start-up
// wiring implements them over the Emby client, the store and the Tracearr client. Every Emby
// read is made with the caller's Credentials, passed through unchanged.
//
// Operations:
//   BuildRowsForUser  the personal home shelves: "Because you watched", the history shelf and
//                     the curated shelves (shelves.h has the pure pieces: seeds, variation)
//   RelatedTo         a title's reasons and related titles (explain.h has Why)
//   BuildForYou       the live For You row with TV compatibility (for_you.h has the pieces)
//   PrepareForYou     one viewer's prepared For You pool (prepared.h has the records)
// Their steps (gatherSignals, similarRow, ...) are public for the engine's own further parts
// and its tests; callers outside the package use the operations. The weighted ranker
// (ranker.h) and profile (weighted_profile.h) are pure functions beside the engine.
//
// Thread safety: after start-up nothing writes to an Engine, so any number of threads call its
// operations at once; each call keeps its state in its own values. The sources must be safe
// for concurrent use. No operation takes a lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "emby/types.h"
#include "logging/logging.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/task_pool.h"
#include "platform/core/timeutil.h"
#include "recommend/context_affinity.h"
#include "recommend/item.h"
#include "recommend/prepared.h"
#include "recommend/profile.h"
#include "recommend/weighted_config.h"
#include "tracearr/session.h"

namespace halvo::recommend {

using platform::Context;
using platform::Result;

// PrepareForYou's library does not offer the whole catalogue, or the catalogue holds no item.
inline const platform::Error ErrPreparedLibraryUnavailable =
    platform::Error::sentinel("recommend: prepared library unavailable");

// Query parameters of an Emby read, in the order the engine sets them (the client sorts them
// when it encodes the query). Keys are unique.
using Query = std::vector<std::pair<std::string, std::string>>;

// --- Sources ----------------------------------------------------------------------------------
//
// Each operation takes the caller's context first and honours its cancellation and deadline.

// The item source: Emby, read as the signed-in user.
class Source {
 public:
  virtual ~Source() = default;
  // Items of the user matching the query (GET /Users/{user}/Items).
  virtual Result<emby::ItemsResult> Items(const Context& ctx, const emby::Credentials& cred,
                                          const Query& query) const = 0;
  // Titles similar to one item (GET /Items/{id}/Similar); the query carries UserId.
  virtual Result<emby::ItemsResult> Similar(const Context& ctx, const emby::Credentials& cred,
                                            std::string_view itemID, const Query& query) const = 0;
};

// Optional capability of the item source: the user's Next Up episodes.
class NextUpSource {
 public:
  virtual ~NextUpSource() = default;
  virtual Result<emby::ItemsResult> NextUp(const Context& ctx, const emby::Credentials& cred,
                                           const Query& query) const = 0;
};

// The imported library: stored Emby documents (without any user's data), best rated first
// (community rating descending, none last, then newest first).
class LibrarySource {
 public:
  virtual ~LibrarySource() = default;
  // Movies and series sharing any of the genres (exact), at most `limit`.
  virtual Result<std::vector<std::string>> LibraryCandidates(const Context& ctx,
                                                             std::span<const std::string> genres,
                                                             int limit) const = 0;
};

// Optional capability of the library: candidates of a curated shelf (items of one of the types
// with one of the genres and one of the studios, trimmed and compared lower-cased; an empty
// list does not filter). Without it there are no curated shelves.
class CuratedLibrarySource {
 public:
  virtual ~CuratedLibrarySource() = default;
  virtual Result<std::vector<std::string>> CuratedCandidates(const Context& ctx,
                                                             std::span<const std::string> itemTypes,
                                                             std::span<const std::string> genres,
                                                             std::span<const std::string> studios,
                                                             int limit) const = 0;
};

// Optional capability of the library: the genres held by at least `minItems` items of the
// types, most items first. Without it only the built-in curated shelves exist.
class GenreLibrarySource {
 public:
  virtual ~GenreLibrarySource() = default;
  virtual Result<std::vector<std::string>> LibraryGenres(const Context& ctx,
                                                         std::span<const std::string> itemTypes,
                                                         int minItems) const = 0;
};

// Optional capability of the library: every movie and series, for the prepared pool.
class PreparedLibrarySource {
 public:
  virtual ~PreparedLibrarySource() = default;
  virtual Result<std::vector<std::string>> AllRecommendationCandidates(
      const Context& ctx) const = 0;
};

// What the user browsed on the television: library documents of items focused or selected at
// or after `since`, most engaged first.
class BehaviorSource {
 public:
  virtual ~BehaviorSource() = default;
  virtual Result<std::vector<std::string>> BrowsingCandidates(const Context& ctx,
                                                              std::string_view embyUserID,
                                                              const platform::Time& since,
                                                              int limit) const = 0;
};

// The household's viewing history as Tracearr recorded it (on every server and device).
class TracearrSource {
 public:
  virtual ~TracearrSource() = default;
  // Up to `limit` sessions of the user with this sign-in name, most recent first; none (and no
  // error) for a blank name.
  virtual Result<std::vector<tracearr::Session>> History(const Context& ctx,
                                                         std::string_view username,
                                                         int limit) const = 0;
};

// --- Curated shelves --------------------------------------------------------------------------

// One curated shelf definition.
struct CuratedRow {
  std::string ID;                      // always begins "curated:"
  std::string Title;                   // heading on the television
  std::string Kind;                    // "shows" or "movies"
  std::vector<std::string> ItemTypes;  // "Series" or "Movie"
  std::vector<std::string> Genres;     // any of them qualifies; empty: any genre
  std::vector<std::string> Studios;    // any of them qualifies; empty: any studio
  bool RequireAffinity = false;        // left out for a user with no affinity for its names

  friend bool operator==(const CuratedRow&, const CuratedRow&) = default;
};

// A movie genre shelf: "curated:movies:genre:<slug>", "<genre> Movies", affinity required.
CuratedRow movieGenreRow(std::string_view slug, std::string_view genre);
// A movie studio shelf: "curated:movies:studio:<slug>", "More from <display name>", affinity
// required.
CuratedRow movieStudioRow(std::string_view slug, std::string_view displayName,
                          std::vector<std::string> studios);
// The 27 built-in definitions: four show shelves (no affinity needed), fourteen movie genre
// shelves, nine movie studio shelves, in that order.
std::vector<CuratedRow> defaultCuratedRows();

// --- Results ----------------------------------------------------------------------------------

// A user's Emby viewing signals: the history (in-progress titles, then played ones, each most
// recently played first) and up to 40 favourites by sort name.
struct Signals {
  std::vector<Item> History;
  std::vector<Item> Favourites;
};

// The related titles of one subject.
struct Related {
  std::vector<std::string> Reasons;  // 0 to 3 sentences
  std::vector<Item> Items;           // at most the limit, never the subject itself
};

// The time the viewer has for the live For You row.
struct ForYouOptions {
  std::int64_t AvailableMinutes = 0;  // in minutes; 0 or less means any length
};

// What the Tracearr signal step learned for one user.
struct TracearrSignals {
  std::vector<tracearr::Session> Sessions;  // without pre-roll sessions, most recent first
  ContextAffinityProfile ContextAffinity;   // taste by time slot
};

// --- Engine -----------------------------------------------------------------------------------

class Engine {
 public:
  // NewEngine: the item source (borrowed; it must outlive the engine) and the engine's logger,
  // with the defaults: MinRowItems 4, MaxSimilarRows 3, SeedPool 12, RowSize 20, the default
  // WeightedConfig, the 27 built-in curated shelves, and no library, behaviour source, Tracearr
  // source, zone or clock. Cannot fail.
  Engine(const Source& source, logging::Logger log);

  // --- Filled in by start-up wiring, read-only afterwards ---------------------------------

  // The imported library (borrowed); absent means no library reads. The optional
  // capabilities (CuratedLibrarySource, GenreLibrarySource, PreparedLibrarySource) are looked
  // for on this same object at run time.
  const LibrarySource* Library = nullptr;
  // What the user browsed on the television (borrowed); absent means no browsing signals.
  const BehaviorSource* Behavior = nullptr;
  // The household's Tracearr history (borrowed); absent means no Tracearr signals.
  const TracearrSource* Tracearr = nullptr;
  // The workers the viewing-signal reads run on side by side (borrowed); absent means a pool
  // of the call's own.
  platform::TaskPool* Tasks = nullptr;
  int MinRowItems = 4;     // fewest items a computed shelf may have
  int MaxSimilarRows = 3;  // most "Because you watched" shelves per user
  int SeedPool = 12;       // recent titles competing for those shelves
  int RowSize = 20;        // most items per shelf; the unit of every candidate limit
  std::vector<CuratedRow> CuratedRows = defaultCuratedRows();
  recommend::WeightedConfig WeightedConfig = DefaultWeightedConfig();
  // Zone of time slots; absent means the zone of the clock's times (the process's zone).
  std::optional<platform::Location> Location;
  // The engine's clock; absent means the wall clock. Set only by callers fixing the clock.
  std::function<platform::Time()> Now;

  // The result of Now when set, else the wall clock.
  platform::Time now() const { return Now ? Now() : platform::Time::now(); }
  const Source& source() const noexcept { return *source_; }
  const logging::Logger& log() const noexcept { return log_; }

  // --- Operations ----------------------------------------------------------------------------

  // One user's personal shelves, in display order: up to MaxSimilarRows "similar:<seed id>"
  // shelves ("Because you watched <title>", kind "similar"), the "recommended" shelf ("Recommended
  // from your watching history"), then the curated shelves ordered by the user's affinity. Each
  // shelf holds MinRowItems to RowSize items. Fails only when the user's Emby viewing signals
  // cannot be read (gatherSignals' error, no rows); every other failure is logged at WARN and
  // costs only its shelf or signal. `username` is the sign-in name (for the household history
  // source). The caller sets the time limit on `ctx`.
  Result<std::vector<Row>> BuildRowsForUser(const Context& ctx, const emby::Credentials& cred,
                                            std::string_view username) const;

  // The reasons (0 to 3, see Why) and related titles (at most `limit`; 0 or less means
  // RowSize; never the subject) of `subject` for this user. Related titles are Emby's similar
  // titles the user has not seen; when fewer than MinRowItems remain, the similar titles seen or
  // not; when still fewer, library titles sharing the subject's genres. Fails only with the
  // context's error when the context has ended (both lists then empty); failures to read the
  // user's signals, the similar titles or the library are logged at WARN and the answer is
  // made from what remains.
  Result<Related> RelatedTo(const Context& ctx, const emby::Credentials& cred, const Item& subject,
                            int limit) const;

  // One user's live For You row "for-you:picks": unseen titles of the user's four favourite
  // genres (library candidates, else Emby's unplayed titles), ranked by taste, by how well
  // they play on the user's televisions, by how well their length fits the available minutes
  // (a window leaves out titles longer than it and titles of unknown length), and by the
  // current time slot; each document carries HalvoRecommendationReason and
  // HalvoCompatibility. An empty list when the profile has no genre, nothing is found, or
  // fewer than MinRowItems titles rank; otherwise exactly one row. Fails only when the user's
  // Emby history cannot be read (gatherSignals' error); Tracearr, browsing and candidate
  // failures are logged at WARN and cost only their part. `username` finds the user's
  // Tracearr history.
  Result<std::vector<Row>> BuildForYou(const Context& ctx, const emby::Credentials& cred,
                                       std::string_view username,
                                       const ForYouOptions& options) const;

  // One viewer's prepared For You pool, for the For You service to store: the whole library
  // catalogue (the Library must be a PreparedLibrarySource) ranked against a taste profile of
  // the viewer's Emby history and favourites, browsing of the last 30 days and the Tracearr
  // `sessions` (most recent first; pre-roll ones are dropped here); the best 750 kept, each
  // with a reason sentence (citing a finished title at most 4 times per title, chosen by
  // FNV-1a) and a TV compatibility label; up to 20 shows to pick up again in front (from Emby
  // Next Up when the item source offers it), the joined list cut to 750. `username` is the
  // Tracearr user name or empty. Fails with gatherSignals' error, the catalogue read's error or
  // ErrPreparedLibraryUnavailable (then the result is empty); browsing and Next Up failures
  // are logged at WARN and cost only their part. Stores nothing; times are the engine's clock.
  Result<PreparedResult> PrepareForYou(const Context& ctx, const emby::Credentials& cred,
                                       std::string_view username,
                                       std::vector<tracearr::Session> sessions) const;

  // --- Steps of the operations -------------------------------------------------------------

  // The Tracearr signal step: the user's last 300 sessions without pre-roll ones folded into
  // the profile (applyTracearrSignals) with the history. nullopt without a Tracearr source or
  // when the history fails (WARN `failureMessage` with "error"; the profile unchanged).
  std::optional<TracearrSignals> applyTracearrStep(const Context& ctx, Profile& profile,
                                                   const std::vector<Item>& history,
                                                   std::string_view username,
                                                   std::string_view failureMessage) const;
  // Folds sessions into the profile: seen keys of sessions with progress, and, for sessions
  // whose title matches a history item (the later one of equal keys), that item's taste at
  // 0.985^i x (0.2 + completion) and a time-slot sample when the start time parses. Returns
  // the time-slot affinity learned.
  ContextAffinityProfile applyTracearrSignals(Profile& profile, const std::vector<Item>& history,
                                              const std::vector<tracearr::Session>& sessions) const;
  // For You candidates of these genres: the library's (at most RowSize x 12), else Emby's
  // unplayed titles (at most RowSize x 8). Empty when neither finds any.
  std::vector<Item> libraryCandidatesForYou(const Context& ctx, const emby::Credentials& cred,
                                            const std::vector<std::string>& genres) const;

  // The user's history and favourites: three Emby reads at once (in-progress, played,
  // favourites), waiting for all three. Fails with the first failure to finish (an Emby error,
  // a transport failure, the end of the context), unchanged.
  Result<Signals> gatherSignals(const Context& ctx, const emby::Credentials& cred) const;

  // The browsing step: the user's browsing of the last 30 days (wall clock), at most `limit`
  // documents, adding taste at 0.55 x 0.92^i per decoded item (not marked seen). Returns the
  // decoded items (the ids callers remember as "browsed"). Without a behaviour source nothing
  // happens; a failure logs WARN `failureMessage` with "error".
  std::vector<Item> applyBrowsingSignals(const Context& ctx, Profile& profile,
                                         std::string_view embyUserID, int limit,
                                         std::string_view failureMessage) const;

  // The "Because you watched <seed>" shelf: the first RowSize unseen similar titles in Emby's
  // order, diversified by the day; none below MinRowItems or when Emby fails (WARN "similar
  // lookup failed" with "seed" and "error").
  std::optional<Row> similarRow(const Context& ctx, const emby::Credentials& cred,
                                const Profile& profile, const Seed& seed,
                                std::string_view variation) const;
  // The "recommended" shelf of the profile's three top genres: ranked library candidates, or
  // Emby's unplayed titles of those genres when the library is absent, fails or is empty.
  std::optional<Row> historyRow(const Context& ctx, const emby::Credentials& cred,
                                const Profile& profile) const;
  // The curated shelves for this profile, ordered by affinity, each without items an earlier
  // one holds. None without the CuratedLibrarySource capability.
  std::vector<Row> buildCuratedRows(const Context& ctx, const Profile& profile,
                                    std::string_view variation) const;
  // `definitions` with a shelf for every genre the library holds in depth (GenreLibrarySource),
  // clearing RequireAffinity of a matching existing definition instead of adding one.
  std::vector<CuratedRow> catalogueGenreRows(const Context& ctx,
                                             std::vector<CuratedRow> definitions) const;

  // The pick-ups of one pool build: Emby's Next Up for the viewer (5000 episodes, no images)
  // fed to abandonedShowCandidates (prepared.h). None when the item source has no Next Up or
  // Emby fails (WARN "could not check abandoned shows against Emby Next Up" with "error").
  std::vector<PreparedCandidate> prepareAbandonedShows(const Context& ctx,
                                                       const emby::Credentials& cred,
                                                       const catalogueIndex& index,
                                                       std::span<const tracearr::Session> sessions,
                                                       const CompatibilityProfile& compatibility,
                                                       const platform::Time& now) const;

  // Related titles: Emby's similar list first (see RelatedTo).
  std::vector<Item> relatedCandidates(const Context& ctx, const emby::Credentials& cred,
                                      const Profile& profile, const Item& subject, int limit) const;
  // Library titles sharing the subject's genres, unseen ones when there are any.
  std::vector<Item> genreNeighbours(const Context& ctx, const Profile& profile, const Item& subject,
                                    int limit) const;

 private:
  const Source* source_;
  logging::Logger log_;
};

}  // namespace halvo::recommend
