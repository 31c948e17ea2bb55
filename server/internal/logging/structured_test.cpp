#include <gtest/gtest.h>

#include "logging/logging.h"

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
