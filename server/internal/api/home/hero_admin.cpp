// The operator's side of the hero policy: finding titles to pin, saving the policy (every
// viewer's cached pages cleared so the new featured row shows at once), and the admin view.
#include "home/hero_admin.h"

#include <unordered_map>

#include "api/home/home_area.h"
#include "api/respond.h"
#include "cache/cache.h"
#include "platform/json/decode.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The policy an operator sends; other members are ignored.
struct HeroPolicyRequest {
  std::vector<std::string> PinnedItemIDs;
  std::string PrimeSubtitle;
  std::vector<store::HeroSchedule> Schedules;
};

// Bounds the hits asked of the store, before adminHeroItem drops any, so a search can show fewer
// than 20 titles even when more would match.
constexpr int kHeroSearchLimit = 20;

// The pointer parameter is never read: its type alone selects this overload. The binding is built
// on the first call and shared by every later one.
const json::Binding<HeroPolicyRequest>& jsonBinding(const HeroPolicyRequest*) {
  static const auto b = json::Binding<HeroPolicyRequest>("api.heroPolicyRequest")
                            .field("pinnedItemIds", &HeroPolicyRequest::PinnedItemIDs)
                            .field("primeSubtitle", &HeroPolicyRequest::PrimeSubtitle)
                            .field("schedules", &HeroPolicyRequest::Schedules);
  return b;
}

}  // namespace

// Builds the view in two steps, the pinned titles and then the subtitle and schedules, so a failed
// read at either store call returns a view with none of them filled in. The failure is only
// logged; the caller gets no error.
HeroAdminPolicy HomeArea::heroAdminPolicy(const Context& ctx) {
  HeroAdminPolicy view;
  if (store_ == nullptr) return view;
  auto policy = store_->HeroPolicy(gateway_.storeCall(ctx));
  if (!policy) {
    gateway_.loggerFor(ctx).warn("hero policy unavailable to admin", {{"error", policy.error()}});
    return view;
  }
  std::vector<std::string> payloads;
  if (!policy->PinnedItemIDs.empty()) {
    auto got = store_->LibraryItemsByID(gateway_.storeCall(ctx), policy->PinnedItemIDs);
    if (!got) {
      gateway_.loggerFor(ctx).warn("pinned hero titles unavailable to admin",
                                   {{"error", got.error()}});
      return view;
    }
    payloads = std::move(*got);
  }
  // Indexed by id so that the loop below can follow the order of the pins, whatever order the
  // store answers in. If two payloads share an id, the later one wins.
  std::unordered_map<std::string, home::HeroAdminItem> byId;
  for (const auto& p : payloads) {
    if (auto item = home::adminHeroItem(p)) byId.insert_or_assign(item->ID, std::move(*item));
  }
  for (const auto& id : policy->PinnedItemIDs) {
    // A pin whose title was not returned, or which adminHeroItem refused, is left out of the view;
    // the stored policy keeps its id.
    if (auto it = byId.find(id); it != byId.end()) view.PinnedItems.push_back(it->second);
  }
  view.PrimeSubtitle = policy->PrimeSubtitle;
  // A policy never saved has no schedules list at all; a saved one always has one.
  if (!policy->UpdatedAt.isZero()) view.Schedules = policy->Schedules;
  return view;
}

// A blank term, an unstorable one or a server without a store answers 200 with an empty items
// list; only a failed store search is an error.
void HomeArea::handleAdminHeroSearch(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string_view term = req.query().get("q");
  std::vector<home::HeroAdminItem> items;
  // A term no title can hold (a NUL, invalid UTF-8) finds nothing.
  if (!platform::trimSpace(term).empty() && storableText(term) && store_ != nullptr) {
    auto found = store_->SearchLibrary(gateway_.storeCall(ctx), term, kHeroSearchLimit);
    if (!found) {
      gateway_.loggerFor(ctx).error("hero library search failed", {{"error", found.error()}});
      writeError(w, 500, "could not search the library");
      return;
    }
    for (const auto& p : *found) {
      if (auto item = home::adminHeroItem(p)) items.push_back(std::move(*item));
    }
  }
  std::string body;
  json::Writer jw(body);
  jw.beginObject().key("items").beginArray();
  for (const auto& item : items) home::writeJSON(jw, item);
  jw.endArray().endObject();
  body += '\n';
  writeEncoded(w, 200, body);
}

void HomeArea::handleAdminHeroPolicy(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const logging::Logger log = gateway_.loggerFor(ctx);
  HeroPolicyRequest body;
  auto doc = readJSONBody(req);
  if (!doc || !json::decode(doc->root(), body)) {
    writeError(w, 400, "invalid hero policy");
    return;
  }
  // The limit is tested on the list uniqueHeroIDs returns, not on the ids as sent, and that same
  // list is then validated and saved.
  std::vector<std::string> pins = home::uniqueHeroIDs(body.PinnedItemIDs);
  if (pins.size() > store::kMaxHeroPins) {
    writeError(w, 400, "the hero can pin at most four titles");
    return;
  }
  if (store_ == nullptr) {
    writeError(w, 500, "could not save hero policy");
    return;
  }
  // An empty list needs no lookup and is valid: saving it removes every pin.
  if (!pins.empty()) {
    auto payloads = store_->LibraryItemsByID(gateway_.storeCall(ctx), pins);
    if (!payloads) {
      log.error("hero title validation failed", {{"error", payloads.error()}});
      writeError(w, 500, "could not validate hero titles");
      return;
    }
    std::unordered_set<std::string> admissible;
    for (const auto& p : *payloads) {
      if (auto item = home::adminHeroItem(p)) admissible.insert(item->ID);
    }
    for (const auto& id : pins) {
      // An id the library lacks and one adminHeroItem refuses are treated alike. A single such id
      // rejects the whole request before anything is written.
      if (!admissible.contains(id)) {
        writeError(w, 400, "every pinned item must be a playable library film or series");
        return;
      }
    }
  }
  // The stored policy is replaced, not merged: nothing of the earlier one is read here.
  store::HeroPolicy policy;
  policy.PinnedItemIDs = std::move(pins);
  policy.PrimeSubtitle = std::move(body.PrimeSubtitle);
  policy.Schedules = std::move(body.Schedules);
  // The write comes before the caches are cleared: in the other order, a page built in between
  // could be cached again with the old policy. A failed write leaves the caches alone.
  if (auto saved = store_->SetHeroPolicy(gateway_.storeCall(ctx), policy); !saved) {
    log.error("hero policy write failed", {{"error", saved.error()}});
    writeError(w, 500, "could not save hero policy");
    return;
  }
  // Reports nothing back, so the answer says saved even if some cached pages could not be cleared.
  invalidateAllHomeCaches(ctx);
  writeEncoded(w, 200, "{\"saved\":true}\n");
}

// Clears the cache user by user, from the store's list of known users. If that list cannot be
// read, nothing is cleared and cached pages last until they expire.
void HomeArea::invalidateAllHomeCaches(const Context& ctx) {
  if (store_ == nullptr || cache_ == nullptr) return;
  const logging::Logger log = gateway_.loggerFor(ctx);
  auto users = store_->KnownUsers(gateway_.storeCall(ctx));
  if (!users) {
    log.warn("hero cache invalidation could not list users", {{"error", users.error()}});
    return;
  }
  for (const auto& user : *users) {
    // A failure for one user is logged and the loop goes on, so the others are still cleared.
    if (auto cleared = cache_->InvalidateUser(ctx, user.ID); !cleared)
      log.warn("hero cache invalidation failed", {{"user", user.ID}, {"error", cleared.error()}});
  }
}

}  // namespace halvo::api
