// A test host for the gui tests: the real start-up with extra commands
// (test_channel, test_fail, test_drawn, test_resize), an optional stand-in agent started as the
// application's own, and a script run in the page once it has loaded, whose
// result is printed as "result: JSON" (or "error: TEXT"); without a script it
// prints "page loaded" at each load of the page.
//
// With --status-text, the status loop's pass sets the tray's status line
// (from the runtime's worker thread it runs on).
//
//   desktop_test_host [--script FILE] [--fake-agent] [--stay] [--status-text TEXT]
//                     [app arguments...]
//
// Installed as a package's tarnwick-desktop, it takes its settings from the
// environment, which the process keeps when an update restarts it:
// TARNWICK_TEST_SCRIPT (the script's file), TARNWICK_TEST_UPDATE_FEED and
// TARNWICK_TEST_UPDATE_KEY (the feed address and the key in place of the
// built-in ones) and TARNWICK_TEST_SUPERVISE=1 (the application's own status
// loop, which starts the agent). "test_installation" answers the marked
// installation the program runs from and its version, or nulls.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/async.hpp"
#include "base/files.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/start.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/shell/params.hpp"
#include "desktop/src/shell/tray.hpp"
#include "desktop/src/update/check.hpp"
#include "desktop/src/update/install.hpp"

using namespace tarnwick::desktop;
namespace base = tarnwick::base;

namespace {

std::string script;
bool fake_agent = false;
bool stay = false;
bool ran = false;
std::string status_text;
WebKitWebView* page_view = nullptr;

base::async::Task<void> test_channel(shell::Call call, shell::AppHandle& app) {
  shell::Params p(call, app);
  const auto count = p.arg<std::uint32_t>("count");
  auto messages = p.channel("messages");
  if (p.refuse()) co_return;
  for (std::uint32_t i = 0; i < count; ++i) messages.send(nlohmann::json(i));
  call.resolver->resolve(nlohmann::json("done"));
}

base::async::Task<void> set_status(shell::TrayLine& status) {
  status.set_text(status_text);
  co_return;
}

// Pixels at least this light in one channel are drawn content (text, headings,
// lit cells); a card's surface, its border and the page behind it are darker.
constexpr int kLight = 150;

// How many light pixels each rectangle {x, y, width, height} of the page shows
// on the screen, as the X server has them (what the owner sees, after every
// layer was put together), not as the page would paint them again. Each
// rectangle is taken 3 pixels inside its edges, so a card's border does not
// count. With "save", the window's picture is also written there as PNG.
void test_drawn(shell::Call& call) {
  const auto args = nlohmann::json::parse(call.args, nullptr, false);
  GdkWindow* window = page_view ? gtk_widget_get_window(GTK_WIDGET(page_view)) : nullptr;
  if (!args.is_object() || !args.contains("rects") || !args["rects"].is_array() ||
      window == nullptr) {
    call.resolver->reject_text("test_drawn needs rects and a shown page");
    return;
  }
  const int width = gdk_window_get_width(window);
  const int height = gdk_window_get_height(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  if (shot == nullptr) {
    call.resolver->reject_text("the window could not be read");
    return;
  }
  if (args.contains("save") && args["save"].is_string()) {
    gdk_pixbuf_save(shot, args["save"].get<std::string>().c_str(), "png", nullptr, nullptr);
  }
  const int channels = gdk_pixbuf_get_n_channels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  nlohmann::json counts = nlohmann::json::array();
  for (const auto& r : args["rects"]) {
    if (!r.is_array() || r.size() != 4) {
      counts.push_back(nullptr);
      continue;
    }
    const auto at = [&](std::size_t i) { return static_cast<int>(r[i].get<double>()); };
    const int x0 = std::max(0, at(0) + 3), y0 = std::max(0, at(1) + 3);
    const int x1 = std::min(width, at(0) + at(2) - 3), y1 = std::min(height, at(1) + at(3) - 3);
    long light = 0;
    for (int y = y0; y < y1; ++y) {
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = x0; x < x1; ++x) {
        const guchar* p = row + static_cast<std::ptrdiff_t>(x) * channels;
        if (std::max({p[0], p[1], p[2]}) >= kLight) ++light;
      }
    }
    counts.push_back(light);
  }
  g_object_unref(shot);
  call.resolver->resolve(counts);
}

// Resizes the window to {width, height}, as the owner would; the page sees
// its new size a little later.
void test_resize(shell::Call& call) {
  const auto args = nlohmann::json::parse(call.args, nullptr, false);
  GtkWidget* top = page_view ? gtk_widget_get_toplevel(GTK_WIDGET(page_view)) : nullptr;
  if (!args.is_object() || !args.contains("width") || !args["width"].is_number_integer() ||
      !args.contains("height") || !args["height"].is_number_integer() || top == nullptr ||
      !GTK_IS_WINDOW(top)) {
    call.resolver->reject_text("test_resize needs width, height and a shown window");
    return;
  }
  gtk_window_resize(GTK_WINDOW(top), args["width"].get<int>(), args["height"].get<int>());
  call.resolver->resolve(nlohmann::json(true));
}

bool extra(shell::Call& call, shell::AppHandle& app) {
  if (call.name == "test_drawn") {
    test_drawn(call);
    return true;
  }
  if (call.name == "test_resize") {
    test_resize(call);
    return true;
  }
  if (call.name == "test_channel") {
    base::async::spawn(lib::shared_runtime().executor(), test_channel(std::move(call), app),
                       "test_channel");
    return true;
  }
  if (call.name == "test_installation") {
    nlohmann::json out{{"folder", nullptr}, {"version", nullptr}};
    std::error_code ec;
    const auto self = platform::executable_path();
    const auto canonical = self ? std::filesystem::canonical(*self, ec) : std::filesystem::path();
    if (self && !ec) {
      if (const auto folder = update::installation_of(canonical.string())) {
        out["folder"] = *folder;
        out["version"] = update::read_marker(*folder)->version;
      }
    }
    call.resolver->resolve(out);
    return true;
  }
  if (call.name == "test_fail") {
    api::Failure f = api::Failure::of("test_failure", 418);
    f.retry_ms = 5;
    call.resolver->reject(f.to_json());
    return true;
  }
  return false;
}

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void on_loaded(shell::AppHandle& app, _WebKitWebView* view) {
  page_view = view;
  // Without a script, each load is told, so that a test sees the page come back.
  if (script.empty()) print_line("page loaded");
  if (script.empty() || ran) return;
  ran = true;
  struct Done {
    shell::AppHandle* app;
  };
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* done = static_cast<Done*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          print_line(std::string("error: ") + (error ? error->message : "no value"));
          g_clear_error(&error);
        } else {
          char* json = jsc_value_to_json(value, 0);
          print_line(std::string("result: ") + (json ? json : "undefined"));
          g_free(json);
          g_object_unref(value);
        }
        if (!stay) done->app->exit(0);
        delete done;
      },
      new Done{&app});
}

tarnwick::base::Status start_fake_agent(shell::AppHandle& app) {
  if (!fake_agent) return {};
  auto agent = app.states().get<agent::Agent>();
  if (auto made = base::make_dirs(agent->folder); !made) return made;
  if (auto w = base::write_file_atomic(base::join_path(agent->folder, "control.json"), "{}"); !w) {
    return w;
  }
  // An agent that ignores SIGTERM, with two children of its own.
  auto child =
      platform::Child::spawn({"/bin/sh", "-c", "trap '' TERM; sleep 600 & sleep 600 & wait; wait"});
  if (!child) return tarnwick::base::fail(child.error());
  print_line("agent-group " + std::to_string(child->pid()));
  agent->stop_grace = std::chrono::milliseconds(200);
  std::lock_guard lock(agent->child_mu);
  agent->child = std::move(*child);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest{argv[0]};
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--script" && i + 1 < argc) {
      std::ifstream in(argv[++i]);
      std::stringstream text;
      text << in.rdbuf();
      script = text.str();
    } else if (a == "--fake-agent") {
      fake_agent = true;
    } else if (a == "--stay") {
      stay = true;
    } else if (a == "--status-text" && i + 1 < argc) {
      status_text = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  const auto from_env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v ? v : "");
  };
  if (script.empty() && !from_env("TARNWICK_TEST_SCRIPT").empty()) {
    std::ifstream in(from_env("TARNWICK_TEST_SCRIPT"));
    std::stringstream text;
    text << in.rdbuf();
    script = text.str();
  }
  if (!from_env("TARNWICK_TEST_UPDATE_FEED").empty()) {
    update::replace_feed_address_for_tests(from_env("TARNWICK_TEST_UPDATE_FEED"));
  }
  lib::StartHooks hooks;
  if (const auto key = from_env("TARNWICK_TEST_UPDATE_KEY"); !key.empty()) {
    hooks.adjust_context = [key](config::AppContext& context) {
      context.config["plugins"]["updater"]["pubkey"] = key;
    };
  }
  hooks.extra_commands = extra;
  hooks.extra_permitted = {"test_channel", "test_fail", "test_installation", "test_drawn",
                           "test_resize"};
  hooks.after_setup = start_fake_agent;
  hooks.on_page_loaded = on_loaded;
  if (from_env("TARNWICK_TEST_SUPERVISE") == "1") {
    // The application's own status loop.
  } else if (!status_text.empty()) {
    hooks.refresh = [](agent::Agent&, shell::TrayLine& status, const std::string&) {
      return set_status(status);
    };
  } else {
    // The status line keeps its first text: no agent is supervised here.
    hooks.refresh = [](agent::Agent&, shell::TrayLine&,
                       const std::string&) -> tarnwick::base::async::Task<void> { co_return; };
  }
  const int code = lib::app_main(static_cast<int>(rest.size()), rest.data(), hooks);
  // After an update the new version takes this process's place.
  update::restart_if_asked();
  return code;
}
