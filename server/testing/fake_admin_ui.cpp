/*
 * Runs an HTTP server on a free loopback port with its own thread, and answers requests by path. A
 * request is first read into a record, then stored, then held back while hanging is on, and
 * answered last. Handlers and the test's thread meet in the record list, the byte count and the
 * hang switch, which one mutex guards. The destructor stops the server and joins its thread, so no
 * handler outlives the state it uses.
 */
#include "testing/fake_admin_ui.h"

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/http/server.h"
#include "platform/json/json.h"

namespace halvo::testing {

using namespace std::chrono_literals;

struct FakeAdminUI::Impl {
  std::unique_ptr<platform::http::Server> server;
  platform::Status listened = platform::Ok();
  std::string url;
  std::thread thread;

  // Guards recorded, hanging and bodyBytes. The fields above it are set in the constructor before
  // the serving thread starts, and are read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<AdminUIRequest> recorded;
  bool hanging = false;
  std::uint64_t bodyBytes = 0;

  // The body as it comes, counted piece by piece.
  void readBody(platform::http::Request& r, AdminUIRequest& rec) {
    // Raised to 64 MiB before the first read, so that large uploads pass through.
    r.setBodyLimit(std::size_t{64} << 20);
    std::array<char, 64 * 1024> piece;
    for (;;) {
      auto n = r.readBody(piece);
      if (!n) {
        rec.bodyError = n.error().message();
        return;
      }
      if (*n == 0) return;
      rec.body.append(piece.data(), *n);
      // Held for the count alone, never across a blocking read, so bodyBytes() can be called while
      // an upload is stalled. The record still belongs to this handler and needs no lock.
      std::lock_guard lock(mu);
      bodyBytes += *n;
    }
  }

  void handle(platform::http::ResponseWriter& w, platform::http::Request& r) {
    AdminUIRequest rec;
    rec.method = r.method();
    rec.path = r.path();
    rec.rawPath = r.rawPath();
    rec.rawQuery = r.rawQuery();
    rec.host = r.host();
    rec.header = r.header();
    const bool refuse = r.path() == "/admin/refuse";
    if (!refuse) readBody(r, rec);
    {
      // Stored before the wait, so requests() shows a request that is still being held. The wait
      // wakes every 20 ms because a client hanging up does not notify cv.
      std::unique_lock lock(mu);
      recorded.push_back(rec);
      // Held until released or the client hangs up (its context ends then).
      while (hanging && !r.ctx().done()) cv.wait_for(lock, 20ms);
    }
    if (r.ctx().done()) return;

    auto& h = w.header();
    if (refuse) {
      h.set("Content-Type", "text/plain; charset=utf-8");
      w.WriteHeader(413);
      (void)w.write("too large for the console\n");
      return;
    }
    if (r.path() == "/admin/redirect") {
      h.set("Location", "/admin/elsewhere");
      w.WriteHeader(302);
      return;
    }
    if (r.path() == "/admin/stream") {
      h.set("Content-Type", "text/plain; charset=utf-8");
      for (int i = 1; i <= 3; ++i) {
        (void)w.write("line " + std::to_string(i) + "\n");
        w.Flush();
      }
      return;
    }
    if (r.path() == "/admin/cut") {
      h.set("Content-Length", "100");
      (void)w.write("0123456789");
      w.Flush();
      return;  // short of the declared length: the server closes the connection
    }
    if (r.path() == "/admin/big") {
      // Stays 0 when "bytes" is absent or no number, which gives an empty body. With bytes=600000
      // the loop writes 262144, 262144 and 75712.
      std::uint64_t n = 0;
      const auto v = r.query().get("bytes");
      std::from_chars(v.data(), v.data() + v.size(), n);
      h.set("Content-Type", "application/octet-stream");
      h.set("Content-Length", std::to_string(n));
      const std::string block(256 * 1024, 'x');
      while (n > 0) {
        const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(n, block.size()));
        if (!w.write(std::string_view(block).substr(0, k))) return;
        n -= k;
      }
      return;
    }
    std::string body;
    platform::json::Writer jw(body);
    jw.beginObject();
    jw.key("method").string(rec.method);
    jw.key("path").string(rec.path);
    jw.key("query").string(rec.rawQuery);
    jw.endObject();
    h.set("Content-Type", "application/json");
    // Connection names X-Upstream-Hop, which makes that field hop-by-hop: a proxy must drop it
    // along with Keep-Alive, and pass on the two fields set last.
    h.set("Connection", "X-Upstream-Hop");
    h.set("X-Upstream-Hop", "secret");
    h.set("Keep-Alive", "timeout=5");
    h.set("X-Upstream", "kept");
    h.add("Set-Cookie", "ui_pref=1; Path=/admin");
    (void)w.write(body);
  }
};

FakeAdminUI::FakeAdminUI() : impl_(std::make_unique<Impl>()) {
  Impl& s = *impl_;
  s.server = std::make_unique<platform::http::Server>(
      platform::http::ServerOptions{.addr = "127.0.0.1:0"},
      [this](platform::http::ResponseWriter& w, platform::http::Request& r) { impl_->handle(w, r); });
  // Port 0 lets the system choose, so the address is known only after listen(). On failure the URL
  // stays empty and no thread starts; status() tells why.
  s.listened = s.server->listen();
  if (!s.listened) return;
  s.url = "http://" + s.server->address();
  s.thread = std::thread([this] { (void)impl_->server->serve(); });
}

FakeAdminUI::~FakeAdminUI() { stop(); }

void FakeAdminUI::stop() {
  // Releases held handlers first, so that none is still waiting on cv while the server closes.
  // joinable() covers a failed listen and a second call.
  hang(false);
  if (impl_->server) impl_->server->close();
  if (impl_->thread.joinable()) impl_->thread.join();
}

platform::Status FakeAdminUI::status() const { return impl_->listened; }
std::string FakeAdminUI::url() const { return impl_->url; }

std::uint64_t FakeAdminUI::bodyBytes() const {
  std::lock_guard lock(impl_->mu);
  return impl_->bodyBytes;
}

std::vector<AdminUIRequest> FakeAdminUI::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

void FakeAdminUI::hang(bool on) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->hanging = on;
  }
  impl_->cv.notify_all();
}

}  // namespace halvo::testing
