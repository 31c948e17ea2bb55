// A stand-in receiver of Discord-style webhooks: POST /api/webhooks/<id>/<token> with a JSON
// message, answered 204 without a body as the chat service does.
//
//   halvo::testing::FakeWebhook receiver;
//   std::string address = receiver.hook();          // a new webhook's address
//   ... the dispatcher posts to it ...
//   EXPECT_EQ(receiver.messages(address).size(), 1u);
//
// What it answers:
//   - a webhook it made, a JSON object with a non-empty "embeds" array or "content": 204;
//   - a webhook it made, anything else: 400 {"message": "Cannot send an empty message",
//     "code": 50006};
//   - an id or token it did not make: 404 {"message": "Unknown Webhook", "code": 10015};
//   - another method: 405.
// It listens on loopback over plain http: the dispatcher only posts there when a test lets it
// (its address check). Scripting: faults (stand_in.h) for other statuses (404, 429, 500), a
// redirect (a status of 3xx with a Location header), a slow answer, or none at all (hold).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/stand_in.h"

namespace halvo::testing {

class FakeWebhook : public StandIn {
 public:
  FakeWebhook();
  ~FakeWebhook();
  FakeWebhook(const FakeWebhook&) = delete;
  FakeWebhook& operator=(const FakeWebhook&) = delete;

  // Makes a new webhook and returns its full address.
  std::string hook();
  // The path of an address this receiver made ("/api/webhooks/<id>/<token>").
  std::string pathOf(std::string_view address) const;
  // The bodies posted to that address and accepted (204), in arrival order.
  std::vector<std::string> messages(std::string_view address) const;

  // The address check the tests give the dispatcher in place of the production one (with no
  // address guard): only stand-ins on loopback over plain http pass, which production never
  // allows.
  static platform::Status loopbackOnly(std::string_view address);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace halvo::testing
