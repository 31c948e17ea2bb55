// Reading and writing the SubRip (.srt) subtitle format.
//
// Parse is forgiving the way players are: cue numbers, a WEBVTT header and stray text outside a
// cue are skipped, and a malformed line is never fatal. It refuses only a file without a single
// timing line (ErrNoCues) and a file that names a time beyond kMaxCueTime (ErrCueTooLate), so a
// hostile "10^6 hours" costs nothing: no huge bit pattern, no overflowing arithmetic.
//
// Callers read files through a size cap (4 MiB for downloads and Emby's subtitle streams); Parse
// itself keeps the text of every cue, so its memory is about twice the file's size.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "subsync/subtitles.h"

namespace halvo::subsync {

// The file holds no timing line at all. Compared by identity (err.is(ErrNoCues)).
inline const platform::Error ErrNoCues =
    platform::Error::sentinel("subsync: no subtitle cues found");

// The latest time a cue may name. No film or episode runs this long; a file naming a later time
// is refused whole.
inline constexpr Duration kMaxCueTime = std::chrono::hours(48);

// A timestamp beyond kMaxCueTime. It also tests as ErrNoCues, so callers that tell an unreadable
// file by ErrNoCues treat such a file the same way.
inline const platform::Error ErrCueTooLate =
    platform::Error::withCause("subsync: subtitle times run past 48 hours", ErrNoCues);

// Reads a SubRip file:
//   1. "\r\n" becomes "\n" and a leading UTF-8 byte-order mark is dropped;
//   2. a timing line ("00:00:01,000 --> 00:00:04,000", optionally followed by position fields)
//      starts a cue; any other line outside a cue is skipped;
//   3. the lines after a timing line, untrimmed, are the cue's text, up to the first line that is
//      blank after trimming, the next timing line (which starts the next cue at once) or the end;
//   4. the cues are passed through Normalise, which may leave none (no error then).
// A timing line holds "-->"; the text before the first "-->" is a timestamp and the first field
// (run of non-space characters) after it is a timestamp. A timestamp is "[h:]m:s[,fff]" or with
// "." for ",": each clock part a non-negative decimal integer without an upper limit of its own
// ("00:75:00" is 75 minutes), the fraction's first three characters read as milliseconds ("5" is
// 500 ms, "123456" is 123 ms).
// Fails with ErrNoCues without any timing line, and with ErrCueTooLate as soon as a timing line
// names a time beyond kMaxCueTime.
platform::Result<std::vector<Cue>> Parse(std::string_view file);

// Writes cues as SubRip: for each cue, numbered from 1, "%d\n%s --> %s\n%s\n\n" with the start,
// the end and the text. A time is "%02d:%02d:%02d,%03d" with whole hours (not wrapped at 24),
// minutes, seconds and milliseconds, truncated; a negative time is written as 0. No cues give an
// empty file.
std::string FormatSRT(const std::vector<Cue>& cues);

// One SubRip timestamp; nullopt when `text` is not one or lies beyond kMaxCueTime (`tooLate`,
// when given, then becomes true). Exposed for tests.
std::optional<Duration> parseTimestamp(std::string_view text, bool* tooLate = nullptr);

}  // namespace halvo::subsync
