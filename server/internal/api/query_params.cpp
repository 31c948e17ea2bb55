/*
 * Turns raw path and query texts into ids, filters, lists and integers. Single values are trimmed
 * and then checked with storableText, while list readers split at commas first and trim each piece
 * afterwards. The work is done on string views, and texts are copied into owned strings just
 * before they are handed back. The two list loops share one shape and depend on the same order of
 * steps to end.
 */
#include "api/query_params.h"

#include <limits>

#include "api/respond.h"
#include "platform/core/text.h"

namespace halvo::api {

std::string pathID(const platform::http::Request& req, std::string_view name) {
  const std::string_view v = platform::trimSpace(req.pathValue(name));
  return storableText(v) ? std::string(v) : std::string();
}

std::string queryID(const platform::http::Request& req, std::string_view name) {
  // A text that cannot be stored and a blank one both come back as "", so a caller that must tell
  // them apart needs queryFilter.
  return queryFilter(req, name).value_or("");
}

std::optional<std::string> queryFilter(const platform::http::Request& req, std::string_view name) {
  const std::string_view v = platform::trimSpace(req.query().get(name));
  if (!storableText(v)) return std::nullopt;
  return std::string(v);
}

std::vector<std::int64_t> queryInt64s(const platform::http::Request& req, std::string_view name) {
  std::vector<std::int64_t> out;
  for (const std::string& value : req.query().values(name)) {
    std::string_view rest = value;
    while (true) {
      const auto comma = rest.find(',');
      // With no comma left, substr(0, npos) is the whole remainder, so the last piece is read
      // before the loop ends.
      if (auto n = platform::parseInt64(platform::trimSpace(rest.substr(0, comma)))) {
        out.push_back(*n);
      }
      // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and repeat
      // the last piece forever.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = platform::trimSpace(text.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::int64_t leadingInt64(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  std::int64_t value = 0;
  bool digits = false;
  for (const char c : text) {
    if (c < '0' || c > '9') break;
    digits = true;
    const int d = c - '0';
    // Tests for overflow before multiplying, as signed overflow is undefined. With value
    // -922337203685477580, a next digit 8 passes and gives exactly the minimum; a 9 moves the
    // bound to -922337203685477579 and the result is 0.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) return 0;
    value = value * 10 - d;
  }
  if (!digits) return 0;
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign ends
  // here instead of being negated.
  if (value == std::numeric_limits<std::int64_t>::min()) return 0;
  return -value;
}

}  // namespace halvo::api
