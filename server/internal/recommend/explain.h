// Why a title suits a user: short sentences from the title's genres, people, studios, rating and
// year weighed against the user's taste profile. Used for the related titles of a detail page
// (Engine::RelatedTo) and by the engine's other explained rows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "recommend/item.h"
#include "recommend/profile.h"

namespace halvo::recommend {

// Up to `limit` sentences (0 or less means 3), in this order, each added while fewer than
// `limit` exist:
//   1. "Because you watch <genre>"      the item's heaviest genre weighs 0.35 or more
//   2. "You've watched <person> before" its heaviest actor, director or writer weighs >= 0.35
//   3. "More from <studio>"             its heaviest studio weighs 0.35 or more
//   4. "Well rated (<r>)"               CommunityRating >= 7.5, one decimal (7.96 gives 8.0)
//   5. "A recent release"               ProductionYear > 0 and at most one year before the
//                                       current year of the wall clock (local zone)
//   6. "<first genre> from your library" nothing yet and the item has a genre
// Names are spelled as the item carries them (trimmed). An item whose first genre is blank
// gets no sentence 6.
std::vector<std::string> Why(const Profile& profile, const Item& item, int limit);
// Why with the current calendar year given.
std::vector<std::string> WhyInYear(const Profile& profile, const Item& item, int limit,
                                   std::int64_t currentYear);

// The heaviest of `names` by weightFold on `weights`: each name trimmed, blank ones skipped,
// weights of 0 or less skipped; a tie goes to the name that sorts first (byte-wise). ("", 0)
// when none weighs anything.
std::pair<std::string, double> heaviest(const WeightMap& weights,
                                        const std::vector<std::string>& names);
// heaviest over the names of the item's actors, directors and writers, on PersonWeights.
std::pair<std::string, double> heaviestPerson(const Profile& profile, const Item& item);
// The names of the item's studios, in order.
std::vector<std::string> studioNames(const Item& item);

}  // namespace halvo::recommend
