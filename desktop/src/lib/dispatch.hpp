// The command dispatcher: the page's commands, a few of them (the
// application's own) run at once on the thread that delivers the call, the
// others started as tasks on the shared runtime.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "base/async_fwd.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/shell/call.hpp"
#include "desktop/src/shell/params.hpp"

namespace tarnwick::desktop::lib {

using shell::Arg;
using shell::ArgSpec;

enum class Run { task, at_once };

struct CommandEntry;
using AtOnce = void (*)(shell::Call& call, shell::AppHandle& app, const CommandEntry& row);
using TaskAdapter = base::async::Task<void> (*)(shell::Call call, shell::AppHandle& app,
                                                const CommandEntry& row);

// One row of the table: the command's name, how it runs, its adapter and its
// page arguments. The adapter takes the arguments from its row
// (`Params::take(row.args)`), so each is declared here and nowhere else.
struct CommandEntry {
  std::string_view name;
  Run run;
  AtOnce at_once = nullptr;    // set exactly for the commands run at once
  TaskAdapter task = nullptr;  // set exactly for the commands run as tasks
  std::vector<ArgSpec> args{};
};

// Every command, page by page (lib/page/*.cpp).
std::span<const CommandEntry> commands();
// The command of that exact name, or none; one look at the length, then only
// the names of that length are compared.
const CommandEntry* find_command(std::string_view name);

// The shell's handler of page calls: false (without answering) for a name
// that is not a command.
bool invoke_dispatch(shell::Call& call, shell::AppHandle& app);

// Ends the context of every command call, running or still to come; the
// application calls it when it quits.
void end_calls();

// The shared multi-threaded runtime of the commands and loops, made on first use.
// Its pool carries the calls that wait on the service, each bounded by its
// requests' time limits.
base::async::Runtime& shared_runtime();

// Lets the work of the shared runtime and of the lane of local work finish and
// joins their threads; nothing runs on them afterwards. False when some of it
// still runs at `deadline`.
bool drain_runtime(std::chrono::steady_clock::time_point deadline);

// The lane of local work (supervising the agent, the working rules, the
// control client, the computer view): never behind a service call.
base::async::Pool& local_pool();

}  // namespace tarnwick::desktop::lib
