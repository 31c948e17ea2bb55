// GET /v1/items/{id}/trickplay and /v1/items/{id}/trickplay/{frame}: the preview frames a
// television shows while seeking. Only the BIF file's index is read from Emby (once per item,
// then kept in Redis for every viewer) and single frames are cut out of the file by byte range,
// so a television never makes the gateway download a whole file.
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>

#include "api/browse/images.h"
#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "trickplay/bif.h"
#include "trickplay/jpeg.h"

namespace halvo::api {

namespace {

// The one preview width the television shows.
constexpr int kTrickplayWidth = 320;
// How long an item's index is kept: a day when it has frames, an hour when it has none (so
// previews generated later show up soon).
constexpr auto kIndexLifetime = std::chrono::hours(24);
constexpr auto kNoFramesLifetime = std::chrono::hours(1);

std::string trickplayIndexKey(std::string_view itemId) {
  return fmt::format("tp:v1:{}:{}", kTrickplayWidth, itemId);
}

// The manifest: {"available":false} alone when there is nothing to show.
void writeManifest(ResponseWriter& w, const trickplay::Index* index) {
  writeJSON(w, 200, [index](platform::json::Writer& jw) {
    jw.beginObject().key("available").boolean(index != nullptr);
    if (index != nullptr) {
      if (index->IntervalMs != 0) jw.key("intervalMs").int64(index->IntervalMs);
      if (index->Count != 0) jw.key("count").int64(index->Count);
      if (index->Width != 0) jw.key("width").int64(index->Width);
      if (index->Height != 0) jw.key("height").int64(index->Height);
    }
    jw.endObject();
  });
}

// The frame number of a path value: decimal, with or without ".jpg"; nullopt for anything
// else or a negative number.
std::optional<std::int64_t> frameNumber(std::string_view value) {
  if (value.size() > 3 && value.ends_with(".jpg")) value.remove_suffix(4);
  auto n = platform::parseInt64(value);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

}  // namespace

Result<trickplay::Index> PlaybackArea::trickplayIndex(const Context& ctx, std::string_view itemId,
                                                      const store::Session& session) const {
  const std::string key = trickplayIndexKey(itemId);
  if (cache_ != nullptr) {
    // A value that cannot be read, or a Redis failure, is only a miss.
    if (auto cached = cache_->Get(ctx, key)) {
      if (auto index = trickplay::DecodeIndex(*cached)) return *index;
    }
  }
  if (emby_ == nullptr) return platform::Fail("trickplay: no emby server");

  const emby::Credentials cred = credentials(session);
  const trickplay::Fetch fetch = [&](std::int64_t first,
                                     std::int64_t last) -> Result<std::string> {
    std::string bytes;
    if (auto st = emby_->TrickplayBytes(ctx, cred, itemId, kTrickplayWidth, first, last, bytes);
        !st) {
      return std::unexpected(st.error());
    }
    return bytes;
  };
  auto index = trickplay::ReadIndex(fetch);
  if (!index) return std::unexpected(index.error());

  platform::Duration lifetime = kNoFramesLifetime;
  if (index->Available()) {
    const trickplay::ImageSize size = trickplayFrameSize(ctx, itemId, *index, cred);
    index->Width = size.Width;
    index->Height = size.Height;
    lifetime = kIndexLifetime;
  }
  if (cache_ != nullptr) (void)cache_->Set(ctx, key, trickplay::EncodeIndex(*index), lifetime);
  return index;
}

trickplay::ImageSize PlaybackArea::trickplayFrameSize(const Context& ctx, std::string_view itemId,
                                                      const trickplay::Index& index,
                                                      const emby::Credentials& cred) const {
  const auto frame = index.Frame(0);
  if (!frame || emby_ == nullptr) return {};
  std::string bytes;
  if (!emby_->TrickplayBytes(ctx, cred, itemId, kTrickplayWidth, frame->first, frame->end - 1,
                             bytes)) {
    return {};
  }
  auto size = trickplay::JPEGSize(bytes);
  return size ? *size : trickplay::ImageSize{};
}

void PlaybackArea::handleTrickplay(ResponseWriter& w, Request& req, store::Session session) {
  const std::string itemId(req.pathValue("id"));
  if (itemId.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  if (!trickplayEnabled(req.ctx())) {
    writeManifest(w, nullptr);
    return;
  }
  auto index = trickplayIndex(req.ctx(), itemId, session);
  if (!index) {
    gateway_.loggerFor(req.ctx()).debug("trickplay index unavailable",
                                        {{"item_id", itemId}, {"error", index.error()}});
    writeManifest(w, nullptr);
    return;
  }
  if (!index->Available()) {
    writeManifest(w, nullptr);
    return;
  }
  w.header().set("Cache-Control", "private, max-age=3600");
  writeManifest(w, &*index);
}

void PlaybackArea::handleTrickplayFrame(ResponseWriter& w, Request& req, store::Session session) {
  const std::string itemId(req.pathValue("id"));
  const auto number = frameNumber(req.pathValue("frame"));
  if (itemId.empty() || !number || !trickplayEnabled(req.ctx())) {
    writeError(w, 404, "unknown frame");
    return;
  }
  auto index = trickplayIndex(req.ctx(), itemId, session);
  if (!index) {
    gateway_.writeUpstreamError(req.ctx(), w, index.error(), "could not load the preview");
    return;
  }
  const auto frame = index->Frame(*number);
  if (!frame) {
    writeError(w, 404, "unknown frame");
    return;
  }
  std::string bytes;
  if (auto st = emby_->TrickplayBytes(req.ctx(), credentials(session), itemId, kTrickplayWidth,
                                      frame->first, frame->end - 1, bytes);
      !st) {
    gateway_.writeUpstreamError(req.ctx(), w, st.error(), "could not load the preview");
    return;
  }
  w.header().set("Content-Type", "image/jpeg");
  w.header().set("Content-Length", std::to_string(bytes.size()));
  w.header().set("Cache-Control", "private, max-age=86400");
  w.WriteHeader(200);
  const logging::Attr attrs[] = {{"source", "emby"}, {"item_id", itemId}, {"frame", *number}};
  copyImage(w, req, bytesReader(bytes), gateway_.loggerFor(req.ctx()), attrs);
}

}  // namespace halvo::api
