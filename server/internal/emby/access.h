// Whether Emby shows an item to a viewer: for answers about one item that the gateway serves
// from a cache shared by every viewer or from its own store (preview frames, chapter markers,
// stored subtitles), which must not reach a viewer Emby hides the item from (parental rating,
// library access, a title hidden from that user).
//
// The check is one item read as the viewer (no fields asked), kept per viewer and item for a
// short while, so a television scrubbing through preview frames asks Emby once, not once per
// frame. Both outcomes are kept; failures are not.
//
// Thread-safe; holds at most `maxEntries` results (the oldest dropped first).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "emby/client.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace halvo::emby {

class ItemAccess {
 public:
  struct Options {
    platform::Clock::duration lifetime = std::chrono::seconds(60);
    std::size_t maxEntries = 20000;
    // The steady clock when empty.
    std::function<platform::Clock::time_point()> now;
  };

  ItemAccess(const Client& client, Options options);
  explicit ItemAccess(const Client& client) : ItemAccess(client, Options{}) {}
  ItemAccess(const ItemAccess&) = delete;
  ItemAccess& operator=(const ItemAccess&) = delete;

  // True when Emby shows the item to the viewer; false when it answers 404 or 403 for it
  // (hidden, or no such item). Any other failure (Emby unreachable, the viewer's token
  // refused) comes back as the error, unchanged, and is not kept.
  platform::Result<bool> visible(const platform::Context& ctx, const Credentials& viewer,
                                 std::string_view itemId);

 private:
  struct Entry {
    std::string key;
    bool visible = false;
    platform::Clock::time_point expires;
  };

  const Client& client_;
  Options opts_;
  std::mutex mu_;
  std::list<Entry> entries_;  // oldest first
  std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

}  // namespace halvo::emby
