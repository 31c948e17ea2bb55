#include "cmd/halvo-server/entry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>
#include <vector>

#include "cmd/halvo-server/test_support.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "testing/log_capture.h"

namespace halvo::entry {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const std::string kUsage =
    "Usage of halvo-server:\n"
    "  -check\n"
    "    \tcheck the settings and the listen address, and exit\n"
    "  -healthcheck\n"
    "    \tprobe the local /healthz endpoint and exit\n";

FlagParse parse(std::vector<std::string_view> args) { return parseFlags(args); }

TEST(Flags, AcceptedForms) {
  struct Case {
    std::vector<std::string_view> args;
    bool healthcheck;
    bool check = false;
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
      {{"-check"}, false, true},
      {{"--check=true", "-check=0"}, false, false},
      {{"-check", "serve", "-healthcheck"}, false, true},
  };
  for (const Case& c : cases) {
    auto p = parse(c.args);
    std::string shown = c.args.empty() ? "(none)" : std::string(c.args[0]);
    EXPECT_FALSE(p.exitStatus.has_value()) << shown << ": " << p.stderrText;
    EXPECT_EQ(p.stderrText, "") << shown;
    EXPECT_EQ(p.flags.healthcheck, c.healthcheck) << shown;
    EXPECT_EQ(p.flags.check, c.check) << shown;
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
      {{"-check=soon"}, "invalid boolean value \"soon\" for -check: parse error"},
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

using Vars = std::map<std::string, std::string, std::less<>>;

config::EnvLookup envWith(Vars vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

// The stand-ins answer from threads of the test's own, which a busy machine may leave waiting
// past the probe's 3 s: what is checked here is what the probe makes of an answer.
constexpr std::chrono::milliseconds kStandInLimit = std::chrono::seconds(60);

TEST(Probe, SucceedsOnlyOnTwoHundredAtHealthz) {
  Answering ok(200);
  // The listen address of every interface is probed on loopback; no configuration is needed.
  EXPECT_TRUE(probeHealth(envWith({{"HALVO_LISTEN_ADDR", "0.0.0.0:" + ok.port()}}), kStandInLimit)
                  .has_value());

  Answering down(503);
  auto st = probeHealth(envWith({{"HALVO_LISTEN_ADDR", ":" + down.port()}}), kStandInLimit);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "healthz returned 503");

  Answering redirect(302);
  st = probeHealth(envWith({{"HALVO_LISTEN_ADDR", "[::]:" + redirect.port()}}), kStandInLimit);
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

// The settings a start needs, listening on a port of the machine's choosing and keeping its
// history in `dir`.
Vars settingsIn(const std::filesystem::path& dir) {
  return {{"HALVO_LISTEN_ADDR", "127.0.0.1:0"},
          {"HALVO_EMBY_URL", "http://emby:8096"},
          {"HALVO_DATABASE_URL", "postgres://halvo:Sekr3t@127.0.0.1:1/halvo"},
          {"HALVO_SECRETS_KEY", "k"},
          {"HALVO_LOG_HISTORY_PATH", (dir / "logs" / "events.jsonl").string()}};
}

Vars with(Vars vars, std::initializer_list<std::pair<const std::string, std::string>> more) {
  for (const auto& [k, v] : more) vars[k] = v;
  return vars;
}

// A value the logging variables' rules cannot read is named with the default it gets; the
// defaults' own names, other spellings the rules know and blank values are not.
TEST(Check, UnreadableLoggingValuesAreNamed) {
  EXPECT_THAT(unreadableLogSettings(envWith({{"HALVO_LOG_LEVEL", " info "},
                                             {"HALVO_LOG_FORMAT", "Console"},
                                             {"HALVO_LOG_BUFFER_CAPACITY", "0"}})),
              ::testing::IsEmpty());
  EXPECT_THAT(unreadableLogSettings(envWith({{"HALVO_LOG_LEVEL", "warning"},
                                             {"HALVO_LOG_FORMAT", "logfmt"},
                                             {"HALVO_LOG_BUFFER_CAPACITY", " "}})),
              ::testing::IsEmpty());
  EXPECT_THAT(
      unreadableLogSettings(envWith({{"HALVO_LOG_LEVEL", "verbose"},
                                     {"HALVO_LOG_FORMAT", "jsno"},
                                     {"HALVO_LOG_BUFFER_CAPACITY", "-1"}})),
      ::testing::ElementsAre(config::UnreadableSetting{"HALVO_LOG_LEVEL", "verbose", "INFO"},
                             config::UnreadableSetting{"HALVO_LOG_FORMAT", "jsno", "console"},
                             config::UnreadableSetting{"HALVO_LOG_BUFFER_CAPACITY", "-1", "5000"}));
}

// The check as main runs it: the variables' values and their names.
platform::Status check(const Vars& vars, const logging::Logger& log) {
  std::vector<std::string> names;
  for (const auto& [name, value] : vars) names.push_back(name);
  return checkSettings(envWith(vars), log, names);
}

// Settings a start could use pass, with one line for each value that could not be read, each
// name that is no setting and each value moved to its bound, and nothing made on disk; each
// mistake a start would meet later, or only after its database had been waited for, is the
// check's first problem, in the words the start would end with and naming the setting.
TEST(Check, SaysTheFirstProblemOfTheSettings) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("halvo-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "folder");
  std::ofstream(dir / "plain-file") << "x";
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  {
    halvo::testing::LogCapture log;
    auto st = check(with(settingsIn(dir), {{"HALVO_HOME_TTL", "banana"},
                                           {"HALVO_LOG_LEVEL", "loud"},
                                           {"HALVO_HOME_TLL", "2m"},
                                           {"HALVO_ANALYTICS_RETENTION", "24h"},
                                           {"HALVO_BUILD_JOBS", "3"},
                                           {"HALVO_TEST_DATABASE_URL", "postgres://x"}}),
                    log.logger());
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_THAT(
        log.lines(),
        ::testing::ElementsAre(
            AllOf(StartsWith("WARN  setting not read, default used"),
                  HasSubstr("setting=HALVO_LOG_LEVEL"), HasSubstr("value=loud"),
                  HasSubstr("default=INFO")),
            AllOf(StartsWith("WARN  setting not read, default used"),
                  HasSubstr("setting=HALVO_HOME_TTL"), HasSubstr("value=banana"),
                  HasSubstr("default=1m0s")),
            AllOf(StartsWith("WARN  setting not known, ignored"),
                  HasSubstr("setting=HALVO_HOME_TLL"), HasSubstr("meant=HALVO_HOME_TTL")),
            AllOf(StartsWith("INFO  setting adjusted"),
                  HasSubstr("setting=HALVO_ANALYTICS_RETENTION"), HasSubstr("value=24h"),
                  HasSubstr("used=720h0m0s")),
            AllOf(StartsWith("INFO  time zone"), HasSubstr("zone=Pacific/Auckland from=default"))));
    EXPECT_FALSE(std::filesystem::exists(dir / "logs"));
  }

  platform::http::Server holder({.addr = "127.0.0.1:0"},
                                [](platform::http::ResponseWriter&, platform::http::Request&) {});
  ASSERT_TRUE(holder.listen().has_value());
  const std::string db = "postgres://halvo:Sekr3t@127.0.0.1";
  const std::string masked = "postgres://halvo:xxxxx@127.0.0.1";
  struct Case {
    Vars vars;
    std::string error;    // the whole text
    std::string setting;  // named beside it, when the text does not
  };
  const Case cases[] = {
      {with(settingsIn(dir), {{"HALVO_EMBY_URL", ""}}), "HALVO_EMBY_URL is required", ""},
      {with(settingsIn(dir), {{"HALVO_EMBY_URL", "192.168.1.20:8096"}}),
       "HALVO_EMBY_URL must be an http:// or https:// URL", ""},
      {with(settingsIn(dir), {{"HALVO_SONARR_URL", "http://sonarr"}}),
       "HALVO_SONARR_URL and HALVO_SONARR_API_KEY must be set together", ""},
      {with(settingsIn(dir), {{"HALVO_TIMEZONE", "right/UTC"}}),
       "HALVO_TIMEZONE: unknown time zone right/UTC: /usr/share/zoneinfo/right/UTC counts leap "
       "seconds (PostgreSQL takes no such zone)",
       ""},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", "mysql://halvo:Sekr3t@db/halvo"}}),
       "HALVO_DATABASE_URL must be a postgres:// or postgresql:// URL (not mysql://)", ""},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", db + "/halvo?pool_max_conns=lots"}}),
       "store: connect: cannot parse `" + masked +
           "/halvo?pool_max_conns=lots`: cannot parse pool_max_conns: invalid syntax \"lots\"",
       "HALVO_DATABASE_URL"},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", db + ":abc/halvo"}}),
       "store: connect: cannot parse `" + masked +
           ":abc/halvo`: invalid integer value \"abc\" for connection option \"port\"",
       "HALVO_DATABASE_URL"},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", db + ":99999/halvo"}}),
       "store: connect: cannot parse `" + masked + ":99999/halvo`: invalid port number: \"99999\"",
       "HALVO_DATABASE_URL"},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", db + "/halvo?sslmode=bogus"}}),
       "store: connect: cannot parse `" + masked +
           "/halvo?sslmode=bogus`: invalid sslmode value: \"bogus\"",
       "HALVO_DATABASE_URL"},
      {with(settingsIn(dir), {{"HALVO_REDIS_URL", "memcached://cache:11211"}}),
       "cache: parse url: redis: invalid URL scheme: memcached", "HALVO_REDIS_URL"},
      {with(settingsIn(dir), {{"HALVO_REDIS_URL", "10.0.0.5:6379"}}),
       "cache: parse url: redis: invalid URL: no redis://, rediss:// or unix:// in front of it",
       "HALVO_REDIS_URL"},
      {with(settingsIn(dir),
            {{"HALVO_LOG_HISTORY_PATH", (dir / "plain-file/logs/events.jsonl").string()}}),
       "open persistent log history: mkdir " + (dir / "plain-file").string() + ": not a directory",
       "HALVO_LOG_HISTORY_PATH"},
      {with(settingsIn(dir), {{"HALVO_LOG_HISTORY_PATH", (dir / "folder").string()}}),
       "open persistent log history: open " + (dir / "folder").string() + ": is a directory",
       "HALVO_LOG_HISTORY_PATH"},
      {with(settingsIn(dir), {{"HALVO_LOG_HISTORY_PATH", (dir / "fifo").string()}}),
       "open persistent log history: open " + (dir / "fifo").string() + ": is a named pipe",
       "HALVO_LOG_HISTORY_PATH"},
      {with(settingsIn(dir), {{"HALVO_EMBY_URL", "http://emby:8096 "}}),
       "HALVO_EMBY_URL must be an http:// or https:// URL (white space after it)", ""},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", db + "/halvo?bogus=1"}}),
       "store: connect: cannot parse `" + masked +
           "/halvo?bogus=1`: invalid URI query parameter: \"bogus\"",
       "HALVO_DATABASE_URL"},
      {with(settingsIn(dir), {{"HALVO_DATABASE_URL", db + "/halvo "}}),
       "HALVO_DATABASE_URL must be a postgres:// or postgresql:// URL (white space after it)", ""},
      // libpq sends PGTZ on its own, beside the address.
      {with(settingsIn(dir), {{"PGTZ", "Bogus/Zone"}}), "PGTZ: unknown time zone Bogus/Zone",
       "PGTZ"},
      {with(settingsIn(dir), {{"PGTZ", "right/UTC"}}),
       "PGTZ: unknown time zone right/UTC: /usr/share/zoneinfo/right/UTC counts leap seconds "
       "(PostgreSQL takes no such zone)",
       "PGTZ"},
      {with(settingsIn(dir), {{"PGTZ", ""}}), "PGTZ: empty", "PGTZ"},
      {with(settingsIn(dir), {{"HALVO_REDIS_URL", "redis://127.0.0.1:abc/0"}}),
       "cache: parse url: redis: invalid port: \"abc\"", "HALVO_REDIS_URL"},
      {with(settingsIn(dir), {{"HALVO_REDIS_URL", "redis://127.0.0.1:6379/first"}}),
       "cache: parse url: redis: invalid database number: \"first\"", "HALVO_REDIS_URL"},
      {with(settingsIn(dir), {{"HALVO_LOG_HISTORY_PATH", "/dev/zero"}}),
       "open persistent log history: open /dev/zero: is a character device",
       "HALVO_LOG_HISTORY_PATH"},
      // Opened for writing by root alone, and then takes no line.
      {with(settingsIn(dir), {{"HALVO_LOG_HISTORY_PATH", "/proc/version"}}),
       ::geteuid() == 0 ? "open persistent log history: write /proc/version: input/output error"
                        : "open persistent log history: open /proc/version: permission denied",
       "HALVO_LOG_HISTORY_PATH"},
      {with(settingsIn(dir), {{"HALVO_LISTEN_ADDR", holder.address()}}),
       "listen tcp " + holder.address() + ": bind: address already in use", "HALVO_LISTEN_ADDR"},
  };
  for (const Case& c : cases) {
    halvo::testing::LogCapture log;
    auto st = check(c.vars, log.logger());
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    const auto* failure = st.error().as<SettingFailure>();
    EXPECT_EQ(failure != nullptr ? failure->setting : "", c.setting) << c.error;
    EXPECT_THAT(st.error().message(), Not(HasSubstr("Sekr3t")));
  }
  // No history kept: its folder is never looked at.
  halvo::testing::LogCapture log;
  EXPECT_TRUE(check(with(settingsIn(dir),
                         {{"HALVO_LOG_BUFFER_CAPACITY", "0"},
                          {"HALVO_LOG_HISTORY_PATH", (dir / "plain-file/events.jsonl").string()}}),
                    log.logger())
                  .has_value());
  std::filesystem::remove_all(dir);
}

// A required setting whose name was mistyped is found missing: the slip is said before the
// check fails, with the setting meant.
TEST(Check, ASlipInARequiredSettingsNameIsSaidWhenTheSettingIsMissing) {
  Vars vars = settingsIn(std::filesystem::temp_directory_path());
  vars.erase("HALVO_EMBY_URL");
  vars["HALVO_EMBY_ULR"] = "http://emby:8096";
  halvo::testing::LogCapture log;
  auto st = check(vars, log.logger());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "HALVO_EMBY_URL is required");
  EXPECT_THAT(log.lines(),
              ::testing::ElementsAre(AllOf(StartsWith("WARN  setting not known, ignored"),
                                           HasSubstr("setting=HALVO_EMBY_ULR"),
                                           HasSubstr("meant=HALVO_EMBY_URL"))));
}

// What CheckHistoryPath finds without making anything, the start meets making it: a folder it
// cannot write in or make, a file it cannot rewrite, a device that never ends (which the start
// would read for ever), a socket, a link to a file to be made where it cannot be, a folder that
// is a link leading nowhere or round in a loop; a folder to be made, a file that takes lines,
// /dev/null and a link to a file that can be made pass. Run as an ordinary user (a child that
// drops root's rights, when root runs it).
TEST(Check, TheHistoryPathAsTheStartWouldOpenIt) {
  namespace fs = std::filesystem;
  const auto dir = fs::temp_directory_path() / ("halvo-history-" + std::to_string(::getpid()));
  fs::create_directories(dir / "locked");
  std::ofstream(dir / "read-only.jsonl") << "";
  // The file is made where the links lead, not beside the first.
  fs::create_symlink(dir / "missing" / "events.jsonl", dir / "to-nowhere.jsonl");
  fs::create_symlink(dir / "locked" / "events.jsonl", dir / "to-locked.jsonl");
  fs::create_symlink("to-locked.jsonl", dir / "to-link.jsonl");
  fs::create_symlink("made.jsonl", dir / "to-new.jsonl");
  fs::create_symlink(dir / "missing" / "logs", dir / "logs-nowhere");
  fs::create_symlink("logs-loop", dir / "logs-loop");
  {
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string where = (dir / "socket").string();
    ASSERT_LT(where.size(), sizeof addr.sun_path);
    where.copy(addr.sun_path, where.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(sock);
  }
  fs::permissions(dir, fs::perms::all);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir / "read-only.jsonl", fs::perms::owner_read | fs::perms::others_read);
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "new" / "deeper" / "events.jsonl", ""},
      {dir / "events.jsonl", ""},
      {"/dev/null", ""},
      {"/dev/zero", "open /dev/zero: is a character device"},
      {"/proc/version", "open /proc/version: permission denied"},
      {dir / "locked" / "events.jsonl",
       "open " + (dir / "locked" / "events.jsonl").string() + ": permission denied"},
      {dir / "locked" / "logs" / "events.jsonl",
       "mkdir " + (dir / "locked" / "logs").string() + ": permission denied"},
      {dir / "read-only.jsonl",
       "open " + (dir / "read-only.jsonl").string() + ": permission denied"},
      {dir / "to-nowhere.jsonl",
       "open " + (dir / "to-nowhere.jsonl").string() + ": no such file or directory"},
      {dir / "to-locked.jsonl",
       "open " + (dir / "to-locked.jsonl").string() + ": permission denied"},
      {dir / "to-link.jsonl", "open " + (dir / "to-link.jsonl").string() + ": permission denied"},
      {dir / "to-new.jsonl", ""},
      {dir / "made" / "", "open " + (dir / "made" / "").string() + ": is a directory"},
      {dir / "made-too" / ".", "open " + (dir / "made-too" / ".").string() + ": is a directory"},
      {dir / "socket", "open " + (dir / "socket").string() + ": no such device or address"},
      {dir / "logs-nowhere" / "events.jsonl",
       "open " + (dir / "logs-nowhere" / "events.jsonl").string() + ": no such file or directory"},
      {dir / "logs-nowhere" / "deeper" / "events.jsonl",
       "mkdir " + (dir / "logs-nowhere" / "deeper").string() + ": no such file or directory"},
      {dir / "logs-loop" / "events.jsonl", "open " + (dir / "logs-loop" / "events.jsonl").string() +
                                               ": too many levels of symbolic links"},
  };
  // "<check's error>|<start's error>" per case, one a line.
  const auto outcomes = [&] {
    std::string out;
    for (const auto& [path, error] : cases) {
      auto checked = logging::CheckHistoryPath(path.string());
      auto opened = logging::NewPersistentBuffered(logging::standardOutput(), logging::Level::kInfo,
                                                   10, logging::Format::kConsole, path.string());
      out += (checked ? "" : checked.error().message()) + "|" +
             (opened ? "" : opened.error().message()) + "\n";
    }
    return out;
  };
  std::string got;
  if (::geteuid() != 0) {
    got = outcomes();
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      const std::string out = outcomes();
      const bool written =
          ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      ::_exit(written ? 0 : 3);
    }
    ::close(fds[1]);
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  std::string want;
  for (const auto& [path, error] : cases) want += error + "|" + error + "\n";
  EXPECT_EQ(got, want);
  fs::permissions(dir / "locked", fs::perms::owner_all);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace halvo::entry
