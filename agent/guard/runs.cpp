// One signed job from manifest to finished run: verified, its folder proved,
// its ground prepared, its entry file started boxed or in the open under the
// time limit, and everything it used taken down again on every way out.
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "agent/guard/box.hpp"
#include "agent/guard/detail/box.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::guard {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using SteadyClock = std::chrono::steady_clock;

// How long a process may outlive its context, and its output its exit.
constexpr auto kWaitDelay = 5s;

// Removes a folder and everything in it, unless a mount lives in it: a disk
// or volume that failed to unmount is left whole rather than emptied.
void removeTree(const std::string& path) {
  if (!mountsUnder(path).empty()) return;
  std::error_code ec;
  fs::remove_all(path, ec);
}

struct Waited {
  std::optional<base::Ended> ended;
  bool stopped = false;              // stopped or killed before it ended by itself
  std::optional<base::Error> error;  // the process did not start
  double seconds = 0;
};

int milliseconds_until(SteadyClock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - SteadyClock::now());
  return left.count() < 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1 << 30));
}

// Whether a process of the group `pgid` still runs (a zombie only waits for
// its reaper).
bool groupLives(pid_t pgid) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto stat = base::read_file("/proc/" + name + "/stat");
    // The name in parentheses may hold anything: the fields follow its end.
    const auto close = stat ? stat->rfind(')') : std::string::npos;
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, group = 0;
    if (std::sscanf(stat->c_str() + close + 1, " %c %d %d", &state, &parent, &group) == 3 &&
        group == pgid && state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
}

// Starts the process and pumps its output until it has ended, and with it
// whatever it started in its process group.
Waited wait(Process& p, const Writer& out, const Writer& err) {
  Waited w;
  p.spec.out = base::Stream::pipe;
  p.spec.err = base::Stream::pipe;
  const auto t0 = SteadyClock::now();
  if (auto ended = p.ctx.err()) {
    w.error = *ended;
    return w;
  }
  auto started = base::Child::start(p.spec);
  if (!started) {
    w.error = started.error();
    return w;
  }
  base::Child& child = *started;
  base::Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
  base::Fd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  auto registration = p.ctx.on_done([fd = stop.get()] {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
  });
  bool exited = false, stopped = false, killed = false;
  std::optional<SteadyClock::time_point> until, kill_at;
  while (true) {
    const bool output = child.out() || child.err();
    // The leader stays unreaped, so the group's id cannot have been reused.
    if (exited && !output && !groupLives(child.pid())) break;
    std::array<pollfd, 4> fds{};
    nfds_t n = 0;
    auto add = [&](const base::Fd& fd) {
      if (!fd) return -1;
      fds[n] = {fd.get(), POLLIN, 0};
      return static_cast<int>(n++);
    };
    const int out_i = add(child.out());
    const int err_i = add(child.err());
    const int pid_i = exited ? -1 : add(pidfd);
    const int stop_i = stopped ? -1 : add(stop);
    std::optional<SteadyClock::time_point> wake = until;
    if (kill_at && !killed && (!wake || *kill_at < *wake)) wake = kill_at;
    int timeout = wake ? milliseconds_until(*wake) : -1;
    // Nothing to wait on for the group's end or, without a pidfd, the exit.
    if ((exited && !output) || (!exited && !pidfd)) {
      timeout = timeout < 0 ? 20 : std::min(timeout, 20);
    }
    if (::poll(fds.data(), n, timeout) < 0 && errno == EINTR) continue;
    const auto now = SteadyClock::now();
    if (stop_i >= 0 && fds[stop_i].revents) {
      stopped = true;
      if (!exited) {
        w.stopped = true;
        if (p.cancel) {
          (void)p.cancel(child.pid());
          kill_at = now + kWaitDelay;
        } else {
          child.signal_group(SIGKILL);
          killed = true;
        }
      } else {
        // What the process left in its group is killed as the process
        // itself would have been.
        child.signal_group(SIGKILL);
      }
    }
    if (kill_at && !killed && SteadyClock::now() >= *kill_at) {
      child.signal_group(SIGKILL);
      killed = true;
    }
    const bool gone = pid_i >= 0 ? fds[pid_i].revents != 0 : (!exited && child.wait_ended(0ms));
    if (!exited && gone) {
      exited = true;
      // The job is over when its process is: what it started in its group is
      // asked to end (a stopped one is woken to hear it), and killed when the
      // grace has passed.
      if (stopped) {
        child.signal_group(SIGKILL);
      } else {
        child.signal_group(SIGTERM);
        child.signal_group(SIGCONT);
      }
      until = SteadyClock::now() + kWaitDelay;
    }
    for (auto [i, fd, sink] :
         {std::tuple{out_i, &child.out(), &out}, std::tuple{err_i, &child.err(), &err}}) {
      if (i < 0 || !fds[i].revents) continue;
      char buf[65536];
      const ssize_t got = ::read(fd->get(), buf, sizeof buf);
      if (got > 0) {
        if (*sink) (*sink)(std::string_view(buf, static_cast<std::size_t>(got)));
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        fd->reset();
      }
    }
    // The grace is over: output held open is cut off, the group killed.
    if (until && SteadyClock::now() >= *until) break;
  }
  child.signal_group(SIGKILL);
  // Killed processes take a moment to be gone; one stuck in the kernel is not
  // waited for long.
  for (int i = 0; i < 100 && groupLives(child.pid()); ++i) std::this_thread::sleep_for(10ms);
  w.ended = child.reap();
  w.seconds = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return w;
}

// Runs `fn` at most once.
std::function<void()> once(std::function<void()> fn) {
  if (!fn) return {};
  auto flag = std::make_shared<std::once_flag>();
  return [flag, fn = std::move(fn)] { std::call_once(*flag, fn); };
}

}  // namespace

std::vector<std::string> cleanEnv(const Manifest& manifest) {
  auto env = jobEnv(manifest.job_id, manifest.lease_id);
  for (const char* name : {"PATH", "SystemRoot", "TEMP", "TMP"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

RunOutcome RunWith(const base::Context& ctx, std::string_view envelope, std::string_view key,
                   const RunOptions& options) {
  RunOutcome out;
  auto verified = Verify(envelope, key, options.DeviceID, Clock::now());
  if (!verified) {
    out.status = base::fail(verified.error());
    return out;
  }
  out.manifest = *verified;
  const Manifest& m = *out.manifest;
  if (auto ok = CheckFiles(options.Dir, m); !ok) {
    out.status = ok;
    return out;
  }
  const std::string tier = m.Tier();
  if (options.Isolate) {
    if (auto ok = CanGive(tier); !ok) {
      out.status = ok;
      return out;
    }
  } else if (tier != "sandbox") {
    out.status =
        base::fail(detail::wrapf(ErrCannotGive(), "a job that requires " + base::quote(tier) +
                                                      " cannot be run in the open"));
    return out;
  }

  std::error_code ec;
  fs::path named = fs::absolute(options.Dir, ec).lexically_normal();
  if (ec) {
    out.status = base::fail("cannot find the job's folder " + options.Dir + ": " + ec.message());
    return out;
  }
  // "job/" names the folder "job": the run folder goes beside it, never in it.
  if (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  const std::string code = named.string();
  const std::string parent = fs::path(code).parent_path().string();
  if (options.Isolate) {
    // Refused before anything is made: the box binds these by path.
    for (auto [what, path] :
         {std::pair{"the job's folder", code}, std::pair{"the job's data folder", options.Data}}) {
      if (path.empty()) continue;
      if (auto ok = CarriablePath(what, path); !ok) {
        out.status = ok;
        return out;
      }
    }
  }
  std::string tmpl = base::join_path(parent, ".tarnwick-work-XXXXXX");
  if (::mkdtemp(tmpl.data()) == nullptr) {
    out.status = base::fail(base::path_error("mkdtemp", tmpl, errno));
    return out;
  }
  const std::string run_dir = tmpl;

  // The cleanup of every way out, in its order (the ground last made, first
  // released, before the folders go).
  std::function<void()> stop_watch;
  std::optional<base::Context> run_ctx;
  std::optional<Ground> ground;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (stop_watch) stop_watch();
    if (run_ctx) run_ctx->cancel();
    if (ground) ground->Release();
    if (!options.KeepCode) removeTree(code);
    removeTree(run_dir);
  }};

  auto prepared = Prepare(ctx, run_dir, m.limits, m.volumes);
  if (!prepared) {
    out.status = base::fail(prepared.error());
    return out;
  }
  ground.emplace(std::move(*prepared));
  if (tier == "container") {
    if (!m.image) {
      out.status = base::fail(detail::wrapf(ErrImage(), "the manifest names none"));
      return out;
    }
    const Image& image = *m.image;
    if (auto ok = EnsureImage(ctx, image.reference, image.digest); !ok) {
      out.status = ok;
      return out;
    }
  }
  run_ctx = ctx.with_timeout(base::bounded<std::chrono::seconds>(m.limits.max_seconds));

  Process process;
  if (options.Isolate) {
    ::chmod(ground->Work.c_str(), 0777);
    Box box;
    box.Unit = unitName(m.job_id);
    box.Tier = tier;
    box.Image = m.image;
    box.Limits = m.limits;
    box.Code = code;
    box.Work = ground->Work;
    box.Data = options.Data;
    box.Volumes = ground->Volumes;
    box.Env = jobEnv(m.job_id, m.lease_id);
    box.StopGrace = options.StopGrace;
    std::string interpreter = options.Interpreter;
    if (tier == "container") {
      interpreter = "python3";
      box.GPU = NvidiaCDI();
    }
    auto described = Command(box, *run_ctx, {interpreter, "/job/code/" + m.entry});
    if (!described) {
      out.status = base::fail(described.error());
      return out;
    }
    process = std::move(*described);
  } else {
    process.ctx = *run_ctx;
    process.spec.argv = {options.Interpreter, base::join_path(code, m.entry)};
    process.spec.dir = ground->Work;
    std::vector<std::string> env = cleanEnv(m);
    if (!options.Data.empty()) env.push_back("TARNWICK_DATA=" + options.Data);
    if (!ground->Volumes.empty()) {
      const std::string links = base::join_path(run_dir, "volumes");
      if (::mkdir(links.c_str(), 0700) != 0) {
        out.status = base::fail(base::path_error("mkdir", links, errno));
        return out;
      }
      for (const auto& v : ground->Volumes) {
        const std::string link = base::join_path(links, v.Name);
        if (::symlink(v.Path.c_str(), link.c_str()) != 0) {
          out.status = base::fail(base::path_error("symlink", link, errno));
          return out;
        }
      }
      env.push_back("TARNWICK_VOLUMES=" + links);
    }
    process.spec.env = std::move(env);
  }

  if (options.Watch) stop_watch = once(options.Watch(ground->Work));
  Waited waited = wait(process, options.Stdout, options.Stderr);
  Result result;
  // A stopped unit's client exits 0: that is no exit of the job's own.
  result.ExitCode = waited.ended && !waited.stopped ? waited.ended->code : -1;
  result.Seconds = waited.seconds;
  result.Isolated = options.Isolate;
  out.result = result;
  if (auto ended = run_ctx->err(); ended && base::is(*ended, base::ErrDeadlineExceeded())) {
    out.result->TimedOut = true;
    out.status = base::fail(ErrTimeLimit());
    return out;
  }
  if (waited.error) {
    out.status = base::fail(*waited.error);
    return out;
  }
  if (auto ended = ctx.err()) {
    out.status = base::fail(*ended);
    return out;
  }
  if (stop_watch) stop_watch();
  if (options.After) {
    if (auto ok = options.After(ground->Work); !ok) {
      out.status = ok;
      return out;
    }
  }
  return out;
}

}  // namespace tarnwick::guard
