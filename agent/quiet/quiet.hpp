// Child processes started out of sight: in their own process group, with
// standard input from /dev/null, no inherited descriptors, default signal
// handling, and killed with their whole group when the caller's context ends.
// Run blocks, so callers keep it off I/O threads.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::quiet {

struct Command {
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv{};
  // The whole environment as "NAME=value"; nullopt: this process's own.
  std::optional<std::vector<std::string>> env{};
  // The working folder; empty: this process's own.
  std::string dir{};
};

struct Exit {
  int code = -1;   // the exit status, or -1 when a signal ended the process
  int signal = 0;  // the signal that ended it, or 0
  std::string out{};
  std::string err{};
  bool ok() const { return code == 0; }
  // How it ended, as Go words it: "exit status 9", "signal: killed".
  std::string describe() const;
};

// Starts the command and waits for it. When `ctx` ends first (a time limit is
// a context deadline), the process group is killed and reaped and the result
// is an error carrying the context's reason. A process that exits takes the
// rest of its group with it, so nothing it started outlives the run. Fails
// also when the program cannot be started.
base::Result<Exit> Run(const base::Context& ctx, const Command& command);

// Standard output of a run that exited with status 0; any other end is an
// error ("nvidia-smi: exit status 9", "nvidia-smi: signal: killed").
base::Result<std::string> Output(const base::Context& ctx, const std::vector<std::string>& argv);

}  // namespace tarnwick::quiet
