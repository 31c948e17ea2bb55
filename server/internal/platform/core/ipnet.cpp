/*
 * Reads IP addresses and ranges into one 16-byte form, with IPv4 stored as mapped IPv6, so that a
 * single prefix comparison serves both families. Parsing a list adds 96 to an IPv4 prefix length
 * to match that form, and lookups compare the leading bits of each entry. Client addresses use the
 * same bytes, reduced to the part that identifies a client and labelled with a kind that says how
 * much was kept.
 */
#include "platform/core/ipnet.h"

#include <arpa/inet.h>

#include <cstring>
#include <optional>
#include <string>

#include "platform/core/text.h"

namespace halvo::platform {
namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The address as 16 bytes (IPv4 as mapped IPv6) and whether it was written as IPv4 (dotted
// decimal); nothing for a text that is not an address. `zone` allows an IPv6 zone ("%eth0"),
// which is ignored.
std::optional<std::pair<std::array<std::uint8_t, 16>, bool>> parseAddress(std::string_view text,
                                                                          bool zone) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  std::array<std::uint8_t, 16> out{};
  // A colon decides the family. Text without one goes to the IPv4 parser, which fills the four
  // bytes after the mapped prefix; the flag then tells the caller how prefix lengths are to be
  // counted.
  if (s.find(':') == std::string::npos) {
    std::memcpy(out.data(), kMappedPrefix, sizeof kMappedPrefix);
    if (inet_pton(AF_INET, s.c_str(), out.data() + 12) != 1) return std::nullopt;
    return std::pair{out, true};
  }
  if (auto pct = s.find('%'); pct != std::string::npos) {
    // A bare "%" with nothing after it is refused even where zones are allowed.
    if (!zone || pct + 1 == s.size()) return std::nullopt;
    s.resize(pct);
  }
  if (inet_pton(AF_INET6, s.c_str(), out.data()) != 1) return std::nullopt;
  return std::pair{out, false};
}

// Needs bits between 0 and 128. Whole bytes are compared first, then the remaining high bits of
// the next one; at 128 the early return keeps the code from reading a[16].
bool samePrefix(const std::array<std::uint8_t, 16>& a, const std::array<std::uint8_t, 16>& b,
                int bits) {
  const int whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), static_cast<std::size_t>(whole)) != 0) return false;
  if (bits % 8 == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - bits % 8));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

std::optional<std::array<std::uint8_t, 16>> parseIP(std::string_view text) {
  auto address = parseAddress(text, true);
  if (!address) return std::nullopt;
  return address->first;
}

bool isIPv4Mapped(const std::array<std::uint8_t, 16>& bytes) {
  return std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

std::string formatIP(const std::array<std::uint8_t, 16>& b) {
  if (isIPv4Mapped(b)) {
    char buf[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, b.data() + 12, buf, sizeof buf) == nullptr) return {};
    return buf;
  }
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = (unsigned{b[2 * i]} << 8) | b[2 * i + 1];
  int zeroStart = -1;
  int zeroLen = 1;  // a lone zero group stays written
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    // Strictly longer, so of two equal runs the first is kept. Starting zeroLen at 1 means a run
    // needs at least two groups.
    if (j - i > zeroLen) {
      zeroStart = i;
      zeroLen = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == zeroStart) {
      out += "::";
      // The loop adds the last step. For 2001:db8::1 the run starts at 2 with length 5, so i
      // becomes 6 and the next group read is 7.
      i += zeroLen - 1;
      continue;
    }
    // After "::" the separator is already there, so none is added.
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned nibble = (words[i] >> shift) & 0xF;
      // Skips leading zeros, but the last digit is written even when it is 0, so a zero group
      // still prints "0".
      if (nibble == 0 && !started && shift != 0) continue;
      started = true;
      out.push_back(kHex[nibble]);
    }
  }
  return out;
}

// Dereferenced without a check because the list is a constant that parse accepts.
IPNetworks IPNetworks::loopback() { return *parse("127.0.0.0/8, ::1"); }

Result<IPNetworks> IPNetworks::parse(std::string_view list) {
  IPNetworks out;
  // Only the whole list may be "none"; beside other entries the word is read as an address and
  // refused.
  if (trimSpace(list) == "none") return out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry = trimSpace(list.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    const auto refuse = [&] { return Fail(quote(entry) + " is not an IP address or CIDR range"); };
    const std::size_t slash = entry.find('/');
    // Without a slash, substr takes the entire entry, and bits stays 128, which matches that one
    // address. Zones are off, since a range has no use for them.
    auto address = parseAddress(entry.substr(0, slash), false);
    if (!address) return refuse();
    const auto& [bytes, dotted] = *address;
    int bits = 128;
    if (slash != std::string_view::npos) {
      const std::string_view length = entry.substr(slash + 1);
      auto n = parseInt64(length);
      const int most = dotted ? 32 : 128;
      // Testing the first character for a digit refuses signs such as "/+8" and "/-1". That also
      // gives the lower bound, as only the upper one is compared.
      if (length.empty() || length.size() > 3 || !isDigit(static_cast<char32_t>(length[0])) || !n ||
          *n > most)
        return refuse();
      // An IPv4 prefix counts within the mapped form's last 32 bits.
      bits = static_cast<int>(*n) + (dotted ? 96 : 0);
      // Over 128 bits, ::ffff:10.0.0.0/8 is ::/8: every IPv4 client and more, surely not what
      // was meant, and a trusted range hands whoever is in it the naming of clients.
      if (!dotted && bits < 96 && isIPv4Mapped(bytes)) {
        return Fail(quote(entry) +
                    " is an IPv4-mapped range shorter than /96; write an IPv4 range in IPv4 form");
      }
    }
    out.networks_.push_back(Network{bytes, bits});
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool IPNetworks::contains(std::string_view ip) const {
  auto address = parseIP(ip);
  return address && contains(*address);
}

bool IPNetworks::contains(const std::array<std::uint8_t, 16>& address) const {
  for (const Network& n : networks_) {
    if (samePrefix(address, n.bytes, n.bits)) return true;
  }
  return false;
}

// NAT64's well-known prefix, 64:ff9b::/96: the last four bytes are the IPv4 client's.
constexpr std::uint8_t kNat64Prefix[12] = {0x00, 0x64, 0xff, 0x9b};

ClientAddress ClientAddress::of(std::string_view ip) {
  const auto bytes = parseIP(ip);
  return bytes ? of(*bytes) : ClientAddress();
}

ClientAddress ClientAddress::of(const std::array<std::uint8_t, 16>& ip) {
  ClientAddress a;
  a.bytes_ = ip;
  if (std::memcmp(a.bytes_.data(), kNat64Prefix, sizeof kNat64Prefix) == 0) {
    // As the IPv4-mapped form of the address it carries.
    std::memset(a.bytes_.data(), 0, 10);
    a.bytes_[10] = a.bytes_[11] = 0xff;
  }
  if (isIPv4Mapped(a.bytes_)) {
    // A link-local address has 0xfe and then the top bits 10, so the mask 0xc0 takes in fe80 to
    // febf. It keeps all its bytes, unlike other IPv6 addresses, whose lower half is cleared to
    // make every address of one /64 compare equal.
    a.kind_ = Kind::kIPv4;
  } else if (a.bytes_[0] == 0xfe && (a.bytes_[1] & 0xc0) == 0x80) {
    a.kind_ = Kind::kLinkLocal;
  } else {
    a.kind_ = Kind::kIPv6Net;
    std::memset(a.bytes_.data() + 8, 0, 8);
  }
  return a;
}

std::string ClientAddress::text() const {
  switch (kind_) {
    case Kind::kIPv4:
    case Kind::kLinkLocal:
      return formatIP(bytes_);
    case Kind::kIPv6Net:
    case Kind::kLinkLocalSlash64:
      return formatIP(bytes_) + "/64";
    case Kind::kIPv4Slash24:
      return formatIP(bytes_) + "/24";
    case Kind::kIPv6Slash48:
      return formatIP(bytes_) + "/48";
    case Kind::kUnknown:
      break;
  }
  return "unknown";
}

std::optional<ClientAddress> ClientAddress::network() const {
  ClientAddress n = *this;
  switch (kind_) {
    case Kind::kIPv4:
      n.kind_ = Kind::kIPv4Slash24;
      n.bytes_[15] = 0;
      return n;
    case Kind::kIPv6Net:
      n.kind_ = Kind::kIPv6Slash48;
      // Six bytes are the 48 bits that stay: 2001:db8:1:2::/64 becomes 2001:db8:1::/48.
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

}  // namespace halvo::platform
