#include "testing/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace halvo::testing {

namespace {

using Keys = std::vector<std::string>;

// What the text and JSON formats write of the record itself, which no attribute may be named.
constexpr std::array<std::string_view, 3> kRecordKeys = {"time", "level", "msg"};
// What the process's root logger is bound with: no call's own attribute may be named so.
constexpr std::string_view kRootKey = "version";

// Adds the keys `attrs` give a line under `prefix` (the groups in force, each followed by "."),
// as the JSON format nests them, and fails the test for each the line already carries or may
// not carry. `bound` is whether they are bound to a logger rather than a call's own.
void addKeys(std::span<const logging::Attr> attrs, const std::string& prefix, bool bound,
             Keys& keys, std::string_view message) {
  for (const logging::Attr& a : attrs) {
    const logging::Value::Kind kind = a.value.kind();
    if (kind == logging::Value::Kind::kGroup) {
      // A group without a key adds its members in place.
      addKeys(a.value.members(), a.key.empty() ? prefix : prefix + std::string(a.key) + ".", bound,
              keys, message);
      continue;
    }
    if (a.key.empty() && (kind == logging::Value::Kind::kEmpty ||
                          (kind == logging::Value::Kind::kString && a.value.text().empty()))) {
      continue;  // written nowhere
    }
    std::string key = prefix + std::string(a.key);
    const bool reserved = prefix.empty() && (std::find(kRecordKeys.begin(), kRecordKeys.end(),
                                                       key) != kRecordKeys.end() ||
                                             (!bound && key == kRootKey));
    if (reserved) {
      ADD_FAILURE() << "the line \"" << message << "\" has an attribute \"" << key
                    << "\", a key the gateway's lines carry of their own";
    } else if (std::find(keys.begin(), keys.end(), key) != keys.end()) {
      ADD_FAILURE() << "the line \"" << message << "\" carries \"" << key << "\" twice";
    }
    keys.push_back(std::move(key));
  }
}

// Checks the keys of every line on their way to the console handler.
class OneKeyOnce final : public logging::Handler {
 public:
  explicit OneKeyOnce(std::shared_ptr<const logging::Handler> inner)
      : inner_(std::move(inner)), bound_(std::make_shared<const Keys>()) {}

  bool Enabled(logging::Level level) const override { return inner_->Enabled(level); }

  platform::Status Handle(const logging::Record& record) const override {
    Keys keys = *bound_;
    addKeys(record.attrs, prefix_, false, keys, record.message);
    return inner_->Handle(record);
  }

  std::shared_ptr<const logging::Handler> WithAttrs(
      std::span<const logging::Attr> attrs) const override {
    auto next = std::make_shared<OneKeyOnce>(*this);
    next->inner_ = inner_->WithAttrs(attrs);
    auto bound = std::make_shared<Keys>(*bound_);
    addKeys(attrs, prefix_, true, *bound, "(a logger's bound attributes)");
    next->bound_ = std::move(bound);
    return next;
  }

  std::shared_ptr<const logging::Handler> WithGroup(std::string_view name) const override {
    auto next = std::make_shared<OneKeyOnce>(*this);
    next->inner_ = inner_->WithGroup(name);
    next->prefix_ += std::string(name) + ".";
    return next;
  }

 private:
  std::shared_ptr<const logging::Handler> inner_;
  std::shared_ptr<const Keys> bound_;  // the keys the logger's bound attributes give
  std::string prefix_;
};

}  // namespace

LogCapture::LogCapture(logging::Level minLevel)
    : out_(std::make_shared<logging::StringWriter>()),
      logger_(std::make_shared<OneKeyOnce>(logging::newConsoleHandler(out_, minLevel))) {}

std::string LogCapture::text() const { return out_->contents(); }

std::vector<std::string> LogCapture::lines() const {
  constexpr std::size_t kTimeWidth = 20;  // "2006-01-02 15:04:05 "
  std::vector<std::string> out;
  std::string text = out_->contents();
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    out.push_back(line.size() >= kTimeWidth ? line.substr(kTimeWidth) : line);
    start = end + 1;
  }
  return out;
}

}  // namespace halvo::testing
