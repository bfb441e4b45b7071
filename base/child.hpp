// Child processes with the same hygiene everywhere: standard streams as asked
// (standard input from /dev/null unless told otherwise), every other
// descriptor closed, an empty signal mask and default dispositions (SIGPIPE
// among them), by default a process group of its own, and always reaped.
#pragma once

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::base {

// A descriptor that closes itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Where one of a child's standard streams goes; `fd`: the descriptor in
// ChildSpec::fds, which the caller keeps and closes.
enum class Stream { null, inherit, pipe, fd };

struct ChildSpec {
  // argv[0] is looked up on PATH when it holds no "/".
  std::vector<std::string> argv{};
  // The whole environment as "NAME=value"; nullopt: this process's own.
  std::optional<std::vector<std::string>> env{};
  // The working folder; empty: this process's own.
  std::string dir{};
  Stream in = Stream::null;
  Stream out = Stream::inherit;
  Stream err = Stream::inherit;
  // The descriptors of the streams set to Stream::fd (in, out, err).
  std::array<int, 3> fds{-1, -1, -1};
  // A process group of its own, so that what it starts can be stopped with it.
  bool own_group = true;
};

// How a child ended.
struct Ended {
  int code = -1;   // the exit status, or -1 when a signal ended it
  int signal = 0;  // the signal that ended it, or 0
  // As a shell gives it: the exit status, or 128 + signal.
  int status() const { return signal != 0 ? 128 + signal : code; }
};

struct RunOptions {
  // Written to standard input when ChildSpec::in is Stream::pipe, which is
  // then closed.
  std::string input{};
  // When the child exits, whatever is left of its group is killed with it.
  bool take_group_on_exit = true;
  // How long output is still read after the exit (a descendant may hold the
  // pipes open); nullopt: until the pipes close or the context ends.
  std::optional<std::chrono::milliseconds> drain_after_exit = std::chrono::seconds(1);
  // When the context ends: SIGTERM to the group first, SIGKILL this much
  // later; zero: SIGKILL at once.
  std::chrono::milliseconds grace{0};
  // Kept of each captured stream; the rest is read and dropped.
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
  // Standard error keeps its last max_output bytes rather than its first:
  // where a program says why it failed.
  bool err_keeps_end = false;
};

struct Finished {
  Ended ended;
  std::string out{};  // when ChildSpec::out is Stream::pipe
  std::string err{};  // when ChildSpec::err is Stream::pipe
};

// A started child. Moving keeps one owner; an owner that has not reaped it
// kills it (with its group) and reaps it.
class Child {
 public:
  // Fails with "no program to run" or "cannot start NAME: reason".
  static Result<Child> start(const ChildSpec& spec);

  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  pid_t pid() const { return pid_; }
  // Our ends of the streams started as Stream::pipe; empty for the others.
  Fd& in() { return in_; }
  Fd& out() { return out_; }
  Fd& err() { return err_; }

  // Waits up to `limit` for the child to end, leaving it unreaped so that its
  // process-group id stays reserved; true when it has ended (or was reaped).
  bool wait_ended(std::chrono::milliseconds limit) const;
  // Sends `sig` to the child alone, or to its whole group (to the child alone
  // when it was started in the caller's group).
  void signal(int sig) const;
  void signal_group(int sig) const;
  // Waits without limit and reaps; an empty Ended once reaped already.
  Ended reap();

 private:
  friend Result<Finished> run(const Context&, const ChildSpec&, const RunOptions&);
  Child() = default;
  void release();
  pid_t pid_ = -1;
  bool own_group_ = true;
  Fd pidfd_, in_, out_, err_;
};

// Starts the child and waits for it, feeding its input and capturing its piped
// output. When `ctx` ends first (a time limit is a context deadline), the
// group is stopped and reaped and the result is the context's reason with
// "NAME: " before it. Run blocks, so callers keep it off I/O threads.
Result<Finished> run(const Context& ctx, const ChildSpec& spec, const RunOptions& options = {});

}  // namespace tarnwick::base
