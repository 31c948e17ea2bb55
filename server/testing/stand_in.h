// The common part of the stand-in servers of outside services: an HTTP server on loopback that
// records every request and lets a test script answers, around a service's own routing.
//
//   StandInServer server([&](const StandInRequest& r) { return route(r); });
//   server.addFault({.method = "GET", .path = "/api/movies", .status = 500, .body = "boom"});
//   ... client calls server.url() ...
//   EXPECT_EQ(server.requests("GET", "/api/movies").at(0).rawQuery, "length=-1");
//
// Faults answer the requests that match them in place of the route: a status and body of the
// test's choosing (a 200 with odd JSON is a fault too), slowly, with the body cut short, after
// the route's own answer has been delayed, or only once the test releases it. Thread-safe: tests script and read it while
// clients call it from several threads.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/types.h"

namespace halvo::testing {

// One request as a stand-in received it.
struct StandInRequest {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent
  std::string rawQuery;  // as sent, without "?"
  platform::http::Values query;
  platform::http::Header header;
  std::string body;
  int status = 0;  // what the stand-in answered (0 while it is answering)
};

// A service's own answer to a request.
struct StandInReply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json; charset=utf-8";
  platform::http::Header headers;
};

// A scripted answer for the requests that match it.
struct StandInFault {
  std::string method;            // empty: any method
  std::string path;              // decoded path; a final "*" matches a prefix; empty: any
  platform::http::Values query;  // each key's first value must equal the given first value
  int skip = 0;                  // matching requests let through before the fault applies
  int times = 1;                 // matching requests it applies to after that; 0: every one

  int status = 0;  // answer with this status and `body`; 0: the route's answer
  std::string body;
  std::string contentType = "text/plain; charset=utf-8";
  platform::http::Header headers;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool delayMidBody = false;           // ... or after sending half of the body
  bool cutBody = false;                // announce the whole length, send half, close
  bool hold = false;  // answer only once release() is called (or the caller hangs up)
};

class StandInServer {
 public:
  using Route = std::function<StandInReply(const StandInRequest&)>;

  // Listens on `addr` ("127.0.0.1:0" picks a free port) and serves until destroyed. The route
  // runs on the connection's thread, concurrently for concurrent requests.
  explicit StandInServer(Route route, std::string addr = "127.0.0.1:0");
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Whether it is listening; the listener's failure otherwise.
  platform::Status status() const;
  // "http://127.0.0.1:<port>" ("" when it could not listen).
  std::string url() const;

  std::vector<StandInRequest> requests() const;
  // The requests with this method and decoded path, in arrival order.
  std::vector<StandInRequest> requests(std::string_view method, std::string_view path) const;
  void clearRequests();

  void addFault(StandInFault fault);
  void clearFaults();
  // Lets every request a hold fault keeps waiting answer, and later ones pass until the next
  // hold fault is added; held() says how many wait now (tests wait for it to become non-zero).
  void release();
  int held() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The recording and scripting every stand-in offers its tests, forwarded to its server. A
// stand-in derives from it and starts its server with serve() in its constructor.
class StandIn {
 public:
  platform::Status status() const { return server_->status(); }
  std::string url() const { return server_->url(); }

  std::vector<StandInRequest> requests() const { return server_->requests(); }
  std::vector<StandInRequest> requests(std::string_view method, std::string_view path) const {
    return server_->requests(method, path);
  }
  void clearRequests() { server_->clearRequests(); }
  void addFault(StandInFault fault) { server_->addFault(std::move(fault)); }
  void clearFaults() { server_->clearFaults(); }
  void release() { server_->release(); }
  int held() const { return server_->held(); }

 protected:
  StandIn() = default;
  ~StandIn() = default;
  void serve(StandInServer::Route route) {
    server_ = std::make_unique<StandInServer>(std::move(route));
  }

 private:
  std::unique_ptr<StandInServer> server_;
};

}  // namespace halvo::testing
