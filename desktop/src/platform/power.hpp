// Where this computer's power comes from, as the kernel's power-supply class
// tells it, and the local minute of the day.
#pragma once

#include <string>

namespace tarnwick::desktop::platform {

enum class PowerSource { mains, battery, unknown };

// Reads the supplies under `root`: a mains, USB or UPS supply that is online
// means mains; no system battery at all means mains (a desktop); a system
// battery that is discharging means battery; anything else, or a root that
// cannot be read, is unknown. Batteries of scope "Device" (a mouse, a
// headset) do not count.
PowerSource power_source(const std::string& root = "/sys/class/power_supply");

class PowerMeter {
 public:
  virtual ~PowerMeter() = default;
  virtual PowerSource source() = 0;
};

class SystemPowerMeter final : public PowerMeter {
 public:
  explicit SystemPowerMeter(std::string root = "/sys/class/power_supply")
      : root_(std::move(root)) {}
  PowerSource source() override { return power_source(root_); }

 private:
  std::string root_;
};

// Hours * 60 + minutes of the local time now, 0 to 1439.
int local_minute_of_day();

}  // namespace tarnwick::desktop::platform
