#include "desktop/src/shell/tray.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <optional>
#include <string>

#include "base/files.hpp"
#include "base/text.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/shell/call.hpp"
#include "desktop/src/shell/main_queue.hpp"

namespace tarnwick::desktop::shell {

namespace {

constexpr const char* kTrayId = "main";
constexpr const char* kIdKey = "tarnwick-tray-id";

// The shell keeps the icon until the process ends.
AppIndicator* kept_icon = nullptr;

// A line of the GTK menu. The item is never released: the menu, kept by the
// icon, lives until the process ends.
class MenuLine final : public TrayLine {
 public:
  MenuLine(GtkWidget* item, std::string text) : item_(item), text_(std::move(text)) {}

  void set_text(std::string text) override {
    // GTK takes only valid UTF-8.
    text = base::decode_lossy(text);
    {
      std::lock_guard lock(mu_);
      // The board's poll sets the same line every few seconds; a label set
      // again would send the menu over the bus again.
      if (text == text_) return;
      text_ = text;
    }
    // Also posted from the main thread, so that texts land in the order set.
    post_to_main([item = item_, text = std::move(text)] {
      gtk_menu_item_set_label(GTK_MENU_ITEM(item), text.c_str());
    });
  }

  std::string text() const override {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  GtkWidget* item_;
  mutable std::mutex mu_;
  std::string text_;
};

GtkWidget* menu_item(std::string_view id, std::string_view text, bool enabled) {
  GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
  if (item == nullptr) return nullptr;
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(std::string(id).c_str()), g_free);
  gtk_widget_set_sensitive(item, enabled);
  return item;
}

// The icon file for the tray host, which reads it by its path: the window icon
// written once per start. (A theme folder instead crashes the indicator's
// fallback, used where no StatusNotifierWatcher runs.)
std::optional<std::string> icon_file(std::span<const unsigned char> image) {
  if (image.empty()) return std::nullopt;
  auto runtime = platform::runtime_dir();
  if (!runtime) return std::nullopt;
  const std::string folder = base::join_path(*runtime, "tarnwick-tray");
  if (!base::make_dirs(folder)) return std::nullopt;
  const std::string path = base::join_path(folder, "tray-icon.png");
  const std::string_view bytes(reinterpret_cast<const char*>(image.data()), image.size());
  if (!base::write_file_atomic(path, bytes, 0644)) return std::nullopt;
  return path;
}

}  // namespace

void KeptLine::set_text(std::string text) {
  text = base::decode_lossy(text);
  std::lock_guard lock(mu_);
  text_ = std::move(text);
}

std::string KeptLine::text() const {
  std::lock_guard lock(mu_);
  return text_;
}

base::Result<TrayMenu> tray_menu_build(bool updates_enabled) {
  GtkWidget* status = menu_item("status", kStatusStart, false);
  GtkWidget* open = menu_item("open", kOpenText, true);
  GtkWidget* quit = menu_item("quit", kQuitText, true);
  GtkWidget* updates = menu_item("updates", kUpdatesText, updates_enabled);
  if (status == nullptr || open == nullptr || quit == nullptr || updates == nullptr) {
    return base::fail("the tray menu's items could not be made");
  }
  GtkWidget* separator = gtk_separator_menu_item_new();
  if (separator == nullptr) return base::fail("the tray menu's separator could not be made");
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return base::fail("the tray menu could not be made");
  g_object_ref_sink(menu);
  for (GtkWidget* item : {status, separator, open, updates, quit}) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  TrayMenu out;
  out.status = std::make_shared<MenuLine>(status, std::string(kStatusStart));
  out.updates = std::make_shared<MenuLine>(updates, std::string(kUpdatesText));
  out.menu = menu;
  return out;
}

base::Status tray_icon_build(const TrayMenu& menu, std::string_view tooltip,
                             std::span<const unsigned char> image,
                             std::function<void(std::string_view id)> on_event) {
  if (menu.menu == nullptr) return base::fail("the tray icon has no menu");
  const auto file = icon_file(image);
  AppIndicator* icon = app_indicator_new(kTrayId, file ? file->c_str() : "",
                                         APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (icon == nullptr) return base::fail("the tray icon could not be made");
  // The nearest the indicator has to a tooltip: hosts show the title.
  app_indicator_set_title(icon, std::string(tooltip).c_str());

  auto* handler = new std::function<void(std::string_view)>(std::move(on_event));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu.menu));
  for (GList* l = items; l != nullptr; l = l->next) {
    if (g_object_get_data(G_OBJECT(l->data), kIdKey) == nullptr) continue;
    g_signal_connect(l->data, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
                       const auto* id =
                           static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
                       (*static_cast<std::function<void(std::string_view)>*>(data))(id);
                     }),
                     handler);
  }
  g_list_free(items);

  app_indicator_set_menu(icon, GTK_MENU(menu.menu));
  app_indicator_set_status(icon, APP_INDICATOR_STATUS_ACTIVE);
  kept_icon = icon;
  return {};
}

void tray_menu_event(AppHandle& app, std::string_view id) {
  if (id == "open" || id == "updates") {
    app.show_main_window();
  } else if (id == "quit") {
    app.exit(0);
  }
}

}  // namespace tarnwick::desktop::shell
