#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/platform/idle.hpp"
#include "desktop/src/platform/power.hpp"
#include "desktop/src/platform/process.hpp"
#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

// Xlib's own two calls, without its macros (which clash with GoogleTest's names).
extern "C" {
struct _XDisplay;
_XDisplay* XOpenDisplay(const char* name);
int XCloseDisplay(_XDisplay* display);
}

namespace tarnwick::desktop::platform {
namespace {

using tarnwick::testing::eventually;
using tarnwick::testing::Proc;
using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;
using namespace std::chrono_literals;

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

// ---- Rule inputs against real peers: power-supply trees laid out as the
// kernel does, a real Xvfb whose pointer xdotool moves, and a stand-in of
// GNOME's idle monitor on a private session bus.

using Supply = std::map<std::string, std::string>;  // attribute -> value

void lay_out(const std::string& root, const std::map<std::string, Supply>& supplies) {
  ASSERT_TRUE(base::make_dirs(root));
  for (const auto& [name, attributes] : supplies) {
    ASSERT_TRUE(base::make_dirs(base::join_path(root, name)));
    for (const auto& [key, value] : attributes) {
      ASSERT_TRUE(
          base::write_file_atomic(base::join_path(base::join_path(root, name), key), value + "\n"));
    }
  }
}

TEST(Power, TheSuppliesTellMainsBatteryOrNothingSure) {
  const Supply ac_on{{"type", "Mains"}, {"online", "1"}};
  const Supply ac_off{{"type", "Mains"}, {"online", "0"}};
  const Supply discharging{{"type", "Battery"}, {"scope", "System"}, {"status", "Discharging"}};
  const Supply charging{{"type", "Battery"}, {"status", "Charging"}};
  const Supply full{{"type", "Battery"}, {"status", "Full"}};
  const Supply mouse{{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}};
  const struct {
    const char* what;
    std::map<std::string, Supply> supplies;
    PowerSource want;
  } cases[] = {
      {"a desktop without supplies", {}, PowerSource::mains},
      {"a laptop on its charger", {{"AC", ac_on}, {"BAT0", discharging}}, PowerSource::mains},
      {"a laptop off its charger", {{"AC", ac_off}, {"BAT0", discharging}}, PowerSource::battery},
      {"no mains entry, discharging", {{"BAT0", discharging}}, PowerSource::battery},
      {"charging without an online supply",
       {{"AC", ac_off}, {"BAT0", charging}},
       PowerSource::unknown},
      {"a full battery, no mains entry", {{"BAT0", full}}, PowerSource::unknown},
      {"only a mouse's battery", {{"hidpp_battery_0", mouse}}, PowerSource::mains},
      {"USB power",
       {{"ucsi-source-psy", {{"type", "USB"}, {"online", "1"}}}, {"BAT1", discharging}},
       PowerSource::mains},
      {"a UPS online", {{"ups", {{"type", "UPS"}, {"online", "1"}}}}, PowerSource::mains},
      {"an unreadable attribute",
       {{"AC", {{"type", "Mains"}}}, {"BAT0", {{"type", "Battery"}}}},
       PowerSource::unknown},
  };
  for (const auto& c : cases) {
    TempDir dir;
    lay_out(dir / "power_supply", c.supplies);
    EXPECT_EQ(power_source(dir / "power_supply"), c.want) << c.what;
    EXPECT_EQ(SystemPowerMeter(dir / "power_supply").source(), c.want) << c.what;
  }
  TempDir dir;
  EXPECT_EQ(power_source(dir / "absent"), PowerSource::unknown);
  const int m = local_minute_of_day();
  EXPECT_GE(m, 0);
  EXPECT_LE(m, 1439);
}

// Xvfb on a display of its choosing; the number it prints. A client stays
// connected, as a desktop's always do: the server starts afresh (its idle
// time too) whenever its last client leaves.
struct Xvfb {
  Proc proc{{"Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "640x480x24"}, {}};
  std::string display;
  _XDisplay* keeper = nullptr;
  Xvfb() {
    auto n = proc.line("");
    EXPECT_TRUE(n) << "Xvfb did not start";
    if (n) display = ":" + *n;
    if (n) keeper = XOpenDisplay(display.c_str());
    EXPECT_NE(keeper, nullptr);
  }
  ~Xvfb() {
    if (keeper) XCloseDisplay(keeper);
  }
};

TEST(Idle, TheXServerSaysHowLongThePointerHasBeenStill) {
  Xvfb x;
  ASSERT_FALSE(x.display.empty());
  std::optional<std::uint64_t> before;
  ASSERT_TRUE(eventually([&] { return (before = x11_idle_ms(x.display)).value_or(0) >= 1500; }))
      << "the idle time never grew";
  for (int i = 1; i <= 2; ++i) {
    const auto moved = run_program({"xdotool", "mousemove", std::to_string(40 * i), "30"},
                                   {{"DISPLAY", x.display}});
    ASSERT_EQ(moved.status, 0) << moved.err;
    const auto after = x11_idle_ms(x.display);
    ASSERT_TRUE(after);
    EXPECT_LT(*after, *before) << "moving the pointer starts the idle time again";
    before = after;
    ASSERT_TRUE(eventually([&] { return x11_idle_ms(x.display).value_or(0) >= *before + 1000; }));
    before = x11_idle_ms(x.display);
  }
  EXPECT_EQ(x11_idle_ms(":987"), std::nullopt) << "no such display";
}

// A private session bus.
struct Bus {
  Proc proc{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}};
  std::string address;
  Bus() {
    auto a = proc.line("");
    EXPECT_TRUE(a) << "dbus-daemon did not start";
    if (a) address = *a;
  }
};

TEST(Idle, GnomesIdleMonitorComesFirstAndWithoutItTheDisplayOrNothing) {
  Bus bus;
  ASSERT_FALSE(bus.address.empty());
  Env address("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
  Env no_display("DISPLAY", "");
  EXPECT_EQ(mutter_idle_ms(), std::nullopt) << "no monitor on the bus yet";
  EXPECT_EQ(SystemIdleClock().idle_seconds(), std::nullopt) << "no monitor and no display";

  TempDir dir;
  ASSERT_TRUE(base::write_file_atomic(dir / "idle", "123456"));
  {
    Proc monitor(
        {std::string(TARNWICK_BIN_DIR) + "/../tests/tarnwick-fake-idle-monitor", dir / "idle"},
        {{"DBUS_SESSION_BUS_ADDRESS", bus.address}});
    ASSERT_TRUE(monitor.line("ready"));
    EXPECT_EQ(mutter_idle_ms(), 123456u);
    EXPECT_EQ(SystemIdleClock().idle_seconds(), 123u);
    ASSERT_TRUE(base::write_file_atomic(dir / "idle", "999"));
    EXPECT_EQ(SystemIdleClock().idle_seconds(), 0u) << "read afresh at every call";

    // With a display as well, the monitor still wins.
    Xvfb x;
    Env display("DISPLAY", x.display.c_str());
    ASSERT_TRUE(base::write_file_atomic(dir / "idle", "7777000"));
    EXPECT_EQ(SystemIdleClock().idle_seconds(), 7777u);
    monitor.terminate();
    ASSERT_TRUE(eventually([] { return !mutter_idle_ms().has_value(); }));
    const auto from_x = SystemIdleClock().idle_seconds();
    ASSERT_TRUE(from_x) << "the X server answers once the monitor has gone";
    EXPECT_LT(*from_x, 7777u);
  }
}

}  // namespace
}  // namespace tarnwick::desktop::platform
