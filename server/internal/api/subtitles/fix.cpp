// POST /v1/items/{id}/subtitles/fix: re-times one of an item's subtitle tracks against another
// track of the same title and stores the corrected copy as a stored subtitle. Emby's files and
// the stored file it started from are never changed.
#include "api/subtitles/fix.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "api/subtitles/subtitles_area.h"
#include "emby/client.h"
#include "platform/core/context.h"
#include "platform/core/text.h"
#include "platform/http/client.h"
#include "platform/json/json.h"
#include "playback/capabilities.h"
#include "playback/stored.h"
#include "store/store.h"
#include "subsync/srt.h"
#include "subsync/subtitles.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Error;
using platform::Fail;

namespace {

// Both texts reach the viewer unchanged as the answer's message, so they have to read as plain
// sentences and carry no ids or error codes.
constexpr std::string_view kNoReference =
    "there is no other subtitle on this title to check the timing against";
constexpr std::string_view kNoReadableReference =
    "none of the other subtitles on this title could be read as a timing reference";

struct SubtitleFixRequest {
  std::string SubtitleID;
};

// The function-local static is built on the first call and shared by later ones.
const json::Binding<SubtitleFixRequest>& jsonBinding(const SubtitleFixRequest*) {
  static const auto b = json::Binding<SubtitleFixRequest>("api.subtitleFixRequest")
                            .field("subtitleId", &SubtitleFixRequest::SubtitleID);
  return b;
}

// Uses the same error type as a refusal by the alignment itself, so handleSubtitleFix answers both
// with status 200 and the reason. Score and margin are 0 because nothing was compared.
std::unexpected<Error> refuse(std::string_view reason) {
  return Fail(Error::make<subsync::ErrNoAlignment>(std::string(reason), 0.0, 0.0));
}

// A label made only of spaces counts as missing. The fallback is reached only when the language is
// empty too.
std::string languageLabelOr(const playback::PlayableSubtitle& track, std::string_view fallback) {
  const std::string_view label = platform::trimSpace(track.Label);
  if (!label.empty()) return std::string(label);
  if (!track.Language.empty()) return playback::subtitleLanguageLabel(track.Language);
  return std::string(fallback);
}

}  // namespace

// "message", "changed" and "offsetMs" are written even for a refusal, which therefore reads as a
// message, false and 0. Only the two optional strings depend on their value.
platform::Status writeJSON(json::Writer& w, const SubtitleFixResponse& r) {
  w.beginObject();
  if (!r.SubtitleID.empty()) w.key("subtitleId").string(r.SubtitleID);
  w.key("message").string(r.Message);
  w.key("changed").boolean(r.Changed);
  w.key("offsetMs").int64(r.OffsetMs);
  if (!r.Reference.empty()) w.key("reference").string(r.Reference);
  w.endObject();
  return w.status();
}

// An unchanged outcome reports offset 0 rather than the small offset that was measured, so the
// number always says how far the stored copy was moved.
SubtitleFixResponse SubtitleFixOutcome::response() const {
  if (Changed) {
    return SubtitleFixResponse{
        .SubtitleID = StoredID,
        .Message = fmt::format("Timing corrected by {} against {}. The fixed copy is in the list.",
                               Correction, Reference),
        .Changed = true,
        .OffsetMs = OffsetMs,
        .Reference = Reference};
  }
  return SubtitleFixResponse{.Message = "This subtitle is already in time with " + Reference + ".",
                             .Changed = false,
                             .OffsetMs = 0,
                             .Reference = Reference};
}

std::string subtitleTrackName(const playback::PlayableSubtitle& track) {
  return languageLabelOr(track, "another subtitle");
}

// Unlike subtitleTrackName there is no fallback text here: with neither label nor language the
// language label of an empty code is used, giving "Unknown (timing fixed)".
std::string fixedSubtitleLabel(const playback::PlayableSubtitle& track) {
  const std::string_view label = platform::trimSpace(track.Label);
  const std::string base =
      label.empty() ? playback::subtitleLanguageLabel(track.Language) : std::string(label);
  return base + " (timing fixed)";
}

// Looks through wrapped errors, so the context added by fixSubtitleTiming does not hide the cause.
// A cancelled request shares the time limit's sentence, and whatever matches neither test gets the
// general one, keeping internal error text in the log.
std::string subtitleFixFailureMessage(const Error& err) {
  if (err.is(subsync::ErrNoCues)) return "That subtitle could not be read, so its timing cannot be fixed.";
  if (err.is(platform::ErrDeadlineExceeded) || err.is(platform::ErrCanceled) ||
      err.is(platform::http::ErrClientTimeout))
    return "Fixing the timing took too long. Try again.";
  return "The timing could not be fixed just now.";
}

// The form of the id decides the source: a stored subtitle's id is looked up in the store, and
// everything else must be an Emby stream index. Targets and references are both read through here.
Result<std::string> SubtitlesArea::subtitleContent(const Context& ctx,
                                                   const emby::Credentials& cred,
                                                   std::string_view itemId,
                                                   std::string_view mediaSourceId,
                                                   const playback::PlayableSubtitle& track) {
  if (playback::isStoredSubtitleID(track.ID)) {
    if (store_ == nullptr) return Fail("store: not configured");
    auto row = store_->DownloadedSubtitle(gateway_.storeCall(ctx), track.ID);
    if (!row) return Fail(row.error());
    return std::move(row->Content);
  }
  auto index = platform::parseInt64(track.ID);
  // The digit test refuses signs and spaces whatever the number parser accepts. The empty check is
  // needed because all_of is true for an empty string.
  bool digits = !track.ID.empty() && std::all_of(track.ID.begin(), track.ID.end(),
                                                 [](char c) { return c >= '0' && c <= '9'; });
  // The upper bound keeps the cast to int below from changing the value: "2147483648" parses as 64
  // bits but is refused here.
  if (!index || !digits || *index > std::numeric_limits<int>::max())
    return Fail("subtitle id " + platform::quote(track.ID) + " is not an Emby stream index");
  if (emby_ == nullptr) return Fail("emby: not configured");
  std::string bytes;
  if (auto st = emby_->SubtitleBytes(ctx, cred, itemId, mediaSourceId, static_cast<int>(*index),
                                     bytes);
      !st)
    return Fail(st.error());
  return bytes;
}

// Takes the first candidate that can be read and has enough cues, in the order referenceCandidates
// gives; candidates are not compared with each other. The chosen track is returned with its cues
// because its name appears in the answer.
Result<SubtitlesArea::ReferenceSubtitle> SubtitlesArea::referenceTrack(
    const Context& ctx, const emby::Credentials& cred, std::string_view itemId,
    std::string_view mediaSourceId, const playback::PlayableSubtitle& target,
    const std::vector<playback::PlayableSubtitle>& tracks) {
  const std::vector<playback::PlayableSubtitle> candidates =
      playback::referenceCandidates(target, tracks);
  if (candidates.empty()) return refuse(kNoReference);
  // The minimum comes from the same options the alignment is run with, so a track too short for it
  // is skipped while another candidate may still serve.
  const int minCues = subsync::DefaultOptions().MinCues;
  for (const auto& candidate : candidates) {
    auto bytes = subtitleContent(ctx, cred, itemId, mediaSourceId, candidate);
    if (!bytes) {
      gateway_.loggerFor(ctx).debug(
          "reference subtitle unreadable",
          {{"item_id", itemId}, {"subtitle", candidate.ID}, {"error", bytes.error()}});
      // One unreadable candidate must not end the repair, so its error is only logged at debug
      // level and the next one is tried.
      continue;
    }
    auto cues = subsync::Parse(*bytes);
    if (!cues || cues->size() < static_cast<std::size_t>(minCues)) continue;
    return ReferenceSubtitle{std::move(*cues), candidate};
  }
  return refuse(kNoReadableReference);
}

// Reads the target, finds a reference, aligns and, if a correction is needed, stores a shifted
// copy. It uses store_ without checking it, so a caller must have made sure there is a store, as
// handleSubtitleFix does.
Result<SubtitleFixOutcome> SubtitlesArea::fixSubtitleTiming(
    const Context& ctx, const emby::Credentials& cred, std::string_view itemId,
    std::string_view mediaSourceId, const playback::PlayableSubtitle& target,
    const std::vector<playback::PlayableSubtitle>& tracks) {
  // The target is read and parsed before any reference is fetched, so a broken target is reported
  // as such and costs no further requests.
  auto bytes = subtitleContent(ctx, cred, itemId, mediaSourceId, target);
  if (!bytes) return Fail(Error::wrap("read the subtitle being fixed", bytes.error()));
  auto cues = subsync::Parse(*bytes);
  if (!cues) return Fail(Error::wrap("parse the subtitle being fixed", cues.error()));
  auto reference = referenceTrack(ctx, cred, itemId, mediaSourceId, target, tracks);
  if (!reference) return Fail(reference.error());
  // The target comes first and the reference second: the offset is what must be added to the
  // target. A target running 1.5 seconds late gives -1500 ms.
  auto result = subsync::Align(*cues, reference->cues, subsync::DefaultOptions());
  if (!result) return Fail(result.error());

  SubtitleFixOutcome outcome{
      .Reference = subtitleTrackName(reference->track),
      .Correction = result->String(),
      .OffsetMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(result->Offset).count(),
      .Score = result->Score,
      .Changed = result->Correction(),
  };
  // Returning here leaves StoredID empty and the store untouched.
  if (!outcome.Changed) return outcome;

  store::DownloadedSubtitle copy;
  // The id is derived from the item, language and source id, so repairing the same track again
  // replaces its earlier copy instead of adding a row. Stream 2 in English gives
  // "gw:<item>:eng:fixed:2".
  copy.ID = playback::fixedSubtitleID(itemId, target.Language, target.ID);
  copy.ItemID = std::string(itemId);
  copy.Language = target.Language;
  copy.Label = fixedSubtitleLabel(target);
  copy.Forced = target.IsForced;
  copy.HearingImpaired = target.IsHearingImpaired;
  // Describes the content written below, which is SubRip whatever the source was.
  copy.Format = "srt";
  copy.Provider = "halvo";
  // Shifts by the alignment's own offset and scale, not by the truncated OffsetMs, which exists
  // for the answer.
  copy.Content = subsync::FormatSRT(subsync::Shift(*cues, result->Offset, result->Scale));
  if (auto st = store_->PutDownloadedSubtitle(gateway_.storeCall(ctx), copy); !st)
    return Fail(Error::wrap("store the fixed subtitle", st.error()));
  outcome.StoredID = copy.ID;
  return outcome;
}

// Checks run from cheap to costly: store, body, id, then the track list from Emby. A refusal to
// align is a normal result with status 200; only a real failure becomes 502.
void SubtitlesArea::handleSubtitleFix(ResponseWriter& w, Request& req, store::Session session) {
  if (store_ == nullptr) return writeError(w, 503, "this server cannot fix subtitle timing");
  const Context& ctx = req.ctx();
  SubtitleFixRequest body;
  auto doc = readJSONBody(req);
  if (!doc || !json::decode(doc->root(), body))
    return writeError(w, 400, "invalid subtitle fix request");
  if (platform::trimSpace(body.SubtitleID).empty())
    return writeError(w, 400, "no subtitle was named");

  const std::string itemId(req.pathValue("id"));
  const emby::Credentials cred = credentials(session);
  // The list is resolved again for each request, so only a track the item offers now can be named.
  // When Emby's playback information fails the list is empty and the answer is 404.
  const PlaybackResolution listed = playback_.playbackSubtitles(
      ctx, cred, itemId, 0, std::nullopt, false,
      playback::sessionPlaybackCapabilities(session.ClientCapabilities));
  // Points into listed.Subtitles, so listed has to outlive every use of it.
  const playback::PlayableSubtitle* target = nullptr;
  for (const auto& t : listed.Subtitles) {
    if (t.ID == body.SubtitleID) {
      target = &t;
      break;
    }
  }
  if (target == nullptr) return writeError(w, 404, "that subtitle is no longer on this title");

  const logging::Logger log = gateway_.loggerFor(ctx);
  auto outcome = fixSubtitleTiming(ctx, cred, itemId, listed.MediaSourceID, *target,
                                   listed.Subtitles);
  // Success includes a track that was already in time; the "changed" field tells the two apart in
  // the log.
  if (outcome) {
    log.info("subtitle timing fixed", {{"item_id", itemId},
                                       {"subtitle", body.SubtitleID},
                                       {"reference", outcome->Reference},
                                       {"correction", outcome->Correction},
                                       {"score", outcome->Score},
                                       {"changed", outcome->Changed}});
    return writeJSON(w, 200, outcome->response());
  }
  // Must be tested before the general failure path, or a refusal would be shown as a 502.
  if (const auto* no = outcome.error().as<subsync::ErrNoAlignment>()) {
    log.info("subtitle timing not fixed", {{"item_id", itemId},
                                           {"subtitle", body.SubtitleID},
                                           {"reason", no->Reason},
                                           {"score", no->Score},
                                           {"margin", no->Margin}});
    return writeJSON(w, 200, SubtitleFixResponse{.Message = no->Reason});
  }
  log.warn("subtitle fix failed",
           {{"item_id", itemId}, {"subtitle", body.SubtitleID}, {"error", outcome.error()}});
  writeError(w, 502, subtitleFixFailureMessage(outcome.error()));
}

}  // namespace halvo::api
