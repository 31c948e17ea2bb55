// GET /v1/items/{id}/playback and what the other playback answers share with it: the
// capabilities with the HEVC switch, one PlaybackInfo call resolved into tracks and an
// address, the episode a series plays, and the playback feature switches.
#include "api/playback/playback.h"

#include <limits>

#include "api/features.h"
#include "api/playback/playback_area.h"
#include "api/prefs/prefs_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/sessions.h"
#include "api/subtitles/subtitle_options.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "playback/capabilities.h"
#include "playback/delivery.h"
#include "playback/stored.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::http::Values;

namespace {

// The start position a hint names: resumePositionMs, 0 when it does not read or is negative.
std::int64_t hintedResumeTicks(const Request& req) {
  // An absent or unreadable value starts at 0. Emby counts in ticks of 100 ns, so 90000 ms is
  // 900000000 ticks.
  auto resume = platform::parseInt64(req.query().get("resumePositionMs"));
  return playback::msToTicks(resume ? *resume : 0);
}

// Asked of both Next Up and the episode list, so the answer has the same details whichever one
// supplies the episode.
constexpr std::string_view kEpisodeFields =
    "Overview,RunTimeTicks,SeriesName,ParentIndexNumber,IndexNumber";

// The title of a played episode of a series: "<series> – <episode>" (an en dash), or whichever
// of the two is known; never a dash beside nothing.
std::string seriesEpisodeTitle(std::string seriesTitle, std::string_view episodeName) {
  // "Show" with no episode name gives "Show", no series with "Pilot" gives "Pilot", and two empty
  // names give an empty title.
  if (episodeName.empty()) return seriesTitle;
  if (seriesTitle.empty()) return std::string(episodeName);
  return seriesTitle + " \u2013 " + std::string(episodeName);
}

// The item summary the query describes when it names a type ("Movie", "Episode", "Series",
// any case): no Emby call is needed then.
std::optional<emby::Summary> playbackHint(const Request& req, std::string_view id) {
  const std::string_view type = platform::trimSpace(req.query().get("type"));
  std::string_view canonical;
  // The fixed spelling replaces the caller's, so " series " is stored as "Series". A type outside
  // these three leaves canonical empty, and the item is then loaded from Emby.
  for (std::string_view t : {"Movie", "Episode", "Series"}) {
    if (platform::equalFold(type, t)) canonical = t;
  }
  if (canonical.empty()) return std::nullopt;
  // Only id, name, type and position are filled. Runtime, overview, series name and episode
  // numbers keep their defaults, so a hinted movie or episode is answered without them.
  emby::Summary s;
  s.ID = std::string(id);
  // May end up empty; the caller checks for that and loads the item instead.
  s.Name = std::string(platform::trimSpace(req.query().get("title")));
  s.Type = std::string(canonical);
  s.UserData.PlaybackPositionTicks = hintedResumeTicks(req);
  return s;
}

// The subtitle stream to burn in: a decimal index of 0 or more that Emby's int can hold.
std::optional<int> subtitleIndexParam(const Request& req) {
  auto n = platform::parseInt64(platform::trimSpace(req.query().get("subtitleIndex")));
  // The upper bound is tested before the cast, so with a 32-bit int 2147483648 is refused, not
  // narrowed to another index. "-1", "abc" and an absent value also mean that no subtitle is burnt
  // in.
  if (!n || *n < 0 || *n > std::numeric_limits<int>::max()) return std::nullopt;
  return static_cast<int>(*n);
}

}  // namespace

// Keeps references and plain pointers to what it is given and owns none of it, so those objects
// must outlive the area. itemAccess_ exists only with an Emby client, which lets viewerMaySee test
// that pointer alone.
PlaybackArea::PlaybackArea(Gateway& gateway, const FeatureSwitches& features, emby::Client* emby,
                           store::Store* store, cache::Cache* cache, sonarr::Client* sonarr,
                           ShowsArea& shows, SubtitleOptions& subtitleOptions,
                           const PrefsArea& prefs)
    : gateway_(gateway),
      cfg_(gateway.cfg()),
      features_(features),
      emby_(emby),
      store_(store),
      cache_(cache),
      sonarr_(sonarr),
      shows_(shows),
      subtitleOptions_(subtitleOptions),
      prefs_(prefs),
      itemAccess_(emby != nullptr ? std::make_unique<emby::ItemAccess>(*emby) : nullptr) {}

Status PlaybackArea::viewerMaySee(const Context& ctx, const store::Session& session,
                                  std::string_view itemId) const {
  if (itemAccess_ == nullptr) return platform::Fail("no emby server");
  // Two outcomes must stay apart: an error means Emby could not be asked, while a false value
  // means it answered that the viewer does not see the item.
  auto visible = itemAccess_->visible(ctx, credentials(session), itemId);
  if (!visible) return platform::Fail(visible.error());
  // Hidden or unknown alike: told as Emby tells it for the item itself.
  if (!*visible) return platform::Fail(Error::make<emby::APIError>(404, "Item not found", ""));
  return platform::Ok();
}

// The names in braces must match what the handlers pass to pathValue. The three POST routes also
// state how much of the body may be read.
void PlaybackArea::routes(RouteTable& r) {
  using P = PlaybackArea;
  r.device("GET /v1/items/{id}/playback", *this, &P::handlePlayback);
  r.device("GET /v1/items/{id}/next", *this, &P::handleNextEpisode);
  r.device("POST /v1/playback/{phase}", *this, &P::handlePlaybackReport,
           RouteBody::upTo(kPlaybackReportLimit));
  r.device("GET /v1/items/{id}/trailers", *this, &P::handleTrailers);
  r.device("POST /v1/items/{id}/trailers/resolve", *this, &P::handleResolveTrailer,
           RouteBody::upTo(kTrailerBodyLimit));
  r.device("POST /v1/items/{id}/trailers/report", *this, &P::handleTrailerReport,
           RouteBody::upTo(kTrailerBodyLimit));
  r.device("GET /v1/items/{id}/intro", *this, &P::handleIntro);
  r.device("GET /v1/items/{id}/trickplay", *this, &P::handleTrickplay);
  r.device("GET /v1/items/{id}/trickplay/{frame}", *this, &P::handleTrickplayFrame);
}

// For handlers that already hold the feature switches, so the policy is not read a second time.
// The switch can only take HEVC away; it does not add it to a session that did not report it.
emby::PlaybackCapabilities PlaybackArea::effectivePlaybackCapabilities(
    const ServerFeatures& features, const store::Session& session) const {
  emby::PlaybackCapabilities caps = playback::sessionPlaybackCapabilities(session.ClientCapabilities);
  if (!features.enabled(kFeatureHEVCDirectPlay)) caps = playback::withoutHEVC(std::move(caps));
  return caps;
}

// For callers without the switches at hand: reads the policy, then applies the same rule.
emby::PlaybackCapabilities PlaybackArea::effectivePlaybackCapabilities(
    const Context& ctx, const store::Session& session) const {
  return effectivePlaybackCapabilities(features_.serverFeatures(ctx), session);
}

// The client is tested first in these three checks, so without one the feature policy is not read
// at all.
bool PlaybackArea::trickplayEnabled(const Context& ctx) const {
  return emby_ != nullptr && features_.featureEnabled(ctx, kFeatureTrickplay);
}
bool PlaybackArea::skipIntroEnabled(const Context& ctx) const {
  return emby_ != nullptr && features_.featureEnabled(ctx, kFeatureSkipIntro);
}
bool PlaybackArea::endCreditsEnabled(const Context& ctx) const {
  return emby_ != nullptr && features_.featureEnabled(ctx, kFeatureEndCredits);
}

// Builds the result in steps on top of a usable fallback, so each early return hands back a
// complete answer. Callers learn of a failure only through the empty address and track list.
PlaybackResolution PlaybackArea::playbackSubtitles(const Context& ctx,
                                                   const emby::Credentials& cred,
                                                   std::string_view itemId, std::int64_t startTicks,
                                                   std::optional<int> subtitleIndex,
                                                   bool forceTranscode,
                                                   const emby::PlaybackCapabilities& caps) const {
  PlaybackResolution out;
  // Set before the call: these two values are what playback is reported against when Emby fails or
  // offers no source.
  out.MediaSourceID = std::string(itemId);
  out.PlayMethod = std::string(playback::kDirectPlay);
  auto info = emby_->PlaybackInfo(ctx, cred, itemId, startTicks, subtitleIndex, "",
                                  forceTranscode, caps);
  if (!info) {
    gateway_.loggerFor(ctx).warn("could not load subtitle metadata",
                                 {{"item_id", itemId}, {"error", info.error()}});
    return out;
  }
  // Taken before the sources are looked at, so the session id is kept even when the list is empty.
  out.PlaySessionID = info->PlaySessionID;
  if (info->MediaSources.empty()) return out;

  // Only the first source is used, for the tracks as well as the delivery, so the two always
  // describe the same file. The reference points into info, which lives until the function
  // returns.
  const emby::MediaSourceInfo& source = info->MediaSources.front();
  // The callbacks let the track code build addresses without knowing the client or the
  // credentials. They capture locals by reference and must not be kept beyond this call.
  playback::SubtitleAddresses addresses{
      [&](std::string_view delivery) { return emby_->DeliveryURL(cred, delivery); },
      [&](std::string_view mediaSourceId, int index, std::string_view ext) {
        return emby_->SubtitleURL(cred, itemId, mediaSourceId, index, ext);
      }};
  out.Subtitles = playback::mergeSubtitleTracks(playback::embySubtitleTracks(source, addresses),
                                                subtitleOptions_.storedSubtitlesFor(ctx, itemId));
  // Burning in a subtitle needs a transcode, so a chosen index has the same effect on the delivery
  // as forceTranscode. Index 0 counts too, because has_value is tested and not the number.
  playback::Delivery delivery =
      playback::selectPlaybackDelivery(source, forceTranscode || subtitleIndex.has_value());
  // Without a path the address stays empty, which tells the handlers to use the static stream.
  if (!delivery.Path.empty()) out.URL = emby_->DeliveryURL(cred, delivery.Path);
  out.MediaSourceID = source.ID;
  out.PlayMethod = std::move(delivery.Method);
  return out;
}

// Returns the episode's raw JSON, and only text that Summarise has already decoded, which the
// caller relies on. An empty optional means the series has no episodes; an error means Emby failed
// or sent an unreadable one.
Result<std::optional<std::string>> PlaybackArea::firstPlayableEpisode(
    const Context& ctx, const emby::Credentials& cred, std::string_view seriesId) const {
  Values query;
  // Narrows Next Up to this series; without it the viewer's next episode of some other show could
  // come back.
  query.set("SeriesId", std::string(seriesId));
  query.set("Limit", "1");
  query.set("Fields", std::string(kEpisodeFields));
  query.set("EnableUserData", "true");
  // Next Up is only a preference: when it fails or is empty the series starts at its first
  // episode.
  if (auto next = emby_->NextUp(ctx, cred, query); next && !next->Items.empty()) {
    // An entry that does not decode is treated like an empty Next Up and falls through to the
    // first episode.
    if (emby::Summarise(next->Items.front())) return std::optional(next->Items.front());
  }

  Values first;
  first.set("Limit", "1");
  first.set("Fields", std::string(kEpisodeFields));
  first.set("EnableUserData", "true");
  // Limit 1 without a starting point gives the first episode in Emby's own order.
  auto episodes = emby_->Episodes(ctx, cred, seriesId, first);
  if (!episodes) return std::unexpected(episodes.error());
  // Success without a value, so that the handler answers 404 here and not an upstream error.
  if (episodes->Items.empty()) return std::optional<std::string>();
  if (auto s = emby::Summarise(episodes->Items.front()); !s) return std::unexpected(s.error());
  return std::optional(episodes->Items.front());
}

// Works out the item from the hint or from Emby, swaps a series for one of its episodes, then
// negotiates playback and answers. Title and resume position are settled before playbackSubtitles
// runs, because the position is part of what Emby is asked.
void PlaybackArea::handlePlayback(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::string id(req.pathValue("id"));
  if (id.empty()) return writeError(w, 400, "item id is required");
  const emby::Credentials cred = credentials(session);

  // A hint without a title cannot name what plays (nor its series and episode code): the item
  // is loaded then, and the hint's start position kept.
  std::optional<emby::Summary> hint = playbackHint(req, id);
  emby::Summary item;
  // type=Movie with title=Pilot is enough to go on without loading the item; type=Movie alone is
  // not.
  if (hint && !hint->Name.empty()) {
    item = std::move(*hint);
  } else {
    auto raw = emby_->Item(ctx, cred, id, "RunTimeTicks,SeriesName");
    if (!raw) return gateway_.writeUpstreamError(ctx, w, raw.error(), "could not load the item");
    auto summary = emby::Summarise(*raw);
    if (!summary) return writeError(w, 502, "unreadable item from emby");
    item = std::move(*summary);
    // The hint wins over the position Emby has saved. A hint without resumePositionMs holds 0, so
    // playback then starts at the beginning.
    if (hint) item.UserData.PlaybackPositionTicks = hint->UserData.PlaybackPositionTicks;
  }

  std::string title = item.Name;
  // Everything from here on describes what really plays. For a series this copy is replaced by the
  // episode, so the series id does not reach PlaybackInfo.
  emby::Summary played = item;
  if (platform::equalFold(item.Type, "Series")) {
    auto episode = firstPlayableEpisode(ctx, cred, item.ID);
    if (!episode) {
      return gateway_.writeUpstreamError(ctx, w, episode.error(),
                                         "could not find an episode to play");
    }
    if (!*episode) return writeError(w, 404, "no episodes found for this series");
    // Can be dereferenced unchecked because firstPlayableEpisode returns only text that decodes.
    // The episode brings its own resume position, so one hinted for the series no longer counts.
    played = *emby::Summarise(**episode);
    // The series as loaded or hinted, else as the episode names it.
    title = seriesEpisodeTitle(title.empty() ? played.SeriesName : std::move(title), played.Name);
  }

  const std::optional<int> subtitleIndex = subtitleIndexParam(req);
  const bool forceTranscode = playback::queryFlag(req.query().get("forceTranscode"));
  // One snapshot of the switches serves the capabilities, the pre-roll, the subtitle sources and
  // the flags in the answer, so they cannot contradict each other.
  const ServerFeatures features = features_.serverFeatures(ctx);
  const emby::PlaybackCapabilities caps = effectivePlaybackCapabilities(features, session);
  const std::int64_t resumeTicks = played.UserData.PlaybackPositionTicks;
  PlaybackResolution res =
      playbackSubtitles(ctx, cred, played.ID, resumeTicks, subtitleIndex, forceTranscode, caps);
  // Falls back to the static stream when nothing was negotiated.
  const std::string url = res.URL.empty() ? emby_->StreamURL(cred, played.ID) : res.URL;

  const SubtitlePreference pref = prefs_.subtitlePreferenceFor(ctx, session);
  // A burnt-in subtitle is reported by its stream index, so 3 becomes "3", and the viewer's
  // preference is not consulted. Otherwise the preference picks among the merged tracks and may
  // pick none.
  const std::string selected = subtitleIndex
                                   ? std::to_string(*subtitleIndex)
                                   : playback::selectSubtitle(res.Subtitles, pref.Enabled,
                                                              pref.Language);

  // The defaults stand when there is no store or its read fails, so a missing policy costs a log
  // line at most and not the playback.
  store::PlaybackPolicy preroll = store::DefaultPlaybackPolicy();
  if (store_ != nullptr) {
    if (auto p = store_->PlaybackPolicy(gateway_.storeCall(ctx))) {
      preroll = *p;
    } else {
      gateway_.loggerFor(ctx).warn("playback policy unavailable", {{"error", p.error()}});
    }
  }

  // Stored under the id of what plays, the episode in the case of a series, since that id is what
  // the answer gives the television.
  playbackTitles_.remember(played.ID, title);
  const std::int64_t runtimeMs = playback::ticksToMs(played.RunTimeTicks);
  const std::int64_t resumeMs = playback::ticksToMs(resumeTicks);
  gateway_.loggerFor(ctx).info("playback requested",
                               {{"title", title},
                                {"item", played.ID},
                                {"type", played.Type},
                                {"play_method", orUnknown(res.PlayMethod)},
                                {"resume", playback::roundedSeconds(resumeMs)},
                                {"runtime", playback::roundedSeconds(runtimeMs)},
                                {"subtitles", static_cast<std::int64_t>(res.Subtitles.size())},
                                {"subtitle_track", orUnknown(selected)},
                                {"subtitle_language", orUnknown(pref.Language)}});

  const std::string code = playback::episodeCode(played.Type, played.ParentIndexNumber,
                                                 played.IndexNumber);
  const bool downloadAvailable = subtitleOptions_.subtitleSources(ctx, features).any();
  const bool fixAvailable = subtitleOptions_.subtitleFixAvailable(res.Subtitles);
  const bool hasEmby = emby_ != nullptr;
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject();
    jw.key("itemId").string(played.ID);
    jw.key("title").string(title);
    if (!played.Overview.empty()) jw.key("overview").string(played.Overview);
    if (!played.SeriesName.empty()) jw.key("seriesName").string(played.SeriesName);
    if (!code.empty()) jw.key("episodeCode").string(code);
    // Zero means unknown, as after a hint, and is left out so that it is not taken for a length.
    if (runtimeMs != 0) jw.key("runtimeMs").int64(runtimeMs);
    // Both the stored playback policy and the feature switch must allow the pre-roll; either one
    // alone turns it off.
    jw.key("prerollEnabled").boolean(preroll.PrerollEnabled &&
                                     features.enabled(kFeatureSonarrPreroll));
    jw.key("prerollDurationMs").int64(preroll.PrerollDurationMs);
    jw.key("url").string(url);
    jw.key("resumePositionMs").int64(resumeMs);
    jw.key("subtitles");
    playback::writeJSON(jw, res.Subtitles);
    // A burnt-in subtitle is visible whatever the viewer prefers, so it counts as enabled even
    // when the preference is off.
    jw.key("subtitlesEnabled").boolean(pref.Enabled || subtitleIndex.has_value());
    // The member is missing when no track was chosen, so a client must not expect it in every
    // answer.
    if (!selected.empty()) jw.key("selectedSubtitleId").string(selected);
    jw.key("mediaSourceId").string(res.MediaSourceID);
    jw.key("playSessionId").string(res.PlaySessionID);
    jw.key("playMethod").string(res.PlayMethod);
    jw.key("subtitleDownloadAvailable").boolean(downloadAvailable);
    jw.key("subtitleFixAvailable").boolean(fixAvailable);
    jw.key("trickplayAvailable").boolean(hasEmby && features.enabled(kFeatureTrickplay));
    jw.key("skipIntroAvailable").boolean(hasEmby && features.enabled(kFeatureSkipIntro));
    jw.key("endCreditsAvailable").boolean(hasEmby && features.enabled(kFeatureEndCredits));
    jw.endObject();
  });
}

}  // namespace halvo::api
