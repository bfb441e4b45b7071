// The box's command lines and the probes of what this machine gives.
#include "agent/guard/box.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "agent/guard/detail/box.hpp"
#include "agent/guard/patterns.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::guard {

namespace fs = std::filesystem;

const base::Error& ErrCannotIsolate() {
  static const auto* const e = new base::Error("this machine cannot isolate a job");
  return *e;
}
const base::Error& ErrCannotGive() {
  static const auto* const e =
      new base::Error("this machine cannot give the isolation the lease requires");
  return *e;
}
const base::Error& ErrImage() {
  static const auto* const e =
      new base::Error("the image could not be verified against its digest");
  return *e;
}

namespace detail {

base::Error wrapf(const base::Error& err, std::string_view detail) {
  return base::Error::wrap(err.message() + ": " + std::string(detail), err);
}

}  // namespace detail

namespace {

using detail::failf;
using detail::wrapf;

class ExecCommander final : public Commander {
 public:
  base::Result<std::string> LookPath(const std::string& name) override {
    auto found = base::look_path(name);
    if (!found) return base::fail("exec: " + base::quote(name) + ": executable file not found");
    return *found;
  }
  Ran Run(const base::Context& ctx, const std::string& name,
          const std::vector<std::string>& args) override {
    base::ChildSpec spec;
    spec.argv.push_back(name);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.out = base::Stream::pipe;
    spec.err = base::Stream::pipe;
    base::RunOptions options;
    options.max_output = 1 << 20;
    auto done = base::run(ctx, spec, options);
    if (!done) return {"", base::fail(done.error())};
    Ran ran;
    ran.output = std::string(base::trim_space(done->out + done->err));
    const auto& e = done->ended;
    if (e.signal != 0) {
      ran.status = base::fail("signal " + std::to_string(e.signal));
    } else if (e.code != 0) {
      ran.status = base::fail("exit status " + std::to_string(e.code));
    }
    return ran;
  }
};

std::mutex commander_mu;
std::shared_ptr<Commander>& commander_slot() {
  static std::shared_ptr<Commander> slot = std::make_shared<ExecCommander>();
  return slot;
}

// The system manager that last answered that it runs, by the systemctl that
// asked it: asking costs a process (in the tests' box, a switch into its
// namespaces too) that every boxed start would otherwise pay. A refusal is
// never kept, so a manager still coming up is asked again at the next start.
std::mutex answered_mu;
std::optional<std::string>& answered() {
  static std::optional<std::string> systemctl;
  return systemctl;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

bool hidden(const std::string& path) {
  return path.starts_with("/root/") || path.starts_with("/home/") || path.starts_with("/run/user/");
}

std::string grandparent(const std::string& path) {
  return fs::path(path).parent_path().parent_path().string();
}

// Every bind source and target the box would carry, with what it is.
std::vector<std::pair<std::string, std::string>> bindPaths(const Box& box) {
  std::vector<std::pair<std::string, std::string>> paths{{"the work folder", box.Work}};
  if (!box.Code.empty()) paths.emplace_back("the code folder", box.Code);
  if (!box.Data.empty()) paths.emplace_back("the data folder", box.Data);
  for (const auto& v : box.Volumes) {
    paths.emplace_back("a volume's mount point", v.Path);
    paths.emplace_back("a volume's name", "/job/volumes/" + v.Name);
  }
  for (const auto& b : box.Binds) {
    paths.emplace_back("a bound path", b.Host);
    paths.emplace_back("a bound path's place inside", b.Inside);
  }
  return paths;
}

base::Status carriable(const Box& box) {
  for (const auto& [what, path] : bindPaths(box)) {
    if (auto ok = CarriablePath(what, path); !ok) return ok;
  }
  return {};
}

}  // namespace

Commander& commander() {
  std::lock_guard lock(commander_mu);
  return *commander_slot();
}

void setCommander(std::shared_ptr<Commander> c) {
  {
    std::lock_guard lock(commander_mu);
    commander_slot() = c ? std::move(c) : std::make_shared<ExecCommander>();
  }
  std::lock_guard lock(answered_mu);
  answered().reset();
}

base::Status CarriablePath(std::string_view what, const std::string& path) {
  if (path.empty() || path.front() != '/') {
    return base::fail(std::string(what) + " " + base::quote(path) +
                      " is not an absolute path, which the box needs");
  }
  for (unsigned char c : path) {
    // ":" separates a bind's source from its target; white space separates
    // binds; quotes, backslashes and "%" are unquoted or expanded by systemd.
    if (c == ':' || c <= ' ' || c == 0x7f || c == '"' || c == '\'' || c == '\\' || c == '%') {
      return base::fail(std::string(what) + " " + base::quote(path) +
                        " holds a character the box cannot carry in a path (a colon, a blank, "
                        "a quote, a backslash, a percent sign or a control character)");
    }
  }
  return {};
}

std::string unitName(std::string_view id) {
  std::string out = "tarnwick-job-";
  for (char c : id) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-') {
      out += c;
    }
  }
  return out;
}

std::vector<std::string> jobEnv(std::string_view job_id, std::string_view lease_id) {
  return {"TARNWICK_JOB=" + std::string(job_id), "TARNWICK_LEASE=" + std::string(lease_id),
          "PYTHONDONTWRITEBYTECODE=1", "PYTHONUNBUFFERED=1"};
}

InBox interpreterInBox(const std::string& name) {
  InBox same{name, {}, {}};
  auto found = base::look_path(name);
  if (!found) return same;
  std::error_code ec;
  const std::string link = fs::absolute(*found, ec).lexically_normal().string();
  if (ec) return same;
  const std::string real = fs::canonical(link, ec).string();
  if (ec) return same;
  if (!hidden(link) && !hidden(real)) return same;
  InBox in{real, {}, {}};
  if (hidden(real)) {
    in.properties.push_back("BindReadOnlyPaths=" + grandparent(real) + ":/job/python");
    in.command = "/job/python/bin/" + fs::path(real).filename().string();
  }
  const std::string root = grandparent(link);
  if (fs::is_regular_file(fs::path(root) / "pyvenv.cfg", ec)) {
    std::vector<std::string> matches;
    for (const auto& entry : fs::directory_iterator(fs::path(root) / "lib", ec)) {
      const std::string leaf = entry.path().filename().string();
      if (leaf.starts_with("python") && fs::exists(entry.path() / "site-packages", ec)) {
        matches.push_back((entry.path() / "site-packages").string());
      }
    }
    std::sort(matches.begin(), matches.end());
    if (!matches.empty()) {
      std::string match = matches.front();
      if (hidden(root)) {
        in.properties.push_back("BindReadOnlyPaths=" + root + ":/job/venv");
        match = "/job/venv" + match.substr(root.size());
      }
      in.env.push_back("PYTHONPATH=" + match);
    }
  }
  return in;
}

base::Result<std::vector<std::string>> Box::SandboxArgs(
    const std::vector<std::string>& argv) const {
  if (auto ok = carriable(*this); !ok) return base::fail(ok.error());
  std::vector<std::string> props = {"DynamicUser=yes",
                                    "NoNewPrivileges=yes",
                                    "CapabilityBoundingSet=",
                                    "AmbientCapabilities=",
                                    "ProtectSystem=strict",
                                    "ProtectHome=yes",
                                    "PrivateTmp=yes",
                                    "ProtectKernelTunables=yes",
                                    "ProtectKernelModules=yes",
                                    "ProtectKernelLogs=yes",
                                    "ProtectControlGroups=yes",
                                    "ProtectClock=yes",
                                    "ProtectHostname=yes",
                                    "RestrictSUIDSGID=yes",
                                    "RestrictNamespaces=yes",
                                    "RestrictRealtime=yes",
                                    "LockPersonality=yes",
                                    "KeyringMode=private",
                                    "UMask=0077",
                                    "TasksMax=512",
                                    "MemorySwapMax=0",
                                    "MemoryMax=" + std::to_string(Limits.mem_mb) + "M",
                                    "RuntimeMaxSec=" + std::to_string(Limits.max_seconds + 5),
                                    "BindPaths=" + Work + ":/job/work",
                                    "WorkingDirectory=/job/work"};
  if (Limits.cpu_cores > 0)
    props.push_back("CPUQuota=" + std::to_string(Limits.cpu_cores * 100) + "%");
  if (!Code.empty()) props.push_back("BindReadOnlyPaths=" + Code + ":/job/code");
  if (!Limits.network) {
    props.push_back("PrivateNetwork=yes");
    props.push_back(Netlink ? "RestrictAddressFamilies=AF_UNIX AF_NETLINK"
                            : "RestrictAddressFamilies=AF_UNIX");
  }
  if (!Data.empty()) props.push_back("BindReadOnlyPaths=" + Data + ":/job/data");
  for (const auto& v : Volumes) props.push_back("BindPaths=" + v.Path + ":/job/volumes/" + v.Name);
  for (const auto& b : Binds) {
    props.push_back(std::string(b.ReadOnly ? "BindReadOnlyPaths=" : "BindPaths=") + b.Host + ":" +
                    b.Inside);
  }
  std::vector<std::string> env = Env;
  env.insert(env.end(), {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/job/work", "TMPDIR=/tmp"});
  if (!Data.empty()) env.push_back("TARNWICK_DATA=/job/data");
  if (!Volumes.empty()) env.push_back("TARNWICK_VOLUMES=/job/volumes");
  std::vector<std::string> command = argv;
  if (!argv.empty()) {
    InBox in = interpreterInBox(argv[0]);
    props.insert(props.end(), in.properties.begin(), in.properties.end());
    env.insert(env.end(), in.env.begin(), in.env.end());
    if (in.command != argv[0]) {
      command = {"/bin/sh", "-c", "exec \"$0\" \"$@\"", in.command};
      command.insert(command.end(), argv.begin() + 1, argv.end());
    }
  }
  if (TTY) env.push_back("TERM=xterm-256color");

  std::vector<std::string> args = {"--quiet", "--wait", "--collect", TTY ? "--pty" : "--pipe",
                                   "--unit=" + Unit};
  for (const auto& p : props) args.insert(args.end(), {"-p", p});
  for (const auto& e : env) args.push_back("--setenv=" + e);
  args.push_back("--");
  return joined(std::move(args), command);
}

base::Result<std::vector<std::string>> Box::ContainerArgs(
    const std::vector<std::string>& argv) const {
  if (!Image) return base::fail("a container box needs an image");
  if (auto ok = carriable(*this); !ok) return base::fail(ok.error());
  std::vector<std::string> a = {"run", "--rm", "--name", Unit};
  if (TTY) a.insert(a.end(), {"-it", "-e", "TERM=xterm-256color"});
  if (!Limits.network) a.insert(a.end(), {"--network", "none"});
  a.insert(a.end(), {"--read-only", "--cap-drop", "all", "--security-opt", "no-new-privileges",
                     "--user", "65534:65534", "--pids-limit", "512"});
  if (Limits.cpu_cores > 0) a.insert(a.end(), {"--cpus", std::to_string(Limits.cpu_cores)});
  const std::string mem = std::to_string(Limits.mem_mb) + "m";
  a.insert(a.end(), {"--memory", mem, "--memory-swap", mem});
  if (Limits.max_seconds > 0) {
    a.insert(a.end(), {"--timeout", std::to_string(Limits.max_seconds + 5)});
  }
  a.insert(a.end(), {"--tmpfs", "/tmp"});
  if (!Code.empty()) a.insert(a.end(), {"-v", Code + ":/job/code:ro"});
  a.insert(a.end(), {"-v", Work + ":/job/work"});
  if (!Data.empty())
    a.insert(a.end(), {"-v", Data + ":/job/data:ro", "-e", "TARNWICK_DATA=/job/data"});
  for (const auto& v : Volumes) a.insert(a.end(), {"-v", v.Path + ":/job/volumes/" + v.Name});
  if (!Volumes.empty()) a.insert(a.end(), {"-e", "TARNWICK_VOLUMES=/job/volumes"});
  for (const auto& b : Binds) {
    a.insert(a.end(), {"-v", b.Host + ":" + b.Inside + (b.ReadOnly ? ":ro" : "")});
  }
  a.insert(a.end(), {"-w", "/job/work", "-e", "HOME=/job/work", "-e", "TMPDIR=/tmp"});
  for (const auto& e : Env) a.insert(a.end(), {"-e", e});
  if (GPU) a.insert(a.end(), {"--device", "nvidia.com/gpu=all"});
  a.push_back(Image->Pinned());
  return joined(std::move(a), argv);
}

namespace {

base::Result<Process> describe(const Box& box, const base::Context& ctx,
                               const std::vector<std::string>& argv) {
  const bool container = box.Tier == "container";
  auto args = container ? box.ContainerArgs(argv) : box.SandboxArgs(argv);
  if (!args) return base::fail(args.error());
  Process p;
  p.ctx = ctx;
  p.spec.argv = joined({container ? "podman" : "systemd-run"}, *args);
  // conmon drops an "oom" file into the client's working folder: keep it
  // beside the work folder, never in it or in the agent's own folder.
  if (container) p.spec.dir = fs::path(box.Work).parent_path().string();
  return p;
}

}  // namespace

base::Result<Process> Command(const Box& box, const base::Context& ctx,
                              const std::vector<std::string>& argv) {
  auto p = describe(box, ctx, argv);
  if (!p) return p;
  p->cancel = [box](pid_t client) -> base::Status {
    Stop(box);
    if (::kill(client, SIGKILL) != 0 && errno != ESRCH) {
      return base::fail(std::string("kill: ") + std::strerror(errno));
    }
    return {};
  };
  return p;
}

void Stop(const Box& box) {
  const auto quietly = [&](std::vector<std::string> argv, std::chrono::milliseconds limit) {
    base::ChildSpec spec;
    spec.argv = std::move(argv);
    spec.out = base::Stream::null;
    spec.err = base::Stream::null;
    if (box.Tier == "container" && !box.Work.empty()) {
      spec.dir = fs::path(box.Work).parent_path().string();
    }
    return base::run(base::Context::background().with_timeout(limit), spec);
  };
  if (box.Tier == "container") {
    (void)quietly({"podman", "rm", "--force", "--time", "2", box.Unit}, std::chrono::seconds(30));
    return;
  }
  // "systemctl stop" returns once the unit has ended. A process that ignores
  // SIGTERM keeps it running until systemd's own stop timeout; past the
  // grace, everything left in the unit's cgroup is killed, and the stop job
  // still queued in systemd then ends at once, which the second stop waits
  // for.
  if (quietly({"systemctl", "stop", box.Unit}, box.StopGrace)) return;
  (void)quietly({"systemctl", "kill", "--signal=SIGKILL", box.Unit}, std::chrono::seconds(10));
  (void)quietly({"systemctl", "stop", box.Unit}, std::chrono::seconds(30));
}

base::Result<Process> BoxCommand(const base::Context& ctx, const std::string& id,
                                 const std::string& code, const std::string& work,
                                 const std::vector<std::string>& argv, std::int64_t seconds,
                                 std::int64_t memory_mb) {
  Box box;
  box.Unit = unitName(id);
  box.Tier = "sandbox";
  box.Limits.max_seconds = seconds;
  box.Limits.mem_mb = memory_mb;
  box.Code = code;
  box.Work = work;
  box.Env = jobEnv(id, "");
  return describe(box, ctx, argv);
}

base::Status CanIsolate() {
#if defined(__linux__)
  // The box is a transient system unit: systemd starts one only for the
  // superuser, or for whom polkit lets manage units, which for a signed-in
  // user means a password prompt (or, without one, a refusal) at every job.
  // The box's loop disks, volumes and tenant shell need the superuser as well.
  if (::geteuid() != 0) {
    return failf(ErrCannotIsolate(),
                 "this agent does not run as root, so it cannot start the box's system units");
  }
  auto& c = commander();
  if (!c.LookPath("systemd-run")) return failf(ErrCannotIsolate(), "systemd-run was not found");
  auto systemctl = c.LookPath("systemctl");
  if (!systemctl) return failf(ErrCannotIsolate(), "systemctl was not found");
  {
    std::lock_guard lock(answered_mu);
    if (answered() == *systemctl) return {};
  }
  auto ran = c.Run(base::Context::background().with_timeout(std::chrono::seconds(10)), "systemctl",
                   {"is-system-running"});
  // Non-zero for "degraded" too, so the answer's word decides.
  const std::string& state = ran.output;
  if (state == "running" || state == "degraded" || state == "starting") {
    std::lock_guard lock(answered_mu);
    answered() = *systemctl;
    return {};
  }
  return failf(ErrCannotIsolate(),
               "the system manager does not answer (systemctl is-system-running: " +
                   (state.empty() ? std::string("no answer") : state) + ")");
#else
  return failf(ErrCannotIsolate(), "only Linux with systemd is supported so far");
#endif
}

std::vector<std::string> Tiers() { return Tiers(CanIsolate()); }

std::vector<std::string> Tiers(const base::Status& can) {
  if (!can) return {};
  std::vector<std::string> tiers{"sandbox"};
  if (commander().LookPath("podman")) tiers.push_back("container");
  return tiers;
}

base::Status CanGive(std::string_view tier) {
  if (auto ok = CanIsolate(); !ok) return ok;
  if (tier == "sandbox") return {};
  if (tier == "container") {
    if (commander().LookPath("podman")) return {};
    return failf(ErrCannotGive(), "podman was not found");
  }
  if (tier == "vm")
    return failf(ErrCannotGive(), "this agent cannot start a tenant virtual machine");
  return failf(ErrCannotGive(), base::quote(tier) + " is not a tier");
}

std::string ContainerRuntime(const base::Context& ctx) {
  auto& c = commander();
  if (!c.LookPath("podman")) return "";
  auto ran = c.Run(ctx.with_timeout(std::chrono::seconds(10)), "podman", {"--version"});
  if (!ran.status || ran.output.empty()) return "podman";
  auto words = std::string_view(ran.output);
  const auto cut = words.find_last_of(" \t\r\n");
  return "podman " + std::string(cut == std::string_view::npos ? words : words.substr(cut + 1));
}

bool KVM() {
  const int fd = ::open("/dev/kvm", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool NvidiaCDI() {
  for (const char* path : {"/etc/cdi/nvidia.yaml", "/var/run/cdi/nvidia.yaml",
                           "/etc/cdi/nvidia.json", "/var/run/cdi/nvidia.json"}) {
    struct stat st {};
    if (::stat(path, &st) == 0) return true;
  }
  return false;
}

base::Status EnsureImage(const base::Context& ctx, const std::string& reference,
                         const std::string& digest) {
  if (!pattern::ImageReference(reference) || !pattern::ImageDigest(digest)) {
    return failf(ErrImage(), "it is not named by a digest");
  }
  const std::string pinned = reference + "@" + digest;
  auto& c = commander();
  if (!c.Run(ctx, "podman", {"pull", "--quiet", pinned}).status) {
    return failf(ErrImage(), "it could not be pulled");
  }
  auto inspected = c.Run(ctx, "podman", {"image", "inspect", "--format", "{{.Digest}}", pinned});
  if (!inspected.status) return failf(ErrImage(), "it could not be inspected");
  if (inspected.output != digest) return failf(ErrImage(), "what was pulled has another digest");
  return {};
}

}  // namespace tarnwick::guard
