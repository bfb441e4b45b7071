#include "desktop/src/lib/setup.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>

#include "base/async.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/page/update.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/pairing/refresh.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/report/panic.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/shell/tray.hpp"

namespace tarnwick::desktop::lib {

namespace {

constexpr const char* kAgentProgram = "tarnwick-agent";
constexpr const char* kRuntimeProgram = "llama-server";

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

AgentPlaces agent_places(const std::optional<std::string>& self,
                         const std::optional<std::string>& agent_variable,
                         const std::optional<std::string>& runtime_variable) {
  AgentPlaces out;
  const std::string folder = self ? base::parent_dir(*self) : std::string();
  // The model runtime delivered beside this program, unless our own
  // environment already names one (which the agent then inherits).
  if (!folder.empty() && (!runtime_variable || runtime_variable->empty())) {
    const std::string runtime =
        base::join_path(base::join_path(folder, "runtime"), kRuntimeProgram);
    if (is_file(runtime)) out.environment.emplace_back("TARNWICK_MODEL_RUNTIME", runtime);
  }
  if (agent_variable && !agent_variable->empty()) {
    out.program = *agent_variable;
  } else {
    out.program = folder.empty() ? kAgentProgram : base::join_path(folder, kAgentProgram);
  }
  return out;
}

std::vector<std::string> private_strings(const std::optional<std::string>& home,
                                         const std::string& machine) {
  std::vector<std::string> out;
  if (home) out.push_back(*home);
  out.push_back(machine);
  out.push_back(pairing::device_name_from_host(machine));
  return out;
}

Refresh computer_refresh() {
  return [](agent::Agent& agent, shell::TrayLine& line,
            const std::string& settings_path) -> base::async::Task<void> {
    co_await base::async::blocking(local_pool(), [&] {
      (void)pairing::agent_refresh(agent, line, settings_path, pairing::system_rule_inputs());
    });
  };
}

base::async::Task<void> update_check_pass(shell::AppHandle& app) {
  // The loop discards the outcome: what a check finds, it keeps and shows.
  co_await base::async::blocking(
      shared_runtime().pool(), [&app] { (void)page::update_check_run(page::call_context(), app); });
}

base::Status setup_hook(shell::AppHandle& app, const SetupOptions& options) {
  auto roaming = platform::roaming_data_dir();
  if (!roaming) return base::fail(roaming.error());

  const auto self = platform::executable_path();
  auto places = agent_places(self ? std::optional<std::string>(*self) : std::nullopt,
                             env("TARNWICK_AGENT"), env("TARNWICK_MODEL_RUNTIME"));
  auto agent = std::make_shared<agent::Agent>();
  agent->program = std::move(places.program);
  agent->environment = std::move(places.environment);
  agent->folder = base::join_path(*roaming, "tarnwick");
  auto local = platform::local_data_dir();
  if (!local) return base::fail(local.error());
  // Models of an agent we start live with the application's data, as on
  // every system; the runtime pair, when there is one, comes after them.
  agent->environment.insert(
      agent->environment.begin(),
      {{"TARNWICK_MODEL_DIR", base::join_path(base::join_path(*local, "tarnwick"), "models")},
       {"TARNWICK_MODELS_FILE", base::join_path(agent->folder, "models.json")}});
  if (auto leaving = app.states().get<Leaving>()) {
    agent->leaving = [leaving] { return leaving->set.load(); };
  }
  base::http::Options control;
  control.timeout = std::chrono::seconds(5);
  control.no_proxy = true;  // neither a configured proxy nor the environment's
  agent->control = std::make_shared<const base::http::Client>(control);
  app.states().manage(agent);

  const std::string settings_path =
      base::join_path(base::join_path(*roaming, app.context().identifier), "settings.json");

  auto home = platform::home_dir();
  auto kept_out = private_strings(home ? std::optional<std::string>(*home) : std::nullopt,
                                  report::machine_name());

  const bool reports_on = !pairing::settings_parse(settings_path).no_crash_reports;
  std::shared_ptr<report::CrashReporter> reporter;
  if (auto dsn = env("TARNWICK_SENTRY_DSN")) {
    reporter =
        report::make_reporter(*dsn, app.context().package.version, std::move(kept_out), reports_on);
  }
  if (reporter) {
    report::set_process_reporter(reporter);
    report::install_report_panic_hook(reporter);
  }
  app.states().manage(std::make_shared<report::Reports>(report::Reports{reporter}));
  app.states().manage(
      std::make_shared<pairing::SettingsFile>(pairing::SettingsFile{settings_path}));

  const bool can_update = config::updater_public_key(app.context().config).has_value();
  shell::TrayMenu menu;
  if (options.tray) {
    auto built = shell::tray_menu_build(can_update);
    if (!built) return base::fail(built.error());
    menu = std::move(*built);
  } else {
    menu.status = std::make_shared<shell::KeptLine>(std::string(shell::kStatusStart));
    menu.updates = std::make_shared<shell::KeptLine>(std::string(shell::kUpdatesText));
  }
  app.states().manage(std::make_shared<StatusLine>(StatusLine{menu.status}));
  app.states().manage(std::make_shared<UpdateLine>(UpdateLine{menu.updates}));
  if (options.tray) {
    if (auto icon = shell::tray_icon_build(
            menu, app.context().product_name, app.context().window_icon,
            [&app](std::string_view id) { shell::tray_menu_event(app, id); });
        !icon) {
      return icon;
    }
  }

  // After the tray exists, so that the hidden application can be reached.
  if (started_hidden(app.args())) app.hide_main_window();

  auto ex = shared_runtime().executor();
  base::async::spawn(ex, status_refresh_loop(app.states(), options.refresh), "status_refresh_loop");
  if (config::updater_public_key(app.context().config)) {
    UpdateCheck check;
    if (options.update_check) check = [&app, f = options.update_check] { return f(app); };
    base::async::spawn(ex, update_check_loop(std::move(check)), "update_check_loop");
  }
  return {};
}

}  // namespace tarnwick::desktop::lib
