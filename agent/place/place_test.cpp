#include "agent/place/place.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

namespace tarnwick::place {
namespace {

namespace fs = std::filesystem;

// Sets environment variables for one test and puts them back after.
class Env {
 public:
  void set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    for (auto& [k, v] : saved_) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    System = "linux";
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(Place, FoldersFollowTheSystemAndTheUsersFolders) {
  struct Case {
    const char* system;
    std::optional<std::string> xdg_config, xdg_cache, home;
    std::string home_dir, models_file, models_dir;
  };
  const Case cases[] = {
      {"linux", "/cfg", "/cache", "/h", "/cfg/tarnwick", "/etc/tarnwick-device/models.json",
       "/var/lib/tarnwick-device/models"},
      {"linux", std::nullopt, std::nullopt, "/h", "/h/.config/tarnwick",
       "/etc/tarnwick-device/models.json", "/var/lib/tarnwick-device/models"},
      {"windows", "/cfg", "/cache", "/h", "/cfg/tarnwick", "/cfg/tarnwick/models.json",
       "/cache/tarnwick/models"},
      {"windows", "/cfg", "relative", std::nullopt, "/cfg/tarnwick", "/cfg/tarnwick/models.json",
       "/cfg/tarnwick/models"},
      {"darwin", "/cfg", "/cache", "/h", "/cfg/tarnwick", "/cfg/tarnwick/models.json",
       "/cfg/tarnwick/models"},
      // No folder can be named at all.
      {"windows", std::nullopt, std::nullopt, std::nullopt, "", "/etc/tarnwick-device/models.json",
       "/var/lib/tarnwick-device/models"},
  };
  for (const auto& c : cases) {
    Env env;
    System = c.system;
    env.set("XDG_CONFIG_HOME", c.xdg_config);
    env.set("XDG_CACHE_HOME", c.xdg_cache);
    env.set("HOME", c.home);
    SCOPED_TRACE(std::string(c.system) + " " + c.xdg_config.value_or("-"));
    EXPECT_EQ(Home(), c.home_dir);
    EXPECT_EQ(ModelsFile(), c.models_file);
    EXPECT_EQ(ModelsDir(), c.models_dir);
  }
}

TEST(Place, ConfigFolderErrorsSayWhy) {
  Env env;
  env.set("XDG_CONFIG_HOME", "rel/dir");
  EXPECT_EQ(UserConfigDir().error().message(), "path in $XDG_CONFIG_HOME is relative");
  env.set("XDG_CONFIG_HOME", std::nullopt);
  env.set("HOME", std::nullopt);
  EXPECT_EQ(UserConfigDir().error().message(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST(Place, RuntimeIsAFileBesideTheProgram) {
  char buf[4096];
  const auto n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  ASSERT_GT(n, 0);
  const fs::path dir = fs::path(std::string(buf, n)).parent_path();
  Env env;
  for (const char* system : {"linux", "windows"}) {
    System = system;
    const fs::path runtime = dir / (System == "windows" ? "llama-server.exe" : "llama-server");
    fs::remove_all(runtime);
    EXPECT_EQ(Runtime(), "");
    fs::create_directory(runtime);
    EXPECT_EQ(Runtime(), "") << "a folder does not count";
    fs::remove(runtime);
    std::ofstream(runtime) << "#!/bin/sh\n";
    EXPECT_EQ(Runtime(), runtime.string());
    fs::remove(runtime);
  }
}

}  // namespace
}  // namespace tarnwick::place
