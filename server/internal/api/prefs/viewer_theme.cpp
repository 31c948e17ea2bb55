// GET /v1/theme, the console's theme write, and the theme other areas read.
#include <string>
#include <vector>

#include "api/features.h"
#include "api/prefs/no_store.h"
#include "api/prefs/prefs_area.h"
#include "api/respond.h"
#include "api/query_params.h"
#include "platform/core/text.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The console's list of theme ids: `themes` an array of texts (or null, or absent); members
// named otherwise are ignored. nullopt for a body of any other shape.
std::optional<std::vector<std::string>> decodeThemes(const json::Document& body) {
  const json::Value root = body.root();
  std::vector<std::string> ids;
  // A null body, a missing list and a null list all mean an empty list, which lifts the
  // restriction: the viewer may use every everyday theme.
  if (root.isNull()) return ids;
  if (!root.isObject()) return std::nullopt;
  auto list = root.findFold("themes");
  if (!list || list->isNull()) return ids;
  if (!list->isArray()) return std::nullopt;
  for (const json::Value& e : list->elements()) {
    auto id = e.asString();
    // One element that is not a text refuses the whole list. Unknown theme names do pass here and
    // are dropped later, when the list is normalised.
    if (!id) return std::nullopt;
    ids.emplace_back(*id);
  }
  return ids;
}

}  // namespace

// Does not report failure to its caller. It starts from the default theme and an empty allowlist,
// and each store read replaces its own part, so losing one leaves the other in force.
themes::ResolvedTheme PrefsArea::themeFor(const Context& ctx, const store::Session& session) const {
  std::string chosen(themes::kDefaultTheme);
  std::vector<std::string> allowlist;
  if (store_ != nullptr && !session.EmbyUserID.empty()) {
    if (auto stored = store_->UserPreferences(gateway_.storeCall(ctx), session.EmbyUserID)) {
      const prefs::Document settings = prefs::decodePreferences(stored->Preferences);
      if (const auto* id = std::get_if<std::string>(&prefs::valueOf(settings, prefs::kThemeId))) {
        chosen = *id;
      }
    } else {
      gateway_.loggerFor(ctx).warn("theme preference unavailable", {{"error", stored.error()}});
    }
    if (auto granted = store_->UserThemes(gateway_.storeCall(ctx), session.EmbyUserID)) {
      allowlist = std::move(*granted);
    } else {
      gateway_.loggerFor(ctx).warn("theme allowlist unavailable", {{"error", granted.error()}});
    }
  }
  // The switches are read even without a store or a viewer, since a season applies to everyone and
  // overrides the choice found above.
  const bool seasons = features_.featureEnabled(ctx, "seasonal_themes");
  const bool decorations = features_.featureEnabled(ctx, "seasonal_decorations");
  // The household's calendar, not the host's: a season starts at the household's midnight.
  return themes::resolveTheme(chosen, allowlist, seasons, decorations,
                              gateway_.now().in(gateway_.cfg().SonarrLocation));
}

// Goes through the same resolution as GET /v1/theme, so the revision in the status matches the one
// that route reports for the same state.
ThemeStatus PrefsArea::themeStatusFor(const Context& ctx, const store::Session& session) const {
  const themes::ResolvedTheme t = themeFor(ctx, session);
  return ThemeStatus{
      .ID = t.ID, .Revision = t.Revision, .Seasonal = t.Seasonal, .Locked = t.Locked};
}

void PrefsArea::handleTheme(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  const themes::ResolvedTheme theme = themeFor(ctx, session);
  // themeFor does not hand back the allowlist it read, so it is fetched again for the list on
  // offer. If that fails the list stays empty and every everyday theme is offered.
  std::vector<std::string> allowlist;
  if (store_ != nullptr && !session.EmbyUserID.empty()) {
    if (auto granted = store_->UserThemes(gateway_.storeCall(ctx), session.EmbyUserID)) {
      allowlist = std::move(*granted);
    }
  }
  // An allowlist with no usable entry still offers something: halloween and bogus together give
  // just midnight.
  const std::vector<const themes::Definition*> available = themes::availableThemes(allowlist);
  writeJSON(w, 200, [&](json::Writer& jw) {
    jw.beginObject();
    jw.key("schemaVersion").int64(1);
    jw.key("theme");
    (void)writeJSON(jw, theme);
    jw.key("available").beginArray();
    for (const themes::Definition* d : available) (void)writeJSON(jw, *d);
    jw.endArray();
    jw.endObject();
  });
}

void PrefsArea::handleAdminUserThemes(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  // A blank id, such as %20 in the path, arrives here as empty and is refused before the body is
  // read.
  if (user.empty()) {
    writeError(w, 400, "user is required");
    return;
  }
  auto body = readJSONBody(req);
  std::optional<std::vector<std::string>> ids;
  if (body) ids = decodeThemes(*body);
  if (!ids) {
    writeError(w, 400, "malformed request body");
    return;
  }
  // Puts the ids in catalogue order and drops repeats, unknown names and seasonal themes: plum,
  // graphite, plum becomes graphite, plum. Naming all six everyday themes gives an empty list, the
  // stored form of "no restriction".
  const std::vector<std::string> allowlist = themes::normalizeThemeAllowlist(*ids);
  auto st = store_ != nullptr ? store_->SetUserThemes(gateway_.storeCall(ctx), user, allowlist)
                              : platform::Fail(kNoStore);
  if (!st) {
    gateway_.loggerFor(ctx).error("theme allowlist write failed",
                                  {{"user", user}, {"error", st.error()}});
    writeError(w, 500, "could not save those themes");
    return;
  }
  // The label of an empty list is "all", so the log does not read as if nothing were allowed.
  const std::string label = themes::themeListLabel(allowlist);
  gateway_.loggerFor(ctx).info("themes allowed for viewer", {{"user", user}, {"themes", label}});
  writeJSON(w, 200, [&](json::Writer& jw) {
    // Answers with the normalised list, so the console shows what was stored and not what it sent.
    jw.beginObject().key("themes").beginArray();
    for (const std::string& id : allowlist) jw.string(id);
    jw.endArray().endObject();
  });
}

}  // namespace halvo::api
