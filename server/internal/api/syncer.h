// The library importer as the API sees it: whether an import is running, and starting one. The
// admin console's import endpoints go through this handle, so their tests can hand the server
// an importer of their own.
#pragma once

#include <string_view>

#include "library/syncer.h"
#include "platform/core/context.h"

namespace halvo::api {

class SyncerHandle {
 public:
  virtual ~SyncerHandle() = default;
  // Whether an import is in progress in this process.
  virtual bool Running() const = 0;
  // Runs one import on the caller's thread (library::Syncer::Sync).
  virtual library::SyncOutcome Sync(const platform::Context& ctx, std::string_view kind,
                                    std::string_view trigger) = 0;
};

// The gateway's one importer behind the handle; `syncer` must outlive it.
class LibrarySyncer final : public SyncerHandle {
 public:
  explicit LibrarySyncer(library::Syncer& syncer) : syncer_(syncer) {}
  bool Running() const override { return syncer_.Running(); }
  library::SyncOutcome Sync(const platform::Context& ctx, std::string_view kind,
                            std::string_view trigger) override {
    return syncer_.Sync(ctx, kind, trigger);
  }

 private:
  library::Syncer& syncer_;
};

}  // namespace halvo::api
