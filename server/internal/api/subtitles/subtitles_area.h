// Subtitles beyond what Emby has: search at Bazarr and OpenSubtitles, downloading a picked
// subtitle (stored by the gateway or handed to Bazarr), repairing a track's timing against a
// reference, serving a stored file to the player, and the operator's subtitle settings. What the
// playback answer says of subtitles is SubtitleOptions (subtitle_options.h), which this area owns.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/gateway.h"
#include "api/playback/playback.h"
#include "api/subtitles/admin_settings.h"
#include "api/subtitles/candidates.h"
#include "api/subtitles/fix.h"
#include "api/subtitles/providers.h"
#include "bazarr/client.h"
#include "playback/subtitles.h"
#include "subsync/subtitles.h"

namespace halvo::emby {
struct Credentials;
}
namespace halvo::opensubtitles {
class Client;
}

namespace halvo::api {

// The most of a request's body each route reads (RouteBody): its handler reads through it.
// The subtitle services' settings.
inline constexpr std::uint64_t kSubtitleSettingsBodyLimit = 16384;
// A subtitle download's choice.
inline constexpr std::uint64_t kDownloadBodyLimit = 65536;
// A re-timing request.
inline constexpr std::uint64_t kFixBodyLimit = 2048;

class RouteTable;
class FeatureSwitches;
class PlaybackArea;
class PrefsArea;
class SubtitleOptions;

class SubtitlesArea {
 public:
  SubtitlesArea(Gateway& gateway, const FeatureSwitches& features, emby::Client* emby,
                store::Store* store, cache::Cache* cache, bazarr::Client* bazarr,
                SubtitleOptions& options, PlaybackArea& playback, const PrefsArea& prefs);
  SubtitlesArea(const SubtitlesArea&) = delete;
  SubtitlesArea& operator=(const SubtitlesArea&) = delete;

  // Registers the routes of the handlers below.
  void routes(RouteTable& r);

  // --- subtitle providers, search, download and repair (subtitles/) ---------------------------
  //
  // Every Emby call here is made as the viewer, so Emby's permissions apply. bazarrMu_ is held
  // across a Bazarr catalogue fetch (one at a time in the process); openSubtitlesMu_ only while
  // comparing credentials and building a client, never across a call. The two are never held
  // together.

  // The OpenSubtitles client for the stored credentials (subtitles/providers.cpp): null while
  // OpenSubtitles is off or has no key; the held one while the credentials' fingerprint is
  // unchanged, else a new one in its place (calls using the old one finish with it).
  std::shared_ptr<opensubtitles::Client> openSubtitlesClient(const Context& ctx);
  // What the item is for the active services: a Bazarr film or episode (a failure there is a
  // DEBUG "no bazarr target") and an OpenSubtitles query. Emby's failure unchanged; "unreadable
  // item from emby: <cause>"; "subtitles cannot be fetched for a \"<type>\"" for anything but a
  // film or an episode; "no subtitle provider can identify \"<name>\"" when neither service can.
  Result<SubtitleTarget> resolveSubtitleTarget(const Context& ctx, const emby::Credentials& cred,
                                               std::string_view itemId, SubtitleSources sources);
  // The item's Bazarr film or episode: Emby's or Bazarr's failure, or "no bazarr series for
  // \"<name>\"", "no bazarr episode for \"<name>\" S01E02", "no bazarr movie for \"<name>\"".
  Result<BazarrTarget> resolveBazarrTarget(const Context& ctx, const emby::Credentials& cred,
                                           std::string_view itemId);
  // The production year of an episode's series; 0 when anything fails.
  std::int64_t seriesYear(const Context& ctx, const emby::Credentials& cred,
                          std::string_view episodeJSON);
  // The item's Emby "ProviderIds"; nothing when Emby fails.
  std::optional<std::map<std::string, std::string>> itemProviderIDs(const Context& ctx,
                                                                    const emby::Credentials& cred,
                                                                    std::string_view itemId);
  // The subtitles Bazarr offers for the film or episode.
  Result<std::vector<bazarr::Subtitle>> searchBazarr(const Context& ctx,
                                                     const BazarrTarget& target);
  // Bazarr's catalogues, cached under "bazarr:movies", "bazarr:series" and
  // "bazarr:episodes:<series id>" for HALVO_BAZARR_TTL; a failed Redis write is a WARN "bazarr
  // cache write failed"; Bazarr's failure is returned and nothing cached.
  Result<std::vector<bazarr::Movie>> bazarrMovies(const Context& ctx);
  Result<std::vector<bazarr::Series>> bazarrSeries(const Context& ctx);
  Result<std::vector<bazarr::Episode>> bazarrEpisodes(const Context& ctx, std::int64_t seriesId);

  // GET /v1/items/{id}/subtitles/search (subtitles/search.cpp): both services asked at once,
  // the offers ranked and cut to twelve; a service's failure is logged, never an error status.
  void handleSubtitleSearch(ResponseWriter& w, Request& req, store::Session session);
  // One search task per active service that can identify the target, on the request's context;
  // their offers in order of arrival, and their failures.
  ProviderSubtitles providerSubtitles(const Context& ctx, SubtitleSources sources,
                                      const SubtitleTarget& target, std::string_view language);

  // POST /v1/items/{id}/subtitles/download (subtitles/download.cpp): the picked subtitle fetched
  // and the tracks listed again; after a Bazarr download Emby is asked to refresh the item and
  // the listing waits kEmbyRefreshWait (a viewer leaving meanwhile gets no answer).
  void handleSubtitleDownload(ResponseWriter& w, Request& req, store::Session session);
  static constexpr auto kEmbyRefreshWait = std::chrono::milliseconds(1500);
  // By the candidate's source: "" or "bazarr", "opensubtitles", else "unknown subtitle source
  // \"<source>\"".
  Result<FetchedSubtitle> fetchSubtitle(const Context& ctx, const emby::Credentials& cred,
                                        std::string_view itemId, const SubtitleTarget& target,
                                        const SubtitleCandidate& candidate);
  Result<FetchedSubtitle> fetchFromBazarr(const Context& ctx, const emby::Credentials& cred,
                                          std::string_view itemId, const SubtitleTarget& target,
                                          const SubtitleCandidate& candidate);
  // Downloads the file and stores it as "gw:<item>:<language>:<variant>" (a second download of
  // the same item, language and variant replaces the first).
  Result<FetchedSubtitle> fetchFromOpenSubtitles(const Context& ctx, std::string_view itemId,
                                                 const SubtitleCandidate& candidate);

  // POST /v1/items/{id}/subtitles/fix (subtitles/fix.cpp): a refusal of the alignment is a 200
  // with its sentence; 503 without a store.
  void handleSubtitleFix(ResponseWriter& w, Request& req, store::Session session);
  // Reads and parses the target, picks a reference, aligns, and stores a corrected copy when
  // the result is a correction. The reference choice's refusals are ErrNoAlignment too.
  Result<SubtitleFixOutcome> fixSubtitleTiming(
      const Context& ctx, const emby::Credentials& cred, std::string_view itemId,
      std::string_view mediaSourceId, const playback::PlayableSubtitle& target,
      const std::vector<playback::PlayableSubtitle>& tracks);
  // The first reference candidate that reads and parses to at least 20 cues.
  struct ReferenceSubtitle {
    std::vector<subsync::Cue> cues;
    playback::PlayableSubtitle track;
  };
  Result<ReferenceSubtitle> referenceTrack(const Context& ctx, const emby::Credentials& cred,
                                           std::string_view itemId, std::string_view mediaSourceId,
                                           const playback::PlayableSubtitle& target,
                                           const std::vector<playback::PlayableSubtitle>& tracks);
  // A track's file: a stored one from the store, else Emby's stream of that index as SubRip
  // ("subtitle id \"<id>\" is not an Emby stream index" for anything else).
  Result<std::string> subtitleContent(const Context& ctx, const emby::Credentials& cred,
                                      std::string_view itemId, std::string_view mediaSourceId,
                                      const playback::PlayableSubtitle& track);

  // The admin view of the subtitle settings (subtitles/admin_settings.cpp); also the admin
  // status answer's "subtitles". A failed statistics read is a WARN "downloaded subtitle stats
  // failed" with nothing stored shown.
  SubtitleAdminSettings subtitleAdminSettings(const Context& ctx);
  // POST /admin/api/subtitle-settings: "clear-stored" removes every stored subtitle; anything
  // else saves the switches and credentials. Answers the view afresh.
  void handleAdminSubtitleSettings(ResponseWriter& w, Request& req);
  // POST /admin/api/subtitle-test: {"results": [...]}, Bazarr first, each configured provider
  // pinged; always 200.
  void handleAdminSubtitleTest(ResponseWriter& w, Request& req);

  // GET /v1/subtitles/{file} (subtitles/stored.cpp): a stored subtitle file by its id, with its
  // format's MIME type; 404 "unknown subtitle" for anything else, and for a viewer Emby does
  // not let see the file's item.
  void handleStoredSubtitle(ResponseWriter& w, Request& req, store::Session session);

 private:
  Gateway& gateway_;
  const config::Config& cfg_;
  const FeatureSwitches& features_;
  emby::Client* emby_;
  store::Store* store_;
  cache::Cache* cache_;
  bazarr::Client* bazarr_;
  SubtitleOptions& subtitleOptions_;
  PlaybackArea& playback_;
  const PrefsArea& prefs_;
  // Subtitle providers (subtitles/providers.cpp).
  std::mutex bazarrMu_;
  std::mutex openSubtitlesMu_;  // guards the next two
  std::shared_ptr<opensubtitles::Client> openSubtitles_;
  std::string openSubtitlesKey_;  // the fingerprint of its credentials
};

}  // namespace halvo::api
