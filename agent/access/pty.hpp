// One pseudo-terminal and the process started on it as its controlling
// terminal. The follower side is opened only to be handed to the child and is
// closed in this process once the child has it; the child keeps nothing else.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/child.hpp"
#include "base/error.hpp"

namespace tarnwick::access {

// A control group of its own for a process and all it starts, where the
// system lets this process make one: a process that leaves the session
// (setsid) and its parent is still in it.
class Cgroup {
 public:
  // None when no unified hierarchy can be written here.
  static std::optional<Cgroup> Make();
  Cgroup(Cgroup&& other) noexcept
      : dir_(std::exchange(other.dir_, {})), procs_(std::move(other.procs_)) {}
  Cgroup& operator=(Cgroup&&) = delete;
  ~Cgroup() { Remove(); }
  // Written with a process's own pid (in decimal) to move it in.
  int procs() const { return procs_.get(); }
  // Sends `sig` to every process in it; how many there were.
  int Signal(int sig) const;
  // Kills every process in it and waits, briefly, for them to be gone.
  void Kill() const;
  // Kills what is left and removes it.
  void Remove();

 private:
  Cgroup() = default;
  std::string dir_;
  base::Fd procs_;
};

class Started {
 public:
  Started(pid_t pid, base::Fd pidfd, std::optional<Cgroup> group = std::nullopt)
      : pid_(pid), pidfd_(std::move(pidfd)), group_(std::move(group)) {}
  ~Started();
  pid_t pid() const { return pid_; }
  int pidfd() const { return pidfd_.get(); }
  // SIGKILL to the process's whole group (it leads a session of its own).
  void killGroup();
  // Ends the session it leads: a hangup and SIGTERM to every process in it,
  // up to `grace` for the process to end, then SIGKILL to every process left
  // in it, also once the process has ended by itself (a background job has a
  // process group of its own but stays in the session). Processes that left
  // the session are ended the same way through its control group.
  void endSession(std::chrono::milliseconds grace);
  // Until it has ended (not reaped), at most `limit`.
  void waitFor(std::chrono::milliseconds limit);
  bool ended() {
    std::lock_guard lock(mu_);
    return code_.has_value();
  }
  // Reaps it once; its exit status, or -1 when a signal ended it.
  int wait();

 private:
  const pid_t pid_;
  base::Fd pidfd_;
  std::optional<Cgroup> group_;
  std::mutex mu_;
  std::optional<int> code_;
};

class PTY {
 public:
  static base::Result<PTY> Open();
  int master() const { return master_.get(); }
  // Starts `spec.argv` on the terminal (standard streams, controlling
  // terminal, a session of its own), with `spec.env` (nullopt: ours) in
  // `spec.dir`.
  base::Result<std::unique_ptr<Started>> Start(const base::ChildSpec& spec);
  void Close() { master_.reset(); }

 private:
  base::Fd master_;
  std::string follower_;
};

}  // namespace tarnwick::access
