// Small helpers the loopback scenarios share.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "testing/tools/process.hpp"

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

// For the benches that open the desktop's window: fresh folders under `home`
// and the private keyring's session bus, so the page reaches its gate (a
// credential store that cannot be read stops it at a notice instead). False,
// with the reason on standard error, when the keyring did not start.
inline bool enter_private_desktop(const tarnwick::testing::TempDir& home,
                                  const tarnwick::testing::KeyringSession& keyring,
                                  const char* bench) {
  if (!keyring.ok()) {
    std::fprintf(stderr, "%s: %s\n", bench, keyring.error().c_str());
    return false;
  }
  // The keyring's variables drop DISPLAY, which the windows here need.
  const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  keyring.apply();
  ::setenv("DISPLAY", display.c_str(), 1);
  for (const char* d : {"config", "data", "cache"}) std::filesystem::create_directories(home / d);
  ::setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (home / "cache").c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return true;
}

}  // namespace tarnwick::bench
