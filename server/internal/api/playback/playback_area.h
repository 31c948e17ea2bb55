// Preparing a title for the television and following it while it plays: the playback answer
// (play method, address, subtitle tracks with the one to switch on, pre-roll, the playback
// switches), the next episode, the playback reports (with the show followed past half an
// episode), trickplay previews, intro and credits markers, and trailers. Every Emby call is
// made as the viewer. The subtitles area resolves an item's tracks through this area.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/features.h"
#include "api/gateway.h"
#include "api/playback/markers.h"
#include "api/playback/playback.h"
#include "api/playback/trailers.h"
#include "emby/access.h"
#include "emby/playback.h"
#include "playback/reports.h"
#include "playback/subtitles.h"
#include "trickplay/bif.h"
#include "trickplay/jpeg.h"

namespace halvo::emby {
struct Credentials;
}

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// A report is a handful of members; anything longer is not one.
inline constexpr std::uint64_t kPlaybackReportLimit = 4096;
// The most of a resolve or report body that is read.
inline constexpr std::uint64_t kTrailerBodyLimit = 8192;

class RouteTable;
class FeatureSwitches;
class PrefsArea;
class SubtitleOptions;
class ShowsArea;

class PlaybackArea {
 public:
  PlaybackArea(Gateway& gateway, const FeatureSwitches& features, emby::Client* emby,
               store::Store* store, cache::Cache* cache, sonarr::Client* sonarr, ShowsArea& shows,
               SubtitleOptions& subtitleOptions, const PrefsArea& prefs);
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

  // Whether the viewer may see the item, for answers served from a cache every viewer shares
  // or from the store: Ok when Emby shows it to them; Emby's own 404 answer (an APIError, which
  // writeUpstreamError turns into 404 "not found on the emby server") when Emby hides it or
  // knows no such item; any other failure as it came. One item read as the viewer, kept per
  // viewer and item for a minute (emby::ItemAccess). Without an Emby client nobody may.
  Status viewerMaySee(const Context& ctx, const store::Session& session,
                      std::string_view itemId) const;

  // --- trickplay previews, intro and credits markers, trailers --------------------------------
  // (playback/trickplay.cpp, playback/intro.cpp, playback/trailers.cpp)

  // GET /v1/items/{id}/trickplay: frame count, interval and frame size of the item's previews,
  // {"available":false} when there are none or the feature "trickplay" is off.
  void handleTrickplay(ResponseWriter& w, Request& req, store::Session session);
  // GET /v1/items/{id}/trickplay/{frame}[.jpg]: one preview frame as a JPEG cut out of Emby's
  // BIF file by byte range; 404 "unknown frame" for a frame the index does not hold.
  void handleTrickplayFrame(ResponseWriter& w, Request& req, store::Session session);
  // The item's BIF index, once the viewer may see the item (viewerMaySee): decoded already in
  // this process (kept 10 minutes), else from Redis ("tp:v1:320:{id}") when it reads, else read
  // from Emby as the viewer, measured and stored (24 h; 1 h when it has no frames). Emby's
  // failure or a file that is not a BIF is returned and nothing is stored.
  Result<std::shared_ptr<const trickplay::Index>> trickplayIndex(
      const Context& ctx, std::string_view itemId, const store::Session& session) const;
  // Width and height of frame 0 from its JPEG header; zeros when that cannot be had.
  trickplay::ImageSize trickplayFrameSize(const Context& ctx, std::string_view itemId,
                                          const trickplay::Index& index,
                                          const emby::Credentials& cred) const;

  // GET /v1/items/{id}/intro: the intro segment and the credits start, each half masked by its
  // feature; every failure is the empty answer.
  void handleIntro(ResponseWriter& w, Request& req, store::Session session);
  // The item's markers, once the viewer may see the item (viewerMaySee): from Redis
  // ("intro:v2:{id}", unmasked) when it reads, else from the chapters Emby lists, stored for
  // 24 h (1 h when nothing was found). Emby's failure is returned and nothing is stored.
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
  const PrefsArea& prefs_;
  playback::PlaybackTitles playbackTitles_;
  std::unique_ptr<emby::ItemAccess> itemAccess_;  // null without an Emby client
  // Decoded preview indexes, so a television scrubbing through frames costs no decoding.
  mutable trickplay::IndexCache trickplayIndexes_;
};

}  // namespace halvo::api
