// URLs handed to televisions so that they fetch media from Emby directly. They carry the
// viewer's Emby token as "api_key", so the token is only ever attached to URLs that point at
// Emby itself.
#include <fmt/format.h>

#include <optional>

#include "emby/client.h"
#include "platform/core/text.h"

namespace halvo::emby {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A URL split the way Go's url.Parse reads it, for the few things DeliveryURL needs.
struct URLParts {
  std::string scheme;  // lower case; empty for a relative reference
  bool hasAuthority = false;
  std::string authority;
  std::string path;
  bool hasQuery = false;
  std::string query;
  bool hasFragment = false;
  std::string fragment;
};

bool validEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() + 0 && i + 2 > s.size() - 1 + 1) return false;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The bytes a path may hold as written; anything else is escaped when the URL is written out.
bool pathByteOK(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-_.~!$&'()*+,;=:@[]%/").find(c) != std::string_view::npos;
}
bool pathByteKept(unsigned char c) {
  return isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) ||
         std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The path as Go's URL.String writes it: unchanged when every byte may appear as written,
// else decoded and escaped again.
std::string writePath(const std::string& path) {
  bool plain = true;
  for (char c : path) plain = plain && pathByteOK(c);
  if (plain) return path;
  auto decoded = platform::http::pathUnescape(path);
  std::string_view src = decoded ? std::string_view(*decoded) : std::string_view(path);
  std::string out;
  for (unsigned char c : src) {
    if (pathByteKept(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.append(fmt::format("%{:02X}", c));
    }
  }
  return out;
}

// nullopt when Go's parser refuses the text: a control character, a bad escape in the path, a
// scheme-looking prefix that starts with ":", or a port that is not a number.
std::optional<URLParts> splitURL(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  }
  URLParts u;
  if (auto hash = s.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(s.substr(hash + 1));
    s = s.substr(0, hash);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", up to the first ":".
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlpha(c)) continue;
    if ((isDigit(c) || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return std::nullopt;  // missing protocol scheme
      u.scheme = platform::toLower(s.substr(0, i));
      s = s.substr(i + 1);
    }
    break;
  }
  if (auto q = s.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.query = std::string(s.substr(q + 1));
    s = s.substr(0, q);
  }
  if ((!u.scheme.empty() || s.starts_with("//")) && s.starts_with("//")) {
    s.remove_prefix(2);
    auto slash = s.find('/');
    u.hasAuthority = true;
    u.authority = std::string(s.substr(0, slash));
    s = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
    std::string_view hostPort = u.authority;
    if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
    auto colon = hostPort.rfind(':');
    auto bracket = hostPort.rfind(']');
    if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
      for (char c : hostPort.substr(colon + 1)) {
        if (!isDigit(c)) return std::nullopt;
      }
    }
  }
  if (!validEscapes(s)) return std::nullopt;
  u.path = std::string(s);
  return u;
}

std::string writeURL(const URLParts& u) {
  std::string out;
  if (!u.scheme.empty()) out.append(u.scheme).append(":");
  if (u.hasAuthority) out.append("//").append(u.authority);
  out.append(writePath(u.path));
  if (u.hasQuery) out.append("?").append(u.query);
  if (u.hasFragment) out.append("#").append(u.fragment);
  return out;
}

// scheme://host:port in lower case with the scheme's default port made explicit; empty for a
// URL without an authority.
std::string originOf(const URLParts& u) {
  if (!u.hasAuthority) return {};
  std::string_view hostPort = u.authority;
  if (auto at = hostPort.rfind('@'); at != std::string_view::npos) hostPort.remove_prefix(at + 1);
  std::string host(hostPort);
  std::string port;
  auto colon = hostPort.rfind(':');
  auto bracket = hostPort.rfind(']');
  if (colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket)) {
    host = std::string(hostPort.substr(0, colon));
    port = std::string(hostPort.substr(colon + 1));
  }
  if (port.empty()) port = u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
  return u.scheme + "://" + platform::toLower(host) + ":" + port;
}

std::string originOf(std::string_view url) {
  auto u = splitURL(url);
  return u ? originOf(*u) : std::string();
}

}  // namespace

std::string Client::StreamURL(const Credentials& cred, std::string_view id) const {
  Values query;
  query.set("DeviceId", cred.DeviceID);
  query.set("api_key", cred.Token);
  query.set("static", "true");
  return fmt::format("{}/Videos/{}/stream?{}", publicURL_, platform::http::pathEscape(id),
                     query.encode());
}

std::string Client::DeliveryURL(const Credentials& cred, std::string_view delivery) const {
  std::string_view s = platform::trimSpace(delivery);
  if (s.empty()) return {};

  std::string text;
  auto parsed = splitURL(s);
  if (!parsed || parsed->scheme.empty()) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    text = publicURL_ + "/" + std::string(s);
  } else {
    text = writeURL(*parsed);
  }

  auto u = splitURL(text);
  if (!u) return text;
  // The viewer's token goes only to Emby itself: a relative URL or one on the server's own
  // base or public origin. A URL that Emby hands out for another host keeps no token. Nor does
  // one whose host a reader may see differently: a backslash (which browsers and many clients
  // read as "/", so "http://evil\@emby/" goes to "evil"), or user information before the host.
  std::string origin = originOf(*u);
  if (!origin.empty() && origin != originOf(baseURL_) && origin != originOf(publicURL_)) {
    return writeURL(*u);
  }
  if (s.find('\\') != std::string_view::npos ||
      (u->hasAuthority && u->authority.find('@') != std::string::npos)) {
    return writeURL(*u);
  }
  Values query = platform::http::parseQuery(u->query);
  if (query.get("api_key").empty()) {
    query.set("api_key", cred.Token);
    u->query = query.encode();
    u->hasQuery = !u->query.empty();
  }
  return writeURL(*u);
}

std::string Client::SubtitleURL(const Credentials& cred, std::string_view id,
                                std::string_view mediaSourceID, int index,
                                std::string_view extension) const {
  std::string_view source = mediaSourceID.empty() ? id : mediaSourceID;
  std::string_view ext = platform::trimSpace(extension).empty() ? "vtt" : extension;
  return DeliveryURL(cred,
                     fmt::format("/Videos/{}/{}/Subtitles/{}/Stream.{}", platform::http::pathEscape(id),
                                 platform::http::pathEscape(source), index, platform::http::pathEscape(ext)));
}

}  // namespace halvo::emby
