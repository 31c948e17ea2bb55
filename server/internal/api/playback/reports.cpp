// POST /v1/playback/{phase}: the television's play reports, passed on to Emby as the viewer,
// logged under the title being watched, and the automatic follow of a continuing show.
#include <map>
#include <optional>
#include <string>

#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "api/shows/series_match.h"
#include "api/shows/shows_area.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "playback/delivery.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// Receives the television's reports that playback has started, goes on or has stopped, and hands
// them to Emby. The handler checks phase and body, forwards the report, writes the log, clears the
// viewer's cached pages after a stop and may then start following the show. Only a stop that Emby
// did not take is answered with an error. The follow leads from the episode to its series, from
// there to Sonarr's catalogue and then to the viewer's list. Each failure on that way yields an
// empty title, so it cannot spoil the report.
struct PlaybackReport {
  std::string ItemID;
  // Milliseconds, as the television counts. Emby wants ticks, so the value is converted when it is
  // passed on.
  std::int64_t PositionMs = 0;
  // Not sent to Emby: it serves the logged runtime, the watched percentage and the decision to
  // follow.
  std::int64_t DurationMs = 0;
  bool IsPaused = false;
  std::string MediaSourceID;
  std::string PlaySessionID;
  std::string PlayMethod;
  std::string EventName;
};

// The pointer is never read; its type alone selects this overload. The binding is built on the
// first call and shared afterwards.
const json::Binding<PlaybackReport>& jsonBinding(const PlaybackReport*) {
  static const auto b = json::Binding<PlaybackReport>("api.playbackReport")
                            .field("itemId", &PlaybackReport::ItemID)
                            .field("positionMs", &PlaybackReport::PositionMs)
                            .field("durationMs", &PlaybackReport::DurationMs)
                            .field("isPaused", &PlaybackReport::IsPaused)
                            .field("mediaSourceId", &PlaybackReport::MediaSourceID)
                            .field("playSessionId", &PlaybackReport::PlaySessionID)
                            .field("playMethod", &PlaybackReport::PlayMethod)
                            .field("eventName", &PlaybackReport::EventName);
  return b;
}

// What the follow reads of the episode and of its series.
struct FollowedItem {
  // Checked on the episode only, to turn away movies and other items.
  std::string Type;
  // Read from the episode; the name, year and image tags below are used from the series.
  std::string SeriesID;
  std::string Name;
  std::optional<int> ProductionYear;
  std::map<std::string, std::string> ImageTags;
};

// One binding serves both reads. The names are Emby's and begin with capitals, unlike those of the
// television's report.
const json::Binding<FollowedItem>& jsonBinding(const FollowedItem*) {
  static const auto b = json::Binding<FollowedItem>("api.followedItem")
                            .field("Type", &FollowedItem::Type)
                            .field("SeriesId", &FollowedItem::SeriesID)
                            .field("Name", &FollowedItem::Name)
                            .field("ProductionYear", &FollowedItem::ProductionYear)
                            .field("ImageTags", &FollowedItem::ImageTags);
  return b;
}

}  // namespace

// Returns the title to announce, or nothing. An empty result does not mean that no show was added:
// a viewer who has notifications off gets the show without the announcement.
std::string PlaybackArea::autoFollowContinuingShow(const Context& ctx,
                                                   const store::Session& session,
                                                   std::string_view episodeId) {
  // Sonarr and the store can both be absent, and without either there is nothing to follow with.
  if (sonarr_ == nullptr || store_ == nullptr) return {};
  const logging::Logger log = gateway_.loggerFor(ctx);
  const emby::Credentials cred = credentials(session);

  auto episodeRaw = emby_->Item(ctx, cred, episodeId, "SeriesId");
  if (!episodeRaw) {
    log.warn("auto-follow episode lookup failed", {{"error", episodeRaw.error()}});
    return {};
  }
  FollowedItem episode;
  // An item that is not an episode ends here without a log line, since playing a movie is no
  // failure.
  if (!json::unmarshal(*episodeRaw, episode) || !platform::equalFold(episode.Type, "Episode") ||
      episode.SeriesID.empty()) {
    return {};
  }

  auto seriesRaw = emby_->Item(ctx, cred, episode.SeriesID, "ProductionYear");
  if (!seriesRaw) {
    log.warn("auto-follow series lookup failed", {{"error", seriesRaw.error()}});
    return {};
  }
  FollowedItem series;
  if (!json::unmarshal(*seriesRaw, series) || platform::trimSpace(series.Name).empty()) return {};

  auto catalogue = shows_.sonarrSeriesCatalogue(ctx);
  if (!catalogue) {
    log.warn("auto-follow Sonarr lookup failed", {{"error", catalogue.error()}});
    return {};
  }
  store::UserShow show;
  // The list holds series, so the id of the series is saved and not that of the episode being
  // watched.
  show.ItemID = episode.SeriesID;
  show.Title = series.Name;
  show.Year = series.ProductionYear;
  if (auto tag = series.ImageTags.find("Primary"); tag != series.ImageTags.end()) {
    show.ImageTag = tag->second;
  }
  const sonarr::Series* match = shows::matchSonarrSeries(*catalogue, show);
  // A show Sonarr does not know, or one that is no longer continuing, has no new episodes to wait
  // for.
  if (match == nullptr || !shows::isContinuingSonarrStatus(match->Status)) return {};

  // Inserting only when absent lets the announcement appear once: the next report for the same
  // show gets false and stops below.
  auto inserted = store_->SaveUserShowIfAbsent(gateway_.storeCall(ctx), session.EmbyUserID, show);
  if (!inserted) {
    log.warn("auto-follow save failed", {{"error", inserted.error()}});
    return {};
  }
  // Already followed (announced before, or the viewer's own choice), or the list is full.
  if (!*inserted) return {};

  auto prefs = store_->NotificationPreferences(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!prefs) {
    log.warn("auto-follow notification preferences unavailable", {{"error", prefs.error()}});
    return {};
  }
  // Checked after the save on purpose of order: the show is already on the list, and only the
  // announcement depends on these settings.
  if (!prefs->Enabled || !features_.featureEnabled(ctx, kFeatureMyShowsNotifications)) return {};

  (void)store_->UpsertNotification(
      gateway_.storeCall(ctx), session.EmbyUserID, "auto-follow:" + show.ItemID, "auto-follow",
      show.ItemID, "Added to My Shows",
      show.Title + " was added because you started watching it and it is still continuing.",
      std::nullopt);
  // The result of storing the notification is ignored above, so the title is returned even if that
  // failed.
  return show.Title;
}

void PlaybackArea::handlePlaybackReport(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::string phase(req.pathValue("phase"));
  // Checked before the body is read. The phase goes to the Emby client as it is, so nothing but
  // these three words may pass.
  if (phase != "started" && phase != "progress" && phase != "stopped") {
    return writeError(w, 404, "unknown playback phase");
  }
  PlaybackReport report;
  auto doc = readJSONBody(req);
  if (!doc || !json::decode(doc->root(), report)) {
    return writeError(w, 400, "malformed request body");
  }
  if (report.ItemID.empty()) return writeError(w, 400, "itemId is required");

  // The title was left here by the playback request, which spares a lookup in Emby for each
  // report.
  const std::string title = playbackTitles_.name(report.ItemID);
  const logging::Logger log =
      gateway_.loggerFor(ctx).with({{"title", title}, {"item", report.ItemID}});

  // The position is converted to ticks: 5,000 ms become 50,000,000.
  auto sent = emby_->ReportPlayback(ctx, credentials(session), phase, report.ItemID,
                                    report.MediaSourceID, report.PlaySessionID, report.PlayMethod,
                                    report.EventName, playback::msToTicks(report.PositionMs),
                                    report.IsPaused);
  if (!sent) {
    log.warn("playback report failed", {{"phase", phase}, {"error", sent.error()}});
    // A lost stop would leave the resume point and the watched mark wrong: the television
    // must know. A lost start or progress report is made up for by the next one.
    if (phase == "stopped") {
      // Returns before the cache is cleared and before any follow.
      return gateway_.writeUpstreamError(ctx, w, sent.error(), "could not report playback stopped");
    }
  }

  const platform::Duration position = playback::roundedSeconds(report.PositionMs);
  if (phase == "started") {
    log.info("playback started",
             {{"position", position}, {"play_method", orUnknown(report.PlayMethod)}});
  } else if (phase == "stopped") {
    log.info("playback stopped",
             {{"position", position},
              {"runtime", playback::roundedSeconds(report.DurationMs)},
              {"watched", playback::watchedPercent(report.PositionMs, report.DurationMs)}});
  } else {
    // Progress arrives again and again during playback, so it is logged at debug level to keep the
    // log readable.
    log.debug("playback progress", {{"position", position}, {"paused", report.IsPaused}});
  }

  if (phase == "stopped" && cache_ != nullptr) {
    // Resume rows and watched marks on the viewer's pages have just changed.
    if (auto st = cache_->InvalidateUser(ctx, session.EmbyUserID); !st) {
      // The stop has already reached Emby, so a cache that could not be cleared is logged and does
      // not fail the report.
      log.warn("cache invalidation failed", {{"error", st.error()}});
    }
  }

  std::string followed;
  // The test on the position comes first, so the feature is looked up only for reports that
  // qualify. A start or progress report that Emby refused can still lead to a follow.
  if (playback::shouldAutoFollowShow(phase, report.PositionMs, report.DurationMs) &&
      features_.featureEnabled(ctx, kFeatureAutomaticMyShows)) {
    followed = autoFollowContinuingShow(ctx, session, report.ItemID);
  }
  // The body is an object in either case: "{}" when there is nothing to announce, otherwise with
  // the title as its one member.
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject();
    if (!followed.empty()) jw.key("autoFollowedShowTitle").string(followed);
    jw.endObject();
  });
}

}  // namespace halvo::api
