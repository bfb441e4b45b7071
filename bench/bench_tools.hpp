// Small helpers the loopback scenarios share.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace tarnwick::bench {

// This process's resident memory in KiB.
inline long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

}  // namespace tarnwick::bench
