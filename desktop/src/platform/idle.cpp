#include "desktop/src/platform/idle.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <gio/gio.h>

#include <cstdlib>

namespace tarnwick::desktop::platform {

namespace {

constexpr int kCallLimitMs = 1000;

}  // namespace

std::optional<std::uint64_t> mutter_idle_ms() {
  GError* error = nullptr;
  // A fresh connection each time: a bus that went away must not stay cached.
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (bus == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
      "org.gnome.Mutter.IdleMonitor", "GetIdletime", nullptr, G_VARIANT_TYPE("(t)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallLimitMs, nullptr, &error);
  std::optional<std::uint64_t> out;
  if (answer != nullptr) {
    guint64 ms = 0;
    g_variant_get(answer, "(t)", &ms);
    out = ms;
    g_variant_unref(answer);
  }
  g_clear_error(&error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return out;
}

std::optional<std::uint64_t> x11_idle_ms(const std::string& display) {
  const char* name = display.empty() ? std::getenv("DISPLAY") : display.c_str();
  if (name == nullptr || *name == '\0') return std::nullopt;
  Display* dpy = XOpenDisplay(name);
  if (dpy == nullptr) return std::nullopt;
  std::optional<std::uint64_t> out;
  int opcode = 0, event = 0, error = 0;
  const bool xwayland = XQueryExtension(dpy, "XWAYLAND", &opcode, &event, &error);
  if (!xwayland && XScreenSaverQueryExtension(dpy, &event, &error)) {
    if (XScreenSaverInfo* info = XScreenSaverAllocInfo()) {
      if (XScreenSaverQueryInfo(dpy, DefaultRootWindow(dpy), info)) out = info->idle;
      XFree(info);
    }
  }
  XCloseDisplay(dpy);
  return out;
}

std::optional<std::uint64_t> SystemIdleClock::idle_seconds() {
  auto ms = mutter_idle_ms();
  if (!ms) ms = x11_idle_ms();
  if (!ms) return std::nullopt;
  return *ms / 1000;
}

}  // namespace tarnwick::desktop::platform
