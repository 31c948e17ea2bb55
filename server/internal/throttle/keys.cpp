#include "throttle/keys.h"

#include <initializer_list>

#include "platform/core/crypto.h"
#include "platform/core/ipnet.h"
#include "platform/core/text.h"

namespace halvo::throttle {
namespace {

// The first 16 bytes of SHA-256 over a tag naming the kind of key, then the bytes: keys of
// different kinds never meet.
Key keyOf(const std::string& sum) {
  Key k;
  std::memcpy(k.bytes.data(), sum.data(), k.bytes.size());
  return k;
}

// Fixed-size texts (64 bytes at most in all) in one piece: gathered on the stack, then the
// thread's own digest context, no setting up of a new one.
Key digest(std::string_view tag, std::initializer_list<std::string_view> parts) {
  char whole[64];
  std::size_t n = tag.copy(whole, sizeof whole);
  for (const std::string_view part : parts) n += part.copy(whole + n, sizeof whole - n);
  return keyOf(platform::sha256(std::string_view(whole, n)));
}

std::string_view view(const std::array<std::uint8_t, 16>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

// NAT64's well-known prefix, 64:ff9b::/96: the last four bytes are the IPv4 client's.
constexpr std::uint8_t kNat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b};

Address Address::of(std::string_view ip) {
  Address a;
  const auto bytes = platform::parseIP(ip);
  if (!bytes) return a;
  a.bytes_ = *bytes;
  if (std::memcmp(a.bytes_.data(), kNat64Prefix, sizeof kNat64Prefix) == 0) {
    // As the IPv4-mapped form of the address it carries.
    std::memset(a.bytes_.data(), 0, 10);
    a.bytes_[10] = a.bytes_[11] = 0xff;
  }
  if (platform::isIPv4Mapped(a.bytes_)) {
    a.kind_ = Kind::kIPv4;
  } else if (a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80) {
    a.kind_ = Kind::kLinkLocal;
  } else {
    a.kind_ = Kind::kIPv6Net;
    std::memset(a.bytes_.data() + 8, 0, 8);
  }
  return a;
}

std::string Address::text() const {
  switch (kind_) {
    case Kind::kIPv4:
    case Kind::kLinkLocal:
      return platform::formatIP(bytes_);
    case Kind::kIPv6Net:
    case Kind::kLinkLocalSlash64:
      return platform::formatIP(bytes_) + "/64";
    case Kind::kIPv4Slash24:
      return platform::formatIP(bytes_) + "/24";
    case Kind::kIPv6Slash48:
      return platform::formatIP(bytes_) + "/48";
    case Kind::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<Address> Address::network() const {
  Address n = *this;
  switch (kind_) {
    case Kind::kIPv4:
      n.kind_ = Kind::kIPv4Slash24;
      n.bytes_[15] = 0;
      return n;
    case Kind::kIPv6Net:
      n.kind_ = Kind::kIPv6Slash48;
      std::memset(n.bytes_.data() + 6, 0, 10);
      return n;
    case Kind::kLinkLocal:
      n.kind_ = Kind::kLinkLocalSlash64;
      std::memset(n.bytes_.data() + 8, 0, 8);
      return n;
    default:
      return std::nullopt;
  }
}

Key Address::key() const {
  const char kind = static_cast<char>(kind_);
  return digest(std::string_view("address\0", 8), {std::string_view(&kind, 1), view(bytes_)});
}

Client Client::of(std::string_view ip) {
  Client c;
  c.address_ = Address::of(ip);
  c.key_ = c.address_.key();
  return c;
}

const std::optional<Key>& Client::network() const {
  if (!network_) {
    const auto net = address_.network();
    network_.emplace(net ? std::optional<Key>(net->key()) : std::nullopt);
  }
  return *network_;
}

Key nameKey(std::string_view userName) {
  constexpr std::string_view kTag("name\0", 5);
  const std::string_view name = platform::trimSpace(userName);
  // Lower-cased as Emby compares names. The common all-ASCII name is folded a piece at a time
  // straight into the thread's own digest context (each finish leaves it fresh), without a
  // copy: a guesser's 8,000-byte names would otherwise cost more in case mapping than in the
  // digest. Both loops run without early exits, so the compiler takes many bytes at a time.
  unsigned char high = 0;
  for (const char c : name) high |= static_cast<unsigned char>(c);
  thread_local platform::Sha256 h;
  if (high >= 0x80) {
    const std::string lower = platform::toLower(name);
    h.update(kTag);
    h.update(lower);
    return keyOf(h.finish());
  }
  h.update(kTag);
  char piece[1024];
  for (std::size_t at = 0; at < name.size(); at += sizeof piece) {
    const std::string_view part = name.substr(at, sizeof piece);
    for (std::size_t i = 0; i < part.size(); ++i) {
      const auto u = static_cast<unsigned char>(part[i]);
      piece[i] = static_cast<char>(static_cast<unsigned char>(u - 'A') < 26 ? u + ('a' - 'A') : u);
    }
    h.update(std::string_view(piece, part.size()));
  }
  return keyOf(h.finish());
}

Key deviceKey(std::string_view deviceId) {
  thread_local platform::Sha256 h;
  h.update(std::string_view("device\0", 7));
  h.update(deviceId);
  return keyOf(h.finish());
}

Key pairKey(const Key& name, const Key& device) {
  return digest(std::string_view("pair\0", 5), {view(name.bytes), view(device.bytes)});
}

}  // namespace halvo::throttle
