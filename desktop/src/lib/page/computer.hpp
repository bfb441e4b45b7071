// What the pages of this computer share: the states their commands take (the
// agent, the tray's status line, the settings file and, for the commands
// that reach the service, the session) and the one adapter they all go
// through.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>

#include "desktop/src/agent/agent.hpp"
#include "desktop/src/lib/page/page.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/pairing/refresh.hpp"
#include "desktop/src/pairing/settings.hpp"
#include "desktop/src/session/session.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib::page {

struct ComputerParts {
  std::shared_ptr<session::Session> session;  // only for the commands that sign in
  std::shared_ptr<agent::Agent> agent;
  std::shared_ptr<StatusLine> line;
  std::shared_ptr<pairing::SettingsFile> settings;
};

using ComputerBody = api::CommandResult (*)(const base::Context&, ComputerParts&,
                                            const shell::Args&);
// The argument error of a record argument, or none; read before the body runs.
using RecordCheck = std::optional<std::string> (*)(const shell::Call&, const shell::Args&);

// A record argument read as T, or the dispatcher's error naming the record.
template <class T>
std::optional<std::string> record_arg_error(const shell::Call& call, std::string_view param,
                                            std::string_view record_name,
                                            const nlohmann::json& value) {
  auto read = record::read_parsed<T>(value, &shell::kArgWording);
  if (read) return std::nullopt;
  return fmt::format("invalid args `{}` for command `{}`: expected struct {}: {}",
                     shell::camel_key(param), call.name, record_name, read.error().what());
}

// A record argument read as T; none, with the call refused, when it is not one.
template <class T>
std::optional<T> record_arg(const shell::Call& call, std::string_view param,
                            std::string_view record_name, const nlohmann::json& value) {
  auto read = record::read_parsed<T>(value, &shell::kArgWording);
  if (read) return std::move(*read);
  call.resolver->reject_text(*record_arg_error<T>(call, param, record_name, value));
  return std::nullopt;
}

// Where a body runs: with the service calls, in the local lane, or on a
// thread of its own.
enum class Lane { service, local, own_thread };

// Takes the session (when `signed_in`), the agent, the settings file and (when
// `with_line`) the tray's line, then the row's arguments, and runs the body.
template <ComputerBody body, bool signed_in, bool with_line, RecordCheck check, Lane lane>
base::async::Task<void> on_parts(shell::Call call, shell::AppHandle& app, const CommandEntry& row) {
  shell::Params p(call, app);
  ComputerParts parts;
  if (signed_in) parts.session = p.state<session::Session>("session");
  parts.agent = p.state<agent::Agent>("agent");
  parts.settings = p.state<pairing::SettingsFile>("settings");
  if (with_line) parts.line = p.state<StatusLine>("line");
  auto args = p.take(row.args);
  if (p.refuse()) co_return;
  if constexpr (check != nullptr) {
    if (auto error = check(call, args)) {
      call.resolver->reject_text(*error);
      co_return;
    }
  }
  const auto run = [&](const base::Context& ctx) { return body(ctx, parts, args); };
  if constexpr (lane == Lane::service) {
    co_await answer_on_pool(call, run);
  } else if constexpr (lane == Lane::local) {
    co_await answer_on_pool(call, run, local_pool());
  } else {
    co_await answer_on_own_thread(call, run);
  }
}

// The commands that change how this computer runs: the tray's line too. Those
// that need no sign-in are local work.
template <ComputerBody body, bool signed_in = false, RecordCheck check = nullptr>
base::async::Task<void> on_computer(shell::Call call, shell::AppHandle& app,
                                    const CommandEntry& row) {
  return on_parts < body, signed_in, true, check,
         signed_in ? Lane::service : Lane::local > (std::move(call), app, row);
}

// The commands that only read this computer: no tray line. The one that needs
// no sign-in is the local benchmark, on a thread of its own.
template <ComputerBody body, bool signed_in = true>
base::async::Task<void> on_service(shell::Call call, shell::AppHandle& app,
                                   const CommandEntry& row) {
  return on_parts < body, signed_in, false, nullptr,
         signed_in ? Lane::service : Lane::own_thread > (std::move(call), app, row);
}

}  // namespace tarnwick::desktop::lib::page
