// The tray icon and its menu: a status line, "Open Tarnwick", an updates line
// and "Quit". The icon is a StatusNotifierItem (libayatana-appindicator3) whose
// menu is exported over D-Bus; nothing here needs GTK's headers.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct _GtkWidget;

namespace tarnwick::desktop::shell {

class AppHandle;

// A menu line whose text changes after start. Any thread may set it; the menu
// follows on the main thread, in the order the texts were set.
class TrayLine {
 public:
  virtual ~TrayLine() = default;
  virtual void set_text(std::string text) = 0;
  virtual std::string text() const = 0;
};

// A line with no menu behind it, for a shell without a tray (the bridge host).
class KeptLine final : public TrayLine {
 public:
  explicit KeptLine(std::string text) : text_(std::move(text)) {}
  void set_text(std::string text) override;
  std::string text() const override;

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// The texts at start ("…" is U+2026).
inline constexpr std::string_view kStatusStart = "Starting\u2026";
inline constexpr std::string_view kOpenText = "Open Tarnwick";
inline constexpr std::string_view kUpdatesText = "Check for updates\u2026";
inline constexpr std::string_view kQuitText = "Quit";

struct TrayMenu {
  std::shared_ptr<TrayLine> status;   // "status": disabled
  std::shared_ptr<TrayLine> updates;  // "updates": enabled only with an updater key
  _GtkWidget* menu = nullptr;         // kept for the life of the process
};

// The items "status", "open", "quit" and "updates", the separator and the
// menu in display order. Main thread only.
base::Result<TrayMenu> tray_menu_build(bool updates_enabled);

// The tray icon "main" with that menu, choices going to `on_event` with the
// item's id. `image` is a PNG (empty: no image). Main thread only; the icon
// lives until the process ends.
base::Status tray_icon_build(const TrayMenu& menu, std::string_view tooltip,
                             std::span<const unsigned char> image,
                             std::function<void(std::string_view id)> on_event);

// The menu's handler: "open" and "updates" show the window, "quit" ends the
// application with 0; any other id does nothing.
void tray_menu_event(AppHandle& app, std::string_view id);

}  // namespace tarnwick::desktop::shell
