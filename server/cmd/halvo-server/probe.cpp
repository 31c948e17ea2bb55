/*
 * Asks a running gateway for /healthz at the address its listen setting yields, and succeeds only
 * on a 200.
 */
#include <fmt/format.h>

#include <chrono>

#include "cmd/halvo-server/entry.h"
#include "platform/core/context.h"
#include "platform/http/client.h"

namespace halvo::entry {

std::string probeAddress(std::string_view listenAddr) {
  if (listenAddr.empty()) listenAddr = ":8080";
  auto colon = listenAddr.rfind(':');
  if (colon == std::string_view::npos) return std::string(listenAddr);
  return "127.0.0.1" + std::string(listenAddr.substr(colon));
}

platform::Status probeHealth(const config::EnvLookup& env, std::chrono::milliseconds limit) {
  platform::http::Client client(platform::http::ClientOptions{.timeout = limit});
  platform::http::ClientRequest req;
  req.url = "http://" + probeAddress(env("HALVO_LISTEN_ADDR")) + "/healthz";
  auto answer = client.open(platform::Context::background(), std::move(req));
  if (!answer) return platform::Fail(answer.error());
  int status = answer->status();
  // The body is left unread: the status alone decides, and it is taken before the answer is
  // closed.
  answer->close();
  if (status != 200) return platform::Fail(fmt::format("healthz returned {}", status));
  return platform::Ok();
}

platform::Status probeHealth() { return probeHealth(config::processEnvironment()); }

}  // namespace halvo::entry
