// The process figures of GET /admin/api/runtime, taken at the moment of the call.
//
// The members keep the names the console reads; in this process they mean:
//   goroutines     threads of the process (at least 1)
//   gomaxprocs     CPUs the process may run on
//   heapAlloc      bytes the program holds allocated
//   heapInuse      bytes of the allocator's pages in use (allocated and their overhead)
//   heapIdle       bytes the allocator holds without use
//   heapReleased   bytes the allocator gave back to the system but keeps mapped
//   stackInuse     bytes of the main thread's stack in use
//   sys            resident bytes of the whole process
//   nextGc, numGc  0: there is no garbage collector
//   memoryLimit    the memory limit of the process's control group (the largest 64-bit value
//                  when there is none)
//   configuredLimit  left out: no memory-limit setting is read from the environment
//   localCache     what the in-process copies of hot Redis keys did since start: "hits",
//                  "misses", "invalidations", "flushes", "evictions" (all 0 without them)
//   http           what the HTTP engine's connections hold now and what its bounds refused
//                  since start (platform::http::ServerStats): "connections", "connectionLimit",
//                  "evicted", "memoryLimit", "memoryUsed", "memoryByHolder" ("strangers",
//                  "members", "trusted"), "shed", "refused" by bound ("connectionLimit",
//                  "connectionsPerAddress", "connectionsPerNetwork", "memory",
//                  "memoryPerHolder", "strangersMemory", "membersMemory", "headerSize" (431),
//                  "targetLength" (414), "uploadSlots" (503), "bodyLength" (413)) and
//                  "abandonedUploads"; left out where no engine serves the API (tests)
// With jemalloc (the gateway's allocator) its own statistics are read; otherwise the C
// library's allocator statistics.
#pragma once

#include <cstdint>
#include <optional>

#include "cache/local.h"
#include "platform/http/server.h"

namespace halvo::platform::json {
class Writer;
}

namespace halvo::api {

struct RuntimeStatus {
  std::int64_t Goroutines = 1;
  std::int64_t Gomaxprocs = 1;
  std::uint64_t HeapAlloc = 0;
  std::uint64_t HeapInuse = 0;
  std::uint64_t HeapIdle = 0;
  std::uint64_t HeapReleased = 0;
  std::uint64_t StackInuse = 0;
  std::uint64_t Sys = 0;
  std::uint64_t NextGC = 0;
  std::uint32_t NumGC = 0;
  std::int64_t MemoryLimit = 0;
  cache::LocalStats LocalCache;
  std::optional<platform::http::ServerStats> Http;
};

// The process figures; the local cache's are left for the caller, who holds the cache.
RuntimeStatus runtimeStatus();

// JSON: "goroutines", "gomaxprocs", "heapAlloc", "heapInuse", "heapIdle", "heapReleased",
// "stackInuse", "sys", "nextGc", "numGc", "memoryLimit", "localCache", and "http" when known.
void writeJSON(platform::json::Writer& w, const RuntimeStatus& s);

}  // namespace halvo::api
