#include "base/child.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace tarnwick::base {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the exit is looked for where the kernel has no pidfd.
constexpr auto kExitPoll = 10ms;

std::string reason(int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Keeps a descriptor clear of 0, 1 and 2, so that the child's dup2 onto those
// numbers never meets the descriptor itself (whose close-on-exec flag would
// then stay set).
int above_stdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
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
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// A write that cannot end this process with SIGPIPE when the reader has gone.
ssize_t write_quietly(int fd, const char* data, std::size_t size) {
  sigset_t pipe_only, old;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_only, &old);
  const ssize_t n = ::write(fd, data, size);
  const int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    const timespec now{};
    ::sigtimedwait(&pipe_only, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

int milliseconds_until(Clock::time_point when) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - Clock::now());
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Child> Child::start(const ChildSpec& spec) {
  if (spec.argv.empty()) return fail("no program to run");
  const std::string& name = spec.argv[0];
  auto cannot = [&](int errnum) {
    return fail(fmt::format("cannot start {}: {}", name, reason(errnum)));
  };

  Child child;
  child.own_group_ = spec.own_group;
  const std::array<Stream, 3> streams{spec.in, spec.out, spec.err};
  const std::array<Fd*, 3> ours{&child.in_, &child.out_, &child.err_};
  std::array<Fd, 3> theirs;
  for (int i = 0; i < 3; ++i) {
    if (streams[i] == Stream::null) {
      const int mode = i == 0 ? O_RDONLY : O_WRONLY;
      theirs[i].reset(above_stdio(::open("/dev/null", mode | O_CLOEXEC)));
      if (!theirs[i]) return cannot(errno);
    } else if (streams[i] == Stream::fd) {
      if (spec.fds[i] < 0) return cannot(EBADF);
      theirs[i].reset(above_stdio(::fcntl(spec.fds[i], F_DUPFD_CLOEXEC, 3)));
      if (!theirs[i]) return cannot(errno);
    } else if (streams[i] == Stream::pipe) {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return cannot(errno);
      Fd read_end(above_stdio(fds[0]));
      Fd write_end(above_stdio(fds[1]));
      if (!read_end || !write_end) return cannot(errno);
      theirs[i] = std::move(i == 0 ? read_end : write_end);
      *ours[i] = std::move(i == 0 ? write_end : read_end);
    }
  }

  SpawnSetup setup;
  for (int i = 0; i < 3; ++i) {
    if (theirs[i]) posix_spawn_file_actions_adddup2(&setup.actions, theirs[i].get(), i);
  }
  // Descriptors opened elsewhere without O_CLOEXEC must not leak either.
  posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
  if (!spec.dir.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.dir.c_str());
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&setup.attr, 0);
  }
  posix_spawnattr_setflags(&setup.attr, flags);
  posix_spawnattr_setsigmask(&setup.attr, &none);
  posix_spawnattr_setsigdefault(&setup.attr, &all);

  std::vector<std::string> args = spec.argv;
  auto argv = pointers(args);
  std::vector<std::string> env_copy;
  std::vector<char*> envp;
  char** env = environ;
  if (spec.env) {
    env_copy = *spec.env;
    envp = pointers(env_copy);
    env = envp.data();
  }
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, name.c_str(), &setup.actions, &setup.attr, argv.data(), env);
  for (auto& fd : theirs) fd.reset();
  if (rc != 0) return cannot(rc);
  child.pid_ = pid;
  child.pidfd_.reset(pidfd_open(pid));
  return child;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      pidfd_(std::move(other.pidfd_)),
      in_(std::move(other.in_)),
      out_(std::move(other.out_)),
      err_(std::move(other.err_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    pidfd_ = std::move(other.pidfd_);
    in_ = std::move(other.in_);
    out_ = std::move(other.out_);
    err_ = std::move(other.err_);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0) {
    signal_group(SIGKILL);
    reap();
  }
  in_.reset();
  out_.reset();
  err_.reset();
}

bool Child::wait_ended(std::chrono::milliseconds limit) const {
  if (pid_ <= 0) return true;
  const auto deadline = Clock::now() + limit;
  if (pidfd_) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    for (;;) {
      const int n = ::poll(&p, 1, milliseconds_until(deadline));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) break;
    }
  }
  // Without a pidfd: ask without reaping, now and then.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kExitPoll);
  }
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::signal_group(int sig) const {
  if (pid_ > 0) ::kill(own_group_ ? -pid_ : pid_, sig);
}

Ended Child::reap() {
  Ended ended;
  if (pid_ <= 0) return ended;
  int status = 0;
  pid_t got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got == pid_ && WIFEXITED(status)) {
    ended.code = WEXITSTATUS(status);
  } else if (got == pid_ && WIFSIGNALED(status)) {
    ended.signal = WTERMSIG(status);
  }
  pid_ = -1;
  pidfd_.reset();
  return ended;
}

Result<Finished> run(const Context& ctx, const ChildSpec& spec, const RunOptions& options) {
  if (spec.argv.empty()) return fail("no program to run");
  const std::string& name = spec.argv[0];
  if (auto ended = ctx.err()) return fail(Error::prefixed(name + ": ", *ended));
  auto started = Child::start(spec);
  if (!started) return fail(started.error());
  Child& child = *started;
  Fd& in = child.in();
  if (in && options.input.empty()) in.reset();
  if (in) ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);

  Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto registration = ctx.on_done([fd = stop.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });

  Finished result;
  std::size_t written = 0;
  bool exited = false, stopping = false, killed = false, drained = true;
  std::optional<Clock::time_point> drain_until, kill_at;
  auto on_exit = [&] {
    exited = true;
    // The leader is still a zombie, so its id cannot have been reused.
    if (options.take_group_on_exit) child.signal_group(SIGKILL);
    if (options.drain_after_exit) drain_until = Clock::now() + *options.drain_after_exit;
  };

  while (!exited || child.out() || child.err()) {
    std::array<pollfd, 5> fds{};
    nfds_t n = 0;
    auto add = [&](const Fd& fd, short events) {
      if (!fd) return -1;
      fds[n] = {fd.get(), events, 0};
      return static_cast<int>(n++);
    };
    const int in_i = add(in, POLLOUT);
    const int out_i = add(child.out(), POLLIN);
    const int err_i = add(child.err(), POLLIN);
    const int pid_i = exited ? -1 : add(child.pidfd_, POLLIN);
    const int stop_i = stopping ? -1 : add(stop, POLLIN);
    std::optional<Clock::time_point> wake = drain_until;
    if (kill_at && !killed && (!wake || *kill_at < *wake)) wake = kill_at;
    int timeout = wake ? milliseconds_until(*wake) : -1;
    if (!exited && !child.pidfd_) {
      timeout =
          std::min<int>(timeout < 0 ? INT32_MAX : timeout, static_cast<int>(kExitPoll.count()));
    }
    if (::poll(fds.data(), n, timeout) < 0 && errno == EINTR) continue;
    const auto now = Clock::now();

    if (stop_i >= 0 && fds[stop_i].revents) {
      stopping = true;
      if (options.grace > 0ms && !exited) {
        child.signal_group(SIGTERM);
        kill_at = now + options.grace;
      } else {
        child.signal_group(SIGKILL);
        killed = true;
      }
    }
    if (kill_at && !killed && now >= *kill_at) {
      child.signal_group(SIGKILL);
      killed = true;
    }
    if (pid_i >= 0 && fds[pid_i].revents) on_exit();
    if (!exited && !child.pidfd_ && child.wait_ended(0ms)) on_exit();

    if (in_i >= 0 && fds[in_i].revents) {
      const auto w =
          write_quietly(in.get(), options.input.data() + written, options.input.size() - written);
      if (w > 0) written += static_cast<std::size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || written == options.input.size()) {
        in.reset();
      }
    }
    for (auto [i, fd, sink] : {std::tuple{out_i, &child.out(), &result.out},
                               std::tuple{err_i, &child.err(), &result.err}}) {
      if (i < 0 || !fds[i].revents) continue;
      char buf[65536];
      const ssize_t got = ::read(fd->get(), buf, sizeof buf);
      if (got > 0 && sink == &result.err && options.err_keeps_end) {
        // Trimmed once it holds twice the limit, so each byte moves once.
        sink->append(buf, static_cast<std::size_t>(got));
        if (sink->size() / 2 > options.max_output)
          sink->erase(0, sink->size() - options.max_output);
      } else if (got > 0) {
        const auto room = options.max_output - std::min(options.max_output, sink->size());
        sink->append(buf, std::min(room, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd->reset();
      }
    }
    // Output held open past the drain by a descendant that left the group.
    if (drain_until && now >= *drain_until) {
      drained = !child.out() && !child.err();
      break;
    }
  }
  registration.reset();
  in.reset();
  if (options.err_keeps_end && result.err.size() > options.max_output) {
    result.err.erase(0, result.err.size() - options.max_output);
  }
  if (options.take_group_on_exit || stopping || !drained) child.signal_group(SIGKILL);
  result.ended = child.reap();
  if (stopping) {
    if (auto ended = ctx.err()) return fail(Error::prefixed(name + ": ", *ended));
  }
  return result;
}

}  // namespace tarnwick::base
