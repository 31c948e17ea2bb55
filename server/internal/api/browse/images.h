// Streaming pictures through the gateway: the image proxy's entity tags and conditional answer,
// sendImage, which hands an upstream picture to the engine, and copyImage, which the trickplay
// frames use for pictures already in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logging/logging.h"
#include "platform/core/error.h"
#include "platform/http/client.h"
#include "platform/http/types.h"

namespace halvo::api {

// The cache policy of an image named by its tag (it never changes under that tag).
inline constexpr std::string_view kImmutableImageCache = "private, max-age=31536000, immutable";
// The cache policy of an untagged image or a Sonarr or Radarr cover.
inline constexpr std::string_view kHourImageCache = "private, max-age=3600";

// A source of picture bytes for copyImage: each call gives the next piece of at most `max`
// bytes (a view valid until the next call), an empty piece at the end, or the read's failure.
using ImageReader = std::function<platform::Result<std::string_view>(std::size_t max)>;

// Bytes already in memory (a trickplay frame) as an ImageReader; they must outlive it.
ImageReader bytesReader(std::string_view bytes);

// The entity tag of an Emby image tag: the tag between double quotes, keeping only entity-tag
// characters (no double quote, no backslash, no control character, no space), so a tag from
// the query can never split or bend the header it goes into.
std::string imageETag(std::string_view tag);

// With a non-empty tag: sets ETag (imageETag) and the year-long Cache-Control, then answers
// 304 without a body and returns true when the request's first If-None-Match header holds
// that entity tag or "*" among its comma-separated entries (weak ones never match). Returns
// false otherwise, and always for an empty tag (no header set).
bool writeNotModifiedForTag(platform::http::ResponseWriter& w, const platform::http::Request& req,
                            std::string_view tag);

// The service's id in a schedule item id ("sonarr:S:E" with `parts` 3, "radarr:M" with 2):
// split at every ":", exactly `parts` parts, the second a decimal number above 0.
std::optional<std::int64_t> scheduleCoverID(std::string_view itemId, std::size_t parts);
// The Sonarr and Radarr cover of an image type: Primary "poster", Backdrop "fanart"; the
// others have none.
std::optional<std::string_view> coverType(std::string_view imageType);

// Copies `reader` to `w` until the reader ends, the caller having set the headers and written
// the status. Memory stays bounded by one piece whatever the picture's size. When a read or a
// write fails the answer is aborted (ResponseWriter::Abort), so the client sees the connection
// end rather than a short picture that looks whole; unless the client went away (clientGaveUp)
// it logs WARN "image stream interrupted" on `log` with "bytes_written", "error" and then
// `attrs` in their order. The caller owns the reader's source and closes it.
void copyImage(platform::http::ResponseWriter& w, const platform::http::Request& req,
               const ImageReader& reader, const logging::Logger& log,
               std::span<const logging::Attr> attrs);

// Where a streamed picture comes from, for its log line.
struct ImageOrigin {
  std::string source;
  std::string itemId;
  std::string imageType;
};

// Hands an open upstream picture to `w` (ResponseWriter::sendFrom), the caller having set the
// headers and written the status: the engine sends it as the client takes it, so a client that
// reads slowly (or never) holds no handler thread, only the upstream answer until the write
// limit. A failure ends it as copyImage does: the answer broken off, and unless the client went
// away WARN "image stream interrupted" on `log` with "bytes_written", "error", "source",
// "item_id" and "image_type". The stream is closed when the picture has ended.
void sendImage(platform::http::ResponseWriter& w, const platform::http::Request& req,
               platform::http::ClientStream stream, logging::Logger log, ImageOrigin origin);

}  // namespace halvo::api
