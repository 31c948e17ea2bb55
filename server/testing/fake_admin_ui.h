// A stand-in for the admin UI web service that the gateway's console proxy forwards to: an
// HTTP server on loopback that records every request it receives and answers by path.
//
//   halvo::testing::FakeAdminUI ui;            // listens on 127.0.0.1:<free port>
//   cfg.AdminUIURL = ui.url();
//   ... a console request through the gateway ...
//   auto got = ui.requests().back();           // method, path, query, headers, cookies, body
//
// Answers:
//   /admin/redirect      302 to /admin/elsewhere (a proxy must hand it on, not follow it)
//   /admin/stream        200, text/plain, three lines written and flushed one by one, with no
//                        length announced
//   /admin/cut           200 announcing 100 bytes, sending 10, then closing the connection
//   /admin/big?bytes=N   200, N bytes of 'x' (application/octet-stream)
//   /admin/refuse        413 on what its engine gathered of the body, the rest never read (the
//                        engine then closes the connection)
//   anything else        200 application/json {"method":...,"path":...,"query":...}, with
//                        hop-by-hop fields of its own (Connection: X-Upstream-Hop, X-Upstream-Hop,
//                        Keep-Alive) beside X-Upstream: kept and Set-Cookie ui_pref=1
// Bodies are read as they come: bodyBytes() counts what has arrived of them so far, so a test
// sees an upload arrive while its sender still holds the rest back, and a request whose body
// ended short (its client gone) is recorded with what came and why it ended.
// Scripting: hang(true) holds every answer back (before its header) until the client gives
// up or hang(false); stop() stops listening, so later connections are refused.
//
// Thread-safe: tests call it while the gateway's threads talk to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/http/types.h"

namespace halvo::testing {

struct AdminUIRequest {
  std::string method;
  std::string path;      // percent-decoded
  std::string rawPath;   // as sent
  std::string rawQuery;  // as sent, without "?"
  std::string host;      // the Host header
  platform::http::Header header;
  std::string body;       // as far as it came
  std::string bodyError;  // why it ended short (the connection cut off); empty when whole
};

class FakeAdminUI {
 public:
  FakeAdminUI();
  ~FakeAdminUI();
  FakeAdminUI(const FakeAdminUI&) = delete;
  FakeAdminUI& operator=(const FakeAdminUI&) = delete;

  platform::Status status() const;
  // "http://127.0.0.1:<port>".
  std::string url() const;
  std::vector<AdminUIRequest> requests() const;
  // Body bytes read so far, of every request, those still coming included.
  std::uint64_t bodyBytes() const;
  void hang(bool on);
  void stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::testing
