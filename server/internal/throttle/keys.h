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

#include "platform/core/ipnet.h"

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

// A client address as the throttles count it: the gateway's one rule of who a client is
// (platform::ClientAddress: an IPv4 address, an IPv6 /64, a NAT64 address as the IPv4 client it
// carries, a link-local address whole; and their networks), which the HTTP engine's connection
// table counts by too.
class Address : public platform::ClientAddress {
 public:
  Address() = default;
  Address(const platform::ClientAddress& a) : ClientAddress(a) {}  // NOLINT: the same thing
  // From the client's address text (Gateway::clientIP): IPv4 or IPv6, a zone ignored; any
  // other text ("unknown") is one address of its own.
  static Address of(std::string_view ip) { return ClientAddress::of(ip); }
  std::optional<Address> network() const {
    const auto n = ClientAddress::network();
    return n ? std::optional<Address>(*n) : std::nullopt;
  }
  // Its key in the throttles' tables.
  Key key() const;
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
