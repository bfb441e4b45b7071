// The isolation fixture as a test sees it: the KEY=VALUE file that
// fixture.sh up writes (its path in TARNWICK_ISOLATION_ENV, which CTest sets
// for tests registered with tarnwick_isolation_tests). A missing or partial
// file is an error the test reports as a failure: the real box and registry
// are what these tests are about.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "testing/tools/process.hpp"

namespace tarnwick::testing {

// The value of a "key=value" line a probe printed, or "<no KEY>".
inline std::string probe_field(const std::string& out, const std::string& key) {
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    if (out.compare(at, key.size() + 1, key + "=") == 0) {
      return out.substr(at + key.size() + 1, end - at - key.size() - 1);
    }
    at = end + 1;
  }
  return "<no " + key + ">";
}

class IsolationEnv {
 public:
  static IsolationEnv load() {
    IsolationEnv env;
    const char* path = std::getenv("TARNWICK_ISOLATION_ENV");
    if (path == nullptr || *path == '\0') {
      env.error_ =
          "TARNWICK_ISOLATION_ENV is not set: run this test through ctest, which starts "
          "the isolation fixture";
      return env;
    }
    std::ifstream in(path);
    if (!in) {
      env.error_ =
          std::string("no isolation environment at ") + path + " (did the isolation_up test fail?)";
      return env;
    }
    std::string line;
    while (std::getline(in, line)) {
      auto eq = line.find('=');
      if (line.empty() || eq == std::string::npos || eq == 0) {
        env.error_ = std::string("bad line in ") + path + ": " + line;
        return env;
      }
      env.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    for (const char* key :
         {"TARNWICK_ISO_ROOT", "TARNWICK_ISO_SHIMS", "TARNWICK_ISO_BOX", "TARNWICK_ISO_TOOLS",
          "TARNWICK_ISO_IMAGE", "TARNWICK_ISO_PYIMAGE", "TARNWICK_ISO_REGISTRY", "CONTAINERS_CONF",
          "CONTAINERS_STORAGE_CONF", "CONTAINERS_REGISTRIES_CONF"}) {
      if (env.get(key).empty()) {
        env.error_ = std::string(path) + " has no " + key;
        return env;
      }
    }
    return env;
  }

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // A key's value, or "" when it is absent.
  std::string get(const std::string& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? std::string() : it->second;
  }
  std::string root() const { return get("TARNWICK_ISO_ROOT"); }
  std::string image() const { return get("TARNWICK_ISO_IMAGE"); }
  // The pinned image with python3.
  std::string python_image() const { return get("TARNWICK_ISO_PYIMAGE"); }
  std::string tool(const std::string& script) const {
    return get("TARNWICK_ISO_TOOLS") + "/" + script;
  }

  // For a child: the box's systemd-run and systemctl first on PATH, and
  // podman's own configuration.
  EnvChanges child_env() const {
    const char* path = std::getenv("PATH");
    EnvChanges env{{"PATH", get("TARNWICK_ISO_SHIMS") + ":" + (path ? path : "/usr/bin:/bin")}};
    for (const char* key :
         {"CONTAINERS_CONF", "CONTAINERS_STORAGE_CONF", "CONTAINERS_REGISTRIES_CONF"}) {
      env[key] = get(key);
    }
    return env;
  }

  // Puts child_env() into this process's own environment.
  void export_child_env() const {
    for (const auto& [key, value] : child_env()) ::setenv(key.c_str(), value->c_str(), 1);
  }
  // A fresh, empty folder under the root (where the box can bind it), named
  // for the test and this process.
  std::string fresh_folder(const std::string& prefix, const std::string& test) const {
    const std::string dir = root() + "/" + prefix + "-" + test + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
  }

 private:
  std::map<std::string, std::string> values_;
  std::string error_;
};

}  // namespace tarnwick::testing
