// POST /v1/items/{id}/subtitles/download: fetches the subtitle the viewer picked from a search
// answer and answers with the item's tracks listed again, the new one selected. Bazarr writes
// the file beside the media, so Emby is asked to look again; an OpenSubtitles file is kept in
// the store as a stored subtitle (a database row, never a file named after the input).
#include <chrono>

#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "api/subtitles/candidates.h"
#include "api/subtitles/subtitle_options.h"
#include "api/subtitles/subtitles_area.h"
#include "emby/client.h"
#include "platform/core/text.h"
#include "platform/json/json.h"
#include "playback/stored.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Fail;

namespace {

// Keeps the candidate one level down, so the body reads {"candidate": {...}}.
struct SubtitleDownloadRequest {
  SubtitleCandidate Candidate;
};

// The unnamed pointer only selects this overload by type and is not read. The binding is built
// once, on the first call, and as a function static it outlives every caller, which makes
// returning a reference sound.
const json::Binding<SubtitleDownloadRequest>& jsonBinding(const SubtitleDownloadRequest*) {
  static const auto b = json::Binding<SubtitleDownloadRequest>("api.subtitleDownloadRequest")
                            .field("candidate", &SubtitleDownloadRequest::Candidate);
  return b;
}

// Carries the full track list after the download, not just the new track. An empty
// SelectedSubtitleID means no track could be matched.
struct SubtitleDownloadResponse {
  std::string Message;
  std::vector<playback::PlayableSubtitle> Subtitles;
  std::string SelectedSubtitleID;
  std::string MediaSourceID;
  std::string PlaySessionID;
  std::string URL;
};

platform::Status writeJSON(json::Writer& w, const SubtitleDownloadResponse& r) {
  w.beginObject();
  w.key("message").string(r.Message);
  w.key("subtitles");
  // A failure in the nested list ends the writing at once and leaves the object unclosed, so the
  // text written so far is unusable when this returns an error.
  if (auto st = playback::writeJSON(w, r.Subtitles); !st) return st;
  // Left out rather than written empty, so the client can tell "nothing to select" from a track
  // ID.
  if (!r.SelectedSubtitleID.empty()) w.key("selectedSubtitleId").string(r.SelectedSubtitleID);
  w.key("mediaSourceId").string(r.MediaSourceID);
  w.key("playSessionId").string(r.PlaySessionID);
  w.key("url").string(r.URL);
  w.endObject();
  return w.status();
}

}  // namespace

// Sends the candidate to the service it came from. An empty source means Bazarr, matching the
// candidate JSON, which omits an empty source. The comparison is exact, so "OpenSubtitles" in
// capitals is refused; the quoted name goes into the error, which the handler logs while the
// viewer gets a general text.
Result<FetchedSubtitle> SubtitlesArea::fetchSubtitle(const Context& ctx,
                                                     const emby::Credentials& cred,
                                                     std::string_view itemId,
                                                     const SubtitleTarget& target,
                                                     const SubtitleCandidate& candidate) {
  if (candidate.Source.empty() || candidate.Source == "bazarr")
    return fetchFromBazarr(ctx, cred, itemId, target, candidate);
  if (candidate.Source == "opensubtitles") return fetchFromOpenSubtitles(ctx, itemId, candidate);
  return Fail("unknown subtitle source " + platform::quote(candidate.Source));
}

// Has Bazarr write the file beside the media, so no content passes through here. The credentials
// and item ID are unnamed because Bazarr addresses the title by its own IDs, taken from the
// target.
Result<FetchedSubtitle> SubtitlesArea::fetchFromBazarr(const Context& ctx, const emby::Credentials&,
                                                       std::string_view,
                                                       const SubtitleTarget& target,
                                                       const SubtitleCandidate& candidate) {
  if (bazarr_ == nullptr || !target.hasBazarr) return Fail("bazarr cannot fetch for this title");
  // Bazarr's form wants a language code: a subtitle offered without one is "und", as one in a
  // language that is not a code.
  const bazarr::Subtitle sub{.Language = candidate.Language.empty() ? "und" : candidate.Language,
                             .Forced = candidate.Forced,
                             .HearingImpaired = candidate.HearingImpaired,
                             .Provider = candidate.Provider,
                             .Token = candidate.Token,
                             .OriginalFormat = candidate.OriginalFormat};
  // A positive EpisodeID marks the target as an episode; otherwise it is fetched as a film by its
  // Radarr ID.
  const platform::Status st =
      target.bazarr.EpisodeID > 0
          ? bazarr_->DownloadEpisode(ctx, target.bazarr.SeriesID, target.bazarr.EpisodeID, sub)
          : bazarr_->DownloadMovie(ctx, target.bazarr.RadarrID, sub);
  if (!st) return Fail(st.error());
  // There is no stored row to name, so the handler has to refresh Emby and then look for the new
  // track in the list.
  return FetchedSubtitle{.StoredID = "", .RefreshEmby = true};
}

// Downloads the file and keeps it as a row in the store. The file ID is checked before the service
// is called, so a bad token does not cost a download.
Result<FetchedSubtitle> SubtitlesArea::fetchFromOpenSubtitles(const Context& ctx,
                                                              std::string_view itemId,
                                                              const SubtitleCandidate& candidate) {
  // The shared pointer keeps this client alive until the method returns.
  std::shared_ptr<opensubtitles::Client> client = openSubtitlesClient(ctx);
  if (client == nullptr) return Fail("opensubtitles is not configured");
  // Spaces around the number are accepted, so " 7001 " works, while "12a", zero and negative
  // numbers are refused.
  auto fileID = platform::parseInt64(platform::trimSpace(candidate.Token));
  if (!fileID || *fileID <= 0) return Fail("unusable opensubtitles file id");
  auto file = client->Download(ctx, *fileID);
  if (!file) return Fail(file.error());
  if (store_ == nullptr) return Fail("store: not configured");

  store::DownloadedSubtitle row;
  // The ID is built from the item, the language and the two flags, not from the file. An English
  // subtitle for the hearing impaired gets "gw:<item>:en:sdh", and a different file with the same
  // four values gets the same ID.
  row.ID = playback::storedSubtitleID(itemId, candidate.Language, candidate.Forced,
                                      candidate.HearingImpaired);
  row.ItemID = std::string(itemId);
  row.Language = candidate.Language;
  row.Label = playback::storedSubtitleLabel(candidate.LanguageLabel, candidate.Language,
                                            candidate.Forced, candidate.HearingImpaired);
  row.Forced = candidate.Forced;
  row.HearingImpaired = candidate.HearingImpaired;
  // The format comes from the file name, not the content: "x.VTT" is stored as "vtt".
  row.Format = playback::subtitleFormatFromName(file->FileName);
  row.Provider = "opensubtitles";
  // Moves the text out of the downloaded file, which must not be read for it after this.
  row.Content = std::move(file->Content);
  if (auto st = store_->PutDownloadedSubtitle(gateway_.storeCall(ctx), row); !st)
    return Fail(st.error());
  // The handler selects this ID directly. Emby has no new file to find, so neither the refresh nor
  // the wait is needed.
  return FetchedSubtitle{.StoredID = row.ID, .RefreshEmby = false};
}

// Runs in a fixed order: check the request, identify the title, fetch, let Emby catch up if
// needed, then list the tracks. Bad input answers 400, no service or no known title 404, and a
// failed fetch 502. Once the fetch has succeeded, later trouble does not undo it.
void SubtitlesArea::handleSubtitleDownload(ResponseWriter& w, Request& req,
                                           store::Session session) {
  const Context& ctx = req.ctx();
  const std::string itemId(req.pathValue("id"));
  if (itemId.empty()) return writeError(w, 400, "item id is required");
  // Checked before the body is read, so with both services off even a malformed body gets 404.
  const SubtitleSources sources = subtitleOptions_.subtitleSources(ctx);
  if (!sources.any()) return writeError(w, 404, "subtitle downloads are not available");

  SubtitleDownloadRequest body;
  auto doc = readJSONBody(req);
  // The first test must come first, since doc->root() may be reached only when the body was
  // parsed.
  if (!doc || !json::decode(doc->root(), body)) return writeError(w, 400, "malformed request body");
  // The candidate comes back from the television: its texts reach Bazarr's form, a stored id
  // and a label, so only what a search could have offered goes on.
  auto checked = downloadableCandidate(std::move(body.Candidate));
  if (!checked) return writeError(w, 400, "malformed request body");
  // From here on the checked copy is used, with its language normalised, for example "eng" to
  // "en"; body.Candidate has been moved from.
  const SubtitleCandidate candidate = std::move(*checked);
  // The check above lets a blank token through, so it is refused here with its own message.
  if (platform::trimSpace(candidate.Token).empty())
    return writeError(w, 400, "a subtitle is required");

  const logging::Logger log = gateway_.loggerFor(ctx);
  const emby::Credentials cred = credentials(session);
  auto target = resolveSubtitleTarget(ctx, cred, itemId, sources);
  if (!target) {
    log.warn("subtitle target lookup failed", {{"item", itemId}, {"error", target.error()}});
    return writeError(w, 404, "Halvo could not work out which title this is");
  }

  auto fetched = fetchSubtitle(ctx, cred, itemId, *target, candidate);
  // The full error goes to the log alone. The viewer gets the quota text or the general one.
  if (!fetched) {
    log.warn("subtitle download failed", {{"title", target->Title},
                                          {"item", itemId},
                                          {"source", orUnknown(candidate.Source)},
                                          {"provider", orUnknown(candidate.Provider)},
                                          {"error", fetched.error()}});
    return writeError(w, 502, subtitleDownloadFailureMessage(fetched.error()));
  }

  // A failed refresh is logged and nothing more, because the file is already in place and Emby may
  // still list it. The wait follows either way, and waitFor returns true when the request was
  // cancelled before the time was up.
  if (fetched->RefreshEmby) {
    if (auto st = emby_->RefreshItem(ctx, cred, itemId); !st) {
      log.warn("emby refresh after subtitle download failed",
               {{"item", itemId}, {"error", st.error()}});
    }
    // Emby needs a moment to find the new file beside the media. A viewer who leaves meanwhile
    // gets no answer; the subtitle stays downloaded.
    if (ctx.waitFor(kEmbyRefreshWait)) return;
  }

  // Must come after the fetch and the wait, or the new track would be missing from the list.
  const PlaybackResolution listed =
      playback_.playbackSubtitles(ctx, cred, itemId, 0, std::nullopt, false,
                                  playback_.effectivePlaybackCapabilities(ctx, session));
  // A stored subtitle's ID is known exactly. Bazarr reports none, so the track is found by
  // comparing the list with the candidate, which can give an empty ID.
  const std::string selected =
      !fetched->StoredID.empty() ? fetched->StoredID : newestSubtitleID(listed.Subtitles, candidate);
  log.info("subtitle downloaded", {{"title", target->Title},
                                   {"item", itemId},
                                   {"language", orUnknown(candidate.Language)},
                                   {"source", orUnknown(candidate.Source)},
                                   {"provider", orUnknown(candidate.Provider)},
                                   {"subtitles", static_cast<std::int64_t>(listed.Subtitles.size())}});
  // When the listing brings no URL, Emby's stream URL for the item stands in, so the player still
  // has something to open.
  writeJSON(w, 200,
            SubtitleDownloadResponse{
                .Message = downloadedSubtitleMessage(candidate),
                .Subtitles = listed.Subtitles,
                .SelectedSubtitleID = selected,
                .MediaSourceID = listed.MediaSourceID,
                .PlaySessionID = listed.PlaySessionID,
                .URL = listed.URL.empty() ? emby_->StreamURL(cred, itemId) : listed.URL,
            });
}

}  // namespace halvo::api
