#include "desktop/src/shell/app.hpp"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <optional>

#include "base/early_stop.hpp"
#include "base/secret.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/shell/assets.hpp"
#include "desktop/src/shell/main_queue.hpp"
#include "desktop/src/shell/single_instance.hpp"

extern "C" {
extern const unsigned char tarnwick_bridge_js[];
extern const unsigned char tarnwick_bridge_js_end[];
}

namespace tarnwick::desktop::shell {

std::string bridge_script(std::string_view token) {
  std::string script(reinterpret_cast<const char*>(tarnwick_bridge_js),
                     static_cast<std::size_t>(tarnwick_bridge_js_end - tarnwick_bridge_js));
  const std::string_view slot = "__TARNWICK_TOKEN__";
  if (const auto at = script.find(slot); at != std::string::npos)
    script.replace(at, slot.size(), token);
  return script;
}

std::string bridge_token() { return base::random_hex(16); }

bool has_render_node(const std::string& dri) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dri, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

namespace {

constexpr const char* kHandlerName = "tarnwick";
constexpr double kMemoryCheckSeconds = 300;

std::string reply_text(bool ok, const std::string& value,
                       const std::vector<std::pair<std::uint64_t, std::uint64_t>>& sent) {
  std::string out = ok ? "{\"ok\":true,\"sent\":[" : "{\"ok\":false,\"sent\":[";
  for (std::size_t i = 0; i < sent.size(); ++i) {
    out += fmt::format("{}[{},{}]", i ? "," : "", sent[i].first, sent[i].second);
  }
  out += ok ? "],\"value\":" : "],\"error\":";
  out += value;
  out += "}";
  return out;
}

// Answers one page call of the web view. Everything it does to WebKit goes
// through the main queue, also from the main thread itself, so that nothing
// (not even the final release) overtakes what was asked before it.
class WebResponder final : public Responder {
 public:
  // The message's value is kept with the reply: the answer's value is made in
  // its context, which lives only as long as something holds it.
  WebResponder(WebKitWebView* view, WebKitScriptMessageReply* reply, JSCValue* message)
      : view_(WEBKIT_WEB_VIEW(g_object_ref(view))),
        reply_(webkit_script_message_reply_ref(reply)),
        message_(JSC_VALUE(g_object_ref(message))) {}

  ~WebResponder() override {
    post_to_main([view = view_, reply = reply_, message = message_] {
      webkit_script_message_reply_unref(reply);
      g_object_unref(message);
      g_object_unref(view);
    });
  }

  void message(std::uint64_t channel, std::uint64_t index, std::string json) override {
    post_to_main([view = view_, channel, index, json = std::move(json)] {
      GVariantDict args;
      g_variant_dict_init(&args, nullptr);
      g_variant_dict_insert_value(&args, "c", g_variant_new_uint64(channel));
      g_variant_dict_insert_value(&args, "i", g_variant_new_uint64(index));
      g_variant_dict_insert_value(&args, "m", g_variant_new_string(json.c_str()));
      // A fixed function body; the message travels as an argument value.
      static const char body[] = "window.__TARNWICK_DELIVER__(c, i, m);";
      webkit_web_view_call_async_javascript_function(
          view, body, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
          [](GObject* source, GAsyncResult* result, gpointer) {
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(source), result, nullptr);
            if (v != nullptr) g_object_unref(v);
          },
          nullptr);
    });
  }

  void answer(bool ok, std::string json,
              std::vector<std::pair<std::uint64_t, std::uint64_t>> sent) override {
    post_to_main([reply = reply_, message = message_, text = reply_text(ok, json, sent)] {
      JSCValue* value = jsc_value_new_string(jsc_value_get_context(message), text.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
    });
  }

 private:
  WebKitWebView* view_;
  WebKitScriptMessageReply* reply_;
  JSCValue* message_;
};

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v != nullptr && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s != nullptr ? s : "";
    g_free(s);
  }
  if (v != nullptr) g_object_unref(v);
  return out;
}

class GtkApp final : public AppHandle {
 public:
  explicit GtkApp(RunOptions options)
      : options_(std::move(options)),
        start_at_login_(options_.context.identifier, options_.context.product_name,
                        platform::executable_path().value_or(options_.args.empty()
                                                                 ? std::string("tarnwick-desktop")
                                                                 : options_.args.front()),
                        {"--hidden"}),
        token_(bridge_token()),
        policy_(page_policy(options_.context.csp,
                            options_.context.assets ? options_.context.assets->csp_hash : "")) {
    if (!options_.states) options_.states = std::make_shared<States>();
  }

  ~GtkApp() override {
    if (app_ != nullptr) g_object_unref(app_);
  }

  int run();

  const config::AppContext& context() const override { return options_.context; }
  States& states() override { return *options_.states; }
  const std::vector<std::string>& args() const override { return options_.args; }
  const platform::StartAtLogin& start_at_login() const override { return start_at_login_; }

  void exit(int code) override {
    run_on_main([this, code] {
      exit_code_ = code;
      g_application_quit(G_APPLICATION(app_));
    });
  }

  void show_main_window() override {
    run_on_main([this] {
      if (window_ == nullptr) return;
      gtk_widget_show(window_);
      gtk_window_deiconify(GTK_WINDOW(window_));
      gtk_window_present(GTK_WINDOW(window_));
    });
  }

  void hide_main_window() override {
    run_on_main([this] {
      if (!ready_) hidden_at_start_ = true;
      if (window_ != nullptr) gtk_widget_hide(window_);
    });
  }

 private:
  void on_activate();
  void on_shutdown();
  void create_window();
  void take_call(Call call);
  static void serve(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value,
                             WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  static void on_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                            gpointer self);

  RunOptions options_;
  platform::StartAtLogin start_at_login_;
  std::string token_;
  std::string policy_;
  GtkApplication* app_ = nullptr;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<InstanceLock> lock_;
  bool activated_ = false;
  bool ready_ = false;
  bool hidden_at_start_ = false;  // the setup hid the window before it was first shown
  gint64 reloaded_at_ = 0;        // when the page was last loaded again after its process ended
  guint reload_timer_ = 0;
  std::vector<Call> waiting_;
  int exit_code_ = 0;
};

int GtkApp::run() {
  main_queue_start();
  // The lock file keeps one instance per user even when the two launches do
  // not share a session bus (one has none, or another one): the bus alone
  // would let the second become an instance of its own.
  InstanceLock::Role role;
  lock_ = InstanceLock::acquire(options_.context.identifier, role);
  if (role == InstanceLock::Role::second) return 0;
  GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus != nullptr) {
    g_object_unref(bus);
  } else {
    g_clear_error(&error);
    flags = G_APPLICATION_NON_UNIQUE;
  }
  app_ = gtk_application_new(options_.context.identifier.c_str(), flags);
  g_application_add_main_option(G_APPLICATION(app_), "hidden", 0, G_OPTION_FLAG_NONE,
                                G_OPTION_ARG_NONE, "Start with the window hidden", nullptr);
  g_signal_connect_swapped(app_, "activate", G_CALLBACK(+[](GtkApp* self) { self->on_activate(); }),
                           this);
  g_signal_connect_swapped(app_, "shutdown", G_CALLBACK(+[](GtkApp* self) { self->on_shutdown(); }),
                           this);
  // A termination request (a session's logout sends one) or an interrupt
  // takes the same way out as Quit. One that came earlier is asked again, now
  // that the loop will take it.
  for (const int sig : {SIGTERM, SIGINT}) {
    g_unix_signal_add(
        sig,
        +[](gpointer self) -> gboolean {
          static_cast<GtkApp*>(self)->exit(0);
          return G_SOURCE_CONTINUE;
        },
        this);
  }
  if (base::stop_was_asked()) ::raise(SIGTERM);
  std::vector<char*> argv;
  for (auto& a : options_.args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int status =
      g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size() - 1), argv.data());
  main_queue_close();
  lock_.reset();
  return activated_ ? exit_code_ : status;
}

void GtkApp::on_activate() {
  if (activated_) {
    // A second launch of the program: its arguments do not matter.
    show_main_window();
    return;
  }
  activated_ = true;
  if (lock_) lock_->listen([this] { show_main_window(); });
  create_window();
  if (options_.setup) {
    if (auto done = options_.setup(*this); !done) {
      std::fprintf(stderr, "tarnwick-desktop: the setup failed: %s\n", done.error().what().c_str());
      exit_code_ = 1;
      g_application_quit(G_APPLICATION(app_));
      return;
    }
  }
  // Shown only now, so that a window the setup hides never appears at all.
  if (options_.context.window.visible && !hidden_at_start_) gtk_widget_show(window_);
  ready_ = true;
  for (auto& call : waiting_) take_call(std::move(call));
  waiting_.clear();
}

void GtkApp::on_shutdown() {
  if (activated_ && options_.on_exit) options_.on_exit(*this);
  if (reload_timer_ != 0) {
    g_source_remove(reload_timer_);
    reload_timer_ = 0;
  }
  if (window_ != nullptr) {
    gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }
  // Before the bus name goes, so that a launch waiting for the name finds
  // the lock free.
  lock_.reset();
}

void GtkApp::create_window() {
  const auto& w = options_.context.window;
  window_ = gtk_application_window_new(app_);
  gtk_window_set_title(GTK_WINDOW(window_), w.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), w.width, w.height);
  GdkGeometry hints{};
  hints.min_width = w.min_width;
  hints.min_height = w.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(GTK_WINDOW(window_), w.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window_), w.decorations);
  if (!options_.context.window_icon.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    const auto& icon = options_.context.window_icon;
    if (gdk_pixbuf_loader_write(loader, icon.data(), icon.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) {
        gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
      }
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  // Closing only hides the window; the application lives on in the tray.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer) {
                     gtk_widget_hide(widget);
                     return TRUE;
                   }),
                   nullptr);

  // The page is dark: what WebKit draws from the GTK theme (spin buttons,
  // scroll bars, pop-up lists) follows a dark theme too.
  if (GtkSettings* gtk = gtk_settings_get_default()) {
    g_object_set(gtk, "gtk-application-prefer-dark-theme", TRUE, nullptr);
  }

  // The web process reads its whole memory map to check its own size, every
  // 30 s by default: the page's largest cost while nothing happens. Our own
  // page needs that check far less often.
  WebKitMemoryPressureSettings* memory = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_poll_interval(memory, kMemoryCheckSeconds);
  // The page keeps nothing in the browser's storage: an ephemeral context
  // writes no website data, so none outlives the application's own folders
  // (an uninstall that removed them would otherwise find WebKit's origins
  // written back at exit).
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new_ephemeral();
  auto* web = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                              "memory-pressure-settings", memory, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(memory);
  webkit_web_context_register_uri_scheme(web, std::string(kAppScheme).c_str(), &GtkApp::serve, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security,
                                                              std::string(kAppScheme).c_str());
  g_signal_connect(web, "download-started",
                   G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) {
                     webkit_download_cancel(download);
                   }),
                   nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script = bridge_script(token_);
  const std::string allowed = std::string(kAppOrigin) + "/*";
  const char* allow_list[] = {allowed.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content, "script-message-with-reply-received::tarnwick",
                   G_CALLBACK(&GtkApp::on_message), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                         nullptr);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                       "user-content-manager", content, nullptr));
  g_object_unref(content);
  g_object_unref(web);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Without a GPU, WebKit composites through a software GL: a frame of
  // composited layers then costs several times what painting it does, the
  // web process alone maps a GL driver of tens of megabytes and starts a
  // thread per core for it.
  if (!has_render_node("/dev/dri")) {
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkApp::on_decide_policy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkApp::on_page_ended), this);
  if (options_.on_page_loaded) {
    g_signal_connect(view_, "load-changed",
                     G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
                       auto* app = static_cast<GtkApp*>(self);
                       if (event == WEBKIT_LOAD_FINISHED) app->options_.on_page_loaded(*app, view);
                     }),
                     this);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, (std::string(kAppOrigin) + "/" + w.url).c_str());
  gtk_widget_show(GTK_WIDGET(view_));
  gtk_widget_realize(window_);
}

void GtkApp::serve(WebKitURISchemeRequest* request, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  Served served;
  if (uri != nullptr && is_app_uri(uri) && app->options_.context.assets != nullptr) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    served = serve_asset(*app->options_.context.assets, path != nullptr ? path : "/");
  }
  GBytes* bytes = g_bytes_new(served.body.data(), served.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(served.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(served.status),
                                        served.status == 200   ? "OK"
                                        : served.status == 404 ? "Not Found"
                                                               : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, served.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", app->policy_.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  // These headers stand for the whole response: without its type here a
  // style sheet is refused under nosniff.
  soup_message_headers_append(headers, "Content-Type", served.mime.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkApp::on_message(WebKitUserContentManager*, JSCValue* value,
                            WebKitScriptMessageReply* reply, gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  auto responder = std::make_shared<WebResponder>(app->view_, reply, value);
  auto resolver = std::make_shared<Resolver>(responder);
  const char* uri = app->view_ != nullptr ? webkit_web_view_get_uri(app->view_) : nullptr;
  // Only the application's own page in the main frame knows the token.
  if (!jsc_value_is_object(value) || uri == nullptr || !is_app_uri(uri) ||
      !base::same_secret(string_property(value, "token"), app->token_)) {
    resolver->reject_text("calls are taken only from the application's own page");
    return TRUE;
  }
  Call call{string_property(value, "cmd"), string_property(value, "args"), std::move(resolver),
            Origin{uri}};
  if (!app->ready_) {
    app->waiting_.push_back(std::move(call));
  } else {
    app->take_call(std::move(call));
  }
  return TRUE;
}

void GtkApp::take_call(Call call) {
  const auto& permitted = options_.context.permitted;
  const bool allowed = std::find(permitted.begin(), permitted.end(), call.name) != permitted.end();
  auto resolver = call.resolver;
  if (!allowed || !options_.invoke || !options_.invoke(call, *this)) {
    resolver->reject_text(command_not_found(call.name));
  }
}

// A web process that dies (a crash in the graphics driver, the memory limit)
// would leave the window blank for the rest of the run: the page is loaded
// again, at most once every 5 s so that a page that kills its process at once
// does not keep a core busy.
void GtkApp::on_page_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                           gpointer self) {
  auto* app = static_cast<GtkApp*>(self);
  std::fprintf(stderr, "tarnwick-desktop: the page's web process ended (%s); loading it again\n",
               reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "memory limit" : "crashed");
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API || app->reload_timer_ != 0) return;
  constexpr gint64 kGap = 5 * G_USEC_PER_SEC;
  const gint64 now = g_get_monotonic_time();
  const gint64 wait = app->reloaded_at_ == 0 ? 0 : app->reloaded_at_ + kGap - now;
  if (wait <= 0) {
    app->reloaded_at_ = now;
    webkit_web_view_reload(view);
    return;
  }
  app->reload_timer_ = g_timeout_add(
      static_cast<guint>(wait / 1000),
      +[](gpointer self) -> gboolean {
        auto* app = static_cast<GtkApp*>(self);
        app->reload_timer_ = 0;
        app->reloaded_at_ = g_get_monotonic_time();
        if (app->view_ != nullptr) webkit_web_view_reload(app->view_);
        return G_SOURCE_REMOVE;
      },
      app);
}

gboolean GtkApp::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // Nothing replaces the page: not another address, not a dropped file.
      if (uri != nullptr && is_app_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

int run_app(RunOptions options) {
  // Kept to the end of the process: detached command tasks hold the handle.
  static GtkApp* app = nullptr;
  app = new GtkApp(std::move(options));
  return app->run();
}

}  // namespace tarnwick::desktop::shell
