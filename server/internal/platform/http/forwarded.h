// Who a request comes from when a trusted reverse proxy stands in front: the one rule the
// gateway's log lines, sign-in audit and credential throttles and the engine's connection table
// all count clients by.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/core/ipnet.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

// An address as a proxy writes it in X-Forwarded-For or X-Real-IP: bare, or with the client's
// port ("203.0.113.5:41234", "[2001:db8::1]:443"), which some proxies add; a zone is ignored.
// Nothing for an entry that is not an address, or whose port is not one (beyond 65535, not
// digits).
std::optional<std::array<std::uint8_t, 16>> forwardedAddress(std::string_view entry);

// The client a request from the trusted proxy `peer` names: X-Forwarded-For (every header line,
// in order, as one comma-separated list) walked from the right, past the addresses that are
// themselves in `trusted`: the first other entry, or, should that not be an address, the last
// trusted hop before it (a proxy appends the address it was handed by, so only the entries the
// trusted chain wrote are believed). A chain of trusted hops only gives its leftmost entry.
// Without X-Forwarded-For, X-Real-IP when it is an address, else the peer itself.
std::array<std::uint8_t, 16> forwardedClient(const Header& header,
                                             const std::array<std::uint8_t, 16>& peer,
                                             const IPNetworks& trusted);

}  // namespace halvo::platform::http
