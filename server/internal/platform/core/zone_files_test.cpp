// Zone files are outside input: crafted files in the host's zone folder are refused within time
// and memory bounds, and a real zone's broken host file gives way to the built-in copy. A
// program of its own, so that the zone folder is a scratch one before any zone is loaded.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/core/timeutil.h"
#include "platform/core/zone_testing.h"

namespace halvo::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Initialising this constant registers the environment before main runs, so its SetUp points TZDIR
// at the scratch folder before the first test body. GoogleTest takes ownership of the object,
// hence the bare new.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ScratchZoneFolder);

// Replaces what a file held before and creates the folders above it. The bytes go out by length,
// not up to a NUL, which matters because TZif data is full of zero bytes.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Big-endian, as TZif stores its numbers: 43200 is 0xA8C0 and becomes the bytes 00 00 A8 C0.
std::string be32(std::uint32_t v) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  return out;
}
// High word first. Negative times come in already cast to unsigned, so their two's complement bits
// are kept.
std::string be64(std::uint64_t v) {
  return be32(static_cast<std::uint32_t>(v >> 32)) + be32(static_cast<std::uint32_t>(v));
}

// The header's six counts, in the order header() writes them. The defaults describe the body that
// oneType() makes: one type and the four bytes of "ABC" with its NUL.
struct Counts {
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 1, chars = 4;
};
// Always 44 bytes: 4 of magic, 1 of version, 15 unused and six counts of 4. Nothing ties the
// counts to the body that follows, which lets a case claim more data than it has.
std::string header(char version, const Counts& c) {
  return "TZif" + std::string(1, version) + std::string(15, '\0') + be32(c.isut) + be32(c.isstd) +
         be32(c.leap) + be32(c.time) + be32(c.type) + be32(c.chars);
}
// One type of `offset` seconds and the abbreviation "ABC".
std::string oneType(std::int32_t offset) {
  // Ten bytes: the offset, a zero daylight flag, a zero abbreviation index and the abbreviation.
  // The explicit lengths keep the NULs, which a plain literal would lose.
  return be32(static_cast<std::uint32_t>(offset)) + std::string("\0\0", 2) +
         std::string("ABC\0", 4);
}
// A version 2 file of one offset: the 32-bit block, the 64-bit block, then `footer` as it is.
std::string v2File(std::int32_t offset, std::string_view footer) {
  // Each header and body pair takes 54 bytes, so the footer starts at byte 108. A well-formed
  // footer is a rule between two newlines, and the newlines are the caller's to supply.
  return header('2', {}) + oneType(offset) + header('2', {}) + oneType(offset) +
         std::string(footer);
}
// A version 2 file with two transitions at `first` and `second` to types 0 and `secondType`.
std::string v2Transitions(std::int64_t first, std::int64_t second, std::uint8_t secondType,
                          std::int32_t offset) {
  // The 32-bit block stays free of transitions, so whatever is wrong lies in the 64-bit block.
  // There the times come first, then one type index per time, then the types. With a single type
  // listed, 0 is the one valid index.
  const Counts c{.time = 2, .type = 1, .chars = 4};
  return header('2', {}) + oneType(3600) + header('2', c) +
         be64(static_cast<std::uint64_t>(first)) + be64(static_cast<std::uint64_t>(second)) +
         std::string(1, '\0') + std::string(1, static_cast<char>(secondType)) + oneType(offset) +
         "\n<+01>-1\n";
}

// Reads from the fixed system path, since TZDIR names the scratch folder here. A file that cannot
// be opened yields an empty string, not an error.
std::string hostFile(std::string_view name) {
  std::ifstream in(fs::path("/usr/share/zoneinfo") / name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Runs `work` in a child process whose address space may grow by at most `memory` and which
// must end within `limit`; returns what it wrote, or why it did not end well.
struct Outcome {
  bool ended = false;  // exited with status 0 within the limit
  std::string output;
  std::string trouble;
};
// The child is a fork, so it sees the caller's captured variables as they are, while zones it
// loads and environment variables it sets vanish with it. Its result comes back through a pipe.
// The parent reads until end of file or the deadline, then reaps the child and turns its status
// into `trouble`.
Outcome bounded(const std::function<std::string()>& work, std::size_t memory,
                std::chrono::seconds limit) {
  int fds[2];
  if (::pipe(fds) != 0) return {false, "", "pipe"};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The first number in statm is the total size of the address space, in pages.
    long pages = 0;
    std::ifstream("/proc/self/statm") >> pages;
    // The cap is counted from the present size because a fork starts with all its parent has
    // mapped, and sanitizers reserve huge ranges. A fixed cap could already be exceeded before the
    // work begins.
    const rlim_t now = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit cap{now + memory, now + memory};
    ::setrlimit(RLIMIT_AS, &cap);
    const std::string out = work();
    // A pipe may take only part of the data at a time, so the rest is offered again. Status 3
    // tells a failed write apart from a failure in the work itself.
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
      // _exit skips the exit handlers and buffered output inherited from the test program, which
      // would otherwise run or appear twice.
      if (n <= 0) ::_exit(3);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome o;
  // Fixed once, so a child that keeps sending output cannot push the deadline back.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    // Less than a millisecond left is cut down to 0 and counts as expired.
    if (left <= 0ms) {
      ::kill(pid, SIGKILL);
      o.trouble = "still running after " + std::to_string(limit.count()) + " s";
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Covers a timeout and an interrupted wait alike: the next round works out the time left and
    // decides.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    // Zero is end of file, reached once the child has gone, as the parent closed its own writing
    // end before the loop. Without that close the read would never see the end.
    if (n <= 0) break;
    o.output.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // After a timeout the status would only report the SIGKILL sent above, so the earlier message is
  // kept.
  if (o.trouble.empty()) {
    if (WIFSIGNALED(status)) {
      o.trouble = "ended by signal " + std::to_string(WTERMSIG(status));
    } else if (WEXITSTATUS(status) != 0) {
      o.trouble = "exit status " + std::to_string(WEXITSTATUS(status));
    }
  }
  o.ended = o.trouble.empty();
  return o;
}

// "<name>\t<the load's error, or "ok">\n" per name.
std::string loadAll(const std::vector<std::string>& names) {
  // A failed load becomes a line of text like a good one, so one refused file does not stop the
  // names after it.
  std::string out;
  for (const auto& name : names) {
    auto loc = Location::load(name);
    out += name + "\t" + (loc ? std::string("ok") : loc.error().message()) + "\n";
  }
  return out;
}
// Splits at the first tab. A line without one is kept whole as a key with an empty value, and for
// a repeated name the last line wins.
std::map<std::string, std::string> parseLines(const std::string& text) {
  std::map<std::string, std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const auto tab = line.find('\t');
    out[line.substr(0, tab)] = tab == std::string::npos ? "" : line.substr(tab + 1);
  }
  return out;
}

// 512 MiB. The 2^31 - 1 transitions claimed in HugeTimes would take about 10 GiB at 5 bytes each
// (a 4-byte time and a 1-byte index), so allocating by the header's count runs into the cap.
constexpr std::size_t kMemory = 512u << 20;  // far beyond what reading a zone needs
constexpr auto kLimit = 60s;                 // a busy machine under the sanitizers

// The files are made in the test program but loaded in a bounded child, so a load that hangs or
// eats memory shows up as a failure here instead of stopping the whole program.
TEST(ZoneFiles, CraftedFilesAreRefusedWithinBounds) {
  const fs::path dir = ScratchZoneFolder::dir() / "Test";
  // Both newlines belong to the footer's framing. RuleWithoutEnd drops the last one, and
  // JunkAfterRule adds bytes behind it.
  const std::string rule = "\nNZST-12NZDT,M9.5.0,M4.1.0/3\n";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string problem;  // after "unknown time zone Test/<name>: <path> "
  };
  // The exact message matters as well as the bounds. HeaderOnly claims 98,000,000 transitions, 490
  // MB at 5 bytes each, which would fit under the memory cap, so only the message shows that the
  // counts were checked.
  const Case cases[] = {
      // 54 bytes claiming 2^31 - 1 transitions.
      {"HugeTimes",
       [](const fs::path& p) {
         write(p, header('\0', {.time = 0x7fffffff}) + std::string(10, 'x'));
       },
       "is not a zone file: the counts in its header exceed its bytes"},
      // 44 bytes, the header alone.
      {"HeaderOnly", [](const fs::path& p) { write(p, header('\0', {.time = 98'000'000})); },
       "is not a zone file: the counts in its header exceed its bytes"},
      {"HugeTypes", [](const fs::path& p) { write(p, header('\0', {.type = 0xffffffff})); },
       "is not a zone file: the counts in its header exceed its bytes"},
      {"HugeLeaps",
       [](const fs::path& p) { write(p, header('\0', {.leap = 0x40000000}) + oneType(0)); },
       "is not a zone file: the counts in its header exceed its bytes"},
      {"HugeSecondBlock",
       [](const fs::path& p) {
         // The first block is sound, so the refusal has to come from checking the second header
         // too.
         write(p, header('2', {}) + oneType(0) + header('2', {.time = 0xffffffff}) + oneType(0));
       },
       "is not a zone file: the counts in its header exceed its bytes"},
      {"NoTypes", [](const fs::path& p) { write(p, header('\0', {.type = 0, .chars = 0})); },
       "is not a zone file: no offsets, or more than 255"},
      {"Empty", [](const fs::path& p) { write(p, ""); }, "is not a zone file: no TZif header"},
      {"CutHeader", [](const fs::path& p) { write(p, header('2', {}).substr(0, 30)); },
       "is not a zone file: cut short in its header"},
      {"CutRule", [](const fs::path& p) { write(p, v2File(43200, "\nNZST-12NZDT,M9.5.0,M4.1\n")); },
       "is not a zone file: its closing rule does not parse: \"NZST-12NZDT,M9.5.0,M4.1\""},
      {"RuleWithoutEnd",
       [&](const fs::path& p) { write(p, v2File(43200, rule.substr(0, rule.size() - 1))); },
       "is not a zone file: its closing rule is cut short"},
      {"JunkAfterRule", [&](const fs::path& p) { write(p, v2File(43200, rule + "junk")); },
       "is not a zone file: bytes after its closing rule"},
      {"JunkInRule",
       [](const fs::path& p) { write(p, v2File(43200, "\nNZST-12NZDT,M9.5.0,M4.1.0/3x\n")); },
       "is not a zone file: its closing rule does not parse: \"NZST-12NZDT,M9.5.0,M4.1.0/3x\""},
      {"StdThenComma",
       [](const fs::path& p) { write(p, v2File(18000, "\n<+05>-5,M3.2.0,M11.1.0\n")); },
       "is not a zone file: its closing rule does not parse: \"<+05>-5,M3.2.0,M11.1.0\""},
      {"NoRule", [](const fs::path& p) { write(p, v2File(43200, "")); },
       "is not a zone file: no closing rule"},
      {"RuleOffsetBeyondADay", [](const fs::path& p) { write(p, v2File(0, "\n<+100>-100\n")); },
       "is not a zone file: its closing rule does not parse: \"<+100>-100\""},
      {"OffsetBeyondADay", [](const fs::path& p) { write(p, v2File(100'000, "\n\n")); },
       "is not a zone file: an offset beyond a day"},
      {"OutOfOrder", [](const fs::path& p) { write(p, v2Transitions(2000, 1000, 0, 3600)); },
       "is not a zone file: its transitions are out of order"},
      {"UnlistedType", [](const fs::path& p) { write(p, v2Transitions(1000, 2000, 7, 3600)); },
       "is not a zone file: a transition to an offset it does not list"},
      {"V1Trailing", [](const fs::path& p) { write(p, header('\0', {}) + oneType(0) + "x"); },
       "is not a zone file: bytes after its data"},
      {"TooLarge",
       [](const fs::path& p) { write(p, v2File(0, "\n\n") + std::string(70'000, '\0')); },
       "is larger than 65536 bytes"},
      {"Fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "is not a regular file"},
      {"Zero", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"Folder", [](const fs::path& p) { fs::create_directories(p / "Inner"); }, "is a folder"},
      // Well formed, with one leap second in each block, as the "right/" zones are.
      {"Leaps",
       [](const fs::path& p) {
         // A leap record is a time and a 4-byte count: 8 bytes in the 32-bit block and 12 in the
         // 64-bit one. The counts agree with the data, which leaves the leap seconds as the sole
         // ground for refusal.
         write(p, header('2', {.leap = 1}) + oneType(0) + be32(78796800) + be32(1) +
                      header('2', {.leap = 1}) + oneType(0) + be64(78796800) + be32(1) + "\n\n");
       },
       "counts leap seconds (PostgreSQL takes no such zone)"},
      {"Loop", [](const fs::path& p) { fs::create_symlink(p, p); }, ""},  // said by open
  };
  // Needed before the loop, because mkfifo and create_symlink do not create parent folders as
  // write() does.
  fs::create_directories(dir);
  std::vector<std::string> names;
  for (const Case& c : cases) {
    c.make(dir / c.name);
    names.push_back("Test/" + c.name);
  }
  // A well-formed file among them still loads.
  write(dir / "Fine", v2File(19800, "\n<+0530>-5:30\n"));
  names.push_back("Test/Fine");

  // One child loads the whole list, so the time and memory bounds hold for all the files together.
  const Outcome o = bounded([&] { return loadAll(names); }, kMemory, kLimit);
  ASSERT_TRUE(o.ended) << o.trouble << "\n" << o.output;
  const auto got = parseLines(o.output);
  for (const Case& c : cases) {
    const std::string name = "Test/" + c.name;
    const std::string path = (dir / c.name).string();
    const std::string want =
        c.problem.empty()
            ? "unknown time zone " + name + ": open " + path + ": too many levels of symbolic links"
            : "unknown time zone " + name + ": " + path + " " + c.problem;
    // A name with no line in the output is reported as "(not loaded)"; calling at() on it directly
    // would throw.
    EXPECT_EQ(got.count(name) ? got.at(name) : "(not loaded)", want) << c.name;
  }
  EXPECT_EQ(got.count("Test/Fine") ? got.at("Test/Fine") : "", "ok");
}

TEST(ZoneFiles, EveryCutOfARealFileAndJunkAfterItAreRefused) {
  const std::string real = hostFile("Pacific/Auckland");
  // Also catches a missing host file: hostFile() would return an empty string and the loop below
  // would have nothing to cut.
  ASSERT_GT(real.size(), 1000u);
  const fs::path dir = ScratchZoneFolder::dir() / "Cut";
  std::vector<std::string> names;
  // Runs from the empty file up to one that lacks only its last byte.
  for (std::size_t n = 0; n < real.size(); ++n) {
    write(dir / std::to_string(n), real.substr(0, n));
    names.push_back("Cut/" + std::to_string(n));
  }
  write(dir / "junk", real + "x");
  write(dir / "whole", real);
  names.push_back("Cut/junk");
  names.push_back("Cut/whole");

  const Outcome o = bounded([&] { return loadAll(names); }, kMemory, kLimit);
  ASSERT_TRUE(o.ended) << o.trouble;
  const auto got = parseLines(o.output);
  // The names are all different, so equal sizes mean each file gave a result. The loop below walks
  // the results and would not notice a missing one.
  ASSERT_EQ(got.size(), names.size());
  for (const auto& [name, result] : got) {
    if (name == "Cut/whole") {
      EXPECT_EQ(result, "ok");
    } else {
      // Only the start is compared, since the reason given depends on where the cut falls.
      EXPECT_TRUE(result.starts_with("unknown time zone " + name + ": ")) << name << ": " << result;
    }
  }
}

// Each zone gets a different kind of broken host file. The load must still succeed with the right
// summer offset and must also keep the reason why the host's file was turned down.
TEST(ZoneFiles, ABrokenHostFileGivesWayToTheBuiltInCopy) {
  const fs::path dir = ScratchZoneFolder::dir();
  write(dir / "Europe" / "Paris", header('\0', {.time = 0x7fffffff}) + std::string(10, 'x'));
  write(dir / "Pacific" / "Auckland", v2File(43200, "\nNZST-12NZDT,M9.5.0,M4.1\n"));
  fs::create_directories(dir / "America");
  fs::create_symlink("/dev/zero", dir / "America" / "New_York");
  fs::create_directories(dir / "Asia");
  // Nobody ever writes to this FIFO, so a plain blocking open for reading would wait until the
  // time limit.
  ASSERT_EQ(::mkfifo((dir / "Asia" / "Tokyo").c_str(), 0600), 0);
  fs::create_directories(dir / "Europe" / "Berlin");
  // The "right/" file of a zone in the plain zone's place.
  write(dir / "Europe" / "Madrid", hostFile("right/Europe/Madrid"));

  struct Case {
    std::string name, problem, summer;  // summer: 1 July 2026 at noon UTC, shown in the zone
  };
  const Case cases[] = {
      {"Europe/Paris", "is not a zone file: the counts in its header exceed its bytes",
       "2026-07-01T14:00:00+02:00"},
      {"Pacific/Auckland",
       "is not a zone file: its closing rule does not parse: \"NZST-12NZDT,M9.5.0,M4.1\"",
       "2026-07-02T00:00:00+12:00"},
      {"America/New_York", "is not a regular file", "2026-07-01T08:00:00-04:00"},
      {"Asia/Tokyo", "is not a regular file", "2026-07-01T21:00:00+09:00"},
      {"Europe/Berlin", "is a folder", "2026-07-01T14:00:00+02:00"},
      {"Europe/Madrid", "counts leap seconds (PostgreSQL takes no such zone)",
       "2026-07-01T14:00:00+02:00"},
  };
  const Outcome o = bounded(
      [&] {
        std::string out;
        // At noon UTC, +02:00 shows 14:00 the same day, while Auckland's +12:00 shows midnight on
        // 2 July.
        const Time noon = Time::parseRFC3339("2026-07-01T12:00:00Z").value();
        for (const Case& c : cases) {
          auto loc = Location::load(c.name);
          if (!loc) {
            out += c.name + "\t" + loc.error().message() + "\n";
            continue;
          }
          // "(none)" would mean that the host's file was accepted. The bar keeps the reason and
          // the time apart in a single value.
          out += c.name + "\t" + loc->hostFileProblem().value_or("(none)") + "|" +
                 noon.in(*loc).formatRFC3339() + "\n";
        }
        return out;
      },
      kMemory, kLimit);
  ASSERT_TRUE(o.ended) << o.trouble << "\n" << o.output;
  const auto got = parseLines(o.output);
  for (const Case& c : cases) {
    const std::string want = (dir / c.name).string() + " " + c.problem + "|" + c.summer;
    EXPECT_EQ(got.count(c.name) ? got.at(c.name) : "(not loaded)", want) << c.name;
  }
}

// The host's zone as TZ names it, and what is said when TZ names none the gateway can use
// (local times are then UTC). Each in a process of its own: the host's zone is read once.
TEST(ZoneFiles, TheHostsZoneAndWhyATZCannotBeUsed) {
  // This file is reached by its path and has no zone name, so tzName() is expected to give its
  // closing rule, <+0530>-5:30.
  const fs::path own = ScratchZoneFolder::dir() / "own-zone";
  write(own, v2File(19800, "\n<+0530>-5:30\n"));
  struct Case {
    std::string tz;
    std::string want;  // tzName() | from | problem
  };
  // An unusable TZ still reports "TZ" as its source, with UTC as the zone and the reason last. A
  // path inside the system's zone folder is shown by its zone name.
  const Case cases[] = {
      {"", "UTC|TZ|"},
      {"UTC", "UTC|TZ|"},
      {":Asia/Kolkata", "Asia/Kolkata|TZ|"},
      {"/usr/share/zoneinfo/Asia/Kolkata", "Asia/Kolkata|TZ|"},
      {own.string(), "<+0530>-5:30|TZ|"},
      {"America/Indiana",
       "UTC|TZ|unknown time zone America/Indiana: /usr/share/zoneinfo/America/Indiana is a folder"},
      {"Asia/Kolkata ", "UTC|TZ|time: invalid location name \"Asia/Kolkata \""},
      {"NZST-12NZDT,M9.5.0,M4.1.0/3",
       "UTC|TZ|time: invalid location name \"NZST-12NZDT,M9.5.0,M4.1.0/3\""},
      {"/nonexistent/zone", "UTC|TZ|open /nonexistent/zone: no such file or directory"},
      {"/etc/passwd", "UTC|TZ|/etc/passwd is not a zone file: no TZif header"},
      {"/dev/zero", "UTC|TZ|/dev/zero is not a regular file"},
  };
  for (const Case& c : cases) {
    const Outcome o = bounded(
        [&] {
          ::setenv("TZDIR", "/usr/share/zoneinfo", 1);
          ::setenv("TZ", c.tz.c_str(), 1);
          // TZDIR and TZ have to be set before this first use, because the result is kept for the
          // life of the process. Setting them in the child leaves the test program's scratch TZDIR
          // alone.
          const Location::LocalOrigin& origin = Location::localOrigin();
          return Location::local().tzName() + "|" + origin.from + "|" + origin.problem;
        },
        kMemory, kLimit);
    ASSERT_TRUE(o.ended) << c.tz << ": " << o.trouble;
    EXPECT_EQ(o.output, c.want) << c.tz;
  }
}

// Once the host's zone is read, the C library is handed UTC: whatever TZ named (a FIFO, which
// the C library would open and wait on for ever; a zone the gateway reads itself), its own zone
// code answers at once, in UTC, while local() is the zone TZ named.
TEST(ZoneFiles, TheCLibraryIsHandedUTCOnceTheHostZoneIsRead) {
  const fs::path fifo = ScratchZoneFolder::dir() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string tz, local;
  };
  // The second member holds two fields of the output, tzName() and the problem, which is empty for
  // a zone that loads.
  const Case cases[] = {
      {fifo.string(), "UTC|" + fifo.string() + " is not a regular file"},
      {":Asia/Kolkata", "Asia/Kolkata|"},
  };
  for (const Case& c : cases) {
    const Outcome o = bounded(
        [&] {
          ::setenv("TZDIR", "/usr/share/zoneinfo", 1);
          ::setenv("TZ", c.tz.c_str(), 1);
          // Has to follow the setenv calls, as it reads the zone from TZ before putting UTC there.
          Location::pinCLibraryToUTC();
          const time_t noon = 1782907200;  // 2026-07-01T12:00:00Z
          tm local{}, utc{};
          ::localtime_r(&noon, &local);
          ::gmtime_r(&noon, &utc);
          // mktime rewrites the structure it is given, so it works on a copy and `local` keeps the
          // hour that is printed.
          tm back = local;
          const time_t made = ::mktime(&back);
          // Under Asia/Kolkata the local hour would be 17, not 12. The hour is needed besides the
          // difference, because a round trip through any one fixed offset also gives 0.
          return Location::local().tzName() + "|" + Location::localOrigin().problem + "|" +
                 std::getenv("TZ") + "|" + std::to_string(local.tm_hour) + "|" +
                 std::to_string(utc.tm_hour) + "|" + std::to_string(made - noon);
        },
        kMemory, kLimit);
    ASSERT_TRUE(o.ended) << c.tz << ": " << o.trouble;
    EXPECT_EQ(o.output, c.local + "|UTC0|12|12|0") << c.tz;
  }
}

}  // namespace
}  // namespace halvo::platform
