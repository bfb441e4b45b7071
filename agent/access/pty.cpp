#include "agent/access/pty.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "agent/access/access.hpp"
#include "base/files.hpp"

extern char** environ;

namespace tarnwick::access {

Started::~Started() {
  killGroup();
  wait();
  if (group_) group_->Remove();
}

namespace {

// Where the unified control-group hierarchy is mounted, from this process's
// mount table; "" when it is not.
std::string unifiedMount() {
  auto info = base::read_file("/proc/self/mountinfo");
  if (!info) return {};
  std::size_t at = 0;
  while (at < info->size()) {
    auto nl = info->find('\n', at);
    if (nl == std::string::npos) nl = info->size();
    const std::string_view line(info->data() + at, nl - at);
    at = nl + 1;
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
    // Fields: id, parent, device, root, mount point, ...
    std::size_t field = 0, start = 0;
    for (std::size_t i = 0; i <= dash && field < 5; ++i) {
      if (i == dash || line[i] == ' ') {
        if (field == 4) {
          const std::string point(line.substr(start, i - start));
          // Blanks and the like are escaped there; such a mount is not used.
          return point.find('\\') == std::string::npos ? point : std::string();
        }
        ++field;
        start = i + 1;
      }
    }
  }
  return {};
}

// This process's own group in the unified hierarchy ("0::/path").
std::string ownCgroup() {
  auto text = base::read_file("/proc/self/cgroup");
  if (!text) return {};
  const auto at = text->starts_with("0::") ? 0 : text->find("\n0::");
  if (at == std::string::npos) return {};
  const auto start = at == 0 ? 3 : at + 4;
  const auto end = text->find('\n', start);
  return text->substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::vector<pid_t> members(const std::string& dir) {
  std::vector<pid_t> out;
  auto text = base::read_file(dir + "/cgroup.procs");
  if (!text) return out;
  for (std::size_t at = 0; at < text->size();) {
    char* end = nullptr;
    const long pid = std::strtol(text->c_str() + at, &end, 10);
    if (end == text->c_str() + at) break;
    if (pid > 0) out.push_back(static_cast<pid_t>(pid));
    at = static_cast<std::size_t>(end - text->c_str()) + 1;
  }
  return out;
}

}  // namespace

std::optional<Cgroup> Cgroup::Make() {
  static std::atomic<unsigned> made{0};
  const std::string mount = unifiedMount();
  const std::string own = ownCgroup();
  if (mount.empty() || own.empty() || own.front() != '/' || own.find("/..") != std::string::npos) {
    return std::nullopt;
  }
  Cgroup g;
  g.dir_ = mount + (own == "/" ? "" : own) + "/tarnwick-session-" + std::to_string(::getpid()) +
           "-" + std::to_string(made.fetch_add(1));
  if (::mkdir(g.dir_.c_str(), 0755) != 0) return std::nullopt;
  g.procs_.reset(::open((g.dir_ + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
  if (!g.procs_) {
    ::rmdir(g.dir_.c_str());
    return std::nullopt;
  }
  return g;
}

int Cgroup::Signal(int sig) const {
  int found = 0;
  for (const pid_t pid : members(dir_)) {
    if (::kill(pid, sig) == 0) ++found;
  }
  return found;
}

void Cgroup::Kill() const {
  if (dir_.empty()) return;
  // One write ends them all, also those forking meanwhile; where the kernel
  // has no such file, they are killed one pass at a time.
  base::Fd kill(::open((dir_ + "/cgroup.kill").c_str(), O_WRONLY | O_CLOEXEC));
  if (!kill || ::write(kill.get(), "1", 1) != 1) {
    for (int pass = 0; pass < 10 && Signal(SIGKILL) > 0; ++pass) {
    }
  }
  for (int i = 0; i < 500 && !members(dir_).empty(); ++i) ::usleep(10000);
}

void Cgroup::Remove() {
  if (dir_.empty()) return;
  Kill();
  procs_.reset();
  ::rmdir(dir_.c_str());
  dir_.clear();
}

namespace {

// Sends `sig` to every process of session `sid`; how many there were.
int signalSession(pid_t sid, int sig) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  int found = 0;
  while (const dirent* e = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0' || ::getsid(static_cast<pid_t>(pid)) != sid) continue;
    if (::kill(static_cast<pid_t>(pid), sig) == 0) ++found;
  }
  ::closedir(proc);
  return found;
}

}  // namespace

void Started::endSession(std::chrono::milliseconds grace) {
  {
    std::lock_guard lock(mu_);
    if (!code_) {
      for (int sig : {SIGHUP, SIGTERM, SIGCONT}) {
        signalSession(pid_, sig);
        if (group_) group_->Signal(sig);
      }
    }
  }
  waitFor(grace);
  // Processes forking meanwhile are found by a later pass.
  for (int pass = 0; pass < 10 && signalSession(pid_, SIGKILL) > 0; ++pass) {
  }
  if (group_) group_->Kill();
}

void Started::waitFor(std::chrono::milliseconds limit) {
  pollfd p{pidfd_.get(), POLLIN, 0};
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    const int got = ::poll(&p, 1, static_cast<int>(left.count()));
    if (got > 0 || (got < 0 && errno != EINTR)) return;
  }
}

void Started::killGroup() {
  std::lock_guard lock(mu_);
  if (code_) return;
  ::kill(-pid_, SIGKILL);
}

int Started::wait() {
  {
    std::lock_guard lock(mu_);
    if (code_) return *code_;
  }
  // Waited for outside the lock, so that killGroup can still end it.
  pollfd p{pidfd_.get(), POLLIN, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
  std::lock_guard lock(mu_);
  if (code_) return *code_;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  code_ = got == pid_ && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return *code_;
}

base::Result<PTY> PTY::Open() {
  PTY p;
  p.master_.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!p.master_) return base::fail(ErrNoPTY());
  char name[128];
  if (::grantpt(p.master_.get()) != 0 || ::unlockpt(p.master_.get()) != 0 ||
      ::ptsname_r(p.master_.get(), name, sizeof name) != 0) {
    return base::fail(ErrNoPTY());
  }
  p.follower_ = name;
  const int flags = ::fcntl(p.master_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(p.master_.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return base::fail(ErrNoPTY());
  }
  winsize ws{};
  ws.ws_col = 80;
  ws.ws_row = 24;
  ::ioctl(p.master_.get(), TIOCSWINSZ, &ws);
  return p;
}

base::Result<std::unique_ptr<Started>> PTY::Start(const base::ChildSpec& spec) {
  if (spec.argv.empty()) return base::fail("no program to run");
  std::string path = spec.argv[0];
  if (path.find('/') == std::string::npos) {
    auto found = base::look_path(path);
    if (!found) return base::fail("cannot start " + path + ": not found");
    path = *found;
  }
  // Everything the child needs is made before the fork: after it, only
  // async-signal-safe calls.
  std::vector<char*> argv;
  for (const auto& a : spec.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (spec.env) {
    for (const auto& e : *spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  char* const* env = spec.env ? envp.data() : environ;
  base::Fd follower(::open(follower_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!follower)
    return base::fail("cannot open the terminal: " + std::string(std::strerror(errno)));
  const char* dir = spec.dir.empty() ? nullptr : spec.dir.c_str();
  const int fd = follower.get();
  auto group = Cgroup::Make();
  const int procs = group ? group->procs() : -1;

  const pid_t pid = ::fork();
  if (pid < 0) return base::fail("cannot start " + path + ": " + std::strerror(errno));
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      sigaction(sig, &dfl, nullptr);
    }
    if (::setsid() < 0 || ::ioctl(fd, TIOCSCTTY, 0) != 0) _exit(127);
    if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) _exit(127);
    // Into its own control group before it can start anything; where it
    // cannot go, the session's own bounds still hold.
    if (procs >= 0) {
      char digits[24];
      int n = 0;
      for (pid_t self = ::getpid(); self > 0; self /= 10) digits[n++] = '0' + self % 10;
      char text[24];
      for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
      [[maybe_unused]] auto written = ::write(procs, text, n);
    }
    // Nothing but the terminal: every other descriptor is closed.
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    if (dir != nullptr && ::chdir(dir) != 0) _exit(127);
    ::execve(path.c_str(), argv.data(), env);
    _exit(127);
  }
  // The child has its own copy: holding ours would keep the terminal open
  // after the shell has gone, and the end of its output would never show.
  follower.reset();
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    ::kill(-pid, SIGKILL);
    if (group) group->Remove();
    int status;
    ::waitpid(pid, &status, 0);
    return base::fail(std::string("cannot watch the shell: ") + std::strerror(errno));
  }
  return std::make_unique<Started>(pid, std::move(pidfd), std::move(group));
}

}  // namespace tarnwick::access
