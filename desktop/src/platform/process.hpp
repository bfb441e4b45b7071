// Child processes of the desktop application: every descriptor but the three
// standard ones closed in the child, its signal mask and dispositions reset,
// and every child reaped.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/child.hpp"
#include "base/error.hpp"

namespace tarnwick::desktop::platform {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct Captured {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
};

// Runs argv (argv[0] looked up on PATH) with standard input from /dev/null,
// standard output captured and standard error discarded, and waits for it.
base::Result<Captured> run_capture(const std::vector<std::string>& argv);

// The inherited environment with `env` added ("NAME=value"); a pair replaces
// an inherited variable of the same name.
std::vector<std::string> environment_with(const EnvPairs& env);

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string err;  // standard error as it came
};

// Runs argv in a process group of its own with `env` added, `input` written
// to its standard input (which is then closed; /dev/null when empty),
// standard output discarded and standard error captured, and waits for it.
// Blocks: keep it off I/O threads.
base::Result<Ran> run_with_input(const std::vector<std::string>& argv, const EnvPairs& env,
                                 const std::string& input);

// Where a child's output goes: inherited, or standard output to /dev/null
// and standard error to `err_fd` (/dev/null when -1).
struct ChildOutput {
  bool quiet = false;
  int err_fd = -1;  // the caller keeps it
};

// A child in a process group of its own, so that its own children can be
// stopped with it. Moving keeps one owner; a child still owned when its
// owner goes is killed with its group and reaped.
class Child {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the inherited
  // environment plus `env` (which overrides), standard input from /dev/null.
  static base::Result<Child> spawn(const std::vector<std::string>& argv, const EnvPairs& env = {},
                                   const ChildOutput& output = {});

  pid_t pid() const { return child_.pid(); }
  // Waits up to `limit` for the child to end, leaving it unreaped so that its
  // process-group id stays reserved; true when it has ended.
  bool wait_ended(std::chrono::milliseconds limit) const { return child_.wait_ended(limit); }
  // Sends `sig` to the child alone, or to its whole process group.
  void signal(int sig) const { child_.signal(sig); }
  void signal_group(int sig) const { child_.signal_group(sig); }
  // Waits without limit and reaps; the exit status, or 128 + signal.
  int reap() { return child_.reap().status(); }

 private:
  explicit Child(base::Child child) : child_(std::move(child)) {}
  base::Child child_;
};

}  // namespace tarnwick::desktop::platform
