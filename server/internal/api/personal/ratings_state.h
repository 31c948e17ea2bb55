// What the Server keeps for external ratings (the 30-second copy of the MDBList settings, the
// background warmer that fetches missing or stale ratings one title at a time under a daily
// budget, pausing when MDBList says to stop) and the pure steps of decorating item lists. The
// Server's ratings operations (api.h) are built on them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/duration.h"
#include "mdblist/display.h"
#include "platform/core/timeutil.h"
#include "recommend/item.h"
#include "store/ratings.h"
#include "store/settings.h"

namespace halvo::api {

// The MDBList settings as last read from the store, and when (zero: nothing cached). The lock is
// held only to copy them in or out, never across the store read.
struct MDBListSettingsCache {
  std::mutex mu;
  store::MDBListSettings settings;
  platform::Time loadedAt;
};

// The settings as a ratings operation sees them: usable when switched on with a key and at least
// one chosen source.
struct MDBListSettingsRead {
  store::MDBListSettings settings;
  bool usable = false;
};

// The admin view of the settings: never the key itself. JSON members in this order: "enabled",
// "apiKeyConfigured", "sources", "availableSources" (the 14 known sources), "cachedTitles",
// "staleTitles" (the two counts only on the dashboard; 0 in the settings endpoint's answer).
struct MDBListAdminSettings {
  bool Enabled = false;
  bool APIKeyConfigured = false;
  std::vector<std::string> Sources;
  std::int64_t CachedTitles = 0;
  std::int64_t StaleTitles = 0;
};
void writeJSON(platform::json::Writer& w, const MDBListAdminSettings& settings);

// The item references being written, by item id: each holds the key a later visit left for one
// more write after the one in flight (none: nothing more to write).
struct RatingRefWrites {
  std::mutex mu;
  std::map<std::string, std::optional<store::RatingKey>> next;
};

// The background warmer. One loop thread, started by the first offer, takes one key at a time
// from a bounded queue, hands it to `warm` and then waits kPace before taking the next, whatever
// became of the key; warm fetches therefore never overlap. The budget (claim) and the pause
// (block) are the warm function's to consult. Nothing is persisted: the queue, the budget window
// and the pause start empty with every process.
//
// The lock guards the queue, the set of queued keys, the budget and the pause; it is held only
// for their short updates, never while waiting for a key, warming one or pacing. Destroying the
// warmer ends the loop: the wait for a key and the pace end at once, and the context handed to
// `warm` is cancelled, so a fetch in flight stops too.
class RatingsWarmer {
 public:
  static constexpr std::size_t kCapacity = 512;
  static constexpr platform::Duration kPace = std::chrono::seconds(2);
  static constexpr int kBudget = 400;
  static constexpr platform::Duration kBudgetWindow = std::chrono::hours(24);

  // Warms one key; `life` ends when the warmer goes.
  using WarmFunc = std::function<void(const store::RatingKey& key, const platform::Context& life)>;
  // Waits `pace` after a key, returning early when `life` ends.
  using PaceFunc = std::function<void(const platform::Context& life, platform::Duration pace)>;

  explicit RatingsWarmer(WarmFunc warm);
  ~RatingsWarmer();
  RatingsWarmer(const RatingsWarmer&) = delete;
  RatingsWarmer& operator=(const RatingsWarmer&) = delete;

  // Offers keys without waiting: each complete key not already waiting is queued while there is
  // room; the rest are dropped silently (they come back when a list or a lookup meets them
  // again). The first call starts the loop thread.
  void offer(std::span<const store::RatingKey> keys);

  // Claims one budgeted fetch at `now`: refused while paused; a window of kBudgetWindow starts
  // at the first claim after the previous one ended; at most kBudget claims per window. A claim
  // is spent whatever the fetch then does.
  bool claim(const platform::Time& now);
  // Pauses budgeted fetching until `until`, replacing any earlier pause.
  void block(const platform::Time& until);

  // Replaces the wait between keys (tests: to count and release it without waiting). Takes
  // effect from the next key.
  void setPace(PaceFunc pace);
  // Whether the loop thread runs; how many keys wait (tests).
  bool started() const;
  std::size_t waiting() const;

 private:
  void loop();

  WarmFunc warm_;
  platform::CancelScope life_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  PaceFunc pace_;
  std::deque<store::RatingKey> queue_;
  std::set<store::RatingKey> queued_;
  int spent_ = 0;
  platform::Time windowFrom_;
  platform::Time blockedTil_;
  bool stopping_ = false;
  std::thread thread_;  // started by the first offer
};

// --- decorating item lists --------------------------------------------------------------------

// One list of raw Emby item documents a decoration changes in place, however its owner holds
// them.
using RatedItems = std::variant<std::vector<std::string>*, std::vector<recommend::RawJSON>*>;

// At most this many distinct item ids are looked up per decoration.
inline constexpr std::size_t kMaxRatedItemIDs = 600;

// The item's "Id" (member name matched ignoring case, the last such member): empty when the
// item is not a JSON object or that member is not a text.
std::string itemIDOf(std::string_view item);
// The first `limit` distinct non-empty ids of the lists' items, lists and items in order.
std::vector<std::string> itemIDsIn(std::span<const RatedItems> lists, std::size_t limit);
// The rating key of a library item: "Movie" (ignoring case) is a movie, "Series" and "Episode"
// a show (an episode carries its series' ids), with the TMDb id, else the IMDb id; any other
// type, or neither id, gives none.
std::optional<store::RatingKey> ratingKeyFor(std::string_view type,
                                             const std::map<std::string, std::string>& ids);
// The item with "HalvoRatings" set to the display list (replacing a member of that name): its
// members re-encoded in ascending byte order of their names, without white space, with <, >, &,
// U+2028 and U+2029 escaped inside strings, and only the last of repeated names kept. Nothing
// (the item stays as it is) for an empty list or an item that is not a JSON object.
std::optional<std::string> injectItemRatings(std::string_view item,
                                             const std::vector<mdblist::MovieRating>& ratings);

// The Redis key of a title's ratings: "mdblist:ratings:v2:<media type>:<provider>:<id>".
std::string ratingsCacheKey(const store::RatingKey& key);

}  // namespace halvo::api
