// What the gateway can offer for an item's subtitles without fetching any: its stored subtitle
// files as tracks, whether a timing repair is possible, and which subtitle services a request
// may use under the feature switch and the stored subtitle policy. Owned by the subtitles area;
// playback takes it to fill in the playback answer, so neither area needs the other's state.
#pragma once

#include <string_view>
#include <vector>

#include "api/gateway.h"
#include "api/playback/playback.h"
#include "playback/subtitles.h"
#include "store/service_documents.h"
#include "store/settings.h"

namespace halvo::api {

class FeatureSwitches;
struct ServerFeatures;

class SubtitleOptions {
 public:
  SubtitleOptions(Gateway& gateway, const FeatureSwitches& features, store::Store* store,
                  bazarr::Client* bazarr);

  // The item's stored files as tracks (none without a store, or when the store fails: WARN
  // "stored subtitles unavailable").
  std::vector<playback::PlayableSubtitle> storedSubtitlesFor(const Context& ctx,
                                                             std::string_view itemId) const;
  // A timing repair is possible: a store, and a track with a reference to time against.
  bool subtitleFixAvailable(const std::vector<playback::PlayableSubtitle>& tracks) const;
  // The stored subtitle policy; the defaults without a store or when it cannot be read (WARN
  // "subtitle policy unavailable; using defaults"). Never logged: it holds credentials.
  store::SubtitlePolicy subtitlePolicy(const Context& ctx) const;
  // The subtitle services this request may use (subtitles/sources.cpp): none while
  // "subtitle_download" is off; Bazarr with a client and the policy's switch; OpenSubtitles
  // with the switch and a key.
  SubtitleSources subtitleSources(const Context& ctx) const;
  SubtitleSources subtitleSources(const Context& ctx, const ServerFeatures& features) const;
  bool subtitleDownloadAvailable(const Context& ctx) const { return subtitleSources(ctx).any(); }

 private:
  Gateway& gateway_;
  const FeatureSwitches& features_;
  store::Store* store_;
  bazarr::Client* bazarr_;
};

}  // namespace halvo::api
