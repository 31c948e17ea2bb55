// The colour themes a television paints itself with, and the rules that pick one viewer's.
//
// Nine themes: six everyday ones a viewer chooses from (the `themeId` preference), in the order
// the choice lists them, and three seasonal ones that replace every viewer's choice around
// Halloween, Christmas and Easter while the household switches seasons on. An operator may
// restrict a viewer to some everyday themes (the allowlist; empty means all of them).
//
// Pure functions over values: the catalogue is built into the program and never changes; the
// clock is an argument, read in whatever zone the caller puts it in.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::themes {

// The theme of a viewer who chose nothing usable. It is the fallback even when the viewer's
// allowlist does not hold it.
inline constexpr std::string_view kDefaultTheme = "midnight";

// Eight colours, each "#AARRGGBB" in upper case. JSON members in this order: "surface",
// "surfaceRaised", "accent", "onSurface", "mutedText", "quietText", "hairline",
// "ratingsSurface".
struct Palette {
  std::string_view Surface;
  std::string_view SurfaceRaised;
  std::string_view Accent;
  std::string_view OnSurface;
  std::string_view MutedText;
  std::string_view QuietText;
  std::string_view Hairline;
  std::string_view RatingsSurface;
};

// One theme. JSON members in this order: "id", "name", "description", "seasonal", "palette",
// "decoration" (left out when empty: the animation a seasonal theme shows).
struct Definition {
  std::string_view ID;
  std::string_view Name;
  std::string_view Description;
  bool Seasonal = false;
  Palette Colours;
  std::string_view Decoration;
};

// The nine themes: the six selectable ones first, in their significant order, then the three
// seasonal ones.
std::span<const Definition> catalogue();
// The catalogue entry of an id (exact comparison); nullptr for an unknown id.
const Definition* definitionFor(std::string_view id);
// The six selectable themes in catalogue order.
std::span<const Definition> selectableThemes();

// Whether a viewer with this allowlist may use the theme: the allowlist is empty or holds the
// id exactly.
bool themeAllowed(std::string_view id, std::span<const std::string> allowlist);

// The themes a viewer may choose: the selectable themes the allowlist admits, in catalogue
// order; "midnight" alone when it admits none of them (an allowlist of unknown or seasonal ids).
std::vector<const Definition*> availableThemes(std::span<const std::string> allowlist);

// The allowlist as stored: the selectable ids the list names, in catalogue order, each once;
// seasonal and unknown ids drop out. Naming every selectable theme, or none, is the empty list
// (everything allowed).
std::vector<std::string> normalizeThemeAllowlist(std::span<const std::string> ids);

// "all" for an empty list, else the ids sorted and joined by ",".
std::string themeListLabel(std::span<const std::string> ids);

// A calendar date.
struct Date {
  std::int64_t Year = 0;
  int Month = 0;
  int Day = 0;
  friend bool operator==(const Date&, const Date&) = default;
};

// Easter Sunday of a Gregorian year (the anonymous algorithm of Meeus, Jones and Butcher).
Date easterSunday(std::int64_t year);

// The seasonal theme whose season holds the date, or "": "halloween" from 25 October to
// 1 November, "christmas" from 1 to 26 December, "easter" from Good Friday to Easter Monday.
std::string_view seasonalThemeFor(const Date& date);
// The same for the calendar date of `t` in its own zone.
std::string_view seasonalThemeFor(const platform::Time& t);

// One viewer's theme, resolved. JSON members in this order: "id", "name", "palette",
// "seasonal", "locked", "chosen", "decoration" and "reason" (each left out when empty),
// "revision".
struct ResolvedTheme {
  std::string ID;
  std::string Name;
  Palette Colours;
  bool Seasonal = false;  // a seasonal theme is in force
  bool Locked = false;    // the viewer cannot change the theme now (always equal to Seasonal)
  std::string Chosen;     // the viewer's effective own choice, even under a seasonal theme
  std::string Decoration;
  std::string Reason;
  std::string Revision;  // themeRevision of the rest
};

// Resolves a viewer's theme. The viewer's pick is `chosen` when it names a selectable theme the
// allowlist admits, else "midnight". With `seasonsOn` and `now`'s calendar date (in its own
// zone) inside a season, that season's theme is applied instead (Seasonal and Locked true, the
// reason "<Name> is on for everyone until it is over."), with its decoration when
// `decorationsOn`.
ResolvedTheme resolveTheme(std::string_view chosen, std::span<const std::string> allowlist,
                           bool seasonsOn, bool decorationsOn, const platform::Time& now);

// The revision text of a resolved theme: FNV-1a 64 over "1", id, chosen, seasonal, locked,
// reason, decoration and the eight colours, each followed by a zero byte, in unsigned decimal.
// The name takes no part in it.
std::string themeRevision(const ResolvedTheme& theme);

platform::Status writeJSON(platform::json::Writer& w, const Palette& p);
platform::Status writeJSON(platform::json::Writer& w, const Definition& d);
platform::Status writeJSON(platform::json::Writer& w, const ResolvedTheme& t);

}  // namespace halvo::themes
