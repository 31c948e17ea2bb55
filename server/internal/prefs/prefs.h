// The viewer preference catalogue and the rules over a viewer's settings document.
//
// Every household member has one settings document that all of that viewer's televisions
// share. The gateway owns the list of settings (the catalogue: 21 entries, each with its kind,
// allowed values and default), completes and validates every document against it, and sends
// the catalogue with the values so the television renders its settings screen from it.
//
// A normalised document holds exactly the 21 catalogue keys: a multi or list setting a list of
// texts, a choice a text, a number an integer, a toggle a boolean. Invalid values are never an
// error: each is replaced by its default and unknown keys drop out.
//
// Pure functions over values. The catalogue is built on first use, from the theme catalogue and
// the subtitle language table, and only read afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/timeutil.h"

namespace halvo::platform::json {
class Writer;
class Value;
}  // namespace halvo::platform::json

namespace halvo::prefs {

// What a setting holds: an ordered subset of fixed options (multi), one fixed option (choice),
// one fixed integer (number), true or false (toggle), or a free list of row ids (list).
enum class Kind { Multi, Choice, Number, Toggle, List };

// "multi", "choice", "number", "toggle", "list".
std::string_view kindName(Kind kind);

// JSON: "value", "label".
struct Option {
  std::string Value;
  std::string Label;
};

// One setting's value in a normalised document.
using Value = std::variant<bool, std::int64_t, std::string, std::vector<std::string>>;

// One catalogue entry. JSON members in this order: "key", "name", "description", "area",
// "kind", "options" (left out when empty), "numbers" (left out when empty), "unit" (left out
// when empty), "default".
struct Definition {
  std::string Key;
  std::string Name;
  std::string Description;
  std::string Area;
  prefs::Kind Kind = prefs::Kind::Toggle;
  std::vector<Option> Options;
  std::vector<std::int64_t> Numbers;
  std::string Unit;
  Value Default;
};

// The 21 settings in their significant order (the order of every change list and of the
// catalogue as sent). The `themeId` options are the selectable themes; the `subtitleLanguage`
// options are "auto" ("Automatic") then the 27 subtitle languages.
std::span<const Definition> catalogue();
// The entry of a key; nullptr for a key outside the catalogue.
const Definition* definitionFor(std::string_view key);

// The keys read by the gateway itself.
inline constexpr std::string_view kThemeId = "themeId";
inline constexpr std::string_view kSubtitlesEnabled = "subtitlesEnabled";
inline constexpr std::string_view kSubtitleLanguage = "subtitleLanguage";

// A normalised document: every catalogue key with its value, keys in byte order (as stored and
// sent).
using Document = std::map<std::string, Value>;

// One value under its definition's kind rules; a missing value (nullptr) or any invalid one
// gives the default. Lists: texts only, trimmed, without empty ones, ones longer than 120 bytes
// or holding a line break or NUL, and repeats; at most 200; never the default.
Value normalizePreference(const Definition& def, const platform::json::Value* raw);
// A new document of every catalogue key, each value of `raw` (an object; anything else counts
// as empty) normalised; keys `raw` holds outside the catalogue drop out.
Document normalizePreferences(const platform::json::Value* raw);
// Whether a sent document (the `preferences` member of a request body) reads the way the app's
// JSON library reads a settings map: an object whose numbers all fit a float64 (1e400 does
// not). A body whose document fails this is malformed as a whole.
bool readableDocument(const platform::json::Value& sent);
// A stored document parsed and normalised; empty or unparsable text gives every default.
Document decodePreferences(std::string_view stored);
// The document as JSON, members in byte order of their keys.
std::string encodePreferences(const Document& doc);

// The value of a key in a normalised document, or its default when the document lacks it.
const Value& valueOf(const Document& doc, std::string_view key);

// The text shown to people for a value: toggles "On"/"Off"; a choice its option's label (an
// unknown value itself); a number "No limit" for 0 with a unit, else the number and its unit;
// multi the option labels and lists the ids, joined by ", ", or "None" when empty.
std::string preferenceValueLabel(const Definition& def, const Value& value);

// One line of a change list. JSON: "key", "name", "area", "before", "after" (value labels).
struct Change {
  std::string Key;
  std::string Name;
  std::string Area;
  std::string Before;
  std::string After;
};

// The settings whose labels differ between two documents, in catalogue order; a missing
// document or key stands for the default.
std::vector<Change> preferenceChanges(const Document* before, const Document* after);

// The answer that carries a viewer's document (GET and PUT "/v1/preferences", the console's
// push, reset and restore). JSON members in this order: "schemaVersion" (1), "revision",
// "updatedAt" (left out when absent), "source" (left out when empty), "preferences",
// "catalogue".
struct Response {
  std::int64_t Revision = 0;
  std::optional<platform::Time> UpdatedAt;
  std::string Source;
  Document Preferences;
};

// A stored document as answered: decoded and normalised, updatedAt only when `updatedAt` is
// set (not the zero time).
Response responseFor(std::string_view storedDocument, std::int64_t revision,
                     const platform::Time& updatedAt, std::string_view source);

platform::Status writeJSON(platform::json::Writer& w, const Value& v);
platform::Status writeJSON(platform::json::Writer& w, const Document& doc);
platform::Status writeJSON(platform::json::Writer& w, const Definition& def);
platform::Status writeJSON(platform::json::Writer& w, const Change& c);
platform::Status writeJSON(platform::json::Writer& w, const Response& r);
// The whole catalogue as a JSON array (encoded once, then spliced).
platform::Status writeCatalogue(platform::json::Writer& w);

}  // namespace halvo::prefs
