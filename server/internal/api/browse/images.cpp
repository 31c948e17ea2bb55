// The image proxy: every picture the television shows comes through here, from Emby as the
// viewer, or from Sonarr and Radarr for the schedule items that have no Emby pictures.
#include "api/browse/images.h"

#include <array>
#include <optional>
#include <utility>

#include "api/browse/browse_area.h"
#include "api/logcontext.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "arr/client.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "radarr/radarr.h"
#include "sonarr/sonarr.h"

namespace halvo::api {

namespace {

// The largest piece copyImage asks for at a time (Go's io.Copy buffer).
constexpr std::size_t kImagePiece = 32 * 1024;

// The path's image type, lower-cased, to the type asked of Emby.
std::optional<std::string_view> allowedImageType(std::string_view pathType) {
  // The left side is compared with the lower-cased path; the right side is the exact spelling that
  // goes to Emby and that coverType compares against.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTypes = {{
      {"backdrop", "Backdrop"},
      {"primary", "Primary"},
      {"logo", "Logo"},
      {"thumb", "Thumb"},
  }};
  const std::string lower = platform::toLower(pathType);
  for (const auto& [path, type] : kTypes) {
    if (lower == path) return type;
  }
  return std::nullopt;
}

// Whether a byte may stand inside an entity tag (RFC 9110 etagc, without the backslash that
// the tag's own rule drops too).
bool entityTagByte(unsigned char b) { return b == 0x21 || (b >= 0x23 && b != 0x5c && b != 0x7f); }

// An absent or empty header is left out, so the client never receives, say, a blank
// Content-Length.
void copyHeader(ResponseWriter& w, const platform::http::Header& from, std::string_view name) {
  if (auto v = from.get(name); !v.empty()) w.header().set(name, std::string(v));
}

}  // namespace

// The reader holds a reference, so the stream must outlive it and must not be closed while it is
// in use.
ImageReader streamReader(platform::http::ClientStream& stream) {
  return [&stream](std::size_t max) { return stream.next(max); };
}

// Each call cuts the next piece off the reader's own view, hence `mutable`. With pieces of 32768,
// 70000 bytes come as 32768, 32768 and 4464, then an empty piece that means the end. The bytes
// themselves are not copied and must outlive the reader.
ImageReader bytesReader(std::string_view bytes) {
  return [bytes](std::size_t max) mutable -> platform::Result<std::string_view> {
    std::string_view piece = bytes.substr(0, max);
    bytes.remove_prefix(piece.size());
    return piece;
  };
}

// Drops what may not stand between the quotes, so the result stays one well-formed header value:
// a"b\c becomes "abc". Bytes from 0x80 up are kept.
std::string imageETag(std::string_view tag) {
  std::string out = "\"";
  for (char c : tag) {
    if (entityTagByte(static_cast<unsigned char>(c))) out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// True means that the 304 has been sent and the caller must write nothing more. With an empty tag
// no header is set, and the caller chooses the caching itself.
bool writeNotModifiedForTag(ResponseWriter& w, const Request& req, std::string_view tag) {
  if (tag.empty()) return false;
  const std::string etag = imageETag(tag);
  // Set before the test: a 304, the 200 and an error answer of this request all carry them.
  w.header().set("ETag", etag);
  w.header().set("Cache-Control", std::string(kImmutableImageCache));
  std::string_view ifNoneMatch = req.header().get("If-None-Match");
  while (!ifNoneMatch.empty()) {
    const auto comma = ifNoneMatch.find(',');
    // Without a comma, `comma` is npos and substr takes all that is left, so the last entry needs
    // no case of its own.
    const std::string_view entry = platform::trimSpace(ifNoneMatch.substr(0, comma));
    if (entry == etag || entry == "*") {
      w.WriteHeader(304);
      return true;
    }
    // Needed for the loop to end: npos + 1 wraps to 0, so remove_prefix would remove nothing and
    // the same entry would be read for ever.
    if (comma == std::string_view::npos) break;
    ifNoneMatch.remove_prefix(comma + 1);
  }
  return false;
}

// Call it only once the status has been sent, since a failure here can no longer become an error
// answer. It returns quietly at the first empty piece; a failed read or a failed write ends in the
// same abort. Closing the source stays with the caller.
void copyImage(ResponseWriter& w, const Request& req, const ImageReader& reader,
               const logging::Logger& log, std::span<const logging::Attr> attrs) {
  std::int64_t written = 0;
  platform::Error failure("");
  for (;;) {
    auto piece = reader(kImagePiece);
    if (!piece) {
      failure = piece.error();
      break;
    }
    if (piece->empty()) return;
    if (auto st = w.write(*piece); !st) {
      failure = st.error();
      break;
    }
    // Counted after the write succeeds, so the logged figure leaves out the piece that failed.
    written += static_cast<std::int64_t>(piece->size());
  }
  // The status and part of the picture have gone out: ending the connection is the only way
  // left to tell the client that the picture is not whole.
  w.Abort();
  // A viewer who leaves a page mid-picture is ordinary and is not logged. The test comes after
  // Abort, so the connection is ended in either case.
  if (clientGaveUp(req.ctx(), failure)) return;
  std::vector<logging::Attr> line;
  line.reserve(attrs.size() + 2);
  line.push_back({"bytes_written", written});
  line.push_back({"error", failure});
  line.insert(line.end(), attrs.begin(), attrs.end());
  log.log(logging::Level::kWarn, "image stream interrupted", line);
}

// The steps run from cheapest to dearest: the path is checked, schedule ids are sent to their own
// service, a matching tag is answered with 304, and only then is Emby asked.
void BrowseArea::handleImage(ResponseWriter& w, Request& req, store::Session session) {
  const std::string itemId(req.pathValue("itemId"));
  const auto imageType = allowedImageType(req.pathValue("imageType"));
  if (!imageType || itemId.empty()) {
    writeError(w, 404, "unknown image");
    return;
  }
  // Schedule items have no Emby pictures: their ids never reach Emby.
  if (itemId.starts_with("sonarr:")) {
    handleSonarrImage(w, req, itemId, *imageType);
    return;
  }
  if (itemId.starts_with("radarr:")) {
    handleRadarrImage(w, req, itemId, *imageType);
    return;
  }

  // The television's parameters, under the names Emby documents; the gateway token "t" and
  // anything else stay behind.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kForwarded = {{
      {"tag", "Tag"},
      {"maxWidth", "MaxWidth"},
      {"maxHeight", "MaxHeight"},
      {"quality", "Quality"},
  }};
  platform::http::Values query;
  for (const auto& [param, upstream] : kForwarded) {
    if (auto v = req.query().get(param); !v.empty())
      query.set(std::string(upstream), std::string(v));
  }
  const std::string_view tag = query.get("Tag");
  // Must come before the fetch, so that a picture the television already holds costs no call to
  // Emby.
  if (writeNotModifiedForTag(w, req, tag)) return;

  const Context& ctx = req.ctx();
  auto image = emby_->ImageResponse(ctx, credentials(session), itemId, *imageType, query);
  if (!image) {
    gateway_.writeUpstreamError(ctx, w, image.error(), "could not load the image");
    return;
  }
  copyHeader(w, image->headers(), "Content-Type");
  copyHeader(w, image->headers(), "Content-Length");
  // With a tag, writeNotModifiedForTag has already set the immutable caching, which this must not
  // replace. Without one the picture may change under the same address, so it is kept for an hour
  // only.
  if (tag.empty()) w.header().set("Cache-Control", std::string(kHourImageCache));
  // Headers must be complete by this point; after it, copyImage can report trouble only by ending
  // the connection.
  w.WriteHeader(200);
  const std::array<logging::Attr, 3> attrs{{
      {"source", "emby"},
      {"item_id", itemId},
      {"image_type", *imageType},
  }};
  copyImage(w, req, streamReader(*image), gateway_.loggerFor(ctx), attrs);
  image->close();
}

// Takes the second part as the id: "sonarr:12:345" with 3 parts gives 12, "radarr:7" with 2 gives
// 7. A wrong number of parts, or an id that is not a number above 0, gives nullopt. `parts` must
// be at least 2, because split[1] is read once the count matches.
std::optional<std::int64_t> scheduleCoverID(std::string_view itemId, std::size_t parts) {
  std::vector<std::string_view> split;
  for (;;) {
    const auto colon = itemId.find(':');
    split.push_back(itemId.substr(0, colon));
    if (colon == std::string_view::npos) break;
    itemId.remove_prefix(colon + 1);
  }
  if (split.size() != parts) return std::nullopt;
  auto id = platform::parseInt64(split[1]);
  if (!id || *id <= 0) return std::nullopt;
  return *id;
}

// Expects the spelling allowedImageType returns. Logo and Thumb have no counterpart here, so
// serveCover answers 404 for them.
std::optional<std::string_view> coverType(std::string_view imageType) {
  if (imageType == "Primary") return "poster";
  if (imageType == "Backdrop") return "fanart";
  return std::nullopt;
}

void BrowseArea::handleSonarrImage(ResponseWriter& w, Request& req, std::string_view itemId,
                                   std::string_view imageType) {
  // Without a Sonarr client the answer is the same 404 as for an unknown image, and the fetch
  // below can rely on the pointer.
  if (sonarr_ == nullptr) {
    writeError(w, 404, "unknown image");
    return;
  }
  serveCover(
      w, req, itemId, imageType,
      {.name = "sonarr",
       .idParts = 3,
       .fetch = [this](const Context& ctx, std::int64_t id,
                       std::string_view cover) { return sonarr_->MediaCover(ctx, id, cover); },
       .failure = "sonarr image failed",
       .idKey = "series_id"});
}

void BrowseArea::handleRadarrImage(ResponseWriter& w, Request& req, std::string_view itemId,
                                   std::string_view imageType) {
  if (radarr_ == nullptr) {
    writeError(w, 404, "unknown image");
    return;
  }
  // A film's id has two parts where an episode's has three; apart from that and the names for the
  // log, both services share serveCover.
  serveCover(
      w, req, itemId, imageType,
      {.name = "radarr",
       .idParts = 2,
       .fetch = [this](const Context& ctx, std::int64_t id,
                       std::string_view cover) { return radarr_->MediaCover(ctx, id, cover); },
       .failure = "radarr image failed",
       .idKey = "movie_id"});
}

void BrowseArea::serveCover(ResponseWriter& w, Request& req, std::string_view itemId,
                            std::string_view imageType, const CoverSource& source) {
  const auto id = scheduleCoverID(itemId, source.idParts);
  const auto cover = coverType(imageType);
  // Both are settled before the fetch, so a malformed id or an unsupported type never reaches the
  // service.
  if (!id || !cover) {
    writeError(w, 404, "unknown image");
    return;
  }
  const Context& ctx = req.ctx();
  auto stream = source.fetch(ctx, *id, *cover);
  if (!stream) {
    // `api` is null when the failure was not an answer from the service. Only the service's own
    // 404 is passed on as one; a client that left gets 499 without a log line, and everything else
    // is a warning and a 502.
    const auto* api = stream.error().as<arr::APIError>();
    if (api != nullptr && api->StatusCode == 404) {
      writeError(w, 404, "image not found");
    } else if (clientGaveUp(ctx, stream.error())) {
      writeError(w, 499, "the request was abandoned");
    } else {
      log_.warn(source.failure, {{source.idKey, *id}, {"type", *cover}, {"error", stream.error()}});
      writeError(w, 502, "could not load the image");
    }
    return;
  }
  copyHeader(w, stream->headers(), "Content-Type");
  copyHeader(w, stream->headers(), "Content-Length");
  // Always the hour: these ids branch off before the request's tag is read, so no ETag is set for
  // them.
  w.header().set("Cache-Control", std::string(kHourImageCache));
  w.WriteHeader(200);
  const std::array<logging::Attr, 3> attrs{{
      {"source", source.name},
      {"item_id", itemId},
      {"image_type", imageType},
  }};
  copyImage(w, req, streamReader(*stream), gateway_.loggerFor(ctx), attrs);
  stream->close();
}

}  // namespace halvo::api
