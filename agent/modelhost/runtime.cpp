// The model runtime: one process per model on loopback, asked for its
// health, restarted by rule.
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "agent/modelhost/detail/host.hpp"
#include "agent/modelhost/modelhost.hpp"
#include "base/child.hpp"
#include "base/files.hpp"
#include "base/http.hpp"
#include "base/secret.hpp"
#include "base/text.hpp"

namespace tarnwick::modelhost {

using base::Context;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kTail = 2000;

// A port the system gives on loopback now; the runtime takes it a moment later.
std::optional<int> free_port() {
  base::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::nullopt;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 1) != 0 ||
      ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return std::nullopt;
  }
  return ntohs(addr.sin_port);
}

// The runtime's output, of which the last 2000 bytes are kept.
class Tail {
 public:
  void add(std::string_view bytes) {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    if (text_.size() > kTail) text_.erase(0, text_.size() - kTail);
  }
  std::string last_line() const {
    std::lock_guard lock(mu_);
    std::string_view t = base::trim_space(text_);
    const auto lf = t.rfind('\n');
    if (lf != t.npos) t.remove_prefix(lf + 1);
    return std::string(base::trim_space(t));
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// One run of the runtime: its exit, watched on a thread, and its output read
// into the tail on another.
class Run {
 public:
  Run(base::Child child, const Context& ctx) : child_(std::move(child)) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      wake_read_.reset(p[0]);
      wake_write_.reset(p[1]);
    }
    stop_on_ctx_ = ctx.on_done([this] { notify(); });
    exit_ = std::thread([this] {
      while (!child_.wait_ended(std::chrono::hours(1))) {
      }
      {
        std::lock_guard lock(mu_);
        exited_ = true;
      }
      notify();
    });
    reader_ = std::thread([this] { read_output(); });
  }
  ~Run() { finish(); }

  bool exited() const {
    std::lock_guard lock(mu_);
    return exited_;
  }
  // Until the process exits, `ctx` ends or `limit` passes; true when it exited.
  bool wait(const Context& ctx, std::optional<Clock::duration> limit = std::nullopt) {
    std::unique_lock lock(mu_);
    const auto ready = [&] { return exited_ || ctx.done(); };
    if (limit) {
      cv_.wait_for(lock, *limit, ready);
    } else {
      cv_.wait(lock, ready);
    }
    return exited_;
  }
  // Kills the runtime with what it started, and waits for its exit.
  void kill() {
    child_.signal_group(SIGKILL);
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return exited_; });
  }
  // Reaps it and lets the output reader go, at most 5 s after the exit.
  void finish() {
    if (finished_) return;
    finished_ = true;
    kill();
    if (exit_.joinable()) exit_.join();
    {
      std::lock_guard lock(mu_);
      drain_until_ = Clock::now() + std::chrono::seconds(5);
    }
    if (wake_write_) (void)::write(wake_write_.get(), "x", 1);
    if (reader_.joinable()) reader_.join();
    child_.reap();
    stop_on_ctx_.reset();
  }
  const Tail& tail() const { return tail_; }

 private:
  void notify() {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  void read_output() {
    char buf[4096];
    bool out_open = bool(child_.out()), err_open = bool(child_.err());
    while (out_open || err_open) {
      pollfd fds[3] = {{out_open ? child_.out().get() : -1, POLLIN, 0},
                       {err_open ? child_.err().get() : -1, POLLIN, 0},
                       {wake_read_.get(), POLLIN, 0}};
      int timeout = -1;
      {
        std::lock_guard lock(mu_);
        if (drain_until_) {
          const auto left =
              std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until_ - Clock::now());
          if (left.count() <= 0) return;
          timeout = static_cast<int>(left.count());
          fds[2].fd = -1;
        }
      }
      if (::poll(fds, 3, timeout) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int k = 0; k < 2; ++k) {
        if (fds[k].revents == 0) continue;
        const ssize_t n = ::read(fds[k].fd, buf, sizeof buf);
        if (n > 0) {
          tail_.add(std::string_view(buf, static_cast<std::size_t>(n)));
        } else if (n == 0 || errno != EINTR) {
          (k == 0 ? out_open : err_open) = false;
        }
      }
    }
  }

  base::Child child_;
  base::Fd wake_read_, wake_write_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool exited_ = false;
  bool finished_ = false;
  std::optional<Clock::time_point> drain_until_;
  Tail tail_;
  Context::Registration stop_on_ctx_;
  std::thread exit_, reader_;
};

}  // namespace

void Host::serve(const std::shared_ptr<Item>& item, const Context& ctx) {
  const Spec& spec = item->spec;
  const std::string key_file = file_of(spec.name, ".key");
  if (!base::write_file_atomic(key_file, base::random_hex(32) + "\n", 0600)) {
    set_state(item, "failed", "a key for the model could not be written");
    return;
  }
  const auto start_wait = StartWait.count() > 0 ? StartWait : std::chrono::seconds(600);
  base::http::Options health_options;
  health_options.no_proxy = true;
  const base::http::Client health(health_options);
  int quick_stops = 0;
  while (!ctx.done()) {
    const auto port = free_port();
    if (!port) {
      set_state(item, "failed", "no port is free on this machine for the model");
      return;
    }
    {
      std::lock_guard lock(mu_);
      item->port = *port;
    }
    set_state(item, "starting", "");
    base::ChildSpec child;
    child.argv = {Runtime,
                  "-m",
                  file_of(spec.name, ".gguf"),
                  "--host",
                  "127.0.0.1",
                  "--port",
                  std::to_string(*port),
                  "--alias",
                  spec.name,
                  "-c",
                  std::to_string(spec.context_tokens),
                  "--api-key-file",
                  key_file};
    child.argv.insert(child.argv.end(), RuntimeArgs.begin(), RuntimeArgs.end());
    child.out = base::Stream::pipe;
    child.err = base::Stream::pipe;
    auto started = base::Child::start(child);
    if (!started) {
      set_state(item, "failed", "the model runtime could not be started");
      return;
    }
    const auto began = Clock::now();
    Run run(std::move(*started), ctx);

    bool healthy = false;
    for (const auto until = Clock::now() + start_wait;
         !healthy && !ctx.done() && !run.exited() && Clock::now() < until;) {
      base::http::Request r;
      r.url = fmt::format("http://127.0.0.1:{}/health", *port);
      r.timeout = std::chrono::seconds(3);
      const auto answer = health.send(ctx, r);
      if (answer && answer->status == 200) {
        healthy = true;
        break;
      }
      run.wait(ctx, std::min<Clock::duration>(HealthEvery, until - Clock::now()));
    }
    if (healthy) {
      log(fmt::format("model {} is answering on this machine", spec.name));
      set_state(item, "ready", "");
      run.wait(ctx);
    }
    run.finish();
    if (ctx.done()) return;
    log(fmt::format("model {}: the runtime stopped; its last words: {}", spec.name,
                    run.tail().last_line()));
    quick_stops = Clock::now() - began <= QuickRun ? quick_stops + 1 : 1;
    if (quick_stops > 2) {
      set_state(item, "failed",
                "the model runtime keeps stopping; the agent's log on the machine says why");
      return;
    }
    set_state(item, "starting", "the model runtime stopped and is being started again");
    ctx.wait_for(RestartWait * quick_stops);
  }
}

}  // namespace tarnwick::modelhost
