#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "base/files.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/platform/process.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::platform {
namespace {

using tarnwick::testing::TempDir;

// Sets an environment variable for one test and puts the old value back.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~Env() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Folders, FollowTheBaseDirectoriesWithHomeFallbacks) {
  Env home("HOME", "/home/owner");
  {
    Env config("XDG_CONFIG_HOME", "/cfg");
    Env data("XDG_DATA_HOME", nullptr);
    Env cache("XDG_CACHE_HOME", "relative/ignored");
    EXPECT_EQ(*roaming_data_dir(), "/cfg");
    EXPECT_EQ(*local_data_dir(), "/home/owner/.local/share");
    EXPECT_EQ(*cache_dir(), "/home/owner/.cache");
  }
  Env config("XDG_CONFIG_HOME", "");
  EXPECT_EQ(*roaming_data_dir(), "/home/owner/.config");
  auto self = executable_path();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->ends_with("/desktop_platform_test")) << *self;
}

TEST(Process, ChildrenGetNoInheritedDescriptorsAndTheirOwnGroup) {
  const int leaked = ::open("/dev/null", O_RDONLY);  // not O_CLOEXEC on purpose
  ASSERT_GE(leaked, 0);
  auto ran = run_capture({"sh", "-c", "ls /proc/self/fd | wc -l"});
  ::close(leaked);
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->status, 0);
  // 0, 1, 2 and the descriptor ls itself opens.
  EXPECT_EQ(std::stoi(ran->out), 4);
  EXPECT_FALSE(run_capture({"/nonexistent/program"}));

  auto child = Child::spawn({"/bin/sh", "-c", "exit 7"});
  ASSERT_TRUE(child);
  EXPECT_EQ(::getpgid(child->pid()), child->pid());
  EXPECT_TRUE(child->wait_ended(std::chrono::seconds(30)));
  EXPECT_EQ(child->reap(), 7);

  auto env = Child::spawn({"/bin/sh", "-c", "test \"$TW_ADDED\" = yes"}, {{"TW_ADDED", "yes"}});
  ASSERT_TRUE(env);
  EXPECT_EQ(env->reap(), 0);
}

TEST(StartAtLogin, AnEntryThatStartsTheProgramHidden) {
  TempDir home;
  Env config("XDG_CONFIG_HOME", home.path().c_str());
  StartAtLogin entry("net.tarnwick.desktop", "Tarnwick", "/opt/tarn wick/tarnwick-desktop",
                     {"--hidden"});
  EXPECT_EQ(*entry.is_enabled(), false);
  ASSERT_TRUE(entry.enable());
  EXPECT_EQ(*entry.is_enabled(), true);
  const auto text = base::read_file(home / "autostart/net.tarnwick.desktop.desktop");
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\nExec=\"/opt/tarn wick/tarnwick-desktop\" --hidden\n"), std::string::npos)
      << *text;
  EXPECT_TRUE(entry.enable()) << "enabling twice is fine";
  ASSERT_TRUE(entry.disable());
  EXPECT_EQ(*entry.is_enabled(), false);
  EXPECT_TRUE(entry.disable()) << "disabling twice is fine";

  StartAtLogin odd("x", "X", "/a\"b$c`d\\e%f", {"--hidden"});
  EXPECT_EQ(odd.entry_text()->substr(odd.entry_text()->find("Exec=")),
            "Exec=\"/a\\\\\"b\\\\$c\\\\`d\\\\\\\\e%%f\" --hidden\nTerminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(StartAtLogin("x", "X", "/a\nb", {}).enable());

  // The folder's place taken by a file: the error comes back.
  ASSERT_EQ(::rmdir((home / "autostart").c_str()), 0);
  ASSERT_TRUE(base::write_file_atomic(home / "autostart", "x"));
  EXPECT_FALSE(entry.enable());
}

}  // namespace
}  // namespace tarnwick::desktop::platform
