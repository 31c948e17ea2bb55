// A logger for tests that keeps its console lines in memory, so a test can assert what was
// logged:
//
//   halvo::testing::LogCapture log;
//   scheduler.run(log.logger());
//   EXPECT_THAT(log.lines(), Contains(HasSubstr("scheduled task failed")));
//
// It fails the test that writes a line carrying one key twice (an attribute named as one its
// logger is bound with, such as a request's "user" or a package's "component", or two of the
// same name), or one of the keys every line of the gateway carries: "time", "level" and "msg",
// which the text and JSON formats write, and "version", which the process binds on its root
// logger. The JSON format would write such a line as an object with one member twice, and the
// log history would keep only the last.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace halvo::testing {

class LogCapture {
 public:
  // Lines at or above `minLevel` are kept (every level by default).
  explicit LogCapture(logging::Level minLevel = logging::Level::kDebug);

  const logging::Logger& logger() const { return logger_; }
  // Everything written, byte for byte.
  std::string text() const;
  // Each line without its leading time ("2026-03-01 09:15:02 ") and its line feed, so it starts
  // with the padded level: "WARN  scheduled task failed         task=x error=boom".
  std::vector<std::string> lines() const;

 private:
  std::shared_ptr<logging::StringWriter> out_;
  logging::Logger logger_;
};

}  // namespace halvo::testing
