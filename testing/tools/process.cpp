#include "testing/tools/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/child.hpp"

extern char** environ;

namespace tarnwick::testing {

std::vector<std::string> environment_with(const EnvChanges& changes) {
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
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

SpawnArgs::SpawnArgs(const std::vector<std::string>& argv, const EnvChanges& changes)
    : arg_strings_(argv), env_strings_(environment_with(changes)) {
  for (auto& s : env_strings_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
  for (auto& s : arg_strings_) args_.push_back(s.data());
  args_.push_back(nullptr);
}

Ran run_program(const std::vector<std::string>& argv, const EnvChanges& changes,
                const std::string& input) {
  base::ChildSpec spec{argv, environment_with(changes)};
  spec.in = spec.out = spec.err = base::Stream::pipe;
  spec.own_group = false;
  base::RunOptions options{input};
  options.take_group_on_exit = false;
  options.drain_after_exit = std::nullopt;
  auto ran = base::run(base::Context::background(), spec, options);
  if (!ran) throw std::runtime_error(ran.error().message());
  return Ran{ran->ended.status(), std::move(ran->out), std::move(ran->err)};
}

namespace {

// Whether process `pid` has a handler of its own for `sig` now.
bool catches(pid_t pid, int sig) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask >> (sig - 1)) & 1u;
    }
  }
  return false;
}

}  // namespace

Stopped stop_after(const std::vector<std::string>& argv, const EnvChanges& changes,
                   std::chrono::milliseconds after, int sig, std::chrono::milliseconds limit) {
  TempDir dir;
  const std::string err_path = dir / "err";
  base::Fd err(::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!err) throw std::runtime_error("cannot make " + err_path);
  base::ChildSpec spec{argv, environment_with(changes)};
  spec.out = base::Stream::null;
  spec.err = base::Stream::fd;
  spec.fds[2] = err.get();
  std::optional<base::Child> child;
  {
    auto started = base::Child::start(spec);
    if (!started) throw std::runtime_error(started.error().message());
    child.emplace(std::move(*started));
  }
  err.reset();
  Stopped out;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!out.caught && std::chrono::steady_clock::now() < until &&
         !child->wait_ended(std::chrono::milliseconds(2))) {
    out.caught = catches(child->pid(), sig);
  }
  if (!child->wait_ended(after)) child->signal(sig);
  if (child->wait_ended(limit)) out.status = child->reap().status();
  // Whatever is left of it goes with its group as the child is dropped.
  child.reset();
  std::ifstream in(err_path);
  std::stringstream text;
  text << in.rdbuf();
  out.err = text.str();
  return out;
}

std::string sanitizer_report(const std::string& err) {
  std::string out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    for (const char* mark : {"Sanitizer", "runtime error:", "SUMMARY:"}) {
      if (line.find(mark) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

TempDir::TempDir() : TempDir("/tmp") {}

TempDir::TempDir(const std::string& parent) {
  std::string tmpl = parent + "/tarnwick-test-XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed in " + parent);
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

Background::Background(const std::vector<std::string>& argv, const EnvChanges& changes,
                       const std::string& err_file, const std::string& out_file) {
  SpawnArgs spawn(argv, changes);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_file.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  if (posix_spawn(&pid_, spawn.argv()[0], &actions, nullptr, spawn.argv(), spawn.envp()) != 0) {
    pid_ = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
}

Background::~Background() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int Background::stop(int sig) {
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace tarnwick::testing
