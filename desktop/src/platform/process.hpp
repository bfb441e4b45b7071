// Child processes of the desktop application: every descriptor but the three
// standard ones closed in the child, its signal mask and dispositions reset,
// and every child reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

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

// A child in a process group of its own, so that its own children can be
// stopped with it. Moving keeps one owner; the owner reaps it.
class Child {
 public:
  // Starts argv[0] (a path, or a name looked up on PATH) with the inherited
  // environment plus `env` (which overrides), standard input from /dev/null.
  static base::Result<Child> spawn(const std::vector<std::string>& argv, const EnvPairs& env = {});

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // A child still owned here is killed with its group and reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the child to end, leaving it unreaped so that its
  // process-group id stays reserved; true when it has ended.
  bool wait_ended(std::chrono::milliseconds limit) const;
  // Sends `sig` to the child alone, or to its whole process group.
  void signal(int sig) const;
  void signal_group(int sig) const;
  // Waits without limit and reaps; the exit status, or 128 + signal.
  int reap();

 private:
  Child(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  void release();
  pid_t pid_ = -1;
  int pidfd_ = -1;
};

}  // namespace tarnwick::desktop::platform
