/*
 * Answers one admin GET by putting a member's stored pool through a permission filter and the
 * weighted ranker, then writing the result as JSON. The handler resolves user, session and pool in
 * turn, and each of these lookups can end the request. It then builds an intent from the context
 * name and query values, keeps the permitted entries, and joins each ranked title back to its pool
 * entry. Ranked titles hold pointers into the loaded pool, so that pool has to stay alive and
 * unchanged until the response is written.
 */
#include "api/inspector/inspector_area.h"

#include <algorithm>
#include <map>
#include <set>

#include "api/json_members.h"
#include "api/personal/personal_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/query_params.h"
#include "platform/core/text.h"
#include "recommend/weighted_profile.h"
#include "store/sessions_json.h"
#include "store/store.h"

namespace halvo::api {

namespace {

constexpr std::int64_t kMaxMinutes = 360;
constexpr std::int64_t kDefaultLimit = 100;
constexpr std::int64_t kMaxLimit = 200;

// One ranked title with its pool entry.
struct InspectedItem {
  recommend::RankedItem ranked;
  // Borrowed from the handler's loaded pool, not owned. writeItem dereferences it without a check,
  // so it must be set before the item is written.
  const store::PreparedForYouItem* entry = nullptr;
  // Keeps its default value when the ranking context has no exposure record for the title.
  recommend::ItemExposure exposure;
};

// An early return leaves the JSON object open, so the caller has to stop writing and pass the
// status on, as the handler does.
platform::Status writeItem(platform::json::Writer& w, const InspectedItem& it) {
  const recommend::Item& item = it.ranked.Item;
  const store::PreparedForYouItem& e = *it.entry;
  w.beginObject().key("id").string(item.ID).key("title").string(item.Name).key("type").string(
      item.Type);
  if (item.ProductionYear != 0) w.key("year").int64(item.ProductionYear);
  w.key("genres").beginArray();
  for (const std::string& g : item.Genres) w.string(g);
  w.endArray();
  // This runtime comes from the decoded document, whereas the bedtime shelf in eligibleRows tests
  // the pool entry's own RuntimeMinutes. The two can differ.
  w.key("runtimeMinutes").int64(item.RuntimeMinutes());
  w.key("baseRank").int64(e.BaseRank).key("baseScore").float64(e.BaseScore);
  w.key("affinityScore").float64(e.AffinityScore);
  w.key("compatibilityScore").float64(e.CompatibilityScore);
  // Leaves empty strings out, so an absent key means the pool entry had no value for it.
  const auto text = [&w](std::string_view key, const std::string& value) {
    if (!value.empty()) w.key(key).string(value);
  };
  text("compatibilityLabel", e.CompatibilityLabel);
  text("preparedReason", e.RecommendationReason);
  text("preparedReasonKind", e.ReasonKind);
  text("preparedReasonGenre", e.ReasonGenre);
  text("preparedEvidenceTitle", e.ReasonSourceTitle);
  w.key("eligibleRows").beginArray();
  for (const std::string& row : eligibleRows(e, item)) w.string(row);
  w.endArray();
  if (auto st = member(w, "exposure", it.exposure); !st) return st;
  if (auto st = member(w, "explanation", it.ranked.Explanation); !st) return st;
  w.endObject();
  return w.status();
}

}  // namespace

// The id is set before any name is compared, so each returned intent carries it. The handler later
// adds the time, location, household scores and compatibility.
std::optional<recommend::RankIntent> pressureTestIntent(std::string_view context) {
  recommend::RankIntent intent;
  intent.ID = "admin:" + std::string(context);
  if (context == "default") return intent;
  if (context == "hidden") {
    intent.HiddenLibrary = true;
    intent.UnseenOnly = true;
    return intent;
  }
  if (context == "bedtime") {
    intent.PreferShort = true;
    intent.MaxRuntimeMins = 60;
    return intent;
  }
  if (context == "new-releases") {
    intent.NewReleasesOnly = true;
    return intent;
  }
  return std::nullopt;
}

std::vector<std::string> eligibleRows(const store::PreparedForYouItem& entry,
                                      const recommend::Item& item) {
  std::vector<std::string> rows = {"Top picks for you"};
  const bool pickUp = entry.ReasonKind == "pick-up";
  if (pickUp) rows.emplace_back("Pick this show up again");
  if (!entry.ReasonSourceTitle.empty())
    rows.push_back("Because you finished " + entry.ReasonSourceTitle);
  if (!entry.ReasonGenre.empty()) rows.push_back("More " + entry.ReasonGenre + " for you");
  // Strictly greater: 0.2 does not qualify, 0.3 does.
  if (entry.CompatibilityScore > 0.2) rows.emplace_back("Plays well on this TV");
  // Both ends are included: 15 and 50 minutes qualify, 14 and 51 do not. Other item types are left
  // out whatever their length.
  if (item.Type == "Series" && entry.RuntimeMinutes >= 15 && entry.RuntimeMinutes <= 50) {
    rows.emplace_back("One episode before bed");
  }
  // A show already offered for picking up again is not also listed as hidden, so these two shelves
  // exclude each other.
  if (!pickUp) rows.emplace_back("Hidden in your library");
  return rows;
}

// The store is a pointer because it may be null, which the handler answers with 503. The gateway
// and personal area are held by reference and must outlive this object.
InspectorArea::InspectorArea(Gateway& gateway, store::Store* store, PersonalArea& personal)
    : gateway_(gateway), store_(store), personal_(personal) {}

void InspectorArea::routes(RouteTable& r) {
  r.admin("GET /admin/api/recommendations", *this, &InspectorArea::handleRecommendations);
}

// Every refusal returns before the permission filter and the ranking run. Later store failures
// fall back to empty values and the answer is still 200.
void InspectorArea::handleRecommendations(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string userID = queryID(req, "userId");
  if (userID.empty()) return writeError(w, 400, "userId is required");
  if (store_ == nullptr) return writeError(w, 503, "store unavailable");

  auto users = store_->KnownUsers(gateway_.storeCall(ctx));
  if (!users) return writeError(w, 500, "could not load users");
  const auto user = std::find_if(users->begin(), users->end(),
                                 [&](const store::KnownUser& u) { return u.ID == userID; });
  if (user == users->end()) return writeError(w, 404, "unknown user");

  // The permission filter below needs a session belonging to this member, so a known user without
  // one is refused with 409.
  auto sessions = store_->ActiveRecommendationUsers(gateway_.storeCall(ctx));
  if (!sessions) return writeError(w, 500, "could not load user session");
  const auto session =
      std::find_if(sessions->begin(), sessions->end(),
                   [&](const store::Session& s) { return s.EmbyUserID == userID; });
  if (session == sessions->end()) return writeError(w, 409, "user has no active Emby session");

  auto pool = store_->PreparedForYou(gateway_.storeCall(ctx), userID, 0, kInspectorPoolLimit);
  if (!pool) return writeError(w, 500, "could not load recommendation pool");

  // The context is checked before Emby is asked anything.
  std::string context(platform::trimSpace(req.query().get("context")));
  // The default is filled in here because pressureTestIntent itself rejects an empty name.
  if (context.empty()) context = "default";
  std::optional<recommend::RankIntent> intent = pressureTestIntent(context);
  if (!intent) return writeError(w, 400, "unknown pressure-test context");

  // Which pool titles the member may see, asked of Emby as the member (failing closed).
  recommend::Row row{std::string(kPressureTestRowID), "", "for-you", {}};
  for (const store::PreparedForYouItem& e : pool->Items) row.Items.emplace_back(e.Payload);
  std::vector<recommend::Row> filtered =
      personal_.filterRecommendationPermissions(ctx, *session, {std::move(row)});
  std::set<std::string, std::less<>> eligible;
  // An empty filter result leaves the set empty, so the loop below skips every pool entry. Only
  // the front row is read because only one was sent.
  if (!filtered.empty()) {
    std::vector<std::string> docs;
    for (const recommend::RawJSON& raw : filtered.front().Items) docs.emplace_back(raw.bytes());
    for (const recommend::Item& item : recommend::Decode(std::move(docs))) eligible.insert(item.ID);
  }

  personal::RankingContext ranking = personal_.rankingContext(ctx, userID);
  // The same moment drives the ranking and is reported as generatedAt. An unparsable "at" leaves
  // it at the current time.
  platform::Time at = gateway_.now();
  if (auto parsed = platform::Time::parseRFC3339(platform::trimSpace(req.query().get("at")))) {
    at = *parsed;
  }
  intent->Now = at;
  intent->Location = gateway_.cfg().SonarrLocation;
  intent->HouseholdScores = ranking.Household;
  // Absent or zero minutes keep the context's own limit, so bedtime stays at 60; minutes=90 would
  // make it 90.
  if (const std::int64_t minutes = queryInt(req, "minutes", 0, kMaxMinutes); minutes > 0) {
    intent->MaxRuntimeMins = minutes;
  }

  std::vector<recommend::Item> candidates;
  std::map<std::string, const store::PreparedForYouItem*, std::less<>> entries;
  for (const store::PreparedForYouItem& e : pool->Items) {
    if (!eligible.contains(e.ItemID)) continue;
    std::vector<recommend::Item> decoded = recommend::Decode({e.Payload});
    // A payload that decodes to none or several items cannot be tied to a single pool entry, so it
    // is dropped.
    if (decoded.size() != 1) continue;
    // Points into pool->Items; adding or removing elements there after this would leave the
    // pointer dangling.
    entries[decoded.front().ID] = &e;
    intent->Compatibility[decoded.front().ID] = e.CompatibilityScore;
    candidates.push_back(std::move(decoded.front()));
  }
  // Counted before the candidates are moved into the ranker and before the limit applies, so it
  // can exceed the number of items returned.
  const std::size_t permitted = candidates.size();
  const int limit = static_cast<int>(queryInt(req, "limit", kDefaultLimit, kMaxLimit));
  std::vector<InspectedItem> items;
  for (recommend::RankedItem& ranked :
       recommend::WeightedRank(ranking.Profile, std::move(candidates), &ranking.Exposures, *intent,
                               personal_.weightedConfig(), limit)) {
    InspectedItem it;
    // Both lookups read the id from ranked, so they must come before it is moved from. at() relies
    // on the ranker returning only candidates registered in the loop above.
    it.entry = entries.at(ranked.Item.ID);
    if (auto ex = ranking.Exposures.find(ranked.Item.ID); ex != ranking.Exposures.end()) {
      it.exposure = ex->second;
    }
    it.ranked = std::move(ranked);
    items.push_back(std::move(it));
  }

  std::vector<store::RecommendationAction> actions;
  if (auto a = store_->RecommendationActions(gateway_.storeCall(ctx), userID))
    actions = std::move(*a);
  // Names are looked up in the library, since feedback may concern a title outside the pool. One
  // that is not found is listed without a title.
  std::map<std::string, std::string, std::less<>> titles;
  {
    std::vector<std::string> ids;
    for (const auto& a : actions) ids.push_back(a.ItemID);
    if (auto docs = store_->LibraryItemsByID(gateway_.storeCall(ctx), ids)) {
      for (const recommend::Item& item : recommend::Decode(std::move(*docs)))
        titles[item.ID] = item.Name;
    }
  }
  store::ForYouProfileTimes times;
  if (auto t = store_->ForYouProfileTimes(gateway_.storeCall(ctx), userID)) times = *t;

  writeJSON(w, 200, [&](platform::json::Writer& jw) -> Status {
    jw.beginObject();
    if (auto st = member(jw, "user", *user); !st) return st;
    jw.key("context").string(context);
    if (auto st = timeMember(jw, "generatedAt", at); !st) return st;
    if (auto st = member(jw, "profile", ranking.Profile); !st) return st;
    jw.key("profileMeta").beginObject().key("sourceEvents").int64(ranking.Profile.SourceEvents);
    // Each pair points at an optional time: *value tests whether it is set and **value reads it.
    // Unset times are omitted, not written as null.
    for (const auto& [key, value] :
         {std::pair{"builtAt", &times.BuiltAt}, std::pair{"poolBuiltAt", &times.PoolBuiltAt},
          std::pair{"dirtySince", &times.DirtySince}}) {
      if (*value) {
        if (auto st = timeMember(jw, key, **value); !st) return st;
      }
    }
    jw.key("algorithmVersion").string(times.AlgorithmVersion).endObject();
    jw.key("actions").beginArray();
    for (const store::RecommendationAction& a : actions) {
      jw.beginObject().key("itemId").string(a.ItemID);
      if (auto t = titles.find(a.ItemID); t != titles.end()) jw.key("title").string(t->second);
      jw.key("action").string(a.Action);
      if (auto st = timeMember(jw, "updatedAt", a.UpdatedAt); !st) return st;
      jw.endObject();
    }
    jw.endArray();
    // Pool size comes first, then what remains after the permission and decoding checks: four
    // entries with one hidden and one undecodable give 4 and 2.
    jw.key("poolCandidates").int64(static_cast<std::int64_t>(pool->Items.size()));
    jw.key("permissionEligible").int64(static_cast<std::int64_t>(permitted));
    jw.key("items").beginArray();
    for (const InspectedItem& it : items) {
      if (auto st = writeItem(jw, it); !st) return st;
    }
    jw.endArray().endObject();
    return jw.status();
  });
}

}  // namespace halvo::api
