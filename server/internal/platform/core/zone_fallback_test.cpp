// Zones on a host without a zone database: the copy built into the gateway stands in. A program
// of its own, so that the zone directory is hidden before any zone is loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/timeutil.h"
#include "platform/core/zone_testing.h"

namespace halvo::platform {
namespace {

namespace fs = std::filesystem;

const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new ScratchZoneFolder);

Time at(std::string_view rfc3339) { return Time::parseRFC3339(rfc3339).value(); }

TEST(BuiltInZones, ResolveWhenTheHostHasNone) {
  ASSERT_TRUE(fs::is_empty(ScratchZoneFolder::dir()));
  auto akl = Location::load("Pacific/Auckland");
  ASSERT_TRUE(akl.has_value()) << akl.error().message();
  EXPECT_EQ(akl->name(), "Pacific/Auckland");
  EXPECT_EQ(akl->tzName(), "Pacific/Auckland");
  // Daylight saving time ends on 2026-04-05 at 03:00 NZDT and starts on 2026-09-27 at 02:00.
  EXPECT_EQ(at("2026-04-04T13:30:00Z").in(*akl).formatRFC3339(), "2026-04-05T02:30:00+13:00");
  EXPECT_EQ(at("2026-04-04T14:30:00Z").in(*akl).formatRFC3339(), "2026-04-05T02:30:00+12:00");
  EXPECT_EQ(Time::date(2026, 9, 27, 2, 30, 0, 0, *akl).formatRFC3339(),
            "2026-09-27T03:00:00+13:00");
  // Past the transitions the files list, the closing rule goes on.
  EXPECT_EQ(Time::date(2045, 1, 15, 12, 0, 0, 0, *akl).formatRFC3339(), "2045-01-15T12:00:00+13:00");
  EXPECT_EQ(Time::date(2045, 7, 15, 12, 0, 0, 0, *akl).formatRFC3339(), "2045-07-15T12:00:00+12:00");
  // Before the first transition: local mean time, as Go has it.
  EXPECT_EQ(at("1800-01-01T00:00:00Z").in(*akl).offsetSeconds(), 11 * 3600 + 39 * 60 + 4);

  auto ny = Location::load("America/New_York");
  ASSERT_TRUE(ny.has_value()) << ny.error().message();
  EXPECT_EQ(Time::date(2050, 3, 13, 2, 30, 0, 0, *ny).formatRFC3339(), "2050-03-13T03:00:00-04:00");
  auto alias = Location::load("US/Eastern");  // an alias: the same file, stored once
  ASSERT_TRUE(alias.has_value()) << alias.error().message();
  EXPECT_EQ(at("2026-07-01T12:00:00Z").in(*alias).offsetSeconds(), -4 * 3600);

  EXPECT_EQ(Location::load("Mars/Olympus").error().message(), "unknown time zone Mars/Olympus");
  EXPECT_EQ(Location::load("posix/Pacific/Auckland").error().message(),
            "unknown time zone posix/Pacific/Auckland");
}

// A TZif file of one fixed offset and no transitions, with its closing rule.
std::string fixedZoneFile(int offsetSeconds, std::string_view rule) {
  std::string header = "TZif2" + std::string(15, '\0');
  const auto be32 = [](std::string& out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto block = [&](std::string& out) {
    out += header;
    for (std::uint32_t count : {0u, 0u, 0u, 0u, 1u, 4u}) be32(out, count);  // one type, "ABC\0"
    be32(out, static_cast<std::uint32_t>(offsetSeconds));
    out += std::string("\0\0", 2) + std::string("ABC\0", 4);
  };
  std::string file;
  block(file);
  block(file);
  return file + "\n" + std::string(rule) + "\n";
}

TEST(BuiltInZones, TheHostsCopyComesFirst) {
  fs::create_directories(ScratchZoneFolder::dir() / "Test");
  std::ofstream(ScratchZoneFolder::dir() / "Test" / "Five", std::ios::binary)
      << fixedZoneFile(5 * 3600, "<+05>-5");
  auto five = Location::load("Test/Five");
  ASSERT_TRUE(five.has_value()) << five.error().message();
  EXPECT_EQ(at("2026-01-01T00:00:00Z").in(*five).formatRFC3339(), "2026-01-01T05:00:00+05:00");
  // A file that is no zone is not one.
  std::ofstream(ScratchZoneFolder::dir() / "Test" / "Junk") << "not a zone";
  EXPECT_FALSE(Location::load("Test/Junk").has_value());
}

}  // namespace
}  // namespace halvo::platform
