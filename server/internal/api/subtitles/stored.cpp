// Subtitle files the gateway stores itself: an item's files as tracks, whether a timing repair
// is possible, and GET /v1/subtitles/{file}, which serves one file to the player.
#include "playback/stored.h"

#include "api/respond.h"
#include "api/subtitles/stored_paths.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"
#include "platform/core/text.h"
#include "store/store.h"

namespace halvo::api {

namespace {

// A day: a stored file never changes under its id unless it is stored anew.
constexpr std::string_view kStoredSubtitleCacheControl = "private, max-age=86400";

}  // namespace

std::vector<playback::PlayableSubtitle> SubtitleOptions::storedSubtitlesFor(
    const Context& ctx, std::string_view itemId) const {
  if (store_ == nullptr) return {};
  auto rows = store_->DownloadedSubtitlesFor(gateway_.storeCall(ctx), itemId);
  if (!rows) {
    gateway_.loggerFor(ctx).warn("stored subtitles unavailable",
                                 {{"item", itemId}, {"error", rows.error()}});
    return {};
  }
  std::vector<playback::PlayableSubtitle> tracks;
  tracks.reserve(rows->size());
  for (const store::DownloadedSubtitle& s : *rows) {
    tracks.push_back({.ID = s.ID,
                      .URL = storedSubtitlePath(s.ID, s.Format),
                      .MimeType = playback::storedSubtitleMIME(s.Format),
                      .Language = s.Language,
                      .Label = s.Label,
                      .IsDefault = false,
                      .IsForced = s.Forced,
                      .IsHearingImpaired = s.HearingImpaired,
                      .DeliveryMethod = "External",
                      .Codec = s.Format});
  }
  return tracks;
}

bool SubtitleOptions::subtitleFixAvailable(
    const std::vector<playback::PlayableSubtitle>& tracks) const {
  return store_ != nullptr && playback::anyRepairReference(tracks);
}

void SubtitlesArea::handleStoredSubtitle(ResponseWriter& w, Request& req, store::Session) {
  // The name as sent: the router has already decoded its copy once.
  std::string_view raw = req.rawPath();
  raw = raw.empty() ? req.pathValue("file") : raw.substr(raw.rfind('/') + 1);
  const auto id = storedSubtitleIDFromFileName(raw);
  if (!id || store_ == nullptr) return writeError(w, 404, "unknown subtitle");
  // Not found and a failing store alike: the player can do nothing else with either.
  auto file = store_->DownloadedSubtitle(gateway_.storeCall(req.ctx()), *id);
  if (!file) return writeError(w, 404, "unknown subtitle");
  w.header().set("Content-Type", playback::storedSubtitleMIME(file->Format));
  w.header().set("Content-Length", std::to_string(file->Content.size()));
  w.header().set("Cache-Control", std::string(kStoredSubtitleCacheControl));
  w.WriteHeader(200);
  (void)w.write(file->Content);
}

}  // namespace halvo::api
