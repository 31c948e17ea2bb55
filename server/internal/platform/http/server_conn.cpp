// One connection's requests, served on a handler thread: reading and parsing the header (Beast
// supplies the HTTP/1.1 parser through basic_parser's callbacks, so header fields go straight
// into our Header and body bytes straight into the handler's buffer), gathering the body as far
// as its route reads it, calling the handler, and writing its answer.
//
// Sockets are non-blocking. Whenever the next step needs bytes that have not arrived (a
// request's first byte, the rest of its header, more of the body its route reads), or room to
// send the rest of an answer the handler has finished (or handed over), the connection goes back
// to the epoll set and the thread serves another one. Only a handler waits on its own thread:
// an upload's for body bytes beyond what was gathered, and any for a slow client to take what it
// writes while it runs; both with a no-progress limit, and both marked as blocking so that the
// pool lets another thread take the next request meanwhile.
#include "platform/http/server_conn.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <utility>

#include "platform/core/blocking.h"
#include "platform/core/syserr.h"
#include "platform/http/forwarded.h"
#include "platform/http/servefile.h"

// GCC 12 sees Beast's optional content length as maybe uninitialised; it is not.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#pragma GCC diagnostic pop

namespace halvo::platform::http::detail {
namespace {

namespace bhttp = boost::beast::http;
using bstring_view = boost::beast::string_view;
using boost::system::error_code;
using namespace std::chrono_literals;

// A handler thread reads into this much space of its own; a request that fits (nearly all do)
// costs its connection no buffer.
constexpr size_t kScratch = 16 * 1024;
// Input held while a body is being read: the parser moves body bytes out as they come, so this
// only needs to hold a chunk header.
constexpr size_t kBodyInput = 64 * 1024;
// A body up to this size is held back so that the answer can carry Content-Length.
constexpr size_t kWriteBuffer = 8192;
// After the handler, this much unread request body that has already arrived is dropped to keep
// the connection.
constexpr uint64_t kMaxPostHandlerRead = 256 * 1024;
// How long a closing connection waits for the client to see the answer before unread input
// would make the kernel reset it.
constexpr auto kLingerTime = 500ms;
// sendAll's result when the client took nothing for writeTimeout.
constexpr int kWriteStalled = -1;
// How long the loop thread waits for a client to take a refusal that did not fit its socket.
constexpr auto kLoopStall = 1ms;
// A handed-over body is asked for this much at a time.
constexpr size_t kSourcePiece = 256 * 1024;
// Pieces of body (shared or copied) held back before they go out anyway, which bounds the
// iovecs of one gathered send.
constexpr size_t kMaxHeld = 64;

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value holds `token`.
bool hasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (asciiEqualFold(trimOWS(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// Bytes a Host header may hold (host, port, IPv6 brackets, percent-escapes).
bool validHost(std::string_view h) {
  for (unsigned char c : h) {
    if (std::isalnum(c)) continue;
    if (std::strchr("!$%&'()*+,-.:;=[]_~", c) != nullptr && c != 0) continue;
    return false;
  }
  return true;
}

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// "Mon, 02 Jan 2006 15:04:05 GMT", formatted once a second per thread. Worked out from the
// clock alone: the C library's gmtime_r would read the zone TZ names on its first call.
std::string_view httpDate() {
  thread_local time_t last = -1;
  thread_local std::string text;
  time_t now = ::time(nullptr);
  if (now != last) {
    text = formatHTTPDate(now);
    last = now;
  }
  return text;
}

// Waits until `fd` is ready for `events` or `limit` passes (zero: no limit). False on time-out.
bool waitReady(int fd, short events, Clock::duration limit) {
  int ms = -1;
  if (limit > Clock::duration::zero())
    ms = static_cast<int>(std::min<int64_t>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(limit).count()),
        INT32_MAX));
  BlockingRegion waiting;
  for (;;) {
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // the next call reports the socket's own error
  }
}

// Sends what the socket takes now, advancing `iov` and `count` past it and adding it to `sent`:
// 0 once everything went, EAGAIN when the socket is full, or the errno of a failure.
int sendSome(int fd, iovec*& iov, int& count, size_t& sent) {
  while (count > 0 && iov->iov_len == 0) ++iov, --count;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? EAGAIN : errno;
    }
    auto left = static_cast<size_t>(n);
    sent += left;
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

// Sends every byte of the iovecs, waiting at most `stall` for the client to take more each time
// the socket is full: 0, the errno of the failure, or kWriteStalled. For the engine's own short
// answers.
int sendAll(int fd, iovec* iov, int count, Clock::duration stall) {
  size_t sent = 0;
  for (;;) {
    int e = sendSome(fd, iov, count, sent);
    if (e != EAGAIN) return e;
    if (!waitReady(fd, POLLOUT, stall)) return kWriteStalled;
  }
}

}  // namespace

// How long an answer may still wait for its client to take more of it: no longer than
// writeTimeout since the client last took bytes, and, once minAnswerRateGrace of waiting has
// passed, no longer than the bytes it took earn at minAnswerRate. Only the time spent waiting for
// room counts: a handler or a source slow to give its bytes is no slowness of the client's. (Each
// byte taken used to restart a 30 s wait: a client taking a byte a second held its answer, its
// connection and the gateway's kernel buffers for good.)
struct WriteClock {
  uint64_t sent = 0;
  Clock::duration waited{};
  Clock::time_point lastProgress{};  // unset until the first wait
  Clock::time_point parkedAt{};      // while the connection waits in the set

  void took(size_t n, Clock::time_point now) {
    if (n == 0) return;
    sent += n;
    lastProgress = now;
  }
  // What is left to wait from `now` (zero or less: the client is too slow); max() for no limit.
  Clock::duration left(const ServerOptions& o, Clock::time_point now) {
    if (lastProgress == Clock::time_point{}) lastProgress = now;
    auto d = Clock::duration::max();
    if (o.writeTimeout > Clock::duration::zero()) d = o.writeTimeout - (now - lastProgress);
    if (o.minAnswerRate > 0) {
      const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          static_cast<double>(sent) / static_cast<double>(o.minAnswerRate)));
      d = std::min(d, o.minAnswerRateGrace + earned - waited);
    }
    return d;
  }
};

namespace {

// Sends every byte of the iovecs of an answer, waiting for the client as `clock` allows each time
// the socket is full: 0, the errno of the failure, or kWriteStalled.
int sendAll(int fd, iovec* iov, int count, const ServerOptions& o, WriteClock& clock) {
  for (;;) {
    size_t sent = 0;
    const int e = sendSome(fd, iov, count, sent);
    const auto now = Clock::now();
    clock.took(sent, now);
    if (e != EAGAIN) return e;
    const auto left = clock.left(o, now);
    if (left <= Clock::duration::zero()) return kWriteStalled;
    (void)waitReady(fd, POLLOUT, left == Clock::duration::max() ? Clock::duration::zero() : left);
    clock.waited += Clock::now() - now;
  }
}

int sendAll(int fd, std::string_view data, Clock::duration stall) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return sendAll(fd, &v, 1, stall);
}

// An answer of the engine's own that closes the connection: "<code> <text>[: detail]" as its
// status and body, `explain` said in the body only.
std::string rejection(int code, std::string_view detail, std::string_view moreHeader,
                      std::string_view explain) {
  std::string text = fmt::format("{} {}", code, statusText(code));
  if (!detail.empty()) text = fmt::format("{}: {}", text, detail);
  const std::string body = explain.empty() ? text : fmt::format("{}: {}\n", text, explain);
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Connection: close\r\n\r\n{}",
      text, moreHeader, body);
}

// A failed write of the answer; a reset or closed connection means the client has gone.
Error writeError(int e) {
  std::string text = "http: write response: " + (e == kWriteStalled ? "i/o timeout" : errnoText(e));
  if (e == EPIPE || e == ECONNRESET || e == ENOTCONN)
    return Error::withCause(std::move(text), ErrClientGone);
  return Error(std::move(text));
}

// A failed read of the request's body. A stream that ended before the body did (a hang-up, or a
// half-close, which TCP cannot tell from one) or was reset says the client has gone.
Error readError(int e) {
  if (e == 0) return Error::withCause("unexpected EOF", ErrClientGone);
  std::string text = "http: read request body: " + errnoText(e);
  if (e == ECONNRESET) return Error::withCause(std::move(text), ErrClientGone);
  return Error(std::move(text));
}

// The pieces of one gathered send, and where each one's bytes live, so that what the client
// does not take at once can be kept without copying what is shared.
struct Gather {
  enum Kind : uint8_t { kCopy, kShared, kStable };
  static constexpr size_t kMax = kMaxHeld + 8;
  std::array<iovec, kMax> iov;
  std::array<const SharedBytes*, kMax> owner;
  std::array<Kind, kMax> kind;
  int n = 0;
  size_t total = 0;

  void add(std::string_view s, Kind k = kCopy, const SharedBytes* o = nullptr) {
    if (s.empty()) return;
    auto i = static_cast<size_t>(n++);
    iov[i] = {const_cast<char*>(s.data()), s.size()};
    owner[i] = o;
    kind[i] = k;
    total += s.size();
  }
};

// Beast's request parser, delivering the header into our types and body bytes either into the
// buffer a reader offers or onto the end of a string (the gathered body). need_buffer stops it
// when the space is full.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  std::string method;
  std::string target;
  int version = 11;
  Header header;
  size_t maxTarget = 0;  // 0 = no limit
  size_t maxFields = 0;
  bool targetTooLong = false;
  bool tooManyFields = false;

  // What the parsed parts of a header still coming hold.
  size_t held() const { return heldByText(target) + heldByText(method) + header.heldBytes(); }

  void offer(std::span<char> buf) {
    sink_ = nullptr;
    dst_ = buf.data();
    room_ = buf.size();
    got = 0;
  }
  void sinkTo(std::string* s, size_t max) {
    sink_ = s;
    sinkMax_ = max;
    got = 0;
  }
  size_t got = 0;
  uint64_t total = 0;  // body bytes taken in all

 private:
  void on_request_impl(bhttp::verb, bstring_view m, bstring_view t, int v,
                       error_code& ec) override {
    if (maxTarget != 0 && t.size() > maxTarget) {
      targetTooLong = true;
      ec = bhttp::error::header_limit;
      return;
    }
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, bstring_view, int, error_code&) override {}
  void on_field_impl(bhttp::field, bstring_view name, bstring_view value, error_code& ec) override {
    if (is_header_done()) {
      // Trailer fields of a chunked body are dropped; all of them together are held as one
      // chunk line is, and bounded as one.
      trailerBytes_ += name.size() + value.size() + 4;
      if (trailerBytes_ > kMaxChunkLine) ec = bhttp::error::bad_chunk;
      return;
    }
    if (maxFields != 0 && header.fields().size() >= maxFields) {
      tooManyFields = true;
      ec = bhttp::error::header_limit;
      return;
    }
    header.add(std::string_view(name.data(), name.size()), std::string(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  size_t on_body_impl(bstring_view body, error_code& ec) override { return take(body, ec); }
  void on_chunk_header_impl(std::uint64_t, bstring_view ext, error_code& ec) override {
    if (ext.size() > kMaxChunkLine) ec = bhttp::error::bad_chunk_extension;
  }
  size_t on_chunk_body_impl(std::uint64_t, bstring_view body, error_code& ec) override {
    return take(body, ec);
  }
  void on_finish_impl(error_code&) override {}

  size_t take(bstring_view body, error_code& ec) {
    size_t room = sink_ != nullptr ? sinkMax_ - std::min(sinkMax_, sink_->size()) : room_;
    if (room == 0) {
      ec = bhttp::error::need_buffer;
      return 0;
    }
    size_t n = std::min(room, body.size());
    if (sink_ != nullptr) {
      sink_->append(body.data(), n);
    } else {
      std::memcpy(dst_, body.data(), n);
      dst_ += n;
      room_ -= n;
    }
    got += n;
    total += n;
    return n;
  }

  std::string* sink_ = nullptr;
  size_t sinkMax_ = 0;
  size_t trailerBytes_ = 0;
  char* dst_ = nullptr;
  size_t room_ = 0;
};

}  // namespace

// ---- InputBuffer ----

std::span<char> InputBuffer::room(size_t max) {
  constexpr size_t kMinRoom = 2048;
  if (cap_ - end_ < kMinRoom && begin_ > 0) {
    std::memmove(buf_, buf_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (cap_ - end_ < kMinRoom && cap_ < max)
    reallocate(std::min(max, std::max<size_t>(4096, cap_ * 2)));
  size_t limit = std::min(cap_, std::max(max, end_));
  return {buf_ + end_, limit - end_};
}

void InputBuffer::reallocate(size_t cap) {
  auto fresh = std::make_unique_for_overwrite<char[]>(cap);
  size_t n = end_ - begin_;
  if (n > 0) std::memcpy(fresh.get(), buf_ + begin_, n);
  own_ = std::move(fresh);
  buf_ = own_.get();
  cap_ = cap;
  begin_ = 0;
  end_ = n;
}

void InputBuffer::borrow(std::span<char> scratch) {
  if (buf_ != nullptr) return;
  buf_ = scratch.data();
  cap_ = scratch.size();
  begin_ = end_ = 0;
}

void InputBuffer::settle() {
  if (empty()) {
    own_.reset();
    buf_ = nullptr;
    cap_ = begin_ = end_ = 0;
    return;
  }
  // Keep exactly what is left, in storage of our own.
  if (!own_ || cap_ > 2 * size() + 4096) reallocate(size());
}

void InputBuffer::shrink(std::span<char> scratch) {
  if (!own_ || cap_ <= scratch.size() || size() > scratch.size()) return;
  const size_t n = size();
  if (n > 0) std::memcpy(scratch.data(), buf_ + begin_, n);
  own_.reset();
  buf_ = scratch.data();
  cap_ = scratch.size();
  begin_ = 0;
  end_ = n;
}

// ---- one request ----

struct Pending {
  RequestParser parser;
  size_t headerSeen = 0;  // bytes of its header the parser has taken
  // When its wait began (the accept for a connection's first request, else its first byte): a
  // header and a body that come in pieces are as old as this in the table.
  Clock::time_point begun;
  bool door = false;  // its route has a door that names its caller
  std::optional<Request> request;
  Clock::time_point headerDeadline = Clock::time_point::max();
  Clock::time_point lastProgress;
  std::string body;  // gathered before the handler runs; handed out first
  size_t bodyPos = 0;
  std::optional<Error> bodyError;  // the body cannot be read further
  bool expectContinue = false;
  bool continueSent = false;
  bool http11 = true;
  bool letIn = false;  // a door judged it on its header and let it in
  // Its body runs past what its route reads: none of it is read (the handler's reads fail at
  // once), and the connection closes after the answer.
  bool overLimit = false;
  // How far the engine has got with it since its header came.
  enum class Stage : uint8_t {
    Planned,    // nothing decided yet (admit)
    Gathering,  // let in: its body is gathered as far as its route reads it
    Ready,      // nothing more to gather: its handler runs next
  } stage = Stage::Planned;
  // What its route reads of the body (a request with a body), and so how much is gathered
  // before the handler runs, at most.
  BodyPlan plan;
  size_t gatherMax = 0;
  // What its Request holds (Request::heldBytes), counted with the room made for its body: its
  // texts are kept once, the parser's copies given up once it is made.
  size_t requestBytes = 0;
  // When the first byte of its body arrived (the minimum rate counts from here); unset before.
  Clock::time_point bodyStart;
  bool abandoned = false;  // an upload whose client stopped sending it, counted once
  // Since when its handler has not been reading its body from the socket (unset before it runs).
  Clock::time_point paused;
  // Its door's upload slot, taken on its header: what is gathered for it is the slot's room.
  // Given back once its handler returns (leaveSlot); here only when it never ran (a connection
  // closed while its upload's first bytes were being gathered).
  BodySlots* slot = nullptr;

  ~Pending() {
    if (slot != nullptr) slot->leave();
  }
};

void PendingDeleter::operator()(Pending* p) const { delete p; }

// What a connection costs beside what it reads and makes, counted within its free share: itself
// (with its shared owner's count beside it), and while a request is in progress, the request's
// state with its parser; each as the block the allocator gives it.
const size_t kConnCost = allocatedSize(sizeof(Conn) + 2 * sizeof(void*));
const size_t kPendingCost = allocatedSize(sizeof(Pending));

// ---- the rest of an answer, sent as the client takes it ----

struct Outgoing {
  // Bytes still to go: shared bytes by reference, bytes that outlive the piece (literals, the
  // source's current view) by pointer, anything else copied.
  struct Piece {
    SharedBytes shared;
    std::string own;
    const char* ext = nullptr;
    size_t off = 0;
    size_t len = 0;
    const char* data() const {
      return (shared ? shared->data() : ext != nullptr ? ext : own.data()) + off;
    }
  };
  std::deque<Piece> queue;
  WriteClock clock;
  Clock::time_point stalledAt;  // when it first waited for room: its age in the table
  std::unique_ptr<BodySource> source;
  std::optional<CancelScope> scope;  // the request's context, alive as long as the source
  std::optional<uint64_t> left;      // bytes a declared Content-Length still expects
  bool chunked = false;
  bool sourceEnded = false;
  bool closeAfter = false;
  bool needLinger = false;

  void push(std::string_view s) {  // a literal, or the source's current view
    if (!s.empty()) queue.push_back(Piece{.ext = s.data(), .len = s.size()});
  }
  // What it holds while its client does not take it, as the allocator gives it: itself, the
  // queue, the bytes copied into it, the source's current piece, and shared bytes it alone still
  // holds (a page held once for many answers counts for none of them).
  size_t held() const;
};

// Itself, its queue's map and first node (libstdc++ allocates both with the first piece).
const size_t kOutgoingCost =
    allocatedSize(sizeof(Outgoing)) + allocatedSize(512) + allocatedSize(8 * sizeof(void*));

size_t Outgoing::held() const {
  size_t n = kOutgoingCost;
  for (const Piece& p : queue) {
    if (p.shared)
      n += p.shared.use_count() == 1 ? heldByText(*p.shared) : 0;
    else if (p.ext != nullptr)
      n += p.len;
    else
      n += heldByText(p.own);
  }
  return n;
}

void OutgoingDeleter::operator()(Outgoing* o) const { delete o; }

// ---- the exchange: one handler thread's reading and writing ----

namespace {

// The body of one request, read through the connection while the handler runs.
class ConnBody final : public BodyReader {
 public:
  explicit ConnBody(ConnWorker::Exchange* x) : x_(x) {}
  Result<size_t> read(std::span<char> buf) override;
  void detach() { x_ = nullptr; }

 private:
  ConnWorker::Exchange* x_;
};

}  // namespace

struct ConnWorker::Exchange final : public ResponseWriter, public CallerGate {
  Exchange(Engine& e, bool onLoop)
      : engine_(e), onLoop_(onLoop), scratch_(std::make_unique_for_overwrite<char[]>(kScratch)) {}

  void serve(Conn& c, Conn::Take took);
  Result<size_t> readBody(std::span<char> buf);

  // ResponseWriter
  Header& header() override { return header_; }
  void WriteHeader(int code) override;
  Status write(std::string_view data) override;
  Status writeShared(SharedBytes bytes) override;
  void sendFrom(std::unique_ptr<BodySource> body) override;
  bool beginStream() override;
  void Flush() override;
  bool wroteHeader() const override { return status_ != 0; }
  int status() const override { return status_; }
  void Abort() override;

  // CallerGate: a door names the caller of the request this thread serves.
  bool admit(std::string_view holder, Trust trust) override;

 private:
  enum class Fill { Ok, Again, Eof, Error, Full };
  enum class Step { Ready, Parked };  // Parked: the connection was handed back or closed
  // What follows an answer: the next request (Keep), the end of the connection (Close), or
  // nothing on this thread (Parked: the connection was handed back or closed). LetIn: a door's
  // judge let the request in without an answer, and it goes on to its body and its handler.
  enum class After { Keep, Close, Parked, LetIn };

  // A piece of body held back: shared bytes, or bytes of body_ (shared null).
  struct Segment {
    SharedBytes shared;
    size_t off = 0;
    size_t len = 0;
  };

  const ServerOptions& opts() const { return engine_.options(); }
  // How long an answer the engine sends itself (a refusal, "100 Continue") may wait for the
  // client to take it: the loop thread must not wait behind one client.
  Clock::duration stall() const { return onLoop_ ? kLoopStall : opts().writeTimeout; }
  Pending& pending() { return *c_->pending; }

  // How far gather() got: the body is here as far as the handler reads it (or can be read no
  // further), it is still coming, there is no memory to gather more of it, it ran past what its
  // route reads, which the engine refuses, or its client left before it ended.
  enum class Gathered { Whole, Coming, Refused, OverLimit, Gone };
  // What gather() takes: only what has arrived, or the rest as it comes (parking the
  // connection while none does).
  enum class Await : uint8_t { Arrived, Rest };
  // Whom dispatch() runs: the handler, or the door's judge of a request on its header.
  enum class Run : uint8_t { Handler, Judge };

  void run();
  Step readHeader();
  bool prepare();
  bool rename();
  After admit();
  Gathered gather(Await await);
  Clock::time_point bodyDeadline() const;
  std::optional<size_t> makeBodyRoom(Admit admit);
  bool account(Admit admit, size_t room = 0);
  void freeBody();
  After dispatch(Run run);
  void beginAnswer();
  After refuseBusy();
  After refuseOverLimit();
  After judgeThenRefuseOverLimit();
  void leaveSlot();
  void refuseHeld();
  After answerBusy();
  After answerSelf(int code, std::string_view contentType, std::string_view body);
  const FixedAnswer* fixedAnswer(const Request& req) const;
  void lingerStep();
  void expired();

  Fill fill(size_t max);
  Fill fillWaiting(size_t max, Clock::duration limit);
  bool feedBody(bool& full);
  Result<size_t> readBodyRaw(std::span<char> buf);
  bool settleBody();

  void park(Phase phase, Clock::time_point deadline, Clock::time_point since);
  std::string_view holderName() const;
  Trust holderTrust() const;
  void requestEnds();
  void refuseHeader(bool target);
  void bodyBegins();
  void abandon();
  void parkIdle();
  void parkAgain();
  void drop();
  // An answer of the engine's own written straight to the socket, the connection closing after
  // it: for a request it has no handler's answer for (or none at all, its header still coming).
  // `moreHeader`: whole header lines to add.
  // `explain`: said in the body only, after the status ("a header of at most ... is read here").
  void sendReject(int code, std::string_view detail, std::string_view moreHeader = {},
                  std::string_view explain = {});
  void reject(int code, std::string_view detail, std::string_view moreHeader = {},
              std::string_view explain = {});
  void closeAfterAnswer();

  void resetResponse();
  Status checkWrite(size_t n);
  void hold(std::string_view data);
  void clearHeld();
  void addBody(Gather& g, std::string_view extra, std::array<char, 24>& sizeLine);
  void sendBody(std::string_view extra);
  void buildFraming(bool final);
  After finish();
  After handOff(const Gather& g, size_t sent);
  After pumpOut();
  After endOut(std::optional<Error> failure);
  void dropSource(const Status& why);

  Engine& engine_;
  const bool onLoop_;
  std::unique_ptr<char[]> scratch_;
  Conn* c_ = nullptr;
  bool again_ = false;  // park kept the connection: serve it again
  bool needLinger_ = false;
  Clock::time_point answeredAt_;

  // Response state.
  bool isHead_ = false;
  bool keepAlive_ = true;
  Header header_;
  std::string head_;
  std::string body_;           // copies of small writes, held back
  std::vector<Segment> held_;  // what is held back, in order
  size_t heldBytes_ = 0;
  std::unique_ptr<BodySource> source_;  // handed over by the handler
  std::optional<CancelScope> scope_;    // the running request's context
  bool streaming_ = false;              // the handler holds a stream slot, not a handler slot
  int status_ = 0;
  bool headSent_ = false;
  bool aborted_ = false;
  bool chunked_ = false;
  bool closeAfter_ = false;
  bool hasDate_ = false;
  bool handlerClose_ = false;
  std::string handlerConnection_;
  std::optional<uint64_t> declaredLength_;
  uint64_t written_ = 0;
  std::optional<Error> writeFailed_;
  WriteClock clock_;  // the answer's, while the handler writes it
};

Result<size_t> ConnBody::read(std::span<char> buf) {
  if (x_ == nullptr) return Fail(ErrBodyReadAfterClose);
  return x_->readBody(buf);
}

ConnWorker::ConnWorker(Engine& engine, bool onLoop)
    : engine_(engine), ex_(std::make_unique<Exchange>(engine, onLoop)) {}
ConnWorker::~ConnWorker() = default;

void ConnWorker::onEvent(Conn& c) { ex_->serve(c, c.take()); }
void ConnWorker::serve(Conn& c, Conn::Take took) { ex_->serve(c, took); }

void ConnWorker::Exchange::serve(Conn& c, Conn::Take took) {
  switch (took) {
    case Conn::Take::Noted:
      return;  // its owner looks again before giving it up
    case Conn::Take::Expired:
      c_ = &c;
      needLinger_ = false;
      expired();
      return;
    case Conn::Take::Taken:
      break;
  }
  c_ = &c;
  do {
    again_ = false;
    needLinger_ = false;
    c.in.borrow({scratch_.get(), kScratch});
    run();
  } while (again_);
}

// Hands the connection back, or, when an event came while this thread owned it, keeps it and
// has onEvent serve it again (again_).
void ConnWorker::Exchange::park(Phase phase, Clock::time_point deadline, Clock::time_point since) {
  c_->in.settle();
  // What a connection holds while it waits for its client counts from here: a header or a chunk
  // line still coming, a body being gathered, an answer its client has not taken.
  const bool holding = phase == Phase::Header || phase == Phase::Body || phase == Phase::Write;
  if (!account(holding ? Admit::Check : Admit::Always)) {
    if (phase == Phase::Write) {
      // No room for what its client has not taken: the answer ends unfinished (the client can
      // tell), as one it takes too slowly does.
      (void)endOut(Error("http: write response: no memory left to hold the answer"));
      drop();
      return;
    }
    refuseHeld();
    return;
  }
  if (!engine_.arm(*c_, phase, standingOf(phase, c_->letIn), deadline, since)) {
    again_ = true;
    return;
  }
  c_ = nullptr;
}

void ConnWorker::Exchange::parkAgain() {
  auto ns = [](int64_t v) { return Clock::time_point(std::chrono::nanoseconds(v)); };
  int64_t deadline = c_->deadline.load(std::memory_order_relaxed);
  park(c_->phase.load(std::memory_order_relaxed),
       deadline == 0 ? Clock::time_point::max() : ns(deadline),
       ns(c_->since.load(std::memory_order_relaxed)));
}

// Waiting for the next request. The wait counts from the moment the answer went out, which is
// before the client could have seen it: connections answered earlier are idle for longer.
void ConnWorker::Exchange::parkIdle() {
  auto idle = opts().idleTimeout;
  park(Phase::Idle, idle > Clock::duration::zero() ? answeredAt_ + idle : Clock::time_point::max(),
       answeredAt_);
}

void ConnWorker::Exchange::drop() {
  c_->in.clear();
  c_->in.settle();
  c_->pending.reset();
  (void)account(Admit::Always);  // all of it given back
  Conn& c = *c_;
  c_ = nullptr;
  engine_.close(c);
}

void ConnWorker::Exchange::expired() {
  const Expiry why = c_->expiry.load();
  // A body that stopped coming is answered; other waits just end.
  if (why == Expiry::Timeout && c_->phase.load() == Phase::Body) {
    if (c_->pending) abandon();
    sendReject(408, "");
  }
  if (c_->out)
    (void)endOut(why == Expiry::Timeout ? Error("http: write response: i/o timeout")
                                        : ErrServerClosed);
  drop();
}

ConnWorker::Exchange::Fill ConnWorker::Exchange::fill(size_t max) {
  auto room = c_->in.room(max);
  if (room.empty()) return Fill::Full;
  for (;;) {
    ssize_t n = ::recv(c_->fd, room.data(), room.size(), 0);
    if (n > 0) {
      c_->in.commit(static_cast<size_t>(n));
      return Fill::Ok;
    }
    if (n == 0) return Fill::Eof;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Fill::Again;
    return Fill::Error;
  }
}

// fill, waiting on this thread at most `limit` (zero: no limit) for bytes to come.
ConnWorker::Exchange::Fill ConnWorker::Exchange::fillWaiting(size_t max, Clock::duration limit) {
  for (;;) {
    auto r = fill(max);
    if (r != Fill::Again) return r;
    if (!waitReady(c_->fd, POLLIN, limit)) return Fill::Again;
  }
}

void ConnWorker::Exchange::run() {
  for (;;) {
    if (c_->phase.load(std::memory_order_relaxed) == Phase::Linger) {
      lingerStep();
      return;
    }
    After after;
    if (c_->out) {
      after = pumpOut();
    } else {
      if (!c_->pending || !pending().parser.is_header_done()) {
        if (readHeader() == Step::Parked) return;
      }
      if (!pending().request && !prepare()) return;
      auto& p = pending();
      after = After::LetIn;
      // The loop only refuses (dispatch): neither a plan nor a body is worth it for that.
      if (!onLoop_) {
        if (p.stage == Pending::Stage::Planned) after = admit();
        if (after == After::LetIn && p.stage == Pending::Stage::Gathering) {
          switch (gather(Await::Rest)) {
            case Gathered::Whole:
              p.stage = Pending::Stage::Ready;
              break;
            case Gathered::Coming:
              return;  // parked until more comes
            case Gathered::Refused:
              after = refuseBusy();
              break;
            case Gathered::OverLimit:
              after = refuseOverLimit();
              break;
            case Gathered::Gone:
              drop();
              return;
          }
        }
      }
      if (after == After::LetIn) after = dispatch(Run::Handler);
      if (after != After::Parked) c_->pending.reset();
    }
    if (after == After::Parked) return;
    if (after == After::Close) {
      closeAfterAnswer();
      return;
    }
    if (c_->in.empty()) {
      parkIdle();
      return;
    }
    // A pipelined request is already here.
  }
}

ConnWorker::Exchange::Step ConnWorker::Exchange::readHeader() {
  const auto rht = opts().readHeaderTimeout;
  const size_t maxHeader = opts().maxHeaderBytes;
  for (;;) {
    if (!c_->pending) {
      if (c_->in.empty()) {
        switch (fill(maxHeader + 1)) {
          case Fill::Ok:
            break;
          case Fill::Again:
            // Nothing after all: the wait goes on as it was.
            parkAgain();
            return Step::Parked;
          default:
            drop();
            return Step::Parked;
        }
      }
      c_->pending.reset(new Pending);
      auto& p = pending();
      // Whoever the connection served before, this request's caller is a stranger until its door
      // lets it in.
      c_->letIn = false;
      p.begun = c_->served ? Clock::now() : c_->acceptedAt;
      if (rht > Clock::duration::zero()) p.headerDeadline = p.begun + rht;
      p.parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(maxHeader, UINT32_MAX)));
      p.parser.body_limit(boost::none);
      p.parser.maxTarget = opts().maxTargetBytes;
      p.parser.maxFields = opts().maxHeaderFields;
    }
    auto& p = pending();
    auto in = c_->in.data();
    if (!in.empty()) {
      error_code ec;
      size_t n = p.parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
      c_->in.consume(n);
      // The parser hands over whole field lines as they come, so the header's length is counted
      // here, whatever the number of its fields.
      p.headerSeen += n;
      if (!ec && p.parser.is_header_done()) {
        if (p.headerSeen <= maxHeader) return Step::Ready;
        ec = bhttp::error::header_limit;
      } else if (p.headerSeen + c_->in.size() > maxHeader) {
        ec = bhttp::error::header_limit;
      }
      if (ec == bhttp::error::header_limit) {
        refuseHeader(p.parser.targetTooLong);
        return Step::Parked;
      }
      if (ec && ec != bhttp::error::need_more) {
        reject(400, "");
        return Step::Parked;
      }
      if (!ec && n > 0) continue;
    }
    if (Clock::now() >= p.headerDeadline) {
      drop();
      return Step::Parked;
    }
    // One byte beyond what the header may still take tells a header that runs past the limit.
    switch (fill(maxHeader - p.headerSeen + 1)) {
      case Fill::Ok:
        continue;
      case Fill::Full:
        refuseHeader(false);
        return Step::Parked;
      case Fill::Again:
        park(Phase::Header, p.headerDeadline, p.begun);
        return Step::Parked;
      default:
        drop();
        return Step::Parked;
    }
  }
}

// Builds the Request from the parsed header; false when the request was refused.
bool ConnWorker::Exchange::prepare() {
  auto& p = pending();
  auto& parser = p.parser;
  auto made = Request::make(std::move(parser.method), parser.target);
  // The request keeps the target's texts: the parser's copy goes.
  std::string().swap(parser.target);
  if (!made) {
    reject(400, "");
    return false;
  }
  Request& req = p.request.emplace(std::move(*made));
  p.http11 = parser.version >= 11;
  req.header() = std::move(parser.header);
  auto hosts = req.header().values("Host");
  if (hosts.size() > 1) {
    reject(400, "too many Host headers");
    return false;
  }
  if (req.host().empty()) {
    if (hosts.empty() && p.http11) {
      reject(400, "missing required Host header");
      return false;
    }
    if (!hosts.empty()) req.setHost(std::string(hosts.front()));
  }
  if (!validHost(req.host())) {
    reject(400, "malformed Host header");
    return false;
  }
  req.header().del("Host");
  // "chunked" alone, as one field: a coding stacked under it ("gzip, chunked") would hand the
  // handler bytes it cannot read, and a proxy in front may frame such a body otherwise.
  if (const auto codings = req.header().values("Transfer-Encoding");
      !codings.empty() &&
      (codings.size() != 1 || !asciiEqualFold(codings[0], "chunked") || !parser.chunked())) {
    reject(501, "unsupported transfer encoding");
    return false;
  }
  bool hasBody = !parser.is_done();
  if (auto expect = req.header().get("Expect"); !expect.empty()) {
    if (!(asciiEqualFold(expect, "100-continue") && p.http11)) {
      reject(417, "");
      return false;
    }
    p.expectContinue = hasBody;
  }
  if (parser.chunked())
    req.setContentLength(std::nullopt);
  else
    req.setContentLength(parser.content_length().value_or(0));
  req.setRemoteAddr(c_->remote);
  parser.eager(true);
  p.lastProgress = Clock::now();
  // Behind a trusted proxy the request names its client, who holds the shares of the table a
  // direct client and its network hold (the proxy itself holds none).
  if (c_->proxy && !rename()) return false;
  // What the route reads of the body decides what is gathered, and whether a door judges the
  // header first; whether it has a door at all decides the handler slots it may take. The loop
  // only refuses, and needs none of it.
  // (Without doors, a request without a body needs none of it.)
  if (!onLoop_ && (hasBody || opts().judgeHeader)) {
    p.plan = opts().planBody ? opts().planBody(req) : engine_.defaultPlan();
    if (!opts().judgeHeader) p.plan.judge = false;
    p.door = p.plan.judge;
    if (!hasBody) p.plan = {};
  }
  if (hasBody && !onLoop_) {
    // Beyond its limit a handler reads nothing: one byte more tells it a body runs past the
    // limit (a declared length says so on the header: admit).
    if (p.plan.streams != nullptr)
      // The room's own terminating byte makes it exactly maxBufferedBody as allocated: one byte
      // more would take the allocator's next block, a quarter larger.
      p.gatherMax = std::max<size_t>(opts().maxBufferedBody, 2) - 1;
    else if (p.plan.limit > 0)
      p.gatherMax = static_cast<size_t>(std::min<uint64_t>(p.plan.limit, SIZE_MAX - 1) + 1);
    // Only a request with a body waits with what it made: one without is served at once.
    p.requestBytes = req.heldBytes();
  }
  return true;
}

// The client a trusted proxy's request names (X-Forwarded-For, as the gateway reads it) counts
// as a direct client would; the proxy speaking for itself counts under none. False when that
// client or its network is beyond its share and nothing of its own could give way: refused.
bool ConnWorker::Exchange::rename() {
  const auto& trusted = opts().trustedProxies;
  const auto client = forwardedClient(pending().request->header(), c_->socketIp, trusted);
  if (client == c_->names.ip) return true;  // as before
  if (trusted.contains(client)) {
    c_->names = peerNames(client);
    (void)engine_.quotas().rename(*c_, nullptr);
    return true;
  }
  c_->names = peerNames(client);
  const bool fits = engine_.quotas().rename(*c_, &c_->names);
  engine_.quotas().flush();
  if (!fits) reject(503, "", "Retry-After: 1\r\n");
  return fits;
}

// What is decided of a request on its header, once: a body its route will not read whole is
// refused before any of it is awaited (or its handler runs at once, to answer it as the route
// does); a door judges its caller before the body is gathered; an upload takes its door's slot.
ConnWorker::Exchange::After ConnWorker::Exchange::admit() {
  auto& p = pending();
  p.stage = Pending::Stage::Gathering;
  // Bytes past the header came with it: the body has begun.
  if (!c_->in.empty()) bodyBegins();
  const auto declared = p.request->contentLength();
  if (declared && p.plan.limit > 0 && *declared > p.plan.limit) {
    switch (p.plan.overLimit) {
      case OverLimit::RouteReads:
        break;  // gathered as far as the route reads it, like any body
      case OverLimit::RouteAnswers:
        // Its handler judges the caller itself and answers the body it cannot read.
        p.overLimit = true;
        p.stage = Pending::Stage::Ready;
        return After::LetIn;
      case OverLimit::Refused:
        return judgeThenRefuseOverLimit();
    }
  }
  if (p.plan.judge) {
    // A body that came whole with its header (as far as the route reads it) is judged by its
    // handler, as a request without a body is: the header's judge would cost it a second pass
    // through a handler slot and spare it nothing.
    switch (gather(Await::Arrived)) {
      case Gathered::Whole:
        break;
      case Gathered::Coming:
        if (const After judged = dispatch(Run::Judge); judged != After::LetIn) return judged;
        // What it holds from here on counts as the credential's the door let it in with.
        p.requestBytes = p.request->heldBytes();
        (void)account(Admit::Always);
        break;
      case Gathered::Refused:
        return refuseBusy();
      case Gathered::OverLimit:
        return judgeThenRefuseOverLimit();
      case Gathered::Gone:  // what has arrived says nothing of a departure
        return After::Close;
    }
  }
  if (p.plan.streams != nullptr && !p.parser.is_done() && !p.bodyError) {
    if (!p.plan.streams->enter()) {
      engine_.quotas().lost(Loss::Refused, Bound::UploadSlots, holderName());
      return refuseBusy();
    }
    p.slot = p.plan.streams;
    (void)account(Admit::Always);  // what it gathers is its slot's room from here on
  }
  return After::LetIn;
}

// A body the engine refuses for its length, told only to a caller its route's door lets in: a
// refused caller hears the door's answer, as it would for a body of any length.
ConnWorker::Exchange::After ConnWorker::Exchange::judgeThenRefuseOverLimit() {
  if (pending().plan.judge)
    if (const After judged = dispatch(Run::Judge); judged != After::LetIn) return judged;
  return refuseOverLimit();
}

// Gathers the body before the handler runs, as far as its route reads it (gatherMax), so that a
// client that sends its body slowly (or never) waits in the loop instead of on a handler thread:
// from what has arrived and, awaiting the rest, from the socket as it comes, parking the
// connection while none does. With what has arrived alone (is the body already here?) a client
// waiting for "100 Continue" before it sends has nothing here yet.
ConnWorker::Exchange::Gathered ConnWorker::Exchange::gather(Await await) {
  auto& p = pending();
  // A chunked body that ran past what its route reads, refused the moment it does.
  const auto over = [&p] {
    return p.plan.streams == nullptr && p.plan.overLimit == OverLimit::Refused &&
           p.body.size() > p.plan.limit;
  };
  for (;;) {
    if (p.parser.is_done() || p.bodyError || p.body.size() >= p.gatherMax) break;
    // Before a door has judged its caller, a body draws nothing on the shared memory: one that
    // would is judged first, and counted as its credential's, or gathers into its upload slot.
    const auto room = makeBodyRoom(await == Await::Arrived ? Admit::Free : Admit::Check);
    if (!room) return await == Await::Arrived ? Gathered::Coming : Gathered::Refused;
    if (*room == 0) break;
    if (!c_->in.empty()) {
      bool full = false;
      if (!feedBody(full)) break;
      if (full || p.parser.is_done() || p.body.size() >= p.gatherMax) continue;
    }
    if (over()) return Gathered::OverLimit;
    // What has arrived is used up: the rest must come.
    if (await == Await::Arrived) return Gathered::Coming;
    if (p.expectContinue && !p.continueSent) {
      p.continueSent = true;
      (void)sendAll(c_->fd, "HTTP/1.1 100 Continue\r\n\r\n", stall());
    }
    auto r = fill(kBodyInput);
    if (r == Fill::Ok) {
      p.lastProgress = Clock::now();
      bodyBegins();
      continue;
    }
    if (r == Fill::Again) {
      park(Phase::Body, bodyDeadline(), p.begun);
      return Gathered::Coming;
    }
    if (r == Fill::Full) {
      p.bodyError = Error("http: malformed request body");
      break;
    }
    // The client left (or shut its side, which cannot be told from leaving) before the body its
    // route reads was whole: no handler can make anything of the request, and no one would read
    // its answer, so none runs and nothing is logged. (Running it cost a handler, a 400 and a
    // WARN line for each such connection: 16,384 lines in one second when a flood let go.)
    abandon();
    return Gathered::Gone;
  }
  p.parser.offer({});
  return over() ? Gathered::OverLimit : Gathered::Whole;
}

// When the body has waited too long: no progress for bodyTimeout, or, once minBodyRateGrace has
// passed since its first byte arrived, less than minBodyRate on average since then (each byte
// earns its share of time), so that a client trickling a byte every few seconds does not hold its
// connection for good. The rate's clock starts with the body, not the header: a client may think
// for a while before it sends (only the stall limit applies to that).
Clock::time_point ConnWorker::Exchange::bodyDeadline() const {
  const auto& p = *c_->pending;
  auto deadline = Clock::time_point::max();
  if (const auto stall = opts().bodyTimeout; stall > Clock::duration::zero())
    deadline = p.lastProgress + stall;
  if (const size_t rate = opts().minBodyRate; rate > 0 && p.bodyStart != Clock::time_point{}) {
    const auto earned = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(p.parser.total) / static_cast<double>(rate)));
    deadline = std::min(deadline, p.bodyStart + opts().minBodyRateGrace + earned);
  }
  return deadline;
}

// The first byte of the body is here: the minimum rate's clock starts.
void ConnWorker::Exchange::bodyBegins() {
  auto& p = pending();
  if (p.bodyStart == Clock::time_point{}) p.bodyStart = Clock::now();
}

// An upload's client stopped sending its body (it left, or stalled past the limits): counted
// and told, once, as the engine's losses are.
void ConnWorker::Exchange::abandon() {
  auto& p = pending();
  if (p.slot == nullptr || p.abandoned) return;
  p.abandoned = true;
  engine_.quotas().lost(Loss::Abandoned, Bound::UploadSlots, holderName());
}

// Whom the connection serves, as its losses are told and its memory counted: the credential a
// door let its request in with, else its peer's address.
std::string_view ConnWorker::Exchange::holderName() const {
  const Owner* cred = c_->quota.credential();
  if (c_->letIn && cred != nullptr) return cred->name;
  return c_->names.address.view();
}

Trust ConnWorker::Exchange::holderTrust() const {
  const Owner* cred = c_->quota.credential();
  return c_->letIn && cred != nullptr ? cred->trust : Trust::Stranger;
}

Standing standingOf(Phase phase, bool letIn) {
  switch (phase) {
    case Phase::Linger:
      return Standing::Closing;
    case Phase::New:
    case Phase::Header:
      return Standing::Stranger;  // whoever the connection served before: not judged yet
    case Phase::Body:
    case Phase::Write:
      return letIn ? Standing::Kept : Standing::Stranger;
    case Phase::Idle:
      return letIn ? Standing::Idle : Standing::Stranger;
  }
  return Standing::Kept;
}

bool ConnWorker::Exchange::admit(std::string_view holder, Trust trust) {
  if (c_ == nullptr || !c_->pending) return true;
  Quotas& quotas = engine_.quotas();
  const bool fits = quotas.claim(*c_, holder, trust);
  quotas.flush();
  if (fits) c_->letIn = true;
  return fits;
}

// The request ended (answered, or refused): a connection no door let it in on serves a stranger
// from now on, and counts under no credential.
void ConnWorker::Exchange::requestEnds() {
  if (!c_->letIn) engine_.quotas().forget(*c_);
}

// Room in the gathered body for what comes next, once what was made is full: twice what is held
// (at least 4 KiB), never beyond what the client declared or gatherMax, so that a stalled client
// holds about what it sent. The bytes of room; nothing when the engine's shared memory cannot
// give it (as `admit` says).
std::optional<size_t> ConnWorker::Exchange::makeBodyRoom(Admit admit) {
  auto& p = pending();
  const size_t have = p.body.size();
  // An empty string's own few bytes are not worth a pass of the parser: room is made at once.
  if (have > 0 && have < p.body.capacity()) {
    const size_t room = std::min(p.body.capacity(), p.gatherMax);
    p.parser.sinkTo(&p.body, room);
    return room - std::min(room, have);
  }
  size_t most = p.gatherMax;
  if (auto declared = p.request->contentLength()) most = std::min<uint64_t>(most, *declared);
  const size_t want = std::min(most, std::max<size_t>(have * 2, 4096));
  if (want <= have) return 0;
  // Counted before it is made, and made exactly so big (a string's own growth would take twice
  // what it had, counted or not).
  if (!account(admit, want)) return std::nullopt;
  std::string room;
  room.reserve(want);
  room.append(p.body);
  p.body.swap(room);
  (void)account(Admit::Always);
  p.parser.sinkTo(&p.body, want);
  return want - have;
}

// Counts what the connection holds now (itself, its input buffer, the parsed header, the request
// it makes and the room made for its body, or the `room` about to be made in its place, the rest
// of an answer its client has not taken, as the allocator gives each its block), beyond its free
// share, against the engine's quotas, as its holder's: its peer's until a door names the
// credential it let the request in with. With
// Admit::Check: false, counting nothing more, when a bound would be passed and shedding others
// cannot make room; with Admit::Free, when it would draw on the bounds any more at all. An upload
// holding its door's slot gathers into the slot's room, counted nowhere else.
bool ConnWorker::Exchange::account(Admit admit, size_t room) {
  size_t held = kConnCost + c_->in.held() + heldByText(c_->remote);
  if (c_->out) held += c_->out->held();
  const auto& p = c_->pending;
  if (p) {
    held += kPendingCost;
    if (!p->request)
      held += p->parser.held();
    else if (p->slot == nullptr)
      held += p->requestBytes + (room > 0 ? allocatedSize(room + 1) : heldByText(p->body));
    else
      held += p->requestBytes;
  }
  const size_t owed = held > kFreeShare ? held - kFreeShare : 0;
  Quota& quota = c_->quota;
  if (owed == 0 && quota.bytes == 0) return true;  // nearly every connection, always
  if (admit == Admit::Free && owed > quota.bytes) return false;
  return engine_.quotas().settle(*c_, holderName(), holderTrust(), owed, admit);
}

// The gathered body, handed out in full, no longer held.
void ConnWorker::Exchange::freeBody() {
  auto& p = pending();
  std::string().swap(p.body);
  p.bodyPos = 0;
  (void)account(Admit::Always);
}

// Runs the handler, or the door's judge of a request it is to judge on its header, and
// completes the answer.
ConnWorker::Exchange::After ConnWorker::Exchange::dispatch(Run run) {
  auto& p = pending();
  const bool judging = run == Run::Judge;
  Request& req = *p.request;
  beginAnswer();

  if (const FixedAnswer* fixed = fixedAnswer(req)) {
    requestEnds();
    return answerSelf(200, fixed->contentType, fixed->body);
  }
  // Runs as its credential's when its door let it in on its header, else as its address's (a
  // door's route until its door names the caller, or a route without a door).
  const Entry entry = c_->letIn ? Entry::LetIn : p.door ? Entry::Door : Entry::Public;
  if (onLoop_ || !engine_.enterHandler()) {
    // Every handler is busy: a quick refusal the client can act on, rather than a wait nobody
    // can bound. The connection stays open (a closed one would come back at once as a new
    // connection, and new connections queue where probes queue too).
    c_->letIn = false;
    requestEnds();
    return answerBusy();
  }
  if (!engine_.quotas().enterHandler(*c_, entry)) {
    // Its holder, or its part, runs all the handlers it may: the same refusal.
    engine_.leaveHandler();
    c_->letIn = false;
    requestEnds();
    return answerBusy();
  }
  // The handler is to read the rest of the body from the socket, holding its thread for as
  // long as the client takes to send it: only an upload does, in the slot of its door's it
  // took on its header.
  const bool streamsBody = !judging && p.slot != nullptr && !p.parser.is_done() && !p.bodyError;
  // A judge never reads the body: its reads fail as after the handler.
  auto body = std::make_shared<ConnBody>(judging ? nullptr : this);
  req.setBody(body);
  req.setLetInOnHeader(p.letIn);
  req.setCallerGate(this);
  scope_.emplace(Context::background().withCancel());
  {
    std::lock_guard lock(c_->hupMu);
    if (c_->peerGone) scope_->cancel();
    c_->running = &*scope_;
  }
  req.setContext(scope_->ctx());
  req.setShutdownContext(engine_.shutdownContext());
  c_->served = true;
  if (streamsBody) {
    engine_.quiet(*c_);
    p.paused = Clock::now();
  }
  bool thrown = false;
  bool letIn = false;
  engine_.handlerRuns(c_);
  try {
    if (judging)
      letIn = opts().judgeHeader(*this, req);
    else
      engine_.handler()(*this, req);
  } catch (const std::exception& e) {
    thrown = true;
    engine_.logError(fmt::format("http: panic serving {}: {}", c_->remote, e.what()));
  } catch (...) {
    thrown = true;
    engine_.logError(fmt::format("http: panic serving {}: unknown exception", c_->remote));
  }
  engine_.handlerRuns(nullptr);
  req.setCallerGate(nullptr);
  if (!judging) leaveSlot();
  engine_.quotas().leaveHandler(*c_);
  if (streaming_)
    engine_.leaveStream();
  else
    engine_.leaveHandler();
  streaming_ = false;
  {
    std::lock_guard lock(c_->hupMu);
    c_->running = nullptr;
  }
  body->detach();
  if (letIn && !thrown && !aborted_) {
    if (status_ != 0 || source_)
      engine_.logError("http: a door's judge answered a request it let in");
    resetResponse();
    scope_.reset();
    p.letIn = true;
    return After::LetIn;
  }
  if (judging) c_->letIn = false;  // refused, whatever it named
  requestEnds();
  if (aborted_ || thrown) {
    dropSource(Fail(aborted_ ? ErrAbortedResponse : Error("http: handler failed")));
    scope_.reset();
  }
  if (aborted_) {
    answeredAt_ = Clock::now();
    return After::Close;  // the connection ends without another byte
  }
  if (thrown) {
    // Nothing sensible can follow a half-sent answer: the client sees the connection end.
    if (!headSent_) sendReject(500, "");
    needLinger_ = true;
    return After::Close;
  }
  After after = finish();
  if (after == After::Parked) return after;
  scope_.reset();
  if (!p.parser.is_done()) needLinger_ = true;
  if (after == After::Close || closeAfter_ || writeFailed_) return After::Close;
  return After::Keep;
}

// An upload's slot, given back as soon as its handler has returned, before its answer goes out:
// the next upload finds it free by the time this one's client has its answer. What was gathered
// into the slot's room goes with it (the handler has read what it reads).
void ConnWorker::Exchange::leaveSlot() {
  auto& p = pending();
  if (p.slot == nullptr) return;
  std::string().swap(p.body);
  p.bodyPos = 0;
  std::exchange(p.slot, nullptr)->leave();
}

// What every answer begins with, the handler's or the engine's own.
void ConnWorker::Exchange::beginAnswer() {
  auto& p = pending();
  isHead_ = p.request->method() == "HEAD";
  keepAlive_ = p.parser.keep_alive();
  resetResponse();
  // What the header took to read is not kept while the handler runs.
  c_->in.shrink({scratch_.get(), kScratch});
}

// The engine has no memory left to gather this request's body: a refusal the client can act
// on, and the connection closed, since the rest of the body is not awaited.
ConnWorker::Exchange::After ConnWorker::Exchange::refuseBusy() {
  beginAnswer();
  header_.set("Connection", "close");
  return answerBusy();
}

// A body longer than its route reads, refused without reading it: on its header when its
// declared length says so, before any "100 Continue", else the moment it runs past the limit.
// The connection closes after the answer, since the rest of the body is not awaited.
ConnWorker::Exchange::After ConnWorker::Exchange::refuseOverLimit() {
  auto& p = pending();
  p.overLimit = true;
  engine_.quotas().lost(Loss::Refused, Bound::BodyLength, holderName());
  beginAnswer();
  header_.set("Connection", "close");
  return answerSelf(413, "text/plain; charset=utf-8",
                    fmt::format("413 Request Entity Too Large: a body of at most {} bytes is read "
                                "here\n",
                                p.plan.limit));
}

// What the connection holds while its client sends cannot be counted (the engine's shared
// memory, or its holder's share of it, is taken): a refusal the client can act on, whatever
// part of its request has come, and the connection closed, since the rest is not awaited.
void ConnWorker::Exchange::refuseHeld() { reject(503, "", "Retry-After: 1\r\n"); }

// The engine's own "503 Service Unavailable", which the client may try again in a second.
ConnWorker::Exchange::After ConnWorker::Exchange::answerBusy() {
  header_.set("Retry-After", "1");
  return answerSelf(503, "text/plain; charset=utf-8", "503 Service Unavailable");
}

const FixedAnswer* ConnWorker::Exchange::fixedAnswer(const Request& req) const {
  if (!isHead_ && req.method() != "GET") return nullptr;
  for (const FixedAnswer& a : opts().fixedAnswers)
    if (a.path == req.path()) return &a;
  return nullptr;
}

// An answer of the engine's own, without the handler: a body that has not all come closes the
// connection after it.
ConnWorker::Exchange::After ConnWorker::Exchange::answerSelf(int code, std::string_view contentType,
                                                             std::string_view body) {
  header_.set("Content-Type", std::string(contentType));
  WriteHeader(code);
  (void)write(body);
  After after = finish();
  if (after == After::Parked) return after;
  if (!pending().parser.is_done()) needLinger_ = true;
  return after == After::Close || closeAfter_ || writeFailed_ ? After::Close : After::Keep;
}

// The answer went out and the connection ends: at once when nothing is left unread, else after
// draining what the client still sends, so that unread input cannot turn our close into a reset
// that destroys the answer in flight.
void ConnWorker::Exchange::closeAfterAnswer() {
  if (!needLinger_ && c_->in.empty()) {
    drop();
    return;
  }
  c_->pending.reset();
  c_->in.clear();
  ::shutdown(c_->fd, SHUT_WR);
  const auto now = Clock::now();
  c_->deadline.store(toNanos(now + kLingerTime), std::memory_order_relaxed);
  c_->since.store(toNanos(now), std::memory_order_relaxed);
  lingerStep();
}

void ConnWorker::Exchange::lingerStep() {
  auto until = Clock::time_point(std::chrono::nanoseconds(c_->deadline.load()));
  for (int i = 0; i < 64; ++i) {
    c_->in.clear();
    auto r = fill(kScratch);
    if (r == Fill::Ok) continue;
    if (r == Fill::Again && Clock::now() < until) {
      park(Phase::Linger, until,
           Clock::time_point(std::chrono::nanoseconds(c_->since.load(std::memory_order_relaxed))));
      return;
    }
    break;
  }
  drop();
}

void ConnWorker::Exchange::sendReject(int code, std::string_view detail,
                                      std::string_view moreHeader, std::string_view explain) {
  (void)sendAll(c_->fd, rejection(code, detail, moreHeader, explain), stall());
}

void ConnWorker::Exchange::reject(int code, std::string_view detail, std::string_view moreHeader,
                                  std::string_view explain) {
  sendReject(code, detail, moreHeader, explain);
  needLinger_ = true;
  closeAfterAnswer();
}

Result<size_t> ConnWorker::Exchange::readBody(std::span<char> buf) {
  if (headSent_) return Fail(ErrBodyReadAfterClose);
  if (buf.empty()) return size_t{0};
  auto& p = pending();
  if (p.overLimit) return Fail(ErrBodyTooLarge);
  if (p.bodyPos < p.body.size()) {
    size_t n = std::min(buf.size(), p.body.size() - p.bodyPos);
    std::memcpy(buf.data(), p.body.data() + p.bodyPos, n);
    p.bodyPos += n;
    if (p.bodyPos == p.body.size()) freeBody();
    return n;
  }
  if (p.parser.is_done()) return size_t{0};
  if (p.bodyError) return Fail(*p.bodyError);
  // Past what the route reads (and the byte that tells a body runs past it): never awaited.
  if (p.plan.streams == nullptr) return Fail(ErrBodyTooLarge);
  if (p.expectContinue && !p.continueSent) {
    p.continueSent = true;
    (void)sendAll(c_->fd, "HTTP/1.1 100 Continue\r\n\r\n", stall());
  }
  return readBodyRaw(buf);
}

// Hands the input that has arrived to the body parser, into whatever destination it was given;
// `full` when the destination took all it can. False when the body is malformed.
bool ConnWorker::Exchange::feedBody(bool& full) {
  auto& p = pending();
  full = false;
  for (;;) {
    auto in = c_->in.data();
    if (in.empty() || p.parser.is_done()) return true;
    error_code ec;
    size_t n = p.parser.put(boost::asio::const_buffer(in.data(), in.size()), ec);
    c_->in.consume(n);
    if (ec == bhttp::error::need_buffer) {
      full = true;
      return true;
    }
    if (ec == bhttp::error::need_more || (!ec && n == 0)) {
      // What is left is an unfinished chunk-size line or trailer: held until it ends, so it
      // may not run on.
      if (c_->in.size() <= kMaxChunkLine) return true;
      ec = bhttp::error::bad_chunk;
    }
    if (ec) {
      p.bodyError = Error("http: malformed request body");
      return false;
    }
  }
}

// Reads body bytes from the socket on this thread, waiting for them no longer than the body's
// limits allow (bodyDeadline: the stall limit and the minimum rate hold for an upload's handler as
// they do while the engine gathers a body).
Result<size_t> ConnWorker::Exchange::readBodyRaw(std::span<char> buf) {
  auto& p = pending();
  // The body's clocks run only while it is awaited: what the handler does between its reads (an
  // upstream taking what it read) is no slowness of the client's.
  if (p.paused != Clock::time_point{}) {
    const auto gap = Clock::now() - p.paused;
    p.lastProgress += gap;
    if (p.bodyStart != Clock::time_point{}) p.bodyStart += gap;
  }
  struct Pause {
    Pending& p;
    ~Pause() { p.paused = Clock::now(); }
  } pause{p};
  p.parser.offer(buf);
  for (;;) {
    bool full = false;
    if (!feedBody(full)) return Fail(*p.bodyError);
    if (p.parser.got > 0) return p.parser.got;
    if (p.parser.is_done()) return p.parser.got;
    Clock::duration limit = Clock::duration::zero();  // none
    if (const auto deadline = bodyDeadline(); deadline != Clock::time_point::max()) {
      limit = deadline - Clock::now();
      if (limit <= Clock::duration::zero()) {
        p.bodyError = Error("http: read request body: i/o timeout");
        abandon();
        return Fail(*p.bodyError);
      }
    }
    switch (fillWaiting(kBodyInput, limit)) {
      case Fill::Ok:
        p.lastProgress = Clock::now();
        bodyBegins();
        break;
      case Fill::Eof:
        p.bodyError = readError(0);
        abandon();
        return Fail(*p.bodyError);
      case Fill::Again:
        break;  // the limit is looked at again
      case Fill::Full:
        p.bodyError = Error("http: malformed request body");
        return Fail(*p.bodyError);
      case Fill::Error:
        p.bodyError = readError(errno);
        abandon();
        return Fail(*p.bodyError);
    }
  }
}

// A header or a request target longer than the engine reads: refused naming the limit, and
// counted and told as the engine's other refusals are.
void ConnWorker::Exchange::refuseHeader(bool target) {
  if (target) {
    engine_.quotas().lost(Loss::Refused, Bound::TargetLength, holderName());
    reject(414, "", "",
           fmt::format("a request target of at most {} bytes is read here", opts().maxTargetBytes));
    return;
  }
  engine_.quotas().lost(Loss::Refused, Bound::HeaderSize, holderName());
  const size_t bytes = opts().maxHeaderBytes;
  const size_t fields = opts().maxHeaderFields;
  reject(431, "", "",
         fields == 0 ? fmt::format("a header of at most {} bytes is read here", bytes)
                     : fmt::format("a header of at most {} bytes and {} fields is read here", bytes,
                                   fields));
}

// Whether the connection can serve another request after this one: the rest of the body must
// be here already (a gathered body always is); waiting for more would hold this thread.
bool ConnWorker::Exchange::settleBody() {
  auto& p = pending();
  freeBody();
  if (p.parser.is_done()) return true;
  if (p.overLimit || p.bodyError || (p.expectContinue && !p.continueSent)) return false;
  if (!p.parser.chunked()) {
    auto left = p.parser.content_length_remaining();
    if (left && *left > kMaxPostHandlerRead) return false;
  }
  std::array<char, 16384> scratch;
  uint64_t dropped = 0;
  for (;;) {
    p.parser.offer(scratch);
    bool full = false;
    if (!feedBody(full)) return false;
    dropped += p.parser.got;
    if (dropped > kMaxPostHandlerRead) return false;
    if (p.parser.is_done()) return true;
    if (!full && fill(kBodyInput) != Fill::Ok) return false;
  }
}

void ConnWorker::Exchange::resetResponse() {
  clock_ = {};
  header_.clear();
  head_.clear();
  clearHeld();
  source_.reset();
  status_ = 0;
  headSent_ = aborted_ = chunked_ = closeAfter_ = hasDate_ = handlerClose_ = false;
  handlerConnection_.clear();
  declaredLength_.reset();
  written_ = 0;
  writeFailed_.reset();
}

void ConnWorker::Exchange::WriteHeader(int code) {
  if (status_ != 0) {
    engine_.logError("http: superfluous response.WriteHeader call");
    return;
  }
  if (code < 100 || code > 999) {
    engine_.logError(fmt::format("http: invalid WriteHeader code {}", code));
    code = 500;
  }
  status_ = code;
  head_.append(pending().http11 ? "HTTP/1.1 " : "HTTP/1.0 ");
  auto text = statusText(code);
  if (text.empty())
    fmt::format_to(std::back_inserter(head_), "{} status code {}\r\n", code, code);
  else
    fmt::format_to(std::back_inserter(head_), "{} {}\r\n", code, text);
  // The header is frozen here: later changes stay in header_ for middleware to read but are
  // not sent. Framing fields are ours to decide.
  for (const auto& f : header_.fields()) {
    std::string_view name = f.name;
    if (asciiEqualFold(name, "Transfer-Encoding")) continue;
    if (asciiEqualFold(name, "Connection")) {
      if (hasToken(f.value, "close"))
        handlerClose_ = true;
      else
        handlerConnection_ = f.value;
      continue;
    }
    if (asciiEqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(f.value.data(), f.value.data() + f.value.size(), n);
      if (ec == std::errc() && end == f.value.data() + f.value.size() && !f.value.empty())
        declaredLength_ = n;
      continue;
    }
    if (code == 304 && asciiEqualFold(name, "Content-Type")) continue;
    if (asciiEqualFold(name, "Date")) hasDate_ = true;
    if (!validHeaderFieldName(name)) continue;
    head_.append(name).append(": ");
    size_t start = head_.size();
    head_.append(f.value);
    // A value must not be able to start a header of its own.
    std::replace_if(
        head_.begin() + static_cast<std::ptrdiff_t>(start), head_.end(),
        [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    head_.append("\r\n");
  }
  if (!bodyAllowed(code)) declaredLength_.reset();
}

// What every body write checks first; counts the bytes.
Status ConnWorker::Exchange::checkWrite(size_t n) {
  if (status_ == 0) WriteHeader(200);
  if (writeFailed_) return Fail(*writeFailed_);
  if (source_) return Fail("http: write after the body was handed over");
  if (!bodyAllowed(status_)) return Fail(ErrBodyNotAllowed);
  if (declaredLength_ && written_ + n > *declaredLength_) return Fail(ErrContentLength);
  written_ += n;
  return Ok();
}

void ConnWorker::Exchange::hold(std::string_view data) {
  if (!held_.empty() && !held_.back().shared && held_.back().off + held_.back().len == body_.size())
    held_.back().len += data.size();
  else
    held_.push_back(Segment{nullptr, body_.size(), data.size()});
  body_.append(data);
  heldBytes_ += data.size();
}

void ConnWorker::Exchange::clearHeld() {
  body_.clear();
  held_.clear();
  heldBytes_ = 0;
}

Status ConnWorker::Exchange::write(std::string_view data) {
  if (auto st = checkWrite(data.size()); !st) return st;
  if (isHead_) {
    // No body goes out, but the head does once a GET would have started streaming.
    if (!headSent_ && written_ > kWriteBuffer) sendBody({});
    return Ok();
  }
  if (data.empty()) return Ok();
  if (body_.size() + data.size() <= kWriteBuffer && held_.size() < kMaxHeld) {
    hold(data);
    return Ok();
  }
  sendBody(data);
  if (writeFailed_) return Fail(*writeFailed_);
  return Ok();
}

Status ConnWorker::Exchange::writeShared(SharedBytes bytes) {
  if (!bytes || bytes->empty()) return write({});
  if (auto st = checkWrite(bytes->size()); !st) return st;
  if (isHead_) return Ok();
  if (held_.size() >= kMaxHeld) {
    sendBody({});
    if (writeFailed_) return Fail(*writeFailed_);
  }
  const size_t n = bytes->size();
  held_.push_back(Segment{std::move(bytes), 0, n});
  heldBytes_ += n;
  return Ok();
}

void ConnWorker::Exchange::sendFrom(std::unique_ptr<BodySource> body) {
  if (!body) return;
  if (status_ == 0) WriteHeader(200);
  if (source_ || writeFailed_) {
    body->done(Fail(writeFailed_ ? *writeFailed_ : Error("http: body already handed over")));
    return;
  }
  source_ = std::move(body);
}

bool ConnWorker::Exchange::beginStream() {
  if (streaming_) return true;
  if (!engine_.enterStream()) return false;
  engine_.quotas().leaveHandler(*c_);  // its holder's slot too: a stream holds none
  streaming_ = true;
  return true;
}

void ConnWorker::Exchange::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (writeFailed_ || source_) return;
  if (!headSent_ || heldBytes_ > 0) sendBody({});
}

void ConnWorker::Exchange::Abort() {
  if (aborted_) return;
  aborted_ = true;
  clearHeld();
  closeAfter_ = true;
  if (!writeFailed_) writeFailed_ = ErrAbortedResponse;
}

void ConnWorker::Exchange::dropSource(const Status& why) {
  if (!source_) return;
  auto s = std::move(source_);
  s->done(why);
}

// Completes head_ with the date, the framing and the connection fields.
void ConnWorker::Exchange::buildFraming(bool final) {
  bool http11 = pending().http11;
  if (!settleBody()) closeAfter_ = true;
  if (!keepAlive_ || handlerClose_ || engine_.stopping()) closeAfter_ = true;
  if (!hasDate_) head_.append("Date: ").append(httpDate()).append("\r\n");
  if (!bodyAllowed(status_)) {
    // no body, no length
  } else if (declaredLength_) {
    fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", *declaredLength_);
  } else if (final && (!isHead_ || written_ > 0)) {
    fmt::format_to(std::back_inserter(head_), "Content-Length: {}\r\n", written_);
  } else if (isHead_) {
    // a HEAD answer whose length is not known: nothing to announce
  } else if (http11) {
    chunked_ = true;
    head_.append("Transfer-Encoding: chunked\r\n");
  } else {
    closeAfter_ = true;  // an HTTP/1.0 stream ends with the connection
  }
  if (closeAfter_) {
    if (http11) head_.append("Connection: close\r\n");
  } else if (!http11) {
    head_.append("Connection: keep-alive\r\n");
  } else if (!handlerConnection_.empty()) {
    head_.append("Connection: ").append(handlerConnection_).append("\r\n");
  }
  head_.append("\r\n");
}

// Adds what is held and `extra` to the gathered send, as one chunk when chunked.
void ConnWorker::Exchange::addBody(Gather& g, std::string_view extra,
                                   std::array<char, 24>& sizeLine) {
  size_t len = heldBytes_ + extra.size();
  if (isHead_ || !bodyAllowed(status_) || len == 0) return;
  if (chunked_) {
    auto r = fmt::format_to_n(sizeLine.data(), sizeLine.size(), "{:x}\r\n", len);
    g.add({sizeLine.data(), r.size});
  }
  for (const Segment& s : held_) {
    if (s.shared)
      g.add(std::string_view(*s.shared).substr(s.off, s.len), Gather::kShared, &s.shared);
    else
      g.add(std::string_view(body_).substr(s.off, s.len));
  }
  g.add(extra);
  if (chunked_) g.add("\r\n", Gather::kStable);
}

// Sends the head (first time), what is held and `extra` while the handler runs, waiting for a
// slow client on this thread (the handler is still running, so it holds the thread anyway).
void ConnWorker::Exchange::sendBody(std::string_view extra) {
  Gather g;
  if (!headSent_) {
    buildFraming(false);
    headSent_ = true;
    g.add(head_);
  }
  std::array<char, 24> sizeLine;
  addBody(g, extra, sizeLine);
  if (int e = sendAll(c_->fd, g.iov.data(), g.n, opts(), clock_); e != 0) {
    writeFailed_ = writeError(e);
    closeAfter_ = true;
  }
  clearHeld();
}

// Ends the answer once the handler has returned: the head (with the body's length when all of
// it is held), what is held and the end of the chunks go out in one gathered send. What the
// client does not take at once, and a handed-over body, go on from the epoll set.
ConnWorker::Exchange::After ConnWorker::Exchange::finish() {
  answeredAt_ = Clock::now();
  if (status_ == 0) WriteHeader(200);
  if (source_ && (isHead_ || !bodyAllowed(status_))) dropSource(Ok());
  if (writeFailed_) {
    dropSource(Fail(*writeFailed_));
    closeAfter_ = true;
  }
  // A handed-over body checks its own length against the declared one as it goes (endOut).
  const bool handedOver = source_ != nullptr;
  After after = After::Keep;
  if (!writeFailed_ && (!headSent_ || heldBytes_ > 0 || chunked_ || source_)) {
    Gather g;
    if (!headSent_) {
      buildFraming(!source_);
      headSent_ = true;
      g.add(head_);
    }
    std::array<char, 24> sizeLine;
    addBody(g, {}, sizeLine);
    if (chunked_ && !source_) g.add("0\r\n\r\n", Gather::kStable);
    auto iov = g.iov;  // g stays whole for handOff
    iovec* v = iov.data();
    int count = g.n;
    size_t sent = 0;
    int err = sendSome(c_->fd, v, count, sent);
    clock_.took(sent, answeredAt_);
    if (err != 0 && err != EAGAIN) {
      writeFailed_ = writeError(err);
      closeAfter_ = true;
      dropSource(Fail(*writeFailed_));
    } else if (sent < g.total || source_) {
      after = handOff(g, sent);
    }
    // What went to the connection was copied or shared there: nothing of it is held here.
    clearHeld();
  }
  if (after == After::Parked) return after;
  if (declaredLength_ && !isHead_ && written_ != *declaredLength_ && !handedOver)
    closeAfter_ = true;
  if (writeFailed_) closeAfter_ = true;
  // A handler thread's buffers stay small between requests.
  if (body_.capacity() > 2 * kWriteBuffer) std::string().swap(body_);
  if (head_.capacity() > 16 * 1024) std::string().swap(head_);
  if (held_.capacity() > kMaxHeld) std::vector<Segment>().swap(held_);
  return after;
}

// Moves what the client has not taken (`sent` bytes of `g` went out), and the handed-over body,
// into the connection, and goes on sending from there.
ConnWorker::Exchange::After ConnWorker::Exchange::handOff(const Gather& g, size_t sent) {
  auto o = std::unique_ptr<Outgoing, OutgoingDeleter>(new Outgoing);
  for (int i = 0; i < g.n; ++i) {
    const auto k = static_cast<size_t>(i);
    const char* base = static_cast<const char*>(g.iov[k].iov_base);
    size_t len = g.iov[k].iov_len;
    if (sent >= len) {
      sent -= len;
      continue;
    }
    base += sent;
    len -= sent;
    sent = 0;
    Outgoing::Piece piece;
    piece.len = len;
    switch (g.kind[k]) {
      case Gather::kShared:
        piece.shared = *g.owner[k];
        piece.off = static_cast<size_t>(base - piece.shared->data());
        break;
      case Gather::kStable:
        piece.ext = base;
        break;
      case Gather::kCopy:
        piece.own.assign(base, len);
        break;
    }
    o->queue.push_back(std::move(piece));
  }
  o->clock = clock_;
  o->closeAfter = closeAfter_ || (declaredLength_ && !source_ && written_ != *declaredLength_);
  o->needLinger = !pending().parser.is_done();
  o->chunked = chunked_;
  if (source_) {
    o->source = std::move(source_);
    if (declaredLength_) o->left = *declaredLength_ - std::min(*declaredLength_, written_);
    o->scope.emplace(std::move(*scope_));
    scope_.reset();
    {
      std::lock_guard lock(c_->hupMu);
      if (c_->peerGone) o->scope->cancel();
      c_->running = &*o->scope;
    }
    engine_.watchHangUp(*c_);  // a client that leaves ends the source's upstream reading
  } else {
    scope_.reset();  // the handler has returned: its context ends
  }
  // What is left now lives in the connection (copied, or shared): nothing of it is held here, so
  // that bytes shared with no one else count as the connection's alone.
  clearHeld();
  c_->out = std::move(o);
  return pumpOut();
}

// Sends what is queued and pulls the handed-over body, as long as the client takes it; parks
// the connection in the epoll set when its socket is full.
ConnWorker::Exchange::After ConnWorker::Exchange::pumpOut() {
  Outgoing& o = *c_->out;
  // Woken from the set: the wait counts as the client's.
  if (o.clock.parkedAt != Clock::time_point{}) {
    o.clock.waited += Clock::now() - o.clock.parkedAt;
    o.clock.parkedAt = {};
  }
  for (;;) {
    while (!o.queue.empty()) {
      std::array<iovec, 64> iov;
      int n = 0;
      for (auto it = o.queue.begin(); it != o.queue.end() && n < static_cast<int>(iov.size()); ++it)
        iov[static_cast<size_t>(n++)] = {const_cast<char*>(it->data()), it->len};
      iovec* v = iov.data();
      size_t sent = 0;
      int err = sendSome(c_->fd, v, n, sent);
      const auto now = Clock::now();
      o.clock.took(sent, now);
      while (sent > 0) {
        auto& front = o.queue.front();
        if (sent < front.len) {
          front.off += sent;
          front.len -= sent;
          break;
        }
        sent -= front.len;
        o.queue.pop_front();
      }
      if (err == EAGAIN) {
        const auto left = o.clock.left(opts(), now);
        if (left <= Clock::duration::zero())
          return endOut(Error("http: write response: i/o timeout"));
        // Nothing of the request is needed any more; its context lives on in `o` when a body
        // source still needs it.
        c_->pending.reset();
        // Its age in the table is that of its first stall, however many bytes the client takes.
        if (o.stalledAt == Clock::time_point{}) o.stalledAt = now;
        o.clock.parkedAt = now;
        park(Phase::Write, left == Clock::duration::max() ? Clock::time_point::max() : now + left,
             o.stalledAt);
        return After::Parked;
      }
      if (err != 0) return endOut(writeError(err));
    }
    if (!o.source || o.sourceEnded) return endOut(std::nullopt);
    auto piece = o.source->next(kSourcePiece);
    if (!piece) return endOut(piece.error());
    if (piece->empty()) {
      o.sourceEnded = true;
      if (o.left && *o.left > 0) return endOut(Error("http: body shorter than its Content-Length"));
      if (o.chunked) o.push("0\r\n\r\n");
      continue;
    }
    if (o.left) {
      if (piece->size() > *o.left) return endOut(ErrContentLength);
      *o.left -= piece->size();
    }
    if (o.chunked) {
      Outgoing::Piece size;
      size.own = fmt::format("{:x}\r\n", piece->size());
      size.len = size.own.size();
      o.queue.push_back(std::move(size));
    }
    o.push(*piece);
    if (o.chunked) o.push("\r\n");
  }
}

// The answer in the connection ended: completely, or with `failure` (the connection then closes
// without completing the answer, so the client can tell).
ConnWorker::Exchange::After ConnWorker::Exchange::endOut(std::optional<Error> failure) {
  auto o = std::move(c_->out);
  {
    std::lock_guard lock(c_->hupMu);
    c_->running = nullptr;
  }
  if (o->source) o->source->done(failure ? Status(Fail(*failure)) : Status(Ok()));
  needLinger_ = o->needLinger;
  answeredAt_ = Clock::now();
  return failure || o->closeAfter ? After::Close : After::Keep;
}

void endChosen(Engine& engine, Conn& c, Quotas::Ending how) {
  const Phase phase = c.phase.load(std::memory_order_relaxed);
  if (how == Quotas::Ending::Shed && (phase == Phase::Header || phase == Phase::Body)) {
    // Shed to make room for another's request: it may try again in a second. A client still
    // sending has room to take these few bytes; this thread waits for no one.
    const std::string refusal = rejection(503, "", "Retry-After: 1\r\n", "");
    (void)::send(c.fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  if (auto o = std::move(c.out)) {
    {
      std::lock_guard lock(c.hupMu);
      c.running = nullptr;
    }
    // Ended unfinished: the client sees the connection end before the answer does.
    if (o->source) o->source->done(Fail(ErrServerClosed));
  }
  c.in.clear();
  c.in.settle();
  c.pending.reset();
  (void)engine.quotas().settle(c, {}, Trust::Stranger, 0, Admit::Always);  // all given back
  engine.close(c);
}

}  // namespace halvo::platform::http::detail
