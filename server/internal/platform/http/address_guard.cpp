/*
 * Sorts IP addresses into the kinds a guarded call must not reach; an empty kind means the address
 * may be connected to. Both refusedAddressKind overloads reduce their input to a host-order number
 * for IPv4 or sixteen raw bytes for IPv6, then ask kind4 or kind6. kind6 passes on addresses that
 * carry an IPv4 one, so a single table decides for both. The allowed origins are a separate list
 * that these checks do not consult; combining the two is up to the caller.
 */
#include "platform/http/address_guard.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

namespace halvo::platform::http {
namespace {

// One IPv4 block: the address, its prefix length, and what it is.
struct Block4 {
  // In host byte order, with the bits past the prefix zero; otherwise kind4 could never match it.
  std::uint32_t net;
  int bits;
  std::string_view kind;
};

constexpr std::uint32_t ip4(int a, int b, int c, int d) {
  return static_cast<std::uint32_t>(a) << 24 | static_cast<std::uint32_t>(b) << 16 |
         static_cast<std::uint32_t>(c) << 8 | static_cast<std::uint32_t>(d);
}

// Every IPv4 block a guarded call may not reach.
constexpr std::array<Block4, 9> kRefused4 = {{
    {ip4(0, 0, 0, 0), 8, "unspecified"},
    {ip4(10, 0, 0, 0), 8, "private"},
    {ip4(100, 64, 0, 0), 10, "shared"},
    {ip4(127, 0, 0, 0), 8, "loopback"},
    {ip4(169, 254, 0, 0), 16, "link-local"},
    {ip4(172, 16, 0, 0), 12, "private"},
    {ip4(192, 168, 0, 0), 16, "private"},
    {ip4(224, 0, 0, 0), 4, "multicast"},
    {ip4(240, 0, 0, 0), 4, "reserved"},  // with the broadcast address
}};

std::string_view kind4(std::uint32_t a) {
  for (const auto& b : kRefused4) {
    const std::uint32_t mask = ~std::uint32_t{0} << (32 - b.bits);
    if ((a & mask) == b.net) return b.kind;
  }
  return {};
}

std::uint32_t be32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

bool zeros(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

std::string_view kind6(const std::uint8_t* a) {
  if (zeros(a, 15)) {
    if (a[15] == 0) return "unspecified";
    if (a[15] == 1) return "loopback";
  }
  // IPv4 inside IPv6: compatible (::a.b.c.d), mapped (::ffff:a.b.c.d) and NAT64
  // (64:ff9b::a.b.c.d) reach the IPv4 address they carry.
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr std::uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (zeros(a, 12) || std::memcmp(a, kMapped, 12) == 0 || std::memcmp(a, kNat64, 12) == 0) {
    return kind4(be32(a + 12));
  }
  // The IPv4 address sits in bytes 2 to 5: 2002:7f00:1:: carries 127.0.0.1.
  if (a[0] == 0x20 && a[1] == 0x02) return kind4(be32(a + 2));  // 6to4
  if (a[0] == 0xff) return "multicast";
  // The mask keeps the top two bits, so this covers fe80 to febf.
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return "link-local";
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return "private";  // site-local, deprecated
  if ((a[0] & 0xfe) == 0xfc) return "private";                  // unique local
  return {};
}

}  // namespace

AddressGuard& AddressGuard::allowOrigin(std::string_view url) {
  // An empty origin is not stored, or it would match an empty one in allowsOrigin.
  if (std::string origin = originOf(url); !origin.empty()) origins_.push_back(std::move(origin));
  return *this;
}

bool AddressGuard::allowsOrigin(std::string_view origin) const {
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

std::string_view refusedAddressKind(const sockaddr* address) {
  if (address == nullptr) return "unsupported";
  if (address->sa_family == AF_INET) {
    sockaddr_in in{};
    // Copied out to avoid alignment and aliasing trouble; the caller's buffer must hold the
    // family's full structure.
    std::memcpy(&in, address, sizeof in);
    return kind4(ntohl(in.sin_addr.s_addr));
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in{};
    std::memcpy(&in, address, sizeof in);
    return kind6(in.sin6_addr.s6_addr);
  }
  return "unsupported";
}

std::string_view refusedAddressKind(std::string_view ip) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return kind4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return kind6(v6.s6_addr);
  return "invalid";
}

}  // namespace halvo::platform::http
