// One instance per user, with or without a session bus: a lock file held for
// the life of the first instance, and a socket beside it through which a second launch
// asks the first to show its window.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace tarnwick::desktop::shell {

class InstanceLock {
 public:
  enum class Role { first, second, unavailable };

  // Takes the lock for `name` in the per-user runtime folder. A second
  // instance has already asked the first one to show its window when this
  // returns; `unavailable` means no lock could be made (run without one).
  static std::unique_ptr<InstanceLock> acquire(const std::string& name, Role& role);
  ~InstanceLock();

  // Calls `on_show` on the main context for every second launch; only
  // connections from this user count.
  void listen(std::function<void()> on_show);

 private:
  InstanceLock() = default;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  unsigned watch_ = 0;
  std::string socket_path_;
  std::function<void()> on_show_;
  static int on_ready(int fd, unsigned condition, void* self);
};

}  // namespace tarnwick::desktop::shell
