// Error values: every fallible operation returns Result<T> (std::expected<T, Error>).
//
// An Error is an immutable chain of nodes. Each node holds the full text of the error at its
// layer ("store: list user sessions: connection refused") and may point at the cause it wraps.
// Two ways of recognising an error anywhere in the chain:
//   - sentinel identity: `err.is(ErrNotFound)` is true when the chain holds that very sentinel
//     (compared by node identity, never by text);
//   - typed detail: `err.as<emby::APIError>()` returns the first detail of that type in the
//     chain, or nullptr.
// Errors are cheap to copy (shared immutable nodes) and safe to share between threads.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace halvo::platform {

// Base of typed error details (an upstream status error, say). A detail is the payload of one
// node; its message() is that node's text unless the node was built with another.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string message() const = 0;
};

class Error {
 public:
  // A plain error with this text.
  explicit Error(std::string text);

  // A sentinel: an error meant to be compared by identity. Define each once, as a
  // namespace-scope `inline const Error ErrX = Error::sentinel("...")`.
  static Error sentinel(std::string text);

  // A typed error whose text is detail->message().
  static Error typed(std::shared_ptr<const ErrorDetail> detail);
  template <class T, class... Args>
  static Error make(Args&&... args) {
    return typed(std::make_shared<const T>(std::forward<Args>(args)...));
  }

  // "prefix: <cause text>", keeping the cause for is()/as().
  static Error wrap(std::string_view prefix, const Error& cause);
  // An error with exactly this text that keeps `cause` in its chain (for texts where the
  // cause is not at the end, or where the layer adds no ": ").
  static Error withCause(std::string text, const Error& cause);

  // The full text of the error.
  const std::string& message() const noexcept;
  const std::string& what() const noexcept { return message(); }

  // True when `sentinel` (by identity) is this error or any error it wraps.
  bool is(const Error& sentinel) const noexcept;

  // The first detail of type T in the chain, or nullptr.
  template <class T>
  const T* as() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
    }
    return nullptr;
  }

  // The error this one wraps directly, if any.
  const Error* cause() const noexcept;

 private:
  struct Node {
    std::string text;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthands for the error side of a Result.
inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }
inline std::unexpected<Error> Wrap(std::string_view prefix, const Error& cause) {
  return std::unexpected<Error>(Error::wrap(prefix, cause));
}
inline Status Ok() { return {}; }

}  // namespace halvo::platform
