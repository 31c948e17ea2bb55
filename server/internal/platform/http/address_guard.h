// Where a call to an address someone else handed us may connect.
//
// A provider's download link, a redirect it answers with, or a webhook address typed into the
// console can name any host, and a host name can resolve to anything. Fetched unguarded, such a
// link reaches the gateway's own network: the database, Redis, the Emby server, a cloud
// metadata service. A call carrying an AddressGuard checks every address it is about to connect
// to, after name resolution and on every redirect hop, and refuses loopback, link-local,
// private, shared (carrier-grade NAT), unspecified, multicast and reserved addresses (also
// those wrapped in IPv6: mapped, compatible, NAT64 and 6to4 forms). The check is made on the
// very address the socket connects to, so a name that resolves differently the second time
// gains nothing.
//
// The configured services the gateway talks to anyway (an OpenSubtitles stand-in on the same
// host, say) stay reachable: their origins are allowed whatever they resolve to.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

struct sockaddr;

namespace halvo::platform::http {

// A guarded call would have connected to an address the guard refuses. Nothing was sent there.
// Found anywhere in the chain: err.is(ErrAddressRefused).
inline const Error ErrAddressRefused = Error::sentinel("http: address not allowed");

class AddressGuard {
 public:
  // Allows every address of the origin (scheme, host and port) of an http or https URL, such as
  // a configured service's base address. A URL that does not parse allows nothing.
  AddressGuard& allowOrigin(std::string_view url);

  // Whether calls to this origin ("scheme://host:port", host lower case, as the client forms
  // it) skip the address check.
  bool allowsOrigin(std::string_view origin) const;

 private:
  std::vector<std::string> origins_;
};

// Why an address may not be reached from a guarded call ("loopback", "private", ...), or empty
// when it is a public unicast address. Takes an IPv4 or IPv6 socket address; any other family
// is refused ("unsupported").
std::string_view refusedAddressKind(const sockaddr* address);

// The same for an address in text form ("10.0.0.1", "::1"); "invalid" when it does not parse.
std::string_view refusedAddressKind(std::string_view ip);

// "scheme://host:port" of an http or https URL (scheme and host lower-cased, the scheme's
// default port filled in), as the client keys its connections; empty when the URL is not one.
std::string originOf(std::string_view url);

}  // namespace halvo::platform::http
