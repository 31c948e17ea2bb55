#include "platform/http/server.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <utility>

#include "platform/http/server_conn.h"
#include "platform/http/server_test_support.h"

namespace halvo::platform::http {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST_F(ServerFixture, RoundTripCarriesPathQueryHeadersAndBody) {
  struct Seen {
    std::string method, rawPath, path, rawQuery, host, remote, body;
    std::vector<std::string> x, forwarded;
    std::optional<uint64_t> length;
    bool hostInHeader = true;
  };
  Seen seen;
  handler_ = [&](ResponseWriter& w, Request& r) {
    seen.method = r.method();
    seen.rawPath = r.rawPath();
    seen.path = r.path();
    seen.rawQuery = r.rawQuery();
    for (auto& v : r.query().values("x")) seen.x.push_back(v);
    for (auto v : r.header().values("x-forwarded-for")) seen.forwarded.emplace_back(v);
    seen.host = r.host();
    seen.hostInHeader = r.header().has("Host");
    seen.remote = r.remoteAddr();
    seen.length = r.contentLength();
    seen.body = r.readAllBody(1024).value_or("read failed");
    w.header().set("x-halvo-cache", "miss");
    w.header().set("Content-Type", "application/json; charset=utf-8");
    w.WriteHeader(201);
    (void)w.write("{\"ok\":true}\n");
  };
  start();
  Client c(addr_);
  c.send(
      "POST /v1/items/a%2Fb%20c?x=1&x=2&t=tok HTTP/1.1\r\nHost: gw.local:8080\r\n"
      "X-Forwarded-For: bogus, 10.0.0.7\r\nx-forwarded-for: 192.0.2.1\r\n"
      "Content-Length: 5\r\n\r\nhello");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 201 Created");
  EXPECT_EQ(r->header.get("Content-Length"), "12");
  EXPECT_EQ(r->header.get("X-Halvo-Cache"), "miss");
  EXPECT_FALSE(r->header.get("Date").empty());
  EXPECT_EQ(r->body, "{\"ok\":true}\n");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.rawPath, "/v1/items/a%2Fb%20c");
  EXPECT_EQ(seen.path, "/v1/items/a/b c");
  EXPECT_EQ(seen.rawQuery, "x=1&x=2&t=tok");
  EXPECT_THAT(seen.x, ElementsAre("1", "2"));
  EXPECT_THAT(seen.forwarded, ElementsAre("bogus, 10.0.0.7", "192.0.2.1"));
  EXPECT_EQ(seen.host, "gw.local:8080");
  EXPECT_FALSE(seen.hostInHeader);
  EXPECT_THAT(seen.remote, StartsWith("127.0.0.1:"));
  EXPECT_EQ(seen.length, 5u);
  EXPECT_EQ(seen.body, "hello");

  // A chunked body arrives decoded, its length unknown beforehand.
  c.send(
      "PUT /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "3\r\nhel\r\n2\r\nlo\r\n0\r\nX-Trailer: t\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(seen.body, "hello");
  EXPECT_EQ(seen.length, std::nullopt);
}

TEST_F(ServerFixture, KeepAliveReusesTheConnectionAndHonoursClose) {
  std::vector<std::string> remotes;
  handler_ = [&](ResponseWriter& w, Request& r) {
    remotes.push_back(r.remoteAddr());
    (void)w.write(r.path());
  };
  start();
  Client c(addr_);
  c.send(get("/one"));
  EXPECT_EQ(c.read()->body, "/one");
  // Two requests in one packet (pipelined) are answered in order.
  c.send(get("/two") + get("/three"));
  EXPECT_EQ(c.read()->body, "/two");
  EXPECT_EQ(c.read()->body, "/three");
  ASSERT_EQ(remotes.size(), 3u);
  EXPECT_EQ(remotes[0], remotes[2]);

  c.send(get("/last", "Connection: close\r\n"));
  auto r = c.read();
  EXPECT_EQ(r->header.get("Connection"), "close");
  EXPECT_TRUE(c.seesClose());

  // HTTP/1.0 closes unless asked to keep the connection.
  Client old(addr_);
  old.send("GET /old HTTP/1.0\r\n\r\n");
  EXPECT_THAT(old.read()->statusLine, StartsWith("HTTP/1.0 200"));
  EXPECT_TRUE(old.seesClose());
}

TEST_F(ServerFixture, BodyCapLetsTheHandlerAnswer413) {
  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(4);
    if (!body && body.error().is(ErrBodyTooLarge)) {
      w.WriteHeader(413);
      return;
    }
    (void)w.write(body.value_or(""));
  };
  start();
  Client c(addr_);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(c.read()->status, 413);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd");
  EXPECT_EQ(c.read()->body, "abcd");
}

TEST_F(ServerFixture, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  handler_ = [](ResponseWriter& w, Request& r) { (void)w.write(r.readAllBody(100).value()); };
  start();
  Client c(addr_);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_EQ(c.line(), "HTTP/1.1 100 Continue");
  EXPECT_EQ(c.line(), "");
  c.send("abc");
  EXPECT_EQ(c.read()->body, "abc");
}

// A door that judges its caller by the header does so while the body is still to come: a caller
// it refuses is answered at once (no "100 Continue" first), and the connection then closes; a
// caller it lets in has its body gathered (its "100 Continue" sent then), and its handler runs
// once, told that the door let it in. A body that came whole with its header goes straight to
// the handler, whose door judges it there.
TEST_F(ServerFixture, ADoorChosenOnTheHeaderAnswersBeforeTheBody) {
  std::atomic<int> judged{0};
  handler_ = [](ResponseWriter& w, Request& r) {
    if (!r.letInOnHeader() && r.header().get("Token") != "right") {
      w.WriteHeader(403);
      return;
    }
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes, let in {}", body->size(), r.letInOnHeader())
                       : body.error().message());
  };
  ServerOptions opts;
  // No stall limit: only a refusal on the header can answer a body that never ends.
  opts.bodyTimeout = Clock::duration::zero();
  opts.planBody = [](Request& r) {
    return BodyPlan{.limit = 1 << 20, .judge = r.path() == "/door"};
  };
  opts.judgeHeader = [&judged](ResponseWriter& w, Request& r) {
    ++judged;
    // The body is not the judge's to read.
    char b[4];
    if (r.readBody(b)) {
      w.WriteHeader(500);
      return false;
    }
    if (r.header().get("Token") == "right") return true;
    w.WriteHeader(401);
    return false;
  };
  start(opts);

  struct Refused {
    const char* name;
    std::string request;
  };
  for (const Refused& c : {
           Refused{
               "a chunked body that never ends",
               "POST /door HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"},
           Refused{"a declared body not yet sent",
                   "POST /door HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{"},
           Refused{"a body that waits for 100 Continue",
                   "POST /door HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                   "Expect: 100-continue\r\n\r\n"},
       }) {
    SCOPED_TRACE(c.name);
    Client refused(addr_);
    refused.send(c.request);
    auto r = refused.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 401 Unauthorized");
    EXPECT_EQ(r->header.get("Connection"), "close");
    EXPECT_TRUE(refused.seesClose());
  }
  EXPECT_EQ(judged, 3);

  // Let in: "100 Continue" once the door let it in, then a body in pieces, on a connection kept.
  Client in(addr_);
  for (std::string_view body : {"Content-Length: 5\r\nExpect: 100-continue\r\n\r\n",
                                "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"}) {
    in.send("POST /door HTTP/1.1\r\nHost: x\r\nToken: right\r\n" + std::string(body));
    EXPECT_EQ(in.line(), "HTTP/1.1 100 Continue");
    EXPECT_EQ(in.line(), "");
    in.send(body.starts_with("Content-Length") ? "hel" : "3\r\nhel\r\n");
    in.send(body.starts_with("Content-Length") ? "lo" : "2\r\nlo\r\n0\r\n\r\n");
    auto r = in.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5 bytes, let in true");
    EXPECT_FALSE(r->header.has("Connection"));
  }
  EXPECT_EQ(judged, 5);
  // A whole body sent with its header, no body, another path: the handler judges alone.
  in.send("POST /door HTTP/1.1\r\nHost: x\r\nToken: right\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(in.read()->body, "5 bytes, let in false");
  in.send("POST /door HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(in.read()->status, 403);
  in.send("POST /door HTTP/1.1\r\nHost: x\r\nToken: right\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(in.read()->body, "0 bytes, let in false");
  in.send("POST /other HTTP/1.1\r\nHost: x\r\nToken: right\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(in.read()->body, "2 bytes, let in false");
  EXPECT_EQ(judged, 5);
}

// Callers a door let in send their bodies as slowly as they like, holding no handler: more of
// them than there are handlers (and threads) trickle while other requests are served, and each
// one's handler runs once its body is in.
TEST_F(ServerFixture, ACallerADoorLetsInHoldsNoHandlerWhileItsBodyComes) {
  constexpr int kTricklers = 12;
  std::atomic<int> letIn{0};
  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} {} bytes", r.path(), body->size()) : "failed");
  };
  ServerOptions opts;
  opts.minHandlerThreads = 1;
  opts.maxHandlerThreads = 2;
  opts.bodyTimeout = Clock::duration::zero();
  opts.planBody = [](Request& r) {
    return BodyPlan{.limit = 1 << 20, .judge = r.path() == "/door"};
  };
  opts.judgeHeader = [&letIn](ResponseWriter&, Request&) {
    ++letIn;
    return true;
  };
  start(opts);
  ASSERT_GT(static_cast<size_t>(kTricklers), opts.maxHandlerThreads + kSpareThreads);

  // One at a time: two judges at once would take both handlers, and the loop refuses then.
  std::vector<std::unique_ptr<Client>> tricklers;
  for (int i = 0; i < kTricklers; ++i) {
    tricklers.push_back(std::make_unique<Client>(addr_));
    tricklers.back()->send(i % 2 == 0
                               ? "POST /door HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nab"
                               : "POST /door HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
                                 "chunked\r\n\r\n2\r\nab\r\n");
    ASSERT_TRUE(waitUntil([&] { return letIn == i + 1; }));
  }

  for (int i = 0; i < 3; ++i) {
    Client other(addr_);
    other.send("POST /other HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi");
    auto r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(r->body, "/other 2 bytes");
  }
  for (int i = 0; i < kTricklers; ++i) {
    tricklers[i]->send(i % 2 == 0 ? "cdefghij" : "3\r\ncde\r\n0\r\n\r\n");
    auto r = tricklers[i]->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, i % 2 == 0 ? "/door 10 bytes" : "/door 5 bytes");
  }
}

// A body beyond the buffer is read by its handler from the socket, which holds the handler
// while it comes: only a route that streams its body does, in slots of its door's own. A door
// whose slots are taken refuses 503 (the connection closed, the body still coming), while
// another door's upload, and a route that does not stream whatever its caller declares, are
// served as ever.
TEST_F(ServerFixture, OnlyUploadsReadFromTheSocketEachDoorInSlotsOfItsOwn) {
  std::counting_semaphore<4> entered(0);
  BodySlots slotsA(1);
  BodySlots slotsB(1);
  handler_ = [&entered](ResponseWriter& w, Request& r) {
    if (r.path() == "/a") entered.release();
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.maxBufferedBody = 16;
  opts.bodyTimeout = Clock::duration::zero();
  opts.planBody = [&](Request& r) {
    if (r.path() == "/a") return BodyPlan{.streams = &slotsA};
    if (r.path() == "/b") return BodyPlan{.streams = &slotsB};
    return BodyPlan{.limit = 2000, .overLimit = OverLimit::Refused};
  };
  start(opts);
  const auto post = [](std::string_view path, size_t declared) {
    return fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", path, declared);
  };

  Client reading(addr_);
  reading.send(post("/a", 1000) + std::string(100, 'a'));
  entered.acquire();

  Client refused(addr_);
  refused.send(post("/a", 1000) + std::string(100, 'b'));
  auto r = refused.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->header.get("Retry-After"), "1");
  EXPECT_EQ(r->header.get("Connection"), "close");
  EXPECT_TRUE(refused.seesClose());

  Client other(addr_);
  other.send(post("/b", 1000) + std::string(1000, 'c'));
  EXPECT_EQ(other.read()->body, "1000 bytes");
  // Declared far beyond what its route reads: refused on its header, no slot, no body awaited.
  Client json(addr_);
  json.send(post("/json", 5000));
  r = json.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 413 Request Entity Too Large");
  EXPECT_EQ(r->body, "413 Request Entity Too Large: a body of at most 2000 bytes is read here\n");
  EXPECT_EQ(r->header.get("Connection"), "close");

  reading.send(std::string(900, 'a'));
  EXPECT_EQ(reading.read()->body, "1000 bytes");
  // Its slot was given back before its answer went out.
  Client next(addr_);
  next.send(post("/a", 1000) + std::string(1000, 'e'));
  EXPECT_EQ(next.read()->body, "1000 bytes");
  const ServerStats s = server_->stats();
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::UploadSlots)], 1u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::BodyLength)], 1u);
}

// An upload's body keeps the minimum rate past what is gathered before its handler runs, as a
// gathered body does (the handler's read fails), and its client's abandoning it is counted and
// told; a body whose first byte comes long after its header (a client that thinks first) is
// served, the rate's clock starting with the body.
TEST_F(ServerFixture, TheMinimumRateCountsFromTheBodysFirstByteAndCoversUploads) {
  BodySlots slots(4);
  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.maxBufferedBody = 1000;
  opts.minBodyRate = 1000;
  opts.minBodyRateGrace = 200ms;
  opts.bodyTimeout = 20s;
  std::mutex toldMu;
  std::vector<BoundNotice> told;
  opts.boundLog = [&](const BoundNotice& n) {
    std::lock_guard lock(toldMu);
    told.push_back(n);
  };
  opts.planBody = [&](Request& r) {
    if (r.path() == "/upload") return BodyPlan{.streams = &slots};
    return BodyPlan{.limit = 1 << 20};
  };
  start(opts);

  // Its first MiB (here 1,000 bytes) at once, then a byte every 50 ms: below the rate once the
  // grace has passed, though never stalled. It goes on until it has its answer, or for 20 s.
  Client upload(addr_);
  upload.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" +
              std::string(1000, 'u'));
  std::atomic<bool> answered{false};
  std::atomic<bool> gaveUp{false};
  std::thread drip([&] {
    for (int i = 0; i < 400 && !answered; ++i) {
      std::this_thread::sleep_for(50ms);
      if (::send(upload.fd(), "u", 1, MSG_NOSIGNAL) != 1) return;
    }
    gaveUp = !answered;
  });
  auto r = upload.read();
  answered = true;
  drip.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "http: read request body: i/o timeout");
  EXPECT_FALSE(gaveUp);
  EXPECT_EQ(server_->stats().abandonedUploads, 1u);
  {
    std::lock_guard lock(toldMu);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].what, "abandoned");
    EXPECT_EQ(told[0].bound, "upload slots");
  }

  // The header, then a pause well past the grace, then the body: served.
  for (const char* path : {"/gathered", "/upload"}) {
    SCOPED_TRACE(path);
    Client thinking(addr_);
    thinking.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: 3000\r\n\r\n", path));
    std::this_thread::sleep_for(600ms);
    thinking.send(std::string(3000, 't'));
    r = thinking.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "3000 bytes");
  }
}

// What the engine gathers of a body is what its route reads, and one byte more to tell a body
// that runs past it: the handler runs then, reads what its route reads and answers, never
// waiting for the rest, which is not awaited at all (the connection closes after the answer).
// Where the route says so, a body it will not read whole is refused on its header when its
// declared length says so, before any "100 Continue" but after its door: by the engine (413
// naming the limit), or by the handler at once, as its route answers it.
TEST_F(ServerFixture, ABodyIsGatheredAsFarAsItsRouteReadsIt) {
  handler_ = [](ResponseWriter& w, Request& r) {
    r.setBodyLimit(10);
    std::string got;
    std::array<char, 64> buf;
    std::string end = "end";
    for (;;) {
      auto n = r.readBody(buf);
      if (!n) {
        end = n.error().message();
        break;
      }
      if (*n == 0) break;
      got.append(buf.data(), *n);
    }
    (void)w.write(fmt::format("{} then {}", got, end));
  };
  ServerOptions opts;
  // No stall limit: a wait for a byte the route does not read would never end.
  opts.bodyTimeout = Clock::duration::zero();
  opts.planBody = [](Request& r) {
    if (r.path() == "/reads") return BodyPlan{.limit = 10};
    return BodyPlan{.limit = 10,
                    .overLimit = r.path() == "/own" ? OverLimit::RouteAnswers : OverLimit::Refused,
                    .judge = r.path() == "/door"};
  };
  // The door refuses every caller: it is heard before the length is.
  opts.judgeHeader = [](ResponseWriter& w, Request&) {
    w.WriteHeader(401);
    (void)w.write("refused by the door");
    return false;
  };
  start(opts);

  struct Case {
    const char* name;
    std::string path;
    std::string rest;  // of the request after its request line
    int status;
    std::string body;
    bool closes;
  };
  const std::string refused =
      "413 Request Entity Too Large: a body of at most 10 bytes is read here\n";
  for (const Case& c : {
           Case{"a megabyte declared, nothing sent", "/", "Content-Length: 1048576\r\n\r\n", 413,
                refused, true},
           Case{"a megabyte declared, awaiting 100 Continue", "/",
                "Content-Length: 1048576\r\nExpect: 100-continue\r\n\r\n", 413, refused, true},
           Case{"chunked, one byte past the limit and then nothing", "/",
                "Transfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n", 413, refused, true},
           Case{"a door's refusal before the length", "/door", "Content-Length: 1048576\r\n\r\n",
                401, "refused by the door", true},
           Case{"the route reads what it reads of a body declared past the limit", "/reads",
                "Content-Length: 1048576\r\n\r\n0123456789abc", 200,
                "0123456789 then http: request body too large", true},
           Case{"the route reads what it reads of a chunked body past the limit", "/reads",
                "Transfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n", 200,
                "0123456789 then http: request body too large", true},
           Case{"its route's own answer: declared past the limit", "/own",
                "Content-Length: 1048576\r\nExpect: 100-continue\r\n\r\n", 200,
                " then http: request body too large", true},
           Case{"its route's own answer: chunked past the limit", "/own",
                "Transfer-Encoding: chunked\r\n\r\nb\r\n0123456789a\r\n", 200,
                "0123456789 then http: request body too large", true},
           Case{"a chunk-size line that runs on", "/",
                "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine + 10, 'x'), 200,
                " then http: malformed request body", true},
           Case{"a chunk extension past the limit, its line whole", "/",
                "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(kMaxChunkLine + 10, 'x') +
                    "\r\na\r\n0\r\n\r\n",
                200, " then http: malformed request body", true},
           Case{"chunked within the limit", "/",
                "Transfer-Encoding: chunked\r\n\r\na\r\n0123456789\r\n0\r\n\r\n", 200,
                "0123456789 then end", false},
           Case{"declared within the limit", "/", "Content-Length: 3\r\n\r\nabc", 200,
                "abc then end", false},
       }) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    client.send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\n{}", c.path, c.rest));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(r->header.get("Connection"), c.closes ? "close" : "");
    if (c.closes) {
      EXPECT_TRUE(client.seesClose());
    }
  }
  // The engine's own refusals are counted as its bounds' are.
  EXPECT_EQ(server_->stats().refused[static_cast<size_t>(detail::Bound::BodyLength)], 3u);
}

// A client that leaves (or shuts its side) before the body its route reads has all come runs no
// handler: nothing can be made of the request and no one would read its answer (each one cost a
// handler, a 400 and a log line when a flood let go of its connections).
TEST_F(ServerFixture, AClientThatLeavesBeforeItsBodyEndsRunsNoHandler) {
  std::atomic<int> calls{0};
  handler_ = [&](ResponseWriter& w, Request& r) {
    ++calls;
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 1 << 20}; };
  start(opts);
  const std::string part =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + std::string(10, 'b');
  Client halfClosed(addr_);
  halfClosed.send(part);
  ::shutdown(halfClosed.fd(), SHUT_WR);
  EXPECT_TRUE(halfClosed.seesClose());
  {
    Client gone(addr_);
    gone.send(part);
  }
  EXPECT_TRUE(waitUntil([&] { return server_->stats().connections == 0; }));
  EXPECT_EQ(calls, 0);
  Client whole(addr_);
  whole.send(part + std::string(990, 'b'));
  EXPECT_EQ(whole.read()->body, "1000 bytes");
}

TEST_F(ServerFixture, ClientHangUpCancelsTheHandlerContext) {
  std::promise<std::optional<Error>> result;
  std::latch started(1);
  handler_ = [&](ResponseWriter&, Request& r) {
    started.count_down();
    r.ctx().waitFor(10s);
    result.set_value(r.ctx().err());
  };
  start();
  Client c(addr_);
  c.send(get("/slow"));
  started.wait();
  c.close();
  auto f = result.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto err = f.get();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->is(ErrCanceled));
}

// A hang-up belongs to its own connection. The engine keeps a closed connection's state for the
// next one, and the loop learns of a client's hang-up while a handler thread may be closing
// that same connection: however the two meet, a later client still waiting for its answer is
// never told its request was abandoned. Rounds of many clients that each make a request whose
// handler waits (so the connection is watched for hang-ups), read the answer and then all
// close at once, as a load generator does at the end of a run; the next round's connections
// take the closed ones' state.
TEST_F(ServerFixture, AHangUpNeverReachesALaterConnection) {
  std::atomic<int> cancelled{0};
  handler_ = [&](ResponseWriter& w, Request& r) {
    const bool atStart = r.ctx().err().has_value();
    r.ctx().waitFor(50us);  // a marked wait: the connection joins the hang-up watch
    if (atStart || r.ctx().err()) {
      cancelled.fetch_add(1);
      w.WriteHeader(499);
    }
    (void)w.write("done");
  };
  start();

  constexpr int kRounds = 80, kClients = 128;
  int refused = 0, unanswered = 0;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.push_back(std::make_unique<Client>(addr_));
      clients.back()->send(get("/round"));
    }
    for (auto& c : clients) {
      auto reply = c->read();
      if (!reply)
        ++unanswered;
      else if (reply->status != 200)
        ++refused;
    }
    clients.clear();  // every connection closes at once
  }
  EXPECT_EQ(unanswered, 0);
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(cancelled.load(), 0);
}

TEST_F(ServerFixture, FlushedPiecesArriveOneAtATime) {
  std::binary_semaphore next(0);
  handler_ = [&](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Flush();
    for (int i = 0; i < 3; ++i) {
      next.acquire();  // the client has seen everything so far
      (void)w.write(fmt::format("data: {}\n\n", i));
      w.Flush();
    }
  };
  start();
  Client c(addr_);
  c.send(get("/stream"));
  EXPECT_EQ(c.line(), "HTTP/1.1 200 OK");
  std::vector<std::string> head;
  while (auto l = c.line()) {
    if (l->empty()) break;
    head.push_back(*l);
  }
  EXPECT_THAT(head, testing::Contains("Transfer-Encoding: chunked"));
  for (int i = 0; i < 3; ++i) {
    next.release();
    auto want = fmt::format("data: {}\n\n", i);
    EXPECT_EQ(c.line(), fmt::format("{:x}", want.size()));
    EXPECT_EQ(c.bytes(want.size()), want);
    EXPECT_EQ(c.line(), "");
  }
  EXPECT_EQ(c.line(), "0");
}

TEST_F(ServerFixture, FramingAndStatusLines) {
  handler_ = [](ResponseWriter& w, Request& r) {
    auto p = r.path();
    if (p == "/small") {
      (void)w.write("hello");
    } else if (p == "/big") {
      (void)w.write(std::string(20000, 'x'));
    } else if (p == "/declared") {
      w.header().set("Content-Length", "20000");
      (void)w.write(std::string(20000, 'y'));
    } else if (p == "/none") {
      w.WriteHeader(204);
      EXPECT_TRUE(w.write("x").error().is(ErrBodyNotAllowed));
    } else if (p == "/abandoned") {
      w.WriteHeader(499);
      (void)w.write("{\"error\":\"the request was abandoned\"}\n");
      EXPECT_TRUE(w.wroteHeader());
      EXPECT_EQ(w.status(), 499);
    } else if (p == "/twice") {
      w.WriteHeader(202);
      w.WriteHeader(500);
    } else if (p == "/inject") {
      w.header().set("X-Evil", "a\r\nSet-Cookie: b");
    }
  };
  start();
  struct Case {
    std::string method, path, statusLine, contentLength, transferEncoding;
    size_t bodySize;
  };
  std::vector<Case> cases = {
      {"GET", "/small", "HTTP/1.1 200 OK", "5", "", 5},
      {"HEAD", "/small", "HTTP/1.1 200 OK", "5", "", 0},
      {"GET", "/empty", "HTTP/1.1 200 OK", "0", "", 0},
      {"HEAD", "/empty", "HTTP/1.1 200 OK", "", "", 0},
      {"GET", "/big", "HTTP/1.1 200 OK", "", "chunked", 20000},
      {"HEAD", "/big", "HTTP/1.1 200 OK", "", "", 0},
      {"GET", "/declared", "HTTP/1.1 200 OK", "20000", "", 20000},
      {"GET", "/none", "HTTP/1.1 204 No Content", "", "", 0},
      {"GET", "/abandoned", "HTTP/1.1 499 status code 499", "38", "", 38},
      {"GET", "/twice", "HTTP/1.1 202 Accepted", "0", "", 0},
  };
  Client c(addr_);  // one connection throughout: every answer must be framed exactly
  for (const auto& k : cases) {
    c.send(fmt::format("{} {} HTTP/1.1\r\nHost: x\r\n\r\n", k.method, k.path));
    auto r = c.read(k.method == "HEAD");
    ASSERT_TRUE(r) << k.method << " " << k.path;
    EXPECT_EQ(r->statusLine, k.statusLine) << k.method << " " << k.path;
    EXPECT_EQ(r->header.get("Content-Length"), k.contentLength) << k.method << " " << k.path;
    EXPECT_EQ(r->header.get("Transfer-Encoding"), k.transferEncoding) << k.method << " " << k.path;
    EXPECT_EQ(r->body.size(), k.bodySize) << k.method << " " << k.path;
  }
  c.send(get("/inject"));
  auto r = c.read();
  EXPECT_EQ(r->header.get("X-Evil"), "a  Set-Cookie: b");
  EXPECT_FALSE(r->header.has("Set-Cookie"));
  EXPECT_THAT(log(), testing::Contains("http: superfluous response.WriteHeader call"));
}

TEST_F(ServerFixture, MalformedRequestsAreRefusedAndClosed) {
  std::atomic<int> calls{0};
  handler_ = [&](ResponseWriter&, Request&) { ++calls; };
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  opts.maxTargetBytes = 64;
  opts.maxHeaderFields = 4;
  std::mutex toldMu;
  std::vector<BoundNotice> told;
  opts.boundLog = [&](const BoundNotice& n) {
    std::lock_guard lock(toldMu);
    told.push_back(n);
  };
  start(opts);
  struct Case {
    std::string request, statusLine;
  };
  // What a refusal for a limit says it is.
  const std::string headerLimit =
      "431 Request Header Fields Too Large: a header of at most 1024 bytes and 4 fields is read "
      "here\n";
  const std::string targetLimit =
      "414 Request URI Too Long: a request target of at most 64 bytes "
      "is read here\n";
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request: missing required Host header"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "HTTP/1.1 400 Bad Request: malformed Host header"},
      {"HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented: unsupported transfer encoding"},
      // Chunked must be the only coding, named once.
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented: unsupported transfer encoding"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(1000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(8000, 'a'),
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /" + std::string(64, 'p') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long"},
      {"GET /?" + std::string(64, '&') + " HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 414 Request URI Too Long"},
      {"GET / HTTP/1.1\r\nHost: x\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (const auto& k : cases) {
    Client c(addr_);
    c.send(k.request);
    auto r = c.read();
    ASSERT_TRUE(r) << k.request.substr(0, 60);
    EXPECT_EQ(r->statusLine, k.statusLine) << k.request.substr(0, 60);
    EXPECT_EQ(r->header.get("Connection"), "close");
    if (r->status == 431) {
      EXPECT_EQ(r->body, headerLimit);
    } else if (r->status == 414) {
      EXPECT_EQ(r->body, targetLimit);
    }
    EXPECT_TRUE(c.seesClose());
  }
  EXPECT_EQ(calls, 0);
  // Counted and told as the engine's other refusals are: once for each bound, at first.
  const ServerStats s = server_->stats();
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::HeaderSize)], 3u);
  EXPECT_EQ(s.refused[static_cast<size_t>(detail::Bound::TargetLength)], 2u);
  std::lock_guard lock(toldMu);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0].what, "refused");
  EXPECT_EQ(told[0].bound, "header size");
  EXPECT_EQ(told[0].holders, "address 127.0.0.1 (1)");
  EXPECT_EQ(told[1].bound, "request target length");
}

// The header's limit is the whole header's, whatever the number of its fields and however they
// come (the parser takes whole field lines as they arrive); a chunked body's trailer is bounded
// as a chunk line is.
TEST_F(ServerFixture, TheHeaderLimitIsTheWholeHeadersAndTrailersAreBounded) {
  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    (void)w.write(body ? fmt::format("{} bytes", body->size()) : body.error().message());
  };
  ServerOptions opts;
  opts.planBody = [](Request&) { return BodyPlan{.limit = 1 << 20}; };
  start(opts);
  const auto header = [](size_t size) {
    std::string h = "GET / HTTP/1.1\r\nHost: x\r\n";
    for (int i = 0; h.size() + 1100 < size; ++i)
      h += fmt::format("X-F{:02}: {}\r\n", i, std::string(1000, 'f'));
    h += "X-Last: " + std::string(size - h.size() - 12, 'l') + "\r\n\r\n";
    return h;
  };
  ASSERT_EQ(header(kDefaultMaxHeaderBytes).size(), kDefaultMaxHeaderBytes);
  struct Case {
    const char* name;
    std::string request;
    bool inPieces;
    std::string statusLine;
  };
  for (const Case& c : {
           Case{"at the limit", header(kDefaultMaxHeaderBytes), false, "HTTP/1.1 200 OK"},
           Case{"a byte past it", header(kDefaultMaxHeaderBytes + 1), false,
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"a byte past it, field by field", header(kDefaultMaxHeaderBytes + 1), true,
                "HTTP/1.1 431 Request Header Fields Too Large"},
           Case{"many fields, far past it", header(53075), false,
                "HTTP/1.1 431 Request Header Fields Too Large"},
       }) {
    SCOPED_TRACE(c.name);
    Client client(addr_);
    if (c.inPieces) {
      for (size_t at = 0; at < c.request.size(); at += 1017) {
        client.send(std::string_view(c.request).substr(at, 1017));
        std::this_thread::sleep_for(1ms);
      }
    } else {
      client.send(c.request);
    }
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, c.statusLine);
  }
  const auto chunked = [](std::string_view trailer) {
    return fmt::format(
        "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n{}\r\n",
        trailer);
  };
  for (const auto& [trailer, answer] : {
           std::pair{"X-T: " + std::string(100, 't') + "\r\n", std::string("3 bytes")},
           std::pair{"X-T: " + std::string(5000, 't') + "\r\n",
                     std::string("http: malformed request body")},
       }) {
    Client client(addr_);
    client.send(chunked(trailer));
    auto r = client.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, answer);
  }
}

TEST_F(ServerFixture, HeaderAndIdleTimeLimitsCloseTheConnection) {
  ServerOptions opts;
  // The header limit runs from the accept: long enough for the client below to send its
  // request on a busy machine.
  opts.readHeaderTimeout = 1s;
  opts.idleTimeout = 100ms;
  start(opts);
  Client partial(addr_);
  partial.send("GET / HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  EXPECT_TRUE(partial.seesClose());

  Client idle(addr_);
  idle.send(get("/"));
  EXPECT_EQ(idle.read()->status, 200);
  EXPECT_TRUE(idle.seesClose());
}

// One handler thread and no growth: every kind of waiting connection is held by the loop alone,
// so a fresh request is answered while they wait, and each then ends as its limit says.
TEST_F(ServerFixture, WaitingConnectionsHoldNoThreadAndEndAtTheirLimits) {
  std::atomic<int> calls{0};
  handler_ = [&](ResponseWriter& w, Request& r) {
    ++calls;
    (void)w.write(r.path());
  };
  ServerOptions opts;
  opts.minHandlerThreads = opts.maxHandlerThreads = 1;
  opts.readHeaderTimeout = opts.idleTimeout = opts.bodyTimeout = 1s;
  start(opts);

  Client idle(addr_);
  idle.send(get("/first"));
  ASSERT_EQ(idle.read()->body, "/first");
  Client silent(addr_);  // never sends a byte
  Client slowHeader(addr_);
  slowHeader.send("GET /slow HTTP/1.1\r\nHost: x\r\n");
  Client stalledBody(addr_);
  stalledBody.send("POST /login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nabc");
  ASSERT_TRUE(silent.connected());

  Client fresh(addr_);
  fresh.send(get("/fresh"));
  auto r = fresh.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "/fresh");

  EXPECT_TRUE(idle.seesClose());
  EXPECT_TRUE(silent.seesClose());
  EXPECT_TRUE(slowHeader.seesClose());
  // The stalled body is answered, and its handler never ran.
  auto timedOut = stalledBody.read();
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(timedOut->statusLine, "HTTP/1.1 408 Request Timeout");
  EXPECT_EQ(timedOut->header.get("Connection"), "close");
  EXPECT_TRUE(stalledBody.seesClose());
  EXPECT_EQ(calls, 2);
}

TEST_F(ServerFixture, BodiesBeyondTheBufferAreReadByTheHandlerWithTheStallLimit) {
  handler_ = [](ResponseWriter& w, Request& r) {
    auto body = r.readAllBody(1 << 20);
    if (!body) {
      w.WriteHeader(400);
      (void)w.write(body.error().message());
      return;
    }
    (void)w.write(fmt::format("{} bytes", body->size()));
  };
  ServerOptions opts;
  opts.maxBufferedBody = 16;
  opts.bodyTimeout = 300ms;
  start(opts);
  Client c(addr_);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n");
  c.send(std::string(100000, 'b'));
  EXPECT_EQ(c.read()->body, "100000 bytes");
  // Chunked, gathered up to the buffer, the rest from the socket.
  c.send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "14\r\n01234567890123456789\r\n5\r\nabcde\r\n0\r\n\r\n");
  EXPECT_EQ(c.read()->body, "25 bytes");

  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(40, 'x'));
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, "http: read request body: i/o timeout");
  EXPECT_EQ(r->header.get("Connection"), "close");
}

TEST_F(ServerFixture, AClientThatStopsReadingFailsTheWrite) {
  std::promise<std::string> failure;
  handler_ = [&](ResponseWriter& w, Request&) {
    std::string piece(64 * 1024, 'z');
    for (int i = 0; i < 4096; ++i) {  // 256 MiB: more than any socket buffer holds
      if (auto st = w.write(piece); !st) {
        failure.set_value(st.error().message());
        return;
      }
    }
    failure.set_value("everything was written");
  };
  ServerOptions opts;
  opts.writeTimeout = 200ms;
  start(opts);
  Client c(addr_);
  c.send(get("/big"));  // and never reads
  auto f = failure.get_future();
  ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.get(), "http: write response: i/o timeout");
}

// An answer must be taken at a minimum rate once its client has kept it waiting a while, whether
// it waits in the set (shared bytes, handed back) or on the handler's thread (written while the
// handler runs): a client reading a little now and then, never stalling for the stall limit, sees
// the connection end before its answer does; one that reads gets all of it.
TEST_F(ServerFixture, AnAnswerTakenTooSlowlyEnds) {
  const size_t kBig = 32 << 20;  // beyond what the kernel's buffers take of it
  auto page = std::make_shared<const std::string>(kBig, 'p');
  std::mutex mu;
  std::vector<std::string> written;  // how each copied answer's write ended
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/shared") {
      (void)w.writeShared(page);
      return;
    }
    auto st = w.write(*page);
    std::lock_guard lock(mu);
    written.push_back(st ? "ok" : st.error().message());
  };
  ServerOptions opts;
  opts.minAnswerRate = 1 << 20;
  opts.minAnswerRateGrace = 200ms;
  start(opts);
  // Everything `c` is sent until the server closes, taken `piece` bytes at a time, `pause`
  // apart, for `slowFor`, then at once.
  const auto take = [](Client& c, size_t piece, std::chrono::milliseconds pause,
                       std::chrono::milliseconds slowFor) {
    size_t got = 0;
    std::vector<char> buf(1 << 20);
    const auto fastFrom = std::chrono::steady_clock::now() + slowFor;
    for (;;) {
      const bool slow = std::chrono::steady_clock::now() < fastFrom;
      const ssize_t n = ::recv(c.fd(), buf.data(), slow ? piece : buf.size(), 0);
      if (n <= 0) return got;
      got += static_cast<size_t>(n);
      if (slow) std::this_thread::sleep_for(pause);
    }
  };
  for (const char* path : {"/shared", "/copied"}) {
    SCOPED_TRACE(path);
    // 4 KB every 100 ms, about 40 KB a second, for 10 s: never a stall, far below the rate (what
    // the kernel takes at once, a few megabytes, earns a few seconds). Then what the kernel still
    // holds of it, at once: the answer ended short of its length.
    Client slow(addr_);
    const int small = 16 << 10;
    ::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    slow.send(get(path, "Connection: close\r\n"));
    EXPECT_LT(take(slow, 4096, 100ms, 10s), kBig);
    // One that reads as it comes gets all of it, header and body.
    Client fast(addr_);
    fast.send(get(path, "Connection: close\r\n"));
    EXPECT_GT(take(fast, 0, 0ms, 0ms), kBig);
  }
  std::lock_guard lock(mu);
  EXPECT_THAT(written, ::testing::ElementsAre("http: write response: i/o timeout", "ok"));
}

// Reads everything the server sends until it closes or `n` bytes have come.
std::string drain(Client& c, size_t n) { return c.bytes(n); }

// A body handed over in pieces, recording how it ended and whether its request's context was
// still alive while it was read.
class CountingSource final : public BodySource {
 public:
  struct Seen {
    std::mutex mu;
    std::optional<Status> result;
    bool ctxEndedEarly = false;
    std::binary_semaphore ended{0};
  };
  CountingSource(std::shared_ptr<Seen> seen, Context ctx, size_t total, size_t failAfter = SIZE_MAX)
      : seen_(std::move(seen)), ctx_(std::move(ctx)), left_(total), failAfter_(failAfter) {}
  Result<std::string_view> next(size_t max) override {
    if (ctx_.done()) {
      std::lock_guard lock(seen_->mu);
      seen_->ctxEndedEarly = true;
    }
    if (sent_ >= failAfter_) return Fail("upstream broke");
    size_t n = std::min({max, left_, piece_.size()});
    left_ -= n;
    sent_ += n;
    return std::string_view(piece_).substr(0, n);
  }
  void done(const Status& result) override {
    {
      std::lock_guard lock(seen_->mu);
      seen_->result = result;
    }
    seen_->ended.release();
  }

 private:
  std::shared_ptr<Seen> seen_;
  Context ctx_;
  size_t left_;
  size_t failAfter_;
  size_t sent_ = 0;
  std::string piece_ = std::string(100 * 1024, 'h');
};

// One handler slot: an answer larger than any socket buffer, whose client does not read yet,
// must not keep it. Shared bytes go out with their length in one answer; a handed-over body
// streams on from the epoll set, its request context alive until it has ended.
TEST_F(ServerFixture, AnswersLeftToASlowReaderHoldNoHandlerThread) {
  const size_t kBig = 16 << 20;
  auto page = std::make_shared<const std::string>(kBig, 'p');
  auto seen = std::make_shared<CountingSource::Seen>();
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/page") {
      w.header().set("Content-Type", "text/html");
      (void)w.writeShared(page);
    } else if (r.path() == "/stream") {
      w.sendFrom(std::make_unique<CountingSource>(seen, r.ctx(), kBig));
    } else if (r.path() == "/small") {
      (void)w.write("head ");
      (void)w.writeShared(std::make_shared<const std::string>("and shared"));
      (void)w.write(" tail");
    } else {
      (void)w.write("free");
    }
  };
  ServerOptions opts;
  opts.minHandlerThreads = opts.maxHandlerThreads = 1;
  // One answer waits untaken while the test reads the other, however long a busy machine takes
  // for that: no limit of a slow reader's may end it here.
  opts.writeTimeout = Clock::duration::zero();
  opts.minAnswerRate = 0;
  start(opts);

  // One after the other (the slot admits one handler at a time); the first bytes of each show
  // that its handler has returned.
  Client slowPage(addr_), slowStream(addr_);
  slowPage.send(get("/page"));
  ASSERT_EQ(slowPage.line(), "HTTP/1.1 200 OK");
  slowStream.send(get("/stream"));
  ASSERT_EQ(slowStream.line(), "HTTP/1.1 200 OK");
  // Both answers are stuck in their sockets; the only handler slot is free.
  for (int i = 0; i < 2; ++i) {
    Client other(addr_);
    other.send(get("/other"));
    auto r = other.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "free");
  }
  auto rest = [](Client& c) {  // the answer after its status line
    Reply r;
    while (auto l = c.line()) {
      if (l->empty()) break;
      size_t colon = l->find(':');
      r.header.add(l->substr(0, colon), l->substr(colon + 2));
    }
    if (r.header.has("Content-Length")) {
      r.body = c.bytes(std::stoul(std::string(r.header.get("Content-Length"))));
    } else {
      while (auto size = c.line()) {
        size_t n = std::stoul(*size, nullptr, 16);
        if (n == 0) break;
        r.body += c.bytes(n);
        c.line();
      }
      c.line();
    }
    return r;
  };
  auto page1 = rest(slowPage);
  EXPECT_EQ(page1.header.get("Content-Length"), std::to_string(kBig));
  EXPECT_EQ(page1.header.get("Content-Type"), "text/html");
  EXPECT_TRUE(page1.body == *page);
  auto stream1 = rest(slowStream);
  EXPECT_EQ(stream1.header.get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(stream1.body.size(), kBig);
  seen->ended.acquire();
  {
    std::lock_guard lock(seen->mu);
    ASSERT_TRUE(seen->result);
    EXPECT_TRUE(seen->result->has_value());
    EXPECT_FALSE(seen->ctxEndedEarly);
  }
  // Both connections go on.
  slowPage.send(get("/small"));
  auto small = slowPage.read();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->body, "head and shared tail");
  EXPECT_EQ(small->header.get("Content-Length"), "20");
  slowStream.send(get("/other"));
  EXPECT_EQ(slowStream.read()->body, "free");
}

TEST_F(ServerFixture, AHandedOverBodyEndsAndSaysWhy) {
  auto seen = std::make_shared<CountingSource::Seen>();
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/declared-short") {
      w.header().set("Content-Length", "1000000");
      w.sendFrom(std::make_unique<CountingSource>(seen, r.ctx(), 1000));
    } else if (r.path() == "/breaks") {
      w.sendFrom(std::make_unique<CountingSource>(seen, r.ctx(), 1 << 20, 300 * 1024));
    } else if (r.path() == "/never-read") {
      w.sendFrom(std::make_unique<CountingSource>(seen, r.ctx(), 256 << 20));
    } else if (r.path() == "/head") {
      w.header().set("Content-Length", "5");
      w.sendFrom(std::make_unique<CountingSource>(seen, r.ctx(), 5));
      EXPECT_FALSE(w.write("late"));
    }
  };
  ServerOptions opts;
  opts.writeTimeout = 200ms;
  start(opts);
  auto result = [&] {
    seen->ended.acquire();
    std::lock_guard lock(seen->mu);
    return *seen->result;
  };

  {  // shorter than declared: the client sees the connection end early
    Client c(addr_);
    c.send(get("/declared-short"));
    EXPECT_EQ(c.line(), "HTTP/1.1 200 OK");
    while (auto l = c.line()) {
      if (l->empty()) break;
    }
    EXPECT_EQ(drain(c, 1000000).size(), 1000u);
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "http: body shorter than its Content-Length");
  }
  {  // the source fails: no last chunk
    Client c(addr_);
    c.send(get("/breaks"));
    auto all = drain(c, 4 << 20);
    EXPECT_EQ(all.find("\r\n0\r\n\r\n"), std::string::npos);
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "upstream broke");
  }
  {  // the client takes nothing for the write limit
    Client c(addr_);
    c.send(get("/never-read"));
    auto r = result();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "http: write response: i/o timeout");
  }
  {  // HEAD: nothing of the body is read or sent
    Client c(addr_);
    c.send("HEAD /head HTTP/1.1\r\nHost: x\r\n\r\n");
    auto r = c.read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.get("Content-Length"), "5");
    EXPECT_TRUE(result());
    // A body that goes out whole at once with its declared length keeps the connection.
    for (int i = 0; i < 2; ++i) {
      c.send(get("/head"));
      auto whole = c.read();
      ASSERT_TRUE(whole) << "answer " << i;
      EXPECT_EQ(whole->body, "hhhhh");
      EXPECT_TRUE(result());
    }
  }
}

// Every handler busy: a new request is refused at once with a hint to retry, while the fixed
// answer (the liveness probe) is still given, by the engine itself: no handler ever sees it.
TEST_F(ServerFixture, BeyondTheHandlerLimitRequestsAreRefusedAndProbesAnswered) {
  std::counting_semaphore<8> entered(0), release(0);
  std::atomic<int> holds{0}, probesSeen{0};
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/hold") {
      ++holds;
      entered.release();
      release.acquire();
    }
    if (r.path() == "/healthz") ++probesSeen;
    (void)w.write(r.path());
  };
  ServerOptions opts;
  opts.minHandlerThreads = 1;
  opts.maxHandlerThreads = 2;
  opts.fixedAnswers = {{"/healthz", "application/json", "{\"status\":\"ok\"}\n"}};
  start(opts);
  Client a(addr_), b(addr_);
  a.send(get("/hold"));
  b.send(get("/hold"));
  entered.acquire();
  entered.acquire();

  Client refused(addr_);
  refused.send(get("/hold"));
  auto r = refused.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(r->header.get("Retry-After"), "1");
  EXPECT_EQ(r->body, "503 Service Unavailable");
  EXPECT_FALSE(r->header.has("Connection"));  // kept open for the client's next try

  Client probe(addr_);
  probe.send(get("/healthz"));
  probe.send("HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  probe.send("GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto got = probe.read();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->header.get("Content-Type"), "application/json");
  EXPECT_EQ(got->body, "{\"status\":\"ok\"}\n");
  auto head = probe.read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.get("Content-Length"), "16");
  auto last = probe.read();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.get("Connection"), "close");
  EXPECT_TRUE(probe.seesClose());
  // Only GET and HEAD of the path itself are answered so.
  Client post(addr_);
  post.send("POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(post.read()->status, 503);
  // A body that has not all come cannot be skipped: that connection closes.
  Client withBody(addr_);
  withBody.send("POST /x HTTP/1.1\r\nHost: x\r\nContent-Length: 1100000\r\n\r\n" +
                std::string(1'050'000, 'b'));
  auto bodyRefused = withBody.read();
  ASSERT_TRUE(bodyRefused);
  EXPECT_EQ(bodyRefused->status, 503);
  EXPECT_EQ(bodyRefused->header.get("Connection"), "close");

  release.release(2);
  EXPECT_EQ(a.read()->body, "/hold");
  EXPECT_EQ(b.read()->body, "/hold");
  refused.send(get("/after"));
  EXPECT_EQ(refused.read()->body, "/after");
  // With handlers free, the probe is still the engine's.
  Client again(addr_);
  again.send(get("/healthz"));
  EXPECT_EQ(again.read()->body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(holds, 2);
  EXPECT_EQ(probesSeen, 0);
}

// A stream gives its handler slot back and holds a stream slot: more streams than handlers (and
// than the handlers' threads with the spare ones) stay open while requests are answered; past
// the stream limit the handler is told no, and a stream that ends frees its slot.
TEST_F(ServerFixture, StreamsHoldNoHandlerSlotAndHaveALimitOfTheirOwn) {
  constexpr int kStreams = 8;
  // Owned by the handler: the streams still open end after this body, when their clients go,
  // and their handlers must not count down on a frame that is gone.
  struct Shared {
    std::atomic<int> streaming{0};
    std::latch together{2};
  };
  auto shared = std::make_shared<Shared>();
  std::atomic<int>& streaming = shared->streaming;
  handler_ = [shared](ResponseWriter& w, Request& r) {
    if (r.path() == "/together") {
      shared->together.count_down();
      shared->together.wait();  // returns only once both handlers run at the same time
      (void)w.write("met");
      return;
    }
    if (!w.beginStream()) {
      w.WriteHeader(503);
      (void)w.write("no stream");
      return;
    }
    ++shared->streaming;
    (void)w.write("open\n");
    w.Flush();
    r.ctx().waitUntilDone();  // until the client leaves
    --shared->streaming;
  };
  ServerOptions opts;
  opts.minHandlerThreads = 1;
  opts.maxHandlerThreads = 2;
  opts.maxStreams = kStreams;
  start(opts);
  ASSERT_GT(static_cast<size_t>(kStreams), opts.maxHandlerThreads + kSpareThreads);

  std::vector<std::unique_ptr<Client>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<Client>(addr_));
    streams.back()->send(get("/stream"));
    EXPECT_EQ(streams.back()->line(), "HTTP/1.1 200 OK");
  }
  ASSERT_TRUE(waitUntil([&] { return streaming == kStreams; }));

  Client refused(addr_);
  refused.send(get("/stream"));
  auto no = refused.read();
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 503);
  EXPECT_EQ(no->body, "no stream");

  // Both handlers are free for requests, on threads of their own.
  Client a(addr_), b(addr_);
  a.send(get("/together"));
  b.send(get("/together"));
  for (Client* k : {&a, &b}) {
    auto met = k->read();
    ASSERT_TRUE(met);
    EXPECT_EQ(met->body, "met");
  }

  streams.front()->close();
  ASSERT_TRUE(waitUntil([&] { return streaming == kStreams - 1; }));
  auto again = [&] {
    Client next(addr_);
    next.send(get("/stream"));
    return next.line();
  };
  // The slot is free once the ended stream's handler has returned, a moment after it leaves.
  std::optional<std::string> status;
  ASSERT_TRUE(waitUntil([&] { return (status = again()) != "HTTP/1.1 503 Service Unavailable"; }));
  EXPECT_EQ(status, "HTTP/1.1 200 OK");
}

TEST_F(ServerFixture, HandlerThreadsGrowWhileEveryOneIsBusy) {
  std::latch together(3);
  handler_ = [&](ResponseWriter& w, Request&) {
    together.count_down();
    together.wait();  // returns only once three handlers run at the same time
    (void)w.write("met");
  };
  ServerOptions opts;
  opts.minHandlerThreads = 1;
  opts.maxHandlerThreads = 4;
  start(opts);
  Client a(addr_), b(addr_), c(addr_);
  for (Client* k : {&a, &b, &c}) k->send(get("/"));
  for (Client* k : {&a, &b, &c}) EXPECT_EQ(k->read()->body, "met");
}

TEST_F(ServerFixture, AboveTheConnectionLimitTheLongestIdleGivesWay) {
  std::counting_semaphore<8> entered(0), release(0);
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/hold") {
      entered.release();
      release.acquire();
    }
    (void)w.write(r.path());
  };
  ServerOptions opts;
  opts.maxConnections = 3;
  opts.maxConnectionsPerPeer = 3;  // one peer may take the whole table here
  start(opts);
  Client oldest(addr_), newer(addr_);
  oldest.send(get("/a"));
  ASSERT_EQ(oldest.read()->body, "/a");
  newer.send(get("/b"));
  ASSERT_EQ(newer.read()->body, "/b");
  // Both wait for their next request again before anyone has to give way.
  ASSERT_TRUE(waitUntil([&] { return detail::idleConnections(*server_) == 2; }));
  Client running(addr_);
  running.send(get("/hold"));
  entered.acquire();

  Client arriving(addr_);
  arriving.send(get("/c"));
  EXPECT_EQ(arriving.read()->body, "/c");
  EXPECT_TRUE(oldest.seesClose());
  newer.send(get("/b2"));
  EXPECT_EQ(newer.read()->body, "/b2");

  // Every other connection runs a request: nothing gives way, the newcomer is turned away.
  newer.send(get("/hold"));
  arriving.send(get("/hold"));
  entered.acquire();
  entered.acquire();
  Client refused(addr_);
  EXPECT_TRUE(refused.seesClose());
  release.release(3);
  for (Client* k : {&running, &newer, &arriving}) EXPECT_EQ(k->read()->body, "/hold");
}

TEST_F(ServerFixture, HandlerExceptionAnswers500) {
  handler_ = [](ResponseWriter&, Request&) { throw std::runtime_error("boom"); };
  start();
  Client c(addr_);
  c.send(get("/"));
  EXPECT_EQ(c.read()->status, 500);
  EXPECT_THAT(log(), testing::Contains(HasSubstr("http: panic serving 127.0.0.1:")));
}

TEST_F(ServerFixture, AbortEndsTheConnectionWithoutCompletingTheAnswer) {
  // A stream that failed midway: neither a last chunk nor a computed length may make the part
  // sent look like the whole answer.
  handler_ = [](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    (void)w.write("part");
    if (r.path() == "/flushed") w.Flush();
    w.Abort();
    EXPECT_FALSE(w.write("more").has_value());
  };
  start();
  {
    Client c(addr_);
    c.send(get("/buffered"));
    EXPECT_TRUE(c.seesClose());  // nothing had gone out: nothing does
  }
  {
    Client c(addr_);
    c.send(get("/flushed"));
    EXPECT_EQ(c.line(), "HTTP/1.1 200 OK");
    while (auto l = c.line()) {
      if (l->empty()) break;
    }
    EXPECT_EQ(c.line(), "4");
    EXPECT_EQ(c.line(), "part");
    EXPECT_TRUE(c.seesClose());  // no "0" chunk
  }
  EXPECT_THAT(log(), testing::IsEmpty());
}

TEST_F(ServerFixture, ShutdownWaitsForTheSlowRequestAndRefusesNewOnes) {
  std::latch started(1);
  std::binary_semaphore release(0);
  handler_ = [&](ResponseWriter& w, Request& r) {
    if (r.path() == "/slow") {
      started.count_down();
      release.acquire();
    }
    (void)w.write("done");
  };
  start();
  Client idle(addr_);
  idle.send(get("/quick"));
  EXPECT_EQ(idle.read()->body, "done");
  Client slow(addr_);
  slow.send(get("/slow"));
  started.wait();

  auto shut = std::async(std::launch::async, [&] {
    auto scope = Context::background().withTimeout(5s);
    return server_->shutdown(scope.ctx());
  });
  auto served = served_.get();
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().is(ErrServerClosed));
  EXPECT_TRUE(idle.seesClose());  // the idle keep-alive connection is closed at once
  EXPECT_FALSE(Client(addr_).connected());
  EXPECT_EQ(shut.wait_for(50ms), std::future_status::timeout);

  release.release();
  auto r = slow.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header.get("Connection"), "close");
  EXPECT_TRUE(shut.get());
}

TEST_F(ServerFixture, ShutdownReportsTheLimitAndStreamsCanSeeIt) {
  std::latch started(2);
  // Shared with the handler, and let go however the checks below end, so that a failed check
  // cannot leave the stuck handler (and the teardown) waiting for ever.
  auto release = std::make_shared<std::binary_semaphore>(0);
  struct LetGo {
    std::shared_ptr<std::binary_semaphore> s;
    bool done = false;
    void operator()() {
      if (!std::exchange(done, true)) s->release();
    }
    ~LetGo() { (*this)(); }
  } letGo{release};
  std::atomic<bool> streamSawShutdown{false};
  handler_ = [&started, &streamSawShutdown, release](ResponseWriter& w, Request& r) {
    if (r.path() == "/stream") {
      w.Flush();
      started.count_down();
      streamSawShutdown = r.shutdownContext().waitFor(10s);
      return;
    }
    started.count_down();
    release->acquire();  // ignores the shutdown
  };
  start();
  Client stream(addr_), stuck(addr_);
  stream.send(get("/stream"));
  stuck.send(get("/stuck"));
  started.wait();
  auto scope = Context::background().withTimeout(100ms);
  auto st = server_->shutdown(scope.ctx());
  ASSERT_FALSE(st) << "shutdown returned while a handler still ran";
  EXPECT_TRUE(st.error().is(ErrDeadlineExceeded));
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_TRUE(stream.read());  // the stream ended cleanly, on its own
  EXPECT_TRUE(streamSawShutdown);
  letGo();
  // The handler is done with the semaphore before it goes out of scope.
  EXPECT_TRUE(stuck.read());
}

TEST(Server, ListenFailuresAreErrorsOfTheirOwn) {
  Server first({.addr = "127.0.0.1:0"}, [](ResponseWriter&, Request&) {});
  ASSERT_TRUE(first.listen());
  Server second({.addr = first.address()}, [](ResponseWriter&, Request&) {});
  auto st = second.serve();
  ASSERT_FALSE(st);
  EXPECT_FALSE(st.error().is(ErrServerClosed));
  EXPECT_EQ(st.error().message(),
            "listen tcp " + first.address() + ": bind: address already in use");

  Server noPort({.addr = "localhost"}, [](ResponseWriter&, Request&) {});
  EXPECT_EQ(noPort.listen().error().message(), "listen tcp localhost: missing port in address");
}

TEST(Server, WildcardAddressTakesIPv4AndIPv6) {
  Server s({.addr = ":0"}, [](ResponseWriter& w, Request& r) { (void)w.write(r.remoteAddr()); });
  ASSERT_TRUE(s.listen());
  auto port = s.address().substr(s.address().rfind(':') + 1);
  auto served = std::async(std::launch::async, [&] { return s.serve(); });
  Client v4("127.0.0.1:" + port);
  v4.send(get("/"));
  EXPECT_THAT(v4.read()->body, StartsWith("127.0.0.1:"));
  Client v6("[::1]:" + port);
  if (v6.connected()) {  // hosts without IPv6 loopback skip this half
    v6.send(get("/"));
    EXPECT_THAT(v6.read()->body, StartsWith("[::1]:"));
  }
  s.close();
  EXPECT_TRUE(served.get().error().is(ErrServerClosed));
}

}  // namespace
}  // namespace halvo::platform::http
