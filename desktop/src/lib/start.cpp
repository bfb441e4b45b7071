#include "desktop/src/lib/start.hpp"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/files.hpp"
#include "base/http.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/server.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/ui/ui_assets.hpp"

namespace tarnwick::desktop::lib {

namespace {

constexpr std::size_t kContextStack = 8u << 20;

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "tarnwick-desktop: %s\n", message);
  std::exit(101);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

bool started_hidden(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--hidden") return true;
  }
  return false;
}

config::AppContext context_on_big_stack() {
  struct Slot {
    std::optional<config::AppContext> context;
  } slot;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* s = static_cast<Slot*>(p);
        try {
          s->context = config::app_context();
        } catch (const std::exception& e) {
          std::fprintf(stderr,
                       "tarnwick-desktop: the application context failed while it was "
                       "being built: %s\n",
                       e.what());
        }
        return nullptr;
      },
      &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_setname_np(thread, "app_context");
  pthread_join(thread, nullptr);
  if (!slot.context) std::exit(101);
  return std::move(*slot.context);
}

void manage_first_states(shell::States& states) {
  const std::string address = choose_server_address(env("TARNWICK_SERVER"));
  // The one client of every service request lives in the session.
  auto store = std::make_shared<session::SystemTokenStore>(std::string(config::app_identifier()));
  states.manage(
      std::make_shared<session::Session>(api::make_service(service_base(address)), store));
  states.manage(std::make_shared<Asking>());
  states.manage(std::make_shared<Leaving>());
  states.manage(std::make_shared<Pending>());
}

base::Status setup_hook(shell::AppHandle& app) {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return base::fail(roaming.error());

  // The agent and the model runtime delivered beside this program.
  auto agent = std::make_shared<agent::Agent>();
  const auto self = platform::executable_path();
  const std::string self_dir = self ? base::parent_dir(*self) : std::string();
  if (!self_dir.empty()) {
    const auto runtime_set = env("TARNWICK_MODEL_RUNTIME");
    const std::string runtime =
        base::join_path(base::join_path(self_dir, "runtime"), "llama-server");
    if ((!runtime_set || runtime_set->empty()) && is_file(runtime)) {
      agent->environment.emplace_back("TARNWICK_MODEL_RUNTIME", runtime);
    }
  }
  if (auto named = env("TARNWICK_AGENT"); named && !named->empty()) {
    agent->program = *named;
  } else {
    agent->program =
        self_dir.empty() ? "tarnwick-agent" : base::join_path(self_dir, "tarnwick-agent");
  }
  agent->folder = base::join_path(*roaming, "tarnwick");
  base::http::Options control;
  control.timeout = std::chrono::seconds(5);
  control.no_proxy = true;
  agent->control = std::make_shared<const base::http::Client>(control);
  app.states().manage(agent);

  const std::string settings_path =
      base::join_path(base::join_path(*roaming, app.context().identifier), "settings.json");

  // No crash reporter yet: "reports" holds none.
  app.states().manage(std::make_shared<report::Reports>());
  app.states().manage(
      std::make_shared<pairing::SettingsFile>(pairing::SettingsFile{settings_path}));

  if (started_hidden(app.args())) app.hide_main_window();
  return {};
}

int app_main(int argc, char** argv, const StartHooks& hooks) {
  std::vector<std::string> args(argv, argv + argc);
  auto states = std::make_shared<shell::States>();
  manage_first_states(*states);

  shell::RunOptions options;
  options.context = context_on_big_stack();
  options.context.assets = &ui::ui_assets();
  for (const auto& name : hooks.extra_permitted) options.context.permitted.push_back(name);
  options.args = std::move(args);
  options.states = states;
  options.invoke = [extra = hooks.extra_commands](shell::Call& call, shell::AppHandle& app) {
    if (extra && extra(call, app)) return true;
    return invoke_dispatch(call, app);
  };
  options.setup = [after = hooks.after_setup](shell::AppHandle& app) -> base::Status {
    if (auto done = setup_hook(app); !done) return done;
    if (after) return after(app);
    return {};
  };
  options.on_exit = [](shell::AppHandle& app) {
    if (auto agent = app.states().get<agent::Agent>()) agent::agent_stop(*agent);
  };
  options.on_page_loaded = hooks.on_page_loaded;
  return shell::run_app(std::move(options));
}

}  // namespace tarnwick::desktop::lib
