/*
 * Builds requests to Emby, sends them, and turns the answers into bytes, decoded pages or errors.
 * A request starts in newRequest, which adds the identification headers, and goes out through
 * open, where a status of 400 or above becomes an APIError. On top of open, send gathers the body,
 * call discards it and raw keeps just the first JSON value, while items and readItems decode a
 * page. Decoding is steered by the jsonBinding overloads, which pair JSON keys with record fields.
 */
#include "emby/client.h"

#include <fmt/format.h>

#include <utility>

#include "emby/detail.h"
#include "platform/json/decode.h"
#include "platform/core/text.h"

namespace halvo::emby {

namespace json = platform::json;
using platform::Fail;

namespace {

constexpr std::string_view kDefaultGatewayClientName = "HlvGateway";
constexpr std::string_view kDefaultDeviceName = "Halvo TV";
constexpr std::string_view kDefaultDeviceID = "halvo-gateway";

// Request paths begin with a slash, so an address kept as "host//" would give "host///Users". Here
// it becomes "host"; a string of slashes alone becomes empty.
std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// A value placed between the double quotes of the authorization header. Television-supplied
// names may hold anything: a double quote would end the quoted value early and a control
// character (CR, LF) would make the header unsendable, so both are dropped.
std::string headerSafe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // As signed char, the bytes of UTF-8 letters would be negative and fall below 0x20. As
    // unsigned, the first byte of "é" is 0xC3 and is kept, so accented names survive.
    auto u = static_cast<unsigned char>(c);
    if (c == '"' || u < 0x20 || u == 0x7f) continue;
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Record bindings are found by argument-dependent lookup, so they live in this namespace.
const json::Binding<AuthUser>& jsonBinding(const AuthUser*) {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid; C++ makes this first construction thread-safe. The unnamed pointer parameter only
  // selects the overload by type.
  static const auto b = json::Binding<AuthUser>("emby.AuthUser")
                            .field("Id", &AuthUser::ID)
                            .field("Name", &AuthUser::Name);
  return b;
}
const json::Binding<AuthResult>& jsonBinding(const AuthResult*) {
  static const auto b = json::Binding<AuthResult>("emby.AuthResult")
                            .field("User", &AuthResult::User)
                            .field("AccessToken", &AuthResult::AccessToken)
                            .field("ServerId", &AuthResult::ServerID);
  return b;
}

const json::Binding<UserPolicy>& jsonBinding(const UserPolicy*) {
  static const auto b =
      json::Binding<UserPolicy>("emby.UserPolicy").field("IsDisabled", &UserPolicy::IsDisabled);
  return b;
}
const json::Binding<User>& jsonBinding(const User*) {
  static const auto b = json::Binding<User>("emby.User")
                            .field("Id", &User::ID)
                            .field("Name", &User::Name)
                            .field("Policy", &User::Policy);
  return b;
}
const json::Binding<Device>& jsonBinding(const Device*) {
  static const auto b = json::Binding<Device>("emby.Device")
                            .field("Id", &Device::ID)
                            .field("ReportedDeviceId", &Device::ReportedDeviceID);
  return b;
}
const json::Binding<DevicesResult>& jsonBinding(const DevicesResult*) {
  static const auto b =
      json::Binding<DevicesResult>("emby.DevicesResult").field("Items", &DevicesResult::Items);
  return b;
}
const json::Binding<SummaryUserData>& jsonBinding(const SummaryUserData*) {
  static const auto b =
      json::Binding<SummaryUserData>("emby.SummaryUserData")
          .field("PlaybackPositionTicks", &SummaryUserData::PlaybackPositionTicks);
  return b;
}
const json::Binding<Summary>& jsonBinding(const Summary*) {
  static const auto b = json::Binding<Summary>("emby.Summary")
                            .field("Id", &Summary::ID)
                            .field("Name", &Summary::Name)
                            .field("Type", &Summary::Type)
                            .field("Overview", &Summary::Overview)
                            .field("SeriesName", &Summary::SeriesName)
                            .field("RunTimeTicks", &Summary::RunTimeTicks)
                            .field("ParentIndexNumber", &Summary::ParentIndexNumber, "int")
                            .field("IndexNumber", &Summary::IndexNumber, "int")
                            .field("UserData", &Summary::UserData);
  return b;
}

namespace {

// Go's decoding of a page into a struct whose "Items" is a []json.RawMessage: null empties the
// list, anything but an array is a type error; `keep` takes each element.
template <class Page, class Keep>
json::Binding<Page> itemsBinding(Keep keep) {
  return json::Binding<Page>("emby.ItemsResult")
      .field("Items",
             [keep](Page& r, const json::Value& v, json::DecodeState& st) {
               if (v.isNull()) {
                 r.Items.clear();
               } else if (!v.isArray()) {
                 // The mismatch is recorded in the decode state while the function still returns
                 // Ok, and Items is left as it was.
                 st.typeError(json::kindName(v), "[]json.RawMessage");
               } else {
                 r.Items.clear();
                 r.Items.reserve(v.size());
                 for (json::Value e : v.elements()) keep(r, e);
               }
               return platform::Ok();
             })
      .field("TotalRecordCount", &Page::TotalRecordCount, "int");
}

}  // namespace

// Each element of "Items" is kept as its raw bytes.
const json::Binding<ItemsResult>& jsonBinding(const ItemsResult*) {
  static const auto b = itemsBinding<ItemsResult>(
      [](ItemsResult& r, const json::Value& e) { r.Items.emplace_back(e.raw()); });
  return b;
}

// Each element of "Items" is kept as a view into the parse.
const json::Binding<ItemsPage>& jsonBinding(const ItemsPage*) {
  // Decoding leaves Answer unset, so whoever decodes an ItemsPage must keep the document alive for
  // these views, as readItems does.
  static const auto b =
      itemsBinding<ItemsPage>([](ItemsPage& r, const json::Value& e) { r.Items.push_back(e); });
  return b;
}

std::string APIError::message() const {
  return fmt::format("emby: status {}: {}", StatusCode, platform::excerpt(Body));
}

Result<Summary> Summarise(std::string_view rawItem) {
  Summary s;
  if (auto st = json::unmarshal(rawItem, s); !st) return Fail(st.error());
  return s;
}

namespace detail {

Result<json::Document> firstValue(std::string_view body) { return json::firstValue(body); }

}  // namespace detail

// The gateway name is judged trimmed but stored as given: "  " becomes the default, while " Den "
// keeps its spaces. The test runs before the move, so the name is still intact. clientName has no
// such fallback.
Client::Client(ClientOptions options)
    : baseURL_(trimTrailingSlashes(std::move(options.baseURL))),
      publicURL_(trimTrailingSlashes(std::move(options.publicURL))),
      clientName_(std::move(options.clientName)),
      gatewayClientName_(platform::trimSpace(options.gatewayClientName).empty()
                             ? std::string(kDefaultGatewayClientName)
                             : std::move(options.gatewayClientName)),
      gatewayVersion_(std::move(options.gatewayVersion)),
      http_(platform::http::ClientOptions{.timeout = options.timeout,
                                        .maxIdleConns = 100,
                                        .maxIdleConnsPerHost = 20,
                                        .idleConnTimeout = std::chrono::seconds(90)}) {}

// The Gateway flag picks the client name and also the fallback device name: with a blank
// DeviceName a television's call announces "Halvo TV", the gateway's own call its client name.
std::string Client::authorization(const Credentials& cred) const {
  const std::string& client = cred.Gateway ? gatewayClientName_ : clientName_;

  std::string_view device = platform::trimSpace(cred.DeviceName);
  if (device.empty())
    device = cred.Gateway ? std::string_view(gatewayClientName_) : kDefaultDeviceName;

  // Only an empty id is replaced. Unlike the device name and version it is not trimmed, so an id
  // of one space counts as given.
  std::string_view deviceID = cred.DeviceID.empty() ? kDefaultDeviceID : cred.DeviceID;

  std::string_view version = platform::trimSpace(cred.ClientVersion);
  if (version.empty()) version = gatewayVersion_;

  return fmt::format(R"(MediaBrowser Client="{}", Device="{}", DeviceId="{}", Version="{}")",
                     headerSafe(client), headerSafe(device), headerSafe(deviceID),
                     headerSafe(version));
}

// The path is appended as given, so callers must start it with a slash and escape any id inside
// it. A null and an empty query both leave the URL without "?". With no token, X-Emby-Token is
// left out instead of being sent empty.
platform::http::ClientRequest Client::newRequest(std::string method, std::string_view path,
                                           const Values* query, const Credentials& cred) const {
  platform::http::ClientRequest req;
  req.method = std::move(method);
  req.url = baseURL_;
  req.url.append(path);
  if (query != nullptr && !query->empty()) req.url.append("?").append(query->encode());
  req.headers.set("Accept", "application/json");
  req.headers.set("X-Emby-Authorization", authorization(cred));
  if (!cred.Token.empty()) req.headers.set("X-Emby-Token", cred.Token);
  return req;
}

namespace {

// The APIError of an answer of 400 or above: at most 2048 bytes of its body (a read failure
// keeps what arrived), then the answer is closed.
platform::Error apiError(platform::http::ClientStream& stream) {
  std::string body;
  (void)stream.readInto(body, kErrorBodyLimit);
  // Header and status are taken before the close, and the header is copied into its own string, so
  // the error does not depend on the closed stream.
  std::string retryAfter(stream.headers().get("Retry-After"));
  int status = stream.status();
  stream.close();
  return platform::Error::make<APIError>(status, std::move(body), std::move(retryAfter));
}

}  // namespace

// A transport failure keeps its own kind of error; only a status of 400 or above becomes an
// APIError. ItemAccess::visible relies on this to tell a hidden item (404) from an unreachable
// server. On success the open stream is the caller's to read.
Result<platform::http::ClientStream> Client::open(const Context& ctx, platform::http::ClientRequest req) const {
  auto stream = http_.open(ctx, std::move(req));
  if (!stream) return Fail(stream.error());
  if (stream->status() >= 400) return Fail(apiError(*stream));
  return stream;
}

Result<std::string> Client::send(const Context& ctx, platform::http::ClientRequest req) const {
  auto stream = open(ctx, std::move(req));
  if (!stream) return Fail(stream.error());
  return stream->readAll();
}

Status Client::call(const Context& ctx, platform::http::ClientRequest req) const {
  auto stream = open(ctx, std::move(req));
  if (!stream) return Fail(stream.error());
  // Read to the end so the connection goes back to the pool; what the body held (or a failure
  // to read it) does not change the outcome of a call without a result.
  (void)stream->drain();
  return platform::Ok();
}

// The body must begin with a JSON value, so an empty answer fails here even when the status was
// below 400. The value is copied into a new string because the parse it comes from ends with this
// function.
Result<std::string> Client::raw(const Context& ctx, platform::http::ClientRequest req) const {
  auto body = send(ctx, std::move(req));
  if (!body) return Fail(body.error());
  auto doc = detail::firstValue(*body);
  if (!doc) return Fail(doc.error());
  return std::string(doc->root().raw());
}

Result<ItemsResult> Client::items(const Context& ctx, const Credentials& cred,
                                  std::string_view path, const Values* query) const {
  auto body = send(ctx, newRequest("GET", path, query, cred));
  if (!body) return Fail(body.error());
  ItemsResult out;
  if (auto st = detail::decodeAnswer(*body, out); !st) return Fail(st.error());
  return out;
}

Result<ItemsPage> Client::ReadItems(const Context& ctx, const Credentials& cred,
                                    const Values& query) const {
  return readItems(ctx, cred, userPath(cred) + "/Items", &query);
}

Result<ItemsPage> Client::readItems(const Context& ctx, const Credentials& cred,
                                    std::string_view path, const Values* query) const {
  auto body = send(ctx, newRequest("GET", path, query, cred));
  if (!body) return Fail(body.error());
  auto doc = detail::firstValue(*body);
  if (!doc) return Fail(doc.error());
  ItemsPage out;
  // Decoding has to come before the move below, because afterwards doc no longer holds the parse.
  // Copies of the page share the document through Answer, so their views outlive the first page.
  if (auto st = json::decode(doc->root(), out); !st) return Fail(st.error());
  // The views point into the parse's own tree, which the move leaves where it is.
  out.Answer = std::make_shared<const json::Document>(std::move(*doc));
  return out;
}

// The id is escaped because a "/" or "?" inside it would otherwise change the path.
std::string Client::userPath(const Credentials& cred) const {
  return "/Users/" + platform::http::pathEscape(cred.UserID);
}

}  // namespace halvo::emby
