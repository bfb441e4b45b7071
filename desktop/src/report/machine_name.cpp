// This computer's name, from the `hostname` command, else from the kernel.
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "desktop/src/report/report.hpp"

extern char** environ;

namespace tarnwick::desktop::report {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Enough for any name; more output is read and dropped.
constexpr std::size_t kMaxOutput = 64 * 1024;

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read.reset(fds[0]);
    write.reset(fds[1]);
    return true;
  }
};

// Runs `command` with no standard input, in its own process group, signals
// back at their defaults and no descriptor but the three; standard output is
// captured and standard error read and dropped. Killed, with its group, at the
// limit. None when it could not start or did not end in time.
std::optional<std::string> run_hidden(const std::vector<std::string>& command,
                                      std::chrono::milliseconds limit) {
  if (command.empty()) return std::nullopt;
  Fd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  Pipe out, err;
  if (null.get() < 0 || !out.open() || !err.open()) return std::nullopt;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_adddup2(&actions, null.get(), 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write.get(), 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  std::vector<std::string> args_copy = command;
  std::vector<char*> argv;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  out.write.reset();
  err.write.reset();
  null.reset();
  if (rc != 0) return std::nullopt;

  Fd exited(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  const auto deadline = Clock::now() + limit;
  std::string output;
  bool ended = false;
  while (out.read.get() >= 0 || err.read.get() >= 0 || !ended) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) break;
    pollfd fds[3];
    Fd* owners[3];
    int n = 0;
    for (Fd* fd : {&out.read, &err.read}) {
      if (fd->get() >= 0) {
        owners[n] = fd;
        fds[n++] = {fd->get(), POLLIN, 0};
      }
    }
    if (!ended && exited.get() >= 0) {
      owners[n] = &exited;
      fds[n++] = {exited.get(), POLLIN, 0};
    }
    // Without a pidfd (older kernels) the exit is polled for.
    const int wait_ms = exited.get() >= 0 ? static_cast<int>(left.count())
                                          : static_cast<int>(std::min<long>(left.count(), 10));
    if (::poll(fds, static_cast<nfds_t>(n), wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (owners[i] == &exited) {
        ended = true;
        continue;
      }
      char buf[4096];
      const auto r = ::read(fds[i].fd, buf, sizeof buf);
      if (r > 0) {
        if (owners[i] == &out.read && output.size() < kMaxOutput) {
          output.append(buf, static_cast<std::size_t>(r));
        }
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        owners[i]->reset();
      }
    }
    if (!ended && exited.get() < 0) {
      // Left unreaped, so the group can still be killed safely.
      siginfo_t info{};
      ended = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == pid;
    }
  }
  const bool done = ended && out.read.get() < 0 && err.read.get() < 0;
  if (!done) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!done) return std::nullopt;
  return output;
}

std::string kernel_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  std::string name(buf);
  return base::valid_utf8(name) ? name : std::string();
}

}  // namespace

std::string machine_name_from(const std::vector<std::string>& command,
                              std::chrono::milliseconds limit) {
  if (auto out = run_hidden(command, limit)) {
    std::string name(base::trim_space(base::decode_lossy(*out)));
    if (!name.empty()) return name;
  }
  return kernel_name();
}

std::string machine_name() { return machine_name_from({"hostname"}, 2s); }

}  // namespace tarnwick::desktop::report
