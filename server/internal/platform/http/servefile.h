// Serving stored content with byte ranges and conditional requests, as Go's http.ServeContent
// and http.ServeFile do: the answer streams from the source in blocks, never held whole.
//
// What the answer carries: Last-Modified (unless the time is zero or the Unix epoch),
// Accept-Ranges: bytes, Content-Length, and the Content-Type the caller set (else
// "application/octet-stream"). Requests are judged in Go's order:
//   - If-Match / If-Unmodified-Since failing: 412;
//   - If-None-Match matching (or "*"), else If-Modified-Since not older than the content: 304
//     for GET and HEAD (412 for other methods);
//   - If-Range not matching: the Range header is ignored;
//   - Range: one range answers 206 with Content-Range; several answer 206 as
//     multipart/byteranges; ranges adding up to more than the content are ignored (200); a
//     malformed Range, or one that starts past the end, answers 416 (with "Content-Range:
//     bytes */<size>" for the latter) and a plain-text reason.
// HEAD answers carry the same header and no body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

// "Mon, 02 Jan 2006 15:04:05 GMT" for an instant given in Unix seconds.
std::string formatHTTPDate(std::int64_t unixSeconds);
// Reads the three date forms HTTP allows (RFC 1123 with "GMT", RFC 850, asctime) into Unix
// seconds; nullopt for anything else.
std::optional<std::int64_t> parseHTTPDate(std::string_view text);

// Content readable at any offset.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  // Reads up to buf.size() bytes at `offset`; 0 only at the end of the content.
  virtual Result<std::size_t> readAt(std::uint64_t offset, std::span<char> buf) = 0;
};

// Answers the request with `size` bytes of `content` last modified at `modtime` (see above). A
// read failure after the header went out ends the answer short; the server then closes the
// connection, because the declared length was not reached.
void serveContent(ResponseWriter& w, const Request& req, const Time& modtime, std::uint64_t size,
                  ContentSource& content);

// Opens the file at `path` and answers with its content and modification time. When the file
// cannot be opened or read, or is a directory, nothing is written and the error comes back (a
// PathError: isNotExist tells a missing file), for the caller to answer.
Status serveFile(ResponseWriter& w, const Request& req, const std::string& path);

}  // namespace halvo::platform::http
