// The gateway's version text, as reported in log lines, health answers, the admin console and
// the Emby authorization header.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace halvo::buildinfo {

// Reads one environment variable; an unset variable reads as "".
using EnvLookup = std::function<std::string(std::string_view name)>;

// HALVO_SERVER_VERSION trimmed, when that is not empty; otherwise the version built in from
// the VERSION file (trimmed of its line feed); "unknown" when that is empty too. The variable is
// read on every call.
std::string Version();
std::string Version(const EnvLookup& env);

}  // namespace halvo::buildinfo
