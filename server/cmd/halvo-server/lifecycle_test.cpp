// The real halvo-server executable, started as a child process against the test PostgreSQL and
// Redis: exit statuses, the lines it writes, signals and the graceful shutdown.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "api/activity/stream_client.h"
#include "cmd/halvo-server/test_support.h"
#include "platform/core/context.h"
#include "platform/http/client.h"
#include "platform/http/server.h"
#include "platform/json/json.h"
#include "platform/pg/pg.h"
#include "testing/eventually.h"
#include "testing/fake_emby.h"
#include "testing/loopback.h"
#include "testing/pg_refuser.h"
#include "testing/tcp_proxy.h"

namespace halvo::entry {
namespace {

using namespace std::chrono_literals;
using ::testing::AllOf;
using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;
namespace fs = std::filesystem;

using Env = std::vector<std::pair<std::string, std::string>>;

// The most a child is given for a step that waits on nothing slow of its own (a -check, a
// refused start, its end after a signal, a line it says at once): a sanitised process on a
// machine busy with builds and other tests took well over a minute for a -check, so the limit
// is there to end a child that hangs, not to time one.
constexpr std::chrono::seconds kHangLimit{180};

// How many of a table's cases run at once. Each case starts sanitised processes whose start
// alone keeps a core busy for a while: a table of them started all at once left the last ones
// waiting for a core longer than any limit a hang could be told by.
constexpr std::size_t kSideBySide = 3;

// Runs cases 0 to count-1, kSideBySide at a time, in order: `start(i)` starts case i and
// returns what it started, and `judge(i, started)` waits for it and checks what it did; the
// next case starts as soon as one is judged.
template <typename Start, typename Judge>
void inTurns(std::size_t count, const Start& start, const Judge& judge) {
  std::deque<std::invoke_result_t<const Start&, std::size_t>> running;
  std::size_t next = 0;
  for (std::size_t i = 0; i < count; ++i) {
    while (next < count && next < i + kSideBySide) running.push_back(start(next++));
    judge(i, running.front());
    running.pop_front();
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A scratch folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "halvo-entry.XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// halvo-server as a child process with exactly the given environment (plus PATH and the
// sanitizer settings), its standard output and error going to files.
class Child {
 public:
  Child(std::vector<std::string> args, const Env& env, const fs::path& dir, std::string name)
      : out_(dir / (name + ".out")), err_(dir / (name + ".err")) {
    std::vector<std::string> envText;
    for (const char* pass : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* v = std::getenv(pass)) envText.push_back(std::string(pass) + "=" + v);
    for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
    args.insert(args.begin(), HALVO_SERVER_BINARY);

    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, dfl;
    sigemptyset(&none);
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGINT);
    sigaddset(&dfl, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    began_ = std::chrono::steady_clock::now();
    int rc = posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      ADD_FAILURE() << "cannot start " << argv[0] << ": " << rc;
      pid_ = -1;
    }
  }
  ~Child() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
  }

  void signal(int sig) const { ::kill(pid_, sig); }
  // When it was started.
  std::chrono::steady_clock::time_point began() const { return began_; }

  // The exit status; nullopt when the process did not end within `limit` or ended by a signal.
  std::optional<int> wait(std::chrono::seconds limit = kHangLimit) {
    if (pid_ <= 0) return std::nullopt;
    auto until = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      pid_t r = ::waitpid(pid_, &st, WNOHANG);
      if (r == pid_) {
        status_ = st;
        break;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

  // Waits until standard output holds `text` (false after `limit` or when the process ended).
  bool waitForOutput(std::string_view text, std::chrono::seconds limit = kHangLimit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (out().find(text) != std::string::npos) return true;
      int st = 0;
      if (!status_ && ::waitpid(pid_, &st, WNOHANG) == pid_) status_ = st;
      if (status_) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The port the process listens on (the gateway has one listener), as the kernel's table of
  // TCP sockets shows its descriptors; 0 while it has none.
  int listeningPort() const {
    std::set<std::string> inodes;
    std::error_code ec;
    for (fs::directory_iterator fd(fmt::format("/proc/{}/fd", pid_), ec), end; !ec && fd != end;
         fd.increment(ec)) {
      std::error_code gone;  // closed meanwhile
      const std::string target = fs::read_symlink(fd->path(), gone).string();
      if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
    }
    std::ifstream table(fmt::format("/proc/{}/net/tcp", pid_));
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
      std::istringstream row(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
          inode;
      if (state == "0A" && inodes.contains(inode))  // listening
        return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
    }
    return 0;
  }

  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // Standard output's lines, each without its leading time ("2026-03-01 09:15:02 ").
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (auto& l : linesOf(this->out())) out.push_back(l.size() > 20 ? l.substr(20) : l);
    return out;
  }

 private:
  fs::path out_, err_;
  std::chrono::steady_clock::time_point began_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The first line that begins with `prefix`; "" when there is none.
std::string lineStarting(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines)
    if (l.starts_with(prefix)) return l;
  return "";
}

// The first line that holds `text`; "" when there is none.
std::string lineHolding(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return l;
  return "";
}

// A line as a start and its -check both say it: without its "version" (only the start's logger
// adds one) and the padding after its message.
std::string plainLine(std::string l) {
  if (const std::size_t version = l.find(" version="); version != std::string::npos)
    l.erase(version, l.find(' ', version + 1) - version);
  const std::size_t pad = l.find("  ", 6);
  if (pad != std::string::npos) l.erase(pad, l.find_first_not_of(' ', pad) - pad - 1);
  return l;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The gateway's listen address in these tests: the kernel picks the port as the socket binds,
// so no two processes are given the same one and none loses it to another program between a
// search for a free port and its use.
constexpr std::string_view kAnyPort = "127.0.0.1:0";

// Waits until the child listens: the port it was given; 0 when it ended first, or after
// kHangLimit.
int waitForListener(Child& child) {
  const auto until = std::chrono::steady_clock::now() + kHangLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (const int port = child.listeningPort(); port != 0) return port;
    if (child.wait(0s)) return 0;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

// GET /healthz of the gateway listening on `port`.
auto healthOf(int port) {
  platform::http::Client client;
  return client.send(platform::Context::background(),
                     {.url = "http://127.0.0.1:" + std::to_string(port) + "/healthz"});
}

// `halvo-server -healthcheck` against HALVO_LISTEN_ADDR `listen` (its files named `name` and the
// run), run again while it ends on its own time limit, five runs at most: the probe gives the
// whole exchange 3 s, which a busy machine may not give the server it asks (a stand-in of the
// test's, or a sanitised gateway), and what these tests check is what it makes of the answer.
std::unique_ptr<Child> probeAnswered(const std::string& listen, const fs::path& dir,
                                     const std::string& name) {
  std::unique_ptr<Child> probe;
  for (int run = 1; run <= 5; ++run) {
    probe = std::make_unique<Child>(std::vector<std::string>{"-healthcheck"},
                                    Env{{"HALVO_LISTEN_ADDR", listen}}, dir,
                                    fmt::format("{}-{}", name, run));
    (void)probe->wait();
    if (probe->err().find("Client.Timeout") == std::string::npos) break;
  }
  return probe;
}

// Signs alice in at the gateway on `port` as a television would (the stand-in Emby behind it
// knows her): her token, or "" with the failure added to the test's.
std::string signInAlice(int port) {
  platform::http::Client client;
  platform::http::ClientRequest login{
      .method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/v1/auth/login"};
  login.headers.set("Content-Type", "application/json");
  login.body = R"({"username":"alice","password":"alice-password","deviceId":"tv-1"})";
  auto signedIn = client.send(platform::Context::background(), login);
  if (!signedIn) {
    ADD_FAILURE() << "sign-in: " << signedIn.error().message();
    return "";
  }
  auto doc = platform::json::parse(signedIn->body);
  std::optional<platform::json::Value> token;
  if (doc) token = doc->root().find("token");
  std::optional<std::string_view> text;
  if (token) text = token->asString();
  if (signedIn->status != 200 || !text) {
    ADD_FAILURE() << "sign-in: " << signedIn->status << " " << signedIn->body;
    return "";
  }
  return std::string(*text);
}

// Reads one answer whole from `fd` (a 30 s limit): its status, or 0 when it was cut short.
int readAnswer(int fd) {
  timeval limit{30, 0};  // a stuck exchange fails instead of hanging
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string in;
  std::optional<size_t> bodyAt, length;
  bool chunked = false, whole = false;
  char buf[16384];
  while (!whole) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
    if (!bodyAt) {
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      bodyAt = end + 4;
      std::string head = in.substr(0, end);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (size_t at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::stoul(head.substr(at + 17));
      chunked = head.find("\r\ntransfer-encoding: chunked") != std::string::npos;
      if (head.starts_with("http/1.1 204") || head.starts_with("http/1.1 304")) length = 0;
    }
    whole = (length && in.size() >= *bodyAt + *length) || (chunked && in.ends_with("0\r\n\r\n"));
  }
  if (!whole || in.size() < 12 || !in.starts_with("HTTP/1.1 ")) return 0;
  return std::stoi(in.substr(9, 3));
}

// --- without backing services ------------------------------------------------------------

TEST(Command, FlagMistakesAndHelp) {
  TempDir dir;
  Child undefined({"-x"}, {}, dir.path(), "undefined");
  EXPECT_EQ(undefined.wait(), 2);
  EXPECT_THAT(undefined.err(),
              StartsWith("flag provided but not defined: -x\nUsage of halvo-server:\n"));
  EXPECT_THAT(undefined.out(), IsEmpty());

  Child help({"--help"}, {}, dir.path(), "help");
  EXPECT_EQ(help.wait(), 0);
  EXPECT_THAT(help.err(), StartsWith("Usage of halvo-server:\n  -check\n"));
}

// The check a start is preceded by (scripts/run runs it before its database): it answers at
// once, without any service, in the log's own lines, and ends 0 or 1 (waited for up to
// kHangLimit: a process of the sanitised build can take a long while to end on a busy machine).
TEST(Command, CheckSaysWhatIsWrongWithTheSettingsAtOnce) {
  TempDir dir;
  const Env good = {{"HALVO_LISTEN_ADDR", std::string(kAnyPort)},
                    {"HALVO_EMBY_URL", "http://127.0.0.1:1"},
                    {"HALVO_DATABASE_URL", "postgres://halvo:Sekr3t@127.0.0.1:1/halvo"},
                    {"HALVO_SECRETS_KEY", "k"},
                    {"HALVO_SYNC_ON_START", "yes"},
                    {"HALVO_LOG_HISTORY_PATH", (dir.path() / "logs" / "events.jsonl").string()}};
  Child ok({"-check"}, good, dir.path(), "ok");
  EXPECT_EQ(ok.wait(), 0) << ok.out() << ok.err();
  EXPECT_THAT(ok.lines(),
              ElementsAre(AllOf(StartsWith("WARN  setting not read, default used"),
                                HasSubstr("setting=HALVO_SYNC_ON_START"), HasSubstr("value=yes"),
                                HasSubstr("default=false")),
                          StartsWith("INFO  time zone"), StartsWith("INFO  settings ok")));
  EXPECT_THAT(ok.err(), IsEmpty());
  EXPECT_FALSE(fs::exists(dir.path() / "logs"));

  // A taken listen port, said the same way.
  platform::http::Server holder(platform::http::ServerOptions{.addr = std::string(kAnyPort)},
                                [](platform::http::ResponseWriter&, platform::http::Request&) {});
  ASSERT_TRUE(holder.listen().has_value());
  Env taken = good;
  taken.front().second = holder.address();  // HALVO_LISTEN_ADDR
  taken.emplace_back("HALVO_LOG_FORMAT", "json");
  Child busy({"-check"}, taken, dir.path(), "busy");
  EXPECT_EQ(busy.wait(), 1) << busy.out() << busy.err();
  EXPECT_THAT(busy.out(), HasSubstr("\"msg\":\"fatal\",\"error\":\"listen tcp " + holder.address() +
                                    ": bind: address already in use\",\"setting\":"
                                    "\"HALVO_LISTEN_ADDR\""));
  EXPECT_THAT(busy.out() + busy.err(), Not(HasSubstr("Sekr3t")));
}

using testing::HealthStandIn;

TEST(Command, HealthProbeStatuses) {
  TempDir dir;
  {
    HealthStandIn unavailable(503);
    auto probe = probeAnswered("0.0.0.0:" + unavailable.port(), dir.path(), "503");
    EXPECT_EQ(probe->wait(), 1);
    EXPECT_EQ(probe->err(), "healthz returned 503\n");
    EXPECT_THAT(probe->out(), IsEmpty());
  }
  const halvo::testing::RefusingPort refusing;
  ASSERT_NE(refusing.port(), 0);
  const std::string port = std::to_string(refusing.port());
  Child nothing({"--healthcheck=true"}, {{"HALVO_LISTEN_ADDR", ":" + port}}, dir.path(), "none");
  EXPECT_EQ(nothing.wait(), 1);
  EXPECT_THAT(nothing.err(), StartsWith("Get \"http://127.0.0.1:" + port + "/healthz\": "));
}

TEST(Command, UnusableHistoryOrConfigurationEndsWithStatusOne) {
  TempDir dir;
  std::ofstream(dir.path() / "plain-file") << "x";
  Child history({}, {{"HALVO_LOG_HISTORY_PATH", (dir.path() / "plain-file/events.jsonl").string()}},
                dir.path(), "history");
  EXPECT_EQ(history.wait(), 1);
  // One line in the log's own format, naming the setting that chose the place.
  EXPECT_THAT(history.lines(),
              ElementsAre(AllOf(
                  StartsWith("ERROR fatal"), HasSubstr("error=\"open persistent log history: "),
                  HasSubstr("not a directory"), HasSubstr("setting=HALVO_LOG_HISTORY_PATH"),
                  HasSubstr("version="))));
  EXPECT_THAT(history.err(), IsEmpty());

  Child config({}, {{"HALVO_LOG_HISTORY_PATH", (dir.path() / "events.jsonl").string()}}, dir.path(),
               "config");
  EXPECT_EQ(config.wait(), 1);
  auto lines = config.lines();
  ASSERT_FALSE(lines.empty()) << config.out();
  EXPECT_THAT(lines.back(),
              AllOf(StartsWith("ERROR fatal"), HasSubstr("error=\"HALVO_EMBY_URL is required\""),
                    HasSubstr("version=")));
  // The fatal line reaches the history file too.
  EXPECT_THAT(slurp(dir.path() / "events.jsonl"), HasSubstr("\"message\":\"fatal\""));
}

// The zone settings. One that names no zone the gateway can use (a folder, a spelling the
// database would not take, a host zone that cannot be honoured when the household asks for the
// host's) ends the start with the fatal line alone, naming the setting and the value; otherwise
// the start says which zone it uses and where that came from, and what of the host's zone
// settings it cannot honour; -check says the same lines. The starts run a few at a time and
// end while waiting for PostgreSQL.
TEST(Command, TimeZoneSettings) {
  TempDir dir;
  fs::create_directories(dir.path() / "zones" / "Europe");
  std::ofstream(dir.path() / "zones" / "Europe" / "Paris") << "TZif but not much else";
  const fs::path fifo = dir.path() / "tz-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto env = [&](const std::string& name, Env more) {
    Env vars = {
        {"HALVO_LISTEN_ADDR", std::string(kAnyPort)},
        {"HALVO_EMBY_URL", "http://127.0.0.1:1"},
        {"HALVO_DATABASE_URL", "postgres://halvo@127.0.0.1:1/halvo"},
        {"HALVO_SECRETS_KEY", "k"},
        {"HALVO_LOG_HISTORY_PATH", (dir.path() / (name + ".jsonl")).string()},
    };
    vars.insert(vars.end(), more.begin(), more.end());
    return vars;
  };
  struct Refused {
    std::string name;
    Env more;
    std::string error;  // as the fatal line quotes it
  };
  const std::vector<Refused> refused = {
      {"folder",
       {{"HALVO_TIMEZONE", "Europe"}},
       R"(HALVO_TIMEZONE: unknown time zone Europe: /usr/share/zoneinfo/Europe is a folder)"},
      {"spelling",
       {{"HALVO_TIMEZONE", "./Europe/Paris"}},
       R"(HALVO_TIMEZONE: time: invalid location name \"./Europe/Paris\")"},
      {"local",
       {{"HALVO_TIMEZONE", "Local"}, {"TZ", "America/Indiana"}},
       R"(HALVO_TIMEZONE: Local: TZ: unknown time zone America/Indiana: )"
       R"(/usr/share/zoneinfo/America/Indiana is a folder)"},
      // Zones that count leap seconds, which PostgreSQL takes for no session.
      {"leap seconds",
       {{"HALVO_TIMEZONE", "right/UTC"}},
       R"(HALVO_TIMEZONE: unknown time zone right/UTC: /usr/share/zoneinfo/right/UTC counts )"
       R"(leap seconds (PostgreSQL takes no such zone))"},
      {"local leap seconds",
       {{"HALVO_TIMEZONE", "Local"}, {"TZ", "right/Europe/Paris"}},
       R"(HALVO_TIMEZONE: Local: TZ: unknown time zone right/Europe/Paris: )"
       R"(/usr/share/zoneinfo/right/Europe/Paris counts leap seconds (PostgreSQL takes no such )"
       R"(zone))"},
  };
  struct Started {
    std::string name;
    Env more;
    std::vector<std::string> lines;  // the start's first lines, from the level on
  };
  const std::string brokenParis = (dir.path() / "zones" / "Europe" / "Paris").string();
  const std::vector<Started> started = {
      {"default", {}, {"INFO  time zone zone=Pacific/Auckland from=default"}},
      {"tz folder",
       {{"TZ", "America/Indiana"}},
       {"INFO  time zone zone=Pacific/Auckland from=default",
        "WARN  host time zone unusable, local times are in UTC TZ=America/Indiana "
        "error=\"unknown time zone America/Indiana: /usr/share/zoneinfo/America/Indiana is a "
        "folder\""}},
      {"host zone",
       {{"HALVO_TIMEZONE", "Local"}, {"TZ", ":Asia/Tokyo"}},
       {"INFO  time zone zone=Asia/Tokyo from=\"HALVO_TIMEZONE=Local, TZ\""}},
      {"broken file",
       {{"HALVO_TIMEZONE", "Europe/Paris"}, {"TZDIR", (dir.path() / "zones").string()}},
       {"INFO  time zone zone=Europe/Paris from=HALVO_TIMEZONE",
        "WARN  zone file unusable, the built-in copy is used zone=Europe/Paris error=\"" +
            brokenParis + " is not a zone file: cut short in its header\""}},
      {"tz fifo",
       {{"TZ", fifo.string()}},
       {"INFO  time zone zone=Pacific/Auckland from=default",
        "WARN  host time zone unusable, local times are in UTC TZ=" + fifo.string() + " error=\"" +
            fifo.string() + " is not a regular file\""}},
  };

  inTurns(
      refused.size(),
      [&](std::size_t i) {
        return std::make_unique<Child>(std::vector<std::string>{},
                                       env(refused[i].name, refused[i].more), dir.path(),
                                       refused[i].name);
      },
      [&](std::size_t i, std::unique_ptr<Child>& child) {
        EXPECT_EQ(child->wait(), 1) << refused[i].name << "\n" << child->out() << child->err();
        const auto lines = child->lines();
        ASSERT_EQ(lines.size(), 1u) << refused[i].name << "\n" << child->out();
        EXPECT_THAT(lines[0], AllOf(StartsWith("ERROR fatal"),
                                    HasSubstr("error=\"" + refused[i].error + "\"")))
            << refused[i].name;
      });
  // Each start beside its -check.
  const auto startWithCheck = [&](std::size_t i) {
    const Started& c = started[i];
    return std::pair{
        std::make_unique<Child>(std::vector<std::string>{}, env(c.name, c.more), dir.path(),
                                c.name),
        std::make_unique<Child>(std::vector<std::string>{"-check"}, env(c.name + "-check", c.more),
                                dir.path(), c.name + "-check")};
  };
  inTurns(started.size(), startWithCheck, [&](std::size_t i, auto& children) {
    Child& child = *children.first;
    EXPECT_TRUE(child.waitForOutput("waiting for postgres")) << started[i].name << "\n"
                                                             << child.out() << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(), 143) << started[i].name;
    // The main thread's lines before the store's, without the version and the padding after
    // the message. The question put to Emby is answered on a thread of its own, so its line
    // may come anywhere among them.
    std::vector<std::string> lines;
    for (const std::string& l : child.lines()) {
      if (l.starts_with("WARN  waiting for postgres")) break;
      if (l.starts_with("WARN  emby not reachable at start")) continue;
      lines.push_back(plainLine(l));
    }
    EXPECT_THAT(lines, ElementsAreArray(started[i].lines)) << started[i].name;

    Child& check = *children.second;
    EXPECT_EQ(check.wait(), 0) << started[i].name << "\n" << check.out() << check.err();
    std::vector<std::string> said;
    for (const std::string& l : check.lines()) said.push_back(plainLine(l));
    ASSERT_FALSE(said.empty()) << started[i].name;
    EXPECT_THAT(said.back(), StartsWith("INFO  settings ok")) << started[i].name;
    said.pop_back();
    EXPECT_THAT(said, ElementsAreArray(started[i].lines)) << started[i].name << " (-check)";
  });
}

// A database that never answers holds the start no longer than one try's limit before it is
// said (8 s, or the address's own connect_timeout where it is shorter), try after try, with the
// server's address (and nothing else of the URL), whether the server takes the connection and
// says nothing or the address drops every packet (a listener whose queue is full); a longer
// connect_timeout is said once to be cut to the limit, by -check too, in the same words; a
// signal ends the wait as ever. (The wait's end, naming the setting, is the wiring's test, with
// shortened limits.) The starts run a few at a time, each beside its -check.
TEST(Command, ADatabaseThatNeverAnswersIsSaidAtEveryTry) {
  TempDir dir;
  auto silent = halvo::testing::listenOnLoopback();  // the kernel takes connections; nobody reads
  ASSERT_TRUE(silent.has_value()) << silent.error().message();
  const halvo::testing::DroppingPort dropping;
  ASSERT_NE(dropping.port(), 0);
  const std::string quiet = fmt::format("127.0.0.1:{}", silent->second);
  const std::string dark = fmt::format("127.0.0.1:{}", dropping.port());
  struct Case {
    std::string name, url, address, limit;
    std::size_t tries;  // waited for before the signal
    std::string asked;  // the connect_timeout said to be cut; "" when none is
  };
  const std::vector<Case> cases = {
      {"dropping", "postgres://halvo:Sekr3t@" + dark + "/halvo", dark, "8s", 1, ""},
      {"silent", "postgres://halvo:Sekr3t@" + quiet + "/halvo?connect_timeout=2", quiet, "2s", 2,
       ""},
      {"silent, a longer connect_timeout",
       "postgres://halvo:Sekr3t@" + quiet + "/halvo?connect_timeout=200", quiet, "8s", 1, "3m20s"},
  };
  const auto launch = [&](std::size_t i) {
    const auto vars = [&](const std::string& name) {
      return Env{{"HALVO_LISTEN_ADDR", std::string(kAnyPort)},
                 {"HALVO_EMBY_URL", "http://127.0.0.1:1"},
                 {"HALVO_DATABASE_URL", cases[i].url},
                 {"HALVO_SECRETS_KEY", "k"},
                 {"HALVO_LOG_HISTORY_PATH", (dir.path() / (name + ".jsonl")).string()}};
    };
    const std::string& name = cases[i].name;
    return std::pair{
        std::make_unique<Child>(std::vector<std::string>{}, vars(name), dir.path(), name),
        std::make_unique<Child>(std::vector<std::string>{"-check"}, vars(name + "-check"),
                                dir.path(), name + "-check")};
  };
  inTurns(cases.size(), launch, [&](std::size_t i, auto& children) {
    Child& start = *children.first;
    const Case& c = cases[i];
    // Without a limit of its own a try waits for ever, or the kernel's minutes.
    EXPECT_TRUE(start.waitForOutput(fmt::format("attempt={}", c.tries))) << c.name << "\n"
                                                                         << start.out();
    start.signal(SIGTERM);
    EXPECT_EQ(start.wait(), 143) << c.name << "\n" << start.out() << start.err();
    std::vector<std::string> waits, cuts;
    for (const auto& l : start.lines()) {
      if (l.starts_with("WARN  waiting for postgres")) waits.push_back(l);
      if (l.find("connect_timeout cut") != std::string::npos) cuts.push_back(l);
    }
    ASSERT_GE(waits.size(), c.tries) << c.name << "\n" << start.out();
    for (const auto& l : waits) {
      EXPECT_THAT(l, AllOf(HasSubstr(" address=" + c.address + " "),
                           HasSubstr("(no answer within " + c.limit + ", the limit of one try)")))
          << c.name;
    }
    if (c.asked.empty()) {
      EXPECT_THAT(cuts, IsEmpty()) << c.name;
    } else {
      EXPECT_THAT(cuts, ElementsAre(AllOf(StartsWith("WARN  database connect_timeout cut"),
                                          HasSubstr("setting=HALVO_DATABASE_URL"),
                                          HasSubstr("asked=" + c.asked), HasSubstr("used=8s"))))
          << c.name;
    }
    EXPECT_THAT(start.out() + start.err(), Not(HasSubstr("Sekr3t"))) << c.name;

    // What the start will do with the address is the check's to say, before anything starts.
    Child& check = *children.second;
    EXPECT_EQ(check.wait(), 0) << c.name << "\n" << check.out() << check.err();
    std::vector<std::string> said, cut;
    for (const auto& l : check.lines()) {
      if (l.find("connect_timeout") != std::string::npos) said.push_back(plainLine(l));
    }
    for (const auto& l : cuts) cut.push_back(plainLine(l));
    EXPECT_EQ(said, cut) << c.name << " (-check)\n" << check.out();
    EXPECT_THAT(check.out() + check.err(), Not(HasSubstr("Sekr3t"))) << c.name;
  });
  ::close(silent->first);
}

// --- with PostgreSQL and Redis ------------------------------------------------------------

class Lifecycle : public testing::BackedTest {
 protected:
  Env env() const {
    return {
        {"HALVO_LISTEN_ADDR", std::string(kAnyPort)},
        {"HALVO_EMBY_URL", "http://admin:hunter2@127.0.0.1:1"},
        {"HALVO_DATABASE_URL", databaseUrl()},
        {"HALVO_REDIS_URL", redis->url()},
        {"HALVO_SECRETS_KEY", "correct horse battery staple"},
        {"HALVO_LOG_HISTORY_PATH", (dir.path() / "logs" / "events.jsonl").string()},
    };
  }

  // The environment above changed as `changes` says: each variable named replaced, the others
  // kept.
  Env envWith(const Env& changes) const {
    Env vars = env();
    std::erase_if(vars, [&](const auto& kv) {
      return std::any_of(changes.begin(), changes.end(),
                         [&](const auto& set) { return set.first == kv.first; });
    });
    vars.insert(vars.end(), changes.begin(), changes.end());
    return vars;
  }

  // One gateway started for each of `changes`, kSideBySide at a time (inTurns), each with
  // envWith(its changes); `name` and its index name each one's output files. `judge(i, start)`
  // waits for the i-th and checks it.
  template <typename Judge>
  void startInTurns(const std::vector<Env>& changes, const std::string& name,
                    const Judge& judge) const {
    inTurns(
        changes.size(),
        [&](std::size_t i) {
          return std::make_unique<Child>(std::vector<std::string>{}, envWith(changes[i]),
                                         dir.path(), name + std::to_string(i));
        },
        [&](std::size_t i, std::unique_ptr<Child>& start) { judge(i, *start); });
  }

  TempDir dir;
  int port = 0;  // the gateway's, once it listens
};

TEST_F(Lifecycle, ServesUntilTerminatedThenEndsWithStatusZeroAndShuttingDownLast) {
  Env e = env();
  e.emplace_back("HALVO_HOME_TTL", "banana");
  e.emplace_back("HALVO_LOG_LEVEL", "verbose");
  e.emplace_back("HALVO_LOG_LEVL", "DEBUG");
  e.emplace_back("HALVO_RADARR_WEBHOOK_TOKEN", "hook-secret");
  Child server({}, e, dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();

  // A token door judges the header before it reads any body: a caller without the token whose
  // body never ends is refused at once, not answered 408 once the body stalled.
  const int hook = connectTo(port);
  ASSERT_GE(hook, 0);
  const std::string_view call =
      "POST /hooks/radarr HTTP/1.1\r\nHost: gateway\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1\r\n{\r\n";
  ASSERT_EQ(::send(hook, call.data(), call.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(call.size()));
  EXPECT_EQ(readAnswer(hook), 401);
  ::close(hook);

  // The probe of the real command: every-interface address, no other setting.
  auto probe = probeAnswered("0.0.0.0:" + std::to_string(port), dir.path(), "probe");
  EXPECT_EQ(probe->wait(), 0);
  EXPECT_THAT(probe->err(), IsEmpty());

  auto health = healthOf(port);
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(health->body, StartsWith("{\"protocol\":1,\"status\":\"ok\",\"version\":"));

  // The schedulers announce themselves from their own threads; a signal sent before they do
  // would let that line follow "shutting down".
  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  auto lines = server.lines();
  ASSERT_GE(lines.size(), 2u) << server.out();
  // Background threads log beside the start, so "gateway ready" has no fixed place.
  EXPECT_THAT(lineStarting(lines, "INFO  gateway ready"),
              AllOf(HasSubstr("listen=" + std::string(kAnyPort)),
                    HasSubstr("emby=http://admin:xxxxx@127.0.0.1:1"), HasSubstr("protocol=1"),
                    HasSubstr("sync_every="), HasSubstr("version=")));
  EXPECT_THAT(lines.back(), AllOf(StartsWith("INFO  shutting down"), HasSubstr("version=")));
  // Nothing answers at the Emby address: said once at the start, naming it (without its
  // password) and what went wrong.
  EXPECT_THAT(
      lineStarting(lines, "WARN  emby not reachable at start"),
      AllOf(HasSubstr("emby=http://admin:xxxxx@127.0.0.1:1"), HasSubstr("connection refused")));
  // Values that could not be read, with the default each took.
  EXPECT_THAT(lineHolding(lines, "setting=HALVO_LOG_LEVEL"),
              AllOf(StartsWith("WARN  setting not read, default used"), HasSubstr("value=verbose"),
                    HasSubstr("default=INFO")));
  EXPECT_THAT(lineHolding(lines, "setting=HALVO_HOME_TTL"),
              AllOf(StartsWith("WARN  setting not read, default used"), HasSubstr("value=banana"),
                    HasSubstr("default=1m0s")));
  // A setting's name misspelt: said, with the one meant.
  EXPECT_THAT(
      lineHolding(lines, "setting=HALVO_LOG_LEVL"),
      AllOf(StartsWith("WARN  setting not known, ignored"), HasSubstr("meant=HALVO_LOG_LEVEL")));
  EXPECT_THAT(server.out() + server.err(), Not(HasSubstr("hunter2")));
  EXPECT_THAT(server.err(), IsEmpty());
  auto history = linesOf(slurp(dir.path() / "logs" / "events.jsonl"));
  ASSERT_FALSE(history.empty());
  EXPECT_THAT(history.back(), HasSubstr("\"message\":\"shutting down\""));
}

// The process stops while a background read waits on the database: the integration list, which
// the notification dispatcher reads again every 15 s, held back here by a lock on the settings
// (the maintenance state and the update policy, read there too, come later). The read the stop
// cut short says nothing, and "shutting down" is the last line.
TEST_F(Lifecycle, AStopDuringABackgroundReadEndsWithShuttingDownLast) {
  Child server({}, env(), dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();

  const auto bg = platform::Context::background();
  auto db = platform::pg::Pool::create(databaseUrl());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  auto holder = db->begin(bg);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE(holder->exec(bg, "LOCK TABLE app_settings IN ACCESS EXCLUSIVE MODE"));
  ASSERT_TRUE(halvo::testing::eventually([&] {
    auto n =
        db->queryRow(bg,
                     "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                     "AND wait_event_type = 'Lock'");
    std::int64_t waiting = 0;
    return n && n->scan(waiting) && waiting > 0;
  }));
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  EXPECT_TRUE(holder->rollback(bg));
  const auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("INFO  shutting down")) << server.out();
  EXPECT_THAT(server.out(), Not(HasSubstr("unavailable"))) << server.out();
}

// The engine answers the liveness probe itself, which writes no "request" line; that line is
// a DEBUG one, so with DEBUG lines on the probe goes through the handlers and is logged.
TEST_F(Lifecycle, TheLivenessProbeIsLoggedWhenDebugLinesAre) {
  for (const bool debug : {false, true}) {
    Env e = env();
    if (debug) e.emplace_back("HALVO_LOG_LEVEL", "debug");
    Child server({}, e, dir.path(), debug ? "debug" : "info");
    port = waitForListener(server);
    ASSERT_NE(port, 0) << server.out() << server.err();
    auto health = healthOf(port);
    ASSERT_TRUE(health.has_value()) << health.error().message();
    EXPECT_EQ(health->status, 200);
    if (debug) {
      EXPECT_TRUE(server.waitForOutput("path=/healthz")) << server.out();
    }
    ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();
    server.signal(SIGTERM);
    EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
    EXPECT_EQ(server.out().find("path=/healthz") != std::string::npos, debug) << server.out();
  }
}

TEST_F(Lifecycle, ATerminationWithFiftyConsolesStreamingEndsWithStatusZeroWithinTheLimit) {
  Env e = env();
  e.push_back({"HALVO_ADMIN_TOKEN", "admin-secret"});
  Child server({}, e, dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();

  // Fifty consoles following the activity feed; each has its backlog (the start announcement).
  const std::string url =
      "http://127.0.0.1:" + std::to_string(port) + "/admin/api/notifications/stream";
  std::vector<std::unique_ptr<api::testing::StreamClient>> consoles;
  for (int i = 0; i < 50; ++i) {
    consoles.push_back(std::make_unique<api::testing::StreamClient>(url, "admin-secret"));
    ASSERT_EQ(consoles.back()->status(), 200);
  }
  for (auto& c : consoles) {
    ASSERT_TRUE(c->waitFor([](const api::testing::StreamClient& s) { return !s.ids().empty(); }));
  }

  // Status 0 is the gateway's own word that every stream ended within its 10 s (a stream it
  // waited out would end it with the fatal line and 1): this machine's clock would also count
  // how long a busy machine took to run a sanitised process to its end.
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  EXPECT_THAT(server.out(), Not(HasSubstr("fatal")));
  for (auto& c : consoles) {
    EXPECT_TRUE(c->waitFor([](const api::testing::StreamClient& s) { return s.ended(); }));
  }
}

TEST_F(Lifecycle, AgainstTheStandInEmbyItImportsAtStartAndSignsTelevisionsIn) {
  halvo::testing::FakeEmby emby;
  ASSERT_TRUE(emby.status().has_value()) << emby.status().error().message();
  auto db = platform::pg::Pool::create(databaseUrl());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const auto bg = platform::Context::background();

  auto vars = env();
  for (auto& [k, v] : vars)
    if (k == "HALVO_EMBY_URL") v = emby.url();
  vars.push_back({"HALVO_SYNC_ON_START", "true"});
  vars.push_back({"HALVO_SYNC_API_KEY", emby.apiKey()});
  vars.push_back({"HALVO_SYNC_USER_ID", emby.userID("alice")});
  Child server({}, vars, dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();

  // The start-up import fills the library index.
  ASSERT_TRUE(server.waitForOutput("library sync finished")) << server.out();
  auto runs = db->queryRow(
      bg, "SELECT count(*) FROM sync_runs WHERE trigger = 'startup' AND status = 'success'");
  ASSERT_TRUE(runs.has_value()) << runs.error().message();
  std::int64_t n = 0;
  ASSERT_TRUE(runs->scan(n).has_value());
  EXPECT_EQ(n, 1);
  auto items = db->queryRow(bg, "SELECT count(*) FROM library_items");
  ASSERT_TRUE(items.has_value());
  ASSERT_TRUE(items->scan(n).has_value());
  EXPECT_GT(n, 0);

  // A television signs in as a stand-in user and uses its token.
  const std::string token = signInAlice(port);
  ASSERT_FALSE(token.empty());
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  platform::http::Client client;
  platform::http::ClientRequest who{.url = base + "/v1/auth/session"};
  who.headers.set("Authorization", "Bearer " + token);
  auto session = client.send(bg, who);
  ASSERT_TRUE(session.has_value()) << session.error().message();
  EXPECT_EQ(session->status, 200);
  EXPECT_THAT(session->body, HasSubstr("\"username\":\"alice\""));

  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();
  server.signal(SIGINT);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  auto lines = server.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("INFO  shutting down"));
  EXPECT_THAT(server.out(), Not(HasSubstr(token)));
  // Emby answered the start's question.
  EXPECT_THAT(server.out(), Not(HasSubstr("emby not reachable")));
}

// PostgreSQL stops answering while sign-in records and admin events wait to be written: the
// shutdown gives them what is left of its limit, says in one line what it could not write, by
// kind, and the process ends within the limit.
TEST_F(Lifecycle, ATerminationWithTheDatabaseFrozenEndsWithinTheLimitSayingWhatWasNotWritten) {
  halvo::testing::FakeEmby emby;
  ASSERT_TRUE(emby.status().has_value()) << emby.status().error().message();
  auto proxy = halvo::testing::TcpProxy::start("127.0.0.1",
                                               halvo::testing::viaPort(databaseUrl(), 0).second);
  ASSERT_TRUE(proxy.has_value()) << proxy.error().message();
  auto vars = env();
  for (auto& [k, v] : vars) {
    if (k == "HALVO_EMBY_URL") v = emby.url();
    if (k == "HALVO_DATABASE_URL")
      v = halvo::testing::viaPort(databaseUrl(), (*proxy)->port()).first;
  }
  Child server({}, vars, dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();

  (*proxy)->freeze();
  // Wrong passwords through the proxy on this host for five addresses, ten each (all the
  // throttle lets one address try in a minute): Emby refuses them at once, and each leaves a
  // sign-in record and an admin event to write.
  platform::http::Client client;
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/auth/login";
  for (int a = 0; a < 5; ++a) {
    for (int i = 0; i < 10; ++i) {
      platform::http::ClientRequest guess{.method = "POST", .url = url};
      guess.headers.set("Content-Type", "application/json");
      guess.headers.set("X-Forwarded-For", fmt::format("198.51.100.{}", a + 1));
      guess.body = fmt::format(R"({{"username":"guess-{}-{}","password":"wrong"}})", a, i);
      auto answer = client.send(platform::Context::background(), guess);
      ASSERT_TRUE(answer.has_value()) << answer.error().message();
      ASSERT_EQ(answer->status, 401) << answer->body;
    }
  }

  const auto before = std::chrono::steady_clock::now();
  server.signal(SIGTERM);
  // Timed to the line that ends the book-keeping (or to the end, on a machine where it has none
  // to say: below), not to the process's end: what a sanitised process does after it (its
  // threads joined, its memory searched for leaks) takes what a busy machine gives it. The limit
  // is 10 s; the rest is a margin for a busy machine.
  (void)server.waitForOutput("book-keeping not written");
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s) << server.out();
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
  (*proxy)->restore();

  // Every row is counted, by kind: in the shutdown's one line (and, on a machine so slow that
  // a write ran out of its own time before the signal, in the line of what was dropped).
  std::map<std::string, int> counted;
  int shutdownLines = 0;
  for (const auto& l : server.lines()) {
    if (l.find("book-keeping") == std::string::npos) continue;
    EXPECT_THAT(l, AnyOf(StartsWith("WARN  book-keeping not written"),
                         StartsWith("WARN  book-keeping dropped")));
    shutdownLines += l.starts_with("WARN  book-keeping not written") ? 1 : 0;
    for (const char* kind : {" failed_logins=", " failed_login_events="}) {
      if (auto at = l.find(kind); at != std::string::npos)
        counted[kind] += std::stoi(l.substr(at + std::strlen(kind)));
    }
  }
  EXPECT_LE(shutdownLines, 1);
  EXPECT_EQ(counted[" failed_logins="], 50) << server.out();
  EXPECT_EQ(counted[" failed_login_events="], 50) << server.out();
  EXPECT_THAT(server.out(), Not(HasSubstr("fatal")));
}

// A member's upload still coming when the shutdown's 10 s are up ends the process with the
// fatal line, which says how many requests the limit left. A body still coming is a request in
// progress: the server gathers what its route reads (the preferences, up to 64 KiB) before the
// handler runs, and the shutdown waits for it. Most of it comes at once (60,000 of the 65,536
// bytes declared: two minutes' worth at the minimum rate of 500 B/s), then a byte a second, so
// that it never stalls: it is still coming when the shutdown's limit is up, however slowly
// this machine brings the signal to the gateway.
TEST_F(Lifecycle, ARequestStillRunningAfterTheLimitEndsTheProcessWithFatal) {
  halvo::testing::FakeEmby emby;
  ASSERT_TRUE(emby.status().has_value()) << emby.status().error().message();
  Child server({}, envWith({{"HALVO_EMBY_URL", emby.url()}, {"HALVO_ADMIN_TOKEN", "admin-secret"}}),
               dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();
  const std::string token = signInAlice(port);
  ASSERT_FALSE(token.empty());

  const int upload = connectTo(port);
  ASSERT_GE(upload, 0);
  const std::string partial =
      "PUT /v1/preferences HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer " + token +
      "\r\nX-Halvo-Version: 1.0.0\r\nX-Halvo-Protocol: 1\r\nContent-Type: application/json\r\n"
      "Content-Length: 65536\r\n\r\n" +
      std::string(60000, ' ');
  ASSERT_EQ(::send(upload, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  std::jthread trickle([upload](std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any tick;
    std::unique_lock lock(mu);
    while (!tick.wait_for(lock, stop, 1s, [&] { return stop.stop_requested(); }))
      (void)::send(upload, " ", 1, MSG_NOSIGNAL);
  });
  // The body is being gathered for its member (past the free share every connection has), so
  // the door has let it in: no shutdown can take it for a connection still to be read.
  const std::string runtime = "http://127.0.0.1:" + std::to_string(port) + "/admin/api/runtime";
  ASSERT_TRUE(halvo::testing::eventually(
      [&] {
        platform::http::Client client;
        platform::http::ClientRequest ask{.url = runtime};
        ask.headers.set("Authorization", "Bearer admin-secret");
        auto answer = client.send(platform::Context::background(), ask);
        if (!answer) return false;
        auto doc = platform::json::parse(answer->body);
        if (!doc) return false;
        auto held = doc->root().find("http");
        if (held) held = held->find("memoryByHolder");
        if (held) held = held->find("members");
        return held && held->asUint64().value_or(0) > 0;
      },
      60s, 50ms))
      << server.out();

  server.signal(SIGTERM);
  ASSERT_TRUE(server.waitForOutput("shutting down")) << server.out() << server.err();
  server.signal(SIGINT);  // absorbed: the shutdown goes on waiting
  EXPECT_EQ(server.wait(), 1) << server.out() << server.err();
  trickle.request_stop();
  trickle.join();
  ::close(upload);

  auto lines = server.lines();
  ASSERT_GE(lines.size(), 2u) << server.out();
  EXPECT_THAT(lines[lines.size() - 2], StartsWith("INFO  shutting down"));
  EXPECT_THAT(lines.back(), AllOf(StartsWith("ERROR fatal"), HasSubstr(" requests_left=1 "),
                                  HasSubstr("error=\"context deadline exceeded\"")));
}

TEST_F(Lifecycle, APortInUseEndsTheStartWithTheFatalLineAlone) {
  platform::http::Server holder(platform::http::ServerOptions{.addr = std::string(kAnyPort)},
                                [](platform::http::ResponseWriter&, platform::http::Request&) {});
  ASSERT_TRUE(holder.listen().has_value());

  Env vars = env();
  for (auto& [k, v] : vars)
    if (k == "HALVO_LISTEN_ADDR") v = holder.address();
  Child server({}, vars, dir.path(), "server");
  EXPECT_EQ(server.wait(), 1) << server.out() << server.err();
  auto lines = server.lines();
  ASSERT_EQ(lines.size(), 1u) << server.out();
  EXPECT_THAT(lines[0], AllOf(StartsWith("ERROR fatal"),
                              HasSubstr("error=\"listen tcp " + holder.address() +
                                        ": bind: address already in use\""),
                              HasSubstr("setting=HALVO_LISTEN_ADDR")));
  EXPECT_THAT(server.err(), IsEmpty());
}

// A signal before the start is over is the operator's stop, whatever step it cuts short: one
// line says so, the status is 128 and the signal's number, and nothing reads as a failure.
// While PostgreSQL is waited for (SIGTERM and SIGINT), and while the schema waits for another
// process's migration (the lock held here), where the cut step would otherwise say "store:
// migrate: context canceled".
TEST_F(Lifecycle, ASignalDuringTheStartEndsItAsInterrupted) {
  const auto endsInterrupted = [](Child& server, int sig, const std::string& name) {
    EXPECT_EQ(server.wait(), 128 + sig) << server.out() << server.err();
    const auto lines = server.lines();
    ASSERT_FALSE(lines.empty()) << server.out();
    EXPECT_THAT(lines.back(), AllOf(StartsWith("INFO  start interrupted"),
                                    HasSubstr("signal=" + name), HasSubstr("version=")));
    for (const auto& l : lines) {
      EXPECT_THAT(l, Not(StartsWith("ERROR"))) << server.out();
      if (l.starts_with("WARN")) {
        EXPECT_THAT(l, AnyOf(StartsWith("WARN  waiting for postgres"),
                             StartsWith("WARN  emby not reachable at start")));
      }
    }
    EXPECT_THAT(server.out() + server.err(), Not(HasSubstr("Sekr3t")));
    EXPECT_THAT(server.out(), Not(HasSubstr("canceled")));
  };

  for (const auto& [sig, name] : {std::pair{SIGTERM, "SIGTERM"}, std::pair{SIGINT, "SIGINT"}}) {
    auto vars = env();
    for (auto& [k, v] : vars)
      if (k == "HALVO_DATABASE_URL") v = "postgres://halvo:Sekr3t@127.0.0.1:1/halvo";
    Child server({}, vars, dir.path(), name);
    ASSERT_TRUE(server.waitForOutput("waiting for postgres")) << server.out() << server.err();
    server.signal(sig);
    endsInterrupted(server, sig, name);
    EXPECT_THAT(lineStarting(server.lines(), "WARN  waiting for postgres"), HasSubstr("attempt=1"));
  }

  auto db = platform::pg::Pool::create(databaseUrl());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  const auto bg = platform::Context::background();
  auto holder = db->begin(bg);
  ASSERT_TRUE(holder.has_value()) << holder.error().message();
  ASSERT_TRUE(holder->exec(bg, "SELECT pg_advisory_xact_lock(hashtextextended('halvo:schema', 0))")
                  .has_value());
  Child server({}, env(), dir.path(), "migrating");
  // Until the start waits for the lock (in this suite's database: other programs' migrations
  // wait for theirs in their own).
  ASSERT_TRUE(server.waitForOutput("time zone")) << server.out() << server.err();
  bool waiting = false;
  for (int i = 0; i < 6000 && !waiting; ++i) {
    auto row = db->queryRow(bg,
                            "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND NOT "
                            "granted AND database = (SELECT oid FROM pg_database WHERE datname = "
                            "current_database())");
    ASSERT_TRUE(row.has_value()) << row.error().message();
    std::int64_t n = 0;
    ASSERT_TRUE(row->scan(n).has_value());
    waiting = n > 0;
    if (!waiting) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(waiting) << server.out() << server.err();
  server.signal(SIGINT);
  endsInterrupted(server, SIGINT, "SIGINT");
  (void)holder->rollback(bg);
}

// A TZ that names a FIFO, which the C library would open and wait on at its first time
// conversion (the HTTP Date header, a certificate's dates), holds nothing: the gateway says the
// host's zone is unusable, answers /healthz, and ends at the signal as always.
TEST_F(Lifecycle, ATimeZoneThatNamesAFifoHoldsNothing) {
  const fs::path fifo = dir.path() / "tz-fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // And a zone folder whose "UTC0", the name the C library is then handed, is a FIFO too.
  const fs::path zones = dir.path() / "fifo-zones";
  fs::create_directories(zones);
  ASSERT_EQ(::mkfifo((zones / "UTC0").c_str(), 0600), 0);
  Env e = env();
  e.emplace_back("TZ", fifo.string());
  e.emplace_back("TZDIR", zones.string());
  Child server({}, e, dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();
  auto health = healthOf(port);
  ASSERT_TRUE(health.has_value()) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_THAT(std::string(health->headers.get("Date")), AllOf(HasSubstr(" GMT"), Not(IsEmpty())));
  EXPECT_THAT(lineStarting(server.lines(), "WARN  host time zone unusable"),
              AllOf(HasSubstr("TZ=" + fifo.string()), HasSubstr("is not a regular file")));

  // Status 0 is the gateway's own word that the shutdown ended within its limit; a thread the
  // FIFO held would keep the process from ending at all.
  ASSERT_TRUE(server.waitForOutput("library auto-sync")) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.out() << server.err();
}

// Values the start refuses: -check refuses each at once with the very line the start ends
// with, naming the setting, and the start refuses each before it tries the database (no
// "waiting for postgres": a database it could never reach is not waited for). The cases run a
// few at a time, each -check beside its start. Each case is the setting refused, then any other
// variable it needs.
TEST_F(Lifecycle, CheckRefusesWhatTheStartRefusesWithTheSameLine) {
  fs::create_directories(dir.path() / "a-folder");
  ASSERT_EQ(::mkfifo((dir.path() / "a-fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "missing" / "logs", dir.path() / "logs-nowhere");
  const std::string db = databaseUrl();
  const std::string host = db.substr(0, db.rfind('/'));  // postgres://user:pw@host:port
  const std::string noPort = host.substr(0, host.rfind(':'));
  const std::string query = db.find('?') == std::string::npos ? "?" : "&";
  const std::vector<Env> cases = {
      {{"HALVO_DATABASE_URL", noPort + ":abc/halvo"}},
      {{"HALVO_DATABASE_URL", noPort + ":99999/halvo"}},
      {{"HALVO_DATABASE_URL", db + query + "sslmode=bogus"}},
      {{"HALVO_DATABASE_URL", db + query + "no_such_option=1"}},
      {{"HALVO_DATABASE_URL", db + " "}},
      // The address holds no sslmode: the variable is what to change.
      {{"PGSSLMODE", "bogus"}, {"HALVO_DATABASE_URL", host + "/halvo"}},
      {{"PGTZ", "Bogus/Zone"}},
      {{"PGTZ", "right/UTC"}},
      {{"PGTZ", "2023"}},
      {{"PGTZ", "5x5x5"}},
      {{"PGTZ", "interval 'x'"}},
      {{"PGTZ", "INTERVAL '1 day'"}},
      {{"HALVO_REDIS_URL", "127.0.0.1:6379"}},
      {{"HALVO_REDIS_URL", "redis://127.0.0.1:abc/0"}},
      {{"HALVO_LOG_HISTORY_PATH", (dir.path() / "a-folder").string()}},
      {{"HALVO_LOG_HISTORY_PATH", (dir.path() / "a-fifo").string()}},
      {{"HALVO_LOG_HISTORY_PATH", "/dev/zero"}},
      {{"HALVO_LOG_HISTORY_PATH", "/proc/version"}},
      {{"HALVO_LOG_HISTORY_PATH", (dir.path() / "logs-nowhere" / "events.jsonl").string()}},
      {{"HALVO_EMBY_URL", "192.168.1.20:8096"}},
      {{"HALVO_EMBY_URL", "http://127.0.0.1:1 "}},
      {{"HALVO_TIMEZONE", "right/UTC"}},
  };
  // The fatal line without its time, version and padding.
  const auto fatal = [](const Child& c) {
    for (const std::string& l : c.lines())
      if (l.starts_with("ERROR fatal")) return plainLine(l);
    return std::string("(no fatal line)");
  };
  const auto checkAndStart = [&](std::size_t i) {
    const Env vars = envWith(cases[i]);
    const std::string name = "case" + std::to_string(i);
    return std::pair{std::make_unique<Child>(std::vector<std::string>{"-check"}, vars, dir.path(),
                                             name + "-check"),
                     std::make_unique<Child>(std::vector<std::string>{}, vars, dir.path(), name)};
  };
  inTurns(cases.size(), checkAndStart, [&](std::size_t i, auto& children) {
    Child& check = *children.first;
    Child& start = *children.second;
    const auto& [setting, value] = cases[i].front();
    const std::string what = setting + "=" + value;
    EXPECT_EQ(check.wait(), 1) << what << "\n" << check.out();
    EXPECT_EQ(start.wait(), 1) << what << "\n" << start.out();
    const std::string line = fatal(check);
    EXPECT_EQ(line, fatal(start)) << what;
    const bool named = line.find("error=\"" + setting) != std::string::npos ||
                       line.find("setting=" + setting) != std::string::npos;
    EXPECT_TRUE(named) << line;
    EXPECT_THAT(start.out(), Not(HasSubstr("waiting for postgres"))) << what;
  });

  // A database Redis does not have: nothing tells without asking it, so -check passes it, and
  // the start ends at its first command naming the setting.
  Env vars = env();
  std::erase_if(vars, [](const auto& kv) { return kv.first == "HALVO_REDIS_URL"; });
  const std::string redisUrl = redis->url();
  vars.emplace_back("HALVO_REDIS_URL", redisUrl.substr(0, redisUrl.rfind('/')) + "/99");
  Child check({"-check"}, vars, dir.path(), "db99-check");
  EXPECT_EQ(check.wait(), 0) << check.out();
  Child start({}, vars, dir.path(), "db99");
  EXPECT_EQ(start.wait(), 1) << start.out();
  EXPECT_THAT(fatal(start), AllOf(HasSubstr("error=\"redis: PING: select: ERR DB index is out of "
                                            "range\""),
                                  HasSubstr("setting=HALVO_REDIS_URL")));
}

// What no wait mends past the database's connection ends the start at once, without "waiting
// for postgres", naming what to change: a role that may connect but not create the tables
// (whether the address or PGUSER gave it); so does a rediss:// address whose Redis speaks no
// TLS, and a Redis that is not there or answers later than the limit of every call to it (it is
// never waited for). -check, which contacts nothing, cannot tell. No line of the invalidation
// connection comes before the fatal one. The starts run a few at a time.
TEST_F(Lifecycle, ARefusalNoWaitMendsEndsTheStartAtOnceNamingTheSetting) {
  const std::string db = databaseUrl();
  const std::size_t at = db.find('@');
  const std::string server = db.substr(at + 1, db.find('/', at) - at - 1);  // 127.0.0.1:port
  const std::string redisUrl = redis->url();
  const halvo::testing::RefusingPort noRedis;
  ASSERT_NE(noRedis.port(), 0);
  auto lateRedis = halvo::testing::listenOnLoopback();  // takes the connection, never answers
  ASSERT_TRUE(lateRedis.has_value()) << lateRedis.error().message();
  // PostgreSQL 15 lets only the database's owner create in schema public: a role of its own,
  // in a database it does not own, may connect and no more.
  auto empty = halvo::testing::PgFixture::create("schema refused");
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  auto admin = platform::pg::Pool::create(db);
  ASSERT_TRUE(admin.has_value()) << admin.error().message();
  const std::string reader = fmt::format("halvo_reader_{}", ::getpid());
  for (const std::string& sql :
       {"DROP ROLE IF EXISTS " + reader, "CREATE ROLE " + reader + " LOGIN"}) {
    auto done = admin->exec(platform::Context::background(), sql);
    ASSERT_TRUE(done.has_value()) << done.error().message();
  }
  struct Case {
    std::string name;
    Env vars;
    std::string setting;
    std::string error;  // part of the fatal line's error
  };
  const std::vector<Case> cases = {
      {"rediss:// to a Redis without TLS",
       {{"HALVO_REDIS_URL", "rediss://" + redisUrl.substr(redisUrl.find("://") + 3)}},
       "HALVO_REDIS_URL",
       "does not speak TLS"},
      {"role refused at the schema",
       {{"HALVO_DATABASE_URL",
         fmt::format("postgres://{}@{}/{}?sslmode=disable", reader, server, (*empty)->name())}},
       "HALVO_DATABASE_URL",
       "store: migrate: ERROR: permission denied for schema public (SQLSTATE 42501)"},
      {"role refused at the schema, named by PGUSER",
       {{"HALVO_DATABASE_URL",
         fmt::format("postgres://{}/{}?sslmode=disable", server, (*empty)->name())},
        {"PGUSER", reader}},
       "PGUSER",
       "permission denied for schema public"},
      {"Redis not there",
       {{"HALVO_REDIS_URL", fmt::format("redis://127.0.0.1:{}/0", noRedis.port())}},
       "HALVO_REDIS_URL",
       "connection refused"},
      {"Redis answering too late",
       {{"HALVO_REDIS_URL", fmt::format("redis://127.0.0.1:{}/0", lateRedis->second)}},
       "HALVO_REDIS_URL",
       "redis: PING: read: i/o timeout (no answer within 250ms, the limit of every Redis call)"},
  };
  std::vector<Env> changes;
  for (const Case& c : cases) changes.push_back(c.vars);
  startInTurns(changes, "refused", [&](std::size_t i, Child& start) {
    EXPECT_EQ(start.wait(), 1) << cases[i].name << "\n" << start.out() << start.err();
    EXPECT_THAT(lineStarting(start.lines(), "ERROR fatal"),
                AllOf(HasSubstr("setting=" + cases[i].setting), HasSubstr(cases[i].error)))
        << cases[i].name;
    EXPECT_THAT(start.out(), Not(HasSubstr("waiting for postgres"))) << cases[i].name;
    // Redis is not tracked before it has answered: nothing of it comes before the fatal line.
    EXPECT_THAT(start.out(), Not(HasSubstr("redis invalidation connection"))) << cases[i].name;
    EXPECT_THAT(start.out() + start.err(), Not(HasSubstr("Sekr3t"))) << cases[i].name;
  });
  (void)admin->exec(platform::Context::background(), "DROP ROLE " + reader);
  ::close(lateRedis->first);
}

// A database that refuses the connection, whatever the refusal, is tried ten times, 2 s apart:
// nothing listening, a server still starting up, a front (a proxy whose database is not up yet)
// that closes the connection while TLS is being agreed, and the refusals a wait seldom mends: a
// database or a role the server does not have, a password it refuses, TLS it does not speak, a
// setting sent with the connection that it refuses. Each failure is said with its attempt and
// error, and the tenth, once waited out, ends the start naming what to change: the address, or
// the variable that gave the refused value where the address holds none. The starts run a few
// at a time.
TEST_F(Lifecycle, ADatabaseThatRefusesIsTriedTenTimesThenNamesTheSetting) {
  auto wrongPassword = halvo::testing::PgRefuser::start(
      "28P01", "password authentication failed for user \"halvo\"");
  auto startingUp = halvo::testing::PgRefuser::start("57P03", "the database system is starting up");
  auto front = halvo::testing::PgRefuser::start("", "", {halvo::testing::TlsAnswer::kClose});
  ASSERT_TRUE(wrongPassword && startingUp && front);
  const halvo::testing::RefusingPort nothing;
  ASSERT_NE(nothing.port(), 0);
  const std::string db = databaseUrl();
  const std::size_t at = db.find('@');
  const std::string server = db.substr(at + 1, db.find('/', at) - at - 1);  // 127.0.0.1:port
  struct Case {
    std::string name;
    Env vars;
    std::string setting;
    std::string error;  // part of every warning's error and of the fatal line's
  };
  const std::vector<Case> cases = {
      {"nothing listening",
       {{"HALVO_DATABASE_URL",
         fmt::format("postgres://halvo:Sekr3t@127.0.0.1:{}/halvo?sslmode=disable",
                     nothing.port())}},
       "HALVO_DATABASE_URL",
       "Connection refused"},
      {"starting up",
       {{"HALVO_DATABASE_URL",
         fmt::format("postgres://halvo:Sekr3t@127.0.0.1:{}/halvo?sslmode=disable",
                     (*startingUp)->port())}},
       "HALVO_DATABASE_URL",
       "the database system is starting up"},
      {"handshake cut",
       {{"HALVO_DATABASE_URL",
         fmt::format("postgres://halvo:Sekr3t@127.0.0.1:{}/halvo?sslmode=require",
                     (*front)->port())}},
       "HALVO_DATABASE_URL",
       "server closed the connection"},
      {"missing database",
       {{"HALVO_DATABASE_URL", "postgres://halvo@" + server + "/no_such_db?sslmode=disable"}},
       "HALVO_DATABASE_URL",
       "no_such_db\\\" does not exist"},
      {"unknown role",
       {{"HALVO_DATABASE_URL", "postgres://nobody@" + server + "/halvo?sslmode=disable"}},
       "HALVO_DATABASE_URL",
       "role \\\"nobody\\\" does not exist"},
      {"wrong password",
       {{"HALVO_DATABASE_URL",
         fmt::format("postgres://halvo:Sekr3t@127.0.0.1:{}/halvo?sslmode=disable",
                     (*wrongPassword)->port())}},
       "HALVO_DATABASE_URL",
       "FATAL:  password authentication failed"},
      {"TLS required",
       {{"HALVO_DATABASE_URL", "postgres://halvo@" + server + "/halvo?sslmode=require"}},
       "HALVO_DATABASE_URL",
       "server does not support SSL, but SSL was required"},
      {"TLS required by PGSSLMODE",
       {{"HALVO_DATABASE_URL", "postgres://halvo@" + server + "/halvo"}, {"PGSSLMODE", "require"}},
       "PGSSLMODE",
       "server does not support SSL, but SSL was required"},
      {"refused PGOPTIONS",
       {{"PGOPTIONS", "-c no_such=1"}},
       "PGOPTIONS",
       "unrecognized configuration parameter"},
  };
  std::vector<Env> changes;
  for (const Case& c : cases) changes.push_back(c.vars);
  startInTurns(changes, "tried", [&](std::size_t i, Child& start) {
    const Case& c = cases[i];
    // Ten pauses of 2 s, the tenth failure's too, beside what any start is given.
    EXPECT_EQ(start.wait(kHangLimit + 20s), 1) << c.name << "\n" << start.out() << start.err();
    EXPECT_GE(std::chrono::steady_clock::now() - start.began(), 20s) << c.name;
    const auto lines = start.lines();
    std::vector<std::string> waits;
    std::size_t lastWait = 0, fatal = 0;
    for (std::size_t n = 0; n < lines.size(); ++n) {
      if (lines[n].starts_with("WARN  waiting for postgres")) {
        waits.push_back(lines[n]);
        lastWait = n;
      }
      if (lines[n].starts_with("ERROR fatal")) fatal = n;
    }
    ASSERT_EQ(waits.size(), 10u) << c.name << "\n" << start.out();
    for (std::size_t n = 0; n < waits.size(); ++n) {
      EXPECT_THAT(waits[n], AllOf(HasSubstr(fmt::format("attempt={} ", n + 1)), HasSubstr(c.error)))
          << c.name;
    }
    EXPECT_GT(fatal, lastWait) << c.name << "\n" << start.out();
    EXPECT_THAT(lines[fatal], AllOf(StartsWith("ERROR fatal"), HasSubstr("setting=" + c.setting),
                                    HasSubstr(c.error)))
        << c.name;
    EXPECT_THAT(start.out() + start.err(), Not(HasSubstr("Sekr3t"))) << c.name;
  });
  EXPECT_GE((*startingUp)->refused(), 10);
  EXPECT_GE((*front)->tlsRequests(), 10);
  EXPECT_GE((*wrongPassword)->refused(), 10);
}

// The start's question to Emby tells an address where nothing answers from a server that
// answers with an error, and quotes the answer only so far.
TEST(Command, EmbyAnsweringAnErrorAtTheStartIsSaidWithItsStatus) {
  TempDir dir;
  testing::HealthStandIn notEmby(200);  // 404 and 64 KiB of "x" for every other path
  const Env vars = {
      {"HALVO_LISTEN_ADDR", std::string(kAnyPort)},
      {"HALVO_EMBY_URL", "http://127.0.0.1:" + notEmby.port()},
      {"HALVO_DATABASE_URL", "postgres://halvo@127.0.0.1:1/halvo"},
      {"HALVO_SECRETS_KEY", "k"},
      {"HALVO_LOG_HISTORY_PATH", (dir.path() / "events.jsonl").string()},
  };
  Child server({}, vars, dir.path(), "server");
  ASSERT_TRUE(server.waitForOutput("emby answered an error at start")) << server.out();
  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 143);
  const std::string line = lineStarting(server.lines(), "WARN  emby answered an error at start");
  EXPECT_THAT(line,
              AllOf(HasSubstr("emby=http://127.0.0.1:" + notEmby.port()), HasSubstr("status=404"),
                    HasSubstr("answer=" + std::string(200, 'x') + "…")));
  EXPECT_LT(line.size(), 400u);
  EXPECT_THAT(server.out(), Not(HasSubstr("emby not reachable")));
}

// Televisions that open a connection for every request (connect, send, read the answer, close),
// many at once, on routes that wait on PostgreSQL, on Redis (with the in-process copies off,
// every session is read there) and on a slow Emby: every client still waiting gets its answer;
// none is told its request was abandoned, and none fails. They come in rounds that end with
// every connection closing at once, as the clients of a busy household do between screens:
// the gateway learns of those hang-ups while it closes the same connections, and the next
// round's connections take their place.
TEST_F(Lifecycle, RequestsOnFreshConnectionsAreAnsweredWhileTheirClientsWait) {
  halvo::testing::FakeEmby emby;
  ASSERT_TRUE(emby.status().has_value()) << emby.status().error().message();
  const std::string movie = emby.ids("Movie").at(0);
  emby.addFault({.method = "GET",
                 .path = "/Users/" + emby.userID("alice") + "/Items/" + movie,
                 .times = 0,
                 .delay = 5ms});
  auto vars = env();
  for (auto& [k, v] : vars)
    if (k == "HALVO_EMBY_URL") v = emby.url();
  vars.push_back({"HALVO_LOCAL_CACHE_MB", "0"});
  Child server({}, vars, dir.path(), "server");
  port = waitForListener(server);
  ASSERT_NE(port, 0) << server.out() << server.err();

  const std::string token = signInAlice(port);
  ASSERT_FALSE(token.empty());

  const std::string common = "Host: gateway\r\nAuthorization: Bearer " + token +
                             "\r\nX-Halvo-Version: 1.0.0\r\nX-Halvo-Protocol: 1\r\n";
  const std::string record = R"({"query":"garden"})";
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST /v1/search/history", "POST /v1/search/history HTTP/1.1\r\n" + common +
                                      "Content-Type: application/json\r\nContent-Length: " +
                                      std::to_string(record.size()) + "\r\n\r\n" + record},
      {"GET /v1/search/history", "GET /v1/search/history HTTP/1.1\r\n" + common + "\r\n"},
      {"GET /v1/auth/devices", "GET /v1/auth/devices HTTP/1.1\r\n" + common + "\r\n"},
      {"GET /v1/items/{id}", "GET /v1/items/" + movie + " HTTP/1.1\r\n" + common + "\r\n"},
  };

  constexpr int kRounds = 40, kClients = 128;
  std::map<std::string, std::map<int, int>> statuses;  // route -> status -> count
  for (int round = 0; round < kRounds; ++round) {
    std::vector<int> fds(kClients, -1);
    for (int i = 0; i < kClients; ++i) {
      const auto& text = routes[static_cast<size_t>(round + i) % routes.size()].second;
      fds[i] = connectTo(port);
      if (fds[i] >= 0 && ::send(fds[i], text.data(), text.size(), MSG_NOSIGNAL) !=
                             static_cast<ssize_t>(text.size())) {
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
    for (int i = 0; i < kClients; ++i) {
      const auto& name = routes[static_cast<size_t>(round + i) % routes.size()].first;
      ++statuses[name][fds[i] < 0 ? 0 : readAnswer(fds[i])];
    }
    for (int fd : fds)
      if (fd >= 0) ::close(fd);  // every connection of the round closes at once
  }

  int answered = 0;
  for (const auto& [name, counts] : statuses)
    for (const auto& [status, count] : counts) {
      EXPECT_TRUE(status >= 200 && status < 300) << name << ": " << count << " x " << status;
      answered += count;
    }
  EXPECT_EQ(answered, kClients * kRounds);
  EXPECT_THAT(server.out(), Not(HasSubstr("context canceled")));

  server.signal(SIGTERM);
  EXPECT_EQ(server.wait(), 0) << server.err();
}

}  // namespace
}  // namespace halvo::entry
