// The service documents: webhook integrations, the subtitle policy and the Tracearr import
// state, with their normalisers, JSON forms, redaction and sealed credentials.
#include "store/service_documents.h"

#include <algorithm>

#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "store/detail.h"
#include "store/settings_detail.h"
#include "store/store.h"

namespace halvo::store {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;
using platform::Wrap;

namespace {

// Carries three settings documents between C++ values, JSON text and their database rows. A read
// decodes the row, opens the sealed credentials and then normalises; a write normalises, seals and
// then stores. That order matters because the normalisers trim credentials and test them for
// emptiness, which works only on clear text. The import state skips both steps. Redaction stands
// apart from storage and builds the form of an integration that carries a hint in place of its
// address.
constexpr std::string_view kIntegrationsKey = "integrations";
constexpr std::string_view kSubtitlePolicyKey = "subtitle_policy";
constexpr std::string_view kTracearrImportStateKey = "tracearr_import_state";

// The second-to-last part of a webhook address is shown only while it is short enough to be
// an id rather than a secret.
constexpr std::size_t kMaxHintPartBytes = 32;

// The trimmed view points into the argument, so it is copied into a string of its own before a
// caller assigns it back to the same field.
std::string trimmed(std::string_view s) { return std::string(platform::trimSpace(s)); }

// An empty list is written as [], never as null.
void writeStrings(json::Writer& w, const std::vector<std::string>& list) {
  w.beginArray();
  for (const auto& s : list) w.string(s);
  w.endArray();
}

}  // namespace

// --- bindings ---------------------------------------------------------------------------------

const json::Binding<Integration>& jsonBinding(const Integration*) {
  // Built once, on the first call, and kept for the life of the program, so the returned reference
  // stays valid. The unnamed pointer parameter only selects the overload by type. The names here
  // and those in writeJSON are separate lists: a member renamed in one alone would no longer be
  // read back from what was written.
  static const auto b = json::Binding<Integration>("store.Integration")
                            .field("id", &Integration::ID)
                            .field("kind", &Integration::Kind)
                            .field("name", &Integration::Name)
                            .field("enabled", &Integration::Enabled)
                            .field("url", &Integration::URL)
                            .field("events", &Integration::Events)
                            .field("createdAt", &Integration::CreatedAt)
                            .field("updatedAt", &Integration::UpdatedAt);
  return b;
}

const json::Binding<IntegrationSettings>& jsonBinding(const IntegrationSettings*) {
  static const auto b = json::Binding<IntegrationSettings>("store.IntegrationSettings")
                            .field("integrations", &IntegrationSettings::Integrations)
                            .field("updatedAt", &IntegrationSettings::UpdatedAt);
  return b;
}

const json::Binding<SubtitlePolicy>& jsonBinding(const SubtitlePolicy*) {
  static const auto b =
      json::Binding<SubtitlePolicy>("store.SubtitlePolicy")
          .field("bazarrEnabled", &SubtitlePolicy::BazarrEnabled)
          .field("openSubtitlesEnabled", &SubtitlePolicy::OpenSubtitlesEnabled)
          .field("openSubtitlesApiKey", &SubtitlePolicy::OpenSubtitlesAPIKey)
          .field("openSubtitlesUsername", &SubtitlePolicy::OpenSubtitlesUsername)
          .field("openSubtitlesPassword", &SubtitlePolicy::OpenSubtitlesPassword)
          .field("updatedAt", &SubtitlePolicy::UpdatedAt);
  return b;
}

const json::Binding<TracearrImportState>& jsonBinding(const TracearrImportState*) {
  static const auto b =
      json::Binding<TracearrImportState>("store.TracearrImportState")
          .field("lastIncrementalAt", &TracearrImportState::LastIncrementalAt)
          .field("lastFullAt", &TracearrImportState::LastFullAt)
          .field("lastError", &TracearrImportState::LastError);
  return b;
}

// Credentials come out just as they stand in the text, so a sealed address is still sealed here
// until Store::Integrations opens it.
Status decodeJSON(std::string_view text, IntegrationSettings& out) {
  return json::unmarshal(text, out);
}
Status decodeJSON(std::string_view text, SubtitlePolicy& out) { return json::unmarshal(text, out); }
Status decodeJSON(std::string_view text, TracearrImportState& out) {
  return json::unmarshal(text, out);
}

// --- JSON writing -----------------------------------------------------------------------------

Status writeJSON(json::Writer& w, const Integration& i) {
  w.beginObject();
  w.key("id").string(i.ID);
  w.key("kind").string(i.Kind);
  w.key("name").string(i.Name);
  w.key("enabled").boolean(i.Enabled);
  // Written as held: SetIntegrations has already replaced the address by its sealed form when it
  // stores this. A caller with a clear address would write it in clear.
  w.key("url").string(i.URL);
  w.key("events");
  writeStrings(w, i.Events);
  // Returning here leaves the JSON object unclosed, so a caller must check the status before using
  // the text.
  if (auto st = detail::timeMember(w, "createdAt", i.CreatedAt); !st) return st;
  if (auto st = detail::timeMember(w, "updatedAt", i.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const IntegrationSettings& s) {
  w.beginObject();
  if (auto st = detail::listMember(w, "integrations", s.Integrations); !st) return st;
  if (auto st = detail::timeMember(w, "updatedAt", s.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

// RedactedIntegration has no address field, so this form cannot write one, whatever the caller
// does.
Status writeJSON(json::Writer& w, const RedactedIntegration& i) {
  w.beginObject();
  w.key("id").string(i.ID);
  w.key("kind").string(i.Kind);
  w.key("name").string(i.Name);
  w.key("enabled").boolean(i.Enabled);
  w.key("events");
  writeStrings(w, i.Events);
  if (auto st = detail::timeMember(w, "createdAt", i.CreatedAt); !st) return st;
  if (auto st = detail::timeMember(w, "updatedAt", i.UpdatedAt); !st) return st;
  w.key("hasUrl").boolean(i.HasURL);
  if (!i.Hint.empty()) w.key("hint").string(i.Hint);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const SubtitlePolicy& p) {
  w.beginObject();
  w.key("bazarrEnabled").boolean(p.BazarrEnabled);
  w.key("openSubtitlesEnabled").boolean(p.OpenSubtitlesEnabled);
  // The key and the password below are also written as held; SetSubtitlePolicy seals them
  // beforehand.
  w.key("openSubtitlesApiKey").string(p.OpenSubtitlesAPIKey);
  w.key("openSubtitlesUsername").string(p.OpenSubtitlesUsername);
  w.key("openSubtitlesPassword").string(p.OpenSubtitlesPassword);
  if (auto st = detail::timeMember(w, "updatedAt", p.UpdatedAt); !st) return st;
  w.endObject();
  return w.status();
}

// Each member is optional, so a state with nothing set is written as {}.
Status writeJSON(json::Writer& w, const TracearrImportState& s) {
  w.beginObject();
  if (auto st = detail::optionalTimeMember(w, "lastIncrementalAt", s.LastIncrementalAt); !st) {
    return st;
  }
  if (auto st = detail::optionalTimeMember(w, "lastFullAt", s.LastFullAt); !st) return st;
  if (!s.LastError.empty()) w.key("lastError").string(s.LastError);
  w.endObject();
  return w.status();
}

// --- normalisers and redaction ------------------------------------------------------------------

IntegrationSettings normalizeIntegrations(IntegrationSettings s) {
  std::vector<Integration> kept;
  // The entries are edited in place and moved out of s, which is this function's own copy.
  for (Integration& i : s.Integrations) {
    // The limit counts entries kept, not entries seen, so blank ids and repeats do not use up a
    // place.
    if (kept.size() == kMaxIntegrations) break;
    i.ID = trimmed(i.ID);
    // Both sides of the comparison are already trimmed, so " w1 " and "w1" are the same id and the
    // first in the list wins.
    if (i.ID.empty() || std::any_of(kept.begin(), kept.end(),
                                    [&](const Integration& k) { return k.ID == i.ID; })) {
      continue;
    }
    if (i.Kind.empty()) i.Kind = "discord";
    // Trimming comes before the cut so that leading spaces do not use up the 60 characters.
    i.Name = detail::firstRunes(platform::trimSpace(i.Name), kMaxIntegrationNameChars);
    if (i.Name.empty()) i.Name = "Discord";
    i.URL = trimmed(i.URL);
    // Tested after trimming, so an address of spaces also switches the integration off. On a read
    // this also covers a sealed address that did not open, which arrives here empty.
    if (i.URL.empty()) i.Enabled = false;
    std::vector<std::string> events;
    for (const std::string& e : i.Events) {
      // As with the integrations, only accepted events count towards the limit.
      if (events.size() == kMaxIntegrationEvents) break;
      std::string event = trimmed(e);
      if (event.empty() || std::find(events.begin(), events.end(), event) != events.end()) continue;
      events.push_back(std::move(event));
    }
    i.Events = std::move(events);
    kept.push_back(std::move(i));
  }
  s.Integrations = std::move(kept);
  return s;
}

std::string webhookHint(std::string_view address) {
  std::string_view a = platform::trimSpace(address);
  if (a.empty()) return {};
  // With the slash left on, the part before the last slash would be the token itself. For
  // ".../123456/tok/" dropping it makes the last slash the one before tok, and the hint becomes
  // "…/123456".
  if (a.back() == '/') a.remove_suffix(1);
  // The part before the last "/", when there is a "/" at all.
  const auto last = a.rfind('/');
  if (last != std::string_view::npos) {
    std::string_view before = a.substr(0, last);
    const auto prev = before.rfind('/');
    // With a single slash in the whole text there is no earlier one, and everything before it is
    // the part: "abc/tok" gives "abc".
    std::string_view part = prev == std::string_view::npos ? before : before.substr(prev + 1);
    if (!part.empty() && part.size() <= kMaxHintPartBytes) return "\u2026/" + std::string(part);
  }
  return "configured";
}

// The fields are copied one by one, so a field added to Integration stays out of the redacted form
// until it is named here. The address is trimmed for both HasURL and the hint, which therefore
// agree on a blank one even if the integration was never normalised.
RedactedIntegration Redact(const Integration& i) {
  return RedactedIntegration{.ID = i.ID,
                             .Kind = i.Kind,
                             .Name = i.Name,
                             .Enabled = i.Enabled,
                             .Events = i.Events,
                             .CreatedAt = i.CreatedAt,
                             .UpdatedAt = i.UpdatedAt,
                             .HasURL = !platform::trimSpace(i.URL).empty(),
                             .Hint = webhookHint(i.URL)};
}

SubtitlePolicy DefaultSubtitlePolicy() {
  // A bare SubtitlePolicy has both providers off; only Bazarr needs switching on here.
  SubtitlePolicy p;
  p.BazarrEnabled = true;
  return p;
}

SubtitlePolicy normalizeSubtitlePolicy(SubtitlePolicy p) {
  p.OpenSubtitlesAPIKey = trimmed(p.OpenSubtitlesAPIKey);
  p.OpenSubtitlesUsername = trimmed(p.OpenSubtitlesUsername);
  // Must follow the trimming above: a key of spaces is empty by now and turns the provider off.
  if (p.OpenSubtitlesAPIKey.empty()) p.OpenSubtitlesEnabled = false;
  return p;
}

// --- documents ----------------------------------------------------------------------------------

Result<IntegrationSettings> Store::Integrations(const Context& ctx) {
  return detail::readDocument(settingsValue(ctx, kIntegrationsKey), "integrations",
                              IntegrationSettings{},
                              [this](IntegrationSettings s) -> Result<IntegrationSettings> {
                                // The address is opened before normalising, which has to see the
                                // clear text. One that does not open becomes empty, so only its
                                // own integration is switched off and the read as a whole still
                                // succeeds.
                                for (Integration& i : s.Integrations)
                                  i.URL = openSettingCredential(i.URL);
                                return normalizeIntegrations(std::move(s));
                              });
}

Status Store::SetIntegrations(const Context& ctx, const IntegrationSettings& settings) {
  IntegrationSettings s = normalizeIntegrations(settings);
  for (Integration& i : s.Integrations) {
    // Sealing works on the normalised copy, so dropped entries are never sealed. A failure returns
    // before the write, and the stored document stays as it was.
    auto sealed = SealCredential(i.URL);
    if (!sealed) return Fail(sealed.error());
    i.URL = std::move(*sealed);
  }
  return writeDocument(ctx, kIntegrationsKey, "integrations", std::move(s));
}

// Inside Store this method's name hides the type of the same name, so the type has to be written
// with its namespace.
Result<store::SubtitlePolicy> Store::SubtitlePolicy(const Context& ctx) {
  return detail::readDocument(
      settingsValue(ctx, kSubtitlePolicyKey), "subtitle policy", DefaultSubtitlePolicy(),
      [this](store::SubtitlePolicy p) -> Result<store::SubtitlePolicy> {
        // Opened before normalising for the same reason as the webhook addresses: a key that comes
        // back empty turns OpenSubtitles off. The user name is stored in clear and needs no
        // opening.
        p.OpenSubtitlesAPIKey = openSettingCredential(p.OpenSubtitlesAPIKey);
        p.OpenSubtitlesPassword = openSettingCredential(p.OpenSubtitlesPassword);
        return normalizeSubtitlePolicy(std::move(p));
      });
}

Status Store::SetSubtitlePolicy(const Context& ctx, const store::SubtitlePolicy& policy) {
  store::SubtitlePolicy p = normalizeSubtitlePolicy(policy);
  auto key = SealCredential(p.OpenSubtitlesAPIKey);
  if (!key) return Fail(key.error());
  // Both values are sealed before anything is written, so a failure on the password does not leave
  // a new key stored beside an old password.
  auto password = SealCredential(p.OpenSubtitlesPassword);
  if (!password) return Fail(password.error());
  p.OpenSubtitlesAPIKey = std::move(*key);
  p.OpenSubtitlesPassword = std::move(*password);
  return writeDocument(ctx, kSubtitlePolicyKey, "subtitle policy", std::move(p));
}

Result<store::TracearrImportState> Store::TracearrImportState(const Context& ctx) {
  return detail::readDocument(settingsValue(ctx, kTracearrImportStateKey), "tracearr import state",
                              store::TracearrImportState{},
                              detail::plain<store::TracearrImportState>);
}

Status Store::SetTracearrImportState(const Context& ctx, const store::TracearrImportState& state) {
  // Encoding comes first, so a time that cannot be written fails before the row is touched. The
  // text then goes straight to upsertSetting, as this type has no UpdatedAt to stamp.
  auto text = detail::encode(state);
  if (!text) return Fail(text.error());
  return upsertSetting(ctx, kTracearrImportStateKey, "tracearr import state", *text);
}

}  // namespace halvo::store
