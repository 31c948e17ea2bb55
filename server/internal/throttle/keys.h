// What the throttles count by: fixed-size keys, so that what they hold is bounded in bytes by
// the number of keys, whatever the user names and addresses that make them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::throttle {

// A 128-bit digest (SHA-256, cut) of what is counted: a client cannot choose keys that collide,
// in the throttle's table or at all.
struct Key {
  std::array<std::uint8_t, 16> bytes{};
  // Two words compared in place: every lookup of the throttles' tables compares keys, and the
  // array's own comparison is a call to memcmp.
  bool operator==(const Key& o) const noexcept {
    std::uint64_t a[2];
    std::uint64_t b[2];
    std::memcpy(a, bytes.data(), sizeof a);
    std::memcpy(b, o.bytes.data(), sizeof b);
    return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
  }
};

struct KeyHash {
  std::size_t operator()(const Key& k) const noexcept {
    std::size_t h;
    std::memcpy(&h, k.bytes.data(), sizeof h);
    return h;
  }
};

// A client address as the throttles count it: an IPv4 address alone, an IPv6 address by its
// /64 (the one network a household or a host is given: it holds 2^64 addresses, and a zone
// such as "%eth0" names no other client). Or the network such addresses belong to (network()),
// whose share of a table is bounded: an IPv4 /24, an IPv6 /48 (what one hosting customer or
// one tunnel is given).
//
// Two IPv6 forms name no /64 of their own. A NAT64 address (64:ff9b::/96) carries the IPv4
// client it was translated from: behind a NAT64 gateway every IPv4 client shares one /64, so it
// counts as that IPv4 address (and its /24). A link-local address (fe80::/10) is every host of
// one link, whatever its zone: it counts as itself, its network being fe80::/64, so that the
// hosts of a link are the network whose share is bounded.
class Address {
 public:
  // From the client's address text (Gateway::clientIP): IPv4 or IPv6, a zone ignored; any
  // other text ("unknown") is one address of its own.
  static Address of(std::string_view ip);

  // "203.0.113.5", "2001:db8:1:2::/64", "fe80::1", "203.0.113.0/24", "2001:db8:1::/48",
  // "fe80::/64", or "unknown".
  std::string text() const;
  // Whether the text was an address: "unknown" names no client of its own, so no user name
  // knows it.
  bool known() const { return kind_ != Kind::kUnknown; }
  // The network of a client address (an IPv4 /24, an IPv6 /48, a link-local address's
  // fe80::/64); nothing for "unknown" and for a network.
  std::optional<Address> network() const;
  Key key() const;
  bool operator==(const Address&) const = default;

 private:
  // New kinds go last: a key digests its kind's number.
  enum class Kind : std::uint8_t {
    kUnknown,
    kIPv4,
    kIPv6Net,
    kIPv4Slash24,
    kIPv6Slash48,
    kLinkLocal,
    kLinkLocalSlash64,
  };
  // IPv4 as IPv4-mapped; an IPv6 /64 with a zero host half; a link-local address whole; a
  // network with its host bits zero.
  std::array<std::uint8_t, 16> bytes_{};
  Kind kind_ = Kind::kUnknown;
};

// A client address with the keys the tables take it by: its own, digested at once, and its
// network's (none for "unknown"), digested when a table first asks for it (a table asks only
// for an address it holds no key of). One attempt's, used by one thread at a time.
class Client {
 public:
  static Client of(std::string_view ip);

  const Address& address() const { return address_; }
  const Key& key() const { return key_; }
  const std::optional<Key>& network() const;

 private:
  Address address_;
  Key key_;
  mutable std::optional<std::optional<Key>> network_;  // once asked for
};

// The key of a typed user name: trimmed and lower-cased (Emby matches names without regard to
// case), then digested, so an 8,000-byte name costs what a short one does.
Key nameKey(std::string_view userName);
// The key of a device id as the television sent it (its bytes, whatever they are).
Key deviceKey(std::string_view deviceId);
// The key of a (user name, device id) pair.
Key pairKey(const Key& name, const Key& device);

}  // namespace halvo::throttle
