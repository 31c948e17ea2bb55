#include "integrations/webhook_address.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/core/text.h"

namespace halvo::integrations {

namespace {

// The host of an absolute https URL, brackets of an IPv6 literal removed; empty when the text
// is not one. The host is taken from the authority by hand: Boost.URL 1.81 reads
// "https://8.8.8.8.example.com/" as the host 8.8.8.8 followed by a path, which is not where an
// HTTP client connects.
std::string httpsHost(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return {};
  if (platform::toLower(parsed->scheme()) != "https") return {};
  if (!parsed->has_authority()) return {};
  std::string_view authority = url.substr(url.find(':') + 1);
  if (!authority.starts_with("//")) return {};
  authority.remove_prefix(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return {};
    host = authority.substr(1, close - 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.find('%') != std::string_view::npos) return {};  // no escapes in a host we resolve
  return std::string(host);
}

bool isLocalhostName(std::string_view host) {
  const std::string lower = platform::toLower(host);
  std::string_view h = lower;
  if (h.ends_with('.')) h.remove_suffix(1);
  return h == "localhost" || h.ends_with(".localhost");
}

bool publicV4(std::uint32_t a) {
  const auto in = [a](std::uint32_t net, int bits) {
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
    return (a & mask) == net;
  };
  return !(in(0x00000000, 8) ||   // "this" network
           in(0x0A000000, 8) ||   // private
           in(0x64400000, 10) ||  // shared address space
           in(0x7F000000, 8) ||   // loopback
           in(0xA9FE0000, 16) ||  // link-local
           in(0xAC100000, 12) ||  // private
           in(0xC0000000, 24) ||  // protocol assignments
           in(0xC0000200, 24) ||  // documentation
           in(0xC0A80000, 16) ||  // private
           in(0xC6120000, 15) ||  // benchmarking
           in(0xC6336400, 24) ||  // documentation
           in(0xCB007100, 24) ||  // documentation
           in(0xE0000000, 4) ||   // multicast
           in(0xF0000000, 4));    // reserved and broadcast
}

bool publicV6(const std::array<std::uint8_t, 16>& b) {
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0,    0,
                                                           0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(b.data(), kMapped.data(), kMapped.size()) == 0) {
    return publicV4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                    std::uint32_t{b[14]} << 8 | b[15]);
  }
  bool zeroPrefix = true;  // ::, ::1 and the deprecated IPv4-compatible form
  for (int i = 0; i < 12; ++i) zeroPrefix = zeroPrefix && b[static_cast<std::size_t>(i)] == 0;
  if (zeroPrefix) return false;
  if ((b[0] & 0xfe) == 0xfc) return false;                  // unique local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return false;  // site-local (deprecated)
  if (b[0] == 0xff) return false;                           // multicast
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return false;  // docs
  if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b) {
    return publicV4(std::uint32_t{b[12]} << 24 | std::uint32_t{b[13]} << 16 |
                    std::uint32_t{b[14]} << 8 | b[15]);  // NAT64 of an IPv4 address
  }
  return true;
}

// Whether `host` is an IP literal; `isPublic` says whether it is a public one.
bool literalAddress(const std::string& host, bool& isPublic) {
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    isPublic = publicV4(ntohl(v4.s_addr));
    return true;
  }
  std::array<std::uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, host.c_str(), v6.data()) == 1) {
    isPublic = publicV6(v6);
    return true;
  }
  return false;
}

}  // namespace

platform::Status validateWebhookURL(std::string_view url) {
  const std::string host = httpsHost(platform::trimSpace(url));
  bool isPublic = false;
  if (host.empty() || isLocalhostName(host) || (literalAddress(host, isPublic) && !isPublic)) {
    return platform::Fail(platform::Error(std::string(kBadWebhookMessage)));
  }
  return {};
}

bool isPublicAddress(std::string_view ip) {
  bool isPublic = false;
  return literalAddress(std::string(ip), isPublic) && isPublic;
}

}  // namespace halvo::integrations
