// The two shells of an SSH session: tenant-shell, the forced command sshd runs
// for a session key as the tenant account, and tenant-box, which it starts as
// the superuser through sudo to run the tenant's shell in the session's box.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/access/access.hpp"
#include "agent/access/detail/shared.hpp"
#include "agent/guard/box.hpp"
#include "base/child.hpp"

namespace tarnwick::access {

namespace {

namespace fs = std::filesystem;

base::Error notNamed() {
  return base::Error("the session is not named as the server names sessions");
}

std::string selfPath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

// Runs `spec` on this process's own terminal and streams, in its foreground
// group; the exit status, or -1 when a signal ended it.
base::Result<int> onTerminal(const base::Context& ctx, base::ChildSpec spec) {
  spec.in = spec.out = spec.err = base::Stream::inherit;
  spec.own_group = false;
  base::RunOptions options;
  options.take_group_on_exit = false;
  options.drain_after_exit = std::nullopt;
  auto ran = base::run(ctx, spec, options);
  if (!ran) return base::fail(ran.error());
  return ran->ended.signal != 0 ? -1 : ran->ended.code;
}

}  // namespace

base::Result<int> TenantShell(const std::string& session_id) {
  if (!validSessionID(session_id)) return base::fail(notNamed());
  const std::string self = selfPath();
  if (self.empty()) return base::fail("cannot find the agent's own program");
  base::ChildSpec spec;
  spec.argv = {"sudo", "-n", "--", self, "tenant-box", "--session", session_id};
  spec.env = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  return onTerminal(base::Context::background(), std::move(spec));
}

base::Result<int> TenantBox(const std::string& session_id, Clock::time_point now) {
  // A hang-up of the SSH connection, a termination, an interrupt or a quit
  // request ends the box with it. Blocked before anything starts a thread,
  // which would otherwise take them by their default.
  sigset_t stops;
  sigemptyset(&stops);
  for (int sig : {SIGHUP, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&stops, sig);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  if (!validSessionID(session_id)) return base::fail(notNamed());
  if (::geteuid() != 0) {
    return base::fail("tenant-box must be started as root (through sudo, by tenant-shell)");
  }
  auto terms = loadTerms(session_id);
  if (!terms) return base::fail(terms.error());
  const auto end = FromUnix(terms->session_expires_at);
  if (end <= now) return base::fail("this session is over");
  if (auto can = guard::CanGive(terms->Tier()); !can) return base::fail(can.error());

  const base::Context ctx =
      base::Context::background().with_deadline(base::Context::Clock::now() + (end - now));
  std::thread watcher([ctx, stops] {
    int sig = 0;
    sigwait(&stops, &sig);
    ctx.cancel();
  });
  watcher.detach();

  std::error_code ec;
  std::string holder = (fs::temp_directory_path(ec) / "tarnwick-session-XXXXXX").string();
  if (::mkdtemp(holder.data()) == nullptr) return base::fail("no room for the session");
  struct Holder {
    std::string path;
    ~Holder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{holder};
  auto ground = guard::Prepare(ctx, holder, terms->limits, terms->volumes);
  if (!ground) return base::fail(ground.error());
  ::chmod(ground->Work.c_str(), 0777);
  if (terms->Tier() == "container") {
    if (!terms->image) return base::fail(guard::ErrImage());
    if (auto ok = guard::EnsureImage(ctx, terms->image->reference, terms->image->digest); !ok) {
      return base::fail(ok.error());
    }
  }
  guard::Box box;
  // One unit per login: a session may have several at once.
  box.Unit = guard::unitName("session-" + session_id + "-" + std::to_string(::getpid()));
  box.Tier = terms->Tier();
  box.Image = terms->image;
  box.Limits = terms->limits;
  box.Limits.max_seconds = std::chrono::duration_cast<std::chrono::seconds>(end - now).count() + 1;
  box.Work = ground->Work;
  box.Volumes = ground->Volumes;
  box.TTY = ::isatty(0) == 1;
  box.Env = {"TARNWICK_LEASE=" + terms->lease_id, "TARNWICK_SESSION=" + session_id};
  auto process = guard::Command(box, ctx, shellCommand(box.Tier));
  if (!process) return base::fail(process.error());
  auto ran = onTerminal(ctx, process->spec);
  guard::Stop(box);
  ground->Release();
  return ran;
}

}  // namespace tarnwick::access
