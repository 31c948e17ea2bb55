// GET /v1/items/{id}/next: the episode that follows the one ending, already resolved for
// playback, with its Emby item for the card that announces it.
#include <optional>
#include <string>
#include <utility>

#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "api/subtitles/subtitle_options.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "playback/delivery.h"

namespace halvo::api {

namespace json = platform::json;
using platform::http::Values;

namespace {

// What the next-episode lookup reads of the ending item.
struct SeriesRef {
  // Stays empty when the item names no series, as with a movie; the handler answers 404 for that.
  std::string SeriesID;
};

// The pointer argument only picks the overload for SeriesRef and is not read. The binding is
// static, so it is built on the first call and the returned reference stays valid.
const json::Binding<SeriesRef>& jsonBinding(const SeriesRef*) {
  static const auto b = json::Binding<SeriesRef>("api.seriesRef").field("SeriesId", &SeriesRef::SeriesID);
  return b;
}

// raw is Emby's own JSON of the episode and goes into the answer unchanged; summary is decoded
// from that same text for the fields the handler needs.
struct FollowingEpisode {
  std::string raw;
  emby::Summary summary;
};

// The item right after `currentId` in Emby's list of adjacent episodes: found only when the
// current item is listed and its successor decodes with an id (the walk never goes past it).
std::optional<FollowingEpisode> episodeAfter(const std::vector<std::string>& items,
                                             std::string_view currentId) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto s = emby::Summarise(items[i]);
    // An entry that does not decode is passed over like any other episode, so one bad neighbour
    // before the current item does not end the search. With items a, b, c and currentId b, the
    // match is at i = 1 and c is returned.
    if (!s || s->ID != currentId) continue;
    // The current item is the last one listed; without this check items[i + 1] would read past the
    // end.
    if (i + 1 == items.size()) return std::nullopt;
    auto next = emby::Summarise(items[i + 1]);
    // The id is what PlaybackInfo is asked for and what the title is remembered under, so a
    // successor without one is of no use.
    if (!next || next->ID.empty()) return std::nullopt;
    return FollowingEpisode{items[i + 1], std::move(*next)};
  }
  // Reached when the current item is not listed at all, for example when the caller gave the id of
  // another series.
  return std::nullopt;
}

}  // namespace

// Finds the series, asks Emby for the neighbours, then resolves the successor through
// playbackSubtitles as the playback route does. Each failure up to that point ends the request
// before a title is remembered; a failing PlaybackInfo does not, because playbackSubtitles falls
// back.
void PlaybackArea::handleNextEpisode(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const std::string id(req.pathValue("id"));
  if (id.empty()) return writeError(w, 400, "item id is required");
  const emby::Credentials cred = credentials(session);

  // A seriesId from the caller saves one Emby call. It is trimmed, so a blank value counts as not
  // given.
  std::string seriesId(platform::trimSpace(req.query().get("seriesId")));
  if (seriesId.empty()) {
    auto raw = emby_->Item(ctx, cred, id, "SeriesId");
    if (!raw) return gateway_.writeUpstreamError(ctx, w, raw.error(), "could not load the item");
    SeriesRef ref;
    if (!json::unmarshal(*raw, ref)) return writeError(w, 502, "unreadable item from emby");
    seriesId = std::move(ref.SeriesID);
  }
  // Only the item read above can leave this empty, since a blank query value has already led
  // there.
  if (seriesId.empty()) return writeError(w, 404, "this item is not part of a series");

  Values query;
  // Emby lists the item together with its neighbours, and a first episode has none before it. The
  // successor's position therefore varies, which is why episodeAfter looks for the id.
  query.set("AdjacentTo", id);
  query.set("Fields", "RunTimeTicks,Overview,SeriesName");
  // The user data carries the viewer's saved position, which becomes the resume position below.
  query.set("EnableUserData", "true");
  query.set("EnableImageTypes", "Primary,Thumb");
  auto adjacent = emby_->Episodes(ctx, cred, seriesId, query);
  if (!adjacent) {
    return gateway_.writeUpstreamError(ctx, w, adjacent.error(), "could not load the next episode");
  }
  auto next = episodeAfter(adjacent->Items, id);
  if (!next) return writeError(w, 404, "no episode follows this one");
  const emby::Summary& episode = next->summary;

  const std::string_view seriesName = platform::trimSpace(episode.SeriesName);
  // The en dash needs both names: "Show" and "Pilot" give "Show – Pilot", while a blank series
  // name gives just "Pilot".
  const std::string title = !seriesName.empty() && !episode.Name.empty()
                                ? std::string(seriesName) + " \u2013 " + episode.Name
                                : episode.Name;

  // Read once, so the capabilities, the subtitle sources and the switches in the answer are all
  // judged by the same policy.
  const ServerFeatures features = features_.serverFeatures(ctx);
  const emby::PlaybackCapabilities caps = effectivePlaybackCapabilities(features, session);
  const std::int64_t resumeTicks = episode.UserData.PlaybackPositionTicks;
  PlaybackResolution res =
      playbackSubtitles(ctx, cred, episode.ID, resumeTicks, std::nullopt, false, caps);
  // The address is empty when PlaybackInfo failed or offered no delivery path; the static stream
  // is played then.
  const std::string url = res.URL.empty() ? emby_->StreamURL(cred, episode.ID) : res.URL;
  const SubtitlePreference pref = subtitlePreferenceFor(ctx, session);
  const std::string selected = playback::selectSubtitle(res.Subtitles, pref.Enabled, pref.Language);

  // Keyed by the episode about to play, not the one ending, because later reports name the former.
  playbackTitles_.remember(episode.ID, title);
  gateway_.loggerFor(ctx).info("next episode resolved",
                               {{"title", title},
                                {"item", episode.ID},
                                {"after_item", id},
                                {"play_method", orUnknown(res.PlayMethod)}});

  const bool downloadAvailable = subtitleOptions_.subtitleSources(ctx, features).any();
  const bool hasEmby = emby_ != nullptr;
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject();
    jw.key("item").raw(next->raw);
    jw.key("title").string(title);
    jw.key("url").string(url);
    jw.key("resumePositionMs").int64(playback::ticksToMs(resumeTicks));
    jw.key("subtitles");
    playback::writeJSON(jw, res.Subtitles);
    jw.key("subtitlesEnabled").boolean(pref.Enabled);
    // Left out, not sent empty, when no track is to be switched on.
    if (!selected.empty()) jw.key("selectedSubtitleId").string(selected);
    jw.key("mediaSourceId").string(res.MediaSourceID);
    jw.key("playSessionId").string(res.PlaySessionID);
    jw.key("playMethod").string(res.PlayMethod);
    jw.key("subtitleDownloadAvailable").boolean(downloadAvailable);
    jw.key("trickplayAvailable").boolean(hasEmby && features.enabled(kFeatureTrickplay));
    jw.key("skipIntroAvailable").boolean(hasEmby && features.enabled(kFeatureSkipIntro));
    jw.key("endCreditsAvailable").boolean(hasEmby && features.enabled(kFeatureEndCredits));
    jw.endObject();
  });
}

}  // namespace halvo::api
