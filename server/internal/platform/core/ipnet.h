// Sets of IP networks: addresses and CIDR ranges as an operator lists them ("127.0.0.1,
// 10.0.0.0/8, fd00::/8"), and whether an address falls in one of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace halvo::platform {

class IPNetworks {
 public:
  // No network at all: contains nothing.
  IPNetworks() = default;

  // 127.0.0.0/8 and ::1: this host.
  static IPNetworks loopback();

  // A comma-separated list; each entry, trimmed of white space, is an IPv4 or IPv6 address or
  // a CIDR range (address "/" prefix length, host bits ignored). An IPv4-mapped IPv6 entry
  // stands for its IPv4 address; its prefix counts over the whole IPv6 form, so it must be /96
  // or more (::ffff:10.0.0.0/104 is 10.0.0.0/8), and a shorter one, which would take in every
  // IPv4 address and more, fails: "\"::ffff:10.0.0.0/8\" is an IPv4-mapped range shorter than
  // /96; write it as 10.0.0.0/8". The single word "none" is the empty set. An empty entry, a
  // zone, or anything else fails with the entry quoted: "\"10.0.0.300\" is not an IP address
  // or CIDR range".
  static Result<IPNetworks> parse(std::string_view list);

  // Whether the address (text: IPv4 dotted decimal or IPv6, a zone ignored, an IPv4-mapped
  // IPv6 address taken as its IPv4 address) lies in one of the networks. False for a text that
  // is not an address.
  bool contains(std::string_view ip) const;
  // The same for an address already in bytes (IPv4 in its IPv4-mapped form), as a socket gives
  // it: no text is made or read.
  bool contains(const std::array<std::uint8_t, 16>& address) const;

  bool empty() const { return networks_.empty(); }

 private:
  struct Network {
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the last four, as mapped IPv6
    int bits = 0;                          // prefix length over all 128 bits
  };
  std::vector<Network> networks_;
};

// An IP address (IPv4 dotted decimal or IPv6, a zone ignored) as 16 bytes, IPv4 in its
// IPv4-mapped IPv6 form; nothing for a text that is not an address.
std::optional<std::array<std::uint8_t, 16>> parseIP(std::string_view text);
// Whether the 16 bytes are an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
bool isIPv4Mapped(const std::array<std::uint8_t, 16>& bytes);
// The 16 bytes as text: an IPv4-mapped address in dotted decimal; any other in RFC 5952 form
// (lower-case hex groups without leading zeros, the first longest run of two or more zero
// groups written "::", and never the dotted tail the C library prints for addresses under
// ::/96: ::102:304, not ::1.2.3.4).
std::string formatIP(const std::array<std::uint8_t, 16>& bytes);

// A client as the gateway counts clients (the HTTP engine's connection table, the credential
// throttles), so that one that can pick among many addresses is still one: an IPv4 address alone,
// an IPv6 address by its /64 (the one network a household or a host is given: it holds 2^64
// addresses, and a zone such as "%eth0" names no other client). Or the network such addresses
// belong to (network()), whose share of a table is bounded: an IPv4 /24, an IPv6 /48 (what one
// home connection, hosting customer or tunnel is given).
//
// Two IPv6 forms name no /64 of their own. A NAT64 address (64:ff9b::/96) carries the IPv4
// client it was translated from: behind a NAT64 gateway every IPv4 client shares one /64, so it
// counts as that IPv4 address (and its /24). A link-local address (fe80::/10) is every host of
// one link, whatever its zone: it counts as itself, its network being fe80::/64, so that the
// hosts of a link are the network whose share is bounded.
class ClientAddress {
 public:
  // New kinds go last: keys made of an address digest its kind's number.
  enum class Kind : std::uint8_t {
    kUnknown,
    kIPv4,
    kIPv6Net,
    kIPv4Slash24,
    kIPv6Slash48,
    kLinkLocal,
    kLinkLocalSlash64,
  };

  // Unknown: no address (any text that is not one names one client, "unknown", of its own).
  ClientAddress() = default;
  // As kind() and bytes() gave them.
  ClientAddress(Kind kind, const std::array<std::uint8_t, 16>& bytes)
      : bytes_(bytes), kind_(kind) {}
  // From the client's address text: IPv4 or IPv6, a zone ignored.
  static ClientAddress of(std::string_view ip);
  // From its 16 bytes as a socket gives them, an IPv4 address in its IPv4-mapped form.
  static ClientAddress of(const std::array<std::uint8_t, 16>& ip);

  // "203.0.113.5", "2001:db8:1:2::/64", "fe80::1", "203.0.113.0/24", "2001:db8:1::/48",
  // "fe80::/64", or "unknown".
  std::string text() const;
  // Whether it was an address: "unknown" names no client of its own.
  bool known() const { return kind_ != Kind::kUnknown; }
  // The network of a client address (an IPv4 /24, an IPv6 /48, a link-local address's
  // fe80::/64); nothing for "unknown" and for a network.
  std::optional<ClientAddress> network() const;

  Kind kind() const { return kind_; }
  // IPv4 as IPv4-mapped; an IPv6 /64 with a zero host half; a link-local address whole; a
  // network with its host bits zero.
  const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  bool operator==(const ClientAddress&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
  Kind kind_ = Kind::kUnknown;
};

}  // namespace halvo::platform
