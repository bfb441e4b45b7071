// The update check as the update loop and the page run it.
#pragma once

#include <optional>
#include <string>

#include "base/context.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/lib/dispatch.hpp"
#include "desktop/src/lib/states.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib::page {

// The adapter of "uninstall" (a row of the pairing page).
base::async::Task<void> uninstall_command(shell::Call call, shell::AppHandle& app,
                                          const CommandEntry& row);

// One check with the built-in key and feed: keeps what it found in "pending",
// shows it on the tray's updates line and answers the update's JSON or null.
// A failed check changes neither.
api::CommandResult update_check_run(const base::Context& ctx, shell::AppHandle& app);

// The same with the key (none: "no_update_key"), the running version and the
// states given.
api::CommandResult update_check_with(const base::Context& ctx,
                                     const std::optional<std::string>& key,
                                     const std::string& current, Pending* pending,
                                     UpdateLine* line);

}  // namespace tarnwick::desktop::lib::page
