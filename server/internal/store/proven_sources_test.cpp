// The addresses that proved a token door's credential, against the real PostgreSQL: kept per
// door, the most recent first with the age of their proof, bounded with the least recently
// proven going first.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store/test_support.h"

namespace halvo::store {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class ProvenSourcesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    exec("TRUNCATE proven_sources");
  }
  // Keeps the addresses for `door`, as proven now.
  void keep(std::string_view door, std::vector<std::string> addresses, int bound) {
    auto st = store->KeepProvenSources(ctx, door, addresses, bound);
    ASSERT_TRUE(st.has_value()) << st.error().message();
  }
  // Ages every row of the door by `seconds`, so that what is kept next is more recent.
  void age(std::string_view door, int seconds) {
    exec(
        "UPDATE proven_sources SET proven_at = proven_at - make_interval(secs => $2) "
        "WHERE door = $1",
        {std::string(door), seconds});
  }
  std::vector<ProvenSource> sources(std::string_view door, int limit = 100) {
    auto r = store->ProvenSources(ctx, door, limit);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<ProvenSource>{};
  }
  std::vector<std::string> read(std::string_view door, int limit = 100) {
    std::vector<std::string> out;
    for (const ProvenSource& s : sources(door, limit)) out.push_back(s.Address);
    return out;
  }
};

TEST_F(ProvenSourcesTest, EachDoorKeepsItsMostRecentTheOldestGoingFirst) {
  keep("admin", {"192.0.2.10"}, 3);
  age("admin", 30);
  keep("admin", {"2001:db8:1:2::/64", "198.51.100.5"}, 3);
  age("admin", 30);
  // Proved again: the most recent now. Another door's bound is its own.
  keep("admin", {"192.0.2.10"}, 3);
  keep("webhook", {"203.0.113.9"}, 3);
  EXPECT_THAT(read("admin"), ElementsAre("192.0.2.10", "198.51.100.5", "2001:db8:1:2::/64"));
  age("admin", 30);
  // A fourth pushes out the least recently proven, and only it.
  keep("admin", {"203.0.113.77"}, 3);
  EXPECT_THAT(read("admin"), ElementsAre("203.0.113.77", "192.0.2.10", "198.51.100.5"));
  EXPECT_THAT(read("admin", 1), ElementsAre("203.0.113.77"));
  EXPECT_THAT(read("webhook"), ElementsAre("203.0.113.9"));
  EXPECT_THAT(read("release"), IsEmpty());
}

TEST_F(ProvenSourcesTest, ABatchPastTheBoundKeepsItsLastAndNamesEachOnce) {
  keep("release", {"192.0.2.1"}, 2);
  age("release", 30);
  keep("release", {"192.0.2.2", "192.0.2.3", "192.0.2.4", "192.0.2.3"}, 2);
  EXPECT_THAT(read("release"), ElementsAre("192.0.2.3", "192.0.2.4"));
  keep("release", {}, 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM proven_sources"), 2);
}

TEST_F(ProvenSourcesTest, EachAddressComesWithTheAgeOfItsLastProofByTheDatabasesClock) {
  using namespace std::chrono_literals;
  keep("webhook", {"192.0.2.10", "198.51.100.5"}, 8);
  age("webhook", 90);
  keep("webhook", {"203.0.113.9"}, 8);
  age("webhook", 10);
  // Proved again: its age starts over.
  keep("webhook", {"198.51.100.5"}, 8);
  const auto got = sources("webhook");
  ASSERT_EQ(got.size(), 3u);
  // The statements above take far less than a minute, however busy the machine.
  const std::pair<std::string, platform::Duration> want[] = {
      {"198.51.100.5", 0s}, {"203.0.113.9", 10s}, {"192.0.2.10", 100s}};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].Address, want[i].first) << i;
    EXPECT_GE(got[i].Age, want[i].second) << got[i].Address;
    EXPECT_LT(got[i].Age, want[i].second + 60s) << got[i].Address;
  }
}

}  // namespace
}  // namespace halvo::store
