// The program's start-up: the service address and client, the first managed
// states, the compiled context on a thread with an 8 MiB stack, the shell, and
// the setup step that builds what needs the application's folders.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "desktop/src/lib/setup.hpp"
#include "desktop/src/shell/app.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {

// What a test host adds to the real start-up.
struct StartHooks {
  // Commands tried before the application's own, and their names (which the
  // permission set then allows too).
  shell::InvokeHandler extra_commands;
  std::vector<std::string> extra_permitted;
  // Runs after the setup step.
  std::function<base::Status(shell::AppHandle&)> after_setup;
  std::function<void(shell::AppHandle&, _WebKitWebView*)> on_page_loaded;
  // The status loop's pass; empty: the application's own.
  Refresh refresh;
  // Changes the compiled context before the shell gets it (a test's update key).
  std::function<void(config::AppContext&)> adjust_context;
};

// The program entry; returns the process's exit code.
int app_main(int argc, char** argv, const StartHooks& hooks = {});

// The compiled context, built on a thread of its own with an 8 MiB stack;
// ends the process when that cannot be done.
config::AppContext context_on_big_stack();

// The end of every way the application ends (Quit, the quit command, a
// termination request, an update's restart, an uninstall), on the thread of
// its loop as the loop ends: nothing starts the agent any more, every call and
// loop is told to end, and the agent this application started is stopped.
void app_leave(shell::AppHandle& app);

// After the loop has ended: the loops and calls end, the shared runtime and
// the pools let their work finish and their threads are joined, then the
// agent is stopped once more (a refresh under way may have started it).
// Gives `code`. When work still runs after a while, the process ends here
// with `code` (an update's restart first), without destroying what that
// work may still touch.
int end_process(shell::States& states, int code);

// Registers the states that exist before the application: the session's (when
// the service client is built), "asking", "leaving" and the pending update.
void manage_first_states(shell::States& states);

}  // namespace tarnwick::desktop::lib
