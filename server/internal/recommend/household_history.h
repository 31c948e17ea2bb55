// The household's Tracearr history as evidence of taste: which sessions count, the key under
// which a session marks a title seen, and the title index that ties sessions to items of the
// imported library (for the prepared For You pool and its pick-ups), with the small helpers
// those share. Pure computation on values in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/core/timeutil.h"
#include "recommend/for_you.h"  // parseTracearrTime, tracearrSeenKey, recommendationSessions
#include "recommend/item.h"
#include "recommend/profile.h"
#include "tracearr/session.h"

namespace halvo::recommend {

// The title key of the prepared pool's matching: the text lower-cased (simple Unicode
// mapping), keeping only "a"-"z" and "0"-"9" (so "Amélie" gives "amlie", and a title in
// another script gives ""). Not the Tracearr title key, which keeps every letter; the two are
// never compared.
std::string normalizePreparedTitle(std::string_view value);

// The median: 0 for none; the middle value of the sorted copy for an odd count; the sum of
// the two middle values halved, truncated toward zero, for an even one ([20, 45] gives 32).
std::int64_t medianInt(std::span<const std::int64_t> values);

// The library catalogue indexed by title, to tie Tracearr sessions to library items. Built
// once per pool build from the catalogue in its given order (best rated first, then newest),
// never changed afterwards and never shared between threads. It points into the catalogue it
// was built from, which must outlive it.
//
// Only items whose Type is exactly "Movie" or "Series" enter the title maps; every item enters
// byID. The first movie and the first series of each title key stay in the loose maps (the
// catalogue order decides); a second one of the same kind makes the key ambiguous for that
// kind. A movie and a series sharing a key are not ambiguous with each other.
class catalogueIndex {
 public:
  // newCatalogueIndex.
  explicit catalogueIndex(const std::vector<Item>& items);

  // The library item a session watched, or nullptr:
  //   - an "episode" (any case) with a show title not blank after trimming: the only series of
  //     the show title's key (none when two series share it); season, episode, year and the
  //     episode's own title play no part;
  //   - anything else: the movie of the media title's key and the session's year (above 0)
  //     when there is one (the later of equals in catalogue order); else the only movie of the
  //     key (none when it is ambiguous).
  const Item* match(const tracearr::Session& session) const;

  // The item that carries an item's taste evidence: for an "Episode" (any case) whose series
  // is in the catalogue, a copy of the series with the episode's user data (played flag, play
  // count, position, favourite); otherwise the item itself.
  Item evidenceItem(const Item& item) const;

 private:
  std::unordered_map<std::string, const Item*> movieExact_;  // "<key>|<year>"
  std::unordered_map<std::string, const Item*> movieLoose_;  // title key
  std::unordered_map<std::string, const Item*> series_;      // title key
  std::unordered_map<std::string, const Item*> byID_;        // Emby item id
  std::unordered_set<std::string> ambiguous_;                // "movie|<key>", "series|<key>"
};

}  // namespace halvo::recommend
