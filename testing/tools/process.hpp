// Test helpers: run a program with a chosen environment and standard input,
// and capture what it prints.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct Ran {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Environment changes: a value sets, nullopt removes; the rest is inherited.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with `changes` applied, as "NAME=value".
std::vector<std::string> environment_with(const EnvChanges& changes);

Ran run_program(const std::vector<std::string>& argv, const EnvChanges& env = {},
                const std::string& input = "");

// A program ended by a signal at a chosen moment.
struct Stopped {
  bool caught = false;        // it took `sig` itself (before that, the signal's default ends it)
  std::optional<int> status;  // as Ran's; none: it had not ended by the limit (then killed)
  std::string err;
};
// Starts `argv` (standard output to /dev/null), waits until it catches `sig`
// (up to `limit`), sends it `sig` `after` that, and waits up to `limit` for
// its end.
Stopped stop_after(const std::vector<std::string>& argv, const EnvChanges& changes,
                   std::chrono::milliseconds after, int sig,
                   std::chrono::milliseconds limit = std::chrono::seconds(60));

// The lines in which a sanitizer reports a fault in `err`; empty when none did.
std::string sanitizer_report(const std::string& err);

// Texts and the NULL-ended pointer arrays posix_spawn takes: the program's
// arguments, and this process's environment with `changes` applied.
class SpawnArgs {
 public:
  SpawnArgs(const std::vector<std::string>& argv, const EnvChanges& changes);
  char* const* argv() { return args_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> arg_strings_, env_strings_;
  std::vector<char*> args_, envp_;
};

// A program left running in the background, its standard error kept in a
// file (and its standard output too, when `out_file` is given); killed with
// the object unless stopped before.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const EnvChanges& changes,
             const std::string& err_file, const std::string& out_file = "");
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // Sends `sig` and gives the exit status (128 + signal when it was killed).
  int stop(int sig);

 private:
  pid_t pid_ = -1;
};

// The living processes of a process group (zombies waiting for a reaper
// that is not ours do not count).
int living_in_group(pid_t pgid);

// Whether this process has a shared library mapped, by the start of its file
// name ("libcurl.so").
bool maps_library(const std::string& soname);

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir();
  // In `parent` instead of /tmp.
  explicit TempDir(const std::string& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A private D-Bus session bus with an unlocked gnome-keyring as its Secret
// Service. `env()` gives the variables a client needs; `apply()` sets them in
// this process (do it before the first libsecret call: libsecret keeps its
// connection for the life of the process).
class KeyringSession {
 public:
  KeyringSession();
  ~KeyringSession();
  KeyringSession(const KeyringSession&) = delete;
  KeyringSession& operator=(const KeyringSession&) = delete;
  bool ok() const { return !address_.empty(); }
  const std::string& error() const { return error_; }
  EnvChanges env() const;
  void apply() const;

 private:
  TempDir dir_;
  std::string address_;
  std::string error_;
  int bus_pid_ = -1;
};

}  // namespace tarnwick::testing
