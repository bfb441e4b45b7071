// The command dispatcher: the page's 46 commands, five of them run at once on
// the thread that delivers the call, the other 41 started as tasks on the
// shared runtime.
#pragma once

#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "base/async.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/shell/call.hpp"

namespace tarnwick::desktop::lib {

// How a command's page argument is read before its body runs.
enum class Arg { text, boolean, whole, any, maybe, channel };
struct ArgSpec {
  std::string_view param;  // the handler's snake_case name
  Arg kind;
};

enum class Run { task, at_once };

struct CommandEntry {
  std::string_view name;
  Run run;
  void (*at_once)(shell::Call& call, shell::AppHandle& app) = nullptr;
  // Null while the command's body is not built: its arguments are still taken
  // as `args` says, then it answers "not_built".
  base::async::Task<void> (*task)(shell::Call call, shell::AppHandle& app) = nullptr;
  std::vector<ArgSpec> args{};
};

// The 46 commands, in the page's table order.
std::span<const CommandEntry> commands();
// The command of that exact name, or none; one look at the length, then only
// the names of that length are compared.
const CommandEntry* find_command(std::string_view name);

// The shell's handler of page calls: false (without answering) for a name
// that is not a command.
bool invoke_dispatch(shell::Call& call, shell::AppHandle& app);

// The shared multi-threaded runtime of the commands and loops, made on first use.
base::async::Runtime& shared_runtime();

}  // namespace tarnwick::desktop::lib
