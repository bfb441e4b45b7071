#include "testing/tools/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarnwick::testing {

SpawnArgs::SpawnArgs(const std::vector<std::string>& argv, const EnvChanges& changes)
    : arg_strings_(argv) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : changes) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  for (const auto& [k, v] : env) env_strings_.push_back(k + "=" + v);
  for (auto& s : env_strings_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  for (auto& s : arg_strings_) args_.push_back(s.data());
  args_.push_back(nullptr);
}

Ran run_program(const std::vector<std::string>& argv, const EnvChanges& changes,
                const std::string& input) {
  SpawnArgs spawn_args(argv, changes);
  int in[2], out[2], err[2];
  if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  pid_t pid = -1;
  const int rc =
      ::posix_spawn(&pid, spawn_args.argv()[0], &fa, nullptr, spawn_args.argv(), spawn_args.envp());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // Write the input and read both outputs without letting either pipe fill.
  std::size_t written = 0;
  int in_fd = in[1];
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  Ran ran;
  struct pollfd fds[3];
  for (;;) {
    int n = 0;
    if (out[0] >= 0) fds[n++] = {out[0], POLLIN, 0};
    if (err[0] >= 0) fds[n++] = {err[0], POLLIN, 0};
    if (in_fd >= 0) fds[n++] = {in_fd, POLLOUT, 0};
    if (n == 0) break;
    if (::poll(fds, n, -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (fds[i].fd == in_fd) {
        const auto w = ::write(in_fd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 || written == input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[4096];
      const auto r = ::read(fds[i].fd, buf, sizeof buf);
      std::string& sink = fds[i].fd == out[0] ? ran.out : ran.err;
      if (r > 0) {
        sink.append(buf, static_cast<std::size_t>(r));
      } else {
        ::close(fds[i].fd);
        (fds[i].fd == out[0] ? out[0] : err[0]) = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ran;
}

TempDir::TempDir() {
  char tmpl[] = "/tmp/tarnwick-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

KeyringSession::KeyringSession() {
  std::filesystem::create_directories(dir_ / "data");
  std::filesystem::create_directories(dir_ / "run");
  ::chmod((dir_ / "run").c_str(), 0700);
  const EnvChanges base = {{"HOME", dir_.path()},
                           {"XDG_DATA_HOME", dir_ / "data"},
                           {"XDG_RUNTIME_DIR", dir_ / "run"},
                           {"DISPLAY", std::nullopt}};
  auto bus = run_program(
      {"/usr/bin/dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1"}, base);
  if (bus.status != 0) {
    error_ = "dbus-daemon failed: " + bus.err;
    return;
  }
  const auto nl = bus.out.find('\n');
  address_ = bus.out.substr(0, nl);
  bus_pid_ = std::atoi(bus.out.c_str() + nl + 1);
  EnvChanges with_bus = base;
  with_bus["DBUS_SESSION_BUS_ADDRESS"] = address_;
  // A non-empty password: an empty one makes the keyring ask through a prompt.
  auto unlock = run_program({"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets"},
                            with_bus, "tarnwick-test");
  auto start =
      run_program({"/usr/bin/gnome-keyring-daemon", "--start", "--components=secrets"}, with_bus);
  if (unlock.status != 0 || start.status != 0) {
    error_ = "gnome-keyring-daemon failed: " + unlock.err + start.err;
    address_.clear();
  }
}

KeyringSession::~KeyringSession() {
  // The keyring daemon leaves when its bus goes away.
  if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
}

EnvChanges KeyringSession::env() const {
  return {{"DBUS_SESSION_BUS_ADDRESS", address_},
          {"XDG_RUNTIME_DIR", dir_ / "run"},
          {"DISPLAY", std::nullopt}};
}

void KeyringSession::apply() const {
  for (const auto& [k, v] : env()) {
    if (v) {
      ::setenv(k.c_str(), v->c_str(), 1);
    } else {
      ::unsetenv(k.c_str());
    }
  }
}

int living_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

bool maps_library(const std::string& soname) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("/" + soname) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnwick::testing
