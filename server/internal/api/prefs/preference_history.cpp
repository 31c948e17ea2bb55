// The console's view of a viewer's settings history: the listed revisions with what each
// changed and who made it, how far each television is behind, and the restore of a revision.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "api/prefs/no_store.h"
#include "api/prefs/prefs_area.h"
#include "api/respond.h"
#include "api/query_params.h"
#include "platform/core/text.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;
using platform::Status;

namespace {

// The order of the checks decides the label. An admin revision reads "Admin console" even if it
// carries a device name. A device name comes next whatever the source, and a device revision
// without one falls back to "A television". A source that fits none of these is shown as stored.
std::string authorOf(const store::PreferenceRevision& r) {
  if (r.Source == store::kPreferenceSourceAdmin) return "Admin console";
  if (!r.DeviceName.empty()) return r.DeviceName;
  if (r.Source == store::kPreferenceSourceDevice) return "A television";
  return r.Source;
}

}  // namespace

// Works in two passes, because a change list needs the decoded document of the next older entry,
// which does not exist yet while the first pass is at its newer neighbour. The history is taken by
// value so that its rows can be moved into the result.
std::vector<AdminRevision> adminRevisions(std::vector<store::PreferenceRevision> history,
                                          std::int64_t current) {
  std::vector<AdminRevision> out;
  out.reserve(history.size());
  for (store::PreferenceRevision& r : history) {
    AdminRevision a;
    a.Preferences = prefs::decodePreferences(r.Preferences);
    a.Author = authorOf(r);
    // The mark goes by number alone: if no listed revision carries the current number, no entry is
    // marked.
    a.Current = r.Revision == current;
    // The move has to come last, since the lines above still read r.
    a.Stored = std::move(r);
    out.push_back(std::move(a));
  }
  // Relies on newest-first order: the neighbour at i + 1 is the "before" side. With revisions 3,
  // 2, 1, entry 3 is compared with 2, entry 2 with 1, and entry 1 is marked initial with an empty
  // change list. Testing i + 1 against the size also keeps an empty history from wrapping size() -
  // 1 around.
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i + 1 < out.size()) {
      out[i].Changes = prefs::preferenceChanges(&out[i + 1].Preferences, &out[i].Preferences);
    } else {
      // The oldest listed revision, even when older ones are held beyond the page.
      out[i].Initial = true;
    }
  }
  return out;
}

// Joins two sources by device ID: the sign-ins give name, version and last-seen time, the states
// give what was acknowledged. The first loop takes each sign-in with or without a state, the
// second adds the states that no sign-in claimed.
std::vector<AdminDevice> adminPreferenceDevices(
    const std::vector<store::HalvoDevice>& signedIn,
    const std::map<std::string, store::PreferenceDeviceState>& states, std::int64_t current) {
  // Held at 0 from below: the handler reads the current revision before the device states, so a
  // save and a fetch in between can leave a television ahead of `current`. At current 3, a
  // television at 1 is 2 behind and one at 4 is 0 behind.
  auto behind = [current](std::int64_t revision) {
    return current - revision > 0 ? current - revision : 0;
  };
  std::vector<AdminDevice> out;
  std::set<std::string, std::less<>> listed;
  for (const store::HalvoDevice& d : signedIn) {
    AdminDevice a{
        .DeviceID = d.ID, .Name = d.Name, .ClientVersion = d.Version, .LastSeen = d.LastSeen};
    if (auto it = states.find(d.ID); it != states.end()) {
      a.Revision = it->second.Revision;
      a.AckedAt = it->second.AckedAt;
    } else {
      // Revision stays 0 here, so the lag below is the whole current number. With nothing stored
      // that lag is 0, and only this flag then tells such a television from one that is up to
      // date.
      a.Never = true;
    }
    a.Behind = behind(a.Revision);
    listed.insert(d.ID);
    out.push_back(std::move(a));
  }
  // What is left in the map has a state but no sign-in. Version and last-seen time are known only
  // from a sign-in, so they keep their defaults.
  for (const auto& [id, state] : states) {
    if (listed.contains(id)) continue;
    out.push_back(AdminDevice{.DeviceID = id,
                              .Name = "Signed-out television",
                              .SignedOut = true,
                              .Revision = state.Revision,
                              .AckedAt = state.AckedAt,
                              .Behind = behind(state.Revision)});
  }
  // Signed-out entries share one name, so equal lags among them tie on every key; the stable sort
  // then keeps the ID order in which the map gave them.
  std::stable_sort(out.begin(), out.end(), [](const AdminDevice& a, const AdminDevice& b) {
    if (a.SignedOut != b.SignedOut) return !a.SignedOut;
    if (a.Behind != b.Behind) return a.Behind > b.Behind;
    return platform::toLower(a.Name) < platform::toLower(b.Name);
  });
  return out;
}

// A failed time or acknowledgement returns at once and leaves the object unclosed, so the caller
// must stop writing and pass the failure on, as the history handler does.
Status writeJSON(json::Writer& w, const AdminRevision& a) {
  const store::PreferenceRevision& r = a.Stored;
  w.beginObject();
  w.key("revision").int64(r.Revision);
  w.key("source").string(r.Source);
  w.key("author").string(a.Author);
  if (!r.DeviceID.empty()) w.key("deviceId").string(r.DeviceID);
  if (!r.ClientVersion.empty()) w.key("clientVersion").string(r.ClientVersion);
  if (r.RestoredFrom != 0) w.key("restoredFrom").int64(r.RestoredFrom);
  w.key("createdAt");
  if (auto st = platform::writeTime(w, r.CreatedAt); !st) return st;
  w.key("current").boolean(a.Current);
  w.key("changes").beginArray();
  for (const prefs::Change& c : a.Changes) (void)writeJSON(w, c);
  w.endArray();
  w.key("initial").boolean(a.Initial);
  w.key("preferences");
  (void)prefs::writeJSON(w, a.Preferences);
  w.key("acks").beginArray();
  for (const store::PreferenceAck& ack : r.Acks) {
    if (auto st = store::writeJSON(w, ack); !st) return st;
  }
  w.endArray();
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const AdminDevice& d) {
  w.beginObject();
  w.key("deviceId").string(d.DeviceID);
  w.key("name").string(d.Name);
  if (!d.ClientVersion.empty()) w.key("clientVersion").string(d.ClientVersion);
  w.key("lastSeen");
  // Written for signed-out televisions too, where it is the zero time; only an absent
  // acknowledgement leaves its member out.
  if (auto st = platform::writeTime(w, d.LastSeen); !st) return st;
  w.key("signedOut").boolean(d.SignedOut);
  w.key("revision").int64(d.Revision);
  if (d.AckedAt) {
    w.key("ackedAt");
    if (auto st = platform::writeTime(w, *d.AckedAt); !st) return st;
  }
  w.key("behind").int64(d.Behind);
  w.key("never").boolean(d.Never);
  w.endObject();
  return w.status();
}

// Two of the four reads are required: without the history or the current document the answer is a
// 500. The account and the device states only enrich the page, so their failure is logged as a
// warning and the answer goes out with less in it.
void PrefsArea::handleAdminPreferenceHistory(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  if (user.empty()) {
    writeError(w, 400, "user is required");
    return;
  }
  const logging::Logger log = gateway_.loggerFor(ctx);
  // This is the one test for a missing store. The later reads use store_ directly and depend on
  // the return that follows this failure.
  auto history = store_ != nullptr ? store_->UserPreferenceHistory(gateway_.storeCall(ctx), user,
                                                                   kAdminHistoryRevisions)
                                   : platform::Fail(kNoStore);
  if (!history) {
    log.error("preference history read failed", {{"user", user}, {"error", history.error()}});
    writeError(w, 500, "could not read the settings history");
    return;
  }
  auto current = store_->UserPreferences(gateway_.storeCall(ctx), user);
  if (!current) {
    log.error("preference read failed", {{"user", user}, {"error", current.error()}});
    writeError(w, 500, "could not read these settings");
    return;
  }
  store::HalvoAccount account;
  if (auto accounts = store_->HalvoAccounts(gateway_.storeCall(ctx))) {
    // A user who is not among the accounts is no error: the username stays empty, no television
    // counts as signed in, and the history is still answered.
    auto it = std::find_if(accounts->begin(), accounts->end(),
                           [&](const store::HalvoAccount& a) { return a.ID == user; });
    if (it != accounts->end()) account = std::move(*it);
  } else {
    log.warn("account unavailable for settings history", {{"error", accounts.error()}});
  }
  std::map<std::string, store::PreferenceDeviceState> states;
  // After a failure the map stays empty, so the signed-in televisions are all listed as never
  // having fetched.
  if (auto s = store_->PreferenceDeviceStates(gateway_.storeCall(ctx), user)) {
    states = std::move(*s);
  } else {
    log.warn("preference device states unavailable", {{"error", s.error()}});
  }

  const std::vector<AdminRevision> revisions =
      adminRevisions(std::move(*history), current->Revision);
  const std::vector<AdminDevice> devices =
      adminPreferenceDevices(account.Devices, states, current->Revision);
  // Members are written in name order, from "catalogue" to "username"; a new one belongs at its
  // alphabetical place.
  writeJSON(w, 200, [&](json::Writer& jw) -> Status {
    jw.beginObject();
    jw.key("catalogue");
    (void)prefs::writeCatalogue(jw);
    jw.key("currentRevision").int64(current->Revision);
    jw.key("currentSource").string(current->Source);
    jw.key("devices").beginArray();
    for (const AdminDevice& d : devices) {
      if (auto st = writeJSON(jw, d); !st) return st;
    }
    jw.endArray();
    jw.key("revisions").beginArray();
    for (const AdminRevision& r : revisions) {
      if (auto st = writeJSON(jw, r); !st) return st;
    }
    jw.endArray();
    // Revision 0 means that nothing is stored and the settings are the defaults.
    jw.key("saved").boolean(current->Revision > 0);
    jw.key("schemaVersion").int64(1);
    jw.key("updatedAt");
    if (current->UpdatedAt.isZero()) {
      jw.null();
    } else if (auto st = platform::writeTime(jw, current->UpdatedAt); !st) {
      return st;
    }
    jw.key("userId").string(user);
    jw.key("username").string(account.Username);
    jw.endObject();
    return jw.status();
  });
}

// A restore does not rewind the history. It writes the old document as a new revision: restoring 1
// while 2 is current gives 3, with 1 recorded as its origin.
void PrefsArea::handleAdminRestorePreferences(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  const std::string user = pathID(req, "userID");
  // Trimmed before parsing, so " 1 " is accepted; text that is no whole number, or one too large
  // for 64 bits, gives no value and is refused below together with 0 and negatives.
  auto revision = platform::parseInt64(platform::trimSpace(req.pathValue("revision")));
  if (user.empty() || !revision || *revision <= 0) {
    writeError(w, 400, "user and revision are required");
    return;
  }
  const logging::Logger log = gateway_.loggerFor(ctx);
  auto stored = store_ != nullptr
                    ? store_->PreferenceRevisionDocument(gateway_.storeCall(ctx), user, *revision)
                    : platform::Fail(kNoStore);
  // Has to come before the general failure check, which would turn a revision that is simply not
  // held into a logged error and a 500.
  if (!stored && stored.error().is(store::ErrNotFound)) {
    writeError(w, 404, "that revision is no longer held");
    return;
  }
  if (!stored) {
    log.error("preference revision read failed",
              {{"user", user}, {"revision", *revision}, {"error", stored.error()}});
    writeError(w, 500, "could not read that revision");
    return;
  }
  // Today's catalogue decides: values no longer valid, and settings added since, take today's
  // defaults.
  store::PreferenceWrite write{
      .Preferences = prefs::encodePreferences(prefs::decodePreferences(*stored)),
      .ExpectedRevision = store::kAnyPreferenceRevision,
      .Source = std::string(store::kPreferenceSourceAdmin),
      .RestoredFrom = *revision};
  // The write is not tied to a revision the console last saw, so a television's save in the
  // meantime does not turn the restore away.
  auto saved = store_->SetUserPreferences(gateway_.storeCall(ctx), user, write);
  if (!saved) {
    log.error("preference restore failed",
              {{"user", user}, {"revision", *revision}, {"error", saved.error()}});
    writeError(w, 500, "could not restore that revision");
    return;
  }
  log.info("settings restored", {{"user", user},
                                 {"revision", saved->Revision},
                                 {"restoredFrom", *revision},
                                 {"source", saved->Source}});
  // Answers the document as saved, with its new revision number and not the one that was asked
  // for.
  writeJSON(w, 200, payloadFor(*saved));
}

}  // namespace halvo::api
