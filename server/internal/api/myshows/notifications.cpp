// GET and PUT /v1/notifications, POST /v1/notifications/{id}/{read|dismiss}.
#include <algorithm>

#include "api/myshows/my_shows_area.h"
#include "api/myshows/strict_body.h"
#include "api/shows/shows_area.h"
#include "api/shows/series_match.h"
#include "followed/followed.h"
#include "platform/core/text.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The settings as a PUT decodes them: lead days as sent (the store clamps what it keeps).
struct Settings {
  // The handler fills all three from the stored row before it decodes a body, so these defaults
  // don't decide what an omitted member becomes. LeadDays is 64 bits wide so that a huge number
  // still decodes and can be clamped afterwards.
  bool Enabled = true;
  bool ShowReturnAlerts = true;
  std::int64_t LeadDays = 7;
};

// The pointer is unnamed and unread: its type alone picks this binding. The binding is built on
// the first call and shared from then on, and its member names are the ones a strict decode
// accepts.
const json::Binding<Settings>& jsonBinding(const Settings*) {
  static const auto b = json::Binding<Settings>("store.NotificationPreferences")
                            .field("enabled", &Settings::Enabled)
                            .field("showReturnAlerts", &Settings::ShowReturnAlerts)
                            .field("leadDays", &Settings::LeadDays);
  return b;
}

// How far ahead a return pass may look, whatever the lead days given: a century.
constexpr std::int64_t kLongestLead = 36600;

}  // namespace

void MyShowsArea::handleNotifications(ResponseWriter& w, Request& req, store::Session session) {
  const Context& ctx = req.ctx();
  if (store_ == nullptr) {
    writeError(w, 500, "could not load notification preferences");
    return;
  }
  // A PUT needs the stored row as well, because its body is decoded over these values. With
  // leadDays 1 stored, {"enabled":false} turns notices off and keeps the 1.
  auto stored = store_->NotificationPreferences(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!stored) {
    writeError(w, 500, "could not load notification preferences");
    return;
  }
  Settings settings{.Enabled = stored->Enabled,
                    .ShowReturnAlerts = stored->ShowReturnAlerts,
                    .LeadDays = stored->LeadDays};
  if (req.method() == "PUT") {
    // decodeStrict has already written the 400 when it gives false, so nothing more may be written
    // here, and nothing has been saved.
    if (!decodeStrict(w, req, settings)) return;
    // The clamp runs in 64 bits, before the cast to int; the other way round, a huge value would
    // be cut to some unrelated number first. `settings` itself keeps the value as sent.
    const store::NotificationPreferences save{
        .Enabled = settings.Enabled,
        .ShowReturnAlerts = settings.ShowReturnAlerts,
        .LeadDays = static_cast<int>(std::clamp<std::int64_t>(
            settings.LeadDays, store::kMinNotificationLeadDays, store::kMaxNotificationLeadDays))};
    if (auto st = store_->SetNotificationPreferences(gateway_.storeCall(ctx), session.EmbyUserID,
                                                    save);
        !st) {
      writeError(w, 500, "could not save notification preferences");
      return;
    }
  }
  // This runs before the list is read, so a notice filed now is in the same answer. It uses the
  // lead days as sent: a PUT of 0 looks 0 days ahead, while the next GET uses the stored minimum.
  if (settings.Enabled && settings.ShowReturnAlerts) {
    syncReturnNotifications(ctx, settings.LeadDays, session);
  }
  auto list = store_->UserNotifications(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!list) {
    writeError(w, 500, "could not load notifications");
    return;
  }
  writeJSON(w, 200, [&](json::Writer& jw) -> platform::Status {
    jw.beginObject().key("notifications").beginArray();
    for (const auto& n : *list) {
      if (auto st = writeJSON(jw, n); !st) return st;
    }
    jw.endArray();
    // These are the settings this request worked with, not a fresh read of the row, so a PUT may
    // answer a lead that differs from the clamped one stored.
    jw.key("preferences").beginObject();
    jw.key("enabled").boolean(settings.Enabled);
    jw.key("showReturnAlerts").boolean(settings.ShowReturnAlerts);
    jw.key("leadDays").int64(settings.LeadDays);
    jw.endObject().endObject();
    return jw.status();
  });
}

// Filing is best effort: with no Sonarr client, no followed shows or a failed read it just
// returns, and the caller still lists what was filed earlier.
void MyShowsArea::syncReturnNotifications(const Context& ctx, std::int64_t leadDays,
                                      const store::Session& session) {
  if (sonarr_ == nullptr) return;
  auto shows = store_->UserShows(gateway_.storeCall(ctx), session.EmbyUserID);
  if (!shows || shows->empty()) return;
  auto series = shows_.sonarrSeriesCatalogue(ctx);
  if (!series) return;
  const platform::Time now = gateway_.now();
  // Clamped before narrowing: 9223372036854775807 becomes 36600, and a negative lead stays
  // negative.
  const int lead = static_cast<int>(std::clamp(leadDays, -kLongestLead, kLongestLead));
  for (const store::UserShow& show : *shows) {
    const sonarr::Series* match = shows::matchSonarrSeries(*series, show);
    if (match == nullptr) continue;
    auto notice = followed::returnNotice(show.ItemID, show.Title, match->NextAiring, now, lead);
    // The source key identifies the notice, so repeated passes over one airing don't pile up rows.
    // The result is dropped on purpose: one failed write must not keep the remaining shows from
    // being filed.
    if (!notice) continue;
    (void)store_->UpsertNotification(gateway_.storeCall(ctx), session.EmbyUserID,
                                    notice->SourceKey, notice->Kind, notice->ItemID,
                                    notice->Title, notice->Message, notice->EventAt);
  }
}

void MyShowsArea::handleNotificationAction(ResponseWriter& w, Request& req, store::Session session) {
  // Text that is no number and a number too large for 64 bits both fail to parse. The id is
  // checked before the action, so a bad id with an unknown action answers 400, not 404.
  auto id = platform::parseInt64(req.pathValue("id"));
  if (!id || *id <= 0) {
    writeError(w, 400, "invalid notification id");
    return;
  }
  const std::string_view action = req.pathValue("action");
  if (action != "read" && action != "dismiss") {
    writeError(w, 404, "unknown notification action");
    return;
  }
  if (store_ == nullptr) {
    writeError(w, 500, "could not update notification");
    return;
  }
  platform::Status st;
  // The session's user goes along with the id, which is what confines the change to the viewer's
  // own rows. A call that matches no row still counts as success and ends in the 204.
  if (action == "read") {
    st = store_->MarkNotificationRead(gateway_.storeCall(req.ctx()), session.EmbyUserID, *id);
  } else {
    st = store_->DismissNotification(gateway_.storeCall(req.ctx()), session.EmbyUserID, *id);
  }
  if (!st) {
    writeError(w, 500, "could not update notification");
    return;
  }
  w.WriteHeader(204);
}

}  // namespace halvo::api
