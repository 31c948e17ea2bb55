#include "cmd/halvo-server/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "cmd/halvo-server/test_support.h"
#include "platform/http/client.h"

namespace halvo::entry {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kUsage =
    "Usage of halvo-server:\n"
    "  -healthcheck\n"
    "    \tprobe the local /healthz endpoint and exit\n";

FlagParse parse(std::vector<std::string_view> args) { return parseFlags(args); }

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string_view> args;
    bool healthcheck;
  };
  const Case cases[] = {
      {{}, false},
      {{"-healthcheck"}, true},
      {{"--healthcheck"}, true},
      {{"-healthcheck=true"}, true},
      {{"--healthcheck=1"}, true},
      {{"-healthcheck=T"}, true},
      {{"-healthcheck=false"}, false},
      {{"-healthcheck", "-healthcheck=FALSE"}, false},
      // Arguments after the flags are ignored, flags among them too.
      {{"serve", "-healthcheck"}, false},
      {{"-healthcheck", "extra", "-nope"}, true},
      {{"-", "-healthcheck"}, false},
      {{"--", "-healthcheck"}, false},
      {{"-healthcheck", "--", "-nope"}, true},
  };
  for (const Case& c : cases) {
    auto p = parse(c.args);
    std::string shown = c.args.empty() ? "(none)" : std::string(c.args[0]);
    EXPECT_FALSE(p.exitStatus.has_value()) << shown << ": " << p.stderrText;
    EXPECT_EQ(p.stderrText, "") << shown;
    EXPECT_EQ(p.flags.healthcheck, c.healthcheck) << shown;
  }
}

TEST(Flags, MistakesEndWithStatusTwoNamingTheProblemThenUsage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  };
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--listen=:9000"}, "flag provided but not defined: -listen"},
      {{"-healthcheck", "-verbose"}, "flag provided but not defined: -verbose"},
      {{"-healthcheck=maybe"}, "invalid boolean value \"maybe\" for -healthcheck: parse error"},
      {{"-healthcheck="}, "invalid boolean value \"\" for -healthcheck: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const Case& c : cases) {
    auto p = parse(c.args);
    EXPECT_EQ(p.exitStatus, 2) << c.message;
    EXPECT_EQ(p.stderrText, c.message + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageAndEndsWithStatusZero) {
  for (std::string_view help : {"-h", "--h", "-help", "--help", "-help=false"}) {
    auto p = parse({help});
    EXPECT_EQ(p.exitStatus, 0) << help;
    EXPECT_EQ(p.stderrText, kUsage) << help;
  }
  // An undefined flag before help still wins, as parsing stops there.
  EXPECT_EQ(parse({"-x", "-h"}).exitStatus, 2);
}

TEST(Probe, AddressAlwaysLoopback) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "127.0.0.1:8080"},
      {":8080", "127.0.0.1:8080"},
      {"0.0.0.0:9000", "127.0.0.1:9000"},
      {"[::]:8080", "127.0.0.1:8080"},
      {"gateway.lan:7000", "127.0.0.1:7000"},
      {"user:secret@host:81", "127.0.0.1:81"},
      {"localhost", "localhost"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(probeAddress(in), want) << in;
}

using Answering = testing::HealthStandIn;

config::EnvLookup envWith(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(Probe, SucceedsOnlyOnTwoHundredAtHealthz) {
  Answering ok(200);
  // The listen address of every interface is probed on loopback; no configuration is needed.
  EXPECT_TRUE(probeHealth(envWith({{"HALVO_LISTEN_ADDR", "0.0.0.0:" + ok.port()}})).has_value());

  Answering down(503);
  auto st = probeHealth(envWith({{"HALVO_LISTEN_ADDR", ":" + down.port()}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "healthz returned 503");

  Answering redirect(302);
  st = probeHealth(envWith({{"HALVO_LISTEN_ADDR", "[::]:" + redirect.port()}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "healthz returned 302");
}

TEST(Probe, NothingListeningIsTheClientsError) {
  std::string port;
  {
    Answering gone(200);
    port = gone.port();
  }
  auto st = probeHealth(envWith({{"HALVO_LISTEN_ADDR", ":" + port}}));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("Get \"http://127.0.0.1:" + port + "/healthz\": "));
  EXPECT_THAT(st.error().message(), HasSubstr("refused"));
}

}  // namespace
}  // namespace halvo::entry
