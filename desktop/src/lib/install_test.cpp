// The release package end to end, in a private home: made by the packaging
// script from the built programs (the test host as the desktop, so that the
// page can be driven; once for all the tests, by test/packages.sh),
// installed by its `install`, started under Xvfb against
// the stand-in service with the real agent, updated from a loopback feed to a
// second package and taken off again by its uninstaller. The home's file list
// afterwards is the one from before the install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "desktop/src/update/test/release.hpp"
#include "testing/standin/accounts.hpp"
#include "testing/standin/standin.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/keyring_env.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::desktop::update::test;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::eventually;
using tarnwick::testing::Proc;

const auto* const keyring = tarnwick::testing::KeyringEnvironment::Install();
// Read before the keyring's environment drops it: the window needs it.
const char* const kDisplayAtStart = std::getenv("DISPLAY");
const std::string kDisplay = kDisplayAtStart ? kDisplayAtStart : "";

// Other programs' files that a GTK and WebKit window leaves in a home
// (fonts, shaders, settings): not Tarnwick's to make or to remove.
bool foreign(const std::string& relative) {
  for (const char* other :
       {".cache/fontconfig", ".cache/mesa_shader_cache", ".config/dconf", ".config/pulse",
        ".local/share/recently-used.xbel", ".pki", ".local/share/keyrings", ".dbus"}) {
    if (relative == other || relative.starts_with(std::string(other) + "/")) return true;
  }
  return false;
}

// Every entry of `home` (relative, links with their targets), but others'.
std::set<std::string> home_list(const std::string& home) {
  std::set<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    const auto relative = fs::relative(e.path(), home).string();
    if (foreign(relative)) continue;
    out.insert(e.is_symlink() ? relative + " -> " + fs::read_symlink(e.path()).string() : relative);
  }
  return out;
}

// The page's part: sign in and pair on the first version, then look for the
// update and install it; on the version the update brought, uninstall.
constexpr const char* kScript = R"(
  const { invoke, Channel } = window.__TARNWICK__;
  const me = await invoke('test_installation', {});
  if (me.version === '0.2.0') {
    await invoke('sign_in', { email: 'ada@example.com', password: 'correct horse battery' });
    const paired = await invoke('pair', { name: 'rig-1' });
    const found = await invoke('update_check', {});
    const pairs = [];
    try {
      await invoke('update_install', { progress: new Channel((p) => pairs.push(p)) });
      return { phase: 'old', unexpected: 'the install answered' };
    } catch (e) {
      return { phase: 'old', paired, found, error: e, pairs: pairs.length };
    }
  }
  const report = await invoke('uninstall',
                              { choices: { delete_models: true, remove_from_account: false } });
  return { phase: 'new', me, report };
)";

// The packages the fixture made (test/packages.sh): the folder its file
// names, once its mark says all of it is there.
const char* const kPackagesFile = std::getenv("TARNWICK_TEST_PACKAGES");

std::string packages() {
  if (!kPackagesFile) {
    ADD_FAILURE() << "TARNWICK_TEST_PACKAGES is not set: run the tests through ctest";
    return "";
  }
  std::string folder = slurp(kPackagesFile);
  while (!folder.empty() && folder.back() == '\n') folder.pop_back();
  if (folder.empty() || !fs::exists(folder + "/made")) {
    ADD_FAILURE() << "the packages were not made (" << kPackagesFile << ": " << folder << ")";
    return "";
  }
  return folder;
}

// The home is in memory where there is room, as the packages are: an
// installation is hundreds of megabytes.
std::string roomy_parent() {
  struct statvfs fs {};
  if (::statvfs("/dev/shm", &fs) == 0 && fs.f_bavail * fs.f_frsize >= (4ull << 30)) {
    return "/dev/shm";
  }
  return "/tmp";
}

// A home with files of the owner's beside where Tarnwick goes.
std::string owners_home(const TempDir& dir) {
  const auto home = dir / "home";
  fs::create_directories(home + "/.config");
  fs::create_directories(home + "/.cache");
  fs::create_directories(home + "/.local/lib");
  fs::create_directories(home + "/.local/bin");
  fs::create_directories(home + "/.local/share/applications");
  spit(home + "/.local/lib/notes", "mine");
  spit(home + "/.local/bin/backup.sh", "mine");
  spit(home + "/.local/share/applications/editor.desktop", "mine");
  return home;
}

EnvChanges home_env(const std::string& home, std::optional<std::string> server) {
  return {{"HOME", home},
          {"XDG_CONFIG_HOME", std::nullopt},
          {"XDG_DATA_HOME", std::nullopt},
          {"XDG_CACHE_HOME", std::nullopt},
          {"XDG_RUNTIME_DIR", std::nullopt},
          {"TARNWICK_SERVER", server},
          {"TARNWICK_IDENTITY_PLAIN", "1"},
          {"NO_AT_BRIDGE", "1"},
          {"DISPLAY", kDisplay},
          {"GDK_BACKEND", "x11"},
          {"GSETTINGS_BACKEND", "memory"},
          {"MESA_SHADER_CACHE_DISABLE", "true"},
          {"LSAN_OPTIONS", std::string("suppressions=") + TARNWICK_SOURCE_DIR +
                               "/testing/lsan.supp:print_suppressions=0"}};
}

TEST(Package, InstallsIntoAPrivateHomeOnceThoughRunTwice) {
  const auto made = packages();
  ASSERT_FALSE(made.empty());
  TempDir dir(roomy_parent());
  const auto home = owners_home(dir);
  const auto env = home_env(home, std::nullopt);
  const auto installed = run_program({made + "/first/tarnwick/install", "--user"}, env);
  ASSERT_EQ(installed.status, 0) << installed.err;
  const auto folder = home + "/.local/lib/tarnwick";
  EXPECT_EQ(fs::read_symlink(home + "/.local/bin/tarnwick-desktop"),
            folder + "/bin/tarnwick-desktop");
  EXPECT_TRUE(fs::is_regular_file(folder + "/bin/tarnwick-agent"));
  const auto entry = slurp(home + "/.local/share/applications/net.tarnwick.desktop.desktop");
  EXPECT_NE(entry.find("Exec=" + folder + "/bin/tarnwick-desktop\n"), std::string::npos) << entry;
  EXPECT_TRUE(fs::is_symlink(home + "/.local/share/icons/hicolor/128x128/apps/"
                                    "net.tarnwick.desktop.png"));
  // Again: the same installation, nothing of it twice.
  const auto once = home_list(home);
  ASSERT_EQ(run_program({made + "/first/tarnwick/install", "--user"}, env).status, 0);
  EXPECT_EQ(home_list(home), once);
}

TEST(Package, UpdatesAndUninstallsFromItsWindowInAPrivateHome) {
  const auto made = packages();
  ASSERT_FALSE(made.empty());
  TempDir dir(roomy_parent());
  tarnwick::testing::standin::Standin service;
  ASSERT_TRUE(service.start());
  service.accounts().add("ada@example.com", "correct horse battery");
  ReleaseHost feed;
  // The feed as the packaging script wrote it, at this host's address.
  auto latest = nlohmann::json::parse(slurp(made + "/second/latest.json"));
  latest["platforms"]["linux-x86_64"]["url"] = feed.url("/tarnwick-0.3.0.tar.gz");
  feed.serve("/latest.json", latest.dump());
  feed.serve("/tarnwick-0.3.0.tar.gz", slurp(made + "/second/tarnwick-0.3.0.tar.gz"));

  const auto home = owners_home(dir);
  const auto before = home_list(home);
  auto env = home_env(home, service.base_url());
  const auto installed = run_program({made + "/first/tarnwick/install", "--user"}, env);
  ASSERT_EQ(installed.status, 0) << installed.err;
  const auto folder = home + "/.local/lib/tarnwick";

  spit(dir / "script.js", kScript);
  env["TARNWICK_TEST_SCRIPT"] = dir / "script.js";
  env["TARNWICK_TEST_UPDATE_FEED"] = feed.url("/latest.json");
  env["TARNWICK_TEST_UPDATE_KEY"] = tarnwick::base::base64(slurp(made + "/key.pub"));
  env["TARNWICK_TEST_SUPERVISE"] = "1";
  Proc app({home + "/.local/bin/tarnwick-desktop"}, env);
  // Two starts of the sanitizer build's window and an update between them.
  const auto result = app.line("result: ", std::chrono::seconds(200));
  ASSERT_TRUE(result) << "the page gave no result";
  const auto r = nlohmann::json::parse(*result);
  ASSERT_EQ(r["phase"], "new") << r.dump();
  EXPECT_EQ(r["me"]["folder"], folder);
  EXPECT_EQ(r["me"]["version"], "0.3.0") << "the new version runs";
  EXPECT_EQ(feed.asked("/tarnwick-0.3.0.tar.gz"), 1);
  const auto& report = r["report"];
  EXPECT_EQ(report["app"], "uninstaller_started") << report.dump();
  EXPECT_EQ(report["failed"], nlohmann::json::array()) << report.dump();
  EXPECT_EQ(app.ended(), 0);
  EXPECT_EQ(service.devices().size(), 1u) << "paired, and left on the account as asked";

  // The uninstaller runs on after the window; it is done once its folder is.
  EXPECT_TRUE(eventually([&] { return !fs::exists(folder); }));
  EXPECT_FALSE(fs::exists(folder + ".staging")) << "the old version is gone";
  EXPECT_EQ(slurp(home + "/.local/lib/notes"), "mine");
  EXPECT_EQ(slurp(home + "/.local/bin/backup.sh"), "mine");
  EXPECT_EQ(slurp(home + "/.local/share/applications/editor.desktop"), "mine");
  const auto after = home_list(home);
  EXPECT_EQ(after, before);
  for (const auto& f : after) {
    if (!before.contains(f)) ADD_FAILURE() << "left behind: " << f;
  }
}

}  // namespace
