/*
 * Builds errors as nodes holding a text and, optionally, a typed detail or a cause. Wrapping links
 * a new node to the old error, and is() walks that chain.
 */
#include "platform/core/error.h"

namespace halvo::platform {

Error::Error(std::string text) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  node_ = std::move(n);
}

Error Error::sentinel(std::string text) { return Error(std::move(text)); }

Error Error::typed(std::shared_ptr<const ErrorDetail> detail) {
  auto n = std::make_shared<Node>();
  // The text must be read before the next line moves detail away.
  n->text = detail->message();
  n->detail = std::move(detail);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

Error Error::wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  // The extra 2 is for the ": " separator.
  text.reserve(prefix.size() + 2 + cause.message().size());
  text.append(prefix).append(": ").append(cause.message());
  return withCause(std::move(text), cause);
}

Error Error::withCause(std::string text, const Error& cause) {
  auto n = std::make_shared<Node>();
  n->text = std::move(text);
  n->cause = std::make_shared<const Error>(cause);
  return Error(std::shared_ptr<const Node>(std::move(n)));
}

const std::string& Error::message() const noexcept { return node_->text; }

bool Error::is(const Error& sentinel) const noexcept {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    // Compares node identity, not text: two sentinels created separately with the same message do
    // not match.
    if (e->node_ == sentinel.node_) return true;
  }
  return false;
}

const Error* Error::cause() const noexcept { return node_->cause.get(); }

}  // namespace halvo::platform
