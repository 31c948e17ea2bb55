#include <gtest/gtest.h>

#include "logging/logging.h"
#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::logging {
namespace {

using namespace std::chrono_literals;

const platform::Time kAt =
    platform::Time::date(2026, 3, 1, 22, 15, 2, 250'000'000, platform::Location::fixed(13 * 3600));

std::string handle(const std::shared_ptr<const Handler>& h, const StringWriter& out,
                   std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  std::string before = out.contents();
  EXPECT_TRUE(
      h->Handle(Record{kAt, Level::kInfo, msg, std::span<const Attr>(attrs.begin(), attrs.size())})
          .has_value());
  return out.contents().substr(before.size());
}

std::shared_ptr<const Handler> bind(const std::shared_ptr<const Handler>& h,
                                    std::initializer_list<Attr> attrs) {
  return h->WithAttrs(std::span<const Attr>(attrs.begin(), attrs.size()));
}

TEST(TextFormat, LogfmtInBindingOrder) {
  auto out = std::make_shared<StringWriter>();
  auto root = newTextHandler(out, Level::kInfo);
  auto h = bind(root, {{"version", "0.1.37"}, {"component", "api"}})->WithGroup("req");
  EXPECT_EQ(handle(h, *out, "request done",
                   {{"status", 200},
                    {"took", 1500ms},
                    {"f", 1e21},
                    {"when", kAt},
                    {"time", kAt},
                    {"note", "a=b"},
                    {"err", platform::Error("x: postgres://u:pw@h/db")},
                    group("inner", {{"k", ""}})}),
            "time=2026-03-01T09:15:02Z level=INFO msg=\"request done\" version=0.1.37 "
            "component=api req.status=200 req.took=1.5s req.f=1e+21 "
            "req.when=2026-03-01T22:15:02.250+13:00 req.time=2026-03-01T09:15:02Z "
            "req.note=\"a=b\" req.err=\"x: postgres://u:xxxxx@h/db\" req.inner.k=\"\"\n");
  // A record without attributes opens no group.
  EXPECT_EQ(handle(h, *out, "m"),
            "time=2026-03-01T09:15:02Z level=INFO msg=m version=0.1.37 component=api\n");
  EXPECT_EQ(handle(root, *out, "caf\u00e9", {{"k", "\u00e9t\u00e9"}, {"sp", "\u00a0"}}),
            "time=2026-03-01T09:15:02Z level=INFO msg=caf\u00e9 k=\u00e9t\u00e9 sp=\"\\u00a0\"\n");
}

TEST(JSONFormat, ObjectsInBindingOrderWithNestedGroups) {
  auto out = std::make_shared<StringWriter>();
  auto root = newJSONHandler(out, Level::kInfo);
  auto h = bind(bind(root, {{"version", "0.1.37"}})->WithGroup("req"), {{"user", "u1"}});
  EXPECT_EQ(handle(h, *out, "<done>",
                   {{"status", 200},
                    {"took", 1500ms},
                    {"f", 0.5},
                    {"when", kAt},
                    {"ok", false},
                    {"err", platform::Error("a & b")},
                    group("inner", {{"k", "\u2028"}})}),
            R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"<done>","version":"0.1.37",)"
            R"("req":{"user":"u1","status":200,"took":1500000000,"f":0.5,)"
            R"("when":"2026-03-01T22:15:02.25+13:00","ok":false,"err":"a & b",)"
            R"("inner":{"k":"\u2028"}}})"
            "\n");
  EXPECT_EQ(handle(h, *out, "m"),
            R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"m","version":"0.1.37",)"
            R"("req":{"user":"u1"}})"
            "\n");
  // A group opened by WithGroup with nothing in it is left out.
  EXPECT_EQ(handle(root->WithGroup("g"), *out, "m"),
            R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"m"})"
            "\n");
}

TEST(TextAndJSONFormats, ListsOfTexts) {
  const std::vector<std::string> none, one{"tv-1"}, two{"tv-1", "living room"},
      secret{"redis://:pw@cache", "a\"b"};
  struct Case {
    const std::vector<std::string>& ids;
    std::string text, json;
  } cases[] = {
      {none, "ids=[]", R"("ids":[])"},
      {one, "ids=[tv-1]", R"("ids":["tv-1"])"},
      {two, R"(ids="[tv-1 living room]")", R"("ids":["tv-1","living room"])"},
      {secret, R"(ids="[redis://:xxxxx@cache a\"b]")", R"("ids":["redis://:xxxxx@cache","a\"b"])"},
  };
  auto out = std::make_shared<StringWriter>();
  auto text = newTextHandler(out, Level::kInfo);
  auto json = newJSONHandler(out, Level::kInfo);
  for (const auto& c : cases) {
    EXPECT_EQ(handle(text, *out, "m", {{"ids", c.ids}}),
              "time=2026-03-01T09:15:02Z level=INFO msg=m " + c.text + "\n");
    EXPECT_EQ(handle(json, *out, "m", {{"ids", c.ids}}),
              R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"m",)" + c.json + "}\n");
  }
  // A bound list is written when bound; the vector may go away.
  auto bound = bind(json, {{"ids", std::vector<std::string>{"tv-9"}}});
  EXPECT_EQ(handle(bound, *out, "m"),
            R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"m","ids":["tv-9"]})"
            "\n");
}

// Whether every byte of `line` before its final line feed is printable: valid UTF-8 without
// a control character (C0, DEL or C1), as grep and a terminal need it.
bool cleanLine(std::string_view line) {
  if (!line.ends_with('\n')) return false;
  line.remove_suffix(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b < 0x20 || b == 0x7F) return false;
    // U+0080-U+009F are C2 80 - C2 9F.
    if (b == 0xC2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) < 0xA0) {
      return false;
    }
  }
  return platform::validUtf8(line);
}

TEST(EveryFormat, BytesFromOutsideAreEscaped) {
  struct Case {
    std::string in;
    std::string console, text, json;  // the value as each format writes it
  } cases[] = {
      {std::string("x\0y", 3), R"("x\x00y")", R"("x\x00y")", R"("x\u0000y")"},
      {"\x1b[31mred", R"("\x1b[31mred")", R"("\x1b[31mred")", R"("\u001b[31mred")"},
      {"a\x7f", R"("a\x7f")", R"("a\x7f")", R"("a\u007f")"},
      {"a\rb", R"("a\rb")", R"("a\rb")", R"("a\rb")"},
      {"x\xffz", R"("x\xffz")", R"("x\xffz")", R"("x\ufffdz")"},
      // The first two bytes of "€": each an invalid byte of its own.
      {"a\xe2\x82", R"("a\xe2\x82")", R"("a\xe2\x82")", R"("a\ufffd\ufffd")"},
      // Valid characters of two, three and four bytes stay as they are.
      {"caf\u00e9\u2713\u65e5\U0001F3AC", "caf\u00e9\u2713\u65e5\U0001F3AC",
       "caf\u00e9\u2713\u65e5\U0001F3AC", "\"caf\u00e9\u2713\u65e5\U0001F3AC\""},
      // C1 controls are valid UTF-8, but each format shows them: the 8-bit CSI, which some
      // terminals read as ESC [, the next line (NEL) and the first and last of them.
      {"a\u009b31mb", R"("a\u009b31mb")", R"("a\u009b31mb")", R"("a\u009b31mb")"},
      {"a\u0085b", R"("a\u0085b")", R"("a\u0085b")", R"("a\u0085b")"},
      {"\u0080\u009f", R"("\u0080\u009f")", R"("\u0080\u009f")", R"("\u0080\u009f")"},
      // The first character after them is no control: JSON keeps it (the others quote it as
      // they quote any space that is not ASCII's).
      {"a\u00a0b", R"("a\u00a0b")", R"("a\u00a0b")", "\"a\u00a0b\""},
      // A line separator ends a line in JavaScript: JSON escapes it, as Go does.
      {"a\u2028b", R"("a\u2028b")", R"("a\u2028b")", R"("a\u2028b")"},
      // A C1 control's bytes apart are no character: each is an invalid byte.
      {"a\xc2", R"("a\xc2")", R"("a\xc2")", R"("a\ufffd")"},
      {"a\x9b"
       "b",
       R"("a\x9bb")", R"("a\x9bb")", R"("a\ufffdb")"},
      {R"(say"hi\)", R"("say\"hi\\")", R"("say\"hi\\")", R"("say\"hi\\")"},
      {R"(a\b)", R"(a\b)", R"(a\b)", R"("a\\b")"},
  };
  auto out = std::make_shared<StringWriter>();
  auto console = newConsoleHandler(out, Level::kInfo);
  auto text = newTextHandler(out, Level::kInfo);
  auto json = newJSONHandler(out, Level::kInfo);
  for (const auto& c : cases) {
    SCOPED_TRACE(platform::quote(c.in));
    std::string line = handle(console, *out, "m", {{"k", c.in}});
    EXPECT_EQ(line,
              "2026-03-01 09:15:02 INFO  m" + std::string(29, ' ') + " k=" + c.console + "\n");
    EXPECT_TRUE(cleanLine(line));
    line = handle(text, *out, "m", {{"k", c.in}});
    EXPECT_EQ(line, "time=2026-03-01T09:15:02Z level=INFO msg=m k=" + c.text + "\n");
    EXPECT_TRUE(cleanLine(line));
    line = handle(json, *out, "m", {{"k", c.in}});
    EXPECT_EQ(line,
              R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"m","k":)" + c.json + "}\n");
    EXPECT_TRUE(cleanLine(line));
    EXPECT_TRUE(platform::json::valid(line));
  }

  // The message and keys are the program's own, but no format lets them break a line either;
  // nor a list item or a value bound to a derived logger.
  const std::string msg("m\0\xff", 3);
  const std::vector<std::string> items{"\x1b", "ok", "\u009b"};
  const Attr bound[] = {{"b", "\x7f"}};
  auto consoleB = console->WithAttrs(bound);
  auto textB = text->WithAttrs(bound);
  auto jsonB = json->WithAttrs(bound);
  EXPECT_EQ(handle(consoleB, *out, msg, {{"k\n", "v"}, {"ids", items}}),
            R"(2026-03-01 09:15:02 INFO  "m\x00\xff")" + std::string(19, ' ') +
                R"( b="\x7f" "k\n"=v ids="[\x1b ok \u009b]")" + "\n");
  EXPECT_EQ(handle(textB, *out, msg, {{"k\n", "v"}, {"ids", items}}),
            R"(time=2026-03-01T09:15:02Z level=INFO msg="m\x00\xff" b="\x7f" "k\n"=v )"
            R"(ids="[\x1b ok \u009b]")"
            "\n");
  EXPECT_EQ(handle(jsonB, *out, msg, {{"k\n", "v"}, {"ids", items}}),
            R"({"time":"2026-03-01T09:15:02Z","level":"INFO","msg":"m\u0000\ufffd","b":"\u007f",)"
            R"("k\n":"v","ids":["\u001b","ok","\u009b"]})"
            "\n");
}

TEST(Settings, ParseLevelFormatCapacity) {
  struct LevelCase {
    std::string in;
    Level want;
  } levels[] = {{"DEBUG", Level::kDebug},  {" debug ", Level::kDebug}, {"warn", Level::kWarn},
                {"Warning", Level::kWarn}, {" WARNING", Level::kWarn}, {"error", Level::kError},
                {"INFO", Level::kInfo},    {"", Level::kInfo},         {"VERBOSE", Level::kInfo}};
  for (const auto& c : levels) EXPECT_EQ(ParseLevel(c.in), c.want) << c.in;

  struct FormatCase {
    std::string in;
    Format want;
  } formats[] = {{"logfmt", Format::kText}, {"TEXT", Format::kText}, {"JSON ", Format::kJSON},
                 {"json", Format::kJSON},   {"", Format::kConsole},  {"pretty", Format::kConsole}};
  for (const auto& c : formats) EXPECT_EQ(ParseFormat(c.in), c.want) << c.in;

  EXPECT_EQ(ParseCapacity("0", 5000), 0);
  EXPECT_EQ(ParseCapacity(" 12 ", 5000), 12);
  EXPECT_EQ(ParseCapacity("-5", 5000), 5000);
  EXPECT_EQ(ParseCapacity("abc", 5000), 5000);
  EXPECT_EQ(ParseCapacity("", 5000), 5000);
}

TEST(Settings, OutputHandlerFollowsTheFormat) {
  auto out = std::make_shared<StringWriter>();
  Logger(newOutputHandler(out, Level::kInfo, Format::kJSON)).info("a");
  Logger(newOutputHandler(out, Level::kInfo, Format::kText)).info("b");
  Logger(newOutputHandler(out, Level::kInfo, Format::kConsole)).info("c");
  std::string text = out->contents();
  EXPECT_NE(text.find("\"msg\":\"a\"}\n"), std::string::npos);
  EXPECT_NE(text.find("level=INFO msg=b\n"), std::string::npos);
  EXPECT_NE(text.find(" INFO  c      "), std::string::npos);
}

}  // namespace
}  // namespace halvo::logging
