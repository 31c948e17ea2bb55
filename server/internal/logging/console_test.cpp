/*
 * Compares whole console lines, spaces and line feed included, with the text expected for them.
 * Most tests log one record at a fixed time through a handler that writes to memory, bound
 * attributes coming from handlers derived from the same root, and look only at what that record
 * added. The last two go through the logger instead, for the level filter and for a logger without
 * a handler.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "logging/logging.h"
#include "testing/log_capture.h"

namespace halvo::logging {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// The quarter second never shows: the console time ends at whole seconds, so each line starts with
// 09:15:02.
const platform::Time kAt =
    platform::Time::date(2026, 3, 1, 9, 15, 2, 250'000'000, platform::Location::utc());

// The line `h` writes for one record at kAt.
std::string line(const std::shared_ptr<const Handler>& h, const std::shared_ptr<StringWriter>& out,
                 Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  // The writer keeps earlier lines, so their length is noted first and cut off the front of the
  // result; one Console can then log many times.
  std::string before = out->contents();
  // Calls the handler directly, and Handle does not look at the minimum level, so a record is
  // written whatever its level.
  EXPECT_TRUE(h->Handle(Record{kAt, level, msg, std::span<const Attr>(attrs.begin(), attrs.size())})
                  .has_value());
  return out->contents().substr(before.size());
}

struct Console {
  // Must stay above root, whose initializer passes this writer on; members are initialized in the
  // order they are declared.
  std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>();
  std::shared_ptr<const Handler> root = newConsoleHandler(out, Level::kDebug);
  std::string operator()(Level level, std::string_view msg,
                         std::initializer_list<Attr> attrs = {}) const {
    return line(root, out, level, msg, attrs);
  }
  // The handler has to be derived from root: derived handlers write to the same writer, while the
  // line of an unrelated one would not be found in it.
  std::string operator()(const std::shared_ptr<const Handler>& h, std::string_view msg,
                         std::initializer_list<Attr> attrs = {}) const {
    return line(h, out, Level::kInfo, msg, attrs);
  }
};

TEST(Console, SchedulerExampleLine) {
  Console c;
  std::initializer_list<Attr> bound = {{"version", "0.1.37"},
                                       {"component", "scheduler"},
                                       {"task", "session-sweep"},
                                       {"trigger", "schedule"},
                                       {"duration_ms", 12}};
  // WithAttrs renders the attributes into strings of its own, so the handler does not depend on
  // the list afterwards.
  auto h = c.root->WithAttrs(std::span<const Attr>(bound.begin(), bound.size()));
  // Only component (rank 1) and version (rank 900) have a rank here. The others share rank 100,
  // duration_ms too since only the exact key "duration" is ranked, and keep their order: bound
  // ones first, then the record's detail.
  EXPECT_EQ(c(h, "scheduled task finished", {{"detail", "swept 3 sessions"}}),
            "2026-03-01 09:15:02 INFO  scheduled task finished        component=scheduler "
            "task=session-sweep trigger=schedule duration_ms=12 detail=\"swept 3 sessions\" "
            "version=0.1.37\n");
}

TEST(Console, LevelsAndMessagePadding) {
  Console c;
  EXPECT_EQ(c(Level::kDebug, "x"), "2026-03-01 09:15:02 DEBUG x                             \n");
  EXPECT_EQ(c(Level::kWarn, "x"), "2026-03-01 09:15:02 WARN  x                             \n");
  EXPECT_EQ(c(Level::kError, "x"), "2026-03-01 09:15:02 ERROR x                             \n");
  // Six characters in a column of five: nothing is cut, the message just starts one place further
  // right.
  EXPECT_EQ(c(Level{2}, "x"), "2026-03-01 09:15:02 INFO+2 x                             \n");
  std::string thirty(30, 'm');
  EXPECT_EQ(c(Level::kInfo, thirty, {{"k", 1}}), "2026-03-01 09:15:02 INFO  " + thirty + " k=1\n");
  EXPECT_EQ(c(Level::kInfo, thirty + "n", {{"k", 1}}),
            "2026-03-01 09:15:02 INFO  " + thirty + "n k=1\n");
  // Ten characters, twenty bytes: padded by bytes.
  std::string greek = "αβγδεζηθικ";
  EXPECT_EQ(c(Level::kInfo, greek),
            "2026-03-01 09:15:02 INFO  " + greek + std::string(10, ' ') + "\n");
  // A line feed would end the line: the message is quoted instead.
  EXPECT_EQ(c(Level::kInfo, "two\nlines", {{"k", "v"}}),
            "2026-03-01 09:15:02 INFO  \"two\\nlines\"" + std::string(18, ' ') + " k=v\n");
}

// A list is rendered in brackets with a space between its items, so one short id needs no quotes
// while two are quoted for that space.
const std::vector<std::string> kNoIds;
const std::vector<std::string> kOneId{"tv-1"};
const std::vector<std::string> kTwoIds{"tv-1", "living room"};

TEST(Console, QuotingOfValues) {
  Console c;
  struct Case {
    Value value;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {"a=b", "\"a=b\""},
      {"a\rb", "\"a\\rb\""},  // a control byte alone is quoted, to be seen
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"line\nfeed", "\"line\\nfeed\""},
      {"back\\slash", "back\\slash"},
      {"caf\u00e9 ok", "\"caf\u00e9 ok\""},
      {"bad \xff byte", "\"bad \\xff byte\""},
      {"bell\a and", "\"bell\\a and\""},
      {"zero\u200bwidth space", "\"zero\\u200bwidth space\""},
      {kNoIds, "[]"},
      {kOneId, "[tv-1]"},
      {kTwoIds, "\"[tv-1 living room]\""},
  };
  for (const auto& cs : cases) {
    // The message "m" is padded with 29 spaces to 30, and one more separates it from the key.
    EXPECT_EQ(c(Level::kInfo, "m", {{"k", cs.value}}),
              "2026-03-01 09:15:02 INFO  m                              k=" + cs.want + "\n")
        << cs.want;
  }
}

TEST(Console, RenderingOfTypedValues) {
  Console c;
  // 22:15:02 at thirteen hours ahead of UTC is 09:15:02Z, as a time value is rendered in UTC.
  platform::Time elsewhere =
      platform::Time::date(2026, 3, 1, 22, 15, 2, 0, platform::Location::fixed(13 * 3600));
  EXPECT_EQ(c(Level::kInfo, "m",
              {{"d", 90min},
               {"ms", 150ms},
               {"us", std::chrono::nanoseconds(1200)},
               {"zero", 0s},
               {"t", elsewhere},
               {"neg", -7},
               {"u", uint64_t{18446744073709551615u}},
               {"f", 1e6},
               {"g", 2.5e-5},
               {"h", 0.5},
               {"b", true},
               {"err", platform::Error("store: ping: refused")}}),
            "2026-03-01 09:15:02 INFO  m                              d=1h30m0s ms=150ms "
            "us=1.2\u00b5s zero=0s t=2026-03-01T09:15:02Z neg=-7 u=18446744073709551615 f=1e+06 "
            "g=2.5e-05 h=0.5 b=true err=\"store: ping: refused\"\n");
}

TEST(Console, FieldOrder) {
  Console c;
  std::initializer_list<Attr> bound = {{"error", "boom"}, {"version", "1"}, {"path", "/v1"}};
  auto h = c.root->WithAttrs(std::span<const Attr>(bound.begin(), bound.size()));
  // The bound path (7) lands between protocol (5) and status (8). Equal ranks never pass each
  // other in the sort, so zeta stays ahead of k, and both k fields are kept in the order given.
  EXPECT_EQ(c(h, "request",
              {{"protocol", 1},
               {"zeta", "z"},
               {"component", "api"},
               {"k", "a"},
               {"k", "b"},
               {"status", 200},
               {"duration", 3ms}}),
            "2026-03-01 09:15:02 INFO  request                        component=api protocol=1 "
            "path=/v1 status=200 duration=3ms zeta=z k=a k=b version=1 error=boom\n");
}

TEST(Console, GroupsQualifyKeysAndRankAsUnknown) {
  Console c;
  std::initializer_list<Attr> bound = {{"component", "api"}};
  // The group is opened after component is bound, so that key stays bare and keeps its rank. Later
  // keys get the prefix, and "req.status" no longer matches the ranked "status".
  auto h = c.root->WithAttrs(std::span<const Attr>(bound.begin(), bound.size()))->WithGroup("req");
  EXPECT_EQ(c(h, "m",
              {{"status", 404}, group("emby", {{"path", "/Items"}}), group("none", {}), {"", ""}}),
            "2026-03-01 09:15:02 INFO  m                              component=api "
            "req.status=404 req.emby.path=/Items\n");
}

TEST(Console, PasswordsOfURLsAreMasked) {
  Console c;
  // Only the password is replaced, also when the URL sits inside a longer text or has no user
  // name; a URL with just a user stays whole. The error is given first but closes the line by its
  // rank.
  EXPECT_EQ(
      c(Level::kError, "fatal",
        {{"error", platform::Error("dial postgres://halvo:s3cret@db:5432/halvo failed")},
         {"url", "redis://:hunter2@cache:6379/0"},
         {"plain", "http://user@host/path"}}),
      "2026-03-01 09:15:02 ERROR fatal                          url=redis://:xxxxx@cache:6379/0 "
      "plain=http://user@host/path error=\"dial postgres://halvo:xxxxx@db:5432/halvo failed\"\n");
}

TEST(Console, LevelFilterAndDerivedLoggers) {
  testing::LogCapture capture(Level::kWarn);
  const Logger& log = capture.logger();
  log.info("hidden", {{"k", 1}});
  EXPECT_FALSE(log.enabled(Level::kInfo));
  auto child = log.with({{"component", "x"}});
  child.warn("shown");
  // Derived from log, not from child, so component=x is absent from this line.
  log.withGroup("").with({}).error("also shown");
  EXPECT_THAT(capture.lines(), ElementsAre("WARN  shown                          component=x",
                                           "ERROR also shown" + std::string(20, ' ')));
}

TEST(Logger, DiscardingLoggerDoesNothing) {
  Logger log;
  EXPECT_FALSE(log.enabled(Level::kError));
  log.error("nothing", {{"k", 1}});
  // Deriving from a logger without a handler yields another one without a handler.
  EXPECT_EQ(log.with({{"k", 1}}).withGroup("g").handler(), nullptr);
}

}  // namespace
}  // namespace halvo::logging
