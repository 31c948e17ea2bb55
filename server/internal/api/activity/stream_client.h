// A console's end of the live activity stream, for the tests: opens the stream over a real
// connection and reads it on a thread of its own, keeping the ids of the frames and the number
// of keep-alive comments, until the stream ends or the client is destroyed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/context.h"
#include "platform/http/client.h"

namespace halvo::api::testing {

class StreamClient {
 public:
  // Opens `url` with the admin token and the given Last-Event-ID (none when empty).
  StreamClient(std::string url, std::string adminToken, std::string lastEventID = "")
      : scope_(platform::Context::background().withCancel()),
        client_(platform::http::ClientOptions{.timeout = std::chrono::milliseconds(0)}) {
    platform::http::ClientRequest req;
    req.url = std::move(url);
    req.headers.set("Authorization", "Bearer " + adminToken);
    if (!lastEventID.empty()) req.headers.set("Last-Event-ID", lastEventID);
    auto stream = client_.open(scope_.ctx(), std::move(req));
    if (!stream) {
      ADD_FAILURE() << stream.error().message();
      ended_ = true;
      return;
    }
    status_ = stream->status();
    contentType_ = std::string(stream->headers().get("Content-Type"));
    reader_ = std::thread([this, s = std::move(*stream)]() mutable { read(s); });
  }
  ~StreamClient() {
    scope_.cancel();
    if (reader_.joinable()) reader_.join();
  }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  int status() const { return status_; }
  const std::string& contentType() const { return contentType_; }

  std::vector<std::int64_t> ids() const {
    std::lock_guard lock(mu_);
    return ids_;
  }
  std::vector<std::string> frames() const {
    std::lock_guard lock(mu_);
    return frames_;
  }
  int keepAlives() const {
    std::lock_guard lock(mu_);
    return keepAlives_;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  // Waits until `done` holds (checked after every frame) or `limit` passes; whether it holds.
  bool waitFor(const std::function<bool(const StreamClient&)>& done,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] {
      // `done` reads under the lock itself; what arrives while it runs is looked at again
      // before waiting, or its wake-up would be missed.
      for (;;) {
        const std::uint64_t seen = changes_;
        lock.unlock();
        const bool ok = done(*this);
        lock.lock();
        if (ok || changes_ == seen) return ok;
      }
    });
  }

 private:
  void read(platform::http::ClientStream& s) {
    std::string buffer;
    while (true) {
      auto chunk = s.next();
      if (!chunk || chunk->empty()) break;
      buffer.append(*chunk);
      std::size_t end;
      while ((end = buffer.find("\n\n")) != std::string::npos) {
        const std::string frame = buffer.substr(0, end + 2);
        buffer.erase(0, end + 2);
        std::lock_guard lock(mu_);
        if (frame.starts_with(":")) {
          ++keepAlives_;
        } else {
          frames_.push_back(frame);
          if (frame.starts_with("id: ")) ids_.push_back(std::stoll(frame.substr(4)));
        }
        ++changes_;
        cv_.notify_all();
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    ++changes_;
    cv_.notify_all();
  }

  platform::CancelScope scope_;
  platform::http::Client client_;
  int status_ = 0;
  std::string contentType_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::int64_t> ids_;
  std::vector<std::string> frames_;
  int keepAlives_ = 0;
  bool ended_ = false;
  std::uint64_t changes_ = 0;  // frames, comments and the end seen so far
  std::thread reader_;
};

}  // namespace halvo::api::testing
