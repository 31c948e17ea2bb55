/*
 * Resolves the version text by trying the environment setting, then the embedded text, then a
 * fixed word; the overload without a parameter supplies the process environment as the lookup.
 */
#include "buildinfo/buildinfo.h"

#include <cstdlib>
#include <string_view>

#include "platform/core/text.h"

namespace halvo::buildinfo {

namespace detail {
// The VERSION file, embedded at build time.
extern const std::string_view kBuiltVersion;
}  // namespace detail

std::string Version(const EnvLookup& env) {
  std::string set = env("HALVO_SERVER_VERSION");
  if (auto v = platform::trimSpace(set); !v.empty()) return std::string(v);
  if (auto v = platform::trimSpace(detail::kBuiltVersion); !v.empty()) return std::string(v);
  return "unknown";
}

std::string Version() {
  return Version([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    // Building a std::string from a null pointer is undefined, hence the check.
    return v == nullptr ? std::string() : std::string(v);
  });
}

}  // namespace halvo::buildinfo
