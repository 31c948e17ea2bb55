/*
 * Checks the JSON code in both directions, comparing whole output strings and whole error
 * messages, so a change of a single byte or word shows up. The writing tests stream into a local
 * string and compare it, the reading tests parse a text and query the resulting Values, and the
 * decoding tests fill small record types defined here. Those records are tied to member names by
 * jsonBinding overloads, or by a jsonDecode overload for a hand-written conversion, which
 * unmarshal relies on. Nothing mutable is shared between tests, so they may run in any order.
 * Values and the string views they return point into their Document, which is why each test keeps
 * the Document in a local while it uses them.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <unordered_map>

#include "platform/json/decode.h"
#include "platform/json/raw_message.h"

namespace halvo::platform::json {
namespace {

// --- writing ----------------------------------------------------------------------------------

TEST(JsonWriter, EscapesTextsAsGoDoes) {
  // <, >, &, U+2028, U+2029, an invalid byte, a truncated sequence, controls, DEL, and
  // non-ASCII text that stays as it is.
  const std::string text =
      "a<b>&c\xE2\x80\xA8"
      "d\xE2\x80\xA9"
      "e\xFF"
      "f\xE2\x82"
      "g\"\\/\b\f\n\r\t\x01\x1F\x7F"
      "\xC3\xA9\xE2\x80\x99";
  std::string out;
  Writer w(out);
  w.beginObject().key("t<").string(text).endObject();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(out,
            "{\"t\\u003c\":\"a\\u003cb\\u003e\\u0026c\\u2028d\\u2029e\\ufffdf\\ufffd\\ufffdg"
            "\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\xC3\xA9\xE2\x80\x99\"}");

  // Turning HTML escaping off affects only <, > and &; U+2028 and invalid bytes are still
  // replaced. A temporary Writer is enough because the text lands in the caller's string.
  std::string plain;
  Writer(plain, {.escapeHTML = false}).string("<a&b>\xE2\x80\xA8\xFF");
  EXPECT_EQ(plain, "\"<a&b>\\u2028\\ufffd\"");
}

// Moving one special byte through all 40 offsets covers block starts, block ends and the leftover
// tail. With sixteen-byte blocks, for instance, offsets 0 to 31 would lie in whole blocks and 32
// to 39 in the tail.
TEST(JsonWriter, SpecialBytesAreFoundAtEveryPositionOfLongTexts) {
  // Texts are scanned in blocks; a special byte must be caught wherever it falls.
  for (std::size_t at = 0; at < 40; ++at) {
    std::string s(40, 'x');
    s[at] = '<';
    // The parts around the special byte always add up to 39 characters; at offset 10 that is 10
    // before and 29 after.
    const std::string pad = std::string(at, 'x'), rest = std::string(39 - at, 'x');
    std::string out;
    appendString(out, s);
    EXPECT_EQ(out, "\"" + pad + "\\u003c" + rest + "\"") << at;

    // The spaces beside the brackets go, and the string inside must come out exactly as
    // appendString wrote it, so `out` serves as the expected text for both paths.
    std::string compacted;
    ASSERT_TRUE(compact(compacted, "[ \"" + s + "\" ]", true));
    EXPECT_EQ(compacted, "[" + out + "]") << at;

    // From here `s` is the expected decoded text: the two source characters \n must read back as
    // one line feed at the same offset.
    s[at] = '\n';
    auto doc = parse("\"" + pad + "\\n" + rest + "\"");
    ASSERT_TRUE(doc) << at;
    EXPECT_EQ(doc->root().asString(), s) << at;
    // A control byte standing unescaped inside a string makes the text invalid, so the validating
    // scan has to stop at it at every offset too.
    s[at] = '\x01';
    EXPECT_FALSE(valid("\"" + s + "\"")) << at;
  }
}

// The rows sit on both edges of the plain-decimal range: 1e20 is written out in full while 1e21
// takes an exponent, and 0.000001 stays decimal while 9.99e-7 does not. Digits are the shortest
// that read back to the same double, so they can differ from the literal: 1.2345678901234567e-300
// prints with a final 8. Negative zero keeps its sign.
TEST(JsonWriter, FloatsAsGo) {
  struct Case {
    double v;
    const char* want;
  };
  const Case cases[] = {
      {0, "0"},
      {1, "1"},
      {-1.5, "-1.5"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {123456789, "123456789"},
      {0.000001, "0.000001"},
      {1.2345678901234567e-300, "1.2345678901234568e-300"},
      {1e20, "100000000000000000000"},
      {1.2345678901234567e20, "123456789012345670000"},
      {9.99e-7, "9.99e-7"},
      {123456.789, "123456.789"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.5e-10, "-2.5e-10"},
  };
  for (const Case& c : cases) {
    std::string out;
    ASSERT_TRUE(appendFloat64(out, c.v));
    EXPECT_EQ(out, c.want) << c.want;
  }

  std::string out;
  Writer w(out);
  // A NaN does not stop the chain. The writer accepts the calls after it and keeps the error, so
  // the caller has to look at status() once the document is finished.
  w.beginArray().float64(1).float64(std::nan("")).float64(2).endArray();
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().error().message(), "json: unsupported value: NaN");
  EXPECT_EQ(appendFloat64(out, -INFINITY).error().message(), "json: unsupported value: -Inf");
}

TEST(JsonWriter, BuildsDocumentsWithSortedMapsAndRawValues) {
  // An unordered_map gives no order of its own, so the expected order can only come from the sort.
  // It compares unsigned bytes: B is 0x42, a is 0x61, b is 0x62, and the first byte of é, 0xC3,
  // comes last.
  std::unordered_map<std::string, std::string> attrs{
      {"b", "2"}, {"a", "1"}, {"B", "3"}, {"\xC3\xA9", "4"}};
  std::map<std::string, int> counts{{"y", 2}, {"x", 1}};
  std::string out;
  Writer w(out);
  // raw() and rawMessage() are given similar input to show the difference: the first keeps the
  // inner spaces, the second drops them and escapes < and U+2028. An empty raw message has to
  // write null, since the key before it would otherwise have no value. The two integer extremes
  // check that neither signed nor unsigned values pass through a narrower type.
  w.beginObject()
      .key("attrs")
      .stringMap(attrs)
      .key("counts")
      .sortedObject(counts, [](Writer& w, int n) { w.int64(n); })
      .key("nums")
      .beginArray()
      .int64(std::numeric_limits<std::int64_t>::min())
      .uint64(std::numeric_limits<std::uint64_t>::max())
      .boolean(true)
      .boolean(false)
      .null()
      .endArray()
      .key("empty")
      .beginObject()
      .endObject()
      .key("item")
      .raw("{ \"Id\" : 1 }")
      .key("msg")
      .rawMessage(" { \"a\" : [ 1 , \"<\xE2\x80\xA8\" ] } ")
      .key("none")
      .rawMessage("")
      .endObject();
  ASSERT_TRUE(w.ok());
  // The é typed in this literal must equal the bytes C3 A9 used for the key, so this source has to
  // be stored and compiled as UTF-8.
  EXPECT_EQ(out, R"({"attrs":{"B":"3","a":"1","b":"2","é":"4"},"counts":{"x":1,"y":2},)"
                 R"("nums":[-9223372036854775808,18446744073709551615,true,false,null],"empty":{},)"
                 R"("item":{ "Id" : 1 },"msg":{"a":[1,"\u003c\u2028"]},"none":null})");

  // A text already known valid comes out as rawMessage writes it, without being checked again.
  for (std::string_view text : {" { \"a\" : [ 1 , \"<\xE2\x80\xA8&\\\"> \" ] } ",
                                "{\"b\":\"\xE2\x80\xA9\"}", "\t[ ]\n", "\"\\u2028 <\""}) {
    // Expecting equality with the checked path, rather than a fixed text, keeps the two functions
    // in step: a change to the escaping or spacing rules of one alone fails here.
    std::string checked, trusted;
    Writer(checked).rawMessage(text);
    appendRawMessageValid(trusted, text);
    EXPECT_EQ(trusted, checked) << text;
  }

  std::string bad;
  Writer bw(bad);
  // The value after the colon is missing, so the closing brace is met where a value should begin.
  // The scanner's message is kept whole behind the marshalling prefix.
  bw.rawMessage("{\"a\":}");
  ASSERT_FALSE(bw.ok());
  EXPECT_EQ(bw.status().error().message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '}' "
            "looking for beginning of value");
}

TEST(JsonCompact, RemovesSpaceOutsideStringsOnly) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
  };
  const Case cases[] = {
      {" { \"a b\" : [ 1 ,\t2 ,\r\n{ } ] } ", false, R"({"a b":[1,2,{}]})"},
      {R"(["a\" <b>", "\\", "\u2028"])", false, R"(["a\" <b>","\\","\u2028"])"},
      {"[\"<&>\xE2\x80\xA8\xE2\x80\xA9\"]", true, R"(["\u003c\u0026\u003e\u2028\u2029"])"},
      {"\"\xFF\"", true, "\"\xFF\""},  // invalid bytes pass as they are
  };
  for (const Case& c : cases) {
    // Starting from a non-empty string proves that compact appends and does not clear what the
    // caller already has.
    std::string out = "prefix";
    ASSERT_TRUE(compact(out, c.in, c.html)) << c.in;
    EXPECT_EQ(out, "prefix" + c.want);
  }
  // The opening bytes of [1,] are well formed and the fault comes only at the closing bracket, yet
  // none of them may remain in the output.
  std::string out;
  EXPECT_FALSE(compact(out, "[1,]", false));
  EXPECT_EQ(out, "");
}

// --- reading ----------------------------------------------------------------------------------

TEST(JsonReader, RawSubDocumentSurvivesReadAndWrite) {
  // Uneven spacing, an escaped é, 1.50, -0 and 2E+3 are all forms that decoding and re-encoding
  // could change, so equal bytes at the end mean the item was passed through and not rebuilt.
  const std::string item =
      "{ \"Id\" :\"a1\" ,\n\t\"Name\":\"x<y \\u00e9\",\"Tags\":[ 1.50 , -0, 2E+3 ],"
      "\"Nested\":{\"deep\":[[],{}]}  }";
  const std::string body = "  {\"Items\": [ " + item + " , null ], \"Total\" : 1 }  ";
  // parse takes its text by value, so the Document holds its own copy and `body` stays usable for
  // the comparisons below.
  auto doc = parse(body);
  ASSERT_TRUE(doc) << doc.error().message();
  Value root = doc->root();
  ASSERT_TRUE(root.isObject());
  // The body has two spaces at each end; skipping 2 and shortening by 4 leaves just the object,
  // since raw() excludes surrounding white space.
  EXPECT_EQ(root.raw(), std::string_view(body).substr(2, body.size() - 4));
  auto items = root.find("Items");
  ASSERT_TRUE(items && items->isArray());
  EXPECT_EQ(items->size(), 2u);
  // A Value is only a tree pointer and an index, so it may outlive the iterator and the Children
  // range it came from, but not `doc`.
  Value first = *items->elements().begin();
  EXPECT_EQ(first.raw(), item);
  EXPECT_EQ((*first.find("Tags")->elements().begin()).raw(), "1.50");

  std::string out;
  Writer w(out);
  w.beginObject().key("item").raw(first.raw()).key("added").boolean(true).endObject();
  EXPECT_EQ(out, "{\"item\":" + item + ",\"added\":true}");

  // Members in source order, values of every kind.
  std::vector<std::string> keys;
  // Dereferencing the iterator builds a Member on the spot, so it is taken by value. Its key is a
  // view into the Document and is copied to be kept.
  for (Member m : first.members()) keys.emplace_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"Id", "Name", "Tags", "Nested"}));
  EXPECT_EQ(*first.find("Name")->asString(), "x<y \xC3\xA9");
  EXPECT_EQ(first.find("Nested")->find("deep")->size(), 2u);
  // Incrementing must jump over the first item's whole subtree by way of the next-node index
  // stored in the container. Moving on by one node would land inside the item instead of on the
  // null.
  EXPECT_TRUE((*++items->elements().begin()).isNull());
  EXPECT_EQ(root.find("Total")->asInt64(), 1);
  EXPECT_FALSE(root.find("total"));
}

TEST(JsonReader, DecodesStringsAsGo) {
  struct Case {
    std::string literal;
    std::string want;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/\b\f\n\r\t")", "q\"b\\s/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\udc00\ud800x")", "\xEF\xBF\xBD\xEF\xBF\xBDx"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"a\xFFz\xED\xA0\x80\"", "a\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xC3\xA9t\xC3\xA9 long enough to cross words\"",
       "\xC3\xA9t\xC3\xA9 long enough to cross words"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.literal);
    ASSERT_TRUE(doc) << c.literal;
    EXPECT_EQ(doc->root().asString(), c.want) << c.literal;
    EXPECT_EQ(doc->root().raw(), c.literal);
  }
}

TEST(JsonReader, NumbersFollowGoConversionRules) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> i;
    std::optional<std::uint64_t> u;
    std::optional<double> d;
  };
  // Limits are tested one step apart: 9223372036854775807 fits int64, the next number fits only
  // uint64, and 18446744073709551616 fits neither. As a double the first of these rounds up to the
  // same value as the second. -0.5e309 is -5e308, beyond the largest double, so it is refused,
  // while 0.00001e-330 is 1e-335, below the smallest, and reads as zero.
  const Case cases[] = {
      {"1", 1, 1u, 1.0},
      {"-0", 0, std::nullopt, -0.0},
      {"-1", -1, std::nullopt, -1.0},
      {"1.0", std::nullopt, std::nullopt, 1.0},
      {"1e2", std::nullopt, std::nullopt, 100.0},
      {"9223372036854775807", INT64_MAX, 9223372036854775807u, 9223372036854775807.0},
      {"9223372036854775808", std::nullopt, 9223372036854775808u, 9223372036854775808.0},
      {"18446744073709551616", std::nullopt, std::nullopt, 18446744073709551616.0},
      {"1e400", std::nullopt, std::nullopt, std::nullopt},
      {"-0.5e309", std::nullopt, std::nullopt, std::nullopt},
      {"1e-400", std::nullopt, std::nullopt, 0.0},
      {"0.00001e-330", std::nullopt, std::nullopt, 0.0},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_TRUE(doc) << c.text;
    Value v = doc->root();
    EXPECT_EQ(v.asInt64(), c.i) << c.text;
    EXPECT_EQ(v.asUint64(), c.u) << c.text;
    EXPECT_EQ(v.asDouble(), c.d) << c.text;
    EXPECT_EQ(v.raw(), c.text);
  }
  // Digits inside quotes are still a string; the accessors test the kind and do not convert.
  auto s = parse(R"("1")");
  EXPECT_FALSE(s->root().asInt64());
  EXPECT_FALSE(s->root().asBool());
}

TEST(JsonReader, LooksUpMembersLikeGo) {
  auto doc = parse(R"({"id":1,"ID":2,"Id":3,"name":"a","name":"b","\u212aey":4,"x":null})");
  ASSERT_TRUE(doc);
  Value root = doc->root();
  // Duplicates count as members of their own: the object has seven although "name" appears twice.
  EXPECT_EQ(root.size(), 7u);
  EXPECT_EQ(root.find("ID")->asInt64(), 2);
  EXPECT_EQ(root.find("name")->asString(), "b");  // the later duplicate wins
  // "id", "ID" and "Id" all match "iD" under folding, and the last in source order wins, giving 3.
  // The exact lookup above stops at "ID" and gives 2.
  EXPECT_EQ(root.findFold("iD")->asInt64(), 3);   // the last case-insensitive match
  EXPECT_EQ(root.findFold("KEY")->asInt64(), 4);  // the Kelvin sign folds to k
  // A member holding null is found and yields a null Value, which is different from the empty
  // result for a name that is absent.
  EXPECT_TRUE(root.find("x")->isNull());
  EXPECT_FALSE(root.find("missing"));
  EXPECT_FALSE(root.find("id")->find("id"));  // not an object
}

TEST(JsonReader, RefusesMalformedTextsWithGoMessages) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Truncated texts behave as if one space followed the input. Where a space is acceptable, as in
  // `{` or an open string, the message is the unexpected end; where it is not, as after `-`, `tru`
  // or a backslash, the space itself is reported. A zero is a complete number, so in 01 the 1
  // counts as trailing text, as does the y of falsey. The byte FF is quoted as the character
  // U+00FF, which is C3 BF in UTF-8.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a")", "unexpected end of JSON input"},
      {R"(["abc)", "unexpected end of JSON input"},
      {R"([1,)", "unexpected end of JSON input"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({,})", "invalid character ',' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"[1 2]", "invalid character '2' after array element"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"[\xFF]", "invalid character '\xC3\xBF' looking for beginning of value"},
      {"[\x01]", "invalid character '\\x01' looking for beginning of value"},
      {"01", "invalid character '1' after top-level value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"-", "invalid character ' ' in numeric literal"},
      {"-a", "invalid character 'a' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1.e5", "invalid character 'e' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul1", "invalid character '1' in literal null (expecting 'l')"},
      {"falsey", "invalid character 'y' after top-level value"},
      {"\"a\tb\"", "invalid character '\\t' in string literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\)", "invalid character ' ' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"{} {}", "invalid character '{' after top-level value"},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.text);
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().message(), c.message) << c.text;
    // The message alone is not enough: the error must carry a SyntaxError, so that a caller can
    // reach its offset.
    ASSERT_NE(doc.error().as<SyntaxError>(), nullptr);
    EXPECT_FALSE(valid(c.text)) << c.text;
  }
  for (std::string ok : {"\"\xFF\"", " 1 ", "[]", R"({"a":[true,false,null,-0.5e-3,{}]})"}) {
    EXPECT_TRUE(valid(ok)) << ok;
    EXPECT_TRUE(parse(ok)) << ok;
  }
}

TEST(JsonReader, RefusesNestingDeeperThanTheLimit) {
  // Builds balanced brackets, so depth is the only possible reason for a refusal: 10000 levels
  // pass and 10001 fail, in parse and in valid alike.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(parse(nested(kMaxDepth)));
  EXPECT_TRUE(valid(nested(kMaxDepth)));
  auto deep = parse(nested(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "invalid character '[' exceeded max depth");
  EXPECT_FALSE(valid(nested(kMaxDepth + 1)));
  EXPECT_FALSE(parse(std::string(1000000, '{')));
}

TEST(JsonReader, FirstValueReportsWhereItEnded) {
  struct Case {
    std::string text;
    std::size_t end;
    bool onlyOne;
  };
  // Offsets count from the start of the text, leading space included: {"a":1} is 7 bytes long and
  // ends at 7, or at 8 after one space. In 123abc the number ends at the first byte that cannot
  // continue it, although parse would refuse the whole text.
  const Case cases[] = {
      {R"({"a":1} {"b":2})", 7, false},
      {"{\"a\":1}\n \t", 7, true},
      {R"( {"a":1}x)", 8, false},
      {"123abc", 3, false},
      {"null", 4, true},
  };
  for (const Case& c : cases) {
    std::size_t end = 0;
    auto doc = parseFirst(c.text, &end);
    ASSERT_TRUE(doc) << c.text;
    EXPECT_EQ(end, c.end) << c.text;
    // An empty remainder counts as only white space, so a text that ends with its value, such as
    // null, is a single document.
    EXPECT_EQ(onlySpace(std::string_view(c.text).substr(end)), c.onlyOne) << c.text;
  }
  // Trailing text is tolerated, but a first value that is cut short is still an error. The end
  // pointer may be left out.
  auto broken = parseFirst(R"({"a":)");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "unexpected end of JSON input");
}

// --- decoding into records --------------------------------------------------------------------

struct Nav {
  std::string home;
  std::string forYou;
};
struct Copy {
  Nav navigation;
  std::string tagline;
};
struct Presentation {
  int rail = 0;
  std::int64_t shift = 0;
};
struct Remote {
  int schemaVersion = 0;
  std::int64_t configVersion = 0;
  Copy copy;
  Presentation presentation;
};

// The pointer parameter is unnamed and unused; its type alone selects the overload for a record.
// The static is built on the first call, and returning a reference to it is sound because it lives
// until the program ends. The text given to Binding is the type name shown in error messages, so
// it need not resemble the C++ name.
const Binding<Nav>& jsonBinding(const Nav*) {
  static const auto b = Binding<Nav>("config.RemoteConfigNavigationCopy")
                            .field("home", &Nav::home)
                            .field("forYou", &Nav::forYou);
  return b;
}
const Binding<Copy>& jsonBinding(const Copy*) {
  static const auto b = Binding<Copy>("config.RemoteConfigCopy")
                            .field("navigation", &Copy::navigation)
                            .field("tagline", &Copy::tagline);
  return b;
}
const Binding<Presentation>& jsonBinding(const Presentation*) {
  // The extra "int" sets the type name reported for `shift`. The field is an int64_t, and
  // configVersion, bound without such a name, is reported as int64.
  static const auto b = Binding<Presentation>("config.RemoteConfigPresentation")
                            .field("navigationRailExpandedWidthDp", &Presentation::rail)
                            .field("navigationContentShiftDp", &Presentation::shift, "int");
  return b;
}
const Binding<Remote>& jsonBinding(const Remote*) {
  static const auto b = Binding<Remote>("config.RemoteConfig")
                            .field("schemaVersion", &Remote::schemaVersion)
                            .field("configVersion", &Remote::configVersion)
                            .field("copy", &Remote::copy)
                            .field("presentation", &Remote::presentation);
  return b;
}

TEST(JsonDecode, MatchesMembersCaseInsensitivelyThroughNestedRecords) {
  Remote r;
  // Strict mode is on, so names that match only by case folding must also count as known, or this
  // call would fail.
  ASSERT_TRUE(unmarshal(R"({"SCHEMAVERSION":1,"configversion":7,
      "Copy":{"Navigation":{"HOME":"Home","foryou":"For You"},"tagline":"t"},
      "presentation":{"navigationRailExpandedWidthDp":184,"navigationContentShiftDp":112},
      "copy":{"tagline":"second"}})",
                        r, {.disallowUnknownFields = true}));
  EXPECT_EQ(r.schemaVersion, 1);
  EXPECT_EQ(r.configVersion, 7);
  EXPECT_EQ(r.copy.navigation.home, "Home");
  EXPECT_EQ(r.copy.navigation.forYou, "For You");
  // A later duplicate decodes into the same record: it overwrites, it does not reset.
  EXPECT_EQ(r.copy.tagline, "second");
  EXPECT_EQ(r.presentation.rail, 184);
  EXPECT_EQ(r.presentation.shift, 112);
}

TEST(JsonDecode, NullLeavesValuesAlone) {
  Remote r;
  // The preset values differ from the defaults, so a null that reset a field instead of leaving it
  // would be noticed.
  r.schemaVersion = 3;
  r.copy.tagline = "kept";
  ASSERT_TRUE(unmarshal("null", r));
  ASSERT_TRUE(unmarshal(
      R"({"schemaVersion":null,"copy":null,"presentation":{"navigationRailExpandedWidthDp":null}})",
      r));
  EXPECT_EQ(r.schemaVersion, 3);
  EXPECT_EQ(r.copy.tagline, "kept");
}

TEST(JsonDecode, ReportsTheFirstFaultInGoWordsAndAppliesTheRest) {
  struct Case {
    std::string text;
    bool strict;
    std::string message;
  };
  // A nested fault names the innermost record type and then the full member path from the root.
  // Unknown names are quoted with escapes and cut to 200 characters plus an ellipsis, so a
  // 5000-character key cannot swell the message. 4294967296 is 2^32, too large for a 32-bit int.
  // In the row with three faults the earliest one is reported, and in the last row the syntax
  // error wins although a good member precedes it.
  const Case cases[] = {
      {R"({"schemaVersion":1,"extra":true})", true, R"(json: unknown field "extra")"},
      {R"({"copy":{"navigation":{"Home":"h","se\"arch\n":1}}})", true,
       R"(json: unknown field "se\"arch\n")"},
      {R"({")" + std::string(5000, 'k') + R"(":1})", true,
       "json: unknown field \"" + std::string(200, 'k') + "\u2026\""},
      {R"({"schemaVersion":"1"})", false,
       "json: cannot unmarshal string into Go struct field RemoteConfig.schemaVersion of type int"},
      {R"({"presentation":{"navigationRailExpandedWidthDp":1.5}})", false,
       "json: cannot unmarshal number 1.5 into Go struct field "
       "RemoteConfigPresentation.presentation.navigationRailExpandedWidthDp of type int"},
      {R"({"presentation":{"navigationContentShiftDp":1e2}})", false,
       "json: cannot unmarshal number 1e2 into Go struct field "
       "RemoteConfigPresentation.presentation.navigationContentShiftDp of type int"},
      {R"({"presentation":{"navigationRailExpandedWidthDp":4294967296}})", false,
       "json: cannot unmarshal number 4294967296 into Go struct field "
       "RemoteConfigPresentation.presentation.navigationRailExpandedWidthDp of type int"},
      {R"({"copy":{"navigation":{"home":true}}})", false,
       "json: cannot unmarshal bool into Go struct field "
       "RemoteConfigNavigationCopy.copy.navigation.home of type string"},
      {R"({"copy":[]})", false,
       "json: cannot unmarshal array into Go struct field RemoteConfig.copy of type "
       "config.RemoteConfigCopy"},
      {R"("text")", false,
       "json: cannot unmarshal string into Go value of type config.RemoteConfig"},
      {R"({"configVersion":"x","extra":1,"schemaVersion":"y"})", true,
       "json: cannot unmarshal string into Go struct field RemoteConfig.configVersion of type "
       "int64"},
      {R"({"schemaVersion":1,})", true,
       "invalid character '}' looking for beginning of object key string"},
  };
  for (const Case& c : cases) {
    Remote r;
    auto s = unmarshal(c.text, r, {.disallowUnknownFields = c.strict});
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.message) << c.text;
  }

  // Without the strict option unknown members are ignored; after a type error the other
  // members still apply.
  Remote r;
  // The bad member comes first on purpose: the values checked below can only be set if decoding
  // goes on after the type error.
  auto s = unmarshal(
      R"({"schemaVersion":"one","extra":[1],"configVersion":5,"copy":{"tagline":"t"}})", r);
  ASSERT_FALSE(s);
  EXPECT_EQ(r.schemaVersion, 0);
  EXPECT_EQ(r.configVersion, 5);
  EXPECT_EQ(r.copy.tagline, "t");
}

struct Flexible {
  std::int64_t v = 0;
};
// A hand-written conversion used in place of a binding. It accepts null by leaving the value as it
// was, and asInt64 turns away fractions, exponents, overflow and other kinds, so 1.5 ends in the
// error with its source text attached.
Status jsonDecode(const Value& v, Flexible& out) {
  if (v.isNull()) return Ok();
  if (auto n = v.asInt64()) {
    out.v = *n;
    return Ok();
  }
  return Fail("flexible: not an integer: " + std::string(v.raw()));
}

// Each field stands for a different decoding shape: list, map, optional record, untouched bytes,
// list of a custom type, narrow integer and flag.
struct Bag {
  std::vector<std::string> tags;
  std::map<std::string, double> scores;
  std::optional<Presentation> layout;
  RawMessage payload;
  std::vector<Flexible> counts;
  std::uint8_t small = 0;
  bool flag = false;
};
const Binding<Bag>& jsonBinding(const Bag*) {
  static const auto b = Binding<Bag>("test.Bag")
                            .field("tags", &Bag::tags)
                            .field("scores", &Bag::scores)
                            .field("layout", &Bag::layout)
                            .field("payload", &Bag::payload)
                            .field("counts", &Bag::counts)
                            .field("small", &Bag::small)
                            .field("flag", &Bag::flag);
  return b;
}

TEST(JsonDecode, ContainersOptionalsRawAndCustomTypes) {
  Bag b;
  // This entry is set beforehand to show that an object is merged into an existing map: "old"
  // survives beside "x" and "y".
  b.scores["old"] = 1;
  ASSERT_TRUE(unmarshal(R"({"tags":["a","b"],"scores":{"x":0.5,"y":-2},
      "layout":{"navigationRailExpandedWidthDp":160},"payload":{ "keep" : [1, 2] },
      "counts":[1,null,3],"small":255,"flag":true})",
                        b));
  EXPECT_EQ(b.tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b.scores, (std::map<std::string, double>{{"old", 1}, {"x", 0.5}, {"y", -2}}));
  ASSERT_TRUE(b.layout);
  EXPECT_EQ(b.layout->rail, 160);
  // The bytes are kept with their inner spacing, unlike the compacted form rawMessage writes.
  EXPECT_EQ(b.payload.bytes, R"({ "keep" : [1, 2] })");
  // The null in the middle still takes up an element, so the 3 stays at index 2.
  ASSERT_EQ(b.counts.size(), 3u);
  EXPECT_EQ(b.counts[2].v, 3);
  EXPECT_EQ(b.small, 255);
  EXPECT_TRUE(b.flag);

  // null empties optionals and containers; a raw message keeps the literal.
  ASSERT_TRUE(unmarshal(R"({"tags":null,"scores":null,"layout":null,"payload":null})", b));
  EXPECT_TRUE(b.tags.empty());
  EXPECT_TRUE(b.scores.empty());
  EXPECT_FALSE(b.layout);
  EXPECT_EQ(b.payload.bytes, "null");

  // 255 was accepted above, and 256 is the first value a uint8 cannot hold.
  auto s = unmarshal(R"({"small":256})", b);
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal number 256 into Go struct field Bag.small of type uint8");
  // A fault in an element names the field without an index, and the type is the element's, string.
  // When the whole value has the wrong kind, as in the next case, the type is the list's,
  // []string.
  s = unmarshal(R"({"tags":[1]})", b);
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal number into Go struct field Bag.tags of type string");
  s = unmarshal(R"({"tags":{}})", b);
  EXPECT_EQ(s.error().message(),
            "json: cannot unmarshal object into Go struct field Bag.tags of type []string");
  // A custom decoder's error ends the decoding at once, ahead of a type error met later.
  s = unmarshal(R"({"counts":[1.5],"flag":"no"})", b);
  // The decoder's message arrives without any prefix or field path. Had decoding gone on as it
  // does after a type error, the bad flag would have been met as well.
  EXPECT_EQ(s.error().message(), "flexible: not an integer: 1.5");
}

}  // namespace
}  // namespace halvo::platform::json
