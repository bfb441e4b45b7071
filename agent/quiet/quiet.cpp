#include "agent/quiet/quiet.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>

extern char** environ;

namespace tarnwick::quiet {

namespace {

using namespace std::chrono_literals;

// How long output is still read after the process has gone: a descendant that
// left the group may hold the pipes open, and must not hold the caller.
constexpr auto kDrainAfterExit = 1s;

std::string reason(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Keeps our end of a pipe clear of 0, 1 and 2, so that the child's dup2 onto
// those numbers never meets the descriptor itself (whose close-on-exec flag
// would then stay set).
int above_stdio(int fd) {
  if (fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

bool make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = Fd(above_stdio(fds[0]));
  write_end = Fd(above_stdio(fds[1]));
  return read_end && write_end;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

}  // namespace

base::Result<Exit> Run(const base::Context& ctx, const Command& command) {
  if (command.argv.empty()) return base::fail("no program to run");
  const std::string& name = command.argv[0];
  if (auto ended = ctx.err()) return base::fail(base::Error::prefixed(name + ": ", *ended));

  Fd out_read, out_write, err_read, err_write;
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write)) {
    return base::fail(fmt::format("cannot start {}: {}", name, reason(errno)));
  }
  Fd null_in(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (!null_in) return base::fail(fmt::format("cannot start {}: {}", name, reason(errno)));

  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, null_in.get(), 0);
  posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), 1);
  posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), 2);
  // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!command.dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&setup.actions, command.dir.c_str());
  }
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(&setup.attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&setup.attr, 0);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> args = command.argv;
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  if (command.env) {
    env_copy = *command.env;
    for (auto& e : env_copy) envp.push_back(e.data());
    envp.push_back(nullptr);
    env = envp.data();
  }

  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  out_write.reset();
  err_write.reset();
  null_in.reset();
  if (rc != 0) return base::fail(fmt::format("cannot start {}: {}", name, reason(rc)));

  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  Fd pidfd(pidfd_open(pid));
  auto registration = ctx.on_done([fd = stop.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  Exit exit;
  bool killed = false;
  bool reaped = false;
  std::optional<std::chrono::steady_clock::time_point> drain_until;
  auto reap = [&] {
    // The leader is still a zombie here, so its id cannot have been reused:
    // the group goes down before the leader is reaped.
    ::kill(-pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      exit.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      exit.signal = WTERMSIG(status);
    }
    reaped = true;
    drain_until = std::chrono::steady_clock::now() + kDrainAfterExit;
  };

  while (!reaped || out_read || err_read) {
    std::array<pollfd, 4> fds{};
    std::size_t n = 0;
    int out_i = -1, err_i = -1, pid_i = -1, stop_i = -1;
    if (out_read) out_i = static_cast<int>(n), fds[n++] = {out_read.get(), POLLIN, 0};
    if (err_read) err_i = static_cast<int>(n), fds[n++] = {err_read.get(), POLLIN, 0};
    if (!reaped && pidfd) pid_i = static_cast<int>(n), fds[n++] = {pidfd.get(), POLLIN, 0};
    if (!killed && stop) stop_i = static_cast<int>(n), fds[n++] = {stop.get(), POLLIN, 0};
    int timeout = -1;
    if (!reaped && !pidfd) timeout = 20;  // no pidfd: look for the exit now and then
    if (drain_until) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*drain_until -
                                                               std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<std::int64_t>(left.count(), 0));
    }
    const int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0 && drain_until) break;  // output held open by an escaped descendant
    if (stop_i >= 0 && fds[stop_i].revents) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    if (pid_i >= 0 && fds[pid_i].revents) reap();
    if (!reaped && !pidfd) {
      // Looks without reaping, so that reap() still finds the group's id held.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          info.si_pid == pid) {
        reap();
      }
    }
    for (auto [i, fd, sink] :
         {std::tuple{out_i, &out_read, &exit.out}, std::tuple{err_i, &err_read, &exit.err}}) {
      if (i < 0 || !fds[i].revents) continue;
      char buf[65536];
      const ssize_t got = ::read(fd->get(), buf, sizeof buf);
      if (got > 0) {
        sink->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fd->reset();
      }
    }
  }
  if (!reaped) reap();
  registration.reset();

  if (killed) {
    if (auto ended = ctx.err()) return base::fail(base::Error::prefixed(name + ": ", *ended));
  }
  return exit;
}

std::string Exit::describe() const {
  if (signal != 0) {
    const char* descr = ::sigdescr_np(signal);
    std::string text = descr ? descr : fmt::format("signal {}", signal);
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

base::Result<std::string> Output(const base::Context& ctx, const std::vector<std::string>& argv) {
  Command command;
  command.argv = argv;
  auto ran = Run(ctx, command);
  if (!ran) return base::fail(ran.error());
  if (!ran->ok()) return base::fail(fmt::format("{}: {}", argv[0], ran->describe()));
  return std::move(ran->out);
}

}  // namespace tarnwick::quiet
