/*
 * Serves the admin console's account pages: one list with devices, questionnaire answers, settings
 * and theme allowlists, and the actions that change them. Each route runs through a wrapper that
 * answers 503 without a store, so the handlers use store_ unchecked. A handler reads its ids from
 * the path, refuses bad input with 400, calls the store and then answers. Sign-outs and the
 * questionnaire reset change the store first and drop cached copies afterwards, without failing if
 * the cache does. Pushing and resetting settings differ only in the document they hand to
 * saveSettings.
 */
#include "api/accounts/accounts_area.h"

#include <algorithm>
#include <optional>
#include <set>

#include "api/auth/auth_area.h"
#include "api/decode_body.h"
#include "api/json_members.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "api/query_params.h"
#include "cache/cache.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "prefs/prefs.h"
#include "recommend/item.h"
#include "store/preferences.h"
#include "store/sessions_json.h"
#include "store/store.h"
#include "themes/themes.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The questionnaire document as stored; a document that does not decode counts as empty, as it
// does for the television.
recommend::OnboardingPreferences decodeAnswers(std::string_view stored) {
  recommend::OnboardingPreferences answers;
  (void)json::unmarshal(stored, answers);
  return answers;
}

using Titles = std::map<std::string, std::string, std::less<>>;

// An empty list is written as an empty array and not left out, so a reader always finds the
// member.
void writeTexts(json::Writer& w, std::string_view key, const std::vector<std::string>& texts) {
  w.key(key).beginArray();
  for (const std::string& t : texts) w.string(t);
  w.endArray();
}

// "recommendations" of one account.
platform::Status writeRecommendations(json::Writer& w, const store::HalvoAccount& account,
                                      const Titles& titles) {
  const recommend::OnboardingPreferences answers = decodeAnswers(account.RecommendationPreferences);
  w.beginObject();
  w.key("completed").boolean(answers.Completed).key("prompted").boolean(answers.Prompted);
  // Judged by length alone: an empty text and the two characters of an empty JSON object both
  // count as no answers, and anything longer counts as updated.
  w.key("updated").boolean(account.RecommendationPreferences.size() > 2);
  w.key("ratings").beginArray();
  // The ratings come back sorted and with titles filled in, so they are written in the order
  // received.
  for (const AdminOnboardingRating& r : adminOnboardingRatings(answers, titles)) {
    w.beginObject().key("itemId").string(r.ItemID).key("title").string(r.Title);
    w.key("rating").int64(r.Rating).endObject();
  }
  w.endArray();
  writeTexts(w, "genres", answers.Genres);
  writeTexts(w, "studios", answers.Studios);
  writeTexts(w, "actors", answers.Actors);
  writeTexts(w, "actresses", answers.Actresses);
  writeTexts(w, "directors", answers.Directors);
  writeTexts(w, "contentTypes", answers.ContentTypes);
  w.endObject();
  return w.status();
}

// "settings" of one account; `stored` is null for a viewer who never saved, who then shows
// every default.
platform::Status writeSettings(json::Writer& w, const store::UserPreferences* stored) {
  // A viewer without a saved row gets saved false, revision 0 and no source or updatedAt member.
  // The saved flag is what tells them from a viewer who saved the defaults.
  w.beginObject().key("saved").boolean(stored != nullptr);
  w.key("revision").int64(stored != nullptr ? stored->Revision : 0);
  if (stored != nullptr) {
    if (!stored->Source.empty()) w.key("source").string(stored->Source);
    if (auto st = timeMember(w, "updatedAt", stored->UpdatedAt); !st) return st;
  }
  w.key("preferences");
  // An empty object goes through the same decoding as a stored document, so the defaults come from
  // one place. A stored document is also decoded and written anew, not copied as text.
  const std::string_view document =
      stored != nullptr ? std::string_view(stored->Preferences) : std::string_view("{}");
  if (auto st = prefs::writeJSON(w, prefs::decodePreferences(document)); !st) return st;
  w.endObject();
  return w.status();
}

// The body of the console's push: the `preferences` member (matched without case, as the app's
// JSON library does), absent or null for an empty document. nullopt for a body of any other
// shape, which is malformed.
std::optional<std::optional<json::Value>> sentPreferences(const json::Document& body) {
  const json::Value root = body.root();
  // The two levels of optional mean different things: an empty outer one is a malformed body, an
  // empty inner one a valid body without a document. The inner type is therefore spelled out here,
  // as a bare nullopt would turn into the malformed answer.
  if (root.isNull()) return std::optional<json::Value>();
  if (!root.isObject()) return std::nullopt;
  auto sent = root.findFold("preferences");
  if (!sent || sent->isNull()) return std::optional<json::Value>();
  // The member is present and not null here, so a value that cannot be read as a settings document
  // is an error and is not replaced by the defaults.
  if (!prefs::readableDocument(*sent)) return std::nullopt;
  return sent;
}

}  // namespace

// Sorts by rating from high to low, then by title without regard to case. With 5 for dune, 5 for
// Alien and 3 for Heat the result is Alien, dune, Heat.
std::vector<AdminOnboardingRating> adminOnboardingRatings(
    const recommend::OnboardingPreferences& answers, const Titles& titles) {
  // The lower-case title is kept beside the rating so that it is made once per entry and not again
  // in each comparison of the sort.
  struct Keyed {
    AdminOnboardingRating rating;
    std::string folded;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(answers.Ratings.size());
  for (const auto& [id, stars] : answers.Ratings) {
    const auto t = titles.find(id);
    // An item the library did not return, or returned without a name, shows its id, so a rating is
    // never dropped or left blank.
    std::string title = t != titles.end() && !t->second.empty() ? t->second : id;
    // This must come before the next line, which moves the title away.
    std::string folded = platform::toLower(title);
    keyed.push_back({{id, std::move(title), stars}, std::move(folded)});
  }
  // The sort is stable, so entries with the same rating and the same folded title stay in the
  // order of the Ratings container.
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.rating.Rating != b.rating.Rating) return a.rating.Rating > b.rating.Rating;
    return a.folded < b.folded;
  });
  std::vector<AdminOnboardingRating> out;
  out.reserve(keyed.size());
  for (Keyed& k : keyed) out.push_back(std::move(k.rating));
  return out;
}

// The store and the cache may be null. The route wrapper deals with a missing store, and the
// handlers that use the cache test for it themselves.
AccountsArea::AccountsArea(Gateway& gateway, AuthArea& auth, store::Store* store,
                           cache::Cache* cache)
    : gateway_(gateway), auth_(auth), store_(store), cache_(cache) {}

void AccountsArea::routes(RouteTable& r) {
  // The registered handler holds a bare this, so the area has to outlive the route table. A
  // handler added without this helper would also lose the check for a missing store.
  const auto route = [&](std::string_view pattern, RouteTable::PlainMethod<AccountsArea> h,
                         RouteBody body = {}) {
    r.admin(
        pattern,
        [this, h](ResponseWriter& w, Request& req) {
          if (store_ == nullptr) return writeError(w, 503, "store unavailable");
          (this->*h)(w, req);
        },
        body);
  };
  route("GET /admin/api/accounts", &AccountsArea::handleAccounts);
  route("PUT /admin/api/accounts/{userID}/recommendations/prompt",
        &AccountsArea::handlePromptRecommendations);
  route("DELETE /admin/api/accounts/{userID}/recommendations",
        &AccountsArea::handleResetRecommendations);
  // Only the two routes that read a body, this one and the settings push, name a limit; the others
  // take the default RouteBody.
  route("PUT /admin/api/accounts/{userID}/devices/{deviceID}", &AccountsArea::handleRenameDevice,
        RouteBody::upTo(kRenameDeviceBodyLimit));
  route("DELETE /admin/api/accounts/{userID}/devices/{deviceID}",
        &AccountsArea::handleDeleteDevice);
  route("DELETE /admin/api/accounts/{userID}/sessions", &AccountsArea::handleDeleteAccount);
  route("PUT /admin/api/accounts/{userID}/preferences", &AccountsArea::handlePushPreferences,
        RouteBody::upTo(kPushPreferencesBodyLimit));
  route("DELETE /admin/api/accounts/{userID}/preferences", &AccountsArea::handleResetPreferences);
}

// --- the list -----------------------------------------------------------------------------------

void AccountsArea::handleAccounts(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const logging::Logger lg = gateway_.loggerFor(ctx);
  // This is the one read whose failure fails the request. The reads for titles, settings and
  // allowlists only add to the list, and it is still answered without them.
  auto accounts = store_->HalvoAccounts(gateway_.storeCall(ctx));
  if (!accounts) {
    lg.error("Halvo account list failed", {{"error", accounts.error()}});
    return writeError(w, 500, "could not load Halvo accounts");
  }

  // Collects the rated ids of the accounts in one set, so that a title rated by several viewers is
  // asked for once and a single query serves the whole list.
  std::set<std::string> rated;
  for (const store::HalvoAccount& a : *accounts) {
    for (const auto& [id, _] : decodeAnswers(a.RecommendationPreferences).Ratings) rated.insert(id);
  }
  Titles titles;
  if (!rated.empty()) {
    const std::vector<std::string> ids(rated.begin(), rated.end());
    // If this lookup fails, titles stays empty and the ratings show item ids instead of names.
    if (auto docs = store_->LibraryItemsByID(gateway_.storeCall(ctx), ids)) {
      for (recommend::Item& item : recommend::Decode(std::move(*docs))) {
        titles.emplace(std::move(item.ID), std::move(item.Name));
      }
    }
  }

  // Settings and allowlists only decorate the list: without them every default shows.
  std::map<std::string, store::UserPreferences> settings;
  if (auto all = store_->AllUserPreferences(gateway_.storeCall(ctx))) {
    settings = std::move(*all);
  } else {
    lg.warn("account settings read failed", {{"error", all.error()}});
  }
  std::map<std::string, std::vector<std::string>> allowlists;
  if (auto all = store_->AllUserThemes(gateway_.storeCall(ctx))) {
    allowlists = std::move(*all);
    // Sorting gives the allowlists a fixed order in the answer, whatever order the store returned
    // them in.
    for (auto& [_, ids] : allowlists) std::sort(ids.begin(), ids.end());
  } else {
    lg.warn("theme allowlist read failed", {{"error", all.error()}});
  }
  const std::vector<std::string> everything;  // an empty allowlist: every theme allowed

  // The members are written straight from the data read above. A step that reports an error ends
  // the callback at once with that status.
  writeJSON(w, 200, [&](json::Writer& jw) -> platform::Status {
    jw.beginObject().key("accounts").beginArray();
    for (const store::HalvoAccount& a : *accounts) {
      jw.beginObject().key("id").string(a.ID).key("username").string(a.Username);
      if (auto st = timeMember(jw, "createdAt", a.CreatedAt); !st) return st;
      if (auto st = timeMember(jw, "lastSeen", a.LastSeen); !st) return st;
      if (auto st = listMember(jw, "devices", a.Devices); !st) return st;
      jw.key("recommendations");
      if (auto st = writeRecommendations(jw, a, titles); !st) return st;
      // An account without an entry passes null, which writeSettings shows as never saved, with
      // the defaults.
      const auto saved = settings.find(a.ID);
      jw.key("settings");
      if (auto st = writeSettings(jw, saved != settings.end() ? &saved->second : nullptr); !st) {
        return st;
      }
      const auto allowed = allowlists.find(a.ID);
      writeTexts(jw, "themes", allowed != allowlists.end() ? allowed->second : everything);
      jw.endObject();
    }
    jw.endArray();
    // The settings catalogue and the selectable themes are the same for each account, so they
    // stand once beside the list and not inside its entries.
    jw.key("catalogue");
    if (auto st = prefs::writeCatalogue(jw); !st) return st;
    jw.key("schemaVersion").int64(1);
    jw.key("themes").beginArray();
    for (const themes::Definition& theme : themes::selectableThemes()) {
      if (auto st = themes::writeJSON(jw, theme); !st) return st;
    }
    jw.endArray();
    jw.endObject();
    return jw.status();
  });
}

// --- the questionnaire --------------------------------------------------------------------------

void AccountsArea::handlePromptRecommendations(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const logging::Logger lg = gateway_.loggerFor(ctx);
  const std::string user = pathID(req, "userID");
  if (user.empty()) return writeError(w, 400, "user is required");

  auto accounts = store_->HalvoAccounts(gateway_.storeCall(ctx));
  if (!accounts) {
    lg.error("Halvo account read failed", {{"user", user}, {"error", accounts.error()}});
    return writeError(w, 500, "could not load Halvo account");
  }
  // The id has to be in the account list before anything is written, so an unknown user gets 404
  // and no questionnaire is stored for them.
  if (std::none_of(accounts->begin(), accounts->end(),
                   [&](const store::HalvoAccount& a) { return a.ID == user; })) {
    return writeError(w, 404, "Halvo account not found");
  }

  auto stored = store_->RecommendationOnboarding(gateway_.storeCall(ctx), user);
  if (!stored) {
    lg.error("recommendation choices read failed", {{"user", user}, {"error", stored.error()}});
    return writeError(w, 500, "could not load recommendation choices");
  }
  recommend::OnboardingPreferences answers = decodeAnswers(*stored);
  // A finished questionnaire is not prompted for again; the console has to reset it first, which
  // clears the stored answers.
  if (answers.Completed) return writeError(w, 409, "recommendation setup is already complete");

  // Only this flag changes. The document is read, altered and written back whole, so answers
  // already given are kept, and prompting twice has the same result as prompting once.
  answers.Prompted = true;
  std::string encoded;
  json::Writer jw(encoded);
  platform::Status st = recommend::writeJSON(jw, answers);
  // The store is called only if the encoding worked, so a half-written document is never saved;
  // both failures share the answer below.
  if (st) st = store_->SetRecommendationOnboarding(gateway_.storeCall(ctx), user, encoded);
  if (!st) {
    lg.error("recommendation prompt failed", {{"user", user}, {"error", st.error()}});
    return writeError(w, 500, "could not queue recommendation prompt");
  }
  w.WriteHeader(204);
}

void AccountsArea::handleResetRecommendations(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  if (user.empty()) return writeError(w, 400, "user is required");
  // The store has to be cleared before the cached shelves are dropped. In the other order a
  // request between the two steps could rebuild them from the old answers and leave them cached.
  if (auto st = store_->ClearRecommendationOnboarding(gateway_.storeCall(ctx), user); !st) {
    gateway_.loggerFor(ctx).error("recommendation choices reset failed",
                                  {{"user", user}, {"error", st.error()}});
    return writeError(w, 500, "could not reset recommendation choices");
  }
  // The next recommendation request rebuilds the shelves without the answers.
  if (cache_ != nullptr) (void)cache_->Delete(ctx, {cache::RecommendationsKey(user)});
  w.WriteHeader(204);
}

// --- televisions ----------------------------------------------------------------------------

void AccountsArea::handleRenameDevice(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  const std::string device = pathID(req, "deviceID");
  RenameDeviceRequest body;
  // The body is decoded only once both ids are known to be present, and a body that does not
  // decode gets the same answer as a missing id.
  if (user.empty() || device.empty() || !decodeJSONBody(req, body)) {
    return writeError(w, 400, "user, device and name are required");
  }
  // The trimmed name is a view into body.DeviceName, so body must stay alive and unchanged until
  // the store has been called.
  const std::string_view name = platform::trimSpace(body.DeviceName);
  // A name the database cannot hold is bad input, not a failure of the store.
  if (!storableText(name)) return writeError(w, 400, "user, device and name are required");
  // The length is counted in characters and not in bytes, so 80 accented letters are accepted even
  // though they take 160 bytes. A name made only of spaces is already empty here, because it was
  // trimmed first.
  if (name.empty() || platform::runeCount(name) > kMaxAdminDeviceName) {
    return writeError(w, 400, "device name must be between 1 and 80 characters");
  }
  if (auto st = store_->RenameUserDevice(gateway_.storeCall(ctx), user, device, name); !st) {
    // Only a missing device becomes 404; other store errors are logged and answered with 500.
    if (st.error().is(store::ErrNotFound)) return writeError(w, 404, "Halvo device not found");
    gateway_.loggerFor(ctx).error("Halvo device rename failed",
                                  {{"user", user}, {"error", st.error()}});
    return writeError(w, 500, "could not rename Halvo device");
  }
  w.WriteHeader(204);
}

void AccountsArea::handleDeleteDevice(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  const std::string device = pathID(req, "deviceID");
  if (user.empty() || device.empty()) return writeError(w, 400, "user and device are required");
  // The store returns the hash of the session it removed, which is needed below to find the cached
  // copy. Nothing is dropped from the cache unless the removal succeeded.
  auto hash = store_->DeleteUserDevice(gateway_.storeCall(ctx), user, device);
  if (!hash) {
    if (hash.error().is(store::ErrNotFound)) return writeError(w, 404, "Halvo device not found");
    gateway_.loggerFor(ctx).error("Halvo device sign-out failed",
                                  {{"user", user}, {"error", hash.error()}});
    return writeError(w, 500, "could not sign out Halvo device");
  }
  // A copy Redis would not delete is distrusted until it expires, so the television's next
  // request is refused either way.
  (void)gateway_.dropSessionCopy(ctx, *hash);
  auth_.retireSignedOutDevice(ctx, device);
  w.WriteHeader(204);
}

void AccountsArea::handleDeleteAccount(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  if (user.empty()) return writeError(w, 400, "user is required");
  // One call removes the user's sessions and returns their hashes, as several televisions may be
  // signed in.
  auto hashes = store_->DeleteUserSessions(gateway_.storeCall(ctx), user);
  if (!hashes) {
    if (hashes.error().is(store::ErrNotFound)) return writeError(w, 404, "Halvo account not found");
    gateway_.loggerFor(ctx).error("Halvo account sign-out failed",
                                  {{"user", user}, {"error", hashes.error()}});
    return writeError(w, 500, "could not revoke Halvo account access");
  }
  // A copy that cannot be dropped does not stop the loop, so the remaining sessions are still
  // dealt with.
  for (const std::string& hash : *hashes) (void)gateway_.dropSessionCopy(ctx, hash);
  if (cache_ != nullptr) (void)cache_->InvalidateUser(ctx, user);
  w.WriteHeader(204);
}

// --- settings ---------------------------------------------------------------------------------

void AccountsArea::handlePushPreferences(ResponseWriter& w, Request& req) {
  const std::string user = pathID(req, "userID");
  if (user.empty()) return writeError(w, 400, "user is required");
  auto body = readJSONBody(req);
  std::optional<std::optional<json::Value>> sent;
  if (body) sent = sentPreferences(*body);
  // A body that could not be read leaves sent empty, just as a body of the wrong shape does, so
  // this one check covers both.
  if (!sent) return writeError(w, 400, "malformed request body");
  // The outer optional is known to be filled here. An empty inner one becomes a null pointer,
  // which normalizePreferences also gets on a reset, so pushing an empty body saves the same
  // document as a reset. The pointer leads into sent, which must outlive the call.
  const prefs::Document normalised =
      prefs::normalizePreferences(*sent ? &**sent : nullptr);
  // What is stored is the normalised document encoded anew, not the text the console sent.
  saveSettings(w, req, user, prefs::encodePreferences(normalised), "settings pushed to viewer",
               "admin preferences push failed", "could not push those settings");
}

void AccountsArea::handleResetPreferences(ResponseWriter& w, Request& req) {
  const std::string user = pathID(req, "userID");
  if (user.empty()) return writeError(w, 400, "user is required");
  // A reset saves the default document as a new write and does not delete what is stored, so it
  // also goes through the store's revision handling and is marked as coming from the console.
  saveSettings(w, req, user, prefs::encodePreferences(prefs::normalizePreferences(nullptr)),
               "settings reset to defaults", "admin preferences reset failed",
               "could not reset those settings");
}

void AccountsArea::saveSettings(ResponseWriter& w, Request& req, const std::string& user,
                                std::string document, std::string_view successLog,
                                std::string_view failureLog, std::string_view failureAnswer) {
  const Context& ctx = req.ctx();
  const logging::Logger lg = gateway_.loggerFor(ctx);
  // Unconditional: the console's document wins over whatever a television last saw.
  const store::PreferenceWrite write{.Preferences = std::move(document),
                                     .ExpectedRevision = store::kAnyPreferenceRevision,
                                     .Source = std::string(store::kPreferenceSourceAdmin)};
  auto saved = store_->SetUserPreferences(gateway_.storeCall(ctx), user, write);
  // The caller's own texts are used for the log and the answer, so a failed push and a failed
  // reset can be told apart although they share this code.
  if (!saved) {
    lg.error(failureLog, {{"user", user}, {"error", saved.error()}});
    return writeError(w, 500, failureAnswer);
  }
  lg.info(successLog, {{"user", user}, {"revision", saved->Revision}, {"source", saved->Source}});
  // The answer is built from what the store returned, so the console gets the new revision and
  // time of this write and not a repeat of what it sent.
  writeJSON(w, 200,
            prefs::responseFor(saved->Preferences, saved->Revision, saved->UpdatedAt,
                               saved->Source));
}

}  // namespace halvo::api
