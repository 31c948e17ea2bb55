// GET /v1/items/{id}/intro: where an episode's opening titles are and where its closing credits
// start, from the chapters Emby lists for it. The unmasked result is kept in Redis for every
// viewer; each half is then hidden while its feature ("skip_intro", "end_credits") is off, so
// switching a feature back on needs no new Emby request.
#include <chrono>
#include <string>

#include "api/playback/markers.h"
#include "api/playback/playback_area.h"
#include "api/respond.h"
#include "api/sessions.h"
#include "cache/cache.h"
#include "emby/client.h"
#include "platform/json/decode.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

constexpr std::int64_t kTicksPerMs = 10'000;
// Markers found are kept a day; an item without any for an hour (chapters get added later).
constexpr auto kMarkersLifetime = std::chrono::hours(24);
constexpr auto kNoMarkersLifetime = std::chrono::hours(1);

// The key holds no viewer and no feature state, so whatever is stored under it has to be the same
// for everyone: markers before masking.
std::string introCacheKey(std::string_view itemId) { return "intro:v2:" + std::string(itemId); }

// The part of an Emby item read here.
struct ChapteredItem {
  std::vector<EmbyChapter> Chapters;
  // At 0 the run time counts as unknown: creditsFromChapters then accepts a marker at any position
  // and does not look at names.
  std::int64_t RunTimeTicks = 0;
};

const json::Binding<ChapteredItem>& jsonBinding(const ChapteredItem*) {
  // A function-local static is built once, on first use, even with several threads, and the
  // returned reference stays valid for the life of the program.
  static const auto b = json::Binding<ChapteredItem>("api.chapteredItem")
                            .field("Chapters", &ChapteredItem::Chapters)
                            .field("RunTimeTicks", &ChapteredItem::RunTimeTicks);
  return b;
}

}  // namespace

const json::Binding<EmbyChapter>& jsonBinding(const EmbyChapter*) {
  static const auto b = json::Binding<EmbyChapter>("api.embyChapter")
                            .field("StartPositionTicks", &EmbyChapter::StartPositionTicks)
                            .field("MarkerType", &EmbyChapter::MarkerType)
                            .field("Name", &EmbyChapter::Name);
  return b;
}

// Used to read cached answers back. The member names have to match those writeJSON writes by hand,
// or a stored half would not survive the round trip.
const json::Binding<IntroResponse>& jsonBinding(const IntroResponse*) {
  static const auto b = json::Binding<IntroResponse>("api.introResponse")
                            .field("available", &IntroResponse::available)
                            .field("startMs", &IntroResponse::startMs)
                            .field("endMs", &IntroResponse::endMs)
                            .field("creditsAvailable", &IntroResponse::creditsAvailable)
                            .field("creditsStartMs", &IntroResponse::creditsStartMs);
  return b;
}

std::optional<IntroSegment> introFromChapters(const std::vector<EmbyChapter>& chapters) {
  std::optional<std::int64_t> start;
  for (const auto& c : chapters) {
    if (c.MarkerType == "IntroStart") {
      // Only the first usable start is kept. Position 0 is valid, as an episode may open with its
      // titles; the optional tells it apart from no start at all.
      if (!start && c.StartPositionTicks >= 0) start = c.StartPositionTicks / kTicksPerMs;
    } else if (c.MarkerType == "IntroEnd" && start) {
      const std::int64_t end = c.StartPositionTicks / kTicksPerMs;
      // An end placed before the start gives a negative length, which the minimum rejects too.
      // With a start at 60,000 ms, an end at 64,900 gives 4,900 and is refused, while 65,000 gives
      // 5,000 and passes.
      const std::int64_t length = end - *start;
      if (length >= kMinIntroMs && length <= kMaxIntroMs) return IntroSegment{*start, end};
      return std::nullopt;
    }
  }
  return std::nullopt;
}

IntroResponse markersResponse(const ChapterMarkers& m) {
  IntroResponse r;
  if (m.introFound) {
    r.available = true;
    r.startMs = m.intro.StartMs;
    r.endMs = m.intro.EndMs;
  }
  if (m.creditsFound) {
    r.creditsAvailable = true;
    r.creditsStartMs = m.creditsStart;
  }
  return r;
}

IntroResponse maskMarkers(IntroResponse r, bool introOn, bool creditsOn) {
  // The times are cleared along with the flag because writeJSON decides by the value of each time,
  // not by the flag; a time left set would still be sent.
  if (!introOn) {
    r.available = false;
    r.startMs = 0;
    r.endMs = 0;
  }
  if (!creditsOn) {
    r.creditsAvailable = false;
    r.creditsStartMs = 0;
  }
  return r;
}

// The inverse of markersResponse. An intro starting at 0 survives the trip through the cache: its
// startMs is not written, and IntroResponse defaults it to 0.
ChapterMarkers markersFromResponse(const IntroResponse& r) {
  return ChapterMarkers{.intro = {r.startMs, r.endMs},
                        .introFound = r.available,
                        .creditsStart = r.creditsStartMs,
                        .creditsFound = r.creditsAvailable};
}

void writeJSON(json::Writer& w, const IntroResponse& r) {
  w.beginObject().key("available").boolean(r.available);
  if (r.startMs != 0) w.key("startMs").int64(r.startMs);
  if (r.endMs != 0) w.key("endMs").int64(r.endMs);
  w.key("creditsAvailable").boolean(r.creditsAvailable);
  if (r.creditsStartMs != 0) w.key("creditsStartMs").int64(r.creditsStartMs);
  w.endObject();
}

platform::Result<IntroResponse> decodeIntroResponse(std::string_view text) {
  auto doc = json::parse(std::string(text));
  if (!doc) return std::unexpected(doc.error());
  // Rejects JSON that parses but has another shape, such as an array, so that markersFor treats it
  // as a miss.
  if (!doc->root().isObject()) return platform::Fail("intro: cached markers are not an object");
  IntroResponse r;
  if (auto st = json::decode(doc->root(), r); !st) return std::unexpected(st.error());
  return r;
}

Result<ChapterMarkers> PlaybackArea::markersFor(const Context& ctx, std::string_view itemId,
                                                const store::Session& session) const {
  const std::string key = introCacheKey(itemId);
  if (cache_ != nullptr) {
    if (auto cached = cache_->Get(ctx, key)) {
      // A value that does not decode falls through to Emby, and the fresh result then overwrites
      // it.
      if (auto r = decodeIntroResponse(*cached)) return markersFromResponse(*r);
    }
  }
  // Checked after the cache, so stored markers are still served when there is no Emby client.
  if (emby_ == nullptr) return platform::Fail("intro: no emby server");
  auto raw = emby_->Item(ctx, credentials(session), itemId, "Chapters");
  if (!raw) return std::unexpected(raw.error());
  ChapteredItem item;
  // Both failure returns come before the cache write. A failed read is therefore not remembered as
  // "no markers", and the next request tries again.
  if (auto st = json::unmarshal(*raw, item); !st) return std::unexpected(st.error());

  ChapterMarkers markers;
  if (auto intro = introFromChapters(item.Chapters)) {
    markers.intro = *intro;
    markers.introFound = true;
  }
  // The run time is converted to the unit of the floor: 24,000,000,000 ticks are 2,400,000 ms, or
  // 40 minutes.
  if (auto credits = creditsFromChapters(item.Chapters, item.RunTimeTicks / kTicksPerMs)) {
    markers.creditsStart = *credits;
    markers.creditsFound = true;
  }
  if (cache_ != nullptr) {
    std::string value;
    json::Writer jw(value);
    writeJSON(jw, markersResponse(markers));
    // One half is enough for the long lifetime. The outcome of the write is ignored, since the
    // markers are already in hand and only the next request would gain from it.
    const bool found = markers.introFound || markers.creditsFound;
    (void)cache_->Set(ctx, key, value, found ? kMarkersLifetime : kNoMarkersLifetime);
  }
  return markers;
}

void PlaybackArea::handleIntro(ResponseWriter& w, Request& req, store::Session session) {
  const std::string itemId(req.pathValue("id"));
  if (itemId.empty()) {
    writeError(w, 400, "item id is required");
    return;
  }
  const bool introOn = skipIntroEnabled(req.ctx());
  const bool creditsOn = endCreditsEnabled(req.ctx());
  // With both halves hidden the answer is known, so neither Redis nor Emby is asked.
  if (!introOn && !creditsOn) {
    writeJSON(w, 200, IntroResponse{});
    return;
  }
  auto markers = markersFor(req.ctx(), itemId, session);
  // Markers are an extra to playback, so a failure becomes a 200 with the empty answer and a debug
  // log entry, not an error for the player.
  if (!markers) {
    gateway_.loggerFor(req.ctx()).debug("chapter markers unavailable",
                                        {{"item_id", itemId}, {"error", markers.error()}});
    writeJSON(w, 200, IntroResponse{});
    return;
  }
  if (!markers->introFound && !markers->creditsFound) {
    writeJSON(w, 200, IntroResponse{});
    return;
  }
  // Set only once something was found, so empty and failed answers carry no caching permission.
  // "private" keeps shared HTTP caches from storing an answer fetched for one viewer.
  w.header().set("Cache-Control", "private, max-age=3600");
  writeJSON(w, 200, maskMarkers(markersResponse(*markers), introOn, creditsOn));
}

}  // namespace halvo::api
