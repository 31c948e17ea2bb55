// Connections, the pool, transactions and batches over libpq's asynchronous API.
//
// Every exchange runs on a non-blocking socket and waits with poll() on two descriptors: the
// connection's socket and an eventfd that the caller's Context rings when it ends. A statement
// interrupted that way is cancelled on the server (PQcancel, on a short-lived thread so that
// the caller returns at once) and its connection is closed: it may still hold unread results.
#include <fmt/format.h>
#include <netdb.h>
#include <pg_config_manual.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "platform/core/blocking.h"
#include "platform/core/text.h"
#include "platform/pg/call_tally.h"
#include "platform/pg/detail.h"

namespace halvo::platform::pg {

using namespace detail;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kMask = "xxxxx";

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

std::string_view urlScheme(std::string_view url) {
  for (std::string_view p : {"postgresql://", "postgres://"}) {
    if (hasPrefix(url, p)) return p;
  }
  return {};
}

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned v = 0;
    if (s[i] == '%' && i + 2 < s.size() &&
        std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16).ptr == s.data() + i + 3) {
      out.push_back(static_cast<char>(v));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Where the password of a URL's user part lies, as libpq reads it: the user part ends at the
// first '@' met before any '/', and the password follows its first ':'.
std::optional<std::pair<std::size_t, std::size_t>> userPassword(std::string_view url) {
  std::string_view scheme = urlScheme(url);
  if (scheme.empty()) return std::nullopt;
  std::size_t start = scheme.size();
  std::size_t stop = url.find_first_of("@/", start);
  if (stop == std::string_view::npos || url[stop] != '@') return std::nullopt;
  std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > stop) return std::nullopt;
  return std::make_pair(colon + 1, stop);
}

// Positions [begin, end) of every "password=" value in a query string or keyword list.
std::vector<std::pair<std::size_t, std::size_t>> passwordParams(std::string_view s) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  constexpr std::string_view kKey = "password=";
  for (std::size_t i = 0; i + kKey.size() <= s.size(); ++i) {
    bool boundary = i == 0 || s[i - 1] == '?' || s[i - 1] == '&' || s[i - 1] == ' ';
    bool match =
        boundary && std::equal(kKey.begin(), kKey.end(), s.begin() + i, [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        });
    if (!match) continue;
    std::size_t b = i + kKey.size();
    std::size_t e = b < s.size() && s[b] == '\'' ? s.find('\'', b + 1) : s.find_first_of("& ", b);
    e = e == std::string_view::npos ? s.size() : (s[b] == '\'' ? e + 1 : e);
    out.emplace_back(b, e);
    i = e;
  }
  return out;
}

// Longest first, so that a spelling that contains another is masked whole; no repeats.
void sortSecrets(std::vector<std::string>& secrets) {
  std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
}

}  // namespace

namespace detail {

// Replaces every spelling of a password in a text (libpq's messages may echo parts of the URL).
std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (std::size_t at = text.find(s); at != std::string::npos;
         at = text.find(s, at + kMask.size())) {
      text.replace(at, s.size(), kMask);
    }
  }
  return text;
}

// libpq's multi-line messages on one line, without the trailing newline.
std::string oneLine(std::string_view msg) {
  std::string out;
  bool pendingBreak = false;
  for (char ch : msg) {
    if (ch == '\n') {
      pendingBreak = true;
      continue;
    }
    if (pendingBreak) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      if (!out.empty()) out += "; ";
      pendingBreak = false;
      if (ch == '\t' || ch == ' ') continue;
    }
    out += ch;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
  return out;
}

}  // namespace detail

// --- configuration -----------------------------------------------------------------------------

namespace {

// libpq's reading of an integer option: strtol after leading white space, trailing white space
// allowed, within an int.
bool libpqInt(const std::string& text, int& out) {
  const char* v = text.c_str();
  while (*v != '\0' && std::isspace(static_cast<unsigned char>(*v))) ++v;
  char* end = nullptr;
  errno = 0;
  const long n = std::strtol(v, &end, 10);
  if (end == v || errno != 0 || n != static_cast<int>(n)) return false;
  while (*end != '\0' && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end != '\0') return false;
  out = static_cast<int>(n);
  return true;
}

std::size_t listLength(const std::string& list) {
  return static_cast<std::size_t>(std::count(list.begin(), list.end(), ',')) + 1;
}

// The first problem `check` finds among the non-empty items of the comma-separated `list`.
template <typename Check>
std::optional<std::string> firstItemProblem(const std::string& list, const Check& check) {
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const std::string one = list.substr(start, comma - start);
    if (!one.empty()) {
      if (auto p = check(one)) return p;
    }
    if (comma == std::string::npos) return std::nullopt;
    start = comma + 1;
  }
}

// A value libpq refuses, in its own words, and the environment variable it came from ("" when
// it came from the URL).
struct OptionProblem {
  std::string text;
  std::string setting;
};

// An option's value as libpq takes it: the URL's, else its environment variable's.
struct OptionValue {
  std::string text;
  std::string from;  // the environment variable; "" for the URL
};

std::optional<OptionValue> takenValue(const PQconninfoOption& o) {
  if (o.val != nullptr) return OptionValue{o.val, ""};
  if (const char* env = o.envvar != nullptr ? std::getenv(o.envvar) : nullptr) {
    return OptionValue{env, o.envvar};
  }
  return std::nullopt;
}

// What libpq refuses of the parsed options (each the URL's value, else its environment
// variable's) before it reaches any server: the counts of hosts, addresses and ports, each
// port and numeric address, the values of the enumerated options, the integer options. Its own
// messages, so that this says what a connection attempt would. nullopt when all is well.
std::optional<OptionProblem> connectProblem(const PQconninfoOption* opts) {
  std::map<std::string, OptionValue, std::less<>> v;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (auto taken = takenValue(*o)) v[o->keyword] = std::move(*taken);
  }
  const auto get = [&v](std::string_view key) {
    auto it = v.find(key);
    return it == v.end() ? std::string() : it->second.text;
  };
  const auto problem = [&v](std::string_view key,
                            std::optional<std::string> text) -> std::optional<OptionProblem> {
    if (!text) return std::nullopt;
    auto it = v.find(key);
    return OptionProblem{std::move(*text), it == v.end() ? std::string() : it->second.from};
  };
  const std::string host = get("host"), hostaddr = get("hostaddr"), port = get("port");
  std::size_t hosts = 1;
  if (!hostaddr.empty()) {
    hosts = listLength(hostaddr);
    if (!host.empty() && listLength(host) != hosts) {
      return problem("hostaddr", fmt::format("could not match {} host names to {} hostaddr values",
                                             listLength(host), hosts));
    }
  } else if (!host.empty()) {
    hosts = listLength(host);
  }
  if (!port.empty() && listLength(port) != 1 && listLength(port) != hosts) {
    return problem("port", fmt::format("could not match {} port numbers to {} hosts",
                                       listLength(port), hosts));
  }

  const auto oneOf =
      [&](std::string_view key,
          std::initializer_list<std::string_view> allowed) -> std::optional<std::string> {
    const std::string value = get(key);
    if (value.empty() || std::find(allowed.begin(), allowed.end(), value) != allowed.end())
      return std::nullopt;
    return fmt::format("invalid {} value: \"{}\"", key, value);
  };
  if (auto p =
          problem("channel_binding", oneOf("channel_binding", {"disable", "prefer", "require"})))
    return p;
  if (auto p = problem("sslmode", oneOf("sslmode", {"disable", "allow", "prefer", "require",
                                                    "verify-ca", "verify-full"})))
    return p;
  // Protocol versions are compared without regard to letter case.
  const auto tlsVersion = [&](std::string_view key, int& rank) -> std::optional<std::string> {
    const std::string value = get(key);
    rank = 0;
    if (value.empty()) return std::nullopt;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    constexpr std::string_view kVersions[] = {"tlsv1", "tlsv1.1", "tlsv1.2", "tlsv1.3"};
    for (int i = 0; i < 4; ++i) {
      if (lower == kVersions[i]) {
        rank = i + 1;
        return std::nullopt;
      }
    }
    return fmt::format("invalid {} value: \"{}\"", key, value);
  };
  int minTLS = 0, maxTLS = 0;
  if (auto p = problem("ssl_min_protocol_version", tlsVersion("ssl_min_protocol_version", minTLS)))
    return p;
  if (auto p = problem("ssl_max_protocol_version", tlsVersion("ssl_max_protocol_version", maxTLS)))
    return p;
  if (minTLS != 0 && maxTLS != 0 && minTLS > maxTLS)
    return problem("ssl_max_protocol_version", "invalid SSL protocol version range");
  if (auto p = problem("gssencmode", oneOf("gssencmode", {"disable", "prefer", "require"})))
    return p;
  if (auto p = problem("target_session_attrs",
                       oneOf("target_session_attrs", {"any", "read-write", "read-only", "primary",
                                                      "standby", "prefer-standby"})))
    return p;

  // libpq quotes the value from its first non-blank character.
  const auto integer = [](std::string_view key, const std::string& value,
                          int& out) -> std::optional<std::string> {
    if (libpqInt(value, out)) return std::nullopt;
    const std::size_t first = value.find_first_not_of(" \t\n\r\f\v");
    return fmt::format("invalid integer value \"{}\" for connection option \"{}\"",
                       first == std::string::npos ? std::string() : value.substr(first), key);
  };
  if (auto p = problem(
          "port", firstItemProblem(port, [&](const std::string& one) -> std::optional<std::string> {
            int n = 0;
            if (auto bad = integer("port", one, n)) return bad;
            if (n < 1 || n > 65535) return fmt::format("invalid port number: \"{}\"", one);
            return std::nullopt;
          }))) {
    return p;
  }
  for (std::string_view key : {"keepalives", "keepalives_idle", "keepalives_interval",
                               "keepalives_count", "tcp_user_timeout"}) {
    const std::string value = get(key);
    int n = 0;
    if (!value.empty()) {
      if (auto p = problem(key, integer(key, value, n))) return p;
    }
  }
  return problem(
      "hostaddr",
      firstItemProblem(hostaddr, [](const std::string& one) -> std::optional<std::string> {
        addrinfo hint{};
        hint.ai_socktype = SOCK_STREAM;
        hint.ai_flags = AI_NUMERICHOST;  // never a name lookup
        addrinfo* found = nullptr;
        const int rc = ::getaddrinfo(one.c_str(), nullptr, &hint, &found);
        if (found != nullptr) ::freeaddrinfo(found);
        if (rc != 0) {
          return fmt::format("could not parse network address \"{}\": {}", one, ::gai_strerror(rc));
        }
        return std::nullopt;
      }));
}

}  // namespace

std::string maskUrl(std::string_view url) {
  std::string out(url);
  if (auto up = userPassword(out)) out.replace(up->first, up->second - up->first, kMask);
  auto params = passwordParams(out);
  for (auto it = params.rbegin(); it != params.rend(); ++it) {
    out.replace(it->first, it->second - it->first, kMask);
  }
  return out;
}

Result<PoolConfig> parseConfig(std::string_view url) {
  std::string_view scheme = urlScheme(url);
  if (scheme.empty()) {
    // Not echoed: whatever it is, it may hold a password in a form we cannot find.
    return Fail(Error::make<Refused>(
        "cannot parse database url: want a postgres:// or postgresql:// URL", ""));
  }
  PoolConfig cfg;
  cfg.maskedUrl = maskUrl(url);
  cfg.maxConns = std::max(4, static_cast<int>(std::thread::hardware_concurrency()));
  auto fail = [&cfg](std::string_view reason) {
    return Fail(Error::make<Refused>(fmt::format("cannot parse `{}`: {}", cfg.maskedUrl,
                                                 redact(std::string(reason), cfg.secrets)),
                                     ""));
  };
  if (auto up = userPassword(url)) {
    auto raw = url.substr(up->first, up->second - up->first);
    cfg.secrets.emplace_back(raw);
    cfg.secrets.push_back(percentDecode(raw));
  }
  for (auto [b, e] : passwordParams(url)) {
    auto raw = url.substr(b, e - b);
    cfg.secrets.emplace_back(raw);
    cfg.secrets.push_back(percentDecode(raw));
  }
  sortSecrets(cfg.secrets);

  // The query starts at the first '?' after the user part (a password may hold one).
  std::size_t hostStart = scheme.size();
  if (auto up = userPassword(url)) hostStart = up->second + 1;
  std::size_t q = url.find('?', hostStart);
  std::string base(url.substr(0, q));
  std::vector<std::string> kept;
  if (q != std::string_view::npos) {
    std::string_view query = url.substr(q + 1);
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      std::string key = percentDecode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
      auto intValue = [&](int& out, int min) -> Status {
        int v = 0;
        auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc() || p != value.data() + value.size()) {
          return fail(fmt::format("cannot parse {}: invalid syntax \"{}\"", key, value));
        }
        if (v < min) return fail(fmt::format("{} too small: {}", key, v));
        out = v;
        return {};
      };
      auto durationValue = [&](Clock::duration& out, bool positive) -> Status {
        auto d = parseDuration(value);
        if (!d) return fail(fmt::format("invalid {}: {}", key, d.error().message()));
        if (positive ? *d <= Clock::duration::zero() : *d < Clock::duration::zero()) {
          return fail(
              fmt::format("invalid {}: must be {}", key, positive ? "positive" : "non-negative"));
        }
        out = std::chrono::duration_cast<Clock::duration>(*d);
        return {};
      };
      Status st;
      if (key == "pool_max_conns") {
        st = intValue(cfg.maxConns, 1);
      } else if (key == "pool_min_conns") {
        st = intValue(cfg.minConns, 0);
      } else if (key == "pool_max_conn_lifetime") {
        st = durationValue(cfg.maxConnLifetime, true);
      } else if (key == "pool_max_conn_lifetime_jitter") {
        st = durationValue(cfg.maxConnLifetimeJitter, false);
      } else if (key == "pool_max_conn_idle_time") {
        st = durationValue(cfg.maxConnIdleTime, true);
      } else if (key == "pool_health_check_period") {
        st = durationValue(cfg.healthCheckPeriod, true);
      } else {
        if (key == "connect_timeout") {
          int secs = 0;
          auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
          // libpq's rule: zero or less waits for ever, and less than 2 s is 2 s.
          if (ec == std::errc() && p == value.data() + value.size() && secs > 0) {
            cfg.connectTimeout = std::chrono::seconds(std::max(secs, 2));
          }
        }
        kept.emplace_back(pair);
      }
      if (!st) return std::unexpected(st.error());
    }
  }
  if (cfg.minConns > cfg.maxConns) {
    return fail(fmt::format("pool_min_conns ({}) is above pool_max_conns ({})", cfg.minConns,
                            cfg.maxConns));
  }
  cfg.conninfo = base;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    cfg.conninfo += i == 0 ? '?' : '&';
    cfg.conninfo += kept[i];
  }

  // Let libpq judge the rest now, so that a bad URL fails here and not at the first call.
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(cfg.conninfo.c_str(), &err);
  if (opts == nullptr) {
    std::string reason = err != nullptr ? oneLine(err) : "out of memory";
    PQfreemem(err);
    return fail(reason);
  }
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (std::strcmp(o->keyword, "password") == 0 && o->val != nullptr && *o->val != '\0') {
      cfg.secrets.emplace_back(o->val);
    }
  }
  sortSecrets(cfg.secrets);
  // What libpq would refuse only once it tries to connect, said now, when the address is read:
  // -check, which reaches no server, finds it, and the start can tell an address that can never
  // work from a server that is down.
  std::optional<OptionProblem> problem = connectProblem(opts);
  PQconninfoFree(opts);
  if (problem && problem->setting.empty()) return fail(problem->text);
  // The address holds none of it: the variable is what to change.
  if (problem) {
    return Fail(Error::make<Refused>(
        fmt::format("{}: {}", problem->setting, redact(problem->text, cfg.secrets)),
        problem->setting));
  }
  return cfg;
}

// --- one connection ----------------------------------------------------------------------------

namespace {

// The eventfd a Context rings when it ends, shared with the Context's callback, which may run
// late on another thread: it only writes while the operation that registered it is running.
struct Waker {
  std::mutex mu;
  int fd = -1;
  bool armed = false;

  void ring() {
    std::lock_guard lock(mu);
    if (armed && fd >= 0) {
      std::uint64_t one = 1;
      ssize_t n = ::write(fd, &one, sizeof one);
      (void)n;
    }
  }
};

// Arms the waker for one operation and rings it when the context ends.
class OpScope {
 public:
  OpScope(const Context& ctx, std::shared_ptr<Waker> w) : w_(std::move(w)) {
    {
      std::lock_guard lock(w_->mu);
      std::uint64_t drained = 0;
      while (::read(w_->fd, &drained, sizeof drained) > 0) {
      }
      w_->armed = true;
    }
    reg_ = ctx.onDone([w = w_] { w->ring(); });
  }
  OpScope(const OpScope&) = delete;
  OpScope& operator=(const OpScope&) = delete;
  ~OpScope() {
    reg_ = Context::Registration();
    std::lock_guard lock(w_->mu);
    w_->armed = false;
  }

 private:
  std::shared_ptr<Waker> w_;
  Context::Registration reg_;
};

enum class Ready { kSocket, kWoken, kTimeout, kError };

Ready waitFor(int sock, short events, int wakeFd, std::optional<Clock::time_point> deadline) {
  pollfd fds[2] = {{sock, events, 0}, {wakeFd, POLLIN, 0}};
  for (;;) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return Ready::kTimeout;
      timeout = static_cast<int>(std::min<long long>(left, 60'000));
    }
    BlockingRegion waiting;
    int n = ::poll(fds, 2, timeout);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Ready::kError;
    }
    if (fds[1].revents != 0) return Ready::kWoken;
    if (fds[0].revents != 0) return Ready::kSocket;
  }
}

void ignoreNotice(void*, const char*) {}

// The value libpq takes for `keyword` of `conninfo`; nullopt when it has none.
std::optional<OptionValue> optionValue(const std::string& conninfo, std::string_view keyword) {
  std::optional<OptionValue> out;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), nullptr);
  if (opts == nullptr) return out;
  for (const PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (keyword != o->keyword) continue;
    out = takenValue(*o);
    break;
  }
  PQconninfoFree(opts);
  return out;
}

bool sqlStateChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// A connection's refusal as libpq writes it when asked for every field ("FATAL:  3D000:
// database ..." and a "LOCATION:" line): the server's SQLSTATE (the last, when several hosts
// answered) and the text as libpq writes it by default. Before a connection exists libpq
// keeps the server's error fields to itself, and the verbose text is the one place it gives
// the code.
std::pair<std::string, std::string> splitSqlState(std::string_view verbose) {
  constexpr std::string_view kDropped[] = {
      "LOCATION:  ",    "SCHEMA NAME:  ",   "TABLE NAME:  ",
      "COLUMN NAME:  ", "DATATYPE NAME:  ", "CONSTRAINT NAME:  "};
  std::string code, text;
  while (!verbose.empty()) {
    const std::size_t eol = verbose.find('\n');
    std::string line(verbose.substr(0, eol));
    verbose = eol == std::string_view::npos ? std::string_view() : verbose.substr(eol + 1);
    if (std::any_of(std::begin(kDropped), std::end(kDropped),
                    [&](std::string_view p) { return line.starts_with(p); })) {
      continue;
    }
    // "<severity>:  <code>: <message>"
    for (std::size_t at = line.find(":  "); at != std::string::npos;
         at = line.find(":  ", at + 1)) {
      const std::size_t c = at + 3;
      if (c + 7 <= line.size() && line[c + 5] == ':' && line[c + 6] == ' ' &&
          std::all_of(line.begin() + static_cast<std::ptrdiff_t>(c),
                      line.begin() + static_cast<std::ptrdiff_t>(c + 5), sqlStateChar)) {
        code = line.substr(c, 5);
        line.erase(c, 7);
        break;
      }
    }
    text += line;
    if (eol != std::string_view::npos) text += '\n';
  }
  return {code, text};
}

// Whether a failure while TLS was being agreed is the server's answer rather than a connection
// cut short: it said it has no TLS, or the handshake was refused by its checks. A certificate
// that fails them is said by libpq as OpenSSL's first reason ("SSL error: certificate verify
// failed", or "SSL error: EVP lib" for one signed by another key of an authority of the same
// name), as a host name it does not match, or as no root certificate to check it against. A
// front that accepts and then closes or resets the connection mid-handshake (a proxy whose
// database is not up yet) is said otherwise ("server closed the connection unexpectedly", "SSL
// SYSCALL error: EOF detected", OpenSSL's "unexpected eof while reading"). libpq says these only
// in words; the gateway sets no locale, so they are libpq's own English ones.
bool tlsRefused(std::string_view text) {
  const auto has = [&text](std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  if (has("server does not support SSL, but SSL was required") || has("does not match host name") ||
      has("root certificate file")) {
    return true;
  }
  return has("SSL error: ") && !has("unexpected eof");
}

// The setting to change when a refused connection would be refused again, whatever the wait:
// "" for the URL, or the environment variable libpq took the value from; nullopt when waiting
// may mend it (a server starting up or shutting down, out of connection slots, unreachable, or
// a TLS handshake cut short). `phase` is where the connection stood when it failed, `text`
// libpq's message.
std::optional<std::string> lastingRefusal(const std::string& conninfo, std::string_view code,
                                          ConnStatusType phase, std::string_view text) {
  const auto from = [&](std::string_view keyword) {
    const auto taken = optionValue(conninfo, keyword);
    return taken ? taken->from : std::string();
  };
  if (code.empty()) {
    // Failed while TLS was being agreed, which sslmode requires: the server has none, or none
    // that passes the checks sslmode asks for.
    if (phase != CONNECTION_SSL_STARTUP || !tlsRefused(text)) return std::nullopt;
    const auto mode = optionValue(conninfo, "sslmode");
    if (mode &&
        (mode->text == "require" || mode->text == "verify-ca" || mode->text == "verify-full")) {
      return mode->from;
    }
    return std::nullopt;
  }
  if (code == "28P01") return from("password");
  if (code.starts_with("28") || code == "42501") return from("user");
  if (code == "3D000") return from("dbname");
  if (code.starts_with("22") || code == "42601" || code == "42704" || code == "55P02") {
    // Sent in the start-up message: the options first, then PGTZ (libpq's own).
    if (const auto options = optionValue(conninfo, "options")) return options->from;
    const char* zone = std::getenv("PGTZ");
    if (zone != nullptr && !equalFoldASCII(zone, "default")) return std::string("PGTZ");
    return std::string();
  }
  return std::nullopt;
}

Error ctxError(const Context& ctx) { return ctx.err().value_or(ErrCanceled); }

}  // namespace

std::string optionSource(std::string_view url, std::string_view keyword) {
  auto cfg = parseConfig(url);
  if (!cfg) return {};
  const auto taken = optionValue(cfg->conninfo, keyword);
  return taken ? taken->from : std::string();
}

std::vector<std::string> serverSources(std::string_view url) {
  std::vector<std::string> out;
  auto cfg = parseConfig(url);
  if (!cfg) return out;
  // A numeric address, when given, is what libpq dials; the host name then only names it.
  auto host = optionValue(cfg->conninfo, "hostaddr");
  if (!host || host->text.empty()) host = optionValue(cfg->conninfo, "host");
  for (const auto& taken : {host, optionValue(cfg->conninfo, "port")}) {
    if (taken && !taken->text.empty() && !taken->from.empty()) out.push_back(taken->from);
  }
  return out;
}

std::string serverAddress(std::string_view url) {
  auto cfg = parseConfig(url);
  if (!cfg) return {};
  const auto value = [&cfg](std::string_view keyword) {
    auto taken = optionValue(cfg->conninfo, keyword);
    return taken ? taken->text : std::string();
  };
  const auto items = [](const std::string& list) {
    std::vector<std::string> out;
    for (std::size_t start = 0;;) {
      const std::size_t comma = list.find(',', start);
      out.push_back(list.substr(start, comma - start));
      if (comma == std::string::npos) return out;
      start = comma + 1;
    }
  };
  // libpq dials the numeric address where one is given; the host name then only names it.
  const std::vector<std::string> names = items(value("host")), numbers = items(value("hostaddr"));
  const std::vector<std::string> ports = items(value("port"));
  const std::size_t count = std::max(names.size(), numbers.size());
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string host = i < numbers.size() ? numbers[i] : "";
    if (host.empty() && i < names.size()) host = names[i];
    // No host is libpq's own socket folder.
    if (host.empty()) host = DEFAULT_PGSOCKET_DIR;
    if (host.find(':') != std::string::npos && !host.starts_with('/') && !host.starts_with('@'))
      host = "[" + host + "]";
    std::string port = ports.size() == 1 ? ports[0] : (i < ports.size() ? ports[i] : "");
    if (port.empty()) port = "5432";  // libpq's own
    if (!out.empty()) out += ',';
    out += host + ":" + port;
  }
  return out;
}

// Cancel requests of one pool that may wait for the server at once.
constexpr int kMaxCancelsInFlight = 4;

class Conn {
 public:
  Conn(const PoolConfig& cfg) : cfg_(cfg), waker_(std::make_shared<Waker>()) {
    waker_->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() {
    close();
    std::lock_guard lock(waker_->mu);
    if (waker_->fd >= 0) ::close(waker_->fd);
    waker_->fd = -1;
  }

  static Result<std::unique_ptr<Conn>> open(const Context& ctx, const PoolConfig& cfg);

  bool ok() const { return pg_ != nullptr && PQstatus(pg_) == CONNECTION_OK; }
  bool inTransaction() const { return ok() && PQtransactionStatus(pg_) != PQTRANS_IDLE; }

  // False when the server has closed the connection, sent something unasked, or it is too old.
  bool healthy(Clock::time_point now);

  Result<Rows> run(const Context& ctx, std::string_view sql, const Params& params);
  Result<std::vector<Rows>> pipeline(const Context& ctx, const Batch& batch);
  Status script(const Context& ctx, std::string_view sql);

  void close() {
    if (pg_ != nullptr) PQfinish(pg_);
    pg_ = nullptr;
  }

  Clock::time_point expiresAt;
  Clock::time_point lastUsed;
  // Cancel requests of the pool's connections still waiting for the server (see interrupted).
  std::shared_ptr<std::atomic<int>> cancelsInFlight;

 private:
  Status begin(const Context& ctx);
  // Waits for the socket (or the context's end) and takes in what arrived.
  Status await(const Context& ctx, short events);
  Status flush(const Context& ctx);
  // The next result of the exchange (nullptr between statements and at its end).
  Result<PGresult*> next(const Context& ctx);
  Error lost(std::string_view what);
  Error interrupted(const Context& ctx);

  const PoolConfig& cfg_;
  std::shared_ptr<Waker> waker_;
  PGconn* pg_ = nullptr;
};

Result<std::unique_ptr<Conn>> Conn::open(const Context& ctx, const PoolConfig& cfg) {
  if (ctx.done()) return Fail(ctxError(ctx));
  auto c = std::make_unique<Conn>(cfg);
  if (c->waker_->fd < 0)
    return Fail(fmt::format("failed to connect: eventfd: {}", std::strerror(errno)));
  // The driver reads and writes UTF-8 whatever the database's encoding.
  const char* keys[] = {"dbname", "client_encoding", nullptr};
  const char* values[] = {cfg.conninfo.c_str(), "UTF8", nullptr};
  c->pg_ = PQconnectStartParams(keys, values, 1);
  if (c->pg_ == nullptr) return Fail("failed to connect: out of memory");
  auto failed = [&](std::string_view why) {
    auto e = Error(redact(fmt::format("failed to connect: {}", why), cfg.secrets));
    c->close();
    return std::unexpected(e);
  };
  if (PQstatus(c->pg_) == CONNECTION_BAD) return failed(oneLine(PQerrorMessage(c->pg_)));
  PQsetErrorVerbosity(c->pg_, PQERRORS_VERBOSE);  // for the SQLSTATE of a refusal
  const auto refused = [&](ConnStatusType phase) {
    auto [code, text] = splitSqlState(PQerrorMessage(c->pg_));
    text = redact(fmt::format("failed to connect: {}", oneLine(text)), cfg.secrets);
    c->close();
    if (auto setting = lastingRefusal(cfg.conninfo, code, phase, text)) {
      return std::unexpected(Error::make<Refused>(std::move(text), std::move(*setting), code));
    }
    return std::unexpected(Error(std::move(text)));
  };

  OpScope op(ctx, c->waker_);
  std::optional<Clock::time_point> deadline;
  if (cfg.connectTimeout) deadline = Clock::now() + *cfg.connectTimeout;
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  ConnStatusType phase = PQstatus(c->pg_);
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return refused(phase);
    short events = st == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (waitFor(PQsocket(c->pg_), events, c->waker_->fd, deadline)) {
      case Ready::kWoken:
        c->close();
        return std::unexpected(Error::wrap("failed to connect", ctxError(ctx)));
      case Ready::kTimeout:
        return failed("timeout");
      case Ready::kError:
        return failed(std::strerror(errno));
      case Ready::kSocket:
        break;
    }
    phase = PQstatus(c->pg_);
    st = PQconnectPoll(c->pg_);
  }
  PQsetErrorVerbosity(c->pg_, PQERRORS_DEFAULT);
  if (PQsetnonblocking(c->pg_, 1) != 0) return failed(oneLine(PQerrorMessage(c->pg_)));
  // libpq prints notices ("relation ... already exists, skipping") to stderr by default.
  PQsetNoticeProcessor(c->pg_, ignoreNotice, nullptr);
  return c;
}

bool Conn::healthy(Clock::time_point now) {
  if (!ok() || now >= expiresAt) return false;
  // An idle connection has nothing to read unless the server is closing it (a terminated
  // backend sends its FATAL message, then EOF) or sent something unasked: either way, drop it.
  pollfd p{PQsocket(pg_), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

Error Conn::lost(std::string_view what) {
  std::string msg = pg_ != nullptr ? oneLine(PQerrorMessage(pg_)) : std::string();
  close();
  if (msg.empty()) msg = std::string(what);
  return Error::withCause(redact(fmt::format("{}: {}", ErrConnClosed.message(), msg), cfg_.secrets),
                          ErrConnClosed);
}

Error Conn::interrupted(const Context& ctx) {
  // Ask the server to stop the statement, then drop the connection: whatever it still sends
  // for the statement would otherwise be read as the answer to the next one.
  // A server that stopped answering keeps a cancel request waiting as long as it keeps the
  // statement: past a few such requests, more would only pile up threads, so the connection is
  // just dropped (the server ends the statement when it finds its client gone).
  const bool room =
      cancelsInFlight == nullptr || cancelsInFlight->fetch_add(1) < kMaxCancelsInFlight;
  PGcancel* cancel = room ? PQgetCancel(pg_) : nullptr;
  if (cancel != nullptr) {
    std::thread([cancel, inFlight = cancelsInFlight] {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
      if (inFlight) inFlight->fetch_sub(1);
    }).detach();
  } else if (cancelsInFlight) {
    cancelsInFlight->fetch_sub(1);
  }
  close();
  return ctxError(ctx);
}

Status Conn::begin(const Context& ctx) {
  if (!ok()) return Fail(ErrConnClosed);
  if (ctx.done()) return Fail(ctxError(ctx));
  return {};
}

Status Conn::await(const Context& ctx, short events) {
  if (PQsocket(pg_) < 0) return Fail(lost("no socket"));
  switch (waitFor(PQsocket(pg_), events, waker_->fd, std::nullopt)) {
    case Ready::kWoken:
      return Fail(interrupted(ctx));
    case Ready::kError:
    case Ready::kTimeout:
      return Fail(lost(std::strerror(errno)));
    case Ready::kSocket:
      break;
  }
  if (PQconsumeInput(pg_) == 0) return Fail(lost("read failed"));
  return {};
}

Status Conn::flush(const Context& ctx) {
  for (;;) {
    int r = PQflush(pg_);
    if (r == 0) return {};
    if (r < 0) return Fail(lost("write failed"));
    // Read while writing: the server may be answering already, and would stop reading from us
    // once its own output is blocked.
    if (auto st = await(ctx, POLLIN | POLLOUT); !st) return st;
  }
}

Result<PGresult*> Conn::next(const Context& ctx) {
  while (PQisBusy(pg_) != 0) {
    if (auto st = await(ctx, POLLIN); !st) return std::unexpected(st.error());
  }
  return PQgetResult(pg_);
}

namespace {

// libpq's parameter arrays for one statement.
struct ParamArrays {
  std::vector<Oid> types;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;

  static Result<ParamArrays> of(const Params& params) {
    if (params.size() > 65535) return Fail("extended protocol limited to 65535 parameters");
    ParamArrays a;
    for (std::size_t i = 0; i < params.size(); ++i) {
      const Param& p = params[i];
      if (!p.invalid().empty()) return Fail(fmt::format("parameter ${}: {}", i + 1, p.invalid()));
      a.types.push_back(p.oid());
      a.values.push_back(p.isNull() ? nullptr : p.bytes().c_str());
      a.lengths.push_back(static_cast<int>(p.bytes().size()));
      a.formats.push_back(p.binary() ? 1 : 0);
    }
    return a;
  }
};

bool sendParams(PGconn* pg, const std::string& sql, const ParamArrays& a) {
  return PQsendQueryParams(pg, sql.c_str(), static_cast<int>(a.types.size()), a.types.data(),
                           a.values.data(), a.lengths.data(), a.formats.data(), 1) == 1;
}

}  // namespace

Result<Rows> Conn::run(const Context& ctx, std::string_view sql, const Params& params) {
  if (auto st = begin(ctx); !st) return std::unexpected(st.error());
  auto arrays = ParamArrays::of(params);
  if (!arrays) return std::unexpected(arrays.error());
  OpScope op(ctx, waker_);
  if (!sendParams(pg_, std::string(sql), *arrays)) return Fail(lost("send failed"));
  if (auto st = flush(ctx); !st) return std::unexpected(st.error());
  std::optional<Rows> rows;
  std::optional<Error> failure;
  for (;;) {
    auto r = next(ctx);
    if (!r) return std::unexpected(r.error());
    if (*r == nullptr) break;
    switch (PQresultStatus(*r)) {
      case PGRES_TUPLES_OK:
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
        if (!rows) {
          rows = makeRows(*r);
        } else {
          PQclear(*r);
        }
        break;
      case PGRES_FATAL_ERROR:
        if (!failure) failure = serverError(*r);
        PQclear(*r);
        break;
      default:
        // COPY and the like: the exchange cannot go on.
        PQclear(*r);
        close();
        return Fail("unsupported result (COPY is not supported)");
    }
  }
  if (failure) return std::unexpected(*failure);
  if (!rows) return Fail("no result from the server");
  return std::move(*rows);
}

Result<std::vector<Rows>> Conn::pipeline(const Context& ctx, const Batch& batch) {
  if (batch.empty()) return std::vector<Rows>{};
  if (auto st = begin(ctx); !st) return std::unexpected(st.error());
  std::vector<ParamArrays> arrays;
  arrays.reserve(batch.size());
  for (const auto& item : batch.items()) {
    auto a = ParamArrays::of(item.params);
    if (!a)
      return std::unexpected(
          Error::wrap(fmt::format("batch statement {}", arrays.size() + 1), a.error()));
    arrays.push_back(std::move(*a));
  }
  OpScope op(ctx, waker_);
  if (PQenterPipelineMode(pg_) != 1) return Fail(lost("cannot enter pipeline mode"));
  // A run of the same statement with the same parameter types (one upsert per item, say) is
  // parsed and analysed once: prepared as the unnamed statement, then bound once per item.
  // Each preparation answers with a result of its own, read and dropped below.
  std::vector<bool> preparedBefore(batch.size(), false);
  const auto& items = batch.items();
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const bool sameAsPrevious =
        i > 0 && items[i].sql == items[i - 1].sql && arrays[i].types == arrays[i - 1].types;
    const bool sameAsNext = i + 1 < batch.size() && items[i + 1].sql == items[i].sql &&
                            arrays[i + 1].types == arrays[i].types;
    bool sent;
    if (sameAsPrevious || sameAsNext) {
      if (!sameAsPrevious) {
        preparedBefore[i] = true;
        if (PQsendPrepare(pg_, "", items[i].sql.c_str(), static_cast<int>(arrays[i].types.size()),
                          arrays[i].types.data()) != 1) {
          return Fail(lost("send failed"));
        }
      }
      const ParamArrays& a = arrays[i];
      sent = PQsendQueryPrepared(pg_, "", static_cast<int>(a.values.size()), a.values.data(),
                                 a.lengths.data(), a.formats.data(), 1) == 1;
    } else {
      sent = sendParams(pg_, items[i].sql, arrays[i]);
    }
    if (!sent) return Fail(lost("send failed"));
  }
  if (PQpipelineSync(pg_) != 1) return Fail(lost("send failed"));
  if (auto st = flush(ctx); !st) return std::unexpected(st.error());

  // One run of results per statement (and per preparation), each ended by nullptr; then the
  // sync point. After a failure the server skips the rest (PGRES_PIPELINE_ABORTED) and the
  // implicit transaction of the exchange is rolled back.
  std::vector<Rows> out;
  out.reserve(batch.size());
  std::optional<Error> failure;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (preparedBefore[i]) {
      for (;;) {
        auto r = next(ctx);
        if (!r) return std::unexpected(r.error());
        if (*r == nullptr) break;
        if (PQresultStatus(*r) == PGRES_FATAL_ERROR && !failure) failure = serverError(*r);
        PQclear(*r);
      }
    }
    std::optional<Rows> rows;
    for (;;) {
      auto r = next(ctx);
      if (!r) return std::unexpected(r.error());
      if (*r == nullptr) break;
      ExecStatusType s = PQresultStatus(*r);
      if (s == PGRES_TUPLES_OK || s == PGRES_COMMAND_OK || s == PGRES_EMPTY_QUERY) {
        if (!rows) {
          rows = makeRows(*r);
          continue;
        }
      } else if (s == PGRES_FATAL_ERROR) {
        if (!failure) failure = serverError(*r);
      } else if (s != PGRES_PIPELINE_ABORTED) {
        PQclear(*r);
        close();
        return Fail("unsupported result in a batch (COPY is not supported)");
      }
      PQclear(*r);
    }
    out.push_back(rows ? std::move(*rows) : Rows());
  }
  auto sync = next(ctx);
  if (!sync) return std::unexpected(sync.error());
  bool synced = *sync != nullptr && PQresultStatus(*sync) == PGRES_PIPELINE_SYNC;
  if (*sync != nullptr) PQclear(*sync);
  if (!synced || PQexitPipelineMode(pg_) != 1) {
    close();
    return Fail("batch: lost synchronization with the server");
  }
  if (failure) return std::unexpected(*failure);
  return out;
}

Status Conn::script(const Context& ctx, std::string_view sql) {
  if (auto st = begin(ctx); !st) return st;
  OpScope op(ctx, waker_);
  if (PQsendQuery(pg_, std::string(sql).c_str()) != 1) return Fail(lost("send failed"));
  if (auto st = flush(ctx); !st) return st;
  std::optional<Error> failure;
  for (;;) {
    auto r = next(ctx);
    if (!r) return std::unexpected(r.error());
    if (*r == nullptr) break;
    ExecStatusType s = PQresultStatus(*r);
    if (s == PGRES_FATAL_ERROR && !failure) failure = serverError(*r);
    PQclear(*r);
    if (s == PGRES_COPY_IN || s == PGRES_COPY_OUT || s == PGRES_COPY_BOTH) {
      close();
      return Fail("unsupported result in a script (COPY is not supported)");
    }
  }
  if (failure) return Fail(*failure);
  return {};
}

// --- the pool ----------------------------------------------------------------------------------

namespace detail {

struct PoolImpl : std::enable_shared_from_this<PoolImpl> {
  explicit PoolImpl(PoolConfig c) : cfg(std::move(c)), rng(std::random_device{}()) {}

  PoolConfig cfg;
  mutable std::mutex mu;
  std::condition_variable cv;               // a connection came back, went away, or the pool closed
  std::condition_variable healthCv;         // wakes the health thread to stop
  std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
  int total = 0;
  int acquired = 0;
  int waiters = 0;  // threads asleep in acquire
  bool closed = false;
  // Ends the health thread's connecting when the pool closes: a server that takes the
  // connection and never answers would otherwise hold close() for the whole connect limit.
  CancelScope closing = Context::background().withCancel();
  std::thread health;
  std::mt19937_64 rng;
  std::shared_ptr<std::atomic<int>> cancelsInFlight = std::make_shared<std::atomic<int>>(0);

  Result<std::unique_ptr<Conn>> connect(const Context& ctx) {
    auto c = Conn::open(ctx, cfg);
    if (!c) return c;
    (*c)->cancelsInFlight = cancelsInFlight;
    auto now = Clock::now();
    Clock::duration jitter{};
    if (cfg.maxConnLifetimeJitter > Clock::duration::zero()) {
      std::lock_guard lock(mu);
      jitter = Clock::duration(
          std::uniform_int_distribution<Clock::rep>(0, cfg.maxConnLifetimeJitter.count())(rng));
    }
    (*c)->expiresAt = now + cfg.maxConnLifetime + jitter;
    (*c)->lastUsed = now;
    return c;
  }

  // A released connection (or a freed slot) wakes one waiter, not all of them: the others
  // would only find nothing and sleep again. A waiter that leaves without taking what it was
  // woken for passes the wake-up on (passOn), so no connection sits idle while others wait.
  Result<std::unique_ptr<Conn>> acquire(const Context& ctx) {
    Context::Registration wake;
    bool registered = false;
    bool waited = false;
    std::unique_lock lock(mu);
    auto passOn = [&] {
      if (waited && waiters > 0 && (!idle.empty() || total < cfg.maxConns)) cv.notify_one();
    };
    for (;;) {
      if (closed) return Fail(ErrClosed);
      if (ctx.done()) {
        passOn();
        return Fail(ctxError(ctx));
      }
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        ++acquired;
        lock.unlock();
        if (c->healthy(Clock::now())) return c;
        c.reset();
        lock.lock();
        --acquired;
        --total;
        continue;
      }
      if (total < cfg.maxConns) {
        ++total;
        ++acquired;
        lock.unlock();
        auto c = connect(ctx);
        if (c) return c;
        lock.lock();
        --total;
        --acquired;
        cv.notify_one();  // the slot is free again
        return c;
      }
      if (!registered) {
        // Registered outside the lock: the callback runs at once when the context has ended.
        lock.unlock();
        wake = ctx.onDone([self = shared_from_this()] {
          std::lock_guard l(self->mu);
          self->cv.notify_all();
        });
        registered = true;
        lock.lock();
        continue;
      }
      ++waiters;
      BlockingRegion waiting;
      cv.wait(lock);
      --waiters;
      waited = true;
    }
  }

  void release(std::unique_ptr<Conn> c) {
    auto now = Clock::now();
    bool keep = c && c->ok() && !c->inTransaction() && now < c->expiresAt;
    std::unique_lock lock(mu);
    --acquired;
    if (keep && !closed) {
      c->lastUsed = now;
      idle.push_back(std::move(c));
    } else {
      --total;
    }
    cv.notify_one();
    lock.unlock();
    c.reset();  // closes a discarded connection outside the lock
  }

  // Retires old and long-idle connections, then opens connections up to pool_min_conns.
  void healthLoop() {
    std::unique_lock lock(mu);
    while (!closed) {
      auto now = Clock::now();
      std::vector<std::unique_ptr<Conn>> retired;
      for (auto it = idle.begin(); it != idle.end();) {
        bool old = now >= (*it)->expiresAt;
        bool stale = now - (*it)->lastUsed >= cfg.maxConnIdleTime && total > cfg.minConns;
        if (old || stale) {
          retired.push_back(std::move(*it));
          it = idle.erase(it);
          --total;
        } else {
          ++it;
        }
      }
      int missing = cfg.minConns - total;
      total += std::max(missing, 0);
      lock.unlock();
      retired.clear();
      for (int i = 0; i < missing; ++i) {
        auto scope = closing.ctx().withTimeout(cfg.connectTimeout.value_or(30s));
        auto c = connect(scope);
        std::lock_guard l(mu);
        if (c && !closed) {
          idle.push_back(std::move(*c));
        } else {
          --total;
        }
        cv.notify_all();
      }
      lock.lock();
      healthCv.wait_for(lock, cfg.healthCheckPeriod, [this] { return closed; });
    }
  }

  void close() {
    std::vector<std::unique_ptr<Conn>> drop;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      drop.swap(idle);
      total -= static_cast<int>(drop.size());
    }
    cv.notify_all();
    healthCv.notify_all();
    closing.cancel();
    if (health.joinable()) health.join();
  }
};

// A connection taken from the pool for one call or one transaction; gives it back when dropped.
struct Lease {
  std::shared_ptr<PoolImpl> pool;
  std::unique_ptr<Conn> conn;
  Lease(std::shared_ptr<PoolImpl> p, std::unique_ptr<Conn> c)
      : pool(std::move(p)), conn(std::move(c)) {}
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { pool->release(std::move(conn)); }
};

}  // namespace detail

namespace {

// The store time left to the calls under one withCallLimit, shared by every context derived
// from it. While calls are in flight the budget runs out at one fixed moment, the same for all
// of them; it is counted down only when the last of them ends.
struct Budget {
  std::mutex mu;
  Clock::duration left;
  int inFlight = 0;
  Clock::time_point runsOut;  // while inFlight > 0
  bool exhausted = false;     // a call ended because it ran out
};

// Less than this left is as good as nothing: a call would be interrupted before it got anywhere.
constexpr Clock::duration kBudgetCrumb = 1ms;

struct CallLimit {
  std::shared_ptr<Budget> budget;
};
const ContextKey<CallLimit> kCallLimitKey;
const ContextKey<std::shared_ptr<CallLimitTally>> kTallyKey;

// One call under the caller's context and the budget it carries, if any.
class Limited {
 public:
  explicit Limited(const Context& ctx) : parent_(ctx) {
    const CallLimit* limit = ctx.value(kCallLimitKey);
    if (limit == nullptr) return;
    Clock::time_point runsOut;
    {
      std::lock_guard lock(limit->budget->mu);
      Budget& b = *limit->budget;
      const auto now = Clock::now();
      // The clock starts when the first call of a side-by-side bunch does.
      if (b.inFlight == 0) b.runsOut = now + b.left;
      if (b.exhausted || b.runsOut - now < kBudgetCrumb) {
        spent_ = true;
        return;
      }
      ++b.inFlight;
      runsOut = b.runsOut;
    }
    budget_ = limit->budget;
    scope_.emplace(ctx.withDeadline(runsOut));
  }
  ~Limited() {
    if (!budget_) return;
    std::lock_guard lock(budget_->mu);
    Budget& b = *budget_;
    if (exhausted_ && !b.exhausted) {
      b.exhausted = true;
      // Asked only here: a call whose budget holds pays nothing for the tests' count.
      if (const auto* tally = parent_.value(kTallyKey)) (*tally)->ranOut.fetch_add(1);
    }
    if (--b.inFlight > 0) return;
    b.left = b.exhausted ? Clock::duration::zero()
                         : std::max(Clock::duration::zero(), b.runsOut - Clock::now());
  }
  Limited(const Limited&) = delete;
  Limited& operator=(const Limited&) = delete;

  const Context& ctx() const { return scope_ ? scope_->ctx() : parent_; }
  // The budget had run out before this call.
  bool spent() const { return spent_; }
  // Passes the call's outcome on; one that ended because the budget ran out (not because the
  // caller's own context ended) leaves nothing of it.
  template <class R>
  R settle(R r) const {
    if (!r && scope_ && !parent_.done() && scope_->ctx().done()) exhausted_ = true;
    return r;
  }

 private:
  const Context& parent_;
  std::shared_ptr<Budget> budget_;
  bool spent_ = false;
  mutable bool exhausted_ = false;
  std::optional<CancelScope> scope_;
};

Result<std::unique_ptr<Lease>> lease(const std::shared_ptr<PoolImpl>& pool, const Context& ctx) {
  if (!pool) return Fail(ErrClosed);
  auto c = pool->acquire(ctx);
  if (!c) return std::unexpected(c.error());
  return std::make_unique<Lease>(pool, std::move(*c));
}

Result<Row> firstRow(Result<Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return Fail(ErrNoRows);
  return (*rows)[0];
}

Result<std::int64_t> affected(Result<Rows> rows) {
  if (!rows) return std::unexpected(rows.error());
  return rows->rowsAffected();
}

}  // namespace

Result<Pool> Pool::create(std::string_view url) {
  auto cfg = parseConfig(url);
  if (!cfg) return std::unexpected(cfg.error());
  auto impl = std::make_shared<PoolImpl>(std::move(*cfg));
  // The thread holds a plain pointer: close(), run by ~Pool at the latest, joins it first.
  impl->health = std::thread([p = impl.get()] { p->healthLoop(); });
  return Pool(std::move(impl));
}

Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}
Pool::~Pool() { close(); }

void Pool::close() {
  if (impl_) impl_->close();
}

Pool::Stats Pool::stats() const {
  if (!impl_) return {};
  std::lock_guard lock(impl_->mu);
  return Stats{impl_->total, static_cast<int>(impl_->idle.size()), impl_->acquired,
               impl_->cfg.maxConns};
}

const PoolConfig& Pool::config() const { return impl_->cfg; }

Context withCallLimit(const Context& ctx, Clock::duration limit) {
  auto budget = std::make_shared<Budget>();
  budget->left = std::max(Clock::duration::zero(), limit);
  return ctx.withValue(kCallLimitKey, CallLimit{std::move(budget)});
}

Context tallyCallLimits(const Context& ctx, std::shared_ptr<CallLimitTally> tally) {
  return ctx.withValue(kTallyKey, std::move(tally));
}

bool hasCallLimit(const Context& ctx) { return ctx.value(kCallLimitKey) != nullptr; }

Status Pool::ping(const Context& ctx) {
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto l = lease(impl_, call.ctx());
  if (!l) return call.settle(Status(std::unexpected(l.error())));
  return call.settle((*l)->conn->script(call.ctx(), "-- ping"));
}

Result<std::int64_t> Pool::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return affected(query(ctx, sql, params));
}

Result<Rows> Pool::query(const Context& ctx, std::string_view sql, const Params& params) {
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto l = lease(impl_, call.ctx());
  if (!l) return call.settle(Result<Rows>(std::unexpected(l.error())));
  return call.settle((*l)->conn->run(call.ctx(), sql, params));
}

Result<Row> Pool::queryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return firstRow(query(ctx, sql, params));
}

Result<std::vector<Rows>> Pool::sendBatch(const Context& ctx, const Batch& batch) {
  if (batch.empty()) return std::vector<Rows>{};
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto l = lease(impl_, call.ctx());
  if (!l) return call.settle(Result<std::vector<Rows>>(std::unexpected(l.error())));
  return call.settle((*l)->conn->pipeline(call.ctx(), batch));
}

Status Pool::execScript(const Context& ctx, std::string_view sql) {
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto l = lease(impl_, call.ctx());
  if (!l) return call.settle(Status(std::unexpected(l.error())));
  return call.settle((*l)->conn->script(call.ctx(), sql));
}

Result<Tx> Pool::begin(const Context& ctx) {
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto l = lease(impl_, call.ctx());
  if (!l) return call.settle(Result<Tx>(std::unexpected(l.error())));
  if (auto r = (*l)->conn->run(call.ctx(), "BEGIN", {}); !r) {
    return call.settle(Result<Tx>(std::unexpected(r.error())));
  }
  return Tx(std::move(*l));
}

// --- transactions ------------------------------------------------------------------------------

Tx::Tx(std::unique_ptr<Lease> lease) : lease_(std::move(lease)) {}
Tx::Tx(Tx&&) noexcept = default;
Tx& Tx::operator=(Tx&& o) noexcept {
  if (this != &o) {
    if (lease_) {
      auto scope = Context::background().withTimeout(5s);
      (void)rollback(scope);
    }
    lease_ = std::move(o.lease_);
  }
  return *this;
}

Tx::~Tx() {
  if (!lease_) return;
  // Given back only once rolled back; a connection left inside a transaction is closed instead.
  auto scope = Context::background().withTimeout(5s);
  (void)rollback(scope);
}

Result<std::int64_t> Tx::exec(const Context& ctx, std::string_view sql, const Params& params) {
  return affected(query(ctx, sql, params));
}

Result<Rows> Tx::query(const Context& ctx, std::string_view sql, const Params& params) {
  if (!lease_) return Fail(ErrTxClosed);
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  return call.settle(lease_->conn->run(call.ctx(), sql, params));
}

Result<Row> Tx::queryRow(const Context& ctx, std::string_view sql, const Params& params) {
  return firstRow(query(ctx, sql, params));
}

Result<std::vector<Rows>> Tx::sendBatch(const Context& ctx, const Batch& batch) {
  if (!lease_) return Fail(ErrTxClosed);
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  return call.settle(lease_->conn->pipeline(call.ctx(), batch));
}

Status Tx::advisoryLock(const Context& ctx, std::string_view key) {
  auto r = query(ctx, "SELECT pg_advisory_xact_lock(hashtextextended($1, 0))", {key});
  if (!r) return std::unexpected(r.error());
  return {};
}

Status Tx::commit(const Context& ctx) {
  if (!lease_) return Fail(ErrTxClosed);
  auto lease = std::move(lease_);
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto r = call.settle(lease->conn->run(call.ctx(), "COMMIT", {}));
  if (!r) return std::unexpected(r.error());
  // COMMIT of a failed transaction succeeds on the wire but reports ROLLBACK.
  if (r->commandTag() == "ROLLBACK") {
    return Fail(ErrCommitRollback);
  }
  return {};
}

Status Tx::rollback(const Context& ctx) {
  if (!lease_) return Fail(ErrTxClosed);
  auto lease = std::move(lease_);
  // A lost or cancelled connection has no transaction left to end: the server rolled it back.
  if (!lease->conn->ok()) return {};
  const Limited call(ctx);
  if (call.spent()) return Fail(ErrDeadlineExceeded);
  auto r = call.settle(lease->conn->run(call.ctx(), "ROLLBACK", {}));
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace halvo::platform::pg
