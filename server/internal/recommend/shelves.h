// The pure pieces of the home shelves: the daily variation that changes the choice of seeds
// and the order of equally ranked shelves and items once a day per user (stable within the
// UTC day), the seed bands, the diversifying of ranked items and the slugs of catalogue
// genres. Everything here is a function of its arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/timeutil.h"
#include "recommend/item.h"
#include "recommend/profile.h"

namespace halvo::recommend {

// The Fields asked on every Emby read of the shelves and of related titles.
inline constexpr std::string_view kShelfFields =
    "Genres,Studios,People,CollectionName,OfficialRating,CommunityRating,ProductionYear,"
    "PremiereDate,DateCreated,RunTimeTicks,RecursiveItemCount,PrimaryImageAspectRatio";

// "<user id>:<UTC date as YYYY-MM-DD>" for the instant `now` ("u1:2026-03-09").
std::string dailySeed(std::string_view userID, const platform::Time& now);

// FNV-1a 64 of the seed's bytes, one zero byte and the value's bytes. Orders "by variation"
// are ascending orders of this number. ("abc", "def") gives 0xe34a003877932188.
std::uint64_t stableVariation(std::string_view seed, std::string_view value) noexcept;

// The seeds of the "Because you watched" shelves: with pool = min(max(pool, max), number of
// seeds), the first `pool` seeds when pool <= max; otherwise `max` bands of pool / max seeds
// (the last band reaching to `pool`), each giving its seed of smallest variation (the earlier
// one on a tie), in band order. None when max <= 0 or there are no seeds.
std::vector<Seed> selectSeeds(const std::vector<Seed>& seeds, int pool, int max,
                              std::string_view variation);

// The items cut into consecutive bands of `bandSize` (the last may be shorter), each band
// sorted stably by variation (seed, item id); unchanged when bandSize < 2 or fewer than two
// items. Items never leave their band.
std::vector<Item> diversifyRanked(std::vector<Item> items, std::string_view seed, int bandSize);

// The slug of a catalogue genre: trimmed, lower-cased; runs of characters other than a-z and
// 0-9 become one "-" between written characters ("Sci-Fi & Fantasy" gives "sci-fi-fantasy").
// When nothing is written, stableVariation("", value as passed) in base 36 ("アニメ" gives
// "l7lo5cl12arg").
std::string rowSlug(std::string_view value);

}  // namespace halvo::recommend
