/*
 * Answers posts from an in-memory table of issued webhook paths and files accepted bodies under
 * those same paths. The constructor gives the base class a handler that routes into a shared
 * State; hook() adds paths to it and messages() reads from it, with one mutex around all three.
 */
#include "testing/fake_webhook.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <set>

#include "platform/json/json.h"

namespace halvo::testing {

namespace {

StandInReply discordError(int status, std::string_view message, int code) {
  std::string body;
  platform::json::Writer w(body);
  w.beginObject().key("message").string(message).key("code").int64(code).endObject();
  return {status, std::move(body)};
}

// Whether the body is a message the chat service would post: an object with a non-empty
// "embeds" array or a non-empty "content" text.
bool postable(std::string_view body) {
  auto doc = platform::json::parse(std::string(body));
  if (!doc || !doc->root().isObject()) return false;
  const auto embeds = doc->root().find("embeds");
  // An empty "embeds" array does not decide the matter: {"embeds":[],"content":"hi"} still passes
  // on its text.
  if (embeds && embeds->isArray() && embeds->size() > 0) return true;
  const auto content = doc->root().find("content");
  if (!content) return false;
  const auto text = content->asString();
  return text && !text->empty();
}

}  // namespace

struct FakeWebhook::State {
  mutable std::mutex mu;
  std::set<std::string> paths;
  std::map<std::string, std::vector<std::string>> accepted;  // by path
  int next = 0;

  StandInReply route(const StandInRequest& r) {
    if (r.method != "POST") return discordError(405, "405: Method Not Allowed", 0);
    std::lock_guard lock(mu);
    // The path is looked up before the body, so an empty message to an unknown webhook gets 404,
    // not 400.
    if (!paths.contains(r.path)) return discordError(404, "Unknown Webhook", 10015);
    if (!postable(r.body)) return discordError(400, "Cannot send an empty message", 50006);
    accepted[r.path].push_back(r.body);
    return {204, "", ""};
  }
};

FakeWebhook::FakeWebhook() : state_(std::make_shared<State>()) {
  // The handler holds its own reference to the State, not `this`, so the State outlives `state_`
  // for as long as the handler exists.
  serve([state = state_](const StandInRequest& r) { return state->route(r); });
}

FakeWebhook::~FakeWebhook() = default;

std::string FakeWebhook::hook() {
  std::lock_guard lock(state_->mu);
  // The counter keeps addresses distinct: the first call gives /api/webhooks/1001/token-1-secret.
  const int n = ++state_->next;
  std::string path = fmt::format("/api/webhooks/{}/token-{}-secret", 1000 + n, n);
  state_->paths.insert(path);
  return url() + path;
}

std::string FakeWebhook::pathOf(std::string_view address) const {
  const std::string base = url();
  if (!address.starts_with(base)) return {};
  return std::string(address.substr(base.size()));
}

std::vector<std::string> FakeWebhook::messages(std::string_view address) const {
  std::lock_guard lock(state_->mu);
  // A foreign address has an empty path, which hook() never issues, so the result is an empty
  // list.
  auto it = state_->accepted.find(pathOf(address));
  return it == state_->accepted.end() ? std::vector<std::string>{} : it->second;
}

platform::Status FakeWebhook::loopbackOnly(std::string_view address) {
  if (address.starts_with("http://127.0.0.1:")) return {};
  return platform::Fail("the webhook address does not lead to a stand-in");
}

}  // namespace halvo::testing
