// The MDBList settings: their 30-second in-memory copy, POST /admin/api/mdblist-settings, and the
// admin view the console shows. The API key goes from the console to the store and from the
// store into MDBList requests only: no answer and no log line carries it.
#include <algorithm>
#include <mutex>

#include "api/personal/ratings_area.h"
#include "api/respond.h"
#include "mdblist/display.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// A copy exactly 30 seconds old has already expired, because mdblistSettings compares with a
// strict less-than.
constexpr auto kSettingsCacheFor = std::chrono::seconds(30);
// Stored lists older than this count as stale on the dashboard.
constexpr auto kStaleAfter = std::chrono::hours(30 * 24);

// Being switched on is not enough: a key and at least one source are needed too. Settings that are
// switched off may lack either, so callers should go by this result and not by Enabled alone.
bool usable(const store::MDBListSettings& s) {
  return s.Enabled && !s.APIKey.empty() && !s.Sources.empty();
}

// A field left out of the body keeps the default given here, so a request without "enabled"
// switches ratings off.
struct SettingsRequest {
  bool Enabled = false;
  std::string APIKey;
  bool ClearAPIKey = false;
  std::vector<std::string> Sources;
};

// The pointer is never read; its type alone tells this overload apart from other bindings.
const json::Binding<SettingsRequest>& jsonBinding(const SettingsRequest*) {
  static const auto b = json::Binding<SettingsRequest>("api.mdblistSettingsRequest")
                            .field("enabled", &SettingsRequest::Enabled)
                            .field("apiKey", &SettingsRequest::APIKey)
                            .field("clearApiKey", &SettingsRequest::ClearAPIKey)
                            .field("sources", &SettingsRequest::Sources);
  return b;
}

}  // namespace

// The view carries only whether a key is set, never the key itself, so this writer cannot put it
// into an answer.
void writeJSON(json::Writer& w, const MDBListAdminSettings& s) {
  w.beginObject().key("enabled").boolean(s.Enabled).key("apiKeyConfigured").boolean(
      s.APIKeyConfigured);
  w.key("sources").beginArray();
  for (const std::string& source : s.Sources) w.string(source);
  w.endArray().key("availableSources").beginArray();
  // These come from the fixed source table and not from the settings, so the console can also
  // offer sources that are not selected yet.
  for (const mdblist::RatingSource& source : mdblist::movieRatingSources()) w.string(source.Key);
  w.endArray();
  w.key("cachedTitles").int64(s.CachedTitles).key("staleTitles").int64(s.StaleTitles).endObject();
}

// The lock is held only to look at the copy and to replace it, not during the store read, so a
// slow store does not block other callers. Several callers finding an expired copy may therefore
// each read the store.
MDBListSettingsRead RatingsArea::mdblistSettings(const Context& ctx) {
  if (store_ == nullptr) return {};
  // Taken before the store read, so the copy's age includes the time that read took.
  const platform::Time at = gateway_.now();
  {
    std::lock_guard lock(mdblistSettingsCache_.mu);
    const platform::Time& loaded = mdblistSettingsCache_.loadedAt;
    // A zero loadedAt means there is no copy. One loaded at 12:00:00 is served until 12:00:29 and
    // read again at 12:00:30.
    if (!loaded.isZero() && at.sub(loaded) < kSettingsCacheFor) {
      MDBListSettingsRead read{mdblistSettingsCache_.settings, false};
      read.usable = usable(read.settings);
      return read;
    }
  }
  auto stored = store_->MDBListSettings(gateway_.storeCall(ctx));
  if (!stored) {
    // Cut short by its caller's end (the warmer stopping with the process, a client gone), the
    // read found no fault to tell of.
    if (!ctx.done()) {
      gateway_.loggerFor(ctx).warn("MDBList settings unavailable", {{"error", stored.error()}});
    }
    // The copy is left as it was, so a failure is not remembered and the next call asks the store
    // again.
    return {};
  }
  {
    std::lock_guard lock(mdblistSettingsCache_.mu);
    mdblistSettingsCache_.settings = *stored;
    mdblistSettingsCache_.loadedAt = at;
  }
  // Worked out before the return moves the settings out of stored; afterwards the key and sources
  // could already be gone.
  const bool ok = usable(*stored);
  return {std::move(*stored), ok};
}

// Zeroing loadedAt is what forces the next mdblistSettings call back to the store.
void RatingsArea::forgetMDBListSettings() {
  std::lock_guard lock(mdblistSettingsCache_.mu);
  mdblistSettingsCache_.settings = {};
  mdblistSettingsCache_.loadedAt = {};
}

// Reads the store directly, past the 30-second copy. A failed settings read falls back to the
// store's defaults, so the dashboard still gets a view.
MDBListAdminSettings RatingsArea::mdblistAdminSettings(const Context& ctx) {
  store::MDBListSettings settings = store::DefaultMDBListSettings();
  MDBListAdminSettings view;
  if (store_ == nullptr) return view;
  if (auto stored = store_->MDBListSettings(gateway_.storeCall(ctx))) {
    settings = std::move(*stored);
  } else {
    gateway_.loggerFor(ctx).warn("MDBList settings read failed", {{"error", stored.error()}});
  }
  view.Enabled = settings.Enabled;
  view.APIKeyConfigured = !settings.APIKey.empty();
  view.Sources = std::move(settings.Sources);
  // The cutoff is 30 days before now: a title stored 31 days ago counts in both Total and Before.
  // If the query fails, the view keeps its initial counts.
  if (auto counts =
          store_->MediaRatingsStats(gateway_.storeCall(ctx), gateway_.now().add(-kStaleAfter))) {
    view.CachedTitles = counts->Total;
    view.StaleTitles = counts->Before;
  }
  return view;
}

// Every check comes before the single store write, so a refused request leaves the stored settings
// unchanged.
void RatingsArea::handleAdminMDBListSettings(ResponseWriter& w, Request& req) {
  const Context& ctx = req.ctx();
  SettingsRequest body;
  auto doc = readJSONBody(req);
  if (!doc || !json::decode(doc->root(), body)) {
    writeError(w, 400, "malformed request body");
    return;
  }
  if (store_ == nullptr) {
    writeError(w, 500, "could not read MDBList settings");
    return;
  }
  // Needed before the new settings are put together: a blank key or an empty source list may fall
  // back to the stored value.
  auto stored = store_->MDBListSettings(gateway_.storeCall(ctx));
  if (!stored) {
    writeError(w, 500, "could not read MDBList settings");
    return;
  }

  store::MDBListSettings next;
  next.Enabled = body.Enabled;
  // Clearing wins over a key sent in the same request. A key that is blank after trimming keeps
  // the stored one, since the console is never given the key to send back.
  if (body.ClearAPIKey) {
    next.APIKey.clear();
  } else if (std::string_view key = platform::trimSpace(body.APIKey); !key.empty()) {
    next.APIKey = std::string(key);
  } else {
    next.APIKey = stored->APIKey;
  }
  for (const std::string& entry : body.Sources) {
    // Normalised before the duplicate check, so " IMDB" and "imdb" become one entry. The order of
    // first appearance is kept.
    std::string source = platform::toLower(platform::trimSpace(entry));
    if (source.empty() || std::find(next.Sources.begin(), next.Sources.end(), source) !=
                              next.Sources.end()) {
      continue;
    }
    if (!store::ValidMDBListSource(source)) {
      writeError(w, 400, "unknown MDBList rating source");
      return;
    }
    next.Sources.push_back(std::move(source));
  }
  // Only a request that switches ratings off may inherit the stored sources; enabling with none
  // selected is refused.
  if (next.Enabled) {
    if (next.APIKey.empty()) {
      writeError(w, 400, "set an MDBList API key before enabling ratings");
      return;
    }
    if (next.Sources.empty()) {
      writeError(w, 400, "select at least one MDBList rating source");
      return;
    }
  } else if (next.Sources.empty()) {
    next.Sources = stored->Sources;
  }

  if (auto st = store_->SetMDBListSettings(gateway_.storeCall(ctx), next); !st) {
    gateway_.loggerFor(ctx).error("MDBList settings write failed", {{"error", st.error()}});
    writeError(w, 500, "could not save MDBList settings");
    return;
  }
  // Dropped before the reload, so even if that fails the next reader does not get the old copy.
  forgetMDBListSettings();
  auto saved = store_->MDBListSettings(gateway_.storeCall(ctx));
  if (!saved) {
    writeError(w, 500, "could not reload MDBList settings");
    return;
  }
  gateway_.loggerFor(ctx).info("MDBList settings changed",
                               {{"enabled", saved->Enabled},
                                {"sources", static_cast<std::int64_t>(saved->Sources.size())},
                                {"api_key_configured", !saved->APIKey.empty()}});
  // The title counts are not queried here and go out as 0; mdblistAdminSettings is what reads
  // them.
  writeJSON(w, 200,
            MDBListAdminSettings{.Enabled = saved->Enabled,
                                 .APIKeyConfigured = !saved->APIKey.empty(),
                                 .Sources = saved->Sources});
}

}  // namespace halvo::api
