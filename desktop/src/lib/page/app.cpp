// The application's own commands, run at once on the thread that delivers the
// call: about, quit, waking the askers, and the two switches.
#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/shell/params.hpp"
#include "desktop/src/update/install.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

using A = Arg;

void about(shell::Call& call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  auto settings = p.state<pairing::SettingsFile>("settings");
  auto reports = p.state<report::Reports>("reports");
  p.take(row.args);
  if (p.refuse()) return;
  const auto& ctx = app.context();
  const auto stored = pairing::settings_parse(settings->path);
  nlohmann::ordered_json reply;
  reply["version"] = ctx.package.version;
  reply["system"] = "linux";
  reply["processor"] = "x86_64";
  reply["start_at_login"] = app.start_at_login().is_enabled().value_or(false);
  reply["computer_name"] = pairing::device_name_from_host(report::machine_name());
  reply["crash_reports"] = !stored.no_crash_reports;
  reply["report_address"] = reports->reporter != nullptr;
  // An installation this user may not replace (a system-wide one) is not
  // offered its updates: root installs them.
  const auto self = platform::executable_path();
  const auto installation = self ? update::installation_holding(*self) : std::nullopt;
  const bool as_root = installation && !update::can_replace(*installation);
  reply["can_update"] = config::updater_public_key(ctx.config).has_value() && !as_root;
  reply["update_as_root"] = as_root;
  call.resolver->resolve(reply);
}

void quit_app(shell::Call& call, shell::AppHandle& app, const CommandEntry&) {
  app.exit(0);
  call.resolver->resolve(nlohmann::json(nullptr));
}

void stop_asking(shell::Call& call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  auto asking = p.state<Asking>("asking");
  p.take(row.args);
  if (p.refuse()) return;
  asking->wake_all();
  call.resolver->resolve(nlohmann::json(nullptr));
}

void set_crash_reports(shell::Call& call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  auto settings = p.state<pairing::SettingsFile>("settings");
  auto reports = p.state<report::Reports>("reports");
  const auto args = p.take(row.args);
  if (p.refuse()) return;
  const bool on = args.boolean("on");
  auto written = pairing::settings_change(settings->path, [&](pairing::Settings& s) {
    s.no_crash_reports = !on;
    return true;
  });
  if (!written) {
    call.resolver->reject(api::Failure::of("settings").to_json());
    return;
  }
  if (reports->reporter) reports->reporter->set_enabled(on);
  // The page sets its box from the answer, so the answer is the value stored.
  call.resolver->resolve(nlohmann::json(on));
}

void set_start_at_login(shell::Call& call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  const auto args = p.take(row.args);
  if (p.refuse()) return;
  const auto& entry = app.start_at_login();
  if (auto changed = args.boolean("on") ? entry.enable() : entry.disable(); !changed) {
    call.resolver->reject_text(changed.error().what());
    return;
  }
  auto state = entry.is_enabled();
  if (!state) {
    call.resolver->reject_text(state.error().what());
    return;
  }
  call.resolver->resolve(nlohmann::json(*state));
}

}  // namespace

std::vector<CommandEntry> app_rows() {
  return {
      {"about", Run::at_once, &about},
      {"quit", Run::at_once, &quit_app},
      {"stop_asking", Run::at_once, &stop_asking},
      {"set_crash_reports", Run::at_once, &set_crash_reports, nullptr, {{"on", A::boolean}}},
      {"set_start_at_login", Run::at_once, &set_start_at_login, nullptr, {{"on", A::boolean}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
