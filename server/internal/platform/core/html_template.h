// A small HTML template engine with contextual escaping, for pages the gateway writes itself.
//
// Template text holds:
//   {{Name}}                 a value, escaped for where it stands;
//   {{#Name}} ... {{/Name}}  shown when the flag Name is on;
//   {{^Name}} ... {{/Name}}  shown when it is off.
// Where a value may stand is checked when the template is parsed: in text between tags, or
// inside a quoted attribute value. A value anywhere else (inside a tag outside quotes, in an
// unquoted attribute, inside <script> or <style>, in a comment) is refused, so no value can
// ever change the page's structure. Values are HTML-escaped (& < > " ' + as character
// references, NUL and invalid UTF-8 as U+FFFD); in a URL attribute (href, src, action,
// formaction) a value that is not a path on this site ("/...", not "//") or an http(s) address
// becomes "#ZgotmplZ", as Go's html/template does.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"

namespace halvo::platform {

// Escapes text for HTML text and quoted attribute values.
std::string htmlEscape(std::string_view s);

class HtmlTemplate {
 public:
  struct Data {
    std::map<std::string, std::string, std::less<>> values;
    std::map<std::string, bool, std::less<>> flags;
  };

  // Parses the template; fails on unbalanced sections, unknown syntax or a value out of place
  // (the text names the offending line).
  static Result<HtmlTemplate> parse(std::string_view text);

  // Fills the template. Fails when a value or flag it names is missing from `data`.
  Result<std::string> render(const Data& data) const;

  struct Node;

 private:
  std::shared_ptr<const std::vector<Node>> nodes_;
};

}  // namespace halvo::platform
