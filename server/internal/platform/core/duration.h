// Durations as signed 64-bit nanosecond counts, read and written in Go's duration text
// ("1h30m0s", "2m30s", "1.5s", "150ms", "1.2µs", "800ns", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace halvo::platform {

using Duration = std::chrono::nanoseconds;

// Reads a duration text (time.ParseDuration): an optional sign, then one or more decimal
// numbers, each with an optional fraction and a unit, ns, us, µs (U+00B5), μs (U+03BC), ms, s,
// m or h ("1h30m", "-1.5s", ".5m", "2h45m0.5s"); a bare "0" (optionally signed) is zero.
// No spaces, no bare numbers other than 0 ("90" fails). Errors, with the input in Go's time
// quoting: `time: invalid duration "x"`, `time: missing unit in duration "x"`,
// `time: unknown unit "d" in duration "1d"`; a value beyond the int64 range is invalid.
Result<Duration> parseDuration(std::string_view s);

// Writes a duration as Go's Duration.String does: hours, minutes and seconds with a decimal
// fraction of seconds as needed ("1h0m0s", "2m30s", "1.5s", "-5s"); below one second a single
// unit of ms, µs (U+00B5) or ns with a fraction as needed ("150ms", "1.2µs", "800ns"); zero is
// "0s".
std::string formatDuration(Duration d);

}  // namespace halvo::platform
