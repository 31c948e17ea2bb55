/*
 * Exercises loading, validation, encoding and version comparison of the remote configuration,
 * mostly through loadRemoteConfig so that parsing, decoding and checking run in their real order.
 * Most cases start from one valid document and swap a single fragment of its text, which ties the
 * outcome to that change. Failures are largely compared by their full message, so rewording an
 * error in the loader or validator breaks these tests.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "platform/json/json.h"

namespace halvo::config {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The built-in document as an operator would write it, with room to change one member.
std::string document(std::string_view replace = {}, std::string_view with = {}) {
  // The values differ from the built-in ones on purpose of contrast: configVersion 7, a false
  // feature flag, and 200 and 100 for the sizes show that they came from the text.
  std::string doc = R"({
  "schemaVersion": 1,
  "configVersion": 7,
  "minimumAppVersion": "1.2.0",
  "maximumAppVersion": "2.0.0",
  "copy": {
    "navigation": {"home": "Home", "forYou": "For You", "search": "Search", "movies": "Movies",
      "tvShows": "TV Shows", "tvCalendar": "TV Calendar", "favourites": "Favourites",
      "user": "User", "settings": "Settings"},
    "tagline": "Hello"
  },
  "features": {"showNavigationVersion": false},
  "presentation": {"navigationRailExpandedWidthDp": 200, "navigationContentShiftDp": 100}
})";
  // Only the first occurrence is replaced, and the match is exact, including case and spacing:
  // "Home" in quotes hits the label, not the lower-case key before it. A fragment that is absent
  // records a failure, and the replace call then throws on the npos position, so keep fragments in
  // step with the text above.
  if (!replace.empty()) {
    auto at = doc.find(replace);
    EXPECT_NE(at, std::string::npos) << replace;
    doc.replace(at, replace.size(), with);
  }
  return doc;
}

// Loads text that must be refused and hands back the message. If loading succeeds, the expectation
// is recorded as failed and an empty string is returned, so error() is not called on a result that
// holds a value.
std::string failure(std::string_view text) {
  auto r = loadRemoteConfig(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message();
}

// The writer appends to out, which therefore has to be declared before it and outlive it.
std::string encode(const RemoteConfig& c) {
  std::string out;
  platform::json::Writer w(out);
  writeJSON(w, c);
  return out;
}

TEST(RemoteConfig, BlankSettingGivesTheBuiltInDocument) {
  for (std::string blank : {"", "  ", "\n\t "}) {
    auto r = loadRemoteConfig(blank);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, DefaultRemoteConfig());
  }
  // The blank path returns before validation, so this is what shows that the built-in document
  // obeys the same rules as a supplied one.
  EXPECT_TRUE(validateRemoteConfig(DefaultRemoteConfig()).has_value());
}

TEST(RemoteConfig, BuiltInDocumentEncodesInMemberOrder) {
  EXPECT_EQ(
      encode(DefaultRemoteConfig()),
      R"({"schemaVersion":1,"configVersion":1,"copy":{"navigation":{"home":"Home",)"
      R"("forYou":"For You","search":"Search","movies":"Movies","tvShows":"TV Shows",)"
      R"("tvCalendar":"TV Calendar","favourites":"Favourites","user":"User",)"
      R"("settings":"Settings"},"tagline":"Zoraq’s Android TV client"},)"
      R"("features":{"showNavigationVersion":true},)"
      R"("presentation":{"navigationRailExpandedWidthDp":184,"navigationContentShiftDp":112}})");
}

TEST(RemoteConfig, DecodesAnOperatorDocument) {
  auto r = loadRemoteConfig(document());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->ConfigVersion, 7);
  EXPECT_EQ(r->MinimumAppVersion, "1.2.0");
  EXPECT_EQ(r->Copy.Navigation.TVCalendar, "TV Calendar");
  EXPECT_FALSE(r->Features.ShowNavigationVersion);
  EXPECT_EQ(r->Presentation.NavigationContentShiftDp, 100);
  EXPECT_THAT(encode(*r), HasSubstr(R"("configVersion":7,"minimumAppVersion":"1.2.0",)"
                                    R"("maximumAppVersion":"2.0.0","copy")"));
}

TEST(RemoteConfig, MemberNamesMatchInAnyCaseAndNullLeavesEmpty) {
  // Only the key's case changes here. If it did not match, the unknown member would be refused and
  // the load would fail.
  auto r = loadRemoteConfig(document("\"schemaVersion\"", "\"SCHEMAVERSION\""));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->SchemaVersion, 1);
  // null empties a version (which is then absent) without failing.
  r = loadRemoteConfig(document("\"1.2.0\"", "null"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->MinimumAppVersion, "");
  // A null document decodes to an empty one, which fails validation.
  EXPECT_EQ(failure("null"), "HALVO_REMOTE_CONFIG_JSON: schemaVersion must be 1");
  // Nothing is merged from the built-in document.
  EXPECT_EQ(failure("{\"schemaVersion\":1,\"configVersion\":1}"),
            "HALVO_REMOTE_CONFIG_JSON: copy must be between 1 and 64 characters and contain no "
            "control whitespace");
}

TEST(RemoteConfig, DecoderFailuresArePrefixed) {
  // An unknown member, a wrong type and malformed text are the decoder's words after the prefix.
  EXPECT_EQ(failure(document("\"configVersion\": 7,", "\"configVersion\": 7, \"extra\": true,")),
            "HALVO_REMOTE_CONFIG_JSON: json: unknown field \"extra\"");
  // The message names the struct without its "config." prefix, then the member and its type, all
  // drawn from the binding.
  EXPECT_EQ(failure(document("\"configVersion\": 7", "\"configVersion\": \"7\"")),
            "HALVO_REMOTE_CONFIG_JSON: json: cannot unmarshal string into Go struct field "
            "RemoteConfig.configVersion of type int64");
  // Text cut off before its closing brace. Only the prefix is checked, leaving the parser free to
  // word the rest.
  EXPECT_THAT(failure("{\"schemaVersion\": 1"), StartsWith("HALVO_REMOTE_CONFIG_JSON: "));
  // This document also lacks every required value, yet the unknown nested member is what gets
  // reported, because decoding comes before validation.
  EXPECT_THAT(failure("{\"copy\": {\"navigation\": {\"homepage\": \"x\"}}}"),
              HasSubstr("unknown field \"homepage\""));
}

TEST(RemoteConfig, ExactlyOneDocument) {
  const std::string one = "HALVO_REMOTE_CONFIG_JSON must contain exactly one document";
  // The first copy parses and decodes without trouble; the opening brace of the second is what the
  // trailing check trips over.
  EXPECT_EQ(failure(document() + document()), one);
  EXPECT_EQ(failure(document() + " x"), one);
  EXPECT_TRUE(loadRemoteConfig(document() + " \n").has_value());
}

// Boundary values come in pairs on either side of a limit: 64 letters pass and 65 fail, a shift of
// 159 passes under a rail of 160 and 160 does not. The pair 1.10.0 and 1.9.5 guards against
// comparing versions as text, where "1.10.0" would sort first and wrongly pass.
TEST(RemoteConfig, ValidationRules) {
  struct Case {
    std::string replace, with, message;  // message empty: passes
  } cases[] = {
      {"{}", "", "schemaVersion must be 1"},
      {"\"schemaVersion\": 1", "\"schemaVersion\": 2", "schemaVersion must be 1"},
      {"\"configVersion\": 7", "\"configVersion\": 0", "configVersion must be positive"},
      {"\"configVersion\": 7", "\"configVersion\": -3", "configVersion must be positive"},
      {"\"1.2.0\"", "\"1.2\"", "minimumAppVersion must be a three-part version"},
      {"\"1.2.0\"", "\" 1.2.0\"", "minimumAppVersion must be a three-part version"},
      {"\"1.2.0\"", "\"1.2.x\"", "minimumAppVersion must be a three-part version"},
      {"\"1.2.0\"", "\"1.-2.0\"", "minimumAppVersion must be a three-part version"},
      {"\"1.2.0\"", "\"1.2.0.0\"", "minimumAppVersion must be a three-part version"},
      {"\"2.0.0\"", "\"2..0\"", "maximumAppVersion must be a three-part version"},
      {"\"1.2.0\"", "\"   \"", ""},    // blank: absent
      {"\"1.2.0\"", "\"2.0.0\"", ""},  // equal bounds pass
      {"\"1.2.0\"", "\"+1.2.0\"", ""},
      {"\"1.2.0\"", "\"2.0.1\"", "minimumAppVersion must not be newer than maximumAppVersion"},
      {"\"1.2.0\",\n  \"maximumAppVersion\": \"2.0.0\"",
       "\"1.10.0\", \"maximumAppVersion\": \"1.9.5\"",
       "minimumAppVersion must not be newer than maximumAppVersion"},
      {"\"Home\"", "\"" + std::string(64, 'h') + "\"", ""},
      {"\"Home\"", "\"" + std::string(65, 'h') + "\"",
       "copy must be between 1 and 64 characters and contain no control whitespace"},
      {"\"Home\"", "\"" + std::string(64, 'h') + "  \"", ""},  // counted trimmed
      {"\"Home\"",
       "\"" + std::string(32, 'h') + "\u00e9\u00e9\u00e9\u00e9" + std::string(28, 'h') + "\"",
       ""},  // 64 characters, 68 bytes
      {"\"Home\"", "\"   \"",
       "copy must be between 1 and 64 characters and contain no control whitespace"},
      {"\"Home\"", "\"Home\\n\"", ""},
      {"\"Home\"", "\"Ho\\tme\"",
       "copy must be between 1 and 64 characters and contain no control whitespace"},
      {"\"Hello\"", "\"He\\rllo\"",
       "copy must be between 1 and 64 characters and contain no control whitespace"},
      {"\"Settings\"", "\"\"",
       "copy must be between 1 and 64 characters and contain no control whitespace"},
      {"200, \"navigationContentShiftDp\": 100", "160, \"navigationContentShiftDp\": 159", ""},
      {"200, \"navigationContentShiftDp\": 100", "160, \"navigationContentShiftDp\": 160",
       "navigationContentShiftDp must be between 80 and 160 and less than the rail width"},
      {"200, \"navigationContentShiftDp\": 100", "241, \"navigationContentShiftDp\": 100",
       "navigationRailExpandedWidthDp must be between 160 and 240"},
      {"200, \"navigationContentShiftDp\": 100", "159, \"navigationContentShiftDp\": 100",
       "navigationRailExpandedWidthDp must be between 160 and 240"},
      {"200, \"navigationContentShiftDp\": 100", "240, \"navigationContentShiftDp\": 79",
       "navigationContentShiftDp must be between 80 and 160 and less than the rail width"},
      {"200, \"navigationContentShiftDp\": 100", "240, \"navigationContentShiftDp\": 161",
       "navigationContentShiftDp must be between 80 and 160 and less than the rail width"},
  };
  for (const auto& c : cases) {
    // A replace value of "{}" is a marker for loading an empty object instead of editing the valid
    // document; its schemaVersion stays 0 and fails the first rule.
    std::string text = c.replace == "{}" ? "{}" : document(c.replace, c.with);
    auto r = loadRemoteConfig(text);
    if (c.message.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // reached on a successful result.
      EXPECT_TRUE(r.has_value()) << c.with << ": " << r.error().message();
    } else {
      // A fatal assertion, because the next line reads the error. It ends the whole test, so later
      // rows do not run after such a failure.
      ASSERT_FALSE(r.has_value()) << c.with;
      EXPECT_EQ(r.error().message(), "HALVO_REMOTE_CONFIG_JSON: " + c.message) << c.with;
    }
  }
}

TEST(RemoteConfig, LabelsAreServedAsSupplied) {
  auto r = loadRemoteConfig(document("\"Home\"", "\"Home\\n\""));
  ASSERT_TRUE(r.has_value());
  // Validation trims only a view of the label, so the trailing newline that it tolerated is still
  // in the stored string.
  EXPECT_EQ(r->Copy.Navigation.Home, "Home\n");
  // In this raw string the \n is a backslash and a letter, the JSON escape that the writer
  // produces for the newline.
  EXPECT_THAT(encode(*r), HasSubstr(R"("home":"Home\n")"));
}

TEST(RemoteConfig, VersionParsingAndComparison) {
  auto v = parseRemoteConfigVersion("1.10.0");
  // Two layers are checked: the parse succeeded, and a version was present. The second test would
  // be invalid without the first, hence the short-circuit.
  ASSERT_TRUE(v.has_value() && v->has_value());
  EXPECT_EQ(**v, (RemoteConfigVersion{1, 10, 0}));
  auto blank = parseRemoteConfigVersion(" ");
  ASSERT_TRUE(blank.has_value());
  EXPECT_FALSE(blank->has_value());
  // Covers too few and too many parts, a space inside a part, letters, a negative number, and
  // empty parts. ".1.2" does split into three parts, but the first is empty and is not a number.
  for (std::string bad : {"1.2", "1.2.3.4", "1. 2.3", "a.b.c", "1.2.-1", "1..2", ".1.2"}) {
    auto r = parseRemoteConfigVersion(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "invalid version");
  }
  // The second part decides: 10 against 9 gives 1, and swapping the arguments gives -1. The last
  // parts, 0 and 5, are never reached.
  EXPECT_EQ(compareRemoteConfigVersions({1, 10, 0}, {1, 9, 5}), 1);
  EXPECT_EQ(compareRemoteConfigVersions({1, 9, 5}, {1, 10, 0}), -1);
  EXPECT_EQ(compareRemoteConfigVersions({2, 0, 0}, {2, 0, 0}), 0);
}

}  // namespace
}  // namespace halvo::config
