// Steps of playback that belong to features not built yet. Each gives what its feature gives
// when it has nothing stored; the feature replaces the body here when it is built.
#include "api/playback/playback_area.h"

namespace halvo::api {

// The viewer preferences' catalogue defaults for "subtitlesEnabled" and "subtitleLanguage".
SubtitlePreference PlaybackArea::subtitlePreferenceFor(const Context&,
                                                       const store::Session&) const {
  return SubtitlePreference{.Enabled = true, .Language = std::string(playback::kAutoLanguage)};
}

}  // namespace halvo::api
