// The update page: looking for a release and installing it.
#include "desktop/src/lib/page/update.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <mutex>

#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/platform/folders.hpp"
#include "desktop/src/shell/tray.hpp"
#include "desktop/src/update/install.hpp"
#include "desktop/src/update/uninstall.hpp"

namespace tarnwick::desktop::lib::page {

namespace {

base::async::Task<void> update_check(shell::Call call, shell::AppHandle& app,
                                     const CommandEntry& row) {
  shell::Params p(call, app);
  p.take(row.args);
  if (p.refuse()) co_return;
  const auto run = [&](const base::Context& ctx) { return update_check_run(ctx, app); };
  co_await answer_on_pool(call, run);
}

base::async::Task<void> update_install(shell::Call call, shell::AppHandle& app,
                                       const CommandEntry& row) {
  shell::Params p(call, app);
  auto pending = p.state<Pending>("pending");
  auto leaving = p.state<Leaving>("leaving");
  auto agent = p.state<agent::Agent>("agent");
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  const auto progress = args.channel("progress");
  const base::Context ctx = call_context();
  auto result = co_await base::async::blocking(shared_runtime().pool(), [&] {
    const auto self = platform::executable_path();
    auto out = update_install_run(ctx, *pending, leaving->set, *agent, self ? *self : "",
                                  app.args(), progress.sink());
    if (!out) app.exit(0);
    return out;
  });
  ctx.cancel();
  if (result) answer(call, *result);
}

}  // namespace

base::async::Task<void> uninstall_command(shell::Call call, shell::AppHandle& app,
                                          const CommandEntry& row) {
  shell::Params p(call, app);
  auto session = p.state<session::Session>("session");
  auto agent = p.state<agent::Agent>("agent");
  auto leaving = p.state<Leaving>("leaving");
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  if (auto error =
          record_arg_error<update::Choices>(call, "choices", "Choices", args.any("choices"))) {
    call.resolver->reject_text(*error);
    co_return;
  }
  const auto choices =
      *record::read_parsed<update::Choices>(args.any("choices"), &shell::kArgWording);
  const auto run = [&](const base::Context& ctx) {
    return update::uninstall(ctx, *session, *agent, leaving->set, app.start_at_login(), choices,
                             update::uninstall_places(app.context().identifier, agent->folder));
  };
  co_await answer_on_pool(call, run);
}

namespace {
// One installation at a time in this process.
std::mutex install_mu;
const api::Failure kNotInstalled{"update_failed", 0, std::nullopt, "not_installed"};
// "update_failed", of the kind given when there is one.
std::unexpected<api::Failure> refused(std::optional<std::string> kind) {
  return std::unexpected(api::Failure{"update_failed", 0, std::nullopt, std::move(kind)});
}
}  // namespace

std::optional<api::CommandResult> update_install_run(
    const base::Context& ctx, Pending& pending, std::atomic<bool>& leaving, agent::Agent& agent,
    const std::string& program, std::vector<std::string> args,
    const std::function<void(const shell::PageJson&)>& progress) {
  std::unique_lock lock(install_mu, std::try_to_lock);
  if (!lock.owns_lock()) return api::failure("busy");
  std::optional<update::Found> found;
  {
    std::lock_guard held(pending.mu);
    found = pending.update;
  }
  if (!found) return api::failure("no_update");
  const auto install_folder = update::installation_holding(program);
  // A build folder or a system package: not ours to replace.
  if (!install_folder) return std::unexpected(kNotInstalled);
  if (auto kind = update::install_refusal(*install_folder)) return refused(std::move(kind));
  bool left = false;
  try {
    auto package = update::download_package(
        ctx, *found, [&](std::uint64_t done, std::optional<std::uint64_t> total) {
          progress(
              shell::PageJson::array({done, total ? shell::PageJson(*total) : shell::PageJson()}));
        });
    if (const auto* refusal = std::get_if<update::Refusal>(&package)) {
      return api::failure(refusal->code);
    }
    left = true;
    leaving.store(true);
    agent::agent_stop(agent);
    if (auto code =
            update::install_package(*found, std::get<std::string>(package), *install_folder)) {
      leaving.store(false);
      // What came in the way meanwhile, when the page can be told.
      if (*code == "update_failed") return refused(update::install_refusal(*install_folder));
      return api::failure(*code);
    }
    if (args.empty()) args.emplace_back();
    args[0] = *install_folder + "/" + update::kProgramFolder + "/" + update::kDesktopProgram;
    update::restart_after_exit(std::move(args));
  } catch (...) {
    // A fault on the way is a failed update, not the end of the application.
    if (left) leaving.store(false);
    return api::failure("update_failed");
  }
  return std::nullopt;
}

api::CommandResult update_check_run(const base::Context& ctx, shell::AppHandle& app) {
  return update_check_with(ctx, config::updater_public_key(app.context().config),
                           app.context().package.version, app.states().get<Pending>().get(),
                           app.states().get<UpdateLine>().get());
}

api::CommandResult update_check_with(const base::Context& ctx,
                                     const std::optional<std::string>& key,
                                     const std::string& current, Pending* pending,
                                     UpdateLine* line) {
  if (!key) return api::failure("no_update_key");
  auto outcome = update::check(ctx, {*key, update::feed_address()}, current);
  if (const auto* refusal = std::get_if<update::Refusal>(&outcome)) {
    return api::failure(refusal->code);
  }
  const auto* found = std::get_if<update::Found>(&outcome);
  api::Json answer = found ? update::available_json(*found) : api::Json();
  if (pending) {
    std::lock_guard lock(pending->mu);
    pending->update = found ? std::optional(*found) : std::nullopt;
  }
  if (line && line->item) {
    line->item->set_text(found ? fmt::format("Update to {} available\u2026", found->release.version)
                               : std::string(shell::kUpdatesText));
  }
  return answer;
}

std::vector<CommandEntry> update_rows() {
  using A = Arg;
  return {
      {"update_check", Run::task, nullptr, &update_check},
      {"update_install", Run::task, nullptr, &update_install, {{"progress", A::channel}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
