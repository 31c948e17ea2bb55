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

Key Address::key() const {
  const char k = static_cast<char>(kind());
  return digest(std::string_view("address\0", 8), {std::string_view(&k, 1), view(bytes())});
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
