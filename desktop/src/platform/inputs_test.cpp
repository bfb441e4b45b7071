// The rule inputs against real peers: power-supply trees laid out as the
// kernel does, a real Xvfb whose pointer xdotool moves, and a stand-in of
// GNOME's idle monitor on a private session bus.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <thread>

#include "base/files.hpp"
#include "desktop/src/platform/idle.hpp"
#include "desktop/src/platform/power.hpp"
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

class SetEnv {
 public:
  SetEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~SetEnv() {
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

TEST(Idle, GnomesIdleMonitorComesFirstAndWithoutItTheDisplayOrNothing) {
  Bus bus;
  ASSERT_FALSE(bus.address.empty());
  SetEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address);
  SetEnv no_display("DISPLAY", "");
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
    SetEnv display("DISPLAY", x.display);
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
