/*
 * Defines the catalogue of viewer preferences and turns any stored or sent document into a
 * complete set of valid values. The catalogue is built once, on first use, and the normaliser, the
 * change list and the JSON output all walk it, so its row order is also their order of work.
 * Stored text goes through decodePreferences, which parses it and normalises key by key, falling
 * back to defaults instead of failing. responseFor wraps the result with its revision and time,
 * and the writeJSON overloads send it out together with the catalogue. readableDocument is a
 * separate, stricter check, because normalising replaces a number it cannot read without reporting
 * it.
 */
#include "prefs/prefs.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/core/text.h"
#include "platform/json/json.h"
#include "platform/json/json_time.h"
#include "playback/subtitles.h"
#include "themes/themes.h"

namespace halvo::prefs {

namespace json = platform::json;
using platform::Status;

namespace {

// A list entry longer than this (in bytes, after trimming) is not a row id.
constexpr std::size_t kMaxListEntryBytes = 120;
// A list keeps at most this many entries.
constexpr std::size_t kMaxListEntries = 200;

using Texts = std::vector<std::string>;

// Theme and language choices are drawn from the tables of their own modules, so a row added there
// becomes a valid choice without a change here. Defaults are not checked against the options or
// numbers, and normalizePreference returns them as they are, so a new row's default has to be one
// of its own values.
std::vector<Definition> buildCatalogue() {
  std::vector<Option> themeOptions;
  for (const themes::Definition& t : themes::selectableThemes()) {
    themeOptions.push_back({std::string(t.ID), std::string(t.Name)});
  }
  // "auto" comes first, then the 27 table codes, 28 choices in all. Aliases are not among them: a
  // stored "eng" is no option and is replaced by the default, "auto".
  std::vector<Option> languageOptions{{std::string(playback::kAutoLanguage), "Automatic"}};
  for (const playback::SubtitleLanguage& l : playback::subtitleLanguages()) {
    languageOptions.push_back({std::string(l.Value), std::string(l.Label)});
  }
  // Shared by the toggle and list helpers, which capture it by reference and so may only be called
  // inside this function.
  const std::vector<Option> none;
  auto entry = [](std::string key, std::string name, std::string area, Kind kind, Value def,
                  std::vector<Option> options, std::string description) {
    return Definition{.Key = std::move(key),
                      .Name = std::move(name),
                      .Description = std::move(description),
                      .Area = std::move(area),
                      .Kind = kind,
                      .Options = std::move(options),
                      .Default = std::move(def)};
  };
  // The area is fixed to "Playback", so a numeric preference for another area cannot use this
  // helper unchanged.
  auto number = [](std::string key, std::string name, std::int64_t def,
                   std::vector<std::int64_t> numbers, std::string unit, std::string description) {
    return Definition{.Key = std::move(key),
                      .Name = std::move(name),
                      .Description = std::move(description),
                      .Area = "Playback",
                      .Kind = Kind::Number,
                      .Numbers = std::move(numbers),
                      .Unit = std::move(unit),
                      .Default = def};
  };
  auto toggle = [&](std::string key, std::string name, std::string area, bool def,
                    std::string description) {
    return entry(std::move(key), std::move(name), std::move(area), Kind::Toggle, def, none,
                 std::move(description));
  };
  auto list = [&](std::string key, std::string name, std::string description) {
    return entry(std::move(key), std::move(name), "Home layout", Kind::List, Texts{}, none,
                 std::move(description));
  };
  // Both option lists built above are moved into their rows and are not to be used again after
  // that. The keys are what stored documents are looked up by: under a renamed key the saved value
  // is no longer found and the default takes its place.
  return {
      entry("homeSections", "Home rows", "Home", Kind::Multi,
            Texts{"continue", "favorites", "latest"},
            {{"continue", "Continue watching"},
             {"favorites", "Favourites"},
             {"latest", "Latest movies"}},
            "Which built-in rows the launcher shows, in order."),
      entry("homeCardDensity", "Card size", "Home", Kind::Choice, std::string("standard"),
            {{"compact", "Compact"}, {"standard", "Standard"}, {"large", "Large"}},
            "How large the cards on browse rows are."),
      entry("homeArtworkStyle", "Card artwork", "Home", Kind::Choice, std::string("automatic"),
            {{"automatic", "Automatic"}, {"poster", "Posters"}, {"backdrop", "Backdrops"}},
            "Poster or backdrop artwork on browse rows."),
      toggle("showHomeCardMetadata", "Card metadata", "Home", true,
             "Show the year, runtime and badges beneath each card."),
      toggle("showRatingsStrip", "Ratings", "Home", true,
             "Show third-party ratings on browse and detail pages."),
      toggle("hideWatchedMovies", "Hide watched films", "Home", false,
             "Keep fully watched films out of browse rows and the hero."),
      toggle("showTitleLogo", "Title logos", "Presentation", true,
             "Use each title's logo artwork in place of plain text."),
      entry(std::string(kThemeId), "Colour scheme", "Presentation", Kind::Choice,
            std::string(themes::kDefaultTheme), std::move(themeOptions),
            "Which palette this viewer's televisions paint themselves."),
      entry("welcomeQuoteStyle", "Welcome tone", "Presentation", Kind::Choice,
            std::string("neutral"),
            {{"neutral", "Neutral"}, {"positive", "Positive"}, {"homicidal", "Homicidal"}},
            "Tone of the short line shown after signing in."),
      toggle("autoPlayNextEpisode", "Auto-play next episode", "Playback", true,
             "Roll into the next episode when one finishes."),
      toggle("playNextEpisodePreview", "Next-episode recap or preview", "Playback", false,
             "With auto-play on, play a matched YouTube recap or preview two minutes before the "
             "episode ends."),
      toggle("showTenMinuteReminder", "Ten-minute reminder", "Playback", true,
             "Show the lower-third when ten minutes are left."),
      entry("skipIntroMode", "Skip the title sequence", "Playback", Kind::Choice,
            std::string("prompt"),
            {{"prompt", "Offer a button"}, {"auto", "Skip automatically"}, {"off", "Do nothing"}},
            "What to do when an episode reaches its opening titles."),
      toggle("speedUpCredits", "Speed through the credits", "Playback", true,
             "When an episode reaches its closing credits, shrink them to one side at double "
             "speed and show what is on next beside them."),
      toggle(std::string(kSubtitlesEnabled), "Subtitles", "Playback", true,
             "Turn a subtitle track on automatically when the title has one."),
      entry(std::string(kSubtitleLanguage), "Subtitle language", "Playback", Kind::Choice,
            std::string(playback::kAutoLanguage), std::move(languageOptions),
            "Which language to choose when subtitles are turned on."),
      number("seekIntervalSeconds", "Skip interval", 10, {10, 20, 30}, "seconds",
             "How far one press of Left or Right moves playback, in seconds."),
      number("forYouMinutes", "For You duration", 0, {0, 30, 60, 120}, "minutes",
             "Last time budget chosen in For You. 0 means no limit."),
      list("homeRowOrder", "Row order", "Server row ids in the order this viewer arranged them."),
      list("homePinnedRows", "Pinned rows", "Server row ids kept at the top of the launcher."),
      list("homeHiddenRows", "Hidden rows", "Server row ids this viewer has hidden."),
  };
}

const std::vector<Definition>& theCatalogue() {
  // A function-local static is built on the first call, safely even when threads race, and is
  // never changed afterwards. That is why definitionFor and catalogue can hand out pointers and
  // spans into it.
  static const std::vector<Definition> c = buildCatalogue();
  return c;
}

// The texts of a JSON array, in order, other elements skipped; nothing for a non-array.
Texts stringList(const json::Value* raw) {
  Texts out;
  if (raw == nullptr) return out;
  for (const json::Value& e : raw->elements()) {
    if (auto s = e.asString()) out.emplace_back(*s);
  }
  return out;
}

// A JSON number whose value is a whole number (20 and 20.0 alike), as an integer.
std::optional<std::int64_t> asInt(const json::Value* raw) {
  if (raw == nullptr || !raw->isNumber()) return std::nullopt;
  auto d = raw->asDouble();
  // 2^63 is exactly representable; anything from it up is beyond int64.
  if (!d || !std::isfinite(*d) || std::trunc(*d) != *d || *d < -9223372036854775808.0 ||
      *d >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(*d);
}

// The match is exact, with no trimming or case folding, so "Standard" is not the option
// "standard".
bool hasOption(const Definition& def, std::string_view text) {
  return std::any_of(def.Options.begin(), def.Options.end(),
                     [&](const Option& o) { return o.Value == text; });
}

// The pointer refers to a string inside the definition and is valid as long as the definition is;
// null means no option has this value.
const std::string* optionLabel(const Definition& def, std::string_view value) {
  for (const Option& o : def.Options) {
    if (o.Value == value) return &o.Label;
  }
  return nullptr;
}

// Cleans a list of row ids that has no fixed set of options: entries are trimmed, and unusable or
// repeated ones are skipped. For example [" a ", "a", "", "b"] gives ["a", "b"].
Texts normalizeList(const json::Value* raw) {
  Texts out;
  // Mirrors what is in the output, for a quick test for duplicates. The transparent comparator
  // lets it be searched with a string_view, without building a string for each lookup.
  std::set<std::string, std::less<>> taken;
  for (const std::string& entry : stringList(raw)) {
    // The limit counts the entries kept, so skipped ones do not use up any of the 200 places.
    if (out.size() >= kMaxListEntries) break;
    const std::string_view id = platform::trimSpace(entry);
    // A NUL cannot be stored in a JSON document of the database and is no row id either.
    if (id.empty() || id.size() > kMaxListEntryBytes ||
        id.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos ||
        taken.contains(id)) {
      continue;
    }
    taken.emplace(id);
    out.emplace_back(id);
  }
  return out;
}

std::string joinLabels(const Texts& labels) {
  if (labels.empty()) return "None";
  return fmt::format("{}", fmt::join(labels, ", "));
}

}  // namespace

std::string_view kindName(Kind kind) {
  switch (kind) {
    case Kind::Multi:
      return "multi";
    case Kind::Choice:
      return "choice";
    case Kind::Number:
      return "number";
    case Kind::Toggle:
      return "toggle";
    case Kind::List:
      return "list";
  }
  // Reached only when the value is none of the enumerators, as the switch covers the five kinds.
  return "";
}

std::span<const Definition> catalogue() { return theCatalogue(); }

const Definition* definitionFor(std::string_view key) {
  for (const Definition& d : theCatalogue()) {
    if (d.Key == key) return &d;
  }
  return nullptr;
}

// Brings one raw value into the form its definition allows. A null pointer stands for a missing
// value and takes the same path as one of the wrong type: the default, or for a list whatever
// normalizeList makes of it.
Value normalizePreference(const Definition& def, const json::Value* raw) {
  switch (def.Kind) {
    case Kind::Multi: {
      Texts out;
      for (std::string& entry : stringList(raw)) {
        // Unknown and repeated entries are dropped one by one, and the first mention decides the
        // order: ["latest", "x", "latest", "continue"] becomes ["latest", "continue"].
        if (hasOption(def, entry) && std::find(out.begin(), out.end(), entry) == out.end()) {
          out.push_back(std::move(entry));
        }
      }
      // An empty selection cannot be kept: [] for "homeSections" comes back as its three default
      // rows. Lists differ, since there an empty result is a valid answer.
      if (out.empty()) return def.Default;
      return out;
    }
    case Kind::Choice:
      if (raw != nullptr) {
        if (auto s = raw->asString(); s && hasOption(def, *s)) return std::string(*s);
      }
      return def.Default;
    case Kind::Number:
      // Only the listed numbers are accepted, with no rounding to the nearest: for
      // "seekIntervalSeconds" 20 stays 20, while 25 becomes the default 10.
      if (auto n = asInt(raw);
          n && std::find(def.Numbers.begin(), def.Numbers.end(), *n) != def.Numbers.end()) {
        return *n;
      }
      return def.Default;
    case Kind::Toggle:
      if (raw != nullptr) {
        if (auto b = raw->asBool()) return *b;
      }
      return def.Default;
    case Kind::List:
      return normalizeList(raw);
  }
  return def.Default;
}

// Walks the catalogue rather than the input, so the result has each catalogue key and no other;
// keys the catalogue does not know are dropped. Null, or a value that is not an object, gives the
// full set of defaults.
Document normalizePreferences(const json::Value* raw) {
  const bool object = raw != nullptr && raw->isObject();
  Document doc;
  for (const Definition& def : theCatalogue()) {
    // Declared outside the inner condition because a pointer to its content is passed to
    // normalizePreference below.
    std::optional<json::Value> v;
    if (object) v = raw->find(def.Key);
    doc.emplace(def.Key, normalizePreference(def, v ? &*v : nullptr));
  }
  return doc;
}

// Accepts an object only if each number in it, at any depth and under any key, can be read as a
// double. An explicit stack takes the place of recursion, so deep nesting costs heap memory and
// not call stack.
bool readableDocument(const json::Value& sent) {
  if (!sent.isObject()) return false;
  std::vector<json::Value> pending{sent};
  while (!pending.empty()) {
    // A copy, not a reference: the element is removed on the next line, and the pushes below may
    // move the vector's storage.
    const json::Value cur = pending.back();
    pending.pop_back();
    if (cur.isNumber() && !cur.asDouble()) return false;
    for (const json::Value& e : cur.elements()) pending.push_back(e);
    for (const json::Member& m : cur.members()) pending.push_back(m.value);
  }
  return true;
}

// Has no way to report an error: empty text, text that does not parse and a root that is not an
// object all give the defaults. A caller that must tell damage from a fresh start has to check for
// itself.
Document decodePreferences(std::string_view stored) {
  if (stored.empty()) return normalizePreferences(nullptr);
  auto parsed = json::parse(std::string(stored));
  if (!parsed) return normalizePreferences(nullptr);
  const json::Value root = parsed->root();
  return normalizePreferences(&root);
}

std::string encodePreferences(const Document& doc) {
  std::string out;
  json::Writer w(out);
  (void)writeJSON(w, doc);
  return out;
}

// Falls back from the document to the catalogue's default and then, for an unknown key, to false.
// The reference may point into the document, so it is valid only while that entry exists; the two
// fallbacks live as long as the program.
const Value& valueOf(const Document& doc, std::string_view key) {
  if (auto it = doc.find(std::string(key)); it != doc.end()) return it->second;
  static const Value kNothing = false;
  const Definition* def = definitionFor(key);
  return def != nullptr ? def->Default : kNothing;
}

// The text a person reads for a value. A value whose type does not fit the kind gives no error but
// "Off", an empty text or "None", depending on the kind.
std::string preferenceValueLabel(const Definition& def, const Value& value) {
  switch (def.Kind) {
    case Kind::Toggle: {
      const bool* on = std::get_if<bool>(&value);
      return on != nullptr && *on ? "On" : "Off";
    }
    case Kind::Choice: {
      const std::string* text = std::get_if<std::string>(&value);
      if (text == nullptr) return "";
      const std::string* label = optionLabel(def, *text);
      // A value that is no longer an option is shown as it is, so it does not vanish from the
      // text.
      return label != nullptr ? *label : *text;
    }
    case Kind::Number: {
      const std::int64_t* n = std::get_if<std::int64_t>(&value);
      if (n == nullptr) return "";
      if (def.Unit.empty()) return std::to_string(*n);
      // Zero reads as "No limit" for any number with a unit. That suits "forYouMinutes", where 0
      // is a choice; a new preference for which 0 is an ordinary amount would be labelled wrongly.
      // Other values read like "30 minutes".
      if (*n == 0) return "No limit";
      return fmt::format("{} {}", *n, def.Unit);
    }
    case Kind::Multi: {
      Texts labels;
      if (const Texts* entries = std::get_if<Texts>(&value)) {
        // Labels keep the order of the entries, so {"latest", "continue"} reads "Latest movies,
        // Continue watching".
        for (const std::string& e : *entries) {
          const std::string* label = optionLabel(def, e);
          labels.push_back(label != nullptr ? *label : e);
        }
      }
      return joinLabels(labels);
    }
    case Kind::List: {
      const Texts* entries = std::get_if<Texts>(&value);
      return joinLabels(entries != nullptr ? *entries : Texts{});
    }
  }
  return "";
}

// Lists the preferences whose shown text differs, in catalogue order. A null document counts as an
// empty one, for which valueOf supplies the defaults, so a first save that matches them reports no
// change.
std::vector<Change> preferenceChanges(const Document* before, const Document* after) {
  static const Document kEmpty;
  std::vector<Change> out;
  for (const Definition& def : theCatalogue()) {
    std::string from = preferenceValueLabel(def, valueOf(before ? *before : kEmpty, def.Key));
    std::string to = preferenceValueLabel(def, valueOf(after ? *after : kEmpty, def.Key));
    // The labels are compared, not the values. A new order of the same rows counts as a change,
    // because the joined text differs; two values with the same label would not.
    if (from == to) continue;
    out.push_back({def.Key, def.Name, def.Area, std::move(from), std::move(to)});
  }
  return out;
}

Response responseFor(std::string_view storedDocument, std::int64_t revision,
                     const platform::Time& updatedAt, std::string_view source) {
  Response r{.Revision = revision,
             .Source = std::string(source),
             .Preferences = decodePreferences(storedDocument)};
  // A zero time leaves the field unset, and the writer then leaves out "updatedAt" instead of
  // sending a meaningless date.
  if (!updatedAt.isZero()) r.UpdatedAt = updatedAt;
  return r;
}

Status writeJSON(json::Writer& w, const Value& v) {
  std::visit(
      [&w](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The last branch takes whatever is not matched before it and treats it as a list of
        // strings, so a new alternative in Value needs a branch of its own ahead of it.
        if constexpr (std::is_same_v<T, bool>) {
          w.boolean(x);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          w.int64(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          w.string(x);
        } else {
          w.beginArray();
          for (const std::string& s : x) w.string(s);
          w.endArray();
        }
      },
      v);
  return w.status();
}

Status writeJSON(json::Writer& w, const Document& doc) {
  w.sortedObject(doc, [](json::Writer& vw, const Value& v) { (void)writeJSON(vw, v); });
  return w.status();
}

// Options, numbers and unit appear only when set: a toggle has none of the three, a choice has
// options, and a number has its numbers and unit. The default is present for each kind, written in
// its own JSON type.
Status writeJSON(json::Writer& w, const Definition& def) {
  w.beginObject();
  w.key("key").string(def.Key);
  w.key("name").string(def.Name);
  w.key("description").string(def.Description);
  w.key("area").string(def.Area);
  w.key("kind").string(kindName(def.Kind));
  if (!def.Options.empty()) {
    w.key("options").beginArray();
    for (const Option& o : def.Options) {
      w.beginObject().key("value").string(o.Value).key("label").string(o.Label).endObject();
    }
    w.endArray();
  }
  if (!def.Numbers.empty()) {
    w.key("numbers").beginArray();
    for (std::int64_t n : def.Numbers) w.int64(n);
    w.endArray();
  }
  if (!def.Unit.empty()) w.key("unit").string(def.Unit);
  w.key("default");
  (void)writeJSON(w, def.Default);
  w.endObject();
  return w.status();
}

Status writeJSON(json::Writer& w, const Change& c) {
  w.beginObject();
  w.key("key").string(c.Key);
  w.key("name").string(c.Name);
  w.key("area").string(c.Area);
  w.key("before").string(c.Before);
  w.key("after").string(c.After);
  w.endObject();
  return w.status();
}

Status writeCatalogue(json::Writer& w) {
  // Encoded on the first call and reused from then on, which is correct only because the catalogue
  // does not change while the program runs. Anything that varied by viewer or request could not be
  // put in here.
  static const std::string encoded = [] {
    std::string out;
    json::Writer cw(out);
    cw.beginArray();
    for (const Definition& def : theCatalogue()) (void)writeJSON(cw, def);
    cw.endArray();
    return out;
  }();
  // The text is already complete JSON, so it goes in raw; written as a string it would arrive
  // quoted and escaped.
  w.raw(encoded);
  return w.status();
}

Status writeJSON(json::Writer& w, const Response& r) {
  w.beginObject();
  w.key("schemaVersion").int64(1);
  w.key("revision").int64(r.Revision);
  if (r.UpdatedAt) {
    w.key("updatedAt");
    // Returns with the object still open when the time cannot be written, so the output is usable
    // only if the status is good.
    if (auto st = platform::writeTime(w, *r.UpdatedAt); !st) return st;
  }
  if (!r.Source.empty()) w.key("source").string(r.Source);
  w.key("preferences");
  (void)writeJSON(w, r.Preferences);
  w.key("catalogue");
  (void)writeCatalogue(w);
  w.endObject();
  return w.status();
}

}  // namespace halvo::prefs
