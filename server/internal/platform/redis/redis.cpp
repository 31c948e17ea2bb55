#include "platform/redis/redis.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <atomic>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/core/blocking.h"
#include "platform/redis/conn.h"

namespace halvo::platform::redis {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

Result<int> parseDB(std::string_view s) {
  auto v = parseNumber<int>(s);
  if (!v || *v < 0) return Fail(fmt::format("redis: invalid database number: \"{}\"", s));
  return *v;
}

Clock::time_point earliest(Clock::time_point limit, const Context& ctx) {
  auto d = ctx.deadline();
  return d && *d < limit ? *d : limit;
}

}  // namespace

Result<Options> parseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) {
    // An address without its scheme ("10.0.0.5:6379") reads to the URL parser as nothing at
    // all; say what it lacks.
    if (text.find("://") == std::string_view::npos && !text.empty()) {
      return Fail("redis: invalid URL: no redis://, rediss:// or unix:// in front of it");
    }
    return Fail(fmt::format("redis: invalid URL: {}", parsed.error().message()));
  }
  const boost::urls::url_view& u = *parsed;

  Options o;
  std::string scheme = lower(u.scheme());
  if (scheme == "unix") {
    o.network = Options::Network::kUnix;
  } else if (scheme == "redis" || scheme == "rediss") {
    o.tls = scheme == "rediss";
  } else {
    return Fail(fmt::format("redis: invalid URL scheme: {}", scheme));
  }
  if (u.has_userinfo()) {
    o.username = u.user();
    if (u.has_password()) o.password = u.password();
  }

  std::string path = u.path();
  if (o.network == Options::Network::kUnix) {
    if (std::all_of(path.begin(), path.end(), [](unsigned char c) { return std::isspace(c); })) {
      return Fail("redis: empty unix socket path");
    }
    o.socketPath = path;
  } else {
    switch (u.host_type()) {
      case boost::urls::host_type::name:
        o.host = u.host_name();
        break;
      case boost::urls::host_type::none:
        break;
      default:
        o.host = u.host_address();
        break;
    }
    if (o.host.empty()) o.host = "localhost";
    if (u.has_port() && !u.port().empty()) {
      auto port = parseNumber<uint32_t>(u.port());
      if (!port || *port == 0 || *port > 65535) {
        return Fail(fmt::format("redis: invalid port: \"{}\"", std::string_view(u.port())));
      }
      o.port = static_cast<uint16_t>(*port);
    }
    // The URL parser ends a port at its first character that is no digit and reads the rest as
    // a path ("127.0.0.1:abc/0" gives an empty port and the path "abc/0"): the port as written
    // is both.
    if (u.has_port() && !path.empty() && path.front() != '/') {
      const std::string written = std::string(u.port()) + path.substr(0, path.find('/'));
      return Fail(fmt::format("redis: invalid port: \"{}\"", written));
    }
    std::vector<std::string_view> segments;
    for (size_t i = 0; i < path.size();) {
      size_t j = path.find('/', i);
      if (j == std::string::npos) j = path.size();
      if (j > i) segments.push_back(std::string_view(path).substr(i, j - i));
      i = j + 1;
    }
    if (segments.size() > 1) return Fail(fmt::format("redis: invalid URL path: {}", path));
    if (segments.size() == 1) {
      auto db = parseDB(segments[0]);
      if (!db) return std::unexpected(db.error());
      o.db = *db;
    }
  }

  std::vector<std::string> unexpected;
  for (auto param : u.params()) {
    if (param.key == "db") {
      if (param.value.empty()) continue;
      auto db = parseDB(param.value);
      if (!db) return std::unexpected(db.error());
      o.db = *db;
    } else if (std::find(unexpected.begin(), unexpected.end(), param.key) == unexpected.end()) {
      unexpected.push_back(param.key);
    }
  }
  if (!unexpected.empty()) {
    return Fail(fmt::format("redis: unexpected option: {}", fmt::join(unexpected, ", ")));
  }
  return o;
}

// Gives up on a server that stopped answering (see redis.h). Costs one atomic load per call
// while the server answers.
class Breaker {
 public:
  enum class Admit { kPass, kProbe, kRefuse };
  Breaker(int threshold, std::chrono::milliseconds pause) : threshold_(threshold), pause_(pause) {}

  Admit admit() {
    const int64_t until = openUntil_.load(std::memory_order_acquire);
    if (until == 0) return Admit::kPass;
    if (nowNs() < until) return Admit::kRefuse;
    bool idle = false;
    return probing_.compare_exchange_strong(idle, true) ? Admit::kProbe : Admit::kRefuse;
  }
  // The server answered the call (a reply of any kind).
  void answered(Admit how) {
    timeouts_.store(0, std::memory_order_relaxed);
    if (how == Admit::kProbe || openUntil_.load(std::memory_order_relaxed) != 0) {
      openUntil_.store(0, std::memory_order_release);
      probing_.store(false);
    }
  }
  // The call ended without an answer: `timedOut` when the client's own limits ended it.
  void unanswered(Admit how, bool timedOut) {
    if (how == Admit::kProbe) {
      openUntil_.store(nowNs() + pauseNs(), std::memory_order_release);
      probing_.store(false);
      return;
    }
    if (!timedOut || threshold_ <= 0) return;
    if (timeouts_.fetch_add(1, std::memory_order_relaxed) + 1 >= threshold_) {
      int64_t closed = 0;
      openUntil_.compare_exchange_strong(closed, nowNs() + pauseNs(), std::memory_order_release);
    }
  }

 private:
  static int64_t nowNs() { return Clock::now().time_since_epoch().count(); }
  int64_t pauseNs() const { return std::chrono::duration_cast<Clock::duration>(pause_).count(); }

  const int threshold_;
  const std::chrono::milliseconds pause_;
  std::atomic<int> timeouts_{0};
  std::atomic<int64_t> openUntil_{0};  // 0: closed
  std::atomic<bool> probing_{false};
};

struct Client::Impl {
  // The pool is shared with context callbacks, which may run after a call has returned.
  struct Pool {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::unique_ptr<Conn>> idle;  // most recently used last
    int open = 0;                             // idle, busy and being dialed
    bool closed = false;
  };
  // The limits of one call: its context and the end of its callTimeout.
  struct Bound {
    const Context& ctx;
    Clock::time_point limit;
    // The earliest of now + d, the context's deadline and the call's own limit.
    Clock::time_point by(Clock::duration d) const {
      return std::min(earliest(Clock::now() + d, ctx), limit);
    }
  };

  Options opts;
  std::shared_ptr<ssl_ctx_st> tls;
  std::shared_ptr<Pool> pool = std::make_shared<Pool>();
  std::unique_ptr<Breaker> breaker;  // null: never give up on the server

  // Runs one command, or several sent together (`out` holds them encoded; `replies` says how
  // many): the first reply, the others in `rest`. `repeatable`: the commands may safely run
  // twice, so a reused connection that turns out dead (the server closed it while it sat idle)
  // is replaced once.
  Result<Reply> exec(const Context& ctx, std::string_view op, const std::string& out,
                     size_t replies, bool repeatable, std::vector<Reply>* rest = nullptr);
  Result<Reply> exec(const Context& ctx, std::string_view op,
                     std::span<const std::string_view> args, bool repeatable) {
    std::string out;
    appendCommand(out, args);
    return exec(ctx, op, out, 1, repeatable);
  }
  Result<Reply> execOnce(const Context& ctx, std::string_view op, const std::string& out,
                         size_t replies, bool repeatable, std::vector<Reply>* rest, bool& timedOut);
  // A connection for one command; `reused` tells an idle one from a freshly dialed one.
  // `fresh` dials a new one (closing an idle one when the pool is full).
  Result<std::unique_ptr<Conn>> acquire(const Bound& b, SocketInterrupt& intr, bool fresh,
                                        bool& reused);
  Result<std::unique_ptr<Conn>> dial(const Bound& b, SocketInterrupt& intr);
  void release(std::unique_ptr<Conn> conn, bool reusable);
  void closeAll();
};

Result<std::unique_ptr<Conn>> Client::Impl::dial(const Bound& b, SocketInterrupt& intr) {
  auto conn = Conn::dial(opts, tls.get(), b.by(opts.dialTimeout), intr);
  if (!conn) return conn;
  if (opts.password.empty() && opts.db == 0) return conn;

  // AUTH and SELECT go out together; their replies come back in order.
  std::string out;
  std::vector<std::string_view> steps;
  std::string db = std::to_string(opts.db);
  if (!opts.password.empty()) {
    if (opts.username.empty()) {
      std::string_view args[] = {"AUTH", opts.password};
      appendCommand(out, args);
    } else {
      std::string_view args[] = {"AUTH", opts.username, opts.password};
      appendCommand(out, args);
    }
    steps.push_back("auth");
  }
  if (opts.db != 0) {
    std::string_view args[] = {"SELECT", db};
    appendCommand(out, args);
    steps.push_back("select");
  }
  Conn& c = **conn;
  if (auto w = c.write(out, b.by(opts.writeTimeout)); !w) {
    intr.detach();
    return std::unexpected(w.error());
  }
  auto readBy = b.by(opts.readTimeout);
  for (std::string_view step : steps) {
    auto r = c.read(readBy);
    if (!r) {
      intr.detach();
      return std::unexpected(r.error());
    }
    if (r->type == Reply::Type::kError) {
      intr.detach();
      return Wrap(step, Error::make<SetupReplyError>(std::string(step), r->str));
    }
  }
  return conn;
}

Result<std::unique_ptr<Conn>> Client::Impl::acquire(const Bound& b, SocketInterrupt& intr,
                                                    bool fresh, bool& reused) {
  Pool& p = *pool;
  const Context& ctx = b.ctx;
  auto waitUntil = b.by(opts.poolTimeout);
  std::unique_lock lock(p.mu);
  for (;;) {
    if (p.closed) return Fail(ErrClosed);
    if (intr.fired()) return Fail(ErrCanceled);
    if (!p.idle.empty() && (!fresh || p.open >= opts.poolSize)) {
      std::unique_ptr<Conn> c = std::move(p.idle.back());
      p.idle.pop_back();
      if (fresh) {  // make room for the new one
        lock.unlock();
        c.reset();
        lock.lock();
        --p.open;
        continue;
      }
      // No probe of the socket here: a connection the server has closed fails its command,
      // which is then sent again on a fresh one where that is safe (exec).
      if (Clock::now() - c->lastUsed <= opts.maxIdleTime && !c->hasUnreadData()) {
        reused = true;
        return c;
      }
      lock.unlock();
      c.reset();
      lock.lock();
      --p.open;
      continue;
    }
    if (p.open < opts.poolSize) {
      reused = false;
      ++p.open;
      lock.unlock();
      auto c = dial(b, intr);
      if (!c) {
        lock.lock();
        --p.open;
        p.cv.notify_one();
      }
      return c;
    }
    BlockingRegion waiting;
    if (p.cv.wait_until(lock, waitUntil) == std::cv_status::timeout && p.idle.empty() &&
        p.open >= opts.poolSize && !p.closed) {
      if (ctx.done() || (ctx.deadline() && Clock::now() >= *ctx.deadline())) {
        return Fail(ErrDeadlineExceeded);
      }
      return Fail(ErrPoolTimeout);
    }
  }
}

void Client::Impl::release(std::unique_ptr<Conn> conn, bool reusable) {
  Pool& p = *pool;
  std::unique_lock lock(p.mu);
  if (reusable && !p.closed) {
    conn->lastUsed = Clock::now();
    p.idle.push_back(std::move(conn));
  } else {
    --p.open;
  }
  p.cv.notify_one();
  lock.unlock();
  conn.reset();  // a dropped connection closes outside the lock
}

void Client::Impl::closeAll() {
  std::vector<std::unique_ptr<Conn>> drop;
  {
    std::lock_guard lock(pool->mu);
    pool->closed = true;
    drop.swap(pool->idle);
    pool->open -= static_cast<int>(drop.size());
  }
  pool->cv.notify_all();
}

Result<Reply> Client::Impl::exec(const Context& ctx, std::string_view op, const std::string& out,
                                 size_t replies, bool repeatable, std::vector<Reply>* rest) {
  const Breaker::Admit how = breaker ? breaker->admit() : Breaker::Admit::kPass;
  if (how == Breaker::Admit::kRefuse) {
    return std::unexpected(Error::wrap(fmt::format("redis: {}", op), ErrBackingOff));
  }
  bool timedOut = false;
  auto r = execOnce(ctx, op, out, replies, repeatable, rest, timedOut);
  if (breaker) {
    // A reply of any kind (an error reply too) is an answer; a closed client or a caller that
    // gave up says nothing about the server, except when a probe ends that way.
    const bool answered = r.has_value() || r.error().as<ReplyError>() != nullptr;
    if (answered) {
      breaker->answered(how);
    } else if (timedOut || how == Breaker::Admit::kProbe) {
      breaker->unanswered(how, timedOut);
    }
  }
  return r;
}

Result<Reply> Client::Impl::execOnce(const Context& ctx, std::string_view op,
                                     const std::string& out, size_t replies, bool repeatable,
                                     std::vector<Reply>* rest, bool& timedOut) {
  auto prefixed = [&](const Error& cause) {
    return std::unexpected(Error::wrap(fmt::format("redis: {}", op), cause));
  };
  auto contextError = [&]() {
    auto e = ctx.err();
    return prefixed(e ? *e : ErrDeadlineExceeded);
  };
  if (ctx.done()) return contextError();

  const Bound bound{ctx, opts.callTimeout > std::chrono::milliseconds::zero()
                             ? Clock::now() + opts.callTimeout
                             : Clock::time_point::max()};
  auto intr = std::make_shared<SocketInterrupt>();
  std::weak_ptr<Pool> weakPool = pool;
  auto reg = ctx.onDone([intr, weakPool] {
    intr->fire();
    if (auto p = weakPool.lock()) {
      std::lock_guard lock(p->mu);  // no waiter can miss this wake-up
      p->cv.notify_all();
    }
  });
  // Whether a failure is the context's doing: its end interrupted us, or its deadline (which
  // bounds every wait) passed a moment before the timer thread ended it.
  auto endedByContext = [&] {
    if (intr->fired() || ctx.done()) return true;
    auto d = ctx.deadline();
    return d && Clock::now() >= *d;
  };
  auto ownLimit = [](const Error& e) { return e.is(ErrTimeout) || e.is(ErrPoolTimeout); };

  for (int attempt = 0;; ++attempt) {
    bool reused = false;
    auto conn = acquire(bound, *intr, attempt > 0, reused);
    if (!conn) {
      if (conn.error().is(ErrClosed)) return std::unexpected(conn.error());
      if (endedByContext()) return contextError();
      timedOut = ownLimit(conn.error());
      return prefixed(conn.error());
    }
    Conn& c = **conn;
    intr->attach(c.fd());
    bool sent = false;
    Result<Reply> reply = [&]() -> Result<Reply> {
      if (auto w = c.write(out, bound.by(opts.writeTimeout)); !w) {
        return std::unexpected(w.error());
      }
      sent = true;
      const auto readBy = bound.by(opts.readTimeout);
      auto first = c.read(readBy);
      for (size_t i = 1; first && i < replies; ++i) {
        auto more = c.read(readBy);
        if (!more) return std::unexpected(more.error());
        if (rest != nullptr) rest->push_back(std::move(*more));
      }
      return first;
    }();
    intr->detach();
    // An interrupt that raced with a finished reply has still shut the socket down.
    bool reusable = reply.has_value() && !intr->fired();
    release(std::move(*conn), reusable);

    if (!reply) {
      if (endedByContext()) return contextError();
      // A connection that sat idle and is found dead (the server closed it, or it was reset)
      // is not the server's answer to this command: try once more on a fresh one. A command
      // that is not safe to repeat is only retried when it never left.
      bool dead = !reply.error().is(ErrTimeout);
      if (reused && dead && attempt == 0 && (repeatable || !sent)) {
        if (rest != nullptr) rest->clear();
        continue;
      }
      timedOut = ownLimit(reply.error());
      return prefixed(reply.error());
    }
    if (reply->type == Reply::Type::kError) {
      return std::unexpected(Error::make<ReplyError>(std::move(reply->str)));
    }
    return reply;
  }
}

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { impl_->closeAll(); }

Result<std::unique_ptr<Client>> Client::create(Options options) {
  auto impl = std::make_shared<Impl>();
  if (options.poolSize <= 0) {
    options.poolSize = 10 * static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  if (options.breakAfterTimeouts > 0) {
    impl->breaker = std::make_unique<Breaker>(options.breakAfterTimeouts, options.breakFor);
  }
  if (options.tls) {
    auto tls = makeTlsContext();
    if (!tls) return Wrap("redis", tls.error());
    impl->tls = std::move(*tls);
  }
  impl->opts = std::move(options);
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Result<std::unique_ptr<Client>> Client::open(std::string_view url) {
  auto opts = parseURL(url);
  if (!opts) return std::unexpected(opts.error());
  return create(std::move(*opts));
}

const Options& Client::options() const { return impl_->opts; }

Status Client::close() {
  impl_->closeAll();
  return Ok();
}

bool answersWithoutTls(const Options& opts, std::chrono::milliseconds limit) {
  if (opts.network != Options::Network::kTcp) return false;
  Options plain = opts;
  plain.tls = false;
  plain.readTimeout = plain.writeTimeout = limit;
  plain.callTimeout = std::chrono::milliseconds::zero();
  const auto deadline = Clock::now() + limit;
  SocketInterrupt intr;
  auto conn = Conn::dial(plain, nullptr, deadline, intr);
  const bool answered =
      conn && (*conn)->write("PING\r\n", deadline) && (*conn)->read(deadline).has_value();
  intr.detach();
  return answered;
}

namespace {
std::unexpected<Error> unexpectedReply(std::string_view op) {
  return Fail(fmt::format("redis: {}: unexpected reply type", op));
}
}  // namespace

Result<std::string> Client::get(const Context& ctx, std::string_view key) {
  std::string_view args[] = {"GET", key};
  auto r = impl_->exec(ctx, "GET", args, true);
  if (!r) return std::unexpected(r.error());
  if (r->isNil()) return Fail(ErrNil);
  if (r->type != Reply::Type::kBulk) return unexpectedReply("GET");
  return std::move(r->str);
}

Result<Client::ValueWithTTL> Client::getWithTTL(const Context& ctx, std::string_view key) {
  std::string out;
  std::string_view get[] = {"GET", key};
  std::string_view pttl[] = {"PTTL", key};
  appendCommand(out, get);
  appendCommand(out, pttl);
  std::vector<Reply> rest;
  auto r = impl_->exec(ctx, "GET", out, 2, true, &rest);
  if (!r) return std::unexpected(r.error());
  if (r->isNil()) return Fail(ErrNil);
  if (r->type != Reply::Type::kBulk || rest.size() != 1 || rest[0].type != Reply::Type::kInteger) {
    return unexpectedReply("GET");
  }
  ValueWithTTL v{std::move(r->str), std::nullopt};
  // -1: no lifetime; -2: gone since the GET (the value read is still what was there).
  if (rest[0].integer >= 0) v.ttl = std::chrono::milliseconds(rest[0].integer);
  if (rest[0].integer == -2) v.ttl = std::chrono::milliseconds(0);
  return v;
}

Status Client::set(const Context& ctx, std::string_view key, std::string_view value,
                   Expiry expiry) {
  std::string amount = std::to_string(expiry.amount);
  std::vector<std::string_view> args = {"SET", key, value};
  if (expiry.unit == Expiry::Unit::kSeconds) args.insert(args.end(), {"EX", amount});
  if (expiry.unit == Expiry::Unit::kMilliseconds) args.insert(args.end(), {"PX", amount});
  auto r = impl_->exec(ctx, "SET", args, true);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<int64_t> Client::del(const Context& ctx, std::span<const std::string> keys) {
  if (keys.empty()) return 0;
  std::vector<std::string_view> args;
  args.reserve(keys.size() + 1);
  args.push_back("DEL");
  args.insert(args.end(), keys.begin(), keys.end());
  auto r = impl_->exec(ctx, "DEL", args, true);
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::kInteger) return unexpectedReply("DEL");
  return r->integer;
}

Result<ScanPage> Client::scan(const Context& ctx, uint64_t cursor, std::string_view match,
                              int64_t count) {
  std::string cur = std::to_string(cursor);
  std::string cnt = std::to_string(count);
  std::vector<std::string_view> args = {"SCAN", cur};
  if (!match.empty()) args.insert(args.end(), {"MATCH", match});
  if (count > 0) args.insert(args.end(), {"COUNT", cnt});
  auto r = impl_->exec(ctx, "SCAN", args, true);
  if (!r) return std::unexpected(r.error());
  if (r->type != Reply::Type::kArray || r->elements.size() != 2 ||
      r->elements[0].type != Reply::Type::kBulk || r->elements[1].type != Reply::Type::kArray) {
    return unexpectedReply("SCAN");
  }
  ScanPage page;
  auto next = parseNumber<uint64_t>(r->elements[0].str);
  if (!next) return unexpectedReply("SCAN");
  page.cursor = *next;
  page.keys.reserve(r->elements[1].elements.size());
  for (Reply& k : r->elements[1].elements) {
    if (k.type != Reply::Type::kBulk) return unexpectedReply("SCAN");
    page.keys.push_back(std::move(k.str));
  }
  return page;
}

Status Client::ping(const Context& ctx) {
  std::string_view args[] = {"PING"};
  auto r = impl_->exec(ctx, "PING", args, true);
  if (!r) return std::unexpected(r.error());
  return Ok();
}

Result<Reply> Client::command(const Context& ctx, std::span<const std::string_view> args) {
  if (args.empty() || args[0].empty()) return Fail("redis: empty command");
  std::string op(args[0]);
  for (char& ch : op) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Read-only commands may run twice; for anything else a second run could change the outcome.
  static constexpr std::string_view kRepeatable[] = {"GET",  "MGET", "EXISTS", "TTL",
                                                     "PTTL", "TYPE", "SCAN",   "PING"};
  bool repeatable =
      std::find(std::begin(kRepeatable), std::end(kRepeatable), op) != std::end(kRepeatable);
  return impl_->exec(ctx, op, args, repeatable);
}

}  // namespace halvo::platform::redis
