#include "agent/place/place.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.hpp"

namespace tarnwick::place {

std::string System = "linux";

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

base::Result<std::string> xdg(const char* var, const char* fallback) {
  std::string dir = env(var);
  if (!dir.empty()) {
    if (dir.front() != '/') return base::fail(std::string("path in $") + var + " is relative");
    return dir;
  }
  const std::string home = env("HOME");
  if (home.empty()) {
    return base::fail(std::string("neither $") + var + " nor $HOME are defined");
  }
  return base::join_path(home, fallback);
}

}  // namespace

base::Result<std::string> UserConfigDir() { return xdg("XDG_CONFIG_HOME", ".config"); }
base::Result<std::string> UserCacheDir() { return xdg("XDG_CACHE_HOME", ".cache"); }

std::string Home() {
  auto dir = UserConfigDir();
  return dir ? base::join_path(*dir, "tarnwick") : "";
}

std::string ModelsFile() {
  if (System == "linux") return "/etc/tarnwick-device/models.json";
  const std::string home = Home();
  return home.empty() ? "/etc/tarnwick-device/models.json" : base::join_path(home, "models.json");
}

std::string ModelsDir() {
  if (System == "linux") return "/var/lib/tarnwick-device/models";
  if (System == "windows") {
    if (auto cache = UserCacheDir()) return base::join_path(base::join_path(*cache, "tarnwick"), "models");
  }
  const std::string home = Home();
  return home.empty() ? "/var/lib/tarnwick-device/models" : base::join_path(home, "models");
}

std::string Runtime() {
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  const std::string self(buf, static_cast<std::size_t>(n));
  const std::string path =
      base::join_path(base::parent_dir(self), System == "windows" ? "llama-server.exe" : "llama-server");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "";
  return path;
}

}  // namespace tarnwick::place
