/*
 * Holds the table of flags, judges its entries against a feature policy and writes the verdicts as
 * JSON. Every verdict comes from evaluateFeature: featurePayload runs it over the whole table and
 * then applies the capability filter, featureMap cuts that answer down to key and on/off, and the
 * server's own tests call it for a single key with kServerProtocol. FeatureSwitches keeps no
 * policy and fetches one per call, while ServerFeatures carries the copy it was given, so its
 * answers agree with each other even if the stored policy changes in between.
 */
#include "api/features.h"

#include <algorithm>

#include "api/gateway.h"
#include "platform/core/text.h"
#include "platform/json/decode.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "store/store.h"

namespace halvo::api {

namespace json = platform::json;

namespace {

// The parameters do not follow the struct's member order: description is sixth here but third
// there. Six of the seven are strings, so two swapped within a neighbouring group still compile.
FeatureDefinition def(std::string key, std::string name, std::string area, bool on,
                      std::string capability, std::string description, std::string recovery) {
  // MinimumProtocol is fixed at 1 for every entry built here; a flag that needs a later protocol
  // would need its own parameter.
  return FeatureDefinition{.Key = std::move(key),
                           .Name = std::move(name),
                           .Description = std::move(description),
                           .Area = std::move(area),
                           .DefaultEnabled = on,
                           .MinimumProtocol = 1,
                           .Capability = std::move(capability),
                           .Recovery = std::move(recovery)};
}

// The order here is the order clients receive. Keys must be unique, since knownFeature stops at
// the first match and featureMap would merge duplicates. Stored overrides are found by key, so
// renaming one leaves its saved override unmatched and the flag falls back to its default.
// Capabilities may repeat: a client without auto_my_shows_v1 loses both automatic_my_shows and
// my_shows_notifications.
std::vector<FeatureDefinition> buildCatalogue() {
  return {
      def("sonarr_preroll", "Sonarr upcoming preroll", "Playback", true, "sonarr_preroll_v1",
          "Show the fan-art calendar before a fresh episode starts.",
          "Takes effect the next time a title is opened."),
      def("automatic_my_shows", "Automatic My Shows", "My Shows", true, "auto_my_shows_v1",
          "Follow a continuing Sonarr show after half an episode is watched.",
          "Server-enforced; takes effect on the next playback report."),
      def("my_shows_notifications", "Automatic follow notification", "Notifications", true,
          "auto_my_shows_v1", "Notify a viewer when a continuing show is automatically followed.",
          "Server-enforced; disabling it never removes a saved show."),
      def("hevc_direct_play", "HEVC direct play", "Playback", true, "video_hevc_decode",
          "Allow capable TVs to direct-play H.265/HEVC instead of requesting H.264.",
          "Server-enforced; takes effect the next time playback starts or refreshes."),
      def("subtitle_download", "Download missing subtitles", "Playback", true,
          "subtitle_download_v1",
          "Let a viewer fetch a subtitle through Bazarr from the player, for a title the library "
          "has none for.",
          "Takes effect the next time playback starts; the option simply stops being offered."),
      def("trickplay", "Seek preview thumbnails", "Playback", true, "trickplay_v1",
          "Show the frame a skip will land on, from the preview images Emby generates. Turn it "
          "off to stop the gateway reading them.",
          "Takes effect the next time playback starts; the preview simply stops appearing."),
      def("skip_intro", "Skip the title sequence", "Playback", true, "skip_intro_v1",
          "Offer to jump past an episode's opening titles, from the intro markers Emby writes. "
          "Turn it off to stop the gateway reading them.",
          "Takes effect the next time playback starts; the button simply stops appearing."),
      def("end_credits", "Speed through the credits", "Playback", true, "end_credits_v1",
          "Shrink the picture and run the closing credits at double speed with the next episode "
          "beside them, from the credits marker Emby writes. It is read from the same chapter "
          "list as the title sequence, so turning this off saves no request unless that is off "
          "too.",
          "Takes effect the next time playback starts; the credits simply play out full size."),
      def("seasonal_themes", "Seasonal themes", "Presentation", true, "themes_v1",
          "Put every television into the Halloween, Christmas or Easter palette for its dates. "
          "Viewers cannot decline one; turning this off is the only way to stop them.",
          "Takes effect on the next status poll, within ten seconds on an open TV."),
      def("seasonal_decorations", "Seasonal decorations", "Presentation", true,
          "seasonal_decorations_v1",
          "Drift snow, bats or blossom over the launcher while a seasonal theme is on. Turning it "
          "off keeps the seasonal colours and stops the animation.",
          "Takes effect on the next status poll; the launcher simply stops drawing them."),
      def("genre_browser", "Genre browser", "Presentation", false, "genre_browser_v1",
          "Show the full genre browser at the top of Movies and TV Shows.",
          "Takes effect on the next status poll; the browser is hidden when off."),
      def("tv_calendar", "TV calendar", "Presentation", true, "tv_calendar_v1",
          "Show the month-by-month Sonarr calendar on the navigation rail. Turning it off hides "
          "the destination and stops the gateway reading months.",
          "Takes effect on the next status poll; the rail entry simply disappears."),
      def("install_permission_prompt", "Ask TVs for install permission", "Setup", true,
          "install_permission_v1",
          "Ask a signed-in TV that cannot install its own updates to grant the permission, so a "
          "mandatory update is not the first time it comes up.",
          "Appears on the next status poll, and only on a TV missing the permission."),
  };
}

// The console's request body. Overrides stays absent when the body has none (or null).
}  // namespace

const std::vector<FeatureDefinition>& featureCatalogue() {
  // Built on the first call; the language makes that initialisation happen once even when threads
  // race. The vector is const afterwards, so references and pointers into it stay valid while the
  // process runs normally.
  static const std::vector<FeatureDefinition> catalogue = buildCatalogue();
  return catalogue;
}

const FeatureDefinition* knownFeature(std::string_view key) {
  for (const auto& d : featureCatalogue()) {
    // The loop variable must stay a reference: the returned address then points into the static
    // catalogue, not at a copy that dies with the loop.
    if (d.Key == key) return &d;
  }
  return nullptr;
}

// Enabled and Source are worked out separately: Enabled needs all three conditions, while Source
// names just one reason. With genre_browser overridden to true, safe mode on and protocol 1, the
// result is off, "safe_mode" and still compatible.
EvaluatedFeature evaluateFeature(const store::FeaturePolicy& policy, const FeatureDefinition& def,
                                 std::int64_t protocol) {
  bool base = def.DefaultEnabled;
  std::string source = "default";
  // Presence in the map decides the source, not the value: an override equal to the default is
  // still reported as "override".
  if (auto it = policy.Overrides.find(def.Key); it != policy.Overrides.end()) {
    base = it->second;
    source = "override";
  }
  const bool compatible = protocol >= def.MinimumProtocol;
  // The protocol is tested before safe mode, so protocol 0 under safe mode reports
  // "incompatible_client". Either reason replaces "default" or "override".
  if (!compatible) {
    source = "incompatible_client";
  } else if (policy.SafeMode) {
    source = "safe_mode";
  }
  return EvaluatedFeature{.Definition = def,
                          .Enabled = base && !policy.SafeMode && compatible,
                          .Source = std::move(source),
                          .Compatible = compatible};
}

FeatureResponse featurePayload(const store::FeaturePolicy& policy, std::int64_t protocol,
                               const std::vector<std::string>* capabilities) {
  FeatureResponse out;
  out.Revision = policy.Revision;
  out.SafeMode = policy.SafeMode;
  out.UpdatedAt = policy.UpdatedAt;
  out.CanRollback = policy.Previous.has_value();
  out.Features.reserve(featureCatalogue().size());
  for (const auto& d : featureCatalogue()) {
    EvaluatedFeature f = evaluateFeature(policy, d, protocol);
    // A null list skips the filter, while an empty list fails every flag that names a capability.
    // This runs after evaluateFeature and overwrites its source, so a missing capability hides an
    // old protocol or safe mode as the reason.
    if (capabilities != nullptr && !d.Capability.empty() &&
        std::find(capabilities->begin(), capabilities->end(), d.Capability) ==
            capabilities->end()) {
      f.Enabled = false;
      f.Compatible = false;
      f.Source = "missing_capability";
    }
    out.Features.push_back(std::move(f));
  }
  return out;
}

std::map<std::string, bool> featureMap(const store::FeaturePolicy& policy, std::int64_t protocol,
                                       const std::vector<std::string>& capabilities) {
  std::map<std::string, bool> out;
  // The loop binds to a member of the temporary response, which keeps the whole response alive
  // until the loop ends. The map sorts by key, so catalogue order is lost here.
  for (const auto& f : featurePayload(policy, protocol, &capabilities).Features)
    out[f.Definition.Key] = f.Enabled;
  return out;
}

platform::Status writeJSON(json::Writer& w, const FeatureResponse& r) {
  w.beginObject();
  w.key("schemaVersion").int64(r.SchemaVersion);
  w.key("revision").int64(r.Revision);
  w.key("safeMode").boolean(r.SafeMode);
  w.key("updatedAt");
  // The one step here whose failure is checked. It returns with the object still open, so on an
  // error the caller must discard what was written so far.
  if (auto st = platform::writeTime(w, r.UpdatedAt); !st) return st;
  w.key("canRollback").boolean(r.CanRollback);
  w.key("features").beginArray();
  for (const auto& f : r.Features) {
    // The definition's members and the verdict go into one flat object, not a nested one.
    const FeatureDefinition& d = f.Definition;
    w.beginObject();
    w.key("key").string(d.Key);
    w.key("name").string(d.Name);
    w.key("description").string(d.Description);
    w.key("area").string(d.Area);
    w.key("defaultEnabled").boolean(d.DefaultEnabled);
    w.key("minimumProtocol").int64(d.MinimumProtocol);
    w.key("capability").string(d.Capability);
    w.key("recovery").string(d.Recovery);
    w.key("enabled").boolean(f.Enabled);
    w.key("source").string(f.Source);
    w.key("compatible").boolean(f.Compatible);
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return platform::Ok();
}

// --- Server ------------------------------------------------------------------------------------

FeatureSwitches::FeatureSwitches(Gateway& gateway, store::Store* store)
    : gateway_(gateway), store_(store) {}

store::FeaturePolicy FeatureSwitches::currentFeaturePolicy(const Context& ctx) const {
  if (store_ == nullptr) return store::DefaultFeaturePolicy();
  auto policy = store_->FeaturePolicy(gateway_.storeCall(ctx));
  // A failed read does not fail the request: the caller gets an ordinary policy and cannot tell it
  // from a stored one, apart from the warning in the log. Saved overrides are not seen by that
  // call.
  if (!policy) {
    gateway_.loggerFor(ctx).warn("feature policy unavailable; using safe defaults",
                                 {{"error", policy.error()}});
    return store::DefaultFeaturePolicy();
  }
  // The move is needed because *policy is not a plain local variable; without it the overrides and
  // the previous policy would be copied.
  return std::move(*policy);
}

bool FeatureSwitches::featureEnabled(const Context& ctx, std::string_view key) const {
  const FeatureDefinition* d = knownFeature(key);
  // Tested before the policy is fetched, so an unknown key costs no store read.
  if (d == nullptr) return false;
  return evaluateFeature(currentFeaturePolicy(ctx), *d, kServerProtocol).Enabled;
}

ServerFeatures FeatureSwitches::serverFeatures(const Context& ctx) const {
  return ServerFeatures{currentFeaturePolicy(ctx)};
}

bool ServerFeatures::enabled(std::string_view key) const {
  const FeatureDefinition* d = knownFeature(key);
  // The null test must come first, as it guards the dereference. The verdict uses the same
  // protocol as featureEnabled, so both agree on the same policy.
  return d != nullptr && evaluateFeature(Policy, *d, kServerProtocol).Enabled;
}

}  // namespace halvo::api
