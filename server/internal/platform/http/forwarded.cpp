#include "platform/http/forwarded.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/text.h"

namespace halvo::platform::http {

namespace {

// The host of "host:port" ("[v6]:port" too); nothing when the text is not of that form.
std::optional<std::string_view> splitHost(std::string_view hostport) {
  if (!hostport.empty() && hostport.front() == '[') {
    const auto close = hostport.find(']');
    if (close == std::string_view::npos || close + 1 >= hostport.size() ||
        hostport[close + 1] != ':')
      return std::nullopt;
    return hostport.substr(1, close - 1);
  }
  const auto colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view host = hostport.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return std::nullopt;  // too many colons
  return host;
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> forwardedAddress(std::string_view entry) {
  if (auto ip = parseIP(entry)) return ip;
  const auto host = splitHost(entry);
  if (!host) return std::nullopt;
  const std::string_view port = entry.substr(entry.rfind(':') + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  // Five digits may still be no port: 99999 says the entry is not what a proxy writes.
  if (auto n = parseInt64(port); !n || *n > 65535) return std::nullopt;
  return parseIP(*host);
}

std::array<std::uint8_t, 16> forwardedClient(const Header& header,
                                             const std::array<std::uint8_t, 16>& peer,
                                             const IPNetworks& trusted) {
  const auto lines = header.values("X-Forwarded-For");
  if (lines.empty()) {
    if (auto ip = forwardedAddress(trimSpace(header.get("X-Real-IP")))) return *ip;
    return peer;
  }
  std::array<std::uint8_t, 16> client = peer;
  // Right to left: the last line's last entry is the one the peer itself wrote.
  for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
    std::string_view rest = *line;
    for (;;) {
      const auto comma = rest.rfind(',');
      const std::string_view entry =
          trimSpace(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
      auto ip = forwardedAddress(entry);
      if (!ip) return client;
      client = *ip;
      if (!trusted.contains(client)) return client;
      if (comma == std::string_view::npos) break;
      rest = rest.substr(0, comma);
    }
  }
  return client;
}

}  // namespace halvo::platform::http
