#include "platform/http/client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <list>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>

#include "platform/core/blocking.h"
#include "platform/core/text.h"

namespace halvo::platform::http {
namespace {

using namespace std::chrono_literals;

// Requests per call, the first included: the 10th redirect answer in a row ends the call.
constexpr int kMaxRequests = 10;
// A redirect answer's body is read up to this much so that its connection can be reused.
constexpr std::size_t kRedirectSlurp = 2048;
// Body bytes held for the reader beyond which libcurl must keep the rest itself. One read from
// the connection (ClientRequest::readBuffer, at most 512 KiB) is always taken whole.
constexpr std::size_t kHeldBodyLimit = std::size_t{1} << 20;
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kKeepAliveSeconds = 30;
constexpr const char* kUserAgent = "halvo-http-client/1.1";

// Headers that carry a credential and must stay with the origin they were written for.
constexpr std::string_view kCredentialHeaders[] = {"X-Emby-Token", "Authorization", "X-Api-Key",
                                                   "Api-Key"};

// Optional white space around a header value (spaces and tabs only, as HTTP defines it), and
// the line end.
std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Field values may hold visible characters, spaces, tabs and bytes of 0x80 and above; every
// other control character (CR and LF above all) could split the request.
bool isFieldValue(std::string_view s) {
  return std::none_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// "GET" -> "Get", as the operation of an error text.
std::string errorOp(std::string_view method) {
  std::string op = toLower(method);
  if (!op.empty() && op[0] >= 'a' && op[0] <= 'z') op[0] = static_cast<char>(op[0] - 32);
  return op;
}

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

struct Target {
  std::string url;       // what is sent (fragment dropped)
  std::string origin;    // "scheme://host:port", lower case
  std::string hostPort;  // "host:port" as written, for error texts
  std::string host;
};

Result<Target> parseTarget(std::string_view raw) {
  auto u = boost::urls::parse_uri(raw);
  if (!u) return Fail("invalid URL");
  std::string scheme = toLower(u->scheme());
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("unsupported protocol scheme {}", quote(scheme)));
  }
  std::string host(u->encoded_host());
  if (host.empty()) return Fail("http: no Host in request URL");
  std::string port(u->port());
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  boost::urls::url copy(*u);
  copy.remove_fragment();
  Target t;
  t.url = std::string(copy.buffer());
  t.origin = scheme + "://" + toLower(host) + ":" + port;
  t.hostPort = host + ":" + port;
  t.host = host;
  return t;
}

Result<Target> resolveLocation(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return Fail("failed to parse Location header");
  boost::urls::url dest;
  if (auto r = boost::urls::resolve(*b, *ref, dest); !r) {
    return Fail("failed to parse Location header");
  }
  return parseTarget(dest.buffer());
}

// "host:port" of a socket address, as a dial error names it ("[::1]:80" for IPv6).
std::string addressText(const sockaddr* a) {
  char ip[INET6_ADDRSTRLEN] = {};
  if (a->sa_family == AF_INET) {
    sockaddr_in in{};
    std::memcpy(&in, a, sizeof in);
    inet_ntop(AF_INET, &in.sin_addr, ip, sizeof ip);
    return fmt::format("{}:{}", ip, ntohs(in.sin_port));
  }
  if (a->sa_family == AF_INET6) {
    sockaddr_in6 in{};
    std::memcpy(&in, a, sizeof in);
    inet_ntop(AF_INET6, &in.sin6_addr, ip, sizeof ip);
    return fmt::format("[{}]:{}", ip, ntohs(in.sin6_port));
  }
  return "?";
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// One keep-alive connection: a transfer handle with a connection cache of its own that holds
// at most one connection, so the pool can count, match and expire connections exactly.
struct Slot {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();
  std::string origin;  // of the connection it holds while idle
  Clock::time_point idleSince;

  Slot() {
    if (multi != nullptr) curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Slot() {
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
};

}  // namespace

void ClientRequest::setRange(std::uint64_t first, std::uint64_t last) {
  headers.set("Range", fmt::format("bytes={}-{}", first, last));
}

std::string originOf(std::string_view url) {
  auto t = parseTarget(url);
  return t ? t->origin : std::string();
}

std::string redactURL(std::string_view url) {
  std::string_view rest = url;
  std::string out;
  if (auto scheme = url.find("://");
      scheme != std::string_view::npos &&
      url.substr(0, scheme).find_first_of("/?#") == std::string_view::npos) {
    out.append(url.substr(0, scheme + 3));
    rest = url.substr(scheme + 3);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      if (auto colon = userinfo.find(':'); colon != std::string_view::npos) {
        out.append(userinfo.substr(0, colon)).append(":xxxxx");
      } else {
        out.append(userinfo);
      }
      out += '@';
      rest.remove_prefix(at + 1);
    }
  }
  out.append(rest.substr(0, rest.find_first_of("?#")));
  return out;
}

// ---- the pool ----

struct Client::Impl {
  explicit Impl(ClientOptions o) : opts(std::move(o)) {
    globalInit();
    janitor = std::jthread([this](std::stop_token st) { sweep(st); });
  }

  // An idle connection to this origin (the most recently used), else a fresh slot; null when
  // libcurl cannot allocate one.
  std::shared_ptr<Slot> take(const std::string& origin) {
    {
      std::lock_guard lock(mu);
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if ((*it)->origin == origin) {
          auto s = std::move(*it);
          idle.erase(std::next(it).base());
          return s;
        }
      }
    }
    auto s = std::make_shared<Slot>();
    if (s->multi == nullptr || s->easy == nullptr) return nullptr;
    return s;
  }

  // Keeps a slot whose connection is reusable, within the idle limits; a slot over a limit is
  // closed (the oldest one when the total is over).
  void put(std::shared_ptr<Slot> s) {
    std::vector<std::shared_ptr<Slot>> dropped;  // closed outside the lock
    {
      std::lock_guard lock(mu);
      auto sameOrigin = std::count_if(idle.begin(), idle.end(),
                                      [&](const auto& o) { return o->origin == s->origin; });
      if (sameOrigin >= opts.maxIdleConnsPerHost) {
        dropped.push_back(std::move(s));
      } else {
        s->idleSince = Clock::now();
        idle.push_back(std::move(s));
        while (static_cast<int>(idle.size()) > std::max(opts.maxIdleConns, 0)) {
          dropped.push_back(std::move(idle.front()));
          idle.pop_front();
        }
      }
    }
  }

  // Closes connections idle for longer than the idle limit, as their time comes. It wakes at
  // the oldest connection's expiry, or one idle limit from now when there is none; a connection
  // put back meanwhile expires no earlier than that, so put() never has to wake it (waking it
  // on every put costs more than the calls themselves under load).
  void sweep(std::stop_token st) {
    std::unique_lock lock(mu);
    while (!st.stop_requested()) {
      std::vector<std::shared_ptr<Slot>> expired;
      auto now = Clock::now();
      while (!idle.empty() && opts.idleConnTimeout > Clock::duration::zero() &&
             idle.front()->idleSince + opts.idleConnTimeout <= now) {
        expired.push_back(std::move(idle.front()));
        idle.pop_front();
      }
      if (!expired.empty()) {
        lock.unlock();
        expired.clear();
        lock.lock();
        continue;
      }
      if (opts.idleConnTimeout <= Clock::duration::zero()) {
        cv.wait(lock, st, [] { return false; });  // no age limit: wait for the end
        continue;
      }
      auto wakeAt = idle.empty() ? now + opts.idleConnTimeout
                                 : idle.front()->idleSince + opts.idleConnTimeout;
      cv.wait_until(lock, st, wakeAt, [] { return false; });
    }
  }

  ClientOptions opts;
  std::mutex mu;
  std::condition_variable_any cv;
  std::list<std::shared_ptr<Slot>> idle;  // least recently used first
  std::jthread janitor;                   // last: stopped and joined before the rest goes
};

// ---- one call ----

struct ClientStream::Transfer {
  std::shared_ptr<Client::Impl> client;
  std::shared_ptr<Slot> slot;
  Context ctx = Context::background();
  Context::Registration wake;
  std::optional<Clock::time_point> clientDeadline;
  std::optional<Clock::time_point> ctxDeadline;
  std::optional<Clock::time_point> headerDeadline;  // while waiting for the answer's headers
  Clock::duration headerTimeout{};                  // zero: none
  std::size_t cap = 0;
  std::optional<std::size_t> readBuffer;  // ClientRequest::readBuffer
  std::string op;
  std::shared_ptr<const AddressGuard> guard;
  // The first address the guard refused on this hop, and why.
  std::string refusedAddress;
  std::string_view refusedKind;

  // The request of the current hop.
  std::string method;
  Target target;
  Header headers;
  std::string body;
  // A body read as it is sent (ClientRequest::bodySource), how long it says it is, how much of
  // it was read, and why it stopped early, if it did.
  std::shared_ptr<BodyReader> source;
  std::optional<std::uint64_t> sourceLength;
  std::uint64_t sourceRead = 0;
  bool sourceEnded = false;
  std::optional<Error> sourceErr;
  curl_slist* headerList = nullptr;
  bool active = false;  // the handle is in the multi
  bool autoGzip = false;
  char errbuf[CURL_ERROR_SIZE] = {};

  // Its answer.
  int status = 0;
  bool http10 = false;
  Header respHeaders;
  std::vector<Header::Field> rawHeaders;  // while the header block arrives
  bool headersDone = false;
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::string chunk;  // body bytes handed over by libcurl, not yet read past `off`
  std::size_t off = 0;
  bool paused = false;
  bool resuming = false;  // inside our own curl_easy_pause(CONT), which hands held bytes over
  std::size_t delivered = 0;
  std::optional<Error> readErr;

  ~Transfer() { release(); }

  std::string prefix() const { return fmt::format("{} \"{}\"", op, redactURL(target.url)); }

  static size_t onHeader(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    std::size_t len = size * n;
    if (t->headersDone) return len;  // trailers
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->rawHeaders.clear();
      t->http10 = line.starts_with("HTTP/1.0");
      t->status = 0;
      if (auto sp = line.find(' '); sp != std::string_view::npos) {
        auto code = line.substr(sp + 1, 3);
        std::from_chars(code.data(), code.data() + code.size(), t->status);
      }
    } else if (line.empty()) {
      if (t->status >= 200) {  // a 1xx answer is followed by the real one
        t->headersDone = true;
        for (auto& f : t->rawHeaders) t->respHeaders.add(std::move(f.name), std::move(f.value));
        t->rawHeaders.clear();
      }
    } else if (line.front() == ' ' || line.front() == '\t') {
      if (!t->rawHeaders.empty()) t->rawHeaders.back().value.append(" ").append(trimOWS(line));
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t->rawHeaders.push_back(Header::Field{std::string(line.substr(0, colon)),
                                            std::string(trimOWS(line.substr(colon + 1)))});
    }
    return len;
  }

  // Whether this hop's connections are checked: a guard that does not allow the target's origin.
  bool guarded() const { return guard && !guard->allowsOrigin(target.origin); }
  // The pool keeps guarded connections apart, so an unchecked one is never lent to a guarded
  // call.
  std::string poolKey() const { return guarded() ? "guarded " + target.origin : target.origin; }

  // Opens the socket of a connection libcurl is about to make, unless the guard refuses its
  // address (libcurl then tries the next address of the name, if any).
  static curl_socket_t onOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(ud);
    if (auto kind = refusedAddressKind(&a->addr); !kind.empty()) {
      if (t->refusedAddress.empty()) {
        t->refusedAddress = addressText(&a->addr);
        t->refusedKind = kind;
      }
      return CURL_SOCKET_BAD;
    }
    return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  // Takes what one read from the connection brought, then pauses the transfer until the reader
  // has taken it. libcurl hands a read over in pieces of at most 16 KiB: every piece of it is
  // kept (the reader gets the read whole, in one view), and the pause, asked for at the first
  // piece, stops libcurl before its next read. Refusing a piece instead (CURL_WRITEFUNC_PAUSE)
  // makes libcurl copy the rest of its read aside and hand it back piece by piece, copying what
  // is left again at every refusal: a 256 KiB read was copied some 16 times over.
  static size_t onBody(char* p, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const std::size_t len = size * n;
    if (t->off >= t->chunk.size()) {
      t->chunk.clear();
      t->off = 0;
    } else if (t->chunk.size() - t->off >= kHeldBodyLimit) {
      // Beyond what one read can bring: libcurl keeps the rest until the reader catches up.
      t->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    t->chunk.append(p, len);
    if (!t->paused && !t->resuming) {
      // Pausing from inside the callback is allowed; the rest of this read still comes here.
      if (curl_easy_pause(t->slot->easy, CURLPAUSE_RECV) == CURLE_OK) t->paused = true;
    }
    return len;
  }

  // Reads the next piece of a streamed body straight into libcurl's upload buffer, as the
  // connection takes more. Blocks for as long as the source does; the header time limit counts
  // anew from each piece, so that it times the server, not the source.
  static size_t onRead(char* buf, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // The server has answered without the rest: no more of it is read, and the request stays
    // cut off rather than ended as if whole.
    if (t->headersDone) return CURL_READFUNC_ABORT;
    std::span<char> room(buf, size * n);
    if (t->sourceLength) {
      const std::uint64_t left = *t->sourceLength - t->sourceRead;
      if (left < room.size()) room = room.first(static_cast<std::size_t>(left));
      if (room.empty()) {
        t->sourceEnded = true;
        return 0;
      }
    }
    auto got = t->source->read(room);
    if (t->headerTimeout > Clock::duration::zero()) {
      t->headerDeadline = Clock::now() + t->headerTimeout;
    }
    if (!got) {
      t->sourceErr = got.error();
      return CURL_READFUNC_ABORT;
    }
    t->sourceRead += *got;
    if (*got == 0) {
      if (t->sourceLength) {
        t->sourceErr = Error(fmt::format("http: ContentLength={} with Body length {}",
                                         *t->sourceLength, t->sourceRead));
        return CURL_READFUNC_ABORT;
      }
      t->sourceEnded = true;
    } else if (t->sourceLength && t->sourceRead == *t->sourceLength) {
      t->sourceEnded = true;
    }
    return *got;
  }

  // Lifts the pause; bytes libcurl kept aside arrive in onBody before it returns.
  bool resume() {
    paused = false;
    resuming = true;
    const bool ok = curl_easy_pause(slot->easy, CURLPAUSE_CONT) == CURLE_OK;
    resuming = false;
    return ok;
  }

  Status startHop() {
    CURL* e = slot->easy;
    curl_easy_reset(e);
    status = 0;
    http10 = false;
    respHeaders.clear();
    rawHeaders.clear();
    headersDone = finished = paused = false;
    result = CURLE_OK;
    chunk.clear();
    off = 0;
    errbuf[0] = '\0';
    refusedAddress.clear();

    bool sendBody =
        !body.empty() || source || method == "POST" || method == "PUT" || method == "PATCH";
    autoGzip = !headers.has("Accept-Encoding") && !headers.has("Range") && method != "HEAD";

    for (const auto& f : headers.fields()) {
      auto line = f.value.empty() ? f.name + ";" : f.name + ": " + f.value;
      headerList = curl_slist_append(headerList, line.c_str());
    }
    // libcurl's own defaults that this client does not send.
    if (!headers.has("Accept")) headerList = curl_slist_append(headerList, "Accept:");
    if (!headers.has("Content-Type")) headerList = curl_slist_append(headerList, "Content-Type:");
    headerList = curl_slist_append(headerList, "Expect:");
    if (headerList == nullptr) return Fail("http: out of memory");

    auto idleLimit = client->opts.idleConnTimeout;
    long idleSeconds =
        idleLimit > Clock::duration::zero()
            ? std::max<long>(1, std::chrono::ceil<std::chrono::seconds>(idleLimit).count())
            : 365L * 24 * 3600;
    curl_easy_setopt(e, CURLOPT_URL, target.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, idleSeconds);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headerList);
    if (readBuffer) curl_easy_setopt(e, CURLOPT_BUFFERSIZE, static_cast<long>(*readBuffer));
    if (guarded()) {
      curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Transfer::onOpenSocket);
      curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    }
    if (!headers.has("User-Agent")) curl_easy_setopt(e, CURLOPT_USERAGENT, kUserAgent);
    if (autoGzip) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (source) {
      // Without a size libcurl sends the body chunked.
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
      curl_easy_setopt(e, CURLOPT_READDATA, this);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       sourceLength ? static_cast<curl_off_t>(*sourceLength) : curl_off_t{-1});
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (sendBody) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    if (auto mc = curl_multi_add_handle(slot->multi, e); mc != CURLM_OK) {
      return Fail(fmt::format("http: {}", curl_multi_strerror(mc)));
    }
    active = true;
    return Ok();
  }

  // Takes the handle out of the multi. A transfer not yet complete loses its connection.
  void endHop() {
    if (active) {
      curl_multi_remove_handle(slot->multi, slot->easy);
      active = false;
    }
    if (headerList != nullptr) {
      curl_slist_free_all(headerList);
      headerList = nullptr;
    }
  }

  // Why the call must stop now, if it must.
  std::optional<Error> stopReason(bool readingBody) const {
    if (ctx.done()) return ctx.err();
    auto now = Clock::now();
    if (ctxDeadline && now >= *ctxDeadline) return ErrDeadlineExceeded;
    if (!readingBody && headerDeadline && now >= *headerDeadline) {
      return Error::withCause(prefix() + ": net/http: timeout awaiting response headers",
                              ErrClientTimeout);
    }
    if (clientDeadline && now >= *clientDeadline) {
      if (readingBody) {
        return Error::withCause(
            "context deadline exceeded (Client.Timeout or context cancellation while reading "
            "body)",
            ErrClientTimeout);
      }
      return Error::withCause(
          prefix() + ": context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
          ErrClientTimeout);
    }
    return std::nullopt;
  }

  // Lets libcurl do what it can without waiting; notes the end of the hop.
  Status performOnce() {
    int running = 0;
    if (auto mc = curl_multi_perform(slot->multi, &running); mc != CURLM_OK) {
      return Fail(fmt::format("http: {}", curl_multi_strerror(mc)));
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(slot->multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        finished = true;
        result = m->data.result;
      }
    }
    return Ok();
  }

  // Drives the transfer until ready() holds or the hop ends. Fails when the context ends or a
  // time limit passes; the context's end wakes the wait at once.
  template <class Ready>
  Status pump(Ready ready, bool readingBody) {
    for (;;) {
      if (auto why = stopReason(readingBody)) return Fail(*why);
      if (auto st = performOnce(); !st) return st;
      if (finished || ready()) return Ok();
      auto wait = 1000ms;
      auto now = Clock::now();
      for (const auto& d :
           {ctxDeadline, clientDeadline, readingBody ? std::nullopt : headerDeadline}) {
        if (d) {
          wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*d - now) + 1ms);
        }
      }
      BlockingRegion waiting;
      curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(std::max(wait, 1ms).count()),
                      nullptr);
    }
  }

  // The failure libcurl reported for the hop, in the words of a Go client where they exist.
  Error transportError() const {
    long osErr = 0;
    curl_easy_getinfo(slot->easy, CURLINFO_OS_ERRNO, &osErr);
    auto osText = [&] {
      return lowerFirst(std::generic_category().message(static_cast<int>(osErr)));
    };
    if (!refusedAddress.empty()) {
      return Error::withCause(fmt::format("dial tcp {}: {} ({})", refusedAddress,
                                          ErrAddressRefused.message(), refusedKind),
                              ErrAddressRefused);
    }
    if (result == CURLE_ABORTED_BY_CALLBACK) {
      if (sourceErr) return *sourceErr;
      if (source && headersDone) {
        return Error("http: the answer began before the request body was sent whole");
      }
    }
    std::string detail =
        errbuf[0] != '\0' ? std::string(trimOWS(errbuf)) : std::string(curl_easy_strerror(result));
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        return Error::withCause(fmt::format("dial tcp: lookup {}: no such host", target.host),
                                ErrConnect);
      case CURLE_COULDNT_CONNECT: {
        if (osErr == 0) return Error::withCause(detail, ErrConnect);
        std::string addr = target.hostPort;
        char* ip = nullptr;
        long port = 0;
        curl_easy_getinfo(slot->easy, CURLINFO_PRIMARY_IP, &ip);
        curl_easy_getinfo(slot->easy, CURLINFO_PRIMARY_PORT, &port);
        if (ip != nullptr && *ip != '\0' && port > 0) {
          addr = std::string_view(ip).find(':') != std::string_view::npos
                     ? fmt::format("[{}]:{}", ip, port)
                     : fmt::format("{}:{}", ip, port);
        }
        return Error::withCause(fmt::format("dial tcp {}: connect: {}", addr, osText()),
                                ErrConnect);
      }
      case CURLE_GOT_NOTHING:
        return Error("EOF");
      case CURLE_PARTIAL_FILE:
        return Error("unexpected EOF");
      case CURLE_RECV_ERROR:
        return Error(osErr != 0 ? "read: " + osText() : detail);
      case CURLE_SEND_ERROR:
        return Error(osErr != 0 ? "write: " + osText() : detail);
      default:
        return Error(detail);
    }
  }

  // Ends the stream with this error for good; its connection is not reused.
  std::unexpected<Error> failRead(const Error& e) {
    readErr = e;
    endHop();
    return Fail(e);
  }

  Result<std::string_view> next(std::size_t max) {
    if (readErr) return Fail(*readErr);
    if (max == 0) return std::string_view{};
    if (off >= chunk.size()) {
      chunk.clear();
      off = 0;
      if (paused && !resume()) return failRead(Error("http: cannot resume the transfer"));
      if (off >= chunk.size() && !finished) {
        if (auto st = pump([this] { return off < chunk.size(); }, true); !st) {
          return failRead(st.error());
        }
      }
      if (off >= chunk.size()) {
        if (result != CURLE_OK) return failRead(transportError());
        return std::string_view{};
      }
    }
    std::size_t n = std::min(max, chunk.size() - off);
    if (delivered + n > cap) {
      return failRead(Error::withCause(fmt::format("http: response body larger than {} bytes", cap),
                                       ErrResponseTooLarge));
    }
    delivered += n;
    std::string_view piece = std::string_view(chunk).substr(off, n);
    off += n;
    return piece;
  }

  // Reads and drops a redirect answer's body when it is small, so its connection is reused.
  void slurpRedirectBody() {
    std::size_t seen = 0;
    while (!finished && seen <= kRedirectSlurp) {
      seen += chunk.size() - off;
      chunk.clear();
      off = 0;
      if (paused) {
        if (!resume()) return;
        continue;
      }
      if (!pump([this] { return off < chunk.size(); }, true)) return;
    }
  }

  bool connectionReusable() const {
    if (!finished || result != CURLE_OK || readErr || http10) return false;
    // A request cut off leaves the server waiting for the rest of it.
    if (source && !sourceEnded) return false;
    for (auto v : respHeaders.values("Connection")) {
      if (toLower(v).find("close") != std::string::npos) return false;
    }
    return true;
  }

  // Ends the call: a connection whose answer was read whole goes back to the pool.
  void release() {
    if (!slot) return;
    // The last piece may have been read before libcurl noticed the end of the answer: one
    // look without waiting tells (libcurl holds a paused transfer open, so the pause goes
    // first).
    if (active && !finished && off >= chunk.size() && headersDone && !readErr &&
        (!paused || resume())) {
      (void)performOnce();
    }
    giveBackSlot();
  }

  void giveBackSlot() {
    bool keep = connectionReusable();
    endHop();
    wake = Context::Registration();
    if (keep) {
      slot->origin = poolKey();
      client->put(std::move(slot));
    }
    slot.reset();
  }

  // Takes a connection to the current target and arranges for the context's end to wake the
  // transfer.
  Status takeSlot() {
    slot = client->take(poolKey());
    if (!slot) return Fail("http: cannot start a transfer");
    wake = ctx.onDone([s = slot] { curl_multi_wakeup(s->multi); });
    return Ok();
  }
};

// ---- ClientStream ----

ClientStream::ClientStream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
ClientStream::ClientStream(ClientStream&&) noexcept = default;
ClientStream& ClientStream::operator=(ClientStream&&) noexcept = default;
ClientStream::~ClientStream() = default;

int ClientStream::status() const { return t_ ? t_->status : 0; }

const Header& ClientStream::headers() const {
  static const Header kNone;
  return t_ ? t_->respHeaders : kNone;
}

Result<std::string_view> ClientStream::next(std::size_t max) {
  if (!t_) return Fail("http: read on closed response body");
  return t_->next(max);
}

Status ClientStream::readInto(std::string& out, std::size_t limit) {
  while (limit > 0) {
    auto piece = next(limit);
    if (!piece) return Fail(piece.error());
    if (piece->empty()) break;
    out.append(*piece);
    limit -= piece->size();
  }
  return Ok();
}

Result<std::string> ClientStream::readAll() {
  std::string out;
  for (;;) {
    auto piece = next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return out;
    out.append(*piece);
  }
}

Status ClientStream::drain() {
  for (;;) {
    auto piece = next();
    if (!piece) return Fail(piece.error());
    if (piece->empty()) return Ok();
  }
}

void ClientStream::close() { t_.reset(); }

// ---- Client ----

Client::Client(ClientOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {}

Client::~Client() = default;

const ClientOptions& Client::options() const { return impl_->opts; }

Result<ClientStream> Client::open(const Context& ctx, ClientRequest req) {
  auto t = std::make_unique<ClientStream::Transfer>();
  t->op = errorOp(req.method);
  if (!boost::urls::parse_uri(req.url)) {
    return Fail(fmt::format("parse {}: invalid URL", quote(redactURL(req.url))));
  }
  auto target = parseTarget(req.url);
  if (!target) return Wrap(fmt::format("{} \"{}\"", t->op, redactURL(req.url)), target.error());
  t->target = std::move(*target);
  if (!validHeaderFieldName(req.method)) {  // a method is a token, as a field name is
    return Fail(fmt::format("net/http: invalid method {}", quote(req.method)));
  }
  for (const auto& f : req.headers.fields()) {
    if (!validHeaderFieldName(f.name)) {
      return Fail(Error::withCause(
          fmt::format("{}: net/http: invalid header field name {}", t->prefix(), quote(f.name)),
          ErrInvalidHeader));
    }
    if (!isFieldValue(f.value)) {
      return Fail(Error::withCause(fmt::format("{}: net/http: invalid header field value for {}",
                                               t->prefix(), quote(f.name)),
                                   ErrInvalidHeader));
    }
  }
  if (auto e = ctx.err()) return Wrap(t->prefix(), *e);

  t->client = impl_;
  t->ctx = ctx;
  t->ctxDeadline = ctx.deadline();
  if (impl_->opts.timeout > Clock::duration::zero()) {
    t->clientDeadline = Clock::now() + impl_->opts.timeout;
  }
  if (impl_->opts.responseHeaderTimeout > Clock::duration::zero()) {
    t->headerTimeout = impl_->opts.responseHeaderTimeout;
    t->headerDeadline = Clock::now() + t->headerTimeout;
  }
  t->cap = req.maxBodyBytes.value_or(impl_->opts.maxBodyBytes);
  t->readBuffer = req.readBuffer;
  // Room for one whole read at once: growing to it piece by piece copies what came before.
  if (t->readBuffer) t->chunk.reserve(*t->readBuffer);
  t->guard = req.addressGuard ? std::move(req.addressGuard) : impl_->opts.addressGuard;
  t->method = std::move(req.method);
  t->headers = std::move(req.headers);
  t->body = std::move(req.body);
  t->source = std::move(req.bodySource);
  if (t->source) {
    t->sourceLength = req.bodyLength;
    t->sourceEnded = t->sourceLength == std::uint64_t{0};
  }
  if (auto st = t->takeSlot(); !st) return Wrap(t->prefix(), st.error());

  const std::string firstOrigin = t->target.origin;
  for (int sent = 1;; ++sent) {
    if (auto st = t->startHop(); !st) return Wrap(t->prefix(), st.error());
    auto st = t->pump([&] { return t->headersDone; }, false);
    if (!st) {
      if (st.error().is(ErrClientTimeout)) return Fail(st.error());
      return Wrap(t->prefix(), st.error());
    }
    if (!t->headersDone) {
      if (t->result == CURLE_OK) return Fail(t->prefix() + ": EOF");
      return Wrap(t->prefix(), t->transportError());
    }
    std::string location(t->respHeaders.get("Location"));
    if (!impl_->opts.followRedirects || !isRedirect(t->status) || location.empty()) break;
    // A body read as it went cannot be sent again.
    if (t->source && (t->status == 307 || t->status == 308)) break;
    if (sent >= kMaxRequests) {
      return Fail(Error::withCause(t->prefix() + ": " + ErrTooManyRedirects.message(),
                                   ErrTooManyRedirects));
    }
    auto nextTarget = resolveLocation(t->target.url, location);
    if (!nextTarget) return Wrap(t->prefix(), nextTarget.error());

    t->slurpRedirectBody();
    t->endHop();
    if (t->status == 301 || t->status == 302 || t->status == 303) {
      if (t->method != "GET" && t->method != "HEAD") t->method = "GET";
      if (!t->body.empty() || t->source) t->headers.del("Content-Type");
      t->body.clear();
      t->source.reset();
    }
    if (nextTarget->origin != firstOrigin) {
      for (auto name : kCredentialHeaders) t->headers.del(name);
    }
    if (nextTarget->origin == t->target.origin) {
      t->target = std::move(*nextTarget);
    } else {
      // The connection to the origin left behind goes back to the pool.
      t->giveBackSlot();
      t->target = std::move(*nextTarget);
      if (auto st = t->takeSlot(); !st) return Wrap(t->prefix(), st.error());
    }
  }

  if (t->autoGzip && t->respHeaders.has("Content-Encoding") &&
      !asciiEqualFold(t->respHeaders.get("Content-Encoding"), "identity")) {
    // libcurl hands over the decoded body: the wire's length and encoding no longer apply.
    t->respHeaders.del("Content-Encoding");
    t->respHeaders.del("Content-Length");
  }
  return ClientStream(std::move(t));
}

Result<ClientResponse> Client::send(const Context& ctx, ClientRequest req) {
  std::size_t cap = req.maxBodyBytes.value_or(impl_->opts.maxBodyBytes);
  auto stream = open(ctx, std::move(req));
  if (!stream) return Fail(stream.error());
  std::string prefix = stream->t_->prefix();

  ClientResponse resp;
  resp.status = stream->status();
  resp.headers = stream->headers();
  std::string_view length = resp.headers.get("Content-Length");
  std::uint64_t declared = 0;
  if (!length.empty() &&
      std::from_chars(length.data(), length.data() + length.size(), declared).ec == std::errc() &&
      declared > cap) {
    return Fail(
        Error::withCause(fmt::format("{}: http: response body larger than {} bytes", prefix, cap),
                         ErrResponseTooLarge));
  }
  auto body = stream->readAll();
  if (!body) return Wrap(prefix, body.error());
  resp.body = std::move(*body);
  return resp;
}

}  // namespace halvo::platform::http
