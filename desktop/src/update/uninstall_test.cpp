#include "desktop/src/update/uninstall.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/api.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/session/test/fake_token_store.hpp"
#include "desktop/src/update/tree.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::update {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::TempDir;

void touch(const std::string& path) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << "x";
}

bool there(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

TEST(RemoveTree, NeverFollowsLinksAndKeepsTheKeptPath) {
  TempDir t;
  // A link inside the tree to a folder outside it: the link goes, the folder stays.
  touch(t / "outside/precious");
  touch(t / "tree/a/file");
  fs::create_directory_symlink(t / "outside", t / "tree/a/link");
  fs::create_symlink(t / "outside/precious", t / "tree/filelink");
  EXPECT_EQ(remove_tree(t / "tree"), std::nullopt);
  EXPECT_FALSE(there(t / "tree"));
  EXPECT_TRUE(there(t / "outside/precious"));

  // A kept path two levels down: every other entry at both levels goes.
  touch(t / "k/one/keep/model.bin");
  touch(t / "k/one/other");
  touch(t / "k/two/file");
  touch(t / "k/top");
  EXPECT_EQ(remove_tree(t / "k", t / "k/one/keep"), std::nullopt);
  EXPECT_TRUE(there(t / "k/one/keep/model.bin"));
  EXPECT_FALSE(there(t / "k/one/other"));
  EXPECT_FALSE(there(t / "k/two"));
  EXPECT_FALSE(there(t / "k/top"));

  // A kept path that does not exist keeps nothing; a missing tree is no error.
  touch(t / "m/file");
  EXPECT_EQ(remove_tree(t / "m", t / "m/none"), std::nullopt);
  EXPECT_FALSE(there(t / "m"));
  EXPECT_EQ(remove_tree(t / "m"), std::nullopt);

  // The tree itself a link: only the link goes.
  fs::create_directory_symlink(t / "outside", t / "linked");
  EXPECT_EQ(remove_tree(t / "linked"), std::nullopt);
  EXPECT_FALSE(there(t / "linked"));
  EXPECT_TRUE(there(t / "outside/precious"));
}

// A folder whose owner may not write it is opened up before it is emptied.
// Another thread swaps it for a link to a folder outside, over and over,
// while the tree is removed: the folder outside keeps its mode and content.
TEST(RemoveTree, AFolderSwappedForALinkMidwayLeadsNowhere) {
  TempDir t;
  const auto outside = t / "outside";
  touch(outside + "/precious");
  ::chmod(outside.c_str(), 0500);
  const auto tree = t / "tree", a = tree + "/a", b = tree + "/b";
  // The swapper swaps while `go` is set; once `started` equals `ended` after
  // `go` was cleared, it swaps no more.
  std::atomic<bool> go{false}, done{false};
  std::atomic<long> started{0}, ended{0};
  std::thread swapper([&] {
    while (!done.load()) {
      ++started;
      if (go.load()) {
        ::syscall(SYS_renameat2, AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
      }
      ++ended;
    }
  });
  const auto mode_outside = [&] {
    struct stat st {};
    return ::lstat(outside.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  int rounds = 0;
  for (; rounds < 300 && mode_outside() == 0500; ++rounds) {
    touch(a + "/inner");
    ::chmod(a.c_str(), 0555);
    fs::create_directory_symlink(outside, b);
    go = true;
    (void)remove_tree(tree);  // may fail as the entries move; never outside
    go = false;
    while (started.load() != ended.load()) {
    }
    for (const auto& folder : {tree, a, b}) {
      struct stat st {};
      if (::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ::chmod(folder.c_str(), 0700);
    }
    std::error_code ec;
    fs::remove_all(tree, ec);
  }
  done = true;
  swapper.join();
  EXPECT_EQ(mode_outside(), 0500u) << "changed in round " << rounds;
  EXPECT_TRUE(there(outside + "/precious"));
}

TEST(RemoveTree, TheGuardRefusesFoldersTarnwickDidNotMake) {
  const std::vector<std::string> roots{"/home/ana/.config", "/"}, names{"tarnwick", "models"};
  struct Case {
    const char* folder;
    bool allowed;
  } cases[] = {
      {"/home/ana/.config/tarnwick", true},
      {"/home/ana/.config/x/models", true},
      {"home/ana/.config/tarnwick", false},
      {"/home/ana/.config/../tarnwick", false},
      {"/home/ana/.config/./tarnwick", false},
      {"/home/ana/.config/photos", false},
      {"/home/bob/tarnwick", false},
      {"/tarnwick", false},
      {"/home/ana/.config", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(folder_allowed(roots, names, c.folder), c.allowed) << c.folder;
}

// A home with the application's folders filled, an agent folder and models.
struct Home {
  TempDir t;
  UninstallPlaces places;
  Home() {
    ::setenv("XDG_CONFIG_HOME", (t / "config").c_str(), 1);
    places.roots = {t / "config", t / "data", t / "cache"};
    places.identifier = "app.tarnwick.desktop";
    places.agent_folder = t / "config/tarnwick";
    places.models_folder = t / "data/tarnwick/models";
    places.app_folders = {t / "config/app.tarnwick.desktop", t / "data/app.tarnwick.desktop",
                          t / "cache/app.tarnwick.desktop"};
    touch(t / "config/tarnwick/agent.log");
    touch(t / "data/tarnwick/models/m.gguf");
    touch(t / "config/app.tarnwick.desktop/settings.json");
    touch(t / "data/app.tarnwick.desktop/logs/l.txt");
    touch(t / "outside/precious");
    fs::create_directory_symlink(t / "outside", t / "data/app.tarnwick.desktop/link");
  }
};

TEST(Uninstall, TheReportSaysWhatWasRemovedAndWhatWasLeft) {
  Home home;
  agent::Agent agent;
  agent.folder = home.places.agent_folder;
  session::Session session(api::make_service("http://127.0.0.1:1/api/v1"),
                           std::make_shared<session::FakeTokenStore>("tok"));
  const platform::StartAtLogin login("app.tarnwick.desktop", "Tarnwick", "/bin/true", {});
  ASSERT_TRUE(login.enable());
  std::atomic<bool> leaving{false};
  const auto ctx = base::Context::background();

  auto got = uninstall(ctx, session, agent, leaving, login, {false, false}, home.places);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(leaving.load());
  const auto models = home.places.models_folder;
  EXPECT_EQ(*got,
            api::Json::parse(R"({"removed":["Start at login","The sign-in kept on this computer",)"
                             R"("This computer's identity and the agent's settings",)"
                             R"("The app's settings, logs and saved data"],)"
                             R"("kept":["The downloaded model files, in )" +
                             models + R"("],"failed":[],"app":"left","app_note":")" +
                             kAppNoteMissing + "\"}"));
  EXPECT_FALSE(there(home.places.agent_folder));
  for (const auto& f : home.places.app_folders) EXPECT_FALSE(there(f)) << f;
  EXPECT_TRUE(there(models + "/m.gguf"));
  EXPECT_TRUE(there(home.t / "outside/precious")) << "a link inside is not followed";
  EXPECT_FALSE(*login.is_enabled());

  // Models too, with the uninstaller beside the programs; a folder outside
  // the roots is refused.
  home.places.installation = home.t / "bin";
  touch(home.t / "bin/uninstall");
  { std::ofstream(home.t / "bin/uninstall") << "#!/bin/sh\ntouch \"$0.ran\"\n"; }
  ::chmod((home.t / "bin/uninstall").c_str(), 0755);
  home.places.app_folders.push_back("/etc/app.tarnwick.desktop");
  got = uninstall(ctx, session, agent, leaving, login, {true, false}, home.places);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["removed"],
            api::Json::parse(R"(["The sign-in kept on this computer","The downloaded model files",)"
                             R"("This computer's identity and the agent's settings",)"
                             R"("The app's settings, logs and saved data"])"));
  EXPECT_EQ((*got)["kept"], api::Json::array());
  EXPECT_EQ(
      (*got)["failed"],
      api::Json::parse(R"(["The app's settings, logs and saved data: /etc/app.tarnwick.desktop )"
                       R"(was left, because it is not a folder Tarnwick made"])"));
  EXPECT_EQ((*got)["app"], "uninstaller_started");
  EXPECT_FALSE(there(models));
  EXPECT_FALSE(there(home.t / "data/tarnwick")) << "the models' own folder, once empty";
  for (int i = 0; i < 200 && !there(home.t / "bin/uninstall.ran"); ++i) ::usleep(20000);
  EXPECT_TRUE(there(home.t / "bin/uninstall.ran"));

  // Without the folders, what was done is still reported.
  got = uninstall(ctx, session, agent, leaving, login, {false, false}, std::nullopt);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["removed"], api::Json::parse(R"(["The sign-in kept on this computer"])"));
  EXPECT_EQ((*got)["failed"].size(), 1u);
}

TEST(Uninstall, WebKitsFoldersAndTheRuntimeFilesKeptInTheCacheGoToo) {
  TempDir t;
  const std::string id = "app.tarnwick.desktop";
  const std::map<std::string, std::optional<std::string>> env{{"XDG_CONFIG_HOME", t / "config"},
                                                              {"XDG_DATA_HOME", t / "data"},
                                                              {"XDG_CACHE_HOME", t / "cache"},
                                                              {"XDG_RUNTIME_DIR", std::nullopt}};
  std::map<std::string, std::optional<std::string>> before;
  for (const auto& [k, v] : env) {
    const char* old = std::getenv(k.c_str());
    before[k] = old ? std::optional<std::string>(old) : std::nullopt;
    v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
  }
  const std::vector<std::string> ours{
      "data/tarnwick-desktop/localstorage/file", "cache/tarnwick-desktop/WebKitCache/blob",
      "cache/" + id + ".lock", "cache/" + id + ".sock", "cache/tarnwick-tray/tray-icon.png"};
  for (const auto& f : ours) touch(t / f);
  touch(t / "cache/fontconfig/cache-7");
  touch(t / "data/recently-used.xbel");

  auto places = uninstall_places(id, t / "config/tarnwick");
  ASSERT_TRUE(places);
  EXPECT_EQ(places->installation, std::nullopt) << "the test program is no installation";
  agent::Agent agent;
  agent.folder = places->agent_folder;
  session::Session session(api::make_service("http://127.0.0.1:1/api/v1"),
                           std::make_shared<session::FakeTokenStore>("tok"));
  const platform::StartAtLogin login(id, "Tarnwick", "/bin/true", {});
  std::atomic<bool> leaving{false};
  auto got = uninstall(base::Context::background(), session, agent, leaving, login, {false, false},
                       places);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["failed"], api::Json::array());
  EXPECT_EQ((*got)["removed"].back(), "The app's settings, logs and saved data");
  EXPECT_EQ((*got)["app"], "left");
  for (const auto& f : ours) EXPECT_FALSE(there(t / f)) << f;
  EXPECT_FALSE(there(t / "data/tarnwick-desktop"));
  EXPECT_FALSE(there(t / "cache/tarnwick-tray"));
  EXPECT_TRUE(there(t / "cache/fontconfig/cache-7")) << "another program's";
  EXPECT_TRUE(there(t / "data/recently-used.xbel")) << "another program's";

  // With a runtime folder of its own, the lock lives there and is not the
  // cache's to remove.
  ::setenv("XDG_RUNTIME_DIR", (t / "run").c_str(), 1);
  places = uninstall_places(id, t / "config/tarnwick");
  ASSERT_TRUE(places);
  for (const auto& f : places->app_folders) {
    EXPECT_FALSE(f.ends_with(".lock") || f.ends_with("tarnwick-tray")) << f;
  }
  for (const auto& [k, v] : before) v ? ::setenv(k.c_str(), v->c_str(), 1) : ::unsetenv(k.c_str());
}

}  // namespace
}  // namespace tarnwick::desktop::update
