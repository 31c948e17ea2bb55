// Which subtitle services a request may use: worked out afresh on every call from the feature
// switch, the configured Bazarr client and the stored subtitle policy.
#include "api/features.h"
#include "api/subtitles/subtitle_options.h"
#include "store/store.h"

namespace halvo::api {

SubtitleOptions::SubtitleOptions(Gateway& gateway, const FeatureSwitches& features,
                                 store::Store* store, bazarr::Client* bazarr)
    : gateway_(gateway), features_(features), store_(store), bazarr_(bazarr) {}

// Reads the store on each call and keeps nothing, so a changed policy applies from the next
// request, and a failing read warns once per call.
store::SubtitlePolicy SubtitleOptions::subtitlePolicy(const Context& ctx) const {
  if (store_ == nullptr) return store::DefaultSubtitlePolicy();
  auto policy = store_->SubtitlePolicy(gateway_.storeCall(ctx));
  if (!policy) {
    gateway_.loggerFor(ctx).warn("subtitle policy unavailable; using defaults",
                                 {{"error", policy.error()}});
    return store::DefaultSubtitlePolicy();
  }
  return std::move(*policy);
}

SubtitleSources SubtitleOptions::subtitleSources(const Context& ctx,
                                                 const ServerFeatures& features) const {
  // Checked before the policy is read, so a switched-off feature costs no policy read here. The
  // empty braces mean both services are off.
  if (!features.enabled(kFeatureSubtitleDownload)) return {};
  const store::SubtitlePolicy policy = subtitlePolicy(ctx);
  return SubtitleSources{
      .Bazarr = bazarr_ != nullptr && policy.BazarrEnabled,
      .OpenSubtitles = policy.OpenSubtitlesEnabled && !policy.OpenSubtitlesAPIKey.empty()};
}

// Looks the feature switches up first; a caller that already holds them can use the other overload
// and save that lookup.
SubtitleSources SubtitleOptions::subtitleSources(const Context& ctx) const {
  return subtitleSources(ctx, features_.serverFeatures(ctx));
}

}  // namespace halvo::api
