#include "testing/log_capture.h"

namespace halvo::testing {

LogCapture::LogCapture(logging::Level minLevel)
    : out_(std::make_shared<logging::StringWriter>()),
      logger_(logging::newConsoleHandler(out_, minLevel)) {}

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
