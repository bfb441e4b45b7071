#include "desktop/src/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "base/files.hpp"

extern char** environ;

namespace tarnwick::desktop::platform {

namespace {

int exit_code(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

int wait_reap(pid_t pid) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) return exit_code(status);
    if (errno != EINTR) return -1;
  }
}

// Attributes every child gets: an empty signal mask and default dispositions,
// optionally a process group of its own.
struct Attributes {
  posix_spawnattr_t attr;
  explicit Attributes(bool own_group) {
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (own_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
  }
  ~Attributes() { posix_spawnattr_destroy(&attr); }
};

struct Actions {
  posix_spawn_file_actions_t fa;
  Actions() { posix_spawn_file_actions_init(&fa); }
  ~Actions() { posix_spawn_file_actions_destroy(&fa); }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

bool has_slash(const std::string& s) { return s.find('/') != std::string::npos; }

}  // namespace

base::Result<Captured> run_capture(const std::vector<std::string>& argv) {
  if (argv.empty()) return base::fail("no program to run");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::fail(base::path_error("pipe", argv[0], errno));
  Actions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions.fa, out[1], 1);
  posix_spawn_file_actions_addopen(&actions.fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  Attributes attrs(false);
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);
  pid_t pid = -1;
  const int rc =
      ::posix_spawnp(&pid, args[0].c_str(), &actions.fa, &attrs.attr, arg_ptrs.data(), environ);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return base::fail(base::path_error("exec", argv[0], rc));
  }
  Captured result;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  result.status = wait_reap(pid);
  return result;
}

base::Result<Child> Child::spawn(const std::vector<std::string>& argv, const EnvPairs& env) {
  if (argv.empty()) return base::fail("no program to run");
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  auto env_ptrs = pointers(env_strings);
  std::vector<std::string> args = argv;
  auto arg_ptrs = pointers(args);

  Actions actions;
  posix_spawn_file_actions_addopen(&actions.fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions.fa, 3);
  Attributes attrs(true);
  pid_t pid = -1;
  const auto spawner = has_slash(args[0]) ? ::posix_spawn : ::posix_spawnp;
  const int rc =
      spawner(&pid, args[0].c_str(), &actions.fa, &attrs.attr, arg_ptrs.data(), env_ptrs.data());
  if (rc != 0) return base::fail(base::path_error("exec", argv[0], rc));
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return Child(pid, pidfd);
}

Child::Child(Child&& other) noexcept : pid_(other.pid_), pidfd_(other.pidfd_) {
  other.pid_ = -1;
  other.pidfd_ = -1;
}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

Child::~Child() { release(); }

void Child::release() {
  if (pid_ > 0) {
    signal_group(SIGKILL);
    reap();
  }
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool Child::wait_ended(std::chrono::milliseconds limit) const {
  if (pid_ <= 0) return true;
  if (pidfd_ >= 0) {
    pollfd p{pidfd_, POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(0, left.count())));
      if (n > 0) return true;
      if (n == 0) return false;
      if (errno != EINTR) break;
    }
  }
  // Without a pidfd: ask without reaping, a few times a second.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::usleep(50000);
  }
}

void Child::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

void Child::signal_group(int sig) const {
  if (pid_ > 0) ::kill(-pid_, sig);
}

int Child::reap() {
  if (pid_ <= 0) return -1;
  const int status = wait_reap(pid_);
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  return status;
}

}  // namespace tarnwick::desktop::platform
