/*
 * Holds the fixed table of themes and turns a viewer's choice, allowlist and the clock into one
 * resolved theme. resolveTheme looks the choice up with definitionFor, checks it with themeAllowed
 * and asks seasonalThemeFor about the date; themeRevision hashes the other fields, so it runs
 * after they are set. availableThemes and normalizeThemeAllowlist walk the selectable head of the
 * table, so their output follows table order whatever the input's. The table is constant and its
 * texts are literals, so pointers and views into it stay valid for the whole run.
 */
#include "themes/themes.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "platform/json/json.h"

namespace halvo::themes {

namespace json = platform::json;
using platform::Status;

namespace {

// Position matters as well as id: selectableThemes takes the head of the array, so a new everyday
// theme goes before "halloween" and raises both the array size and kSelectable. The "midnight"
// entry must stay, as the fallbacks rely on finding it.
constexpr std::array<Definition, 9> kCatalogue{{
    {"midnight",
     "Midnight",
     "The Halvo original — near-black and Emby green.",
     false,
     {"#FF090B0D", "#FF101418", "#FF52B54B", "#FFE2E5E8", "#FFD0D6DB", "#FFAEB7BF", "#28FFFFFF",
      "#FF20252A"},
     ""},
    {"graphite",
     "Graphite",
     "Warm grey and amber, easier on a bright room.",
     false,
     {"#FF0D0C0A", "#FF181614", "#FFE0A33C", "#FFE9E5DE", "#FFD8D2C8", "#FFB6AEA1", "#28FFF3DC",
      "#FF262320"},
     ""},
    {"indigo",
     "Indigo",
     "Deep blue with a cool electric accent.",
     false,
     {"#FF07090F", "#FF111726", "#FF5C8DFF", "#FFE1E6F0", "#FFCBD4E4", "#FFA5B0C6", "#28C7D8FF",
      "#FF1D2435"},
     ""},
    {"ember",
     "Ember",
     "Charcoal and a low red, for watching in the dark.",
     false,
     {"#FF0C0808", "#FF181111", "#FFE05B4A", "#FFEDE3E1", "#FFDACECB", "#FFB8A7A3", "#28FFD5CE",
      "#FF261B1A"},
     ""},
    {"forest",
     "Forest",
     "Muted green on a near-black that leans warm.",
     false,
     {"#FF080B09", "#FF111713", "#FF7FC08A", "#FFE3E8E3", "#FFCFD8CF", "#FFA9B5AA", "#28D2F0D6",
      "#FF1E2620"},
     ""},
    {"plum",
     "Plum",
     "Aubergine and soft violet.",
     false,
     {"#FF0B080D", "#FF171020", "#FFB37FE0", "#FFE7E2EC", "#FFD5CCDD", "#FFB0A4BC", "#28E4D2FF",
      "#FF241B2D"},
     ""},
    {"halloween",
     "Halloween",
     "Pumpkin orange on black, for the last week of October.",
     true,
     {"#FF0A0704", "#FF17100A", "#FFFF8A1F", "#FFF2E7DA", "#FFE2D2BE", "#FFBBA48C", "#28FFB870",
      "#FF26190E"},
     "bats"},
    {"christmas",
     "Christmas",
     "Pine and holly red, through December.",
     true,
     {"#FF060A07", "#FF0E1710", "#FFE0403F", "#FFEAF0E9", "#FFD6E0D5", "#FFAEBCAE", "#28CFE8CF",
      "#FF19261B"},
     "snow"},
    {"easter",
     "Easter",
     "Pale spring colours over the Easter weekend.",
     true,
     {"#FF0A0910", "#FF15131F", "#FF9BD3F0", "#FFEDE9F2", "#FFDCD6E4", "#FFB6AEC4", "#28D8E9F7",
      "#FF211E2E"},
     "blossom"},
}};
constexpr std::size_t kSelectable = 6;

platform::Time midnightUTC(const Date& d) {
  return platform::Time::date(d.Year, d.Month, d.Day, 0, 0, 0, 0, platform::Location::utc());
}

// From Good Friday to Easter Monday, compared as midnights UTC (the window crosses month ends).
bool inEaster(const Date& date) {
  const platform::Time day = midnightUTC(date);
  const platform::Time sunday = midnightUTC(easterSunday(date.Year));
  // Easter 2024 is 31 March, so the window runs from 29 March to 1 April, both included. Working
  // on instants lets addDate carry over the month end.
  return day >= sunday.addDate(0, 0, -2) && day <= sunday.addDate(0, 0, 1);
}

}  // namespace

std::span<const Definition> catalogue() { return kCatalogue; }

const Definition* definitionFor(std::string_view id) {
  for (const Definition& d : kCatalogue) {
    if (d.ID == id) return &d;
  }
  return nullptr;
}

std::span<const Definition> selectableThemes() {
  return std::span<const Definition>(kCatalogue).first(kSelectable);
}

// Looks at the list alone: whether the id exists or is seasonal is for the caller to test.
bool themeAllowed(std::string_view id, std::span<const std::string> allowlist) {
  return allowlist.empty() || std::find(allowlist.begin(), allowlist.end(), id) != allowlist.end();
}

std::vector<const Definition*> availableThemes(std::span<const std::string> allowlist) {
  std::vector<const Definition*> out;
  for (const Definition& d : selectableThemes()) {
    if (themeAllowed(d.ID, allowlist)) out.push_back(&d);
  }
  if (out.empty()) out.push_back(definitionFor(kDefaultTheme));
  return out;
}

std::vector<std::string> normalizeThemeAllowlist(std::span<const std::string> ids) {
  std::vector<std::string> out;
  // Walking the catalogue instead of the input sets the order and drops repeats: plum, graphite,
  // plum becomes graphite, plum.
  for (const Definition& d : selectableThemes()) {
    if (std::find(ids.begin(), ids.end(), d.ID) != ids.end()) out.emplace_back(d.ID);
  }
  // Each selectable id was added at most once, so a full count means all of them were named.
  if (out.size() == kSelectable) out.clear();
  return out;
}

std::string themeListLabel(std::span<const std::string> ids) {
  if (ids.empty()) return "all";
  std::vector<std::string> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  return fmt::format("{}", fmt::join(sorted, ","));
}

Date easterSunday(std::int64_t year) {
  // Floor division and modulo, so the arithmetic stays that of whole numbers for any year.
  auto div = [](std::int64_t a, std::int64_t b) {
    // C++ division rounds towards zero, so one is taken off when there is a remainder and the
    // signs differ: div(-1, 19) is -1, and mod(-1, 19) is then 18.
    return a / b - (a % b != 0 && (a < 0) != (b < 0));
  };
  auto mod = [&](std::int64_t a, std::int64_t b) { return a - div(a, b) * b; };
  const std::int64_t a = mod(year, 19);
  const std::int64_t b = div(year, 100);
  const std::int64_t c = mod(year, 100);
  const std::int64_t d = div(b, 4);
  const std::int64_t e = mod(b, 4);
  const std::int64_t f = div(b + 8, 25);
  const std::int64_t g = div(b - f + 1, 3);
  // For 2024, a = 10 and h = 4, which puts the full moon four days after 21 March; l = 5 then
  // leads to the Sunday, and n = 4 + 5 + 114 = 123.
  const std::int64_t h = mod(19 * a + b - d - g + 15, 30);
  const std::int64_t i = div(c, 4);
  const std::int64_t k = mod(c, 4);
  const std::int64_t l = mod(32 + 2 * e + 2 * i - h - k, 7);
  // m is 1 in rare years and takes a week off: 1981 has a = 5, h = 29 and l = 6, so 456 / 451
  // gives 1 and the date is 19 April instead of the 26th.
  const std::int64_t m = div(a + 11 * h + 22 * l, 451);
  const std::int64_t n = h + l - 7 * m + 114;
  // n holds month and day in base 31, the day counted from 0: 123 is 3 × 31 + 30, so 31 March.
  return Date{year, static_cast<int>(div(n, 31)), static_cast<int>(mod(n, 31)) + 1};
}

// The three windows cannot overlap, so the order of the tests is free. The texts returned must
// match catalogue ids, or definitionFor finds nothing and the season passes without effect.
std::string_view seasonalThemeFor(const Date& date) {
  if ((date.Month == 10 && date.Day >= 25) || (date.Month == 11 && date.Day == 1)) {
    return "halloween";
  }
  if (date.Month == 12 && date.Day <= 26) return "christmas";
  if (inEaster(date)) return "easter";
  return "";
}

std::string_view seasonalThemeFor(const platform::Time& t) {
  const platform::CivilTime c = t.civil();
  return seasonalThemeFor(Date{c.year, c.month, c.day});
}

ResolvedTheme resolveTheme(std::string_view chosen, std::span<const std::string> allowlist,
                           bool seasonsOn, bool decorationsOn, const platform::Time& now) {
  const Definition* pick = definitionFor(chosen);
  // The null test has to come first, since the others read through the pointer. Seasonal is tested
  // here because an empty allowlist admits those ids too.
  if (pick == nullptr || pick->Seasonal || !themeAllowed(pick->ID, allowlist)) {
    pick = definitionFor(kDefaultTheme);
  }
  const Definition* applied = pick;
  bool seasonal = false;
  std::string reason;
  if (seasonsOn) {
    // On a day outside the seasons the lookup gives nullptr and the pick stands. The allowlist is
    // not asked: a season applies to restricted viewers too. pick is left alone, so Chosen still
    // holds the viewer's own theme.
    if (const Definition* season = definitionFor(seasonalThemeFor(now)); season != nullptr) {
      applied = season;
      seasonal = true;
      reason = fmt::format("{} is on for everyone until it is over.", season->Name);
    }
  }
  ResolvedTheme out{.ID = std::string(applied->ID),
                    .Name = std::string(applied->Name),
                    .Colours = applied->Colours,
                    .Seasonal = seasonal,
                    .Locked = seasonal,
                    .Chosen = std::string(pick->ID),
                    .Decoration = seasonal && decorationsOn ? std::string(applied->Decoration) : "",
                    .Reason = std::move(reason)};
  out.Revision = themeRevision(out);
  return out;
}

std::string themeRevision(const ResolvedTheme& t) {
  const Palette& p = t.Colours;
  // The order and spelling of the parts enter the hash, so reordering them changes the revisions
  // of themes that have not changed themselves.
  const std::array<std::string_view, 15> parts{"1",
                                               t.ID,
                                               t.Chosen,
                                               t.Seasonal ? "true" : "false",
                                               t.Locked ? "true" : "false",
                                               t.Reason,
                                               t.Decoration,
                                               p.Surface,
                                               p.SurfaceRaised,
                                               p.Accent,
                                               p.OnSurface,
                                               p.MutedText,
                                               p.QuietText,
                                               p.Hairline,
                                               p.RatingsSurface};
  std::uint64_t hash = 14695981039346656037ull;
  auto mix = [&hash](unsigned char c) {
    hash ^= c;
    hash *= 1099511628211ull;
  };
  // The zero byte marks where a part ends, so text moving from one part to the next changes the
  // input: "ab", "c" differs from "a", "bc". An empty part still adds its zero. The product in mix
  // wraps modulo 2^64, as FNV-1a requires.
  for (std::string_view part : parts) {
    for (unsigned char c : part) mix(c);
    mix(0);
  }
  return std::to_string(hash);
}

Status writeJSON(json::Writer& w, const Palette& p) {
  w.beginObject();
  w.key("surface").string(p.Surface);
  w.key("surfaceRaised").string(p.SurfaceRaised);
  w.key("accent").string(p.Accent);
  w.key("onSurface").string(p.OnSurface);
  w.key("mutedText").string(p.MutedText);
  w.key("quietText").string(p.QuietText);
  w.key("hairline").string(p.Hairline);
  w.key("ratingsSurface").string(p.RatingsSurface);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const Definition& d) {
  w.beginObject();
  w.key("id").string(d.ID);
  w.key("name").string(d.Name);
  w.key("description").string(d.Description);
  w.key("seasonal").boolean(d.Seasonal);
  w.key("palette");
  // Goes through the same writer, right after its key, so the status returned at the end comes
  // from the writer that took the palette as well.
  writeJSON(w, d.Colours);
  if (!d.Decoration.empty()) w.key("decoration").string(d.Decoration);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const ResolvedTheme& t) {
  w.beginObject();
  w.key("id").string(t.ID);
  w.key("name").string(t.Name);
  w.key("palette");
  writeJSON(w, t.Colours);
  w.key("seasonal").boolean(t.Seasonal);
  w.key("locked").boolean(t.Locked);
  w.key("chosen").string(t.Chosen);
  if (!t.Decoration.empty()) w.key("decoration").string(t.Decoration);
  if (!t.Reason.empty()) w.key("reason").string(t.Reason);
  w.key("revision").string(t.Revision);
  w.endObject();
  return w.status();
}

}  // namespace halvo::themes
