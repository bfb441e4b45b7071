// The tray as a desktop's panel sees it: a StatusNotifierWatcher stand-in on
// the session bus takes the icon's registration, and the menu is read and
// clicked over D-Bus (com.canonical.dbusmenu). The binary runs itself again
// under `xvfb-run -a dbus-run-session` for a display and a bus of its own.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/tools/child.hpp"
#include "testing/tools/process.hpp"

// Last: Xlib's macros clash with GoogleTest's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarnwick::testing::EnvChanges;
using tarnwick::testing::eventually;
using tarnwick::testing::living_in_group;
using tarnwick::testing::Proc;
using tarnwick::testing::TempDir;

const std::string kHost = std::string(TARNWICK_BIN_DIR) + "/../tests/desktop_test_host";

// The panel's side of the StatusNotifierItem protocol: it owns the watcher's
// name and records who registered which item.
class Watcher {
 public:
  Watcher() {
    thread_ = std::thread([this] { run(); });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return started_; });
  }
  ~Watcher() {
    g_main_context_invoke(
        context_,
        +[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  bool owns_name() const { return owns_; }
  GDBusConnection* bus() const { return bus_; }

  // The first registered item: its owner's bus name and object path.
  std::optional<std::pair<std::string, std::string>> item() {
    std::lock_guard lock(mu_);
    return item_;
  }

 private:
  static constexpr const char* kXml = R"(
    <node>
      <interface name="org.kde.StatusNotifierWatcher">
        <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
        <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
        <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
        <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
        <property name="ProtocolVersion" type="i" access="read"/>
        <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
        <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
        <signal name="StatusNotifierHostRegistered"/>
      </interface>
    </node>)";

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* call,
                      gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // A path names an object of the sender; a bus name means its default path.
      std::pair<std::string, std::string> at{sender, service};
      if (service[0] != '/') at = {service, "/StatusNotifierItem"};
      std::lock_guard lock(self->mu_);
      if (!self->item_) self->item_ = at;
    }
    g_dbus_method_invocation_return_value(call, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* name, GError**, gpointer data) {
    auto* self = static_cast<Watcher*>(data);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(1);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    std::lock_guard lock(self->mu_);
    std::vector<std::string> items;
    if (self->item_) items.push_back(self->item_->first + self->item_->second);
    std::vector<const char*> strv;
    for (auto& s : items) strv.push_back(s.c_str());
    return g_variant_new_strv(strv.data(), static_cast<gssize>(strv.size()));
  }

  void run() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    static const GDBusInterfaceVTable vtable{&Watcher::on_call, &Watcher::on_get, nullptr, {}};
    if (bus_ != nullptr && node != nullptr) {
      g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0],
                                        &vtable, this, nullptr, nullptr);
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
          G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 code = 0;
        g_variant_get(reply, "(u)", &code);
        owns_ = code == 1;
        g_variant_unref(reply);
      }
    }
    if (node != nullptr) g_dbus_node_info_unref(node);
    {
      std::lock_guard lock(mu_);
      started_ = true;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  }

  std::thread thread_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::mutex mu_;
  std::condition_variable cv_;
  bool started_ = false;
  bool owns_ = false;
  std::optional<std::pair<std::string, std::string>> item_;
};

// One entry of the exported menu as a panel renders it.
struct Entry {
  std::int32_t id = 0;
  std::string label;
  bool enabled = true;  // dbusmenu leaves defaults out
  bool separator = false;
  bool visible = true;
  bool operator==(const Entry& o) const {
    return label == o.label && enabled == o.enabled && separator == o.separator &&
           visible == o.visible;
  }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) {
  return os << (e.separator ? "---" : "\"" + e.label + "\"") << (e.enabled ? "" : " disabled")
            << (e.visible ? "" : " hidden");
}

// The tray icon's menu, read the way a panel reads it.
class Menu {
 public:
  Menu(GDBusConnection* bus, std::string owner, std::string path)
      : bus_(bus), owner_(std::move(owner)), path_(std::move(path)) {}

  static std::optional<Menu> of(Watcher& watcher) {
    std::optional<std::pair<std::string, std::string>> item;
    if (!eventually([&] { return (item = watcher.item()).has_value(); })) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        watcher.bus(), item->first.c_str(), item->second.c_str(), "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return Menu(watcher.bus(), item->first, path);
  }

  std::vector<Entry> entries() const {
    std::vector<Entry> out;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, owner_.c_str(), path_.c_str(), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
        G_VARIANT_TYPE("(u(ia{sv}av))"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    if (reply == nullptr) return out;
    GVariant* root = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* item = g_variant_get_variant(boxed);
      GVariant* props = g_variant_get_child_value(item, 1);
      Entry e;
      g_variant_get_child(item, 0, "i", &e.id);
      const gchar* text = nullptr;
      if (g_variant_lookup(props, "label", "&s", &text)) e.label = text;
      if (g_variant_lookup(props, "type", "&s", &text))
        e.separator = std::strcmp(text, "separator") == 0;
      gboolean flag = TRUE;
      if (g_variant_lookup(props, "enabled", "b", &flag)) e.enabled = flag;
      if (g_variant_lookup(props, "visible", "b", &flag)) e.visible = flag;
      out.push_back(e);
      g_variant_unref(props);
      g_variant_unref(item);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // Chooses the entry with that label, as a click in the panel does.
  bool click(const std::string& label) const {
    for (const auto& e : entries()) {
      if (e.label != label) continue;
      GVariant* reply = g_dbus_connection_call_sync(
          bus_, owner_.c_str(), path_.c_str(), "com.canonical.dbusmenu", "Event",
          g_variant_new("(isvu)", e.id, "clicked", g_variant_new_int32(0), 0u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
      if (reply == nullptr) return false;
      g_variant_unref(reply);
      return true;
    }
    return false;
  }

 private:
  GDBusConnection* bus_;
  std::string owner_;
  std::string path_;
};

// The X display, watching every top-level window that gets mapped.
class Screen {
 public:
  Screen() : d_(XOpenDisplay(nullptr)) {
    // A window that went away between two requests is no failure here.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    if (d_ != nullptr) {
      XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
      XSync(d_, False);
    }
  }
  ~Screen() {
    if (d_ != nullptr) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // The top-level window titled "Tarnwick" of process `pid`.
  std::optional<Window> window_of(pid_t pid) {
    XSync(d_, False);
    Window root, parent, *children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &children, &n)) return {};
    std::optional<Window> found;
    const Atom pid_atom = XInternAtom(d_, "_NET_WM_PID", False);
    for (unsigned int i = 0; i < n && !found; ++i) {
      Atom type;
      int format;
      unsigned long count, after;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(d_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr && count == 1 &&
          static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
        char* name = nullptr;
        if (XFetchName(d_, children[i], &name) && name != nullptr &&
            std::strcmp(name, "Tarnwick") == 0) {
          found = children[i];
        }
        if (name != nullptr) XFree(name);
      }
      if (data != nullptr) XFree(data);
    }
    if (children != nullptr) XFree(children);
    return found;
  }
  bool viewable(Window w) {
    XWindowAttributes a{};
    XSync(d_, False);
    return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
  }
  // Every window mapped since the last look.
  std::set<Window> mapped() {
    XSync(d_, False);
    std::set<Window> out;
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == MapNotify) out.insert(e.xmap.window);
    }
    return out;
  }

 private:
  Display* d_;
};

class Tray : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(screen_.ok()) << "no display";
    ASSERT_TRUE(watcher_.owns_name()) << "the watcher stand-in did not get its name";
    for (const char* d : {"config", "data", "cache", "run"}) ::mkdir((dir_ / d).c_str(), 0700);
  }
  EnvChanges env() const {
    return {{"XDG_CONFIG_HOME", dir_ / "config"},
            {"XDG_DATA_HOME", dir_ / "data"},
            {"XDG_CACHE_HOME", dir_ / "cache"},
            {"XDG_RUNTIME_DIR", dir_ / "run"},
            {"NO_AT_BRIDGE", "1"},
            {"GDK_BACKEND", "x11"},
            {"TARNWICK_SERVER", std::nullopt},
            {"TARNWICK_SENTRY_DSN", std::nullopt},
            {"LSAN_OPTIONS", std::string("suppressions=") + TARNWICK_SOURCE_DIR +
                                 "/testing/lsan.supp:print_suppressions=0"}};
  }
  std::vector<Entry> entries_once(const Menu& menu, std::size_t count = 5) {
    std::vector<Entry> got;
    EXPECT_TRUE(eventually([&] { return (got = menu.entries()).size() == count; }))
        << "the menu never had its " << count << " entries";
    return got;
  }

  TempDir dir_;
  Screen screen_;
  Watcher watcher_;
};

TEST_F(Tray, TheMenuOpensTheHiddenWindowAndQuitEndsTheAppAndItsAgent) {
  Proc app({kHost, "--stay", "--fake-agent", "--hidden"}, env());
  const auto group = app.line("agent-group ");
  ASSERT_TRUE(group);
  const pid_t pgid = std::stoi(*group);
  auto menu = Menu::of(watcher_);
  ASSERT_TRUE(menu) << "the tray icon never registered, or has no menu";

  const std::vector<Entry> expected{{0, "Starting\u2026", false},
                                    {0, "", true, true},
                                    {0, "Open Tarnwick", true},
                                    {0, "Check for updates\u2026", true},
                                    {0, "Quit", true}};
  EXPECT_EQ(entries_once(*menu), expected);

  std::optional<Window> w;
  ASSERT_TRUE(eventually([&] { return (w = screen_.window_of(app.pid())).has_value(); }));
  EXPECT_FALSE(screen_.viewable(*w));
  EXPECT_EQ(screen_.mapped().count(*w), 0u) << "the hidden start showed the window for a moment";

  ASSERT_TRUE(menu->click("Open Tarnwick"));
  EXPECT_TRUE(eventually([&] { return screen_.viewable(*w); }));
  EXPECT_TRUE(app.running());

  ASSERT_TRUE(menu->click("Quit"));
  EXPECT_EQ(app.ended(), 0);
  EXPECT_EQ(living_in_group(pgid), 0) << "the agent's whole group is gone";
  struct stat st {};
  EXPECT_NE(::stat((dir_ / "config/tarnwick/control.json").c_str(), &st), 0);
}

TEST_F(Tray, AStatusTextSetOnAWorkerThreadReachesThePanel) {
  // The status loop's pass sets the text; bytes that are not UTF-8 arrive mended.
  Proc app({kHost, "--stay", "--hidden", "--status-text", "Sharing \xff this computer"}, env());
  auto menu = Menu::of(watcher_);
  ASSERT_TRUE(menu);
  std::vector<Entry> got;
  EXPECT_TRUE(eventually([&] {
    got = menu->entries();
    return !got.empty() && got[0].label == "Sharing \uFFFD this computer";
  })) << (got.empty() ? "no entries" : got[0].label);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_FALSE(got[0].enabled) << "the status line stays disabled";

  // "updates" only shows the window.
  std::optional<Window> w;
  ASSERT_TRUE(eventually([&] { return (w = screen_.window_of(app.pid())).has_value(); }));
  EXPECT_FALSE(screen_.viewable(*w));
  ASSERT_TRUE(menu->click("Check for updates\u2026"));
  EXPECT_TRUE(eventually([&] { return screen_.viewable(*w); }));
  EXPECT_TRUE(app.running());
}

}  // namespace
