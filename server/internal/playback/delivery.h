// How a title reaches the television once Emby has answered its PlaybackInfo request: the play
// method and the address Emby gave for it, the subtitle tracks of the media source with their
// MIME types and sidecar addresses, and the numbers of the playback answer (episode code,
// milliseconds from Emby's ticks).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "emby/playback.h"
#include "playback/subtitles.h"

namespace halvo::playback {

inline constexpr std::string_view kDirectPlay = "DirectPlay";
inline constexpr std::string_view kDirectStream = "DirectStream";
inline constexpr std::string_view kTranscode = "Transcode";

// A play method and the path or URL Emby gave for it (empty for direct play: the television
// then plays the static stream address).
struct Delivery {
  std::string Method;
  std::string Path;
};

// The first rule that applies: a wanted transcode with a transcoding URL; direct play when
// supported; direct stream when supported with its URL; transcoding when supported with its
// URL; any direct stream URL; any transcoding URL; else direct play.
Delivery selectPlaybackDelivery(const emby::MediaSourceInfo& source, bool transcodeWanted);

// The MIME type of a subtitle codec (trimmed, case ignored), or, when the codec is blank, of
// the extension of the delivery address's path: srt/subrip, vtt/webvtt, ass/ssa, dfxp/ttml,
// tx3g/mov_text. Anything else has none ("").
std::string subtitleMIME(std::string_view codec, std::string_view deliveryURL);

// The file extension Emby converts a subtitle stream to for a sidecar: tx3g as "mov_text",
// subrip as "srt", webvtt as "vtt", any other codec lower-cased, a blank one "vtt".
std::string subtitleExtension(std::string_view codec);

// The Emby client's address rules, handed in so that the track list stays pure.
struct SubtitleAddresses {
  // An absolute URL for a delivery path Emby gave (DeliveryURL of the client).
  std::function<std::string(std::string_view delivery)> deliveryURL;
  // Emby's sidecar address of a stream (SubtitleURL of the client).
  std::function<std::string(std::string_view mediaSourceId, int index, std::string_view ext)>
      subtitleURL;
};

// The subtitle tracks of one media source, in stream order: every "Subtitle" stream (any case)
// with an index of 0 or more, the first of a repeated index only. Delivery method: Emby's,
// else "External" for a text stream, else "Encode". Only an "External" track with a MIME type
// gets a URL (Emby's delivery address made absolute, else the sidecar address). A title or
// display title naming "sdh" or "hearing" marks the track for the hearing impaired.
std::vector<PlayableSubtitle> embySubtitleTracks(const emby::MediaSourceInfo& source,
                                                 const SubtitleAddresses& addresses);

// "S%02dE%02d" for an "Episode" (any case) with a season of 0 or more and an episode above 0;
// "" otherwise.
std::string episodeCode(std::string_view type, std::int64_t season, std::int64_t episode);

// Emby's 100-nanosecond ticks as milliseconds, negative counted as 0.
std::int64_t ticksToMs(std::int64_t ticks);
// Milliseconds as ticks, negative counted as 0, saturating instead of overflowing.
std::int64_t msToTicks(std::int64_t ms);

}  // namespace halvo::playback
