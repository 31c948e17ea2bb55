// Preparing a title for the television and following it while it plays: the playback answer
// (play method, address, subtitle tracks with the one to switch on, pre-roll, the playback
// switches), the next episode, the playback reports (with the show followed past half an
// episode), trickplay previews, intro and credits markers, and trailers. Every Emby call is
// made as the viewer. The subtitles area resolves an item's tracks through this area.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/features.h"
#include "api/gateway.h"
#include "api/playback/markers.h"
#include "api/playback/playback.h"
#include "api/playback/trailers.h"
#include "emby/playback.h"
#include "playback/reports.h"
#include "playback/subtitles.h"
#include "trickplay/bif.h"
#include "trickplay/jpeg.h"

namespace halvo::emby {
struct Credentials;
}

namespace halvo::api {

class RouteTable;
class FeatureSwitches;
class SubtitleOptions;
class ShowsArea;

class PlaybackArea {
 public:
  PlaybackArea(Gateway& gateway, const FeatureSwitches& features, emby::Client* emby,
               store::Store* store, cache::Cache* cache, sonarr::Client* sonarr, ShowsArea& shows,
               SubtitleOptions& subtitleOptions);
  PlaybackArea(const PlaybackArea&) = delete;
  PlaybackArea& operator=(const PlaybackArea&) = delete;

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- playback (playback/) ------------------------------------------------------------------
  //
  // Preparing a title for the television and the reports while it plays; every Emby call is
  // made as the viewer.

  // GET /v1/items/{id}/playback (playback/playback.cpp): play method, address, subtitle tracks
  // with the one to switch on, pre-roll and the playback switches; a series plays its Next Up
  // or first episode.
  void handlePlayback(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/items/{id}/next (playback/next.cpp): the episode after this one, resolved the same
  // way, with its Emby item.
  void handleNextEpisode(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/playback/{phase} (playback/reports.cpp): "started", "progress" or "stopped"
  // forwarded to Emby; "stopped" clears the viewer's pages; past half an episode of a show
  // Sonarr calls continuing, the show is followed.
  void handlePlaybackReport(ResponseWriter& w, Request& req, store::Session session);

  // The session's capabilities, HEVC left out while "hevc_direct_play" is off.
  emby::PlaybackCapabilities effectivePlaybackCapabilities(const Context& ctx,
                                                           const store::Session& session) const;
  // One PlaybackInfo call for `itemId`: its first media source's subtitle tracks merged with
  // the stored ones, the play method and address (a transcode when forced or when a subtitle
  // is to be burnt in). Never fails: when Emby fails (WARN "could not load subtitle metadata")
  // or offers no media source, no tracks, the item id as media source, "DirectPlay" and no
  // address.
  PlaybackResolution playbackSubtitles(const Context& ctx, const emby::Credentials& cred,
                                       std::string_view itemId, std::int64_t startTicks,
                                       std::optional<int> subtitleIndex, bool forceTranscode,
                                       const emby::PlaybackCapabilities& caps) const;
  // The Emby client is there and the feature is on.
  bool trickplayEnabled(const Context& ctx) const;
  bool skipIntroEnabled(const Context& ctx) const;
  bool endCreditsEnabled(const Context& ctx) const;
  // Titles of the items lately resolved for playback, for the report logs.
  playback::PlaybackTitles& playbackTitles() { return playbackTitles_; }

  // --- owned by the viewer preferences, not built yet (playback/seams.cpp) ---------------------

  // The viewer's subtitle preference. Until viewer preferences exist: the preference
  // catalogue's defaults, subtitles on in no particular language ("auto").
  SubtitlePreference subtitlePreferenceFor(const Context& ctx, const store::Session& session) const;
  // --- trickplay previews, intro and credits markers, trailers --------------------------------
  // (playback/trickplay.cpp, playback/intro.cpp, playback/trailers.cpp)

  // GET /v1/items/{id}/trickplay: frame count, interval and frame size of the item's previews,
  // {"available":false} when there are none or the feature "trickplay" is off.
  void handleTrickplay(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/items/{id}/trickplay/{frame}[.jpg]: one preview frame as a JPEG cut out of Emby's
  // BIF file by byte range; 404 "unknown frame" for a frame the index does not hold.
  void handleTrickplayFrame(ResponseWriter& w, Request& req, store::Session session);
  // The item's BIF index: from Redis ("tp:v1:320:{id}") when it reads, else read from Emby as
  // the viewer, measured and stored (24 h; 1 h when it has no frames). Emby's failure or a file
  // that is not a BIF is returned and nothing is stored.
  Result<trickplay::Index> trickplayIndex(const Context& ctx, std::string_view itemId,
                                          const store::Session& session) const;
  // Width and height of frame 0 from its JPEG header; zeros when that cannot be had.
  trickplay::ImageSize trickplayFrameSize(const Context& ctx, std::string_view itemId,
                                          const trickplay::Index& index,
                                          const emby::Credentials& cred) const;

  // GET /v1/items/{id}/intro: the intro segment and the credits start, each half masked by its
  // feature; every failure is the empty answer.
  void handleIntro(ResponseWriter& w, Request& req, store::Session session);
  // The item's markers: from Redis ("intro:v2:{id}", unmasked) when it reads, else from the
  // chapters Emby lists, stored for 24 h (1 h when nothing was found). Emby's failure is
  // returned and nothing is stored.
  Result<ChapterMarkers> markersFor(const Context& ctx, std::string_view itemId,
                                    const store::Session& session) const;

  // GET /v1/items/{id}/trailers: whether the title has trailers and from which providers.
  void handleTrailers(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/items/{id}/trailers/resolve: the best candidate not excluded that can be played.
  void handleResolveTrailer(ResponseWriter& w, Request& req, store::Session session);
  // POST /v1/items/{id}/trailers/report: logs how a trailer playback went; "started" makes the
  // candidate the first offered for 30 minutes. 204.
  void handleTrailerReport(ResponseWriter& w, Request& req, store::Session session);
  // The viewer's manifest of the title: cached under the viewer's keys for ItemTTL, else built
  // from Emby's local trailers and remote links, fetched side by side. A manifest missing one
  // source is served but not cached; both failing is an error.
  Result<TrailerManifest> trailerManifest(const Context& ctx, const store::Session& session,
                                          std::string_view itemId) const;
  // The manifest's candidates with the one that last started first.
  std::vector<TrailerCandidate> preferredTrailerCandidates(const Context& ctx,
                                                           const store::Session& session,
                                                           const TrailerManifest& manifest) const;
  // Remembers the candidate that started for 30 minutes (failures ignored).
  void rememberTrailerCandidate(const Context& ctx, std::string_view itemId,
                                std::string_view candidateId, const store::Session& session) const;
  // What to play for a local trailer: Emby's negotiated address, else its static stream.
  Result<TrailerPlayback> resolveLocalTrailer(const Context& ctx, const store::Session& session,
                                              const TrailerManifest& manifest,
                                              const TrailerCandidate& candidate) const;

 private:
  // Playback helpers (playback/).
  emby::PlaybackCapabilities effectivePlaybackCapabilities(const ServerFeatures& features,
                                                           const store::Session& session) const;
  // The series' Next Up episode, else its first; nullopt when it has none. Emby's failure of
  // the episode list (not of Next Up) is returned.
  Result<std::optional<std::string>> firstPlayableEpisode(const Context& ctx,
                                                          const emby::Credentials& cred,
                                                          std::string_view seriesId) const;
  // Follows the show of an episode the viewer is half way through when Sonarr says it
  // continues, and files the notification; the show's name when both happened, else "".
  // Never fails the report: each failure is a WARN line.
  std::string autoFollowContinuingShow(const Context& ctx, const store::Session& session,
                                       std::string_view episodeId);

  Gateway& gateway_;
  const config::Config& cfg_;
  const FeatureSwitches& features_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  sonarr::Client* sonarr_;
  ShowsArea& shows_;
  SubtitleOptions& subtitleOptions_;
  playback::PlaybackTitles playbackTitles_;
};

}  // namespace halvo::api
