// The second start-up stage, run by the shell once the window "main" exists:
// the agent supervisor, the crash reporter and its panic hook, the settings
// file's path, the tray, hiding the window when started at login, and the two
// background loops.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/lib/loops.hpp"
#include "desktop/src/platform/process.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {

struct SetupOptions {
  // Build the tray icon (the windowed shell). Without it the menu's lines only
  // keep their text.
  bool tray = false;
  // The status loop's pass and the update loop's check; empty: nothing.
  Refresh refresh;
  std::function<base::async::Task<void>(shell::AppHandle&)> update_check;
};

// Registers "agent", "reports", "settings file", "status line" and "update
// line", in that order. An error ends the program.
base::Status setup_hook(shell::AppHandle& app, const SetupOptions& options = {});

// The status loop's pass of the application: one refresh of this computer on
// the blocking pool.
Refresh computer_refresh();

// The update loop's pass of the application: one update check on the
// blocking pool.
base::async::Task<void> update_check_pass(shell::AppHandle& app);

// Whether "--hidden" is among the arguments (the program's path included).
bool started_hidden(const std::vector<std::string>& args);

// Where the agent program is and what its environment gets, from the running
// program's path (none when unknown) and the values of TARNWICK_AGENT and
// TARNWICK_MODEL_RUNTIME in our own environment.
struct AgentPlaces {
  std::string program;
  platform::EnvPairs environment;
};
AgentPlaces agent_places(const std::optional<std::string>& self,
                         const std::optional<std::string>& agent_variable,
                         const std::optional<std::string>& runtime_variable);

// The strings every report has removed: the home folder, the computer's name
// and the device name made from it (the reporter drops those under 4 bytes).
std::vector<std::string> private_strings(const std::optional<std::string>& home,
                                         const std::string& machine);

}  // namespace tarnwick::desktop::lib
