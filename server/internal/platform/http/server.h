// The HTTP/1.1 server engine: a listener, keep-alive, time limits, a connection limit and
// graceful shutdown. It calls one Handler for every request; routing belongs to the caller.
//
// Threads: waiting costs no thread. A connection waiting for its first byte, its next request,
// the rest of a header or of the body its route reads (planBody), or for the client to take
// the rest of an answer, sits in an epoll set; a pool of handler threads reads what has arrived
// and runs the handler once a request is in (a door's judge on the header first, for the
// routes whose plan says so). A handler is ordinary blocking code and keeps its thread until it
// returns (a stream it writes itself keeps it for as long as it streams; a body handed over with
// ResponseWriter::sendFrom, or shared bytes, do not). One loop thread accepts, enforces the time
// limits of waiting connections and watches for hang-ups; it never waits behind a handler.
//
// The pool keeps as many threads runnable as there are CPUs: a handler thread that waits inside
// a platform::BlockingRegion (PostgreSQL, Redis, upstream calls, a slow client; see
// platform/core/blocking.h) stops counting, and a parked thread, or a new one, takes the next
// request meanwhile. Threads beyond that park instead of competing for the same events. A wait
// nobody marked is noticed by the loop after 10 ms with requests waiting.
//
// Admission: at most maxHandlerThreads handlers run at once. A request that arrives while all
// of them are busy is answered at once "503 Service Unavailable" with "Retry-After: 1" (the
// connection kept when nothing of a body is left to come), instead of waiting for a handler
// nobody can promise. Where doors name callers (judgeHeader), the slots are shared by standing
// as the memory is: one holder (a stranger's address, a credential) runs at most an eighth of
// them, the strangers on routes without a door at most a quarter, the members at most half, so a
// quarter is always left for the trusted; a request on a door's route runs as its address's
// until its door names its caller (Request::setMemoryHolder, which says no when that caller has
// no slot or no place in the table left, and the door answers 503 itself: refuseBusy).
// While every handler is busy the loop thread reads the waiting
// connections itself, so refusals go out even then. fixedAnswers (the liveness probe) are
// answered by the engine without a handler, whatever the handlers are doing: a probe tells the
// truth under load, and costs no handler slot.
//
// Streams: a handler that streams for as long as its client stays (server-sent events) calls
// ResponseWriter::beginStream first. It then holds one of maxStreams stream slots instead of a
// handler slot, so open streams never crowd out requests; past the limit beginStream says no
// and the handler refuses. Its thread still waits with it, so the pool has room for one thread
// per stream slot beyond the handlers' and the spare ones.
//
// Behaviour a handler can rely on:
//   - The request Context is cancelled (ErrCanceled) as soon as the client hangs up while the
//     handler waits (no failed write is needed; the watch starts at the handler's first
//     BlockingRegion, so a handler that never waits is not told), and when the handler returns.
//   - The body is already in memory, as far as its route reads it (BodyPlan::limit, and one
//     byte more): the handler never waits on the socket for it. Only a route that streams its
//     body (BodyPlan::streams, an upload) has its handler read the rest of a body larger than
//     maxBufferedBody from the socket as it asks for it, while it holds one of its door's slots,
//     taken on the header (none free: the request is answered "503 Service Unavailable" with
//     "Retry-After: 1" and the connection closed). A body longer than its route reads is never
//     read past the limit: refused with 413 by the engine, or handed to the handler at once to
//     answer as its route does (BodyPlan::overLimit), on the header when its declared length
//     says so. "Expect: 100-continue" is answered before a body is gathered (after a door let
//     the request in), or when the handler first reads one that is not; never for a body the
//     route refuses. A handler that answers without reading all of a body still coming has its
//     connection closed after the answer.
//   - A small answer is sent in one piece with Content-Length; an answer that outgrows the
//     buffer, or that the handler flushes, goes out in chunks (HTTP/1.1).
//   - Shutdown stops accepting, closes idle connections and waits for requests in progress;
//     it does not stop them. Request::shutdownContext() ends when the shutdown begins, so a
//     long-lived stream can choose to end.
//
// Limits (ServerOptions; a zero duration means none):
//   - readHeaderTimeout: the header must arrive within it from its first byte (from the accept
//     for a new connection); the connection is closed otherwise.
//   - idleTimeout: a keep-alive connection waiting for its next request is closed after it.
//   - bodyTimeout: a body that makes no progress for this long ends the request: answered 408
//     and closed while the engine gathers it, a read error ("http: read request body: i/o
//     timeout") once the handler reads it. A whole body has no time limit.
//   - writeTimeout: an answer the client takes nothing of for this long fails its write
//     ("http: write response: i/o timeout") and the connection closes; so does one taken more
//     slowly than minAnswerRate once minAnswerRateGrace of waiting for the client has passed. A
//     whole answer has no other time limit.
//   - Refused and closed: a malformed request (400), a request target over maxTargetBytes
//     (414), a header over maxHeaderBytes or with more than maxHeaderFields fields (431), each
//     naming its limit, and a chunk-size line or trailer over kMaxChunkLine (a malformed body).
//   - maxConnections (lowered to fit the process's descriptor limit): a connection accepted
//     above it makes a waiting connection of the lowest standing give way, oldest first: one
//     already answered and closing, then any stranger's (a caller no door has let in: new, a
//     header or body coming, an answer going out, idle), then the idle connection of a caller a
//     door let in. A request a door let in, its answer going out and a running request are never
//     closed for it; when nothing else waits, the new connection is closed instead. A peer or a
//     network beyond its share (maxConnectionsPerPeer), a credential beyond its eighth, and the
//     members beyond their half give way from their own connections the same way. What gives way
//     is closed at once, so the process never holds more connections than the limit.
// The memory a request holds while it waits or runs is bounded by these limits: about its own
// size in buffers and parsed form, plus a few kilobytes; of its body, what its route reads.
// What all connections hold together beyond their free share (kFreeShare), the answers their
// clients have not taken included, is bounded by maxGatherMemory, and what one address or
// credential holds of it by maxHolderMemory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/ipnet.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

class Server;
namespace detail {
enum class Phase : uint8_t;
size_t idleConnections(const Server& server);  // server_conn.h
size_t waitingConnections(const Server& server, Phase phase);
}  // namespace detail

// What Serve returns after Shutdown or close: the normal end, as opposed to a listener failure.
inline const Error ErrServerClosed = Error::sentinel("http: Server closed");

// Threads the pool holds beyond maxHandlerThreads: a thread pulling a handed-over body or
// sending the rest of an answer holds no handler slot, and must find a thread to run on while
// every handler is busy.
inline constexpr size_t kSpareThreads = 4;

// ServerOptions::maxStreams unless set.
inline constexpr size_t kDefaultMaxStreams = 64;

// ServerOptions::maxBodyStreams unless set, and the slots of each door that streams.
inline constexpr size_t kDefaultMaxBodyStreams = 16;

// What one connection may hold (its header as it comes, the parsed header and the body gathered
// for its handler, an unfinished chunk line) without drawing on ServerOptions::maxGatherMemory:
// a sign-in's whole body with any header a real client sends fits. And that memory, and what
// one holder may take of it, unless set.
inline constexpr size_t kFreeShare = 16 << 10;
inline constexpr size_t kDefaultMaxGatherMemory = 64 << 20;
inline constexpr size_t kDefaultMaxHolderMemory = kDefaultMaxGatherMemory / 8;

// ServerOptions::minBodyRate unless set: far below any real client on any real network.
inline constexpr size_t kDefaultMinBodyRate = 500;

// The longest header a request may have (ServerOptions::maxHeaderBytes unless set): what the
// longest real ones need (a browser with a household's cookies on the console, far under
// this) with room to spare, as common front proxies allow.
inline constexpr size_t kDefaultMaxHeaderBytes = 32 << 10;

// A chunk-size line (with its extensions) or the trailer of a chunked body longer than this is a
// malformed body: no client needs more, and what has come of one is held until it ends.
inline constexpr size_t kMaxChunkLine = 4096;

// An answer the engine gives itself to GET and HEAD of one path (exact, decoded): 200 with
// this Content-Type and body, on whichever of its threads reads the request (the loop thread
// included), without calling the handler or taking a handler slot. For a liveness probe, whose
// answer never changes while the process runs.
struct FixedAnswer {
  std::string path;
  std::string contentType;
  std::string body;
};

// A bound of the engine reached, or an upload abandoned (ServerOptions::boundLog): told at once
// the first time, then at most once a minute for each loss and bound, with how many since the
// last notice and the few holders that lost most. However many holders lose, that is a few
// dozen notices a minute at most.
struct BoundNotice {
  // "refused" (a newcomer), "evicted" (for the table), "shed" (for memory), "abandoned" (an
  // upload whose client stopped sending it)
  std::string what;
  std::string
      bound;  // "connection limit", "connections per address", "memory", "upload slots", ...
  // Those that lost most since the last notice, most first, each with its count:
  // "address 192.0.2.7 (812), member u-1 (3)"
  std::string holders;
  uint64_t count = 0;
};

// What connections hold of the engine at one moment (Server::stats).
struct ServerStats {
  size_t connections = 0;  // open
  size_t connectionLimit = 0;
  // Closed to make room for others: the table's limit, a peer's or a network's share.
  uint64_t evicted = 0;
  size_t memoryLimit = 0;
  size_t memoryUsed = 0;  // beyond the connections' free shares
  // Of it: strangers, members, the trusted (Trust's order).
  std::array<size_t, 3> memoryByTrust{};
  uint64_t shed = 0;  // waiting connections closed to make memory room for others
  // Newcomers refused, by bound: the connection limit, a peer's share of it, a network's share,
  // the memory, a holder's share, the strangers' part, the members' part, a header's size (431),
  // a request target's length (414), an upload route's slots (503), an upload's body past its
  // route's limit (413), a credential's share of the connection table, the members' part of it,
  // a holder's share of the handler slots, the strangers' part of them, the members' part.
  std::array<uint64_t, 16> refused{};
  // Uploads whose client stopped sending the body (it left, or it stalled past the limits).
  uint64_t abandonedUploads = 0;
};

struct ServerOptions {
  // "host:port": "0.0.0.0:9000", "127.0.0.1:0", "[::]:8080", "[::1]:8080", "localhost:8080",
  // or ":8080" for every interface (IPv6 and IPv4). Port 0 picks a free port (see address()).
  std::string addr = ":8080";
  // Zero durations mean no limit.
  Clock::duration readHeaderTimeout = std::chrono::seconds(10);
  Clock::duration idleTimeout = std::chrono::seconds(60);
  Clock::duration bodyTimeout = std::chrono::seconds(30);
  Clock::duration writeTimeout = std::chrono::seconds(30);
  size_t maxHeaderBytes = kDefaultMaxHeaderBytes;
  size_t maxTargetBytes = 8 << 10;  // 0: only maxHeaderBytes
  size_t maxHeaderFields = 100;     // 0: only maxHeaderBytes
  size_t maxBufferedBody = 1 << 20;
  size_t maxConnections = 16384;
  // Threads kept even when idle. 0: one per CPU the process may run on, at least 2. More start
  // while handlers wait (see above).
  size_t minHandlerThreads = 0;
  // Handlers running at once; beyond it requests are refused with 503. The pool holds
  // kSpareThreads threads more, and one for each stream slot.
  size_t maxHandlerThreads = 1024;
  // Long-lived streams (ResponseWriter::beginStream) open at once. A stream keeps its thread
  // while it lasts but no handler slot; beyond this the handler is told no and refuses it.
  // The only stream is the admin console's live activity feed: a household opens it in a few
  // browser tabs, and the default leaves room for many more while keeping the threads streams
  // may hold small beside the handlers'. 0 allows none.
  size_t maxStreams = kDefaultMaxStreams;
  // Answered by the engine itself (see FixedAnswer), before admission.
  std::vector<FixedAnswer> fixedAnswers;
  // What the route of a request reads of its body and whether a door judges its caller
  // (BodyPlan), asked once its header is in, before any of the body is awaited, on a handler
  // thread (never for a request the loop refuses); it must not wait. A request without a body
  // is asked too: whether its route has a door decides which handler slots it may take. The engine
  // gathers what the plan says, holding no thread while it comes, and then runs the handler: a
  // route that reads a few kilobytes costs a caller who sends a megabyte a few kilobytes. A plan
  // that judges (BodyPlan::judge) has the request given to judgeHeader first, unless the body it
  // gathers came whole with the header: a caller the door refuses is answered at once and, its body
  // still coming, the connection then closes, so it cannot hold a connection for as long as it
  // trickles; a caller it lets in goes on as any request does, and its handler runs with
  // Request::letInOnHeader() true. The judge runs on a handler thread in a handler slot, with the
  // request's Context, and may wait; it must not read the body (the read fails), and what it writes
  // before letting a request in is dropped. A door (the judge, or a handler that judges its request
  // itself) that lets a request in names the credential it came with (Request::setMemoryHolder):
  // the connection counts under it in the table, the handler slots and maxGatherMemory from then
  // on, until a request no door lets in; before that, and after, its caller is a stranger. Empty:
  // every body is planned as {maxBufferedBody gathered, the rest streamed in maxBodyStreams slots
  // of the engine's own, no judge}.
  std::function<BodyPlan(Request&)> planBody;
  HeaderJudge judgeHeader;
  // The slots of the plan above when planBody is empty.
  size_t maxBodyStreams = kDefaultMaxBodyStreams;
  // Memory that connections hold together beyond kFreeShare each: a header still coming, the
  // parsed header and the body gathered for a handler (before and while it runs), an unfinished
  // chunk line. A connection that needs more than is left, or more than its holder may take
  // (maxHolderMemory), is answered "503 Service Unavailable" with "Retry-After: 1" and closed,
  // while one within its free share (a sign-in, nearly every write) is still served. An upload
  // holding its door's slot draws on its slot's room instead. So however many connections send,
  // and whatever they send, what they make the engine hold is bounded by
  // maxConnections * kFreeShare, plus this, plus the upload slots' rooms.
  size_t maxGatherMemory = kDefaultMaxGatherMemory;
  // What one holder may take of maxGatherMemory: the callers from one address (before a door
  // lets them in, and on routes without a door), or the holders of one credential a door let in
  // (Request::setMemoryHolder). So no one address or credential takes what the others need. The
  // addresses together take at most a quarter of maxGatherMemory, whatever their number, and the
  // members at most half, so the trusted credentials always find the last quarter.
  size_t maxHolderMemory = kDefaultMaxHolderMemory;
  // Peers that speak for many clients (reverse proxies in front): they hold no share of the
  // connection table of their own. Every other peer, an IPv4 address or an IPv6 /64 network,
  // holds at most maxConnectionsPerPeer connections (0: half of maxConnections), and its network,
  // an IPv4 /24 or an IPv6 /48, at most half of maxConnections (or maxConnectionsPerPeer, when
  // that is more): one home connection is one owner, however many addresses it is given.
  IPNetworks trustedProxies;
  size_t maxConnectionsPerPeer = 0;
  // A body must come at least this fast on average (bytes a second) once minBodyRateGrace has
  // passed since its first byte arrived, or it ends as a stalled one does (408 while the engine
  // gathers it, a read error once an upload's handler reads it): a byte every few seconds holds a
  // connection without being a client. Before its first byte only bodyTimeout applies. 0: no such
  // limit.
  size_t minBodyRate = kDefaultMinBodyRate;
  Clock::duration minBodyRateGrace = std::chrono::seconds(10);
  // An answer must be taken at least this fast on average (bytes a second) once
  // minAnswerRateGrace has passed while its client left no room to write, or the connection
  // closes as one whose client takes nothing for writeTimeout does: only the time spent waiting
  // for the client counts, so a handler or an upstream that is slow to give its bytes costs the
  // client nothing. 0: no such limit.
  size_t minAnswerRate = kDefaultMinBodyRate;
  Clock::duration minAnswerRateGrace = std::chrono::seconds(10);
  // Told of connections refused, evicted or shed for a bound, and of uploads abandoned (see
  // BoundNotice). May be empty.
  std::function<void(const BoundNotice&)> boundLog;
  // Told about accept failures, handler exceptions and misuse of the writer; never about a
  // client's own errors. May be empty.
  std::function<void(std::string_view)> errorLog;
};

class Server {
 public:
  Server(ServerOptions options, Handler handler);
  // Closes everything (as close()) and waits for the handler threads. A handler that ignores
  // its cancelled Context keeps this waiting.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. Fails with "listen tcp <addr>: <cause>" ("bind: address already in
  // use", "bind: permission denied", a bad address). Called by serve() when not called before.
  Status listen();
  // The bound address as "ip:port" (for ":0", the port chosen); empty before listen().
  std::string address() const;
  // Accepts and serves until shutdown() or close(), then returns ErrServerClosed; returns
  // another error when listening or accepting fails. Blocks the calling thread; the serving
  // itself runs on the engine's own threads, which outlive this call until the connections
  // in progress have ended.
  Status serve();

  // Graceful shutdown: ends shutdownContext(), stops accepting (new connections are refused),
  // closes idle connections and waits for the requests in progress. Returns when every
  // connection has closed, or with the context's error (ErrDeadlineExceeded: "context
  // deadline exceeded") when `ctx` ends first; the remaining requests go on until close().
  Status shutdown(const Context& ctx);
  // Immediate stop: stops accepting, closes every connection and cancels every request
  // Context. Does not wait for handlers to return (the destructor does).
  void close();

  // Ends when shutdown() or close() begins.
  const Context& shutdownContext() const;

  // What connections hold of the engine now.
  ServerStats stats() const;

  struct Impl;

 private:
  friend size_t detail::waitingConnections(const Server& server, detail::Phase phase);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::platform::http
