// The console's accounts page: every household member who has signed in on a television, with
// their televisions, questionnaire answers, settings document and theme allowlist, and what an
// operator does to one account.
//
//   GET    /admin/api/accounts                                    the accounts answer
//   PUT    /admin/api/accounts/{userID}/recommendations/prompt    ask for the questionnaire
//   DELETE /admin/api/accounts/{userID}/recommendations           clear the questionnaire answers
//   PUT    /admin/api/accounts/{userID}/devices/{deviceID}        rename a television
//   DELETE /admin/api/accounts/{userID}/devices/{deviceID}        sign one television out
//   DELETE /admin/api/accounts/{userID}/sessions                  sign every television out
//   PUT    /admin/api/accounts/{userID}/preferences               push a settings document
//   DELETE /admin/api/accounts/{userID}/preferences               reset the settings to defaults
//
// Path values are trimmed. A path value the store could never hold (a NUL or invalid UTF-8)
// is answered like a missing one. The settings history, its restore and the theme allowlist
// write of the same page belong to the preferences area.
//
// No state of its own: every call is store statements (each its own statement or transaction)
// and best-effort cache deletions after them.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "api/gateway.h"
#include "recommend/weighted_profile.h"

namespace halvo::api {

class AuthArea;
class RouteTable;

// The body caps of the rename and of the settings push.
inline constexpr std::uint64_t kRenameDeviceBodyLimit = 2048;
inline constexpr std::uint64_t kPushPreferencesBodyLimit = 65536;
// The longest television name, in code points.
inline constexpr std::size_t kMaxAdminDeviceName = 80;

// One questionnaire rating as the page lists it. JSON: "itemId", "title", "rating".
struct AdminOnboardingRating {
  std::string ItemID;
  std::string Title;  // the library title, or the item id when the library has none
  std::int64_t Rating = 0;
};

// The ratings of a questionnaire document, highest rating first, then by title compared
// after lower-casing; `titles` maps item ids to library titles.
std::vector<AdminOnboardingRating> adminOnboardingRatings(
    const recommend::OnboardingPreferences& answers,
    const std::map<std::string, std::string, std::less<>>& titles);

class AccountsArea {
 public:
  AccountsArea(Gateway& gateway, AuthArea& auth, store::Store* store, cache::Cache* cache);
  AccountsArea(const AccountsArea&) = delete;
  AccountsArea& operator=(const AccountsArea&) = delete;

  void routes(RouteTable& r);

 private:
  // 500 "could not load Halvo accounts" when the accounts cannot be read; library titles,
  // settings documents and theme allowlists only decorate and never fail it.
  void handleAccounts(ResponseWriter& w, Request& req);
  // 404 "Halvo account not found" for a user who never signed in on a television, 409 when the
  // questionnaire is complete; 204 once `prompted` is stored.
  void handlePromptRecommendations(ResponseWriter& w, Request& req);
  void handleRenameDevice(ResponseWriter& w, Request& req);
  // Ends the session at once (its Redis copy too), then retires the device at Emby and drops
  // its version history unless another household member is still signed in on it.
  void handleDeleteDevice(ResponseWriter& w, Request& req);
  // Every session of the user and their Redis copies, and the user's cached pages. Emby
  // devices, version histories, settings, themes and answers stay.
  void handleDeleteAccount(ResponseWriter& w, Request& req);
  // The document sent, normalised (keys not sent and invalid values take their defaults,
  // unknown keys drop out), stored as a new revision by "admin" whatever revision the
  // televisions hold: a television's next save from an older revision is answered 409 with it.
  void handlePushPreferences(ResponseWriter& w, Request& req);
  // The all-defaults document as a new revision; the history keeps the earlier ones.
  void handleResetPreferences(ResponseWriter& w, Request& req);
  // Stores `document` for `user` unconditionally and answers the new revision (200), or logs
  // `failureLog` and answers 500 `failureAnswer`.
  void saveSettings(ResponseWriter& w, Request& req, const std::string& user,
                    std::string document, std::string_view successLog,
                    std::string_view failureLog, std::string_view failureAnswer);
  void handleResetRecommendations(ResponseWriter& w, Request& req);

  Gateway& gateway_;
  AuthArea& auth_;
  store::Store* store_;
  cache::Cache* cache_;
};

}  // namespace halvo::api
