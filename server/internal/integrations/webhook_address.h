// Which webhook addresses the gateway may post to. A webhook address is typed by an operator and
// then fetched by the gateway from inside the household network, so an address that leads back
// into that network (the gateway itself, the router, the database, a cloud metadata service)
// would let the console reach what it should not. Only public https addresses pass: the typed
// address is checked here, and where its name leads is checked by the HTTP client's
// AddressGuard on the very address each post connects to.
//
// No error text of this file holds the address: it is a credential (a webhook's token sits in
// its path).
#pragma once

#include <functional>
#include <string_view>

#include "platform/core/error.h"

namespace halvo::integrations {

// The answer the console gets for an address that is not an absolute https URL with a host,
// or whose host is plainly not public (a literal loopback, private, link-local or otherwise
// non-public IP address, or "localhost").
inline constexpr std::string_view kBadWebhookMessage =
    "a webhook address must be a full https:// URL";

// The check of a typed address, without any lookup: an absolute URL (the scheme compared
// without case) with scheme https and a non-empty host that is neither "localhost" (or a name
// under it) nor a literal IP address outside the public ranges. Fails with kBadWebhookMessage.
platform::Status validateWebhookURL(std::string_view url);

// Whether an IP address text (IPv4 dotted or IPv6, without brackets) lies in a public range:
// false for loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10),
// link-local (169.254/16, fe80::/10), unspecified, multicast, broadcast, documentation and
// other reserved ranges, and for an IPv4-mapped IPv6 address of any of those; false for a
// text that is not an address.
bool isPublicAddress(std::string_view ip);

// What a post refused at connect time fails with: the host name led to an address that is not
// public (the HTTP client's AddressGuard checks every address it connects to, after the lookup).
inline constexpr std::string_view kNotPublicWebhookMessage =
    "the webhook address does not lead to a public host";

// Decides, right before a post, whether the dispatcher may send to an address; an error stops
// the attempt (its text is recorded, so it never holds the address). Production uses
// validateWebhookURL.
using AddressCheck = std::function<platform::Status(std::string_view url)>;

}  // namespace halvo::integrations
