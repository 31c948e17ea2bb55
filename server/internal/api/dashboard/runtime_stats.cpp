#include "api/dashboard/runtime_stats.h"

#include <dlfcn.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <tuple>

#include "platform/json/json.h"

namespace halvo::api {

namespace {

// A line of /proc/self/status ("Threads", "VmRSS" in kB, "VmStk" in kB); 0 when missing.
std::uint64_t procStatus(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 &&
        line[key.size()] == ':') {
      std::string_view rest = std::string_view(line).substr(key.size() + 1);
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      std::uint64_t v = 0;
      std::from_chars(rest.data(), rest.data() + rest.size(), v);
      return v;
    }
  }
  return 0;
}

// The control group's memory limit (cgroup v2), or nothing.
std::int64_t cgroupMemoryLimit() {
  std::ifstream in("/sys/fs/cgroup/memory.max");
  std::string text;
  if (!(in >> text) || text == "max") return std::numeric_limits<std::int64_t>::max();
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || v <= 0) return std::numeric_limits<std::int64_t>::max();
  return v;
}

using Mallctl = int (*)(const char*, void*, std::size_t*, void*, std::size_t);

// jemalloc's statistics, when jemalloc is the allocator of this process.
bool jemallocStats(RuntimeStatus& s) {
  auto mallctl = reinterpret_cast<Mallctl>(dlsym(RTLD_DEFAULT, "mallctl"));
  if (mallctl == nullptr) return false;
  std::uint64_t epoch = 1;
  std::size_t len = sizeof(epoch);
  mallctl("epoch", &epoch, &len, &epoch, sizeof(epoch));  // refreshes the figures
  const auto read = [mallctl](const char* name) -> std::uint64_t {
    std::size_t v = 0;
    std::size_t n = sizeof(v);
    return mallctl(name, &v, &n, nullptr, 0) == 0 ? v : 0;
  };
  s.HeapAlloc = read("stats.allocated");
  s.HeapInuse = read("stats.active");
  const std::uint64_t mapped = read("stats.mapped");
  s.HeapIdle = mapped > s.HeapInuse ? mapped - s.HeapInuse : 0;
  s.HeapReleased = read("stats.retained");
  return true;
}

void libcStats(RuntimeStatus& s) {
  const struct mallinfo2 mi = mallinfo2();
  s.HeapAlloc = mi.uordblks + mi.hblkhd;
  s.HeapInuse = s.HeapAlloc;
  s.HeapIdle = mi.fordblks;
  s.HeapReleased = 0;
}

}  // namespace

RuntimeStatus runtimeStatus() {
  RuntimeStatus s;
  s.Goroutines = std::max<std::int64_t>(1, static_cast<std::int64_t>(procStatus("Threads")));
  cpu_set_t set;
  CPU_ZERO(&set);
  s.Gomaxprocs = sched_getaffinity(0, sizeof(set), &set) == 0 ? std::max(1, CPU_COUNT(&set)) : 1;
  if (!jemallocStats(s)) libcStats(s);
  s.StackInuse = procStatus("VmStk") * 1024;
  s.Sys = procStatus("VmRSS") * 1024;
  s.MemoryLimit = cgroupMemoryLimit();
  return s;
}

void writeJSON(platform::json::Writer& w, const RuntimeStatus& s) {
  w.beginObject()
      .key("goroutines")
      .int64(s.Goroutines)
      .key("gomaxprocs")
      .int64(s.Gomaxprocs)
      .key("heapAlloc")
      .uint64(s.HeapAlloc)
      .key("heapInuse")
      .uint64(s.HeapInuse)
      .key("heapIdle")
      .uint64(s.HeapIdle)
      .key("heapReleased")
      .uint64(s.HeapReleased)
      .key("stackInuse")
      .uint64(s.StackInuse)
      .key("sys")
      .uint64(s.Sys)
      .key("nextGc")
      .uint64(s.NextGC)
      .key("numGc")
      .uint64(s.NumGC)
      .key("memoryLimit")
      .int64(s.MemoryLimit)
      .key("localCache")
      .beginObject()
      .key("hits")
      .uint64(s.LocalCache.hits)
      .key("misses")
      .uint64(s.LocalCache.misses)
      .key("invalidations")
      .uint64(s.LocalCache.invalidations)
      .key("flushes")
      .uint64(s.LocalCache.flushes)
      .key("evictions")
      .uint64(s.LocalCache.evictions)
      .endObject();
  if (s.Http) {
    const platform::http::ServerStats& h = *s.Http;
    w.key("http")
        .beginObject()
        .key("connections")
        .uint64(h.connections)
        .key("connectionLimit")
        .uint64(h.connectionLimit)
        .key("evicted")
        .uint64(h.evicted)
        .key("memoryLimit")
        .uint64(h.memoryLimit)
        .key("memoryUsed")
        .uint64(h.memoryUsed)
        .key("memoryByHolder")
        .beginObject()
        .key("strangers")
        .uint64(h.memoryByTrust[0])
        .key("members")
        .uint64(h.memoryByTrust[1])
        .key("trusted")
        .uint64(h.memoryByTrust[2])
        .endObject()
        .key("shed")
        .uint64(h.shed);
    // In the engine's order of its bounds.
    static constexpr const char* kBounds[] = {"connectionLimit",
                                              "connectionsPerAddress",
                                              "connectionsPerNetwork",
                                              "memory",
                                              "memoryPerHolder",
                                              "strangersMemory",
                                              "membersMemory",
                                              "headerSize",
                                              "targetLength",
                                              "uploadSlots",
                                              "bodyLength",
                                              "connectionsPerCredential",
                                              "membersConnections",
                                              "handlersPerHolder",
                                              "strangersHandlers",
                                              "membersHandlers"};
    static_assert(std::size(kBounds) == std::tuple_size_v<decltype(h.refused)>);
    w.key("refused").beginObject();
    for (std::size_t i = 0; i < h.refused.size(); ++i) w.key(kBounds[i]).uint64(h.refused[i]);
    w.endObject().key("abandonedUploads").uint64(h.abandonedUploads).endObject();
  }
  w.endObject();
}

}  // namespace halvo::api
