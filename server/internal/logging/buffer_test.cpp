/*
 * Tests a logger that, besides writing its output lines, keeps the newest events in a ring of
 * fixed capacity and can append them as JSON lines to a history file that a later start reads
 * back. Records go in through the logger and come out through Events, which pages by sequence
 * number. One group of helpers prepares a file as an earlier run could have left it, another reads
 * back what a run wrote. File contents are checked after Flush or Close, or straight after
 * opening, which creates or rewrites the file itself. Tests that touch the disk use a TempDir of
 * their own.
 */
#include "logging/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "platform/core/text.h"
#include "platform/json/json.h"

namespace halvo::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reduces a page to its sequence numbers, so that a test can compare which events were returned,
// and in which order, in a single expectation.
std::vector<int64_t> sequences(const EventPage& p) {
  std::vector<int64_t> out;
  for (const Event& e : p.Events) out.push_back(e.Sequence);
  return out;
}

// Uses the production serializer, so the history tests can compare the file's lines byte for byte
// with what writeJSON gives for the events held in the ring.
std::string encode(const Event& e) {
  std::string out;
  platform::json::Writer w(out);
  writeJSON(w, e);
  return out;
}

// A line of the history file for an event with this sequence.
std::string historyLine(int64_t seq, std::string_view message = "m") {
  Event e;
  e.Sequence = seq;
  // A fixed time without a fraction gives the line the same length on every run.
  // RestoreKeepsTheLastCapacityGoodLines relies on that when it cuts a line after 90 bytes, inside
  // the message.
  e.OccurredAt = platform::Time::unix(1772356502, 0);
  e.Level = "INFO";
  e.Message = std::string(message);
  return encode(e) + "\n";
}

// Owns a fresh folder for one test and deletes it with all its contents at the end. Declare it
// before the Buffered that writes into it: locals are destroyed in reverse order, so the folder
// then outlives the buffer.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X's in place and creates the folder, so the template has to be a
    // mutable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "halvo-log-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(std::string_view p) const { return path_ / p; }

 private:
  fs::path path_;
};

// Reads the exact bytes. A missing file gives an empty string just as an empty file does, so a
// test that cares about the difference has to check for existence as well.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces what the file held. The temporary stream is closed at the end of the statement, so the
// text is complete on disk before a buffer opens the file.
void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Stricter than the restore, which skips lines it cannot decode: here such a line fails the test,
// because a file written by the buffer must not contain one.
std::vector<int64_t> fileSequences(const fs::path& p) {
  std::vector<int64_t> out;
  std::istringstream lines(readFile(p));
  for (std::string line; std::getline(lines, line);) {
    auto doc = platform::json::parse(line);
    EXPECT_TRUE(doc.has_value()) << line;
    Event e;
    EXPECT_TRUE(decodeEvent(doc->root(), e).has_value()) << line;
    out.push_back(e.Sequence);
  }
  return out;
}

// Opens a buffer at level info with console output. The default writer is created anew for each
// call, so two buffers do not share output unless a test passes the same one. EXPECT is used
// because gtest's ASSERT macros need a function returning void; on failure an empty Buffered is
// returned.
Buffered persistent(const fs::path& file, int64_t capacity,
                    std::shared_ptr<StringWriter> out = std::make_shared<StringWriter>()) {
  auto b = NewPersistentBuffered(out, Level::kInfo, capacity, Format::kConsole, file.string());
  EXPECT_TRUE(b.has_value()) << b.error().message();
  return b ? std::move(*b) : Buffered{};
}

// Both ends are included. On a buffer that starts empty, logging from 1 makes the attribute n
// equal to the event's sequence number.
void logN(const Logger& log, int from, int to) {
  for (int i = from; i <= to; ++i) log.info("event", {{"n", i}});
}

// Five events in a ring of three leave 3, 4 and 5. Dropped counts the events after the reader's
// position that were already overwritten: a reader at 0 missed 1 and 2, one at 1 missed only 2,
// and one at 2 missed nothing. When a page is empty, Next repeats the position asked for, even 9,
// which lies beyond the latest event.
TEST(Buffer, PagingOverAWrappedRing) {
  auto b = NewBuffered(std::make_shared<StringWriter>(), Level::kInfo, 3, Format::kConsole);
  logN(b.logger, 1, 5);
  struct Case {
    int64_t after;
    int limit;
    std::vector<int64_t> want;
    int64_t next, dropped;
    bool more;
  } cases[] = {
      {0, 0, {3, 4, 5}, 5, 2, false}, {3, 1, {4}, 4, 0, true},         {5, 10, {}, 5, 0, false},
      {1, 2, {3, 4}, 4, 1, true},     {2, 10, {3, 4, 5}, 5, 0, false}, {9, 10, {}, 9, 0, false},
  };
  for (const auto& c : cases) {
    EventPage p = b.buffer->Events(c.after, c.limit);
    EXPECT_EQ(sequences(p), c.want) << "after " << c.after;
    EXPECT_EQ(p.Next, c.next) << "after " << c.after;
    EXPECT_EQ(p.Dropped, c.dropped) << "after " << c.after;
    EXPECT_EQ(p.HasMore, c.more) << "after " << c.after;
    EXPECT_EQ(p.Oldest, 3);
    EXPECT_EQ(p.Latest, 5);
  }
}

// A limit of zero or below means 250, and a larger one is capped at 1000. With 1100 events held,
// the capped page ends at 1000 and reports more, since 100 events are left to fetch.
TEST(Buffer, LimitDefaultsAndCap) {
  auto b = NewBuffered(std::make_shared<StringWriter>(), Level::kInfo, 1200, Format::kConsole);
  logN(b.logger, 1, 1100);
  EXPECT_EQ(b.buffer->Events(0, 0).Events.size(), 250u);
  EXPECT_EQ(b.buffer->Events(0, -3).Events.size(), 250u);
  EventPage big = b.buffer->Events(0, 5000);
  EXPECT_EQ(big.Events.size(), 1000u);
  EXPECT_EQ(big.Next, 1000);
  EXPECT_TRUE(big.HasMore);
}

// Four threads log 100 events each, so the numbers must run to 400 without a gap or a duplicate,
// and the ring of 64 must hold 337 to 400.
TEST(Buffer, ConcurrentLoggingKeepsLinesWholeAndNumbersInOrder) {
  TempDir dir;
  auto out = std::make_shared<StringWriter>();
  Buffered b = persistent(dir / "events.jsonl", 64, out);
  constexpr int kThreads = 4, kEach = 100;
  {
    // The threads join when this scope ends, so all 400 events have been logged before anything is
    // checked. The lambda copies t because the loop goes on changing it while threads are running.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        Logger log = b.logger.with({{"thread", t}});
        for (int i = 0; i < kEach; ++i) log.info("concurrent", {{"i", i}, {"note", "a b"}});
      });
    }
  }
  EventPage p = b.buffer->Events(0, 1000);
  EXPECT_EQ(p.Latest, kThreads * kEach);
  ASSERT_EQ(p.Events.size(), 64u);
  for (std::size_t i = 0; i < p.Events.size(); ++i) {
    EXPECT_EQ(p.Events[i].Sequence, kThreads * kEach - 63 + static_cast<int64_t>(i));
  }
  // The file holds the ring's newest events in order, each line whole.
  b.buffer->Flush();
  std::vector<int64_t> inFile = fileSequences(dir / "events.jsonl");
  ASSERT_FALSE(inFile.empty());
  EXPECT_EQ(inFile.back(), kThreads * kEach);
  // Where the file starts depends on its last compaction, so only its end and the absence of gaps
  // are checked.
  for (std::size_t i = 1; i < inFile.size(); ++i) EXPECT_EQ(inFile[i], inFile[i - 1] + 1);
  std::istringstream lines(out->contents());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    // The pattern has to match the whole line, so text from two threads mixed into one line would
    // fail. The attribute bound to the logger comes before those of the record, and a value with a
    // space is quoted.
    EXPECT_THAT(line,
                ::testing::MatchesRegex(".* INFO  concurrent +thread=[0-3] i=[0-9]+ note=\"a b\""));
  }
  EXPECT_EQ(count, kThreads * kEach);
}

// Capacity zero turns capturing off altogether: output still flows, but no event is numbered and
// the history path is ignored, so not even its folder is created. Close must still succeed.
TEST(Buffer, CapacityZeroCapturesNothing) {
  TempDir dir;
  auto out = std::make_shared<StringWriter>();
  auto b = NewPersistentBuffered(out, Level::kInfo, 0, Format::kConsole,
                                 (dir / "logs/events.jsonl").string());
  ASSERT_TRUE(b.has_value());
  b->logger.info("passes straight through");
  EventPage p = b->buffer->Events(0, 10);
  EXPECT_TRUE(p.Events.empty());
  EXPECT_EQ(p.Latest, 0);
  EXPECT_EQ(p.Oldest, 0);
  EXPECT_THAT(out->contents(), HasSubstr("passes straight through"));
  EXPECT_FALSE(fs::exists(dir / "logs"));
  EXPECT_TRUE(b->buffer->Close().has_value());
}

TEST(Capture, EventHoldsFlattenedAttributesAndIsCapturedBeforeOutput) {
  auto out = std::make_shared<StringWriter>();
  auto b = NewBuffered(out, Level::kInfo, 10, Format::kConsole);
  Logger log = b.logger.with({{"component", "api"}, {"user", "u1"}}).withGroup("req");
  // A record below the level uses up no sequence number, which is why the warning after it is
  // number 1.
  log.debug("below the level");
  // Nested groups become keys joined with dots, as in req.emby.took. The two user values do not
  // collide, since one was bound before the group was opened and the other becomes req.user. The
  // attribute with the empty key is left out.
  log.warn("request", {{"status", 404},
                       {"user", "u2"},
                       group("emby", {{"took", std::chrono::milliseconds(1500)}}),
                       {"", ""}});
  // with() returns a new logger and leaves b.logger as it was, so the following "bare" event
  // carries no attributes at all.
  b.logger.with({{"k", "bound"}}).info("again", {{"k", "record"}});
  b.logger.info("bare");

  EventPage p = b.buffer->Events(0, 10);
  ASSERT_EQ(p.Events.size(), 3u);
  const Event& e = p.Events[0];
  EXPECT_EQ(e.Sequence, 1);
  EXPECT_EQ(e.Level, "WARN");
  EXPECT_EQ(e.Message, "request");
  EXPECT_EQ(e.OccurredAt.location().name(), "UTC");
  // Bound attributes keep the keys they were bound with; the record's are inside the group.
  EXPECT_EQ(e.Attributes, (std::map<std::string, std::string>{{"component", "api"},
                                                              {"user", "u1"},
                                                              {"req.status", "404"},
                                                              {"req.user", "u2"},
                                                              {"req.emby.took", "1.5s"}}));
  // The record's value replaces the bound one in the event; the console line shows both.
  EXPECT_EQ(p.Events[1].Attributes, (std::map<std::string, std::string>{{"k", "record"}}));
  EXPECT_THAT(out->contents(), HasSubstr("k=bound k=record"));
  EXPECT_TRUE(p.Events[2].Attributes.empty());
  // An event without attributes leaves the member out of its JSON instead of writing an empty
  // object.
  EXPECT_THAT(encode(p.Events[2]), ::testing::Not(HasSubstr("attributes")));
}

// The texts are joined by spaces without quotes, so the form is meant for reading and cannot be
// split back: "living room" looks like two entries. Lists bound through with() must take the same
// form as those given with a record, which the last event checks.
TEST(Capture, ListsOfTextsAreCapturedInTheirTextForm) {
  const std::vector<std::string> none, one{"tv-1"}, two{"tv-1", "living room"};
  struct Case {
    // A reference, so the vectors above have to outlive the table.
    const std::vector<std::string>& ids;
    std::string want;
  } cases[] = {{none, "[]"}, {one, "[tv-1]"}, {two, "[tv-1 living room]"}};
  auto b = NewBuffered(std::make_shared<StringWriter>(), Level::kInfo, 10, Format::kJSON);
  for (const auto& c : cases) b.logger.info("m", {{"ids", c.ids}});
  b.logger.with({{"ids", std::vector<std::string>{"tv-9"}}}).info("bound");
  EventPage p = b.buffer->Events(0, 10);
  ASSERT_EQ(p.Events.size(), 4u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(p.Events[i].Attributes.at("ids"), cases[i].want);
  EXPECT_EQ(p.Events[3].Attributes.at("ids"), "[tv-9]");
}

// A writer that always fails: the event must still be captured.
class BrokenWriter final : public Writer {
 public:
  platform::Status write(std::string_view) override { return platform::Fail("broken pipe"); }
};

// An event is numbered and held even though its line could not be written, so a broken output does
// not blind readers of the ring.
TEST(Capture, FailedOutputStillCaptures) {
  auto b = NewBuffered(std::make_shared<BrokenWriter>(), Level::kInfo, 5, Format::kJSON);
  b.logger.error("lost line");
  EXPECT_THAT(sequences(b.buffer->Events(0, 5)), ElementsAre(1));
}

// The message and 40 attributes of 100 KiB each come to about 4 MB, far beyond what one event may
// hold. Each text has its own limit and the attributes share a total in which the keys count too.
// The history line has to stay well under kMaxHistoryLine even after JSON escaping, or the next
// start would skip it.
TEST(Capture, OneEventHoldsALimitedAmount) {
  auto out = std::make_shared<StringWriter>();
  auto b = NewBuffered(out, Level::kInfo, 5, Format::kConsole);
  std::string huge(100 * 1024, 'x');
  std::string accented;
  for (int i = 0; i < 5000; ++i) accented += "\u00e9";  // 10,000 bytes of two-byte characters
  std::vector<std::string> keys;
  for (int i = 0; i < 40; ++i) keys.push_back("k" + std::to_string(100 + i));
  std::vector<Attr> attrs = {{"accented", accented}};
  for (const auto& k : keys) attrs.push_back({k, huge});
  b.logger.log(Level::kInfo, huge, attrs);

  Event e = b.buffer->Events(0, 1).Events.at(0);
  EXPECT_EQ(e.Message.size(), kMaxEventText);
  EXPECT_TRUE(e.Message.ends_with("x\u2026"));
  const std::string& a = e.Attributes.at("accented");
  // At most the limit, not exactly: the characters take two bytes each, so cutting between them
  // can leave one byte unused.
  EXPECT_LE(a.size(), kMaxEventText);
  EXPECT_TRUE(platform::json::valid("\"" + a + "\""));  // cut between characters
  std::size_t total = 0;
  for (const auto& [k, v] : e.Attributes) total += k.size() + v.size();
  EXPECT_LE(total, kMaxEventAttributeBytes);
  EXPECT_LT(encode(e).size(), kMaxHistoryLine / 2);
  // The output line is not cut.
  EXPECT_GT(out->contents().size(), 40 * huge.size());
}

// A byte that is not UTF-8 is held as U+FFFD, three bytes, and the cut counts them: a text is
// cut only when what is held would pass the limit, and then before a whole character.
TEST(Capture, TheCutCountsTheHeldBytes) {
  constexpr std::size_t kMax = kMaxEventText;
  // Five bytes short of the limit, so the last few bytes decide each case. A cut text keeps at
  // most kMax - 3 bytes, plus three for the ellipsis. With "bbb" and one bad byte the held size
  // would be kMax - 5 + 3 + 3 = kMax + 1, so it is cut to a + "bb" and the ellipsis, exactly kMax.
  // With two bad bytes it would also be kMax + 1, but the first U+FFFD does not fit in the two
  // bytes left, so the result ends at kMax - 2.
  const std::string a(kMax - 5, 'a');
  struct Case {
    std::string in, held;
  } cases[] = {
      {a + "bb\xff", a + "bb\uFFFD"},                    // exactly the limit held
      {a + "bbb\xff", a + "bb\u2026"},                   // one byte over: cut before it
      {a + "\xff\xff", a + "\u2026"},                    // cut before the first U+FFFD
      {a + "b\xe2\x82\xac", a + "b\u20ac"},              // a character at the very end
      {a + "bb\u20acc", a + "bb\u2026"},                 // ... and one cut off whole
      {a + "\xe2\x82" + "bbbb", a + "\u2026"},           // a broken one counted per byte
      {std::string(kMax, 'x'), std::string(kMax, 'x')},  // the limit in ASCII
      {std::string(kMax + 1, 'x'), std::string(kMax - 3, 'x') + "\u2026"},
  };
  auto b = NewBuffered(std::make_shared<StringWriter>(), Level::kInfo, 20, Format::kJSON);
  for (const auto& c : cases) b.logger.info(c.in, {{"k", c.in}});
  const std::vector<Event> held = b.buffer->Events(0, 20).Events;
  ASSERT_EQ(held.size(), std::size(cases));
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LE(held[i].Message.size(), kMax);
    EXPECT_EQ(held[i].Message, cases[i].held);
    EXPECT_EQ(held[i].Attributes.at("k"), cases[i].held);
  }
}

TEST(EventJSON, MembersInOrderWithGoEscaping) {
  Event e;
  e.Sequence = 12;
  e.OccurredAt = platform::Time::unix(1772356502, 120'000'000);
  e.Level = "INFO";
  e.Message = "a<b>&c\u2028";
  e.Attributes = {{"z", "1"}, {"a", "\xff"}};
  EXPECT_EQ(encode(e),
            R"({"sequence":12,"occurredAt":"2026-03-01T09:15:02.12Z","level":"INFO",)"
            R"("message":"a\u003cb\u003e\u0026c\u2028","attributes":{"a":"\ufffd","z":"1"}})");
  // A page without events must write an empty array, not null, and still report the latest number.
  EventPage page;
  page.Latest = 3;
  std::string out;
  platform::json::Writer w(out);
  writeJSON(w, page);
  EXPECT_EQ(out, R"({"events":[],"next":0,"oldest":0,"latest":3,"dropped":0,"hasMore":false})");
}

TEST(History, EachLineIsTheEventsJSON) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  // Seven events stay below the capacity of ten, so no compaction happens and the file holds
  // exactly the lines that were appended.
  Buffered b = persistent(file, 10);
  // Times within one second and across seconds, back to an earlier one, with and without a
  // fraction (whose trailing zeros go); texts that need escaping.
  const platform::Time times[] = {
      platform::Time::unix(1772356502, 0),         platform::Time::unix(1772356502, 120'000'000),
      platform::Time::unix(1772356502, 123456789), platform::Time::unix(1772356503, 5),
      platform::Time::unix(1772356501, 999999999), platform::Time::unix(1772356502, 0)};
  for (const platform::Time& t : times) {
    const Attr attrs[] = {{"path", "/v1/a\"b"}, {"user", "\u00e9<x>"}, {"status", 200}};
    // Goes to the handler directly because the logger's own calls take no time, and the expected
    // bytes depend on the times above.
    ASSERT_TRUE(
        b.logger.handler()->Handle(Record{t, Level::kInfo, "req\u2028uest", attrs}).has_value());
  }
  (void)b.logger.handler()->Handle(Record{times[0], Level::kWarn, "bare", {}});
  b.buffer->Flush();
  std::string want;
  for (const Event& e : b.buffer->Events(0, 10).Events) want += encode(e) + "\n";
  EXPECT_EQ(readFile(file), want);
  EXPECT_THAT(want, HasSubstr(R"("occurredAt":"2026-03-01T09:15:03.000000005Z")"));
  EXPECT_TRUE(b.buffer->Close().has_value());
}

// Invalid bytes are replaced when an event is captured, not when it is written. If the ring kept
// the raw bytes, a reader would see an event change after a restart. Each text is used as message,
// value and key, so all three places are covered.
TEST(History, TheRingHoldsValidUTF8AsARestartReadsItBack) {
  struct Case {
    std::string in, held;
  } cases[] = {
      {std::string("x\0y", 3), std::string("x\0y", 3)},  // valid UTF-8: the JSON escapes it
      {"\x1b[31m", "\x1b[31m"},
      {"a\x7f", "a\x7f"},
      {"x\xffz", "x\uFFFDz"},
      {"a\xe2\x82", "a\uFFFD\uFFFD"},  // the first two bytes of "€", invalid one by one
      {"caf\u00e9\u2713\U0001F3AC", "caf\u00e9\u2713\U0001F3AC"},
      {R"(say"hi\)", R"(say"hi\)"},
  };
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  std::vector<Event> held;
  {
    Buffered b = persistent(file, 20);
    for (const auto& c : cases) b.logger.info(c.in, {{"k", c.in}, {c.in, 1}});
    held = b.buffer->Events(0, 20).Events;
    ASSERT_TRUE(b.buffer->Close().has_value());
  }
  ASSERT_EQ(held.size(), std::size(cases));
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(platform::quote(cases[i].in));
    EXPECT_EQ(held[i].Message, cases[i].held);
    EXPECT_EQ(held[i].Attributes,
              (std::map<std::string, std::string>{{"k", cases[i].held}, {cases[i].held, "1"}}));
  }
  const std::string lines = readFile(file);
  EXPECT_TRUE(platform::validUtf8(lines));
  EXPECT_EQ(lines.find('\0'), std::string::npos);
  // Compares whole events, including their times, so nothing may be lost or rounded on the way
  // through the file.
  EXPECT_EQ(persistent(file, 20).buffer->Events(0, 20).Events, held);
}

// Each text of a history line (and of the console's page, which writes the same JSON) is
// escaped as the JSON format escapes it, with HTML characters as Go escapes them by default:
// no control character reaches the file raw, and every other character passes through.
TEST(History, ControlsAreEscapedAndCharactersPassThrough) {
  struct Case {
    std::string in, json;
  } cases[] = {
      {std::string("x\0y", 3), R"("x\u0000y")"},
      {"\x1b[31m\t", R"("\u001b[31m\t")"},
      {"a\x7f", R"("a\u007f")"},
      {"a\u009b31m\u0085", R"("a\u009b31m\u0085")"},  // the 8-bit CSI, the next line (NEL)
      {"\u0080\u009f", R"("\u0080\u009f")"},          // the first and the last C1 control
      {"a\u00a0", "\"a\u00a0\""},                     // the first character after them: none
      {"x\xffz", "\"x\uFFFDz\""},  // held as U+FFFD, which the file then holds as itself
      {"caf\u00e9\u2713\u65e5\U0001F3AC", "\"caf\u00e9\u2713\u65e5\U0001F3AC\""},
      {"<a&b>\u2028", R"("\u003ca\u0026b\u003e\u2028")"},
  };
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  std::vector<Event> held;
  std::string written;
  {
    Buffered b = persistent(file, 20);
    for (const auto& c : cases) b.logger.info(c.in, {{"k", c.in}});
    held = b.buffer->Events(0, 20).Events;
    ASSERT_TRUE(b.buffer->Close().has_value());
    written = readFile(file);
  }
  ASSERT_EQ(held.size(), std::size(cases));
  std::istringstream lines(written);
  for (std::size_t i = 0; i < held.size(); ++i) {
    SCOPED_TRACE(i);
    std::string line;
    ASSERT_TRUE(std::getline(lines, line));
    EXPECT_THAT(line, HasSubstr(R"("message":)" + cases[i].json + R"(,"attributes":{"k":)" +
                                cases[i].json + "}}"));
    EXPECT_EQ(line, encode(held[i]));
  }
  // The file says no control byte raw: C0, DEL, or C1 (C2 80 to C2 9F).
  for (std::size_t i = 0; i < written.size(); ++i) {
    const auto c = static_cast<unsigned char>(written[i]);
    // The line feed is the one control byte allowed, since it ends each event's line.
    EXPECT_FALSE((c < 0x20 && c != '\n') || c == 0x7F) << "at " << i;
    // In valid UTF-8, C2 occurs only as the first byte of U+0080 to U+00BF. A following byte below
    // A0 therefore means a raw C1 control, while A0 and above are ordinary characters such as the
    // no-break space in the table.
    if (c == 0xC2 && i + 1 < written.size()) {
      EXPECT_GE(static_cast<unsigned char>(written[i + 1]), 0xA0) << "at " << i;
    }
  }
  // A restart reads the events back and rewrites the file with the very same bytes.
  Buffered again = persistent(file, 20);
  EXPECT_EQ(again.buffer->Events(0, 20).Events, held);
  EXPECT_EQ(readFile(file), written);
}

TEST(History, MissingFolderIsCreatedAndNumberingStartsAtOne) {
  TempDir dir;
  fs::path file = dir / "a/b/events.jsonl";
  Buffered b = persistent(file, 5);
  ASSERT_TRUE(fs::exists(file));
  // Owner has full access, group may read and enter, others get nothing (0750). The mask removes
  // bits such as set-group-ID, which a new folder can inherit from its parent and which do not
  // matter here.
  EXPECT_EQ(fs::status(dir / "a/b").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_EQ(readFile(file), "");
  b.logger.info("first", {{"k", "v"}});
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(1));
  EXPECT_TRUE(b.buffer->Close().has_value());
}

TEST(History, RestoreKeepsNumberingAcrossRestarts) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  {
    Buffered b = persistent(file, 10);
    logN(b.logger, 1, 4);
    ASSERT_TRUE(b.buffer->Close().has_value());
    // This event takes number 5 in memory but never reaches the file. The next start therefore
    // sees 4 as the last number and gives 5 out again, to "next".
    b.logger.info("after close stays in memory only");
    EXPECT_EQ(b.buffer->Events(0, 10).Latest, 5);
  }
  EXPECT_THAT(fileSequences(file), ElementsAre(1, 2, 3, 4));
  Buffered b = persistent(file, 10);
  EventPage p = b.buffer->Events(0, 10);
  EXPECT_THAT(sequences(p), ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(p.Events[3].Attributes.at("n"), "4");
  b.logger.info("next");
  EXPECT_THAT(sequences(b.buffer->Events(3, 10)), ElementsAre(4, 5));
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(1, 2, 3, 4, 5));
}

// Appending is cheap, so the file may outgrow the ring until a ring's worth of events has been
// added, and is then rewritten to the ring's contents. With capacity 3 it grows from three lines
// to five, and the third append brings it back to three: 7 to 11 becomes 10 to 12, then 10 to 14
// becomes 13 to 15.
TEST(History, CompactionKeepsTheNewestCapacityEvents) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  writeFile(file, historyLine(7) + historyLine(8) + historyLine(9));
  Buffered b = persistent(file, 3);
  EXPECT_THAT(sequences(b.buffer->Events(0, 10)), ElementsAre(7, 8, 9));
  b.logger.info("ten");
  b.logger.info("eleven");
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(7, 8, 9, 10, 11));
  b.logger.info("twelve");  // a ring's worth since the last rewrite
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(10, 11, 12));
  logN(b.logger, 13, 14);
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(10, 11, 12, 13, 14));
  b.logger.info("fifteen");
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(13, 14, 15));
  EXPECT_THAT(sequences(b.buffer->Events(0, 10)), ElementsAre(13, 14, 15));
}

TEST(History, RestoreKeepsTheLastCapacityGoodLines) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  // Only 1, 2, 5 and 6 decode. Blank lines, broken JSON, sequences that are zero, negative or
  // given as text, and an unreadable time are all skipped. The line for 5 shows what is tolerated:
  // member names in another case, unknown members, a missing time and a carriage return before the
  // line feed.
  writeFile(file, historyLine(1) + historyLine(2) + "\n" + "{not json\n" +
                      R"({"sequence":0,"level":"INFO"})"
                      "\n" +
                      R"({"sequence":-4})"
                      "\n" +
                      R"({"sequence":"3"})"
                      "\n" +
                      R"({"sequence":3,"occurredAt":"yesterday"})"
                      "\n" +
                      R"({"SEQUENCE":5,"Message":"m","extra":[1]})"
                      "\r\n" +
                      historyLine(6) +
                      historyLine(7, "last line without a line feed").substr(0, 90));
  // The last line was cut short: it does not decode either.
  Buffered b = persistent(file, 2);
  EventPage p = b.buffer->Events(0, 10);
  EXPECT_THAT(sequences(p), ElementsAre(5, 6));
  EXPECT_EQ(p.Events[0].Message, "m");
  EXPECT_TRUE(p.Events[0].OccurredAt.isZero());
  // Opening has already rewritten the file with just the restored events, so no Flush is needed
  // before reading it.
  EXPECT_THAT(fileSequences(file), ElementsAre(5, 6));
  b.logger.info("next");
  // Numbering goes on from the last event that decoded. The 7 on the damaged line does not count,
  // so the new event gets it.
  EXPECT_EQ(b.buffer->Events(0, 10).Latest, 7);
}

// A missing line feed alone is no reason to drop an event: the last line is skipped only if its
// JSON is incomplete.
TEST(History, LastLineWithoutLineFeedIsRead) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  std::string last = historyLine(2);
  last.pop_back();
  writeFile(file, historyLine(1) + last);
  Buffered b = persistent(file, 5);
  EXPECT_THAT(sequences(b.buffer->Events(0, 10)), ElementsAre(1, 2));
}

TEST(History, OversizedLineIsSkippedWithAWarning) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  std::string big = historyLine(2, std::string(kMaxHistoryLine, 'x'));
  // One byte short of the limit still reads: kMaxHistoryLine - 1 bytes plus the line feed.
  std::string fits = R"({"sequence":4,"message":")";
  // The 2 stands for the closing quote and brace and the 1 for the line feed, so the line with its
  // feed comes to exactly kMaxHistoryLine bytes.
  fits += std::string(kMaxHistoryLine - 1 - fits.size() - 2, 'y') + "\"}\n";
  ASSERT_EQ(fits.size(), kMaxHistoryLine);
  writeFile(file, historyLine(1) + big + historyLine(3) + fits);

  auto out = std::make_shared<StringWriter>();
  Buffered b = persistent(file, 10, out);
  EventPage p = b.buffer->Events(0, 10);
  // The warning is an ordinary event logged after the restore, so it takes the number after the
  // last one read. It gives the skipped line's position counted from 1 and its length without the
  // line feed.
  ASSERT_THAT(sequences(p), ElementsAre(1, 3, 4, 5));
  EXPECT_EQ(p.Events[3].Level, "WARN");
  EXPECT_EQ(p.Events[3].Message, "log history line too long, skipped");
  EXPECT_EQ(p.Events[3].Attributes.at("line"), "2");
  EXPECT_EQ(p.Events[3].Attributes.at("bytes"), std::to_string(big.size() - 1));
  EXPECT_THAT(out->contents(), HasSubstr("log history line too long, skipped"));
  b.buffer->Flush();
  EXPECT_THAT(fileSequences(file), ElementsAre(1, 3, 4, 5));
}

// A file longer than any history of this capacity is read from its end, where its newest
// events are: the line cut by the start of what is read is dropped, not taken for one too
// long, and the bound is said.
TEST(History, AFileLongerThanItsBoundIsReadFromItsEnd) {
  TempDir dir;
  fs::path file = dir / "events.jsonl";
  const uint64_t bound = HistoryReadBound(10);
  std::string text;
  int64_t last = 0;
  // Runs more than 300 KiB past the bound, so some of the oldest lines of about 100 KiB lie wholly
  // outside the part that is read.
  while (text.size() <= bound + 300 * 1024)
    text += historyLine(++last, std::string(100 * 1024, 'x'));
  writeFile(file, text);

  Buffered b = persistent(file, 10);
  EventPage p = b.buffer->Events(0, 100);
  // The ring's ten: the last nine of the file's, then the warning.
  std::vector<int64_t> want;
  for (int64_t seq = last - 8; seq <= last + 1; ++seq) want.push_back(seq);
  EXPECT_EQ(sequences(p), want);
  EXPECT_EQ(p.Events.back().Message, "log history too long, only its end read");
  EXPECT_EQ(p.Events.back().Attributes.at("bytes"), std::to_string(text.size()));
  EXPECT_EQ(p.Events.back().Attributes.at("read"), std::to_string(bound));
  // The bound of the default ring, and one that cannot overflow.
  EXPECT_EQ(HistoryReadBound(5000), 5000u * 2 * kHistoryLineAllowance);
  // Multiplying the largest capacity out would wrap around to a meaningless bound, so the result
  // stops at the largest value instead.
  EXPECT_EQ(HistoryReadBound(std::numeric_limits<int64_t>::max()),
            std::numeric_limits<uint64_t>::max());
}

// A regular file stands where the path needs a folder, so the history cannot be opened. The caller
// gets the error as a value instead of a buffer that silently keeps nothing on disk.
TEST(History, OpenFailuresAreReturned) {
  TempDir dir;
  writeFile(dir / "file", "x");
  auto b = NewPersistentBuffered(std::make_shared<StringWriter>(), Level::kInfo, 5,
                                 Format::kConsole, (dir / "file/events.jsonl").string());
  ASSERT_FALSE(b.has_value());
  EXPECT_THAT(b.error().message(), HasSubstr("not a directory"));
}

// A path of nothing but spaces counts as no path: events are captured as usual, no file is used,
// and Close has nothing to report.
TEST(History, BlankPathKeepsHistoryInMemory) {
  auto b = NewPersistentBuffered(std::make_shared<StringWriter>(), Level::kInfo, 5,
                                 Format::kConsole, "   ");
  ASSERT_TRUE(b.has_value());
  b->logger.info("x");
  EXPECT_EQ(b->buffer->Events(0, 5).Latest, 1);
  EXPECT_TRUE(b->buffer->Close().has_value());
}

}  // namespace
}  // namespace halvo::logging
