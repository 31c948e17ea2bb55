// Pieces the stand-in Sonarr and Radarr share: the API key check, their validation answers,
// slugs, the root folder and quality profile lists, the add checks both services make, and
// cover images. Internal to those two.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/timeutil.h"
#include "platform/http/types.h"
#include "platform/json/json.h"
#include "testing/stand_in.h"

namespace halvo::testing::fakearr {

// Whether the request carries `apiKey` in X-Api-Key or the "apikey" query parameter, as Sonarr
// and Radarr accept it.
bool keyAccepted(const StandInRequest& req, std::string_view apiKey);
// Their answer to a request without a valid key: 401 with an empty body.
StandInReply unauthorized();
// Their answer to an unknown route.
StandInReply notFound();
// A JSON answer.
StandInReply jsonReply(int status, std::string body);

// Path segments without empty ones ("/MediaCover/3/poster.jpg" -> MediaCover, 3, poster.jpg).
std::vector<std::string_view> segments(std::string_view path);
// The services' 400 answer: [{"propertyName","errorMessage","severity":"error"}].
StandInReply validationError(std::string_view property, std::string_view message);
// The services' title slug: lower-case letters and digits, runs of anything else as one "-".
std::string slug(std::string_view title);
// An instant as the services write it (UTC, whole seconds, "Z").
std::string utcText(const platform::Time& t);
// Whether the query flag is "true" (any case).
bool flag(const platform::http::Values& q, std::string_view key);
// The instant in query parameter `key` (RFC 3339), or `fallback`.
platform::Time timeParam(const platform::http::Values& q, std::string_view key,
                         platform::Time fallback);

// GET /api/v3/rootfolder and /api/v3/qualityprofile answers.
StandInReply rootFolders(const std::vector<std::string>& paths);
StandInReply qualityProfiles(const std::vector<std::int64_t>& ids);

// The checks of an add body both services make before looking at the id: the foreign id
// (`idKey`, "tvdbId" or "tmdbId") above 0, a root folder and a quality profile. The 400 answer
// when one fails.
std::optional<StandInReply> checkAdd(const platform::json::Value& body, std::string_view idKey,
                                     std::string_view idProperty);

// A cover answer: a small JPEG whose bytes depend on `seed`, or 404 when `known` is false.
StandInReply cover(bool known, std::string_view seed);

}  // namespace halvo::testing::fakearr
