#include "desktop/src/lib/dispatch.hpp"

#include <array>

#include "desktop/src/lib/commands.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib {

namespace {

using A = Arg;

const std::vector<CommandEntry>& table() {
  static const std::vector<CommandEntry> entries = {
      {"session_view", Run::task, nullptr, &session_view},
      {"sign_in", Run::task, nullptr, &sign_in, {{"email", A::text}, {"password", A::text}}},
      {"sign_out", Run::task, nullptr, &sign_out},
      {"sign_up",
       Run::task,
       nullptr,
       &sign_up,
       {{"email", A::text}, {"password", A::text}, {"display_name", A::text}}},
      {"request_reset", Run::task, nullptr, &request_reset, {{"email", A::text}}},
      {"identity_view", Run::task},
      {"identity_cancel", Run::task, nullptr, nullptr, {{"check_id", A::text}}},
      {"deletion_view", Run::task},
      {"delete_account", Run::task, nullptr, nullptr, {{"confirm", A::text}}},
      {"computer", Run::task},
      {"pair", Run::task, nullptr, nullptr, {{"name", A::text}}},
      {"join_quorl", Run::task, nullptr, nullptr, {{"quorl", A::any}}},
      {"set_paused", Run::task, nullptr, nullptr, {{"paused", A::boolean}}},
      {"set_rules", Run::task, nullptr, nullptr, {{"rules", A::any}}},
      {"unpair", Run::task},
      {"uninstall", Run::task, nullptr, nullptr, {{"choices", A::any}}},
      {"models", Run::task},
      {"order_model", Run::task, nullptr, nullptr, {{"model", A::text}, {"install", A::boolean}}},
      {"specs", Run::task},
      {"retest", Run::task},
      {"test_computer", Run::task},
      {"ask",
       Run::task,
       nullptr,
       nullptr,
       {{"model", A::text}, {"messages", A::any}, {"pieces", A::channel}, {"guest", A::maybe}}},
      {"public_view", Run::task},
      {"public_quorls", Run::task, nullptr, nullptr, {{"q", A::text}}},
      {"public_member",
       Run::task,
       nullptr,
       nullptr,
       {{"quorl_id", A::text}, {"attach", A::boolean}}},
      {"public_chat", Run::task, nullptr, nullptr, {{"quorl_id", A::text}}},
      {"quorls_view", Run::task},
      {"quorl_create", Run::task, nullptr, nullptr, {{"name", A::text}}},
      {"quorl_rename", Run::task, nullptr, nullptr, {{"quorl_id", A::text}, {"name", A::text}}},
      {"quorl_delete", Run::task, nullptr, nullptr, {{"quorl_id", A::text}}},
      {"quorl_member",
       Run::task,
       nullptr,
       nullptr,
       {{"quorl_id", A::text}, {"device_id", A::text}, {"add", A::boolean}}},
      {"devices_view", Run::task},
      {"device_rename", Run::task, nullptr, nullptr, {{"device_id", A::text}, {"name", A::text}}},
      {"device_remove", Run::task, nullptr, nullptr, {{"device_id", A::text}}},
      {"enrollment_codes", Run::task, nullptr, nullptr, {{"count", A::whole}}},
      {"wallet_view", Run::task},
      {"wallet_convert", Run::task, nullptr, nullptr, {{"amount", A::whole}, {"key", A::text}}},
      {"chat_status", Run::task},
      {"chat_ask", Run::task, nullptr, nullptr, {{"messages", A::any}}},
      {"update_check", Run::task},
      {"update_install", Run::task, nullptr, nullptr, {{"progress", A::channel}}},
      {"about", Run::at_once, &about},
      {"quit", Run::at_once, &quit_app},
      {"stop_asking", Run::at_once, &stop_asking},
      {"set_crash_reports", Run::at_once, &set_crash_reports},
      {"set_start_at_login", Run::at_once, &set_start_at_login},
  };
  return entries;
}

constexpr std::size_t kShortest = 3;
constexpr std::size_t kLongest = 18;

const std::array<std::vector<const CommandEntry*>, kLongest + 1>& by_length() {
  static const auto buckets = [] {
    std::array<std::vector<const CommandEntry*>, kLongest + 1> out;
    for (const auto& e : table()) out[e.name.size()].push_back(&e);
    return out;
  }();
  return buckets;
}

// A command whose body is not built: its arguments are taken all the same, so
// a missing or mistyped one is refused as it will be later.
base::async::Task<void> not_built(shell::Call call, shell::AppHandle& app,
                                  const CommandEntry* entry) {
  shell::Params p(call, app);
  for (const auto& arg : entry->args) {
    switch (arg.kind) {
      case Arg::text:
        p.arg<std::string>(arg.param);
        break;
      case Arg::boolean:
        p.arg<bool>(arg.param);
        break;
      case Arg::whole:
        p.arg<std::uint64_t>(arg.param);
        break;
      case Arg::any:
        p.arg<nlohmann::json>(arg.param);
        break;
      case Arg::maybe:
        p.arg<std::optional<nlohmann::json>>(arg.param);
        break;
      case Arg::channel:
        p.channel(arg.param);
        break;
    }
  }
  if (p.refuse()) co_return;
  call.resolver->reject(api::command_result_reply(api::Failure::of("not_built")));
}

}  // namespace

std::span<const CommandEntry> commands() { return table(); }

const CommandEntry* find_command(std::string_view name) {
  if (name.size() < kShortest || name.size() > kLongest) return nullptr;
  for (const CommandEntry* e : by_length()[name.size()]) {
    if (e->name == name) return e;
  }
  return nullptr;
}

base::async::Runtime& shared_runtime() {
  // Never destroyed: detached tasks may still run while the process ends.
  static auto* runtime = new base::async::Runtime(2, 4);
  return *runtime;
}

bool invoke_dispatch(shell::Call& call, shell::AppHandle& app) {
  const CommandEntry* entry = find_command(call.name);
  if (entry == nullptr) return false;
  if (entry->run == Run::at_once) {
    entry->at_once(call, app);
    return true;
  }
  const std::string where = "command " + call.name;
  auto task = entry->task != nullptr ? entry->task(std::move(call), app)
                                     : not_built(std::move(call), app, entry);
  base::async::spawn(shared_runtime().executor(), std::move(task), where);
  return true;
}

}  // namespace tarnwick::desktop::lib
