// Terminal sessions: a shell on a pseudo-terminal inside the box, its output
// relayed as binary messages, the customer's keys written back unchanged,
// window sizes set from small JSON texts, and the shell's exit status ending
// the session.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "agent/access/internal.hpp"
#include "agent/access/pty.hpp"
#include "base/files.hpp"

extern char** environ;

namespace tarnwick::access {

namespace {

using namespace std::chrono_literals;

// The shell's three ways to end a session, whichever comes first.
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  bool relay_gone = false;
  std::optional<int> exit;
  void relayGone() {
    std::lock_guard lock(mu);
    relay_gone = true;
    cv.notify_all();
  }
  void exited(int code) {
    std::lock_guard lock(mu);
    if (!exit) exit = code;
    cv.notify_all();
  }
  void poke() {
    std::lock_guard lock(mu);
    cv.notify_all();
  }
};

// The terminal's output on its way to the relay: the terminal is read on
// while a message is out, and what came in meanwhile goes out together, at
// most one read buffer's worth per message.
class Outbox {
 public:
  static constexpr std::size_t kMessage = 32768;
  static constexpr std::size_t kHeld = 256 * 1024;

  // Queues output, waiting while kHeld is queued; false once closed. After a
  // failed send the output is dropped, as the shell is being ended.
  bool put(std::string_view bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || held_.size() < kHeld; });
    if (closed_) return false;
    if (!broken_) held_.append(bytes);
    cv_.notify_all();
    return true;
  }
  // Until everything queued went out (or could not), or it is closed.
  void drain() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || (held_.empty() && !sending_); });
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // The sender: until closed. A failed send cancels `ctx`.
  void run(Socket& socket, const base::Context& ctx) {
    std::string out;
    std::unique_lock lock(mu_);
    while (true) {
      sending_ = false;
      cv_.notify_all();
      cv_.wait(lock, [&] { return closed_ || !held_.empty(); });
      if (closed_) return;
      if (held_.size() <= kMessage) {
        out.swap(held_);
        held_.clear();
      } else {
        out.assign(held_, 0, kMessage);
        held_.erase(0, kMessage);
      }
      sending_ = true;
      cv_.notify_all();
      lock.unlock();
      // Apart from the session's context (each write has its own limit): the
      // session's end must not cut a message off, and the closing handshake
      // with it.
      const bool sent = static_cast<bool>(socket.sendBytes(base::Context::background(), out));
      lock.lock();
      if (!sent) {
        broken_ = true;
        held_.clear();
        lock.unlock();
        ctx.cancel();
        lock.lock();
      }
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string held_;
  bool sending_ = false, closed_ = false, broken_ = false;
};

void setSize(int master, const nlohmann::json& size) {
  if (!size.is_array() || size.size() != 2 || !size[0].is_number_integer() ||
      !size[1].is_number_integer()) {
    return;
  }
  const auto cols = size[0].get<std::int64_t>(), rows = size[1].get<std::int64_t>();
  if (cols < 1 || rows < 1 || cols > 0xffff || rows > 0xffff) return;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master, TIOCSWINSZ, &ws);
}

// Writes all of `data` to the non-blocking terminal; false when it cannot.
bool writeAll(int master, int stop, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(master, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return false;
    pollfd fds[2] = {{master, POLLOUT, 0}, {stop, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
    if (fds[1].revents) return false;
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  }
  return true;
}

}  // namespace

std::vector<std::string> shellCommand(const std::string& tier) {
  if (tier == "container") {
    return {"/bin/sh", "-c", "command -v bash >/dev/null 2>&1 && exec bash; exec sh"};
  }
  return {std::filesystem::exists("/bin/bash") ? "/bin/bash" : "/bin/sh"};
}

base::Status terminal(const Runner& runner, const base::Context& session, Socket& socket,
                      const guard::Order& order) {
  const base::Context ctx = session.with_cancel();
  auto placed = place(runner, ctx, order, true);
  if (!placed) {
    ctx.cancel();
    return base::fail(socket.fail(session, placed.error()));
  }
  Place& where = **placed;

  guard::Process process;
  if (where.open) {
    process.spec.argv = {"/bin/sh"};
    process.spec.dir = where.ground.Work;
    process.spec.env = openEnv(where.ground.Work, order);
  } else {
    auto boxed = guard::Command(where.box, ctx, shellCommand(where.box.Tier));
    if (!boxed) {
      ctx.cancel();
      return base::fail(socket.fail(session, boxed.error()));
    }
    process = std::move(*boxed);
  }

  auto pty = PTY::Open();
  if (!pty) {
    ctx.cancel();
    return base::fail(socket.fail(session, base::Error("this machine could not open a terminal")));
  }
  auto started = pty->Start(process.spec);
  if (!started) {
    ctx.cancel();
    return base::fail(socket.fail(session, base::Error("the shell could not be started")));
  }
  Started* const shell = started->get();
  // Ends the shell: the box is stopped, or in the open the shell's session
  // is ended, with its grace. Run here, never on the thread that ends the
  // context.
  const auto stopShell = [&] {
    if (!where.open) {
      if (process.cancel && !shell->ended()) (void)process.cancel(shell->pid());
      shell->killGroup();
    } else {
      shell->endSession(runner.StopGrace);
    }
  };

  if (auto ready = socket.send(session, R"({"ready":true})"); !ready) {
    ctx.cancel();
    stopShell();
    shell->wait();
    return ready;
  }

  Ending ending;
  base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  const int master = pty->master();
  auto done = ctx.on_done([&] { ending.poke(); });

  Outbox outbox;
  std::thread sender([&] { outbox.run(socket, ctx); });
  std::thread ptyReader([&] {
    std::string buf(Outbox::kMessage, '\0');
    bool draining = false;
    while (true) {
      // Read first and wait only when nothing is there: a poll per read
      // costs a fifth of the output's rate.
      const ssize_t got = ::read(master, buf.data(), buf.size());
      if (got > 0) {
        if (!outbox.put(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return;
        continue;
      }
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN && !draining) {
        pollfd fds[3] = {{master, POLLIN, 0}, {stop.get(), POLLIN, 0}, {shell->pidfd(), POLLIN, 0}};
        if (::poll(fds, 3, -1) < 0) continue;
        if (fds[1].revents) return;
        if (fds[2].revents) draining = true;
        continue;
      }
      // The terminal is closed (every holder of its other side is gone), or
      // the shell has exited and its output is drained: all of it goes out
      // before the exit status.
      outbox.drain();
      ending.exited(shell->wait());
      return;
    }
  });
  std::thread relayReader([&] {
    // Reads end with the relay's closing handshake, so the session's end
    // still closes the relay properly.
    while (true) {
      auto m = socket.Read(base::Context::background());
      if (!m) break;
      if (m->binary) {
        if (!writeAll(master, stop.get(), m->data)) break;
        continue;
      }
      const auto j = nlohmann::json::parse(m->data, nullptr, false);
      if (j.is_object() && j.contains("resize")) setSize(master, j["resize"]);
    }
    ending.relayGone();
  });

  base::Status result;
  {
    std::unique_lock lock(ending.mu);
    ending.cv.wait(lock, [&] { return ending.exit || ending.relay_gone || ctx.done(); });
    if (ending.exit) {
      const int code = *ending.exit;
      lock.unlock();
      (void)socket.send(session, nlohmann::json{{"exit", code}}.dump());
    } else {
      result = base::fail(ending.relay_gone ? "the relay closed the session"
                                            : "the session's time is up or it was ended");
      lock.unlock();
      ctx.cancel();
      stopShell();
      std::unique_lock again(ending.mu);
      ending.cv.wait_for(again, 15s, [&] { return ending.exit.has_value(); });
    }
  }
  ctx.cancel();
  outbox.close();
  sender.join();
  socket.Close(1000, "the session is over");
  const std::uint64_t one = 1;
  [[maybe_unused]] auto w = ::write(stop.get(), &one, sizeof one);
  ptyReader.join();
  relayReader.join();
  done.reset();
  stopShell();
  shell->wait();
  pty->Close();
  where.Release();
  return result;
}

}  // namespace tarnwick::access
