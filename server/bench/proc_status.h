// A field of another process's /proc/<pid>/status, for the load clients that watch the server
// they load (its resident memory, its threads).
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace halvo::bench {

// The number after `field` ("VmRSS:", "Threads:") in /proc/<pid>/status; -1 without a pid, or
// when the process or the field is gone.
inline long processStatus(int pid, std::string_view field) {
  if (pid <= 0) return -1;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(field)) return std::atol(line.c_str() + field.size());
  return -1;
}

}  // namespace halvo::bench
