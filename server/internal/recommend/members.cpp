/*
 * Rebuilds a JSON object with some members dropped and others appended, copying the kept values as
 * raw bytes. The text overload parses and hands over to the Value overload, which walks the
 * members twice: once to find each name's last position, once to write the survivors. The caller's
 * callback then adds its own members before the object is closed.
 */
#include "recommend/members.h"

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "platform/json/json.h"

namespace halvo::recommend::detail {

namespace json = platform::json;

WithMembers withMembers(std::string_view document, std::initializer_list<std::string_view> replaced,
                        const std::function<void(json::Writer&)>& writeAdded) {
  auto doc = json::parse(std::string(document));
  if (!doc) return {};
  const json::Value root = doc->root();
  return withMembers(&root, replaced, writeAdded);
}

WithMembers withMembers(const json::Value* doc, std::initializer_list<std::string_view> replaced,
                        const std::function<void(json::Writer&)>& writeAdded) {
  if (doc == nullptr || !doc->isObject()) return {};
  const json::Value root = *doc;
  const std::string_view document = root.raw();

  // Which occurrence of each name is the one kept: the last.
  std::unordered_map<std::string_view, std::size_t> last;
  std::size_t index = 0;
  // For {"a":1,"b":2,"a":3} this ends with a at 2 and b at 1, so the second pass writes b, then a
  // with 3.
  for (json::Member m : root.members()) last[m.key] = index++;

  std::string out;
  out.reserve(document.size() + 256);
  json::Writer w(out);
  w.beginObject();
  index = 0;
  for (json::Member m : root.members()) {
    const std::size_t at = index++;
    if (last[m.key] != at) continue;
    if (std::find(replaced.begin(), replaced.end(), m.key) != replaced.end()) continue;
    w.key(m.key).raw(m.value.raw());
  }
  writeAdded(w);
  w.endObject();
  if (!w.ok()) return {WithMembers::Outcome::kWriteFailed, {}};
  return {WithMembers::Outcome::kWritten, std::move(out)};
}

}  // namespace halvo::recommend::detail
