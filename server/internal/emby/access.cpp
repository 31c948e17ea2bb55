/*
 * Keeps results in a list ordered by insertion and a map from key to list node, changed together
 * under one mutex. The mutex is released while Emby is asked, so two threads can ask about the
 * same key at once. The later one then replaces the earlier entry.
 */
#include "emby/access.h"

namespace halvo::emby {

ItemAccess::ItemAccess(const Client& client, Options options)
    : client_(client), opts_(std::move(options)) {
  if (!opts_.now) opts_.now = [] { return platform::Clock::now(); };
  // With 0 the eviction loop in visible would call front() on an empty list.
  if (opts_.maxEntries == 0) opts_.maxEntries = 1;
}

platform::Result<bool> ItemAccess::visible(const platform::Context& ctx, const Credentials& viewer,
                                           std::string_view itemId) {
  std::string key = viewer.UserID;
  // The NUL keeps user "ab" with item "c" apart from "a" with "bc".
  key.push_back('\0');
  key.append(itemId);
  {
    std::lock_guard lock(mu_);
    if (auto it = byKey_.find(key); it != byKey_.end()) {
      if (opts_.now() < it->second->expires) return it->second->visible;
      entries_.erase(it->second);
      byKey_.erase(it);
    }
  }

  bool shown = true;
  if (auto item = client_.Item(ctx, viewer, itemId, ""); !item) {
    const auto* api = item.error().as<APIError>();
    if (api == nullptr || (api->StatusCode != 404 && api->StatusCode != 403)) {
      return platform::Fail(item.error());
    }
    shown = false;
  }

  std::lock_guard lock(mu_);
  if (auto it = byKey_.find(key); it != byKey_.end()) {
    entries_.erase(it->second);
    byKey_.erase(it);
  }
  while (entries_.size() >= opts_.maxEntries) {
    byKey_.erase(entries_.front().key);
    entries_.pop_front();
  }
  entries_.push_back(Entry{key, shown, opts_.now() + opts_.lifetime});
  byKey_.emplace(std::move(key), std::prev(entries_.end()));
  return shown;
}

}  // namespace halvo::emby
