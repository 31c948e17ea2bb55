/*
 * Runs an HTTP server on its own thread that records each request and answers it from a caller's
 * function or a scripted fault. handle() reads the body, records the request and picks a fault in
 * one locked step, waits if the fault holds it, gets the reply, notes its status, then writes it
 * with the delay or cut asked for. Recorded requests, faults and hold state share one mutex, which
 * is not held while the route runs or bytes are written.
 */
#include "testing/stand_in.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/server.h"

namespace halvo::testing {

using platform::http::Request;
using platform::http::ResponseWriter;

namespace {
constexpr std::uint64_t kMaxRequestBody = 16u << 20;
}

struct StandInServer::State {
  struct ActiveFault {
    StandInFault fault;
    int seen = 0;
    int applied = 0;
  };

  Route route;
  mutable std::mutex mu;
  std::condition_variable releasedCv;
  bool released = false;
  int holding = 0;
  std::vector<StandInRequest> recorded;
  std::vector<ActiveFault> faults;
  std::unique_ptr<platform::http::Server> server;
  platform::Status listened;
  std::thread thread;
  std::string url;

  // Called with mu held.
  std::optional<StandInFault> matchFault(const Request& req) {
    for (auto& a : faults) {
      const StandInFault& f = a.fault;
      if (!f.method.empty() && f.method != req.method()) continue;
      if (!f.path.empty()) {
        bool prefix = f.path.back() == '*';
        std::string_view want =
            prefix ? std::string_view(f.path).substr(0, f.path.size() - 1) : f.path;
        if (prefix ? !req.path().starts_with(want) : req.path() != want) continue;
      }
      bool queryOK = true;
      for (const auto& [k, v] : f.query)
        queryOK = queryOK && req.query().get(k) == (v.empty() ? "" : v.front());
      if (!queryOK) continue;
      // With skip 1 and times 2, the first match passes (seen is 1), the second and third get the
      // fault, and the fourth passes because applied is already 2. A request let through here is
      // still offered to the faults added after this one.
      if (++a.seen <= f.skip) continue;
      if (f.times > 0 && a.applied >= f.times) continue;
      ++a.applied;
      return f;
    }
    return std::nullopt;
  }

  // Waits for release(); false when the caller hung up first.
  bool waitReleased(const Request& req) {
    // Registered before mu is taken, because the callback locks mu itself. Locking there keeps the
    // notification from falling between the waiter's check of done() and its sleep.
    auto registration = req.ctx().onDone([this] {
      std::lock_guard inner(mu);
      releasedCv.notify_all();
    });
    std::unique_lock lock(mu);
    // Counted under the lock that wait() gives up, so a test that sees held() become 1 knows that
    // release() will reach this request.
    ++holding;
    releasedCv.wait(lock, [&] { return released || req.ctx().done(); });
    --holding;
    return released;
  }

  void handle(ResponseWriter& w, Request& req) {
    StandInRequest r{
        req.method(), req.path(), req.rawPath(), req.rawQuery(), req.query(), req.header(), {}, 0};
    if (auto b = req.readAllBody(kMaxRequestBody)) r.body = std::move(*b);

    std::size_t index = 0;
    std::optional<StandInFault> fault;
    {
      std::lock_guard lock(mu);
      index = recorded.size();
      recorded.push_back(r);
      fault = matchFault(req);
    }
    if (fault && fault->hold && !waitReleased(req)) return;
    StandInReply reply;
    // A fault with status 0 still runs the route, and only its hold, delay or cut applies to that
    // answer.
    if (fault && fault->status != 0) {
      reply = {fault->status, fault->body, fault->contentType, fault->headers};
    } else {
      reply = route(r);
    }
    {
      std::lock_guard lock(mu);
      recorded[index].status = reply.status;
    }

    if (fault && fault->delay.count() > 0 && !fault->delayMidBody) {
      if (req.ctx().waitFor(fault->delay)) return;
    }
    for (const auto& h : reply.headers.fields()) w.header().add(h.name, h.value);
    if (!reply.contentType.empty()) w.header().set("Content-Type", reply.contentType);
    const std::string& bytes = reply.body;
    // The full length is announced even when the body will be cut: of 5 bytes, cutBody sends 2,
    // and the reader can tell that 3 are missing.
    if (reply.status >= 200 && reply.status != 204 && reply.status != 304) {
      w.header().set("Content-Length", std::to_string(bytes.size()));
    }
    w.WriteHeader(reply.status);
    if (fault && fault->cutBody) {
      (void)w.write(std::string_view(bytes).substr(0, bytes.size() / 2));
      w.Flush();
      return;  // fewer bytes than announced: the connection closes under the reader
    }
    if (fault && fault->delay.count() > 0 && fault->delayMidBody) {
      (void)w.write(std::string_view(bytes).substr(0, bytes.size() / 2));
      w.Flush();
      if (req.ctx().waitFor(fault->delay)) return;
      (void)w.write(std::string_view(bytes).substr(bytes.size() / 2));
      return;
    }
    (void)w.write(bytes);
  }
};

StandInServer::StandInServer(Route route, std::string addr) : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.route = std::move(route);
  s.server = std::make_unique<platform::http::Server>(
      platform::http::ServerOptions{.addr = std::move(addr)},
      [&s](ResponseWriter& w, Request& r) { s.handle(w, r); });
  // Listening happens here rather than on the thread, so the port is bound and url() is final when
  // the constructor returns. On failure no thread starts and url() stays empty.
  s.listened = s.server->listen();
  if (!s.listened) return;
  s.url = "http://" + s.server->address();
  s.thread = std::thread([&s] { (void)s.server->serve(); });
}

// Held requests are released first so that they don't keep waiting while the server closes; the
// thread is joined before the server it runs is destroyed.
StandInServer::~StandInServer() {
  release();
  state_->server->close();
  if (state_->thread.joinable()) state_->thread.join();
  state_->server.reset();
}

platform::Status StandInServer::status() const { return state_->listened; }
std::string StandInServer::url() const { return state_->url; }

std::vector<StandInRequest> StandInServer::requests() const {
  std::lock_guard lock(state_->mu);
  return state_->recorded;
}

std::vector<StandInRequest> StandInServer::requests(std::string_view method,
                                                    std::string_view path) const {
  std::lock_guard lock(state_->mu);
  std::vector<StandInRequest> out;
  for (const auto& r : state_->recorded) {
    if (r.method == method && r.path == path) out.push_back(r);
  }
  return out;
}

void StandInServer::clearRequests() {
  std::lock_guard lock(state_->mu);
  state_->recorded.clear();
}

void StandInServer::addFault(StandInFault fault) {
  std::lock_guard lock(state_->mu);
  if (fault.hold) state_->released = false;
  state_->faults.push_back({std::move(fault)});
}

void StandInServer::clearFaults() {
  std::lock_guard lock(state_->mu);
  state_->faults.clear();
}

void StandInServer::release() {
  std::lock_guard lock(state_->mu);
  state_->released = true;
  state_->releasedCv.notify_all();
}

int StandInServer::held() const {
  std::lock_guard lock(state_->mu);
  return state_->holding;
}

}  // namespace halvo::testing
