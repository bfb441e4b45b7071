#include "desktop/src/lib/start.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/early_stop.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/server.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/report/panic.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/update/install.hpp"
#include "desktop/ui/ui_assets.hpp"

namespace tarnwick::desktop::lib {

namespace {

constexpr std::size_t kContextStack = 8u << 20;
// How long the work under way at the end may take to finish: each call and
// each wait ends with its context, the agent's control requests within 5 s.
constexpr std::chrono::seconds kDrainLimit{15};

[[noreturn]] void stop(const char* message) {
  std::fprintf(stderr, "tarnwick-desktop: %s\n", message);
  std::exit(101);
}

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

}  // namespace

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

void app_leave(shell::AppHandle& app) {
  if (auto leaving = app.states().get<Leaving>()) leaving->set.store(true);
  end_calls();
  if (auto agent = app.states().get<agent::Agent>()) agent::agent_stop(*agent);
}

int end_process(shell::States& states, int code) {
  end_calls();
  const bool drained = drain_runtime(std::chrono::steady_clock::now() + kDrainLimit);
  if (auto agent = states.get<agent::Agent>()) agent::agent_stop(*agent);
  if (!drained) {
    std::fprintf(stderr,
                 "tarnwick-desktop: work was still running %lld s after the end; ending "
                 "without it\n",
                 static_cast<long long>(kDrainLimit.count()));
    update::restart_if_asked();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

int app_main(int argc, char** argv, const StartHooks& hooks) {
  // A termination request that comes before the loop can take it still ends
  // the application in order.
  base::catch_stop_early();
  report::install_panic_path();
  std::vector<std::string> args(argv, argv + argc);
  auto states = std::make_shared<shell::States>();
  manage_first_states(*states);

  shell::RunOptions options;
  options.context = context_on_big_stack();
  options.context.assets = &ui::ui_assets();
  for (const auto& name : hooks.extra_permitted) options.context.permitted.push_back(name);
  if (hooks.adjust_context) hooks.adjust_context(options.context);
  options.args = std::move(args);
  options.states = states;
  options.invoke = [extra = hooks.extra_commands](shell::Call& call, shell::AppHandle& app) {
    if (extra && extra(call, app)) return true;
    return invoke_dispatch(call, app);
  };
  SetupOptions setup;
  setup.tray = true;
  setup.refresh = hooks.refresh ? hooks.refresh : computer_refresh();
  setup.update_check = update_check_pass;
  options.setup = [setup, after = hooks.after_setup](shell::AppHandle& app) -> base::Status {
    if (auto done = setup_hook(app, setup); !done) return done;
    if (after) return after(app);
    return {};
  };
  options.on_exit = app_leave;
  options.on_page_loaded = hooks.on_page_loaded;
  const int code = shell::run_app(std::move(options));
  return end_process(*states, code);
}

}  // namespace tarnwick::desktop::lib
