/*
 * Turns template text into a tree of text, value and section nodes, then fills that tree with
 * data. During parsing, each literal stretch runs through a scanner that keeps its place in the
 * HTML, and that place decides whether a value may follow and whether it is a URL. The decision is
 * stored in the node, so rendering does not look at the HTML again: it walks the tree, looks names
 * up and escapes what it finds. Parsing must therefore see the literals in order, and the finished
 * tree is shared and constant.
 */
#include "platform/core/html_template.h"

#include <algorithm>
#include <cctype>

#include "platform/core/text.h"

namespace halvo::platform {

// The header only declares this type. A template holds its nodes through a shared_ptr, which works
// with the incomplete type, so users of the header need no rebuild when a field changes here.
struct HtmlTemplate::Node {
  enum class Kind { kText, kValue, kSection } kind;
  std::string text;  // kText: the literal; kValue/kSection: the name
  // Set on a kValue node during parsing; rendering relies on it to decide whether the URL filter
  // runs.
  bool urlAttr = false;
  bool inverted = false;
  std::vector<Node> children;
};

namespace {

using Node = HtmlTemplate::Node;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Where the scanner stands in the HTML.
struct Context {
  enum class State { kText, kTag, kQuoted, kComment, kRaw } state = State::kText;
  char quote = 0;
  // Kept in lower case and empty outside quotes, so urlAttr() can compare it with plain literals.
  std::string attr;     // the attribute whose quoted value we are in
  std::string word;     // the attribute name being read inside a tag
  std::string lastAttr; // the name before the latest "="
  std::string rawEnd;   // "</script" or "</style" while in raw text
  bool pendingRaw = false;

  friend bool operator==(const Context& a, const Context& b) {
    return a.state == b.state && a.quote == b.quote && a.attr == b.attr && a.rawEnd == b.rawEnd;
  }

  bool valueAllowed() const { return state == State::kText || state == State::kQuoted; }
  bool urlAttr() const {
    return state == State::kQuoted &&
           (attr == "href" || attr == "src" || attr == "action" || attr == "formaction");
  }

  // State lasts from one call to the next, so a quote opened in one literal is still open after
  // the action that follows it. Branches that consume several characters leave i on the last of
  // them, because the loop adds one more.
  void scan(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
      const char c = s[i];
      switch (state) {
        case State::kText:
          if (s.substr(i).starts_with("<!--")) {
            state = State::kComment;
            i += 3;
          } else if (c == '<' && i + 1 < s.size() &&
                     (std::isalpha(static_cast<unsigned char>(s[i + 1])) || s[i + 1] == '/')) {
            std::size_t j = i + 1;
            const bool closing = s[j] == '/';
            if (closing) ++j;
            std::size_t k = j;
            while (k < s.size() && std::isalnum(static_cast<unsigned char>(s[k]))) ++k;
            const std::string name = lower(s.substr(j, k - j));
            // Only remembered here: the rest of the opening tag, attributes included, must still
            // be read as a tag. The switch to raw text happens at its ">".
            pendingRaw = !closing && (name == "script" || name == "style");
            if (pendingRaw) rawEnd = "</" + name;
            state = State::kTag;
            word.clear();
            lastAttr.clear();
            // k is the first character after the name. For "<p>" at 0, k is 2 and i becomes 1, so
            // the loop next reads the ">".
            i = k - 1;
          }
          break;
        case State::kTag:
          if (c == '>') {
            state = pendingRaw ? State::kRaw : State::kText;
            pendingRaw = false;
          } else if (c == '"' || c == '\'') {
            state = State::kQuoted;
            quote = c;
            attr = lower(lastAttr);
          } else if (c == '=') {
            // In `<a href="`, word has gathered "href"; "=" moves it to lastAttr, and the opening
            // quote copies it to attr in lower case.
            lastAttr = word;
            word.clear();
          } else if (std::isspace(static_cast<unsigned char>(c)) || c == '/') {
            if (!word.empty()) lastAttr.clear();
            word.clear();
          } else {
            word.push_back(c);
          }
          break;
        case State::kQuoted:
          if (c == quote) {
            state = State::kTag;
            quote = 0;
            attr.clear();
            lastAttr.clear();
            word.clear();
          }
          break;
        case State::kComment:
          if (s.substr(i).starts_with("-->")) {
            state = State::kText;
            i += 2;
          }
          break;
        case State::kRaw:
          // Compared in lower case, so "</SCRIPT" ends the element too. The state goes to kTag
          // rather than kText because the closing tag's ">" is still to come.
          if (lower(s.substr(i, rawEnd.size())) == rawEnd) {
            state = State::kTag;
            i += rawEnd.size() - 1;
            rawEnd.clear();
          }
          break;
      }
    }
  }
};

// "template: line N: ", the start of a parse error.
std::string at(int line) { return "template: line " + std::to_string(line) + ": "; }

int lineOf(std::string_view text, std::size_t pos) {
  return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
}

// A colon marks a scheme only when it comes before any "/", "?" or "#". "javascript:alert(1)"
// stops at the colon, and its scheme is not on the list, so the whole value is replaced; "/a:b"
// stops at the slash and passes.
std::string filterURL(std::string_view v) {
  const auto stop = v.find_first_of(":/?#");
  if (stop != std::string_view::npos && v[stop] == ':') {
    const std::string scheme = lower(v.substr(0, stop));
    if (scheme != "http" && scheme != "https" && scheme != "mailto") return "#ZgotmplZ";
  }
  // A path beginning "//" or "/\" would leave this site.
  if (v.starts_with("//") || v.starts_with("/\\")) return "#ZgotmplZ";
  return std::string(v);
}

// Appends to out as it goes, so on failure out holds a partial page; render() drops it and returns
// just the error.
Status renderNodes(const std::vector<Node>& nodes, const HtmlTemplate::Data& data, std::string& out) {
  for (const auto& n : nodes) {
    switch (n.kind) {
      case Node::Kind::kText:
        out += n.text;
        break;
      case Node::Kind::kValue: {
        auto it = data.values.find(n.text);
        if (it == data.values.end()) return Fail("template: no value " + quote(n.text));
        // The filter needs the raw value: escaping first would add "#" characters, as in "&#39;",
        // and the search for a scheme would stop at those.
        out += htmlEscape(n.urlAttr ? filterURL(it->second) : it->second);
        break;
      }
      case Node::Kind::kSection: {
        auto it = data.flags.find(n.text);
        if (it == data.flags.end()) return Fail("template: no flag " + quote(n.text));
        // True for an on flag under "#" and for an off flag under "^". With On false, "{{^On}}"
        // compares false with true and is shown. A hidden body is not visited, so names missing
        // from the data go unreported there.
        if (it->second != n.inverted) {
          if (auto st = renderNodes(n.children, data, out); !st) return st;
        }
        break;
      }
    }
  }
  return Ok();
}

}  // namespace

std::string htmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s.substr(i));
    switch (d.rune) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      case 0: appendRune(out, kRuneError); break;
      default:
        // Width 1 tells a bad byte from a genuine U+FFFD in the input, which is longer in UTF-8
        // and is copied as it stands.
        if (d.rune == kRuneError && d.width == 1) {
          appendRune(out, kRuneError);
        } else {
          out.append(s.substr(i, d.width));
        }
    }
    // The minimum of 1 keeps the loop moving whatever width the decoder reports.
    i += std::max<std::size_t>(d.width, 1);
  }
  return out;
}

// Keeps a stack of open sections whose first frame is the page itself. An opening action pushes a
// frame, nodes go to the top frame, and a closing action folds that frame into one node of its
// parent.
Result<HtmlTemplate> HtmlTemplate::parse(std::string_view text) {
  struct Frame {
    std::vector<Node> nodes;
    std::string name;
    bool inverted = false;
    Context entry;
  };
  std::vector<Frame> stack(1);
  Context ctx;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto open = text.find("{{", pos);
    const std::string_view literal = text.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
    if (!literal.empty()) {
      // Scanned before the action is looked at, so ctx describes exactly the spot where the action
      // stands.
      ctx.scan(literal);
      stack.back().nodes.push_back(Node{Node::Kind::kText, std::string(literal)});
    }
    if (open == std::string_view::npos) break;
    const auto close = text.find("}}", open + 2);
    if (close == std::string_view::npos)
      return Fail("template: line " + std::to_string(lineOf(text, open)) + ": unclosed action");
    std::string_view action = trimSpace(text.substr(open + 2, close - open - 2));
    pos = close + 2;
    const int line = lineOf(text, open);
    if (action.empty()) return Fail(at(line) + "empty action");
    const char sigil = action.front();
    if (sigil == '#' || sigil == '^') {
      Frame f;
      f.name = std::string(trimSpace(action.substr(1)));
      f.inverted = sigil == '^';
      f.entry = ctx;
      stack.push_back(std::move(f));
    } else if (sigil == '/') {
      const std::string name(trimSpace(action.substr(1)));
      // Only the innermost open section may close, so sections nest and cannot overlap. A size
      // below 2 means that just the page frame is left.
      if (stack.size() < 2 || stack.back().name != name)
        return Fail(at(line) + "unexpected end of " + quote(name));
      // The body may be shown or left out, yet the text after it is scanned once, with a single
      // state. "{{#A}}<p {{/A}}>" begins in text and ends inside a tag, so it is refused.
      if (!(stack.back().entry == ctx))
        return Fail(at(line) + "section " + quote(name) + " ends in another context than it began");
      Frame f = std::move(stack.back());
      stack.pop_back();
      Node n{Node::Kind::kSection, f.name};
      n.inverted = f.inverted;
      n.children = std::move(f.nodes);
      stack.back().nodes.push_back(std::move(n));
    } else {
      if (!ctx.valueAllowed())
        return Fail(at(line) + "value " + quote(action) + " out of place");
      Node n{Node::Kind::kValue, std::string(action)};
      // A value does not move ctx: once escaped, it holds no "<" or quote that could change the
      // scanner's state.
      n.urlAttr = ctx.urlAttr();
      stack.back().nodes.push_back(std::move(n));
    }
  }
  if (stack.size() != 1)
    return Fail("template: section " + quote(stack.back().name) + " is not closed");
  HtmlTemplate t;
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(stack.front().nodes));
  return t;
}

Result<std::string> HtmlTemplate::render(const Data& data) const {
  std::string out;
  // A default-constructed template has no tree and renders as an empty page.
  if (!nodes_) return out;
  if (auto st = renderNodes(*nodes_, data, out); !st) return Fail(st.error());
  return out;
}

}  // namespace halvo::platform
