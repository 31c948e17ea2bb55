// Readers of request values beyond the shared integer rule (respond.h's queryInt): ids and
// filter texts from the path and the query, lists of ids, comma-separated lists, and the leading
// integer of a text. Pure: no state, no input or output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/types.h"

namespace halvo::api {

// A trimmed path value; empty when it is blank or could never name a stored row (a NUL or
// invalid UTF-8, which the database would refuse with an error rather than find nothing), so
// the route answers it with its own 400 for a missing value.
std::string pathID(const platform::http::Request& req, std::string_view name);
// The same for the first value of a query parameter that names a row (a required id).
std::string queryID(const platform::http::Request& req, std::string_view name);
// The trimmed first value of an optional query text (a filter: empty sets no condition);
// nullopt when it could never match a stored text, which the route answers with a 400 of its
// own rather than treating it as absent.
std::optional<std::string> queryFilter(const platform::http::Request& req, std::string_view name);

// Every value of the query parameter `name` (it may repeat), each split at ",", each piece
// trimmed and read as a base-10 signed 64-bit integer; pieces that do not read are skipped. In
// order of appearance; may be empty. ("id=1,2,x&id=%203" gives 1, 2, 3.)
std::vector<std::int64_t> queryInt64s(const platform::http::Request& req, std::string_view name);

// The text split at every ",", each piece trimmed, empty pieces dropped, in order.
std::vector<std::string> splitCSV(std::string_view text);

// An optionally signed decimal integer at the start of the text; reading stops at the first
// character that is not a digit ("12x" is 12). 0 when the text does not start with a number or
// the number does not fit 64 bits.
std::int64_t leadingInt64(std::string_view text);

}  // namespace halvo::api
