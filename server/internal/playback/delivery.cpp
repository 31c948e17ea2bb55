/*
 * Picks the play method for a media source, turns its subtitle streams into tracks, and converts
 * episode numbers and ticks. The functions share no state and work from their arguments alone.
 * embySubtitleTracks joins the subtitle helpers: the MIME type comes first, because it decides
 * whether a track gets an address at all. Addresses are built by the caller's two callbacks, and
 * both must be set, since an empty std::function throws when called.
 */
#include "playback/delivery.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

#include "platform/core/text.h"

namespace halvo::playback {

namespace {

// 10,000 ticks of 100 nanoseconds make one millisecond.
constexpr std::int64_t kTicksPerMs = 10'000;

// The lower-cased extension after the last "." of a delivery address's path (the query and
// fragment left off); "" without one.
std::string deliveryExtension(std::string_view url) {
  std::string_view path = url;
  // An absolute address: its path starts after the authority.
  if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
    const auto slash = path.find('/', scheme + 3);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
  }
  // Cut before the last dot is looked for: "Stream.vtt?api_key=k.srt" must give "vtt", not "srt".
  path = path.substr(0, path.find_first_of("?#"));
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  return platform::toLower(path.substr(dot + 1));
}

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

}  // namespace

Delivery selectPlaybackDelivery(const emby::MediaSourceInfo& s, bool transcodeWanted) {
  // The transcoding URL alone decides here; SupportsTranscoding is not asked.
  if (transcodeWanted && !s.TranscodingURL.empty()) {
    return {std::string(kTranscode), s.TranscodingURL};
  }
  if (s.SupportsDirectPlay) return {std::string(kDirectPlay), {}};
  if (s.SupportsDirectStream && !s.DirectStreamURL.empty()) {
    return {std::string(kDirectStream), s.DirectStreamURL};
  }
  if (s.SupportsTranscoding && !s.TranscodingURL.empty()) {
    return {std::string(kTranscode), s.TranscodingURL};
  }
  // No supported method had a usable URL, so an address Emby gave anyway is tried, direct stream
  // first.
  if (!s.DirectStreamURL.empty()) return {std::string(kDirectStream), s.DirectStreamURL};
  if (!s.TranscodingURL.empty()) return {std::string(kTranscode), s.TranscodingURL};
  return {std::string(kDirectPlay), {}};
}

std::string subtitleMIME(std::string_view codec, std::string_view deliveryURL) {
  std::string c = platform::toLower(platform::trimSpace(codec));
  // Only a blank codec falls back to the address. An unknown one such as "pgssub" stays and ends
  // in "", even if the address ends in ".srt".
  if (c.empty()) c = deliveryExtension(deliveryURL);
  if (c == "srt" || c == "subrip") return "application/x-subrip";
  if (c == "vtt" || c == "webvtt") return "text/vtt";
  if (c == "ass" || c == "ssa") return "text/x-ssa";
  if (c == "dfxp" || c == "ttml") return "application/ttml+xml";
  if (c == "tx3g" || c == "mov_text") return "application/x-quicktime-tx3g";
  return {};
}

std::string subtitleExtension(std::string_view codec) {
  const std::string c = platform::toLower(platform::trimSpace(codec));
  if (c.empty()) return "vtt";
  if (c == "tx3g") return "mov_text";
  if (c == "subrip") return "srt";
  if (c == "webvtt") return "vtt";
  return c;
}

std::vector<PlayableSubtitle> embySubtitleTracks(const emby::MediaSourceInfo& source,
                                                 const SubtitleAddresses& addresses) {
  std::vector<PlayableSubtitle> tracks;
  std::unordered_set<int> taken;
  for (const emby::MediaStream& s : source.MediaStreams) {
    if (!platform::equalFold(s.Type, "Subtitle") || s.Index < 0) continue;
    // Tested after the type and index, so a skipped stream does not use up its index for a later
    // subtitle.
    if (!taken.insert(s.Index).second) continue;
    PlayableSubtitle t;
    t.ID = std::to_string(s.Index);
    t.DeliveryMethod = !s.DeliveryMethod.empty()   ? s.DeliveryMethod
                       : s.IsTextSubtitleStream ? std::string("External")
                                                : std::string("Encode");
    t.MimeType = subtitleMIME(s.Codec, s.DeliveryURL);
    if (platform::equalFold(t.DeliveryMethod, "External") && !t.MimeType.empty()) {
      t.URL = !s.DeliveryURL.empty()
                  ? addresses.deliveryURL(s.DeliveryURL)
                  : addresses.subtitleURL(source.ID, s.Index, subtitleExtension(s.Codec));
    }
    std::string_view label = platform::trimSpace(s.DisplayTitle);
    if (label.empty()) label = platform::trimSpace(s.Title);
    t.Label = std::string(label);
    t.Language = std::string(platform::trimSpace(s.Language));
    t.IsDefault = s.IsDefault;
    t.IsForced = s.IsForced;
    // Emby often leaves the flag off and says so only in the title.
    const std::string titles = platform::toLower(s.Title + " " + s.DisplayTitle);
    // The two titles were joined with a space, so a match cannot arise across their border, as
    // from "s" and "dh".
    t.IsHearingImpaired =
        s.IsHearingImpaired || contains(titles, "sdh") || contains(titles, "hearing");
    t.Codec = s.Codec;
    tracks.push_back(std::move(t));
  }
  return tracks;
}

std::string episodeCode(std::string_view type, std::int64_t season, std::int64_t episode) {
  if (!platform::equalFold(type, "Episode") || season < 0 || episode <= 0) return {};
  // Two digits are a minimum, not a limit: season 12, episode 105 gives "S12E105".
  return fmt::format("S{:02}E{:02}", season, episode);
}

// The division drops the remainder: 19,999 ticks are 1 ms.
std::int64_t ticksToMs(std::int64_t ticks) { return ticks <= 0 ? 0 : ticks / kTicksPerMs; }

std::int64_t msToTicks(std::int64_t ms) {
  if (ms <= 0) return 0;
  // Compared before multiplying, because signed overflow is undefined. 922,337,203,685,477 ms is
  // the largest value that still fits.
  if (ms > std::numeric_limits<std::int64_t>::max() / kTicksPerMs) {
    return std::numeric_limits<std::int64_t>::max();
  }
  return ms * kTicksPerMs;
}

}  // namespace halvo::playback
