#include "throttle/keys.h"

#include <arpa/inet.h>

#include "platform/core/crypto.h"
#include "platform/core/ipnet.h"
#include "platform/core/text.h"

namespace halvo::throttle {
namespace {

// The first 16 bytes of SHA-256 over a tag naming the kind of key, then the bytes: keys of
// different kinds never meet.
Key digest(std::string_view tag, std::string_view data) {
  platform::Sha256 h;
  h.update(tag);
  h.update(data);
  const std::string sum = h.finish();
  Key k;
  std::memcpy(k.bytes.data(), sum.data(), k.bytes.size());
  return k;
}

std::string_view view(const std::array<std::uint8_t, 16>& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

Address Address::of(std::string_view ip) {
  Address a;
  const auto bytes = platform::parseIP(ip);
  if (!bytes) return a;
  a.bytes_ = *bytes;
  if (platform::isIPv4Mapped(a.bytes_)) {
    a.kind_ = Kind::kIPv4;
  } else {
    a.kind_ = Kind::kIPv6Net;
    std::memset(a.bytes_.data() + 8, 0, 8);
  }
  return a;
}

std::string Address::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (kind_) {
    case Kind::kIPv4:
      if (inet_ntop(AF_INET, bytes_.data() + 12, buf, sizeof buf) == nullptr) return "unknown";
      return buf;
    case Kind::kIPv6Net:
      if (inet_ntop(AF_INET6, bytes_.data(), buf, sizeof buf) == nullptr) return "unknown";
      return std::string(buf) + "/64";
    case Kind::kUnknown:
      break;
  }
  return "unknown";
}

Key Address::key() const {
  std::string data(1, static_cast<char>(kind_));
  data.append(view(bytes_));
  return digest(std::string_view("address\0", 8), data);
}

Key nameKey(std::string_view userName) {
  return digest(std::string_view("name\0", 5), platform::toLower(platform::trimSpace(userName)));
}

Key pairKey(const Key& name, const Key& address) {
  std::string data(view(name.bytes));
  data.append(view(address.bytes));
  return digest(std::string_view("pair\0", 5), data);
}

}  // namespace halvo::throttle
