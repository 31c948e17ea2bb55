// The small rules of the genre and library pages, apart so they can be tested as tables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/types.h"

namespace halvo::api::browse {

// Emby's StartIndex is a 32-bit number: a larger offset is read as this one (an empty page),
// so it reaches Emby intact and no total computed from it can overflow.
inline constexpr std::int64_t kMaxOffset = 2147483647;

// The Emby item types of a page's `type` (trimmed, any case): empty "Movie,Series", "movie"
// "Movie", "series" "Series"; anything else nullopt (refused).
std::optional<std::string> genreItemType(std::string_view raw);

// The page's `offset`: its first value as a decimal integer; missing, malformed or negative
// gives 0; above kMaxOffset gives kMaxOffset.
std::int64_t queryOffset(const platform::http::Request& req);

// The page's total: Emby's count when above 0; else what the page shows so far (offset and
// items), plus one when the page is full so the television asks for the next.
std::int64_t pageTotal(std::int64_t reported, std::int64_t offset, std::size_t items,
                       std::int64_t limit);

}  // namespace halvo::api::browse
