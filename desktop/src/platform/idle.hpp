// How long nobody has touched this computer: GNOME's idle monitor over the
// session bus when it answers, else the X screen-saver extension when the
// display is a real X server (XWayland sees only its own windows' input),
// else undetermined.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::desktop::platform {

class IdleClock {
 public:
  virtual ~IdleClock() = default;
  // Whole seconds since the last input, or none when it cannot be told.
  virtual std::optional<std::uint64_t> idle_seconds() = 0;
};

// org.gnome.Mutter.IdleMonitor on the session bus; none when it does not answer.
std::optional<std::uint64_t> mutter_idle_ms();
// The X server named by `display` (empty: $DISPLAY); none without one, on
// XWayland, or without the screen-saver extension.
std::optional<std::uint64_t> x11_idle_ms(const std::string& display = {});

// The monitor first, then X.
class SystemIdleClock final : public IdleClock {
 public:
  std::optional<std::uint64_t> idle_seconds() override;
};

}  // namespace tarnwick::desktop::platform
