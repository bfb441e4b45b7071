#include "desktop/config/app_context.hpp"

#include <algorithm>

#include "base/text.hpp"

extern "C" {
extern const unsigned char tarnwick_config_json[];
extern const unsigned char tarnwick_config_json_end[];
extern const unsigned char tarnwick_permissions_json[];
extern const unsigned char tarnwick_permissions_json_end[];
extern const unsigned char tarnwick_window_icon[];
extern const unsigned char tarnwick_window_icon_end[];
extern const char tarnwick_app_identifier[];
}

namespace tarnwick::desktop::config {

namespace {

std::string_view embedded(const unsigned char* begin, const unsigned char* end) {
  return {reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin)};
}

}  // namespace

const Asset* AssetTable::find(std::string_view path) const {
  const auto it = std::lower_bound(assets.begin(), assets.end(), path,
                                   [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == assets.end() || it->path != path) return nullptr;
  return &*it;
}

std::string_view app_identifier() { return tarnwick_app_identifier; }

AppContext app_context() {
  AppContext ctx;
  // The data was checked when the build was configured; a fault here is a
  // bug and ends the context's thread.
  ctx.config = nlohmann::json::parse(embedded(tarnwick_config_json, tarnwick_config_json_end));
  const auto& c = ctx.config;
  ctx.product_name = c.at("productName").get<std::string>();
  ctx.identifier = c.at("identifier").get<std::string>();
  ctx.package.version = c.at("version").get<std::string>();
  ctx.package.name = c.at("package").at("name").get<std::string>();
  ctx.package.description = c.at("package").at("description").get<std::string>();
  ctx.package.authors = c.at("package").value("authors", "");

  const auto& w = c.at("app").at("windows").at(0);
  ctx.window.label = w.at("label").get<std::string>();
  ctx.window.url = w.at("url").get<std::string>();
  ctx.window.title = w.at("title").get<std::string>();
  ctx.window.width = w.at("width").get<int>();
  ctx.window.height = w.at("height").get<int>();
  ctx.window.min_width = w.at("minWidth").get<int>();
  ctx.window.min_height = w.at("minHeight").get<int>();
  ctx.window.visible = w.value("visible", true);
  ctx.window.resizable = w.value("resizable", true);
  ctx.window.decorations = w.value("decorations", true);
  ctx.window.drag_drop = w.value("dragDropEnabled", true);
  ctx.window.zoom_hotkeys = w.value("zoomHotkeysEnabled", false);
  ctx.csp = c.at("app").at("security").at("csp").get<std::string>();

  const auto permissions =
      nlohmann::json::parse(embedded(tarnwick_permissions_json, tarnwick_permissions_json_end));
  ctx.permitted = permissions.at("commands").get<std::vector<std::string>>();
  ctx.window_icon = std::span<const unsigned char>(
      tarnwick_window_icon,
      static_cast<std::size_t>(tarnwick_window_icon_end - tarnwick_window_icon));
  return ctx;
}

std::optional<std::string> updater_public_key(const nlohmann::json& config) {
  if (!config.is_object()) return std::nullopt;
  const auto plugins = config.find("plugins");
  if (plugins == config.end() || !plugins->is_object()) return std::nullopt;
  const auto updater = plugins->find("updater");
  if (updater == plugins->end() || !updater->is_object()) return std::nullopt;
  const auto key = updater->find("pubkey");
  if (key == updater->end() || !key->is_string()) return std::nullopt;
  const auto trimmed = base::trim_space(key->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace tarnwick::desktop::config
