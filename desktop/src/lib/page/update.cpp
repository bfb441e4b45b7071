// The update page: looking for a release and installing it.
#include "desktop/src/lib/page/update.hpp"

#include <fmt/format.h>

#include "desktop/config/app_context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/page/computer.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/platform/autostart.hpp"
#include "desktop/src/shell/tray.hpp"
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
      {"update_install", Run::task, nullptr, nullptr, {{"progress", A::channel}}},
  };
}

}  // namespace tarnwick::desktop::lib::page
