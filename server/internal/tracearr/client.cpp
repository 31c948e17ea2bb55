/*
 * Turns a call into one GET and its answer into typed pages. A request is built from the stored
 * settings, sent by exchange, which settles the status and the body cap, and the resulting JSON
 * document goes through decodePage, which fills a page by way of the bindings. History sits on
 * top: it calls Page repeatedly and filters the sessions here. Failures travel up as Results, each
 * prefixed once where it arises.
 */
#include "tracearr/client.h"

#include <fmt/format.h>

#include <utility>

#include "platform/core/text.h"
#include "platform/http/types.h"
#include "platform/json/json.h"

namespace halvo::tracearr {

namespace http = platform::http;
namespace json = platform::json;
using platform::Error;
using platform::Fail;

std::string APIError::message() const {
  return fmt::format("tracearr {}: status {}: {}", What, StatusCode, platform::excerpt(Body));
}

// The pointer argument is never read: its type alone selects the overload. The static binding is
// built on the first call, which C++ makes safe between threads, and the same one is returned
// afterwards.
const json::Binding<PageMeta>& jsonBinding(const PageMeta*) {
  static const auto b = json::Binding<PageMeta>("tracearr.PageMeta")
                            .field("total", &PageMeta::Total, "int")
                            .field("page", &PageMeta::Page, "int")
                            .field("pageSize", &PageMeta::PageSize, "int");
  return b;
}

const json::Binding<tracearr::Page>& jsonBinding(const tracearr::Page*) {
  static const auto b = json::Binding<tracearr::Page>("tracearr.Page")
                            .field("data", &Page::Data)
                            .field("meta", &Page::Meta);
  return b;
}

const json::Binding<User>& jsonBinding(const User*) {
  static const auto b = json::Binding<User>("tracearr.User")
                            .field("id", &User::ID)
                            .field("username", &User::Username)
                            .field("sessionCount", &User::SessionCount, "int");
  return b;
}

const json::Binding<UserPage>& jsonBinding(const UserPage*) {
  static const auto b = json::Binding<UserPage>("tracearr.UserPage")
                            .field("data", &UserPage::Data)
                            .field("meta", &UserPage::Meta);
  return b;
}

namespace {

// The paths appended later begin with "/", so "host/base//" must become "host/base" to avoid a
// doubled slash. An address of slashes alone becomes empty, which History takes as no address.
std::string trimmedBase(std::string_view url) {
  std::string_view s = platform::trimSpace(url);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Decodes the first JSON value of a body into a page of either kind.
template <class T>
Result<T> decodePage(Result<json::Document> doc, std::string_view what) {
  // A failed exchange is passed on as it is, since its error already names the call; only the
  // decoding below adds a prefix.
  if (!doc) return Fail(doc.error());
  T out;
  if (auto st = json::decode(doc->root(), out); !st) {
    return Fail(Error::wrap(fmt::format("tracearr {}: decode", what), st.error()));
  }
  return out;
}

}  // namespace

// One HTTP client serves both endpoints, so its body limit is the larger of the two caps; exchange
// applies the cap of each call.
Client::Client(std::string_view baseURL, std::string_view apiKey, std::string_view serverID,
               std::chrono::milliseconds timeout)
    : baseURL_(trimmedBase(baseURL)),
      apiKey_(platform::trimSpace(apiKey)),
      serverID_(platform::trimSpace(serverID)),
      http_(http::ClientOptions{.timeout = timeout,
                                .maxIdleConns = 10,
                                .maxIdleConnsPerHost = 5,
                                .idleConnTimeout = std::chrono::seconds(90),
                                .maxBodyBytes = kMaxHistoryBytes}) {}

http::ClientRequest Client::request(std::string_view path, int page, int pageSize) const {
  http::Values query;
  query.set("page", std::to_string(page));
  query.set("pageSize", std::to_string(pageSize));
  if (!serverID_.empty()) query.set("serverId", serverID_);
  http::ClientRequest req;
  req.url = baseURL_;
  req.url.append(path).append("?").append(query.encode());
  req.headers.set("Authorization", "Bearer " + apiKey_);
  req.headers.set("Accept", "application/json");
  return req;
}

Result<json::Document> Client::exchange(const Context& ctx, std::string_view what,
                                        http::ClientRequest req, std::size_t cap) const {
  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(Error::wrap(fmt::format("tracearr {}", what), stream.error()));
  // The status is looked at before the body is read, because it decides which limit applies and
  // whether the body is parsed at all.
  const int status = stream->status();
  std::string body;
  if (status < 200 || status > 299) {
    // A failure half-way keeps what arrived: the status is what the caller needs.
    (void)stream->readInto(body, kErrorBodyLimit);
    return Fail(Error::make<APIError>(std::string(what), status,
                                      std::string(platform::trimSpace(body))));
  }
  // Only the first JSON value within the cap counts; a value the cap cuts short does not
  // decode ("unexpected EOF"), and what follows the value is never read.
  if (auto st = stream->readInto(body, cap); !st) {
    return Fail(Error::wrap(fmt::format("tracearr {}: decode", what), st.error()));
  }
  auto doc = json::firstValue(body);
  if (!doc) return Fail(Error::wrap(fmt::format("tracearr {}: decode", what), doc.error()));
  return doc;
}

Result<tracearr::Page> Client::Page(const Context& ctx, int page, int pageSize) const {
  // Qualified because inside Client the plain name Page means this method.
  return decodePage<tracearr::Page>(
      exchange(ctx, "history", request("/api/v1/public/history", page, pageSize),
               kMaxHistoryBytes),
      "history");
}

Result<UserPage> Client::Users(const Context& ctx, int page, int pageSize) const {
  return decodePage<UserPage>(
      exchange(ctx, "users", request("/api/v1/public/users", page, pageSize), kMaxUsersBytes),
      "users");
}

Result<std::vector<Session>> Client::History(const Context& ctx, std::string_view username,
                                             int limit) const {
  const std::string_view wanted = platform::trimSpace(username);
  if (baseURL_.empty() || apiKey_.empty() || wanted.empty()) return std::vector<Session>{};
  // Zero and negative limits are replaced before the cast, which would turn -1 into a huge
  // unsigned number.
  const std::size_t want = limit <= 0 ? 100 : static_cast<std::size_t>(limit);
  std::vector<Session> kept;
  // At most 1,000 sessions of all users are looked through, so a user whose sessions lie further
  // back gets fewer than `limit`, without an error.
  for (int n = 1; n <= kHistoryPages && kept.size() < want; ++n) {
    auto page = Page(ctx, n, kHistoryPageSize);
    if (!page) return Fail(page.error());
    for (Session& s : page->Data) {
      if (kept.size() >= want) break;
      if (platform::equalFold(platform::trimSpace(s.User.Username), wanted)) {
        // Moving out is fine: the page lives for this round only, and the emptiness test below
        // sees the vector's size, which moved elements do not change.
        kept.push_back(std::move(s));
      }
    }
    // Total counts every user's sessions, not the matches. With a total of 250, page 3 covers 300
    // and ends the loop; with 200, page 2 does, saving a request for an empty page.
    const std::int64_t covered = static_cast<std::int64_t>(n) * kHistoryPageSize;
    if (covered >= page->Meta.Total || page->Data.empty()) break;
  }
  return kept;
}

}  // namespace halvo::tracearr
