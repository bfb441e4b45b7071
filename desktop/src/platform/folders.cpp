#include "desktop/src/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/files.hpp"

namespace tarnwick::desktop::platform {

namespace {

// XDG values must be absolute; relative ones are ignored, as the XDG base
// directory rules require.
std::string absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || v[0] != '/') return {};
  return v;
}

base::Result<std::string> under_home(const char* variable, const char* fallback) {
  if (auto v = absolute_env(variable); !v.empty()) return v;
  auto home = home_dir();
  if (!home) return home;
  return base::join_path(*home, fallback);
}

}  // namespace

base::Result<std::string> home_dir() {
  if (auto v = absolute_env("HOME"); !v.empty()) return v;
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir);
  }
  return base::fail("cannot find the home folder");
}

base::Result<std::string> roaming_data_dir() { return under_home("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> local_data_dir() { return under_home("XDG_DATA_HOME", ".local/share"); }
base::Result<std::string> cache_dir() { return under_home("XDG_CACHE_HOME", ".cache"); }

base::Result<std::string> runtime_dir() {
  if (auto v = absolute_env("XDG_RUNTIME_DIR"); !v.empty()) return v;
  return cache_dir();
}

base::Result<std::string> executable_path() {
  std::vector<char> buf(4096);
  for (;;) {
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return base::fail(base::path_error("readlink", "/proc/self/exe", errno));
    if (static_cast<std::size_t>(n) < buf.size())
      return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace tarnwick::desktop::platform
