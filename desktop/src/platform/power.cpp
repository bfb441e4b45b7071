#include "desktop/src/platform/power.hpp"

#include <dirent.h>

#include <ctime>
#include <memory>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::desktop::platform {

namespace {

// An attribute's value without its line break; "" when it cannot be read.
std::string attribute(const std::string& supply, const char* name) {
  auto text = base::read_file(base::join_path(supply, name));
  if (!text) return {};
  return std::string(base::trim_space(*text));
}

}  // namespace

PowerSource power_source(const std::string& root) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
  if (!dir) return PowerSource::unknown;
  bool system_battery = false;
  bool discharging = false;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string supply = base::join_path(root, name);
    const std::string type = attribute(supply, "type");
    if (type == "Mains" || type == "USB" || type == "UPS") {
      if (attribute(supply, "online") == "1") return PowerSource::mains;
    } else if (type == "Battery") {
      const std::string scope = attribute(supply, "scope");
      if (!scope.empty() && scope != "System") continue;
      system_battery = true;
      if (attribute(supply, "status") == "Discharging") discharging = true;
    }
  }
  if (!system_battery) return PowerSource::mains;
  return discharging ? PowerSource::battery : PowerSource::unknown;
}

int local_minute_of_day() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (::localtime_r(&now, &local) == nullptr) return 0;
  const int minute = local.tm_hour * 60 + local.tm_min;
  return minute > 1439 ? 1439 : minute;
}

}  // namespace tarnwick::desktop::platform
