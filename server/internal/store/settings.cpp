// Settings documents: records, defaults, normalisers, JSON forms, and reading and writing
// them as rows of app_settings.
#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/json/json.h"
#include "platform/json/decode.h"
#include "platform/json/json_time.h"
#include "platform/core/text.h"
#include "store/settings_detail.h"
#include "store/store.h"

namespace halvo::store {

using detail::encode;
using detail::firstRunes;
using detail::nowUTC;
using detail::plain;
using detail::readDocument;

namespace json = platform::json;
namespace pg = platform::pg;
using platform::Fail;
using platform::Ok;
using platform::Time;
using platform::Wrap;

namespace {

// These strings are the keys of stored rows. A missing row reads as the default document, so
// changing one would silently bring defaults back in place of saved settings.
constexpr std::string_view kHeroPolicyKey = "hero_policy";
constexpr std::string_view kMDBListSettingsKey = "mdblist_settings";
// Also names the advisory lock in SetFeaturePolicy, so the lock and the row share one key.
constexpr std::string_view kFeaturePolicyKey = "feature_policy";
constexpr std::string_view kPlaybackPolicyKey = "playback_policy";
constexpr std::string_view kRequestPolicyKey = "request_policy";
constexpr std::string_view kMaintenanceKey = "maintenance";
constexpr std::string_view kUpdatePolicyKey = "update_policy";

// The known rating sources, in the order of the default selection.
constexpr std::array<std::string_view, 14> kDefaultMDBListSources = {
    "imdb",  "tomatoes", "audience", "metacritic", "letterboxd", "rogerebert", "tmdb",
    "trakt", "mal",      "anilist",  "anidb",      "kitsu",      "score",      "score_average"};

// A linear search, suited to the short lists here. x may have any type comparable with T, so a
// string_view is looked up among strings without building a temporary.
template <class T>
bool contains(const std::vector<T>& v, const auto& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// The result is always Ok and callers do not look at it; they report the writer's own status once
// the whole document is written.
Status writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
  return Ok();
}

Status writeOverrides(json::Writer& w, const std::map<std::string, bool>& overrides) {
  w.sortedObject(overrides, [](json::Writer& w, bool v) { w.boolean(v); });
  return Ok();
}

// Weekday numbers are Go ints (64 bits): any whole number decodes and the normaliser drops what
// is not a weekday. Errors name the element type "int" as Go does.
Status decodeWeekdays(HeroSchedule& s, const json::Value& v, json::DecodeState& st) {
  // An explicit null means no weekdays and is not an error.
  if (v.isNull()) {
    s.Weekdays.clear();
    return Ok();
  }
  if (!v.isArray()) {
    // The mismatch is recorded in the decode state and Ok is returned, so decoding can go on to
    // the remaining fields. The weekdays stay as they were.
    st.typeError(json::kindName(v), "[]int");
    return Ok();
  }
  // Emptied first, so if the key occurs twice the later array replaces the earlier one and is not
  // appended to it.
  s.Weekdays.clear();
  s.Weekdays.reserve(v.size());
  for (json::Value e : v.elements()) {
    // The element is appended first and then decoded in place; a failed status stops the loop at
    // once.
    s.Weekdays.emplace_back();
    if (auto r = json::detail::decodeValue(e, s.Weekdays.back(), st, "int"); !r) return r;
  }
  return Ok();
}

}  // namespace

// --- bindings (Go's decoding of each record)
// -------------------------------------------------------

const json::Binding<HeroSchedule>& jsonBinding(const HeroSchedule*) {
  // The pointer parameter has no name because it only selects the overload for the record type.
  // The static is built once, on the first call, in a thread-safe way, and the returned reference
  // stays valid afterwards. The other bindings follow the same pattern.
  static const auto b = json::Binding<HeroSchedule>("store.HeroSchedule")
                            .field("id", &HeroSchedule::ID)
                            .field("itemId", &HeroSchedule::ItemID)
                            .field("startAt", &HeroSchedule::StartAt)
                            .field("endAt", &HeroSchedule::EndAt)
                            .field("weekdays", decodeWeekdays)
                            .field("priority", &HeroSchedule::Priority)
                            .field("userId", &HeroSchedule::UserID)
                            .field("enabled", &HeroSchedule::Enabled);
  return b;
}

const json::Binding<HeroPolicy>& jsonBinding(const HeroPolicy*) {
  // Both pin lists are read. normalizeHeroPolicy later folds pinnedMovieIds into pinnedItemIds, so
  // documents that carry the older key keep their pins.
  static const auto b = json::Binding<HeroPolicy>("store.HeroPolicy")
                            .field("pinnedItemIds", &HeroPolicy::PinnedItemIDs)
                            .field("pinnedMovieIds", &HeroPolicy::LegacyPinnedMovieIDs)
                            .field("primeSubtitle", &HeroPolicy::PrimeSubtitle)
                            .field("updatedAt", &HeroPolicy::UpdatedAt)
                            .field("schedules", &HeroPolicy::Schedules);
  return b;
}

const json::Binding<MDBListSettings>& jsonBinding(const MDBListSettings*) {
  // apiKey is decoded just as it is stored, which is sealed; opening it is left to the
  // MDBListSettings getter.
  static const auto b = json::Binding<MDBListSettings>("store.MDBListSettings")
                            .field("enabled", &MDBListSettings::Enabled)
                            .field("apiKey", &MDBListSettings::APIKey)
                            .field("sources", &MDBListSettings::Sources)
                            .field("updatedAt", &MDBListSettings::UpdatedAt);
  return b;
}

const json::Binding<FeaturePolicySnapshot>& jsonBinding(const FeaturePolicySnapshot*) {
  // A snapshot has no "previous" field of its own, so the chain of earlier states cannot grow
  // beyond one step.
  static const auto b = json::Binding<FeaturePolicySnapshot>("store.FeaturePolicySnapshot")
                            .field("overrides", &FeaturePolicySnapshot::Overrides)
                            .field("safeMode", &FeaturePolicySnapshot::SafeMode)
                            .field("revision", &FeaturePolicySnapshot::Revision)
                            .field("updatedAt", &FeaturePolicySnapshot::UpdatedAt);
  return b;
}

const json::Binding<FeaturePolicy>& jsonBinding(const FeaturePolicy*) {
  static const auto b = json::Binding<FeaturePolicy>("store.FeaturePolicy")
                            .field("overrides", &FeaturePolicy::Overrides)
                            .field("safeMode", &FeaturePolicy::SafeMode)
                            .field("revision", &FeaturePolicy::Revision)
                            .field("updatedAt", &FeaturePolicy::UpdatedAt)
                            .field("previous", &FeaturePolicy::Previous);
  return b;
}

const json::Binding<PlaybackPolicy>& jsonBinding(const PlaybackPolicy*) {
  static const auto b = json::Binding<PlaybackPolicy>("store.PlaybackPolicy")
                            .field("prerollEnabled", &PlaybackPolicy::PrerollEnabled)
                            .field("prerollDurationMs", &PlaybackPolicy::PrerollDurationMs)
                            .field("updatedAt", &PlaybackPolicy::UpdatedAt);
  return b;
}

const json::Binding<RequestPolicy>& jsonBinding(const RequestPolicy*) {
  static const auto b = json::Binding<RequestPolicy>("store.RequestPolicy")
                            .field("allowedUserIds", &RequestPolicy::AllowedUserIDs)
                            .field("updatedAt", &RequestPolicy::UpdatedAt);
  return b;
}

const json::Binding<Maintenance>& jsonBinding(const Maintenance*) {
  static const auto b = json::Binding<Maintenance>("store.Maintenance")
                            .field("enabled", &Maintenance::Enabled)
                            .field("message", &Maintenance::Message)
                            .field("updatedAt", &Maintenance::UpdatedAt);
  return b;
}

// These overloads only decode. Trimming, limits and opening the credential are separate steps in
// the getters.
Status decodeJSON(std::string_view text, HeroPolicy& out) { return json::unmarshal(text, out); }
Status decodeJSON(std::string_view text, MDBListSettings& out) {
  return json::unmarshal(text, out);
}
Status decodeJSON(std::string_view text, FeaturePolicy& out) { return json::unmarshal(text, out); }
Status decodeJSON(std::string_view text, PlaybackPolicy& out) { return json::unmarshal(text, out); }
Status decodeJSON(std::string_view text, RequestPolicy& out) { return json::unmarshal(text, out); }
Status decodeJSON(std::string_view text, Maintenance& out) { return json::unmarshal(text, out); }

// --- JSON writing
// ---------------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const HeroPolicy& p) {
  w.beginObject();
  w.key("pinnedItemIds");
  writeStrings(w, p.PinnedItemIDs);
  // Written only when filled. normalizeHeroPolicy always clears this list, so a policy saved
  // through SetHeroPolicy no longer carries the key.
  if (!p.LegacyPinnedMovieIDs.empty()) {
    w.key("pinnedMovieIds");
    writeStrings(w, p.LegacyPinnedMovieIDs);
  }
  w.key("primeSubtitle").string(p.PrimeSubtitle);
  w.key("updatedAt");
  // Writing a time can fail, and the return then leaves the object unfinished. Callers must check
  // the status before they use the output.
  if (auto st = platform::writeTime(w, p.UpdatedAt); !st) return st;
  w.key("schedules").beginArray();
  for (const HeroSchedule& s : p.Schedules) {
    w.beginObject();
    w.key("id").string(s.ID);
    w.key("itemId").string(s.ItemID);
    w.key("startAt");
    if (auto st = platform::writeTime(w, s.StartAt); !st) return st;
    w.key("endAt");
    if (auto st = platform::writeTime(w, s.EndAt); !st) return st;
    // An empty list leaves the key out, and so does an empty userId below; reading such a document
    // back gives no weekdays and no user.
    if (!s.Weekdays.empty()) {
      w.key("weekdays").beginArray();
      for (std::int64_t d : s.Weekdays) w.int64(d);
      w.endArray();
    }
    w.key("priority").int64(s.Priority);
    if (!s.UserID.empty()) w.key("userId").string(s.UserID);
    w.key("enabled").boolean(s.Enabled);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const MDBListSettings& s) {
  w.beginObject();
  w.key("enabled").boolean(s.Enabled);
  // The key is written as the record holds it. SetMDBListSettings seals it beforehand, but a
  // record returned by the getter holds it opened.
  w.key("apiKey").string(s.APIKey);
  w.key("sources");
  writeStrings(w, s.Sources);
  w.key("updatedAt");
  if (auto st = platform::writeTime(w, s.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

namespace {
// Shared by the policy and its snapshot so that both have the same four fields in the same order.
// It writes into an object the caller has opened and must close.
Status writeFeatureState(json::Writer& w, const std::map<std::string, bool>& overrides,
                         bool safeMode, std::int64_t revision, const Time& updatedAt) {
  w.key("overrides");
  writeOverrides(w, overrides);
  w.key("safeMode").boolean(safeMode);
  w.key("revision").int64(revision);
  w.key("updatedAt");
  return platform::writeTime(w, updatedAt);
}
}  // namespace

Status writeJSON(json::Writer& w, const FeaturePolicy& p) {
  w.beginObject();
  if (auto st = writeFeatureState(w, p.Overrides, p.SafeMode, p.Revision, p.UpdatedAt); !st) {
    return st;
  }
  // A policy that has never replaced another has no snapshot, and the key is then left out.
  if (p.Previous) {
    const FeaturePolicySnapshot& s = *p.Previous;
    w.key("previous").beginObject();
    if (auto st = writeFeatureState(w, s.Overrides, s.SafeMode, s.Revision, s.UpdatedAt); !st) {
      return st;
    }
    w.endObject();
  }
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const PlaybackPolicy& p) {
  w.beginObject();
  w.key("prerollEnabled").boolean(p.PrerollEnabled);
  w.key("prerollDurationMs").int64(p.PrerollDurationMs);
  w.key("updatedAt");
  if (auto st = platform::writeTime(w, p.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const RequestPolicy& p) {
  w.beginObject();
  w.key("allowedUserIds");
  writeStrings(w, p.AllowedUserIDs);
  w.key("updatedAt");
  if (auto st = platform::writeTime(w, p.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const Maintenance& m) {
  w.beginObject();
  w.key("enabled").boolean(m.Enabled);
  w.key("message").string(m.Message);
  w.key("updatedAt");
  if (auto st = platform::writeTime(w, m.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

// --- defaults and normalisers
// ----------------------------------------------------------------------

HeroPolicy normalizeHeroPolicy(HeroPolicy p) {
  // The older list counts only when the newer one is empty: [] with older ["a"] gives ["a"], while
  // ["b"] with older ["a"] gives ["b"]. This reference points into p, so the result is gathered in
  // pins and assigned after the loop.
  const std::vector<std::string>& given = p.PinnedItemIDs.empty() && !p.LegacyPinnedMovieIDs.empty()
                                              ? p.LegacyPinnedMovieIDs
                                              : p.PinnedItemIDs;
  std::vector<std::string> pins;
  for (const std::string& id : given) {
    std::string_view pin = platform::trimSpace(id);
    // Compared after trimming, so " a" and "a" are one pin and the first position wins.
    if (pin.empty() || contains(pins, pin)) continue;
    pins.emplace_back(pin);
    // The limit counts pins that were kept, so blanks and duplicates do not use up places.
    if (pins.size() == kMaxHeroPins) break;
  }
  p.PinnedItemIDs = std::move(pins);
  p.LegacyPinnedMovieIDs.clear();

  // Trimmed before it is cut, so leading blanks do not take up part of the allowed length.
  p.PrimeSubtitle = firstRunes(platform::trimSpace(p.PrimeSubtitle), kMaxPrimeSubtitleChars);

  std::vector<HeroSchedule> kept;
  std::vector<std::string> ids;
  for (HeroSchedule& s : p.Schedules) {
    s.ID = std::string(platform::trimSpace(s.ID));
    s.ItemID = std::string(platform::trimSpace(s.ItemID));
    s.UserID = std::string(platform::trimSpace(s.UserID));
    // A schedule needs an id, an item and an end strictly after its start; equal times are
    // dropped. For repeated ids the first valid one wins: ids holds only kept schedules, so a
    // rejected entry does not block a later one with the same id.
    if (s.ID.empty() || s.ItemID.empty() || contains(ids, s.ID) || !(s.EndAt > s.StartAt)) {
      continue;
    }
    s.Priority = std::clamp(s.Priority, -kMaxHeroPriority, kMaxHeroPriority);
    std::vector<std::int64_t> days;
    for (std::int64_t d : s.Weekdays) {
      // Keeps 0 to 6 once each, in the order given: {1, 7, 1, -1} becomes {1}. A list with no
      // valid day ends up empty, the same as if none had been given.
      if (d >= 0 && d <= 6 && !contains(days, d)) days.push_back(d);
    }
    s.Weekdays = std::move(days);
    // The id has to be copied before the next line moves the schedule away.
    ids.push_back(s.ID);
    kept.push_back(std::move(s));
  }
  p.Schedules = std::move(kept);
  return p;
}

// Ignores case and surrounding blanks, so " IMDB " is accepted. The caller's text is not changed,
// so whoever stores the name must normalise it as normalizeMDBListSettings does.
bool ValidMDBListSource(std::string_view source) {
  std::string name = platform::toLower(platform::trimSpace(source));
  return std::find(kDefaultMDBListSources.begin(), kDefaultMDBListSources.end(), name) !=
         kDefaultMDBListSources.end();
}

std::vector<std::string> MDBListSources() {
  return {kDefaultMDBListSources.begin(), kDefaultMDBListSources.end()};
}

MDBListSettings DefaultMDBListSettings() {
  MDBListSettings s;
  s.Sources = MDBListSources();
  return s;
}

MDBListSettings normalizeMDBListSettings(MDBListSettings s) {
  s.APIKey = std::string(platform::trimSpace(s.APIKey));
  std::vector<std::string> sources;
  for (const std::string& given : s.Sources) {
    std::string name = platform::toLower(platform::trimSpace(given));
    // Unknown names are dropped without an error, and duplicates are found after lowering the
    // case: {" IMDB ", "imdb", "foo"} becomes {"imdb"}. The caller's order is kept.
    if (ValidMDBListSource(name) && !contains(sources, name)) sources.push_back(std::move(name));
  }
  // With nothing valid left the full default selection is used, so an empty selection cannot be
  // stored.
  s.Sources = sources.empty() ? MDBListSources() : std::move(sources);
  return s;
}

FeaturePolicy DefaultFeaturePolicy() { return FeaturePolicy{}; }

// Changes nothing; a feature policy has no limits or clean-up rules here.
FeaturePolicy normalizeFeaturePolicy(FeaturePolicy p) { return p; }

PlaybackPolicy DefaultPlaybackPolicy() {
  PlaybackPolicy p;
  p.PrerollEnabled = true;
  p.PrerollDurationMs = kDefaultPrerollMs;
  return p;
}

PlaybackPolicy normalizePlaybackPolicy(PlaybackPolicy p) {
  // Zero stands for "not set" and takes the default. This has to come before the clamp, which
  // would otherwise treat zero like any other number; a negative value does go to the minimum or
  // maximum bound.
  if (p.PrerollDurationMs == 0) p.PrerollDurationMs = kDefaultPrerollMs;
  p.PrerollDurationMs = std::clamp(p.PrerollDurationMs, kMinPrerollMs, kMaxPrerollMs);
  return p;
}

// An exact comparison, with no trimming or case folding. An empty list allows nobody.
bool RequestPolicy::Allows(std::string_view embyUserId) const {
  return contains(AllowedUserIDs, embyUserId);
}

// --- rows of app_settings
// --------------------------------------------------------------------------

Result<std::optional<std::string>> Store::settingsValue(const Context& ctx, std::string_view key) {
  auto row = pool_.queryRow(ctx, "SELECT value FROM app_settings WHERE key = $1", {key});
  if (!row) {
    // A missing row is not a failure: the empty optional tells the reader that nothing has been
    // saved, so the default applies. Other database errors are passed on.
    if (row.error().is(pg::ErrNoRows)) return std::optional<std::string>();
    return std::unexpected(row.error());
  }
  std::string value;
  if (auto st = row->scan(value); !st) return std::unexpected(st.error());
  return std::optional<std::string>(std::move(value));
}

// key selects the row, while name only appears in the error, for example "store: write hero
// policy". The text must already be encoded JSON, as it is bound as jsonb.
Status Store::upsertSetting(const Context& ctx, std::string_view key, std::string_view name,
                            std::string_view json) {
  if (auto n = pool_.exec(ctx, detail::kUpsertSettings, {key, pg::Param::jsonb(json)}); !n) {
    return Wrap(fmt::format("store: write {}", name), n.error());
  }
  return Ok();
}

// --- documents
// -------------------------------------------------------------------------------------

Result<store::HeroPolicy> Store::HeroPolicy(const Context& ctx) {
  // Normalised on reading as well as on writing, so a row saved in an older form still comes out
  // within the current rules. The store:: prefix is needed because inside the class HeroPolicy
  // names this method.
  return readDocument(settingsValue(ctx, kHeroPolicyKey), "hero policy", store::HeroPolicy{},
                      [](store::HeroPolicy p) -> Result<store::HeroPolicy> {
                        return normalizeHeroPolicy(std::move(p));
                      });
}

Status Store::SetHeroPolicy(const Context& ctx, const store::HeroPolicy& policy) {
  return writeDocument(ctx, kHeroPolicyKey, "hero policy", normalizeHeroPolicy(policy));
}

Result<store::MDBListSettings> Store::MDBListSettings(const Context& ctx) {
  return readDocument(settingsValue(ctx, kMDBListSettingsKey), "MDBList settings",
                      DefaultMDBListSettings(),
                      [this](store::MDBListSettings s) -> Result<store::MDBListSettings> {
                        // Opened before normalising, so the trimming applies to the key itself and
                        // not to its sealed form.
                        s.APIKey = openSettingCredential(s.APIKey);
                        return normalizeMDBListSettings(std::move(s));
                      });
}

Status Store::SetMDBListSettings(const Context& ctx, const store::MDBListSettings& settings) {
  // The order mirrors the getter: normalise first, then seal. Trimming after sealing would act on
  // the sealed text.
  store::MDBListSettings s = normalizeMDBListSettings(settings);
  auto sealed = SealCredential(s.APIKey);
  // If sealing fails nothing is written, and the settings saved earlier stay in place.
  if (!sealed) return Fail(sealed.error());
  s.APIKey = std::move(*sealed);
  return writeDocument(ctx, kMDBListSettingsKey, "MDBList settings", std::move(s));
}

Result<store::FeaturePolicy> Store::FeaturePolicy(const Context& ctx) {
  return readDocument(settingsValue(ctx, kFeaturePolicyKey), "feature policy",
                      DefaultFeaturePolicy(), plain<store::FeaturePolicy>);
}

// Saves a new policy only if the caller has seen the latest one. Lock, read, compare and write
// share one transaction, and each early return leaves before the commit. The caller gets the
// policy as stored, with its new revision and time.
Result<store::FeaturePolicy> Store::SetFeaturePolicy(const Context& ctx,
                                                     const store::FeaturePolicy& next,
                                                     std::int64_t expectedRevision) {
  auto tx = pool_.begin(ctx);
  if (!tx) return Wrap("store: begin feature policy write", tx.error());
  // Taken before the read: otherwise two callers expecting revision 3 could both read 3 and both
  // write 4. A lock by name also works while there is no row yet, when there would be nothing for
  // a row lock to hold.
  if (auto st = tx->advisoryLock(ctx, kFeaturePolicyKey); !st) {
    return Wrap("store: lock feature policy", st.error());
  }

  // Stays in use when no row exists, so the first write must expect the default policy's revision.
  store::FeaturePolicy current = DefaultFeaturePolicy();
  auto row =
      tx->queryRow(ctx, "SELECT value FROM app_settings WHERE key = $1", {kFeaturePolicyKey});
  if (row) {
    std::string value;
    if (auto st = row->scan(value); !st) {
      return Wrap("store: read current feature policy", st.error());
    }
    // A stored document that cannot be decoded stops the write, so it is not overwritten and its
    // revision is not guessed.
    if (auto st = decodeJSON(value, current); !st) {
      return Wrap("store: decode current feature policy", st.error());
    }
  } else if (!row.error().is(pg::ErrNoRows)) {
    return Wrap("store: read current feature policy", row.error());
  }

  // If the stored revision is 5 and the caller expects 4, someone else has saved in between. The
  // caller has to read again and reapply the change.
  if (expectedRevision != current.Revision) return Fail(ErrFeaturePolicyConflict);

  // Only the overrides and safe mode come from next. Any revision, time or previous state it
  // carries is ignored and set here.
  store::FeaturePolicy written;
  written.Overrides = next.Overrides;
  written.SafeMode = next.SafeMode;
  written.Revision = current.Revision + 1;
  written.UpdatedAt = nowUTC();
  // Keeps exactly one step of history: writing revision 5 stores 4 as the previous state, and the
  // snapshot that 4 carried is dropped. The overrides are moved out, so current must not be used
  // for them afterwards.
  written.Previous = FeaturePolicySnapshot{std::move(current.Overrides), current.SafeMode,
                                           current.Revision, current.UpdatedAt};
  auto text = encode(written);
  if (!text) return Fail(text.error());
  // Runs on the transaction. upsertSetting would go through the pool, outside this transaction,
  // and so would not be tied to its commit.
  if (auto n = tx->exec(ctx, detail::kUpsertSettings, {kFeaturePolicyKey, pg::Param::jsonb(*text)}); !n) {
    return Wrap("store: write feature policy", n.error());
  }
  // The policy is returned only after the commit has succeeded, so a caller never holds a revision
  // that was not saved.
  if (auto st = tx->commit(ctx); !st) return Wrap("store: commit feature policy", st.error());
  return written;
}

Result<store::PlaybackPolicy> Store::PlaybackPolicy(const Context& ctx) {
  // Without a row the pre-roll is on with the default length. A stored length outside the limits
  // is brought back into range on reading.
  return readDocument(settingsValue(ctx, kPlaybackPolicyKey), "playback policy",
                      DefaultPlaybackPolicy(),
                      [](store::PlaybackPolicy p) -> Result<store::PlaybackPolicy> {
                        return normalizePlaybackPolicy(p);
                      });
}

Status Store::SetPlaybackPolicy(const Context& ctx, const store::PlaybackPolicy& policy) {
  return writeDocument(ctx, kPlaybackPolicyKey, "playback policy", normalizePlaybackPolicy(policy));
}

// Until a policy is saved the list is empty, so Allows refuses every user.
Result<store::RequestPolicy> Store::RequestPolicy(const Context& ctx) {
  return readDocument(settingsValue(ctx, kRequestPolicyKey), "request policy",
                      store::RequestPolicy{}, plain<store::RequestPolicy>);
}

Status Store::SetRequestPolicy(const Context& ctx, const store::RequestPolicy& policy) {
  // Passed on as given, without a normaliser, so ids must already match exactly what Allows will
  // be asked about.
  return writeDocument(ctx, kRequestPolicyKey, "request policy", policy);
}

Result<store::Maintenance> Store::Maintenance(const Context& ctx) {
  return readDocument(settingsValue(ctx, kMaintenanceKey), "maintenance", store::Maintenance{},
                      plain<store::Maintenance>);
}

Status Store::SetMaintenance(const Context& ctx, const store::Maintenance& maintenance) {
  return writeDocument(ctx, kMaintenanceKey, "maintenance", maintenance);
}

Result<appupdate::Policy> Store::UpdatePolicy(const Context& ctx) {
  // Without a row this is a value-initialised Policy, so callers need no special case for a new
  // database.
  return readDocument(settingsValue(ctx, kUpdatePolicyKey), "update policy", appupdate::Policy{},
                      plain<appupdate::Policy>);
}

Status Store::SetUpdatePolicy(const Context& ctx, const appupdate::Policy& policy) {
  return writeDocument(ctx, kUpdatePolicyKey, "update policy", policy);
}

}  // namespace halvo::store
