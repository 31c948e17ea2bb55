/*
 * Turns the text of one JSON setting into a checked RemoteConfig and writes such a document back
 * out as JSON. The load path goes from text to parsed tree, to struct through the jsonBinding
 * overloads, to validation; the first step that fails ends it with an error. Blank text skips all
 * of that and yields the built-in document. Reading goes through the bindings while writing is
 * spelled out by hand, so a new member has to be added to both, and to the validator if it has
 * limits.
 */
#include <string>

#include "config/config.h"
#include "platform/json/json.h"
#include "platform/json/decode.h"
#include "platform/core/text.h"

namespace halvo::config {

namespace json = platform::json;
using platform::Fail;
using platform::Ok;

// Field bindings for decoding. Go type names appear in the decoder's messages.
const json::Binding<RemoteConfigNavigationCopy>& jsonBinding(const RemoteConfigNavigationCopy*) {
  using N = RemoteConfigNavigationCopy;
  // Built on the first call and kept for the life of the program, so the returned reference stays
  // valid. The pointer parameter is unnamed and unread: its type alone selects the overload.
  static const auto b = json::Binding<N>("config.RemoteConfigNavigationCopy")
                            .field("home", &N::Home)
                            .field("forYou", &N::ForYou)
                            .field("search", &N::Search)
                            .field("movies", &N::Movies)
                            .field("tvShows", &N::TVShows)
                            .field("tvCalendar", &N::TVCalendar)
                            .field("favourites", &N::Favourites)
                            .field("user", &N::User)
                            .field("settings", &N::Settings);
  return b;
}

const json::Binding<RemoteConfigCopy>& jsonBinding(const RemoteConfigCopy*) {
  static const auto b = json::Binding<RemoteConfigCopy>("config.RemoteConfigCopy")
                            .field("navigation", &RemoteConfigCopy::Navigation)
                            .field("tagline", &RemoteConfigCopy::Tagline);
  return b;
}

const json::Binding<RemoteConfigFeatures>& jsonBinding(const RemoteConfigFeatures*) {
  static const auto b =
      json::Binding<RemoteConfigFeatures>("config.RemoteConfigFeatures")
          .field("showNavigationVersion", &RemoteConfigFeatures::ShowNavigationVersion);
  return b;
}

const json::Binding<RemoteConfigPresentation>& jsonBinding(const RemoteConfigPresentation*) {
  using P = RemoteConfigPresentation;
  // The "int" label concerns the type name used in decoder messages; a field without one, such as
  // configVersion, is reported as int64.
  static const auto b =
      json::Binding<P>("config.RemoteConfigPresentation")
          .field("navigationRailExpandedWidthDp", &P::NavigationRailExpandedWidthDp, "int")
          .field("navigationContentShiftDp", &P::NavigationContentShiftDp, "int");
  return b;
}

const json::Binding<RemoteConfig>& jsonBinding(const RemoteConfig*) {
  // These names are matched without regard to case on input, while writeJSON emits its own fixed
  // spelling of the same names. Keep the two lists in step.
  static const auto b = json::Binding<RemoteConfig>("config.RemoteConfig")
                            .field("schemaVersion", &RemoteConfig::SchemaVersion, "int")
                            .field("configVersion", &RemoteConfig::ConfigVersion)
                            .field("minimumAppVersion", &RemoteConfig::MinimumAppVersion)
                            .field("maximumAppVersion", &RemoteConfig::MaximumAppVersion)
                            .field("copy", &RemoteConfig::Copy)
                            .field("features", &RemoteConfig::Features)
                            .field("presentation", &RemoteConfig::Presentation);
  return b;
}

// loadRemoteConfig returns this document without validating it, so the values here must satisfy
// validateRemoteConfig by themselves: 184 lies within 160 to 240, and 112 lies within 80 to 160
// and below 184. The version bounds stay empty, which means no limit is stated.
RemoteConfig DefaultRemoteConfig() {
  RemoteConfig c;
  c.SchemaVersion = 1;
  c.ConfigVersion = 1;
  c.Copy.Navigation = {.Home = "Home",
                       .ForYou = "For You",
                       .Search = "Search",
                       .Movies = "Movies",
                       .TVShows = "TV Shows",
                       .TVCalendar = "TV Calendar",
                       .Favourites = "Favourites",
                       .User = "User",
                       .Settings = "Settings"};
  c.Copy.Tagline = "Zoraq\u2019s Android TV client";
  c.Features.ShowNavigationVersion = true;
  c.Presentation.NavigationRailExpandedWidthDp = 184;
  c.Presentation.NavigationContentShiftDp = 112;
  return c;
}

// Members come out in the order of these calls, and the tests compare the exact text, so moving a
// line changes the output.
void writeJSON(json::Writer& w, const RemoteConfig& doc) {
  const RemoteConfigNavigationCopy& nav = doc.Copy.Navigation;
  w.beginObject();
  w.key("schemaVersion").int64(doc.SchemaVersion);
  w.key("configVersion").int64(doc.ConfigVersion);
  // An empty bound is left out entirely instead of being written as "", so the built-in document
  // encodes with neither version key.
  if (!doc.MinimumAppVersion.empty()) w.key("minimumAppVersion").string(doc.MinimumAppVersion);
  if (!doc.MaximumAppVersion.empty()) w.key("maximumAppVersion").string(doc.MaximumAppVersion);
  w.key("copy").beginObject();
  w.key("navigation").beginObject();
  w.key("home").string(nav.Home);
  w.key("forYou").string(nav.ForYou);
  w.key("search").string(nav.Search);
  w.key("movies").string(nav.Movies);
  w.key("tvShows").string(nav.TVShows);
  w.key("tvCalendar").string(nav.TVCalendar);
  w.key("favourites").string(nav.Favourites);
  w.key("user").string(nav.User);
  w.key("settings").string(nav.Settings);
  w.endObject();
  w.key("tagline").string(doc.Copy.Tagline);
  w.endObject();
  w.key("features").beginObject();
  w.key("showNavigationVersion").boolean(doc.Features.ShowNavigationVersion);
  w.endObject();
  w.key("presentation").beginObject();
  w.key("navigationRailExpandedWidthDp").int64(doc.Presentation.NavigationRailExpandedWidthDp);
  w.key("navigationContentShiftDp").int64(doc.Presentation.NavigationContentShiftDp);
  w.endObject();
  w.endObject();
}

Result<RemoteConfig> loadRemoteConfig(std::string_view text) {
  constexpr std::string_view kPrefix = "HALVO_REMOTE_CONFIG_JSON";
  if (platform::trimSpace(text).empty()) return DefaultRemoteConfig();

  std::size_t end = 0;
  // Parsing stops after the first JSON value and leaves in end the offset where it finished, which
  // the trailing-text check below relies on.
  auto parsed = json::parseFirst(text, &end);
  if (!parsed) return platform::Wrap(kPrefix, parsed.error());
  // Decoding starts from an empty struct, not from DefaultRemoteConfig, so an omitted label stays
  // empty and is refused by validation instead of being filled in.
  RemoteConfig doc;
  if (auto s = json::decode(parsed->root(), doc, {.disallowUnknownFields = true}); !s) {
    return platform::Wrap(kPrefix, s.error());
  }
  // Only whitespace may follow the first value. This runs after decoding, so an unknown member in
  // the first document is reported ahead of any trailing text.
  if (!json::onlySpace(text.substr(end))) {
    return Fail("HALVO_REMOTE_CONFIG_JSON must contain exactly one document");
  }
  if (auto s = validateRemoteConfig(doc); !s) return platform::Wrap(kPrefix, s.error());
  return doc;
}

namespace {

// 1 to 64 code points once trimmed, with no carriage return, line feed or tab inside.
bool validCopyText(std::string_view s) {
  std::string_view t = platform::trimSpace(s);
  // The limit counts code points, not bytes: 60 ASCII letters plus four two-byte letters make 64
  // and pass, though they take 68 bytes. Line breaks at the ends are trimmed off before the
  // search, so only inner ones are refused.
  std::size_t n = platform::runeCount(t);
  return n >= 1 && n <= 64 && t.find_first_of("\r\n\t") == std::string_view::npos;
}

}  // namespace

// Rules run in a fixed order and the first broken one supplies the message. The document is only
// read, never normalised, so accepted labels keep their outer spaces.
Status validateRemoteConfig(const RemoteConfig& doc) {
  if (doc.SchemaVersion != 1) return Fail("schemaVersion must be 1");
  if (doc.ConfigVersion <= 0) return Fail("configVersion must be positive");
  auto minimum = parseRemoteConfigVersion(doc.MinimumAppVersion);
  if (!minimum) return Fail("minimumAppVersion must be a three-part version");
  auto maximum = parseRemoteConfigVersion(doc.MaximumAppVersion);
  if (!maximum) return Fail("maximumAppVersion must be a three-part version");
  // The first dereference opens the Result, already known to hold a value, and the second opens
  // the optional. With either bound absent there is nothing to compare; equal bounds pass.
  if (*minimum && *maximum && compareRemoteConfigVersions(**minimum, **maximum) > 0) {
    return Fail("minimumAppVersion must not be newer than maximumAppVersion");
  }
  const RemoteConfigNavigationCopy& nav = doc.Copy.Navigation;
  for (const std::string* s :
       {&doc.Copy.Tagline, &nav.Home, &nav.ForYou, &nav.Search, &nav.Movies, &nav.TVShows,
        &nav.TVCalendar, &nav.Favourites, &nav.User, &nav.Settings}) {
    if (!validCopyText(*s)) {
      return Fail("copy must be between 1 and 64 characters and contain no control whitespace");
    }
  }
  const RemoteConfigPresentation& p = doc.Presentation;
  if (p.NavigationRailExpandedWidthDp < 160 || p.NavigationRailExpandedWidthDp > 240) {
    return Fail("navigationRailExpandedWidthDp must be between 160 and 240");
  }
  // Since the rail is at least 160 and the shift at most 160, the last comparison decides only
  // when both are 160; a rail of 160 with a shift of 159 passes.
  if (p.NavigationContentShiftDp < 80 || p.NavigationContentShiftDp > 160 ||
      p.NavigationContentShiftDp >= p.NavigationRailExpandedWidthDp) {
    return Fail("navigationContentShiftDp must be between 80 and 160 and less than the rail width");
  }
  return Ok();
}

// Blank text succeeds with an empty optional, which callers must tell apart from an error.
// Otherwise the text is cut at each dot: "1.10.0" gives 1, then 10, then 0, where no dot remains
// and the loop ends.
Result<std::optional<RemoteConfigVersion>> parseRemoteConfigVersion(std::string_view text) {
  if (platform::trimSpace(text).empty()) return std::optional<RemoteConfigVersion>();
  RemoteConfigVersion v{};
  std::size_t part = 0;
  while (true) {
    std::size_t dot = text.find('.');
    if (part == v.size()) return Fail("invalid version");
    // With no dot left, substr takes the whole remainder. Parts are not trimmed, so " 1.2.0"
    // fails, and so does the empty middle part of "2..0".
    auto n = platform::parseInt64(text.substr(0, dot));
    if (!n || *n < 0) return Fail("invalid version");
    v[part++] = *n;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  // Catches too few parts, such as "1.2", which leaves the loop with part at 2.
  if (part != v.size()) return Fail("invalid version");
  return std::optional<RemoteConfigVersion>(v);
}

// Returns -1, 0 or 1 from the first part that differs, compared as numbers: 1.10.0 is newer than
// 1.9.5 because 10 exceeds 9.
int compareRemoteConfigVersions(const RemoteConfigVersion& a, const RemoteConfigVersion& b) {
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace halvo::config
