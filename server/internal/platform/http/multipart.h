// Media types and multipart/form-data bodies, read as they arrive (Go's mime.ParseMediaType
// and mime/multipart.Reader): a part's body is pulled block by block, so an upload of any size
// can go straight to its destination without being held in memory or spooled first.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/http/types.h"

namespace halvo::platform::http {

// A request whose Content-Type is not multipart/form-data.
inline const Error ErrNotMultipart =
    Error::sentinel("request Content-Type isn't multipart/form-data");

struct MediaType {
  std::string type;  // lower case, "multipart/form-data"
  std::map<std::string, std::string, std::less<>> params;  // names lower case
};

// Parses "type/subtype; name=value; name=\"quoted value\"" (also a disposition such as
// "form-data; name=apk"). Fails on a type that is not a token (or token/token), a malformed or
// repeated parameter.
Result<MediaType> parseMediaType(std::string_view value);

// The boundary of a multipart/form-data request: ErrNotMultipart for another Content-Type,
// "no multipart boundary param in Content-Type" when it has none.
Result<std::string> formDataBoundary(const Request& req);

// Reads the parts of a multipart body in order. Limits: a part's header block holds at most
// 16 KiB, a body at most 1000 parts. Errors (a malformed body, a read failure of the source,
// a body that ends inside a part) stick: every later call returns the same one.
class MultipartReader {
 public:
  // Reads body bytes: up to buf.size(), 0 at the end of the body.
  using Source = std::function<Result<std::size_t>(std::span<char>)>;

  struct Part {
    Header header;
    // From Content-Disposition: form-data; name="..."; filename="...". A part with a file
    // name is a file; one without is a plain value.
    std::string formName;
    std::string fileName;
  };

  MultipartReader(Source source, std::string boundary);
  ~MultipartReader();
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // Moves to the next part, skipping what is left of the current one: the part's header, or
  // nullopt after the closing boundary.
  Result<std::optional<Part>> nextPart();
  // Reads the current part's body: up to buf.size() bytes, 0 at its end.
  Result<std::size_t> read(std::span<char> buf);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace halvo::platform::http
