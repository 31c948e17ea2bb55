#include <fmt/format.h>

#include "cmd/halvo-server/entry.h"
#include "platform/core/text.h"

namespace halvo::entry {

std::string usageText() {
  return fmt::format(
      "Usage of {}:\n"
      "  -check\n"
      "    \tcheck the settings and the listen address, and exit\n"
      "  -healthcheck\n"
      "    \tprobe the local /healthz endpoint and exit\n",
      kProgramName);
}

FlagParse parseFlags(std::span<const std::string_view> args) {
  FlagParse out;
  auto fail = [&](std::string message) {
    out.stderrText = message + "\n" + usageText();
    out.exitStatus = 2;
    return out;
  };
  for (std::string_view s : args) {
    if (s.size() < 2 || s[0] != '-') break;  // the first argument that is not a flag
    std::size_t dashes = 1;
    if (s[1] == '-') {
      if (s.size() == 2) break;  // "--" ends the flags
      dashes = 2;
    }
    std::string_view name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", s));
    }
    std::optional<std::string_view> value;
    if (auto eq = name.find('=', 1); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    bool* flag = name == "healthcheck" ? &out.flags.healthcheck
                 : name == "check"     ? &out.flags.check
                                       : nullptr;
    if (flag != nullptr) {
      if (!value) {
        *flag = true;
        continue;
      }
      auto b = platform::parseBool(*value);
      if (!b) {
        return fail(fmt::format("invalid boolean value {} for -{}: parse error",
                                platform::quote(*value), name));
      }
      *flag = *b;
      continue;
    }
    if (name == "help" || name == "h") {
      out.stderrText = usageText();
      out.exitStatus = 0;
      return out;
    }
    return fail(fmt::format("flag provided but not defined: -{}", name));
  }
  return out;
}

}  // namespace halvo::entry
