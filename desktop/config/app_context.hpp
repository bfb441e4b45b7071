// The compiled application context: the configuration record and what is
// derived from it (package identity, the window, the security policy, the
// permission set, the window icon), and the embedded page assets once the
// program's main has attached them.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::desktop::config {

// One embedded page file, stored brotli-compressed.
struct Asset {
  std::string_view path;  // "/index.html"
  std::string_view mime;
  std::span<const unsigned char> stored;
  std::size_t size = 0;  // bytes once decompressed
};

struct AssetTable {
  std::span<const Asset> assets;  // sorted by path
  // A content-security source expression added to the policy of every page.
  std::string_view csp_hash;
  const Asset* find(std::string_view path) const;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string description;
  std::string authors;
};

struct WindowConfig {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
};

struct AppContext {
  nlohmann::json config;  // the whole configuration record
  PackageInfo package;
  std::string product_name;
  std::string identifier;
  WindowConfig window;
  std::string csp;
  std::vector<std::string> permitted;          // the commands the page may call
  std::span<const unsigned char> window_icon;  // PNG bytes; empty for none
  const AssetTable* assets = nullptr;
};

// The application identifier of the configuration, without building the
// context (the start-up needs it before the context exists).
std::string_view app_identifier();

// Builds the context from the embedded configuration. Run once, at start.
AppContext app_context();

// The updater's public key from a configuration record: plugins.updater.pubkey
// trimmed of white space, when it is a non-empty text; otherwise none.
std::optional<std::string> updater_public_key(const nlohmann::json& config);

}  // namespace tarnwick::desktop::config
