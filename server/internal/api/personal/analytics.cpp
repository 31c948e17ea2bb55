// Analytics capture: the television's reports of what its viewer did, in batches. Every event
// is checked against fixed vocabularies and bounds and dropped quietly when it does not fit;
// the viewer is always the session's; the rest is appended in one store batch per request.
// Choosing a card clears the viewer's cached pages, so the next home screen reflects it.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "api/personal/personal_area.h"
#include "api/personal/rows.h"
#include "api/respond.h"
#include "cache/cache.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Time;

namespace {

// A longer batch is cut, not refused: of 250 events the first 200 are looked at and the rest are
// ignored without an error.
constexpr std::size_t kEventsPerRequest = 200;
// Thirty minutes. A longer dwell is lowered to this value and the event is kept.
constexpr std::int64_t kMaxDwellMs = 1'800'000;
constexpr std::size_t kMaxJourneyID = 80;
constexpr std::size_t kMaxIdentifier = 100;
// Counted in code points, unlike the two limits above, which count bytes: a name of 160 two-byte
// letters fits although it takes 320 bytes.
constexpr std::size_t kMaxItemName = 160;

// Words are matched exactly, case included, so "Session" drops its event. A new word here also
// needs the array's size raised.
constexpr std::array<std::string_view, 10> kCategories = {
    "session", "navigation", "content",         "search",  "playback",
    "settings", "recommendations", "library",   "profile", "notifications"};
// Checked apart from the category: any action is accepted with any category, and no table of
// allowed pairs exists.
constexpr std::array<std::string_view, 24> kActions = {
    "journey_start", "home_open", "journey_end", "screen_view", "open",       "close",
    "select",        "submit",    "request",     "start",       "stop",       "complete",
    "abandon",       "change",    "toggle",      "follow",      "unfollow",   "favourite",
    "unfavourite",   "mark_played", "mark_unplayed", "retry",   "dismiss",    "switch"};
constexpr std::array<std::string_view, 6> kOutcomes = {"",          "success",   "failure",
                                                       "cancelled", "completed", "abandoned"};
// "select" is also compared by name in handleRowAnalytics, where it triggers the clearing of
// cached pages; renaming it here alone would stop that.
constexpr std::array<std::string_view, 3> kRowEvents = {"impression", "focus", "select"};

// A linear search is enough for lists this short; N is deduced, so one function serves every
// vocabulary.
template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& words, std::string_view s) {
  return std::find(words.begin(), words.end(), s) != words.end();
}

// At most `max` bytes of ASCII letters, digits, "-", "_", "." and ":"; empty is fine.
bool identifier(std::string_view s, std::size_t max) {
  if (s.size() > max) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '_' || c == '.' || c == ':';
  });
}

// At most kMaxItemName code points and no control character (C0, DEL, C1).
bool displayName(std::string_view s) {
  std::size_t count = 0;
  std::string_view rest = s;
  // Each turn removes the bytes of one decoded code point, so the loop ends only because a
  // non-empty rest gives a width above zero.
  while (!rest.empty()) {
    auto [r, width] = platform::decodeRune(rest);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    // The count is raised before the comparison: the 160th code point passes and the 161st refuses
    // the name.
    if (++count > kMaxItemName) return false;
    rest.remove_prefix(width);
  }
  return true;
}

// What the client sent, not yet checked; nothing from it reaches the store except through
// toRowEvent.
struct RowPayload {
  std::string RowID, RowKind, Event, ItemID, OccurredAt;
  std::int64_t DwellMs = 0;
};
struct RowRequest {
  std::vector<RowPayload> Events;
};
// UserID is the client's claim and is only compared with the session's user; the stored event
// takes its user from the session.
struct JourneyPayload {
  std::string UserID, JourneyID, Category, Action, Screen, Feature, Source, Target, ItemName,
      ItemType, Outcome, OccurredAt;
  std::int64_t Sequence = 0;
};
struct JourneyRequest {
  std::vector<JourneyPayload> Events;
};

// Go's decoding of the two request bodies: members matched exactly or else ignoring case,
// unknown members ignored, a number that is not a whole number where one is expected (or a
// text) makes the whole body malformed.
const json::Binding<RowPayload>& jsonBinding(const RowPayload*) {
  // The pointer parameter is never read; its type alone selects the overload. The binding is built
  // once and handed out by reference, so it must stay static.
  static const auto b = json::Binding<RowPayload>("api.rowEventPayload")
                            .field("rowId", &RowPayload::RowID)
                            .field("rowKind", &RowPayload::RowKind)
                            .field("event", &RowPayload::Event)
                            .field("itemId", &RowPayload::ItemID)
                            .field("dwellMs", &RowPayload::DwellMs, "int64")
                            .field("occurredAt", &RowPayload::OccurredAt);
  return b;
}
const json::Binding<RowRequest>& jsonBinding(const RowRequest*) {
  static const auto b =
      json::Binding<RowRequest>("api.analyticsRequest").field("events", &RowRequest::Events);
  return b;
}
const json::Binding<JourneyPayload>& jsonBinding(const JourneyPayload*) {
  using P = JourneyPayload;
  static const auto b = json::Binding<P>("api.journeyEventPayload")
                            .field("userId", &P::UserID)
                            .field("journeyId", &P::JourneyID)
                            .field("sequence", &P::Sequence, "int")
                            .field("category", &P::Category)
                            .field("action", &P::Action)
                            .field("screen", &P::Screen)
                            .field("feature", &P::Feature)
                            .field("source", &P::Source)
                            .field("target", &P::Target)
                            .field("itemName", &P::ItemName)
                            .field("itemType", &P::ItemType)
                            .field("outcome", &P::Outcome)
                            .field("occurredAt", &P::OccurredAt);
  return b;
}
const json::Binding<JourneyRequest>& jsonBinding(const JourneyRequest*) {
  static const auto b = json::Binding<JourneyRequest>("api.journeyAnalyticsRequest")
                            .field("events", &JourneyRequest::Events);
  return b;
}

}  // namespace

// --- conversion --------------------------------------------------------------------------------

namespace personal {

// Keeps the client's time only when it lies strictly between 24 hours before receipt and one hour
// after it; a missing, unreadable or implausible time becomes the receipt time. With receipt at
// 12:00 UTC, 12:59 today is kept, while 13:00 today and 12:00 yesterday are both replaced.
Time analyticsOccurredAt(std::string_view text, const Time& receipt) {
  auto t = Time::parseRFC3339(platform::trimSpace(text));
  if (!t) return receipt;
  const auto window = std::chrono::hours(24);
  // Converted to UTC so that offsets do not reach the store: 14:30+02:00 is kept as 12:30.
  if (*t > receipt.add(-window) && *t < receipt.add(std::chrono::hours(1))) return t->utc();
  return receipt;
}

}  // namespace personal

namespace {

std::optional<store::RowEvent> toRowEvent(const RowPayload& p, std::string_view user,
                                          const Time& receipt) {
  if (p.RowID.empty() || !oneOf(kRowEvents, p.Event)) return std::nullopt;
  // The dwell is clamped here instead of dropping the event: -5 becomes 0 and 2,000,000 becomes
  // 1,800,000.
  return store::RowEvent{.OccurredAt = personal::analyticsOccurredAt(p.OccurredAt, receipt),
                         .UserID = std::string(user),
                         .RowID = p.RowID,
                         .RowKind = p.RowKind,
                         .Event = p.Event,
                         .ItemID = p.ItemID,
                         .DwellMs = std::clamp<std::int64_t>(p.DwellMs, 0, kMaxDwellMs)};
}

// Returns nullopt at the first check that fails, so one bad field costs the whole event but leaves
// the rest of its batch alone.
std::optional<store::JourneyEvent> toJourneyEvent(const JourneyPayload& p, std::string_view user,
                                                  const Time& receipt) {
  // A batch still carrying another viewer's id is not recorded under the present session.
  if (p.UserID != user) return std::nullopt;
  if (!identifier(p.JourneyID, kMaxJourneyID)) return std::nullopt;
  if (p.Sequence < 0) return std::nullopt;
  if (!oneOf(kCategories, p.Category) || !oneOf(kActions, p.Action)) return std::nullopt;
  if (!oneOf(kOutcomes, p.Outcome)) return std::nullopt;
  // Pointers let one loop cover the five fields without copying their strings.
  for (const std::string* s : {&p.Screen, &p.Feature, &p.Source, &p.Target, &p.ItemType}) {
    if (!identifier(*s, kMaxIdentifier)) return std::nullopt;
  }
  // Checked before the trimming below, so outer spaces count towards the limit and a trailing
  // newline drops the event.
  if (!displayName(p.ItemName)) return std::nullopt;
  return store::JourneyEvent{.ID = 0,
                             .OccurredAt = personal::analyticsOccurredAt(p.OccurredAt, receipt),
                             .UserID = std::string(user),
                             .JourneyID = p.JourneyID,
                             .Sequence = p.Sequence,
                             .Category = p.Category,
                             .Action = p.Action,
                             .Screen = p.Screen,
                             .Feature = p.Feature,
                             .Source = p.Source,
                             .Target = p.Target,
                             .ItemName = std::string(platform::trimSpace(p.ItemName)),
                             .ItemType = p.ItemType,
                             .Outcome = p.Outcome};
}

// The first JSON value of the body decoded into `out`; false when it does not decode.
template <class T>
bool decodeBody(Request& req, T& out) {
  // A body that cannot be read and one of the wrong shape both end as false, and both handlers
  // answer that with 400.
  auto doc = readJSONBody(req);
  return doc && json::unmarshal(doc->text(), out);
}

}  // namespace

// --- handlers ----------------------------------------------------------------------------------

void PersonalArea::handleRowAnalytics(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  RowRequest body;
  if (!decodeBody(req, body)) return writeError(w, 400, "malformed request body");
  // The cut comes before validation, so events that will be dropped still use up places among the
  // 200.
  if (body.Events.size() > kEventsPerRequest) body.Events.resize(kEventsPerRequest);
  // Read once for the batch: every event whose own time is unusable gets this same stamp, and all
  // are judged against the same window.
  const Time receipt = gateway_.now().utc();
  std::vector<store::RowEvent> events;
  events.reserve(body.Events.size());
  bool selected = false;
  for (const RowPayload& p : body.Events) {
    if (auto e = toRowEvent(p, session.EmbyUserID, receipt)) {
      // Only an accepted event counts; a "select" without a row id was already dropped and clears
      // nothing. The word must be read before the move on the next line.
      selected = selected || e->Event == "select";
      events.push_back(std::move(*e));
    }
  }
  // The batch is stored whole or not at all: a failure is told, never answered as recorded.
  bool stored = true;
  if (store_ != nullptr) {
    if (auto st = store_->InsertRowEvents(ctx, events); !st) {
      gateway_.loggerFor(ctx).warn("row analytics write failed", {{"error", st.error()}});
      stored = false;
    }
  }
  // Runs even when the insert failed, so the viewer's pages are refreshed although the answer will
  // be 500.
  if (selected) {
    // The next home screen reflects the choice; the pool picks it up at its next refresh.
    if (cache_ != nullptr) (void)cache_->InvalidateUser(ctx, session.EmbyUserID);
    // False here, where afterRecommendationWrite passes true for feedback and questionnaire
    // answers.
    markBeforeAnswer(ctx, session, false);
  }
  // The answer comes last, after the cache and the mark, so a client that reacts to it at once
  // finds both done. Without a store nothing is recorded and the answer is still 204.
  if (!stored) return writeError(w, 500, "could not record the events");
  w.WriteHeader(204);
}

// Takes the same path as row analytics, but no journey event touches the cache or the mark, so a
// failed insert can answer at once. Dropped events are not reported: a batch in which none fits
// still gets 204.
void PersonalArea::handleJourneyAnalytics(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  JourneyRequest body;
  if (!decodeBody(req, body)) {
    return writeError(w, 400, "malformed request body");
  }
  if (body.Events.size() > kEventsPerRequest) body.Events.resize(kEventsPerRequest);
  const Time receipt = gateway_.now().utc();
  std::vector<store::JourneyEvent> events;
  events.reserve(body.Events.size());
  for (const JourneyPayload& p : body.Events) {
    if (auto e = toJourneyEvent(p, session.EmbyUserID, receipt)) events.push_back(std::move(*e));
  }
  if (store_ != nullptr) {
    if (auto st = store_->InsertJourneyEvents(ctx, events); !st) {
      gateway_.loggerFor(ctx).warn("journey analytics write failed", {{"error", st.error()}});
      return writeError(w, 500, "could not record the events");
    }
  }
  w.WriteHeader(204);
}

}  // namespace halvo::api
