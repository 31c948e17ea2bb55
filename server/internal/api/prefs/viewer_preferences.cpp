// GET and PUT /v1/preferences, and the readers other areas call.
#include <vector>

#include "api/prefs/no_store.h"
#include "api/prefs/prefs_area.h"
#include "api/respond.h"
#include "api/route_table.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The body of the viewer's save, decoded as the app's JSON library would bind it.
struct SaveRequest {
  // A body that names no revision keeps 0, which is current only while the viewer has nothing
  // stored. A first save may therefore leave it out, while a later one without it is answered 409.
  std::int64_t Revision = 0;               // the revision the television last saw
  std::optional<json::Value> Preferences;  // absent or null: an empty document
};

// The save's members: `revision` a whole number (or null), `preferences` an object (or null);
// members named otherwise are ignored. nullopt for a body of any other shape.
std::optional<SaveRequest> decodeSave(const json::Document& body) {
  const json::Value root = body.root();
  SaveRequest out;
  // A bare JSON null counts as an empty save, the same as {}: revision 0 and no document.
  if (root.isNull()) return out;
  if (!root.isObject()) return std::nullopt;
  if (auto rev = root.findFold("revision"); rev && !rev->isNull()) {
    // Only a whole number within 64 bits passes, so 1.5, "1", true and 99999999999999999999 refuse
    // the entire body. A negative number passes: the store takes -1 as "save over whatever is
    // stored".
    auto n = rev->asInt64();
    if (!n) return std::nullopt;
    out.Revision = *n;
  }
  if (auto p = root.findFold("preferences"); p && !p->isNull()) {
    // Refusing here keeps a value that cannot be stored, such as 1e400 or a text with a NUL, from
    // reaching the database, where it would turn into a 500 instead of a 400.
    if (!prefs::readableDocument(*p)) return std::nullopt;
    out.Preferences = *p;
  }
  return out;
}

}  // namespace

// The store may be null. Reading or saving preferences then answers 500, while the readers for
// other areas fall back to defaults, so a new use of store_ needs the same check.
PrefsArea::PrefsArea(Gateway& gateway, const FeatureSwitches& features, store::Store* store)
    : gateway_(gateway), features_(features), store_(store) {}

void PrefsArea::routes(RouteTable& r) {
  r.device("GET /v1/preferences", *this, &PrefsArea::handlePreferences);
  // Shares its handler with the GET, which tells the two apart by method. A body over the limit
  // gets the same 400 as one that does not parse.
  r.device("PUT /v1/preferences", *this, &PrefsArea::handlePreferences,
           RouteBody::upTo(kPreferencesBodyLimit));
  r.device("GET /v1/theme", *this, &PrefsArea::handleTheme);
  r.admin("GET /admin/api/accounts/{userID}/preferences/history", *this,
          &PrefsArea::handleAdminPreferenceHistory);
  r.admin("POST /admin/api/accounts/{userID}/preferences/revisions/{revision}/restore", *this,
          &PrefsArea::handleAdminRestorePreferences);
  r.admin("PUT /admin/api/accounts/{userID}/themes", *this, &PrefsArea::handleAdminUserThemes,
          RouteBody::upTo(kThemesBodyLimit));
}

// Reads, saves and conflicts all answer through here, so the television handles one shape
// whichever of them it gets.
prefs::Response PrefsArea::payloadFor(const store::UserPreferences& stored) {
  return prefs::responseFor(stored.Preferences, stored.Revision, stored.UpdatedAt, stored.Source);
}

void PrefsArea::handlePreferences(ResponseWriter& w, Request& req, store::Session session) {
  if (req.method() == "GET") {
    getPreferences(w, req, session);
  } else {
    putPreferences(w, req, session);
  }
}

void PrefsArea::getPreferences(ResponseWriter& w, Request& req, const store::Session& session) {
  const Context& ctx = req.ctx();
  auto stored = store_ != nullptr
                    ? store_->UserPreferences(gateway_.storeCall(ctx), session.EmbyUserID)
                    : platform::Fail(kNoStore);
  // The cause goes to the log only; the television gets a fixed text.
  if (!stored) {
    gateway_.loggerFor(ctx).error("preferences read failed", {{"error", stored.error()}});
    writeError(w, 500, "could not read your settings");
    return;
  }
  // Being sent a revision counts as having seen it. The call is also made for revision 0, which
  // leaves no acknowledgement behind.
  recordPreferenceAck(ctx, session, stored->Revision);
  writeJSON(w, 200, payloadFor(*stored));
}

void PrefsArea::putPreferences(ResponseWriter& w, Request& req, const store::Session& session) {
  const Context& ctx = req.ctx();
  auto body = readJSONBody(req);
  std::optional<SaveRequest> save;
  // An unreadable body and one of the wrong shape both leave save empty, so they share one answer.
  if (body) save = decodeSave(*body);
  if (!save) {
    writeError(w, 400, "malformed request body");
    return;
  }
  // A null pointer asks for all defaults. Normalising also drops unknown settings and rewrites
  // values, so 20.0 is stored as 20.
  const prefs::Document normalised =
      prefs::normalizePreferences(save->Preferences ? &*save->Preferences : nullptr);

  // The device fields come from the session and not from the body, so a save is recorded under the
  // television that is signed in.
  store::PreferenceWrite write{.Preferences = prefs::encodePreferences(normalised),
                               .ExpectedRevision = save->Revision,
                               .Source = std::string(store::kPreferenceSourceDevice),
                               .DeviceID = session.DeviceID,
                               .DeviceName = session.DeviceName,
                               .ClientVersion = session.ClientVersion};
  auto saved = store_ != nullptr
                   ? store_->SetUserPreferences(gateway_.storeCall(ctx), session.EmbyUserID, write)
                   : platform::Fail(kNoStore);
  // This has to come before the general failure check below, or an ordinary race between two
  // televisions would be logged as an error and answered 500.
  if (!saved && saved.error().is(store::ErrPreferencesConflict)) {
    // The television saw an older revision: it gets the newer document to show and to retry
    // from.
    auto current = store_->UserPreferences(gateway_.storeCall(ctx), session.EmbyUserID);
    // The conflict still stands when the newer document cannot be read, so the status stays 409
    // and only the document is missing.
    if (!current) {
      writeError(w, 409, "your settings changed elsewhere; reload them");
      return;
    }
    recordPreferenceAck(ctx, session, current->Revision);
    writeJSON(w, 409, payloadFor(*current));
    return;
  }
  if (!saved) {
    gateway_.loggerFor(ctx).error("preferences write failed", {{"error", saved.error()}});
    writeError(w, 500, "could not save your settings");
    return;
  }
  recordPreferenceAck(ctx, session, saved->Revision);
  gateway_.loggerFor(ctx).info("preferences saved",
                               {{"revision", saved->Revision}, {"source", saved->Source}});
  // Answers with what the store returned, not with what was sent, so the television learns the new
  // revision and the normalised values.
  writeJSON(w, 200, payloadFor(*saved));
}

void PrefsArea::recordPreferenceAck(const Context& ctx, const store::Session& session,
                                    std::int64_t revision) const {
  if (store_ == nullptr) return;
  // A failure is only a warning: the callers have their answer ready, and a lost acknowledgement
  // must not cost the viewer a read or a save.
  if (auto st =
          store_->RecordPreferenceAck(gateway_.storeCall(ctx), session.EmbyUserID, session.DeviceID,
                                      session.DeviceName, session.ClientVersion, revision);
      !st) {
    gateway_.loggerFor(ctx).warn("preference acknowledgement not recorded",
                                 {{"error", st.error()}});
  }
}

SubtitlePreference PrefsArea::subtitlePreferenceFor(const Context& ctx,
                                                    const store::Session& session) const {
  // Both dereferences and std::get rely on the settings catalogue having these two keys with a
  // bool and a text default; changing either type there makes std::get throw here.
  SubtitlePreference out{
      .Enabled = std::get<bool>(prefs::definitionFor(prefs::kSubtitlesEnabled)->Default),
      .Language = std::get<std::string>(prefs::definitionFor(prefs::kSubtitleLanguage)->Default)};
  if (store_ == nullptr || session.EmbyUserID.empty()) return out;
  auto stored = store_->UserPreferences(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!stored) {
    gateway_.loggerFor(ctx).warn("subtitle preference unavailable", {{"error", stored.error()}});
    return out;
  }
  // Kept as a named local because the pointers below are taken from what valueOf returns for it. A
  // value of another type leaves the default in place.
  const prefs::Document settings = prefs::decodePreferences(stored->Preferences);
  if (const bool* on = std::get_if<bool>(&prefs::valueOf(settings, prefs::kSubtitlesEnabled))) {
    out.Enabled = *on;
  }
  if (const auto* lang =
          std::get_if<std::string>(&prefs::valueOf(settings, prefs::kSubtitleLanguage))) {
    out.Language = *lang;
  }
  return out;
}

// Reads the revision alone, without the document. A result of 0 means nothing stored, no viewer,
// no store or a failed read; the caller cannot tell these apart.
std::int64_t PrefsArea::preferenceRevisionFor(const Context& ctx,
                                              const store::Session& session) const {
  if (store_ == nullptr || session.EmbyUserID.empty()) return 0;
  auto revision = store_->UserPreferenceRevision(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!revision) {
    gateway_.loggerFor(ctx).warn("preference revision unavailable", {{"error", revision.error()}});
    return 0;
  }
  return *revision;
}

}  // namespace halvo::api
