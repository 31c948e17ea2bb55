// The service status's inputs that other features own. Until a feature is built its operation
// here gives what the feature gives when it has nothing to say (no alerts, revision 0, an empty
// theme summary); it is never made to look as if it worked.
#include "api/status/status_sources.h"

#include <fmt/format.h>

#include <algorithm>

#include "api/logcontext.h"
#include "api/status/status_area.h"
#include "library/syncer.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

// The id, kind, title and message are written even when empty; the other four each depend on their
// own text.
void writeJSON(platform::json::Writer& w, const ClientAlert& a) {
  w.beginObject();
  w.key("id").string(a.ID);
  w.key("kind").string(a.Kind);
  if (!a.Label.empty()) w.key("label").string(a.Label);
  w.key("title").string(a.Title);
  w.key("message").string(a.Message);
  if (!a.ItemID.empty()) w.key("itemId").string(a.ItemID);
  if (!a.ImageTag.empty()) w.key("imageTag").string(a.ImageTag);
  if (!a.AiredAt.empty()) w.key("airedAt").string(a.AiredAt);
  w.endObject();
}

// Gathers pointers to the alerts of all groups, sorts those by time and copies only the winners.
// The pointers lead into `groups`, which must stay unchanged until the copies are made.
std::vector<ClientAlert> mergeAlerts(const std::vector<std::vector<ClientAlert>>& groups) {
  struct Dated {
    platform::Time at;  // zero (the earliest) when missing or unreadable
    const ClientAlert* alert;
  };
  std::vector<Dated> all;
  for (const auto& group : groups) {
    for (const auto& a : group) {
      // Times are compared as instants, not as text, because offsets may differ: 10:00+02:00 is
      // 08:00Z, older than 09:00Z, though its text sorts after it.
      auto t = platform::Time::parseRFC3339(a.AiredAt);
      all.push_back({t ? *t : platform::Time(), &a});
    }
  }
  // The comparison must stay strict, as the sort requires. Equal times then keep their order, so
  // among undated alerts those of an earlier group win.
  std::stable_sort(all.begin(), all.end(),
                   [](const Dated& x, const Dated& y) { return x.at > y.at; });
  std::vector<ClientAlert> out;
  // Five alerts give the newest three, two give both, and no groups give an empty list.
  for (std::size_t i = 0; i < all.size() && i < 3; ++i) out.push_back(*all[i].alert);
  return out;
}

// The ID joins the direction and the second: a loss at Unix time 1700000000 is
// "emby:down:1700000000". An outage and a recovery within one second therefore still differ, while
// two calls for the same direction in that second share an ID.
ClientAlert reachabilityAlert(bool up, platform::Time now) {
  const platform::Time utc = now.utc();
  if (up) {
    return ClientAlert{.ID = fmt::format("emby:up:{}", utc.unixSeconds()),
                       .Kind = "server-restored",
                       .Label = "SERVER BACK ONLINE",
                       .Title = "Emby is responding again",
                       .Message = "Playback and browsing are working normally.",
                       .AiredAt = utc.formatRFC3339()};
  }
  // ItemID and ImageTag stay empty in both alerts, so writeJSON leaves them out.
  return ClientAlert{
      .ID = fmt::format("emby:down:{}", utc.unixSeconds()),
      .Kind = "server-unreachable",
      .Label = "SERVER NOT RESPONDING",
      .Title = "Emby has stopped communicating",
      .Message = "Playback may stop until it is back. Halvo will say when it returns.",
      .AiredAt = utc.formatRFC3339()};
}

// --- seams of features not built yet ------------------------------------------------------------

std::vector<ClientAlert> StatusArea::publishedAlerts(const Context&) const { return {}; }

std::vector<ClientAlert> StatusArea::sonarrAiredAlerts(const Context&) const { return {}; }

void StatusArea::publishAlert(const Context&, const ClientAlert&, platform::Duration) {}

std::int64_t StatusArea::preferenceRevisionFor(const Request&, const store::Session&) const {
  return 0;
}

ThemeStatus StatusArea::themeStatusFor(const Context&, const store::Session&) const { return {}; }

void StatusArea::AnnounceLibrarySync(const Context&, const library::Result&) {}

// Without a store, or with neither client present, the answer is no before any database read. One
// of the two clients is enough to go on to the policy.
bool StatusArea::requestAllowed(const Request& req, const store::Session& session) const {
  if (store_ == nullptr || (sonarr_ == nullptr && radarr_ == nullptr)) return false;
  auto policy = store_->RequestPolicy(gateway_.storeCall(req.ctx()));
  if (!policy) {
    // A failed read refuses the viewer just as the policy would; this log line is what tells the
    // two apart.
    gateway_.loggerFor(req.ctx()).error("request policy read failed", {{"error", policy.error()}});
    return false;
  }
  return policy->Allows(session.EmbyUserID);
}

}  // namespace halvo::api
