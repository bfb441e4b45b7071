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

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>

#include "agent/access/detail/shared.hpp"
#include "agent/access/pty.hpp"
#include "base/files.hpp"
#include "base/lenient.hpp"

extern char** environ;

namespace tarnwick::access {

namespace {

using namespace std::chrono_literals;

// The most output one message carries.
constexpr std::size_t kMessage = 32768;

// What ended first, as the relay's I/O thread and the context report it:
// each report wakes the session's own task through `wake`.
struct Ending {
  std::mutex mu;
  bool output = false, input = false, broken = false;
  base::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void ended(Socket::Ended e) {
    {
      std::lock_guard lock(mu);
      (e == Socket::Ended::Output ? output : e == Socket::Ended::Input ? input : broken) = true;
    }
    poke();
  }
  void poke() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }
};

void setSize(int master, const nlohmann::json& size) {
  const auto read = base::lenient::read<std::vector<std::uint16_t>>(size);
  if (!read || read->size() != 2) return;
  const auto cols = (*read)[0], rows = (*read)[1];
  if (cols < 1 || rows < 1) return;
  winsize ws{};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  ::ioctl(master, TIOCSWINSZ, &ws);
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
  const int master = pty->master();
  auto done = ctx.on_done([&] { ending.poke(); });
  // Both ways on the relay's own I/O thread: the shell's output goes out as
  // it is read, the customer's keys are written back unchanged.
  Socket::Terminal joined;
  joined.fd = master;
  joined.exited = shell->pidfd();
  joined.message = kMessage;
  joined.text = [master](std::string_view text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.contains("resize")) setSize(master, j["resize"]);
  };
  base::Status result =
      ending.wake ? socket.Join(std::move(joined), [&](Socket::Ended e) { ending.ended(e); })
                  : base::fail(std::string("the session could not wait: ") + std::strerror(errno));

  // The shell's exit once its output has all gone out; else the relay's end,
  // a failed send or the context's.
  bool exited = false;
  while (result) {
    bool output, input, broken;
    {
      std::lock_guard lock(ending.mu);
      output = ending.output, input = ending.input, broken = ending.broken;
    }
    if (input || broken || ctx.done()) {
      result = base::fail(input ? "the relay closed the session"
                                : "the session's time is up or it was ended");
      break;
    }
    pollfd fds[2] = {{ending.wake.get(), POLLIN, 0}, {shell->pidfd(), POLLIN, 0}};
    if (::poll(fds, output ? 2 : 1, -1) < 0 && errno != EINTR) {
      result = base::fail(std::string("the session could not wait: ") + std::strerror(errno));
      break;
    }
    if (output && fds[1].revents) {
      exited = true;
      break;
    }
    std::uint64_t pokes;
    [[maybe_unused]] auto n = ::read(ending.wake.get(), &pokes, sizeof pokes);
  }
  if (exited) {
    const int code = shell->wait();
    socket.Unjoin();
    (void)socket.send(session, nlohmann::json{{"exit", code}}.dump());
  } else {
    ctx.cancel();
    stopShell();
    shell->waitFor(15s);
  }
  ctx.cancel();
  socket.Unjoin();
  socket.Close(1000, "the session is over");
  done.reset();
  stopShell();
  shell->wait();
  pty->Close();
  where.Release();
  return result;
}

}  // namespace tarnwick::access
