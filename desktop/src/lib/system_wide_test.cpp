// An installation whose folder is root's, run by another user: the real
// backend (tarnwick-bridge-host, installed as the desktop program in a
// root's installation folder) started as that user, asked over loopback as
// the page asks it.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>

#include "desktop/src/lib/test/bridge_host.hpp"
#include "desktop/src/update/test/release.hpp"
#include "testing/tools/child.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::desktop::update::test;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::Proc;

constexpr uid_t kNobody = 65534;

// The bridge host as `argv` starts it, and one call at a time to it.
class Backend : public tarnwick::desktop::lib::test::BridgeHost {
 public:
  using tarnwick::desktop::lib::test::BridgeHost::BridgeHost;

  // The answer's JSON: {"ok", "value" or "error"}.
  nlohmann::json invoke(const std::string& cmd, const std::string& args = "{}") {
    const auto text = answer(cmd, args);
    return text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json(nullptr);
  }
};

TEST(SystemWide, AnInstallationThisUserMayNotReplaceIsNotOfferedItsUpdate) {
  TempDir t;
  ::chmod(t.path().c_str(), 0755);
  // Root's installation, as the installer makes it system-wide.
  const auto install = t / "opt/tarnwick";
  fs::create_directories(install + "/bin");
  const auto program = install + "/bin/tarnwick-desktop";
  std::error_code ec;
  fs::create_hard_link(std::string(TARNWICK_BIN_DIR) + "/tarnwick-bridge-host", program, ec);
  if (ec) fs::copy_file(std::string(TARNWICK_BIN_DIR) + "/tarnwick-bridge-host", program);
  spit(install + "/tarnwick-installation", "product=Tarnwick\nversion=0.2.0\n");
  spit(install + "/uninstall", "#!/bin/sh\n");
  for (const auto& f : {t / "opt", install, install + "/bin", install + "/uninstall"}) {
    ::chmod(f.c_str(), 0755);
  }
  ReleaseHost feed;
  feed.serve("/latest.json", R"({"version":"0.3.0","platforms":{"linux-x86_64":{"url":")" +
                                 feed.url("/p.tar") + R"(","signature":"c2ln"}}})");
  feed.serve("/p.tar", "the package");
  const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  const struct {
    const char* name;
    uid_t user;
    std::vector<std::string> prefix;
    bool can_update, as_root;
    int downloads;  // of the package by update_install
  } cases[] = {
      // Root may replace its own folder: offered, and the install goes as
      // far as the package (whose signature is no signature).
      {"root", 0, {}, true, false, 1},
      {"another user", kNobody, as_nobody, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user's own home.
    const auto home = t / ("home-" + std::to_string(c.user));
    fs::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), c.user, c.user), 0);
    const EnvChanges env{{"HOME", home},
                         {"XDG_CONFIG_HOME", std::nullopt},
                         {"XDG_DATA_HOME", std::nullopt},
                         {"XDG_CACHE_HOME", std::nullopt},
                         {"XDG_RUNTIME_DIR", std::nullopt},
                         {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    auto argv = c.prefix;
    argv.insert(argv.end(), {program, "--port", "0", "--update-feed", feed.url("/latest.json")});
    Backend backend(argv, env);
    ASSERT_TRUE(backend.ok()) << "the backend did not start";
    auto about = backend.invoke("about");
    ASSERT_TRUE(about.is_object()) << about.dump();
    EXPECT_EQ(about["value"]["can_update"], c.can_update) << about.dump();
    EXPECT_EQ(about["value"]["update_as_root"], c.as_root) << about.dump();
    // The check still tells of the release; the install is refused before
    // anything is downloaded.
    auto found = backend.invoke("update_check");
    EXPECT_EQ(found["value"]["version"], "0.3.0") << found.dump();
    const int before = feed.asked("/p.tar");
    auto installed = backend.invoke("update_install", R"({"progress":{"__TARNWICK_CHANNEL__":1}})");
    EXPECT_EQ(installed["ok"], false) << installed.dump();
    if (c.as_root) {
      EXPECT_EQ(installed["error"],
                nlohmann::json::parse(
                    R"({"code":"update_failed","status":0,"retry_ms":null,"kind":"system_wide"})"))
          << installed.dump();
    }
    EXPECT_EQ(feed.asked("/p.tar") - before, c.downloads);
  }
}

}  // namespace
