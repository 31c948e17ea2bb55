/*
 * Checks the order of preference through a fake lookup, so the real environment cannot affect the
 * result.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace halvo::buildinfo {
namespace {

EnvLookup serverVersion(std::string value) {
  return [value](std::string_view name) {
    return name == "HALVO_SERVER_VERSION" ? value : std::string();
  };
}

TEST(Version, SettingWinsTrimmedElseTheBuiltInVersion) {
  EXPECT_EQ(Version(serverVersion("  2.0.0 \n")), "2.0.0");
  // Changes together with the embedded VERSION text.
  EXPECT_EQ(Version(serverVersion("")), "0.1.37");
  EXPECT_EQ(Version(serverVersion(" \t ")), "0.1.37");
}

}  // namespace
}  // namespace halvo::buildinfo
