// The web-view application shell on GTK 3 and WebKitGTK 4.1: one instance per
// user, the window "main" with the embedded page on the application's own
// origin, the command bridge, and the event loop on the main thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/shell/call.hpp"

struct _WebKitWebView;

namespace tarnwick::desktop::shell {

struct RunOptions {
  config::AppContext context;  // with the asset table attached
  std::vector<std::string> args;
  std::shared_ptr<States> states;  // the states registered before the application
  InvokeHandler invoke;
  // Runs once on the main thread, right after the window "main" exists; page
  // calls are handled only after it returns. An error ends the program.
  std::function<base::Status(AppHandle&)> setup;
  // The event loop is ending.
  std::function<void(AppHandle&)> on_exit;
  // For test hosts: the page finished loading.
  std::function<void(AppHandle&, _WebKitWebView*)> on_page_loaded;
};

// Runs the application until it exits and returns the exit code. An interrupt
// or a termination request ends it as Quit does (exit code 0). A second
// launch asks the running instance to show its window and returns 0.
int run_app(RunOptions options);

// The bridge script as the web view gets it, with `token` in place.
std::string bridge_script(std::string_view token);

// A fresh random token (hex) for one run of the bridge.
std::string bridge_token();

// Whether the folder of DRI devices (/dev/dri) holds a render node, that is
// whether a GPU can draw for the web view. Without one the page is painted
// without compositing.
bool has_render_node(const std::string& dri);

}  // namespace tarnwick::desktop::shell
