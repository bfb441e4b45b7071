// The update check as the update loop and the page run it.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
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

// Installs the pending update into the marked installation folder that holds
// `program` (the running one): download with each progress pair sent,
// verify, set "leaving", stop the agent, swap the folder. None when it went
// ahead (the restart with `args` is then set up); else the failure, with
// "leaving" clear again once it was set. A program outside a marked
// installation is refused before anything is downloaded: "update_failed" of
// kind "not_installed"; so is an installation this user may not replace
// (kind "system_wide") and one with a staging folder beside it that the
// updater did not make (kind "staging_foreign", also when it came during the
// download).
std::optional<api::CommandResult> update_install_run(
    const base::Context& ctx, Pending& pending, std::atomic<bool>& leaving, agent::Agent& agent,
    const std::string& program, std::vector<std::string> args,
    const std::function<void(const shell::PageJson&)>& progress);

}  // namespace tarnwick::desktop::lib::page
