#include "desktop/src/lib/commands.hpp"

#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/device_name.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/report/report.hpp"
#include "desktop/src/session/commands.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib {

namespace {

void answer(const shell::Call& call, const api::CommandResult& result) {
  if (result) {
    call.resolver->resolve(*result);
  } else {
    call.resolver->reject(api::command_result_reply(result.error()));
  }
}

// Runs a command body off the I/O threads and answers the call with its result.
template <class Body>
base::async::Task<void> answer_blocking(const shell::Call& call, Body body) {
  answer(call, co_await base::async::blocking(shared_runtime().pool(), std::move(body)));
}

}  // namespace

void about(shell::Call& call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto settings = p.state<pairing::SettingsFile>("settings");
  auto reports = p.state<report::Reports>("reports");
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
  reply["can_update"] = config::updater_public_key(ctx.config).has_value();
  call.resolver->resolve(reply);
}

void quit_app(shell::Call& call, shell::AppHandle& app) {
  app.exit(0);
  call.resolver->resolve(nlohmann::json(nullptr));
}

void stop_asking(shell::Call& call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto asking = p.state<Asking>("asking");
  if (p.refuse()) return;
  asking->wake_all();
  call.resolver->resolve(nlohmann::json(nullptr));
}

void set_crash_reports(shell::Call& call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto settings = p.state<pairing::SettingsFile>("settings");
  auto reports = p.state<report::Reports>("reports");
  const bool on = p.arg<bool>("on");
  if (p.refuse()) return;
  auto written = pairing::settings_change(settings->path, [&](pairing::Settings& s) {
    s.no_crash_reports = !on;
    return true;
  });
  if (!written) {
    call.resolver->reject(api::command_result_reply(api::Failure::of("settings")));
    return;
  }
  if (reports->reporter) reports->reporter->set_enabled(on);
  // The page sets its box from the answer, so the answer is the value stored.
  call.resolver->resolve(nlohmann::json(on));
}

void set_start_at_login(shell::Call& call, shell::AppHandle& app) {
  shell::Params p(call, app);
  const bool on = p.arg<bool>("on");
  if (p.refuse()) return;
  const auto& entry = app.start_at_login();
  if (auto changed = on ? entry.enable() : entry.disable(); !changed) {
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

base::async::Task<void> session_view(shell::Call call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  if (p.refuse()) co_return;
  co_await answer_blocking(call,
                           [&] { return session::session_view(base::Context::background(), *s); });
}

base::async::Task<void> sign_in(shell::Call call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  const auto email = p.arg<std::string>("email");
  const auto password = p.arg<std::string>("password");
  if (p.refuse()) co_return;
  co_await answer_blocking(call, [&] {
    // Worked out afresh at every sign-in: the computer may have been renamed.
    const std::string label = pairing::device_name_from_host(report::machine_name());
    return session::sign_in(base::Context::background(), *s, email, password, label);
  });
}

base::async::Task<void> sign_up(shell::Call call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  const auto email = p.arg<std::string>("email");
  const auto password = p.arg<std::string>("password");
  const auto display_name = p.arg<std::string>("display_name");
  if (p.refuse()) co_return;
  co_await answer_blocking(call, [&] {
    return session::sign_up(base::Context::background(), *s, email, password, display_name);
  });
}

base::async::Task<void> request_reset(shell::Call call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  const auto email = p.arg<std::string>("email");
  if (p.refuse()) co_return;
  co_await answer_blocking(
      call, [&] { return session::request_reset(base::Context::background(), *s, email); });
}

base::async::Task<void> sign_out(shell::Call call, shell::AppHandle& app) {
  shell::Params p(call, app);
  auto s = p.state<session::Session>("session");
  if (p.refuse()) co_return;
  co_await answer_blocking(call,
                           [&] { return session::sign_out(base::Context::background(), *s); });
}

}  // namespace tarnwick::desktop::lib
