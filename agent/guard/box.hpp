// The isolation box and the boxed runs in it. Customer code runs either in a
// transient systemd unit with a dynamic user and a locked-down sandbox
// ("sandbox") or in a podman container from an image pinned by digest
// ("container"); "vm" may be named by documents and is never given. A run
// works on a prepared ground: a work folder (optionally a size-limited ext4
// scratch disk) and the persistent volumes its document names.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/guard/guard.hpp"
#include "base/child.hpp"
#include "base/context.hpp"
#include "base/error.hpp"

namespace tarnwick::guard {

const base::Error& ErrCannotIsolate();  // "this machine cannot isolate a job"
const base::Error& ErrCannotGive();   // "this machine cannot give the isolation the lease requires"
const base::Error& ErrImage();        // "the image could not be verified against its digest"
const base::Error& ErrTimeLimit();    // "job reached its time limit"
const base::Error& ErrDiskLimit();    // "this machine cannot enforce the disk limit"
const base::Error& ErrVolume();       // "a volume could not be made ready"
const base::Error& ErrVolumeInUse();  // "the volume is in use"

// The package's gate to outside programs (mkfs.ext4, mount, umount, podman).
class Commander {
 public:
  struct Ran {
    std::string output;   // standard output, then standard error, trimmed
    base::Status status;  // a non-zero exit is an error
  };
  virtual ~Commander() = default;
  virtual base::Result<std::string> LookPath(const std::string& name) = 0;
  virtual Ran Run(const base::Context& ctx, const std::string& name,
                  const std::vector<std::string>& args) = 0;
};

// The package's commander (the real one unless replaced).
Commander& commander();
// Replaces it; nullptr puts the real one back. For tests of failures that
// cannot be made real.
void setCommander(std::shared_ptr<Commander> c);

struct BoundVolume {
  std::string Path;  // host mount point
  std::string Name;  // shown as /job/volumes/NAME
};

struct Bind {
  std::string Host;
  std::string Inside;
  bool ReadOnly = false;
};

// How long systemd itself gives a unit to end after it is asked to stop; a
// stop waits as long before it kills what is left of the unit.
inline constexpr std::chrono::milliseconds kStopGrace = std::chrono::seconds(90);

struct Box {
  std::string Unit;
  std::string Tier;  // "container", else the sandbox
  std::optional<guard::Image> Image;
  guard::Limits Limits;
  std::string Code;
  std::string Work;
  std::string Data;
  std::vector<BoundVolume> Volumes;
  std::vector<Bind> Binds;
  std::vector<std::string> Env;
  bool TTY = false;
  bool GPU = false;
  // With the network off, netlink sockets stay allowed beside Unix ones:
  // programs that list the interfaces (libzmq does) fail without them, and
  // the private network shows them nothing but loopback.
  bool Netlink = false;
  // How long the boxed process has to end when it is stopped, before every
  // process left in its unit is killed.
  std::chrono::milliseconds StopGrace = kStopGrace;

  // The client's argument lists (after "systemd-run" or "podman").
  base::Result<std::vector<std::string>> SandboxArgs(const std::vector<std::string>& argv) const;
  base::Result<std::vector<std::string>> ContainerArgs(const std::vector<std::string>& argv) const;
};

// A process not yet started, bound to a context. `cancel` runs when the
// context ends before the process does; it gets the local process's id and
// returns the error of killing it.
struct Process {
  base::ChildSpec spec;
  base::Context ctx = base::Context::background();
  std::function<base::Status(pid_t)> cancel{};
};

// "tarnwick-job-" and the id's ASCII letters, digits and dashes.
std::string unitName(std::string_view id);
// TARNWICK_JOB, TARNWICK_LEASE, PYTHONDONTWRITEBYTECODE=1, PYTHONUNBUFFERED=1.
std::vector<std::string> jobEnv(std::string_view job_id, std::string_view lease_id);

// The boxed process for `argv`: podman for the container tier, else
// systemd-run. Refuses paths the tier's command line cannot carry.
base::Result<Process> Command(const Box& box, const base::Context& ctx,
                              const std::vector<std::string>& argv);
// Ends the boxed process by its unit name and waits until it has ended: what
// is still running after the box's StopGrace is killed. Ignores the outcome.
void Stop(const Box& box);
// A sandbox unit for a built-in workload; ending the context kills only the
// local systemd-run.
base::Result<Process> BoxCommand(const base::Context& ctx, const std::string& id,
                                 const std::string& code, const std::string& work,
                                 const std::vector<std::string>& argv, std::int64_t seconds,
                                 std::int64_t memory_mb);

struct InBox {
  std::string command;
  std::vector<std::string> properties;
  std::vector<std::string> env;
};
// How a host interpreter is reached inside the sandbox.
InBox interpreterInBox(const std::string& name);

base::Status CanIsolate();
std::vector<std::string> Tiers();
// The tiers given where `can` is CanIsolate's answer, asked once already.
std::vector<std::string> Tiers(const base::Status& can);
base::Status CanGive(std::string_view tier);
std::string ContainerRuntime(const base::Context& ctx);
bool KVM();
bool NvidiaCDI();
// The image present locally with exactly this digest; errors wrap ErrImage.
base::Status EnsureImage(const base::Context& ctx, const std::string& reference,
                         const std::string& digest);

// Where a path given to a box cannot be carried: not absolute, or holding a
// byte the unit's or container's bind syntax would split or reinterpret.
base::Status CarriablePath(std::string_view what, const std::string& path);

// ---- runs, grounds, disks and volumes ----

using Writer = std::function<void(std::string_view)>;

struct RunOptions {
  std::string DeviceID;
  std::string Dir;
  std::string Interpreter = "python3";
  bool Isolate = true;
  std::function<base::Status(const std::string& work)> After{};
  std::function<std::function<void()>(const std::string& work)> Watch{};
  std::string Data;
  bool KeepCode = false;
  // The boxed process's time to end when the run is cancelled.
  std::chrono::milliseconds StopGrace = kStopGrace;
  Writer Stdout{};
  Writer Stderr{};
};

struct Result {
  int ExitCode = -1;
  double Seconds = 0;
  bool TimedOut = false;
  bool Isolated = false;
};

struct RunOutcome {
  std::optional<Manifest> manifest;
  std::optional<Result> result;
  base::Status status;
};

RunOutcome RunWith(const base::Context& ctx, std::string_view envelope, std::string_view key,
                   const RunOptions& options);

std::vector<std::string> cleanEnv(const Manifest& manifest);

class Ground {
 public:
  Ground() = default;
  Ground(Ground&&) = default;
  Ground& operator=(Ground&&) = default;
  Ground(const Ground&) = delete;
  Ground& operator=(const Ground&) = delete;
  ~Ground() { Release(); }

  std::string Work;
  std::vector<BoundVolume> Volumes;
  // Runs the undo steps, last first, and forgets them.
  void Release();
  void add_undo(std::function<void()> step) { undo_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> undo_;
};

base::Result<Ground> Prepare(const base::Context& ctx, const std::string& folder,
                             const Limits& limits, const std::vector<Volume>& volumes);

struct Scratch {
  std::string work;
  std::function<void()> undo;
};
base::Result<Scratch> scratch(const base::Context& ctx, const std::string& folder,
                              std::int64_t size_mb);
base::Status makeFS(const base::Context& ctx, const std::string& image, std::int64_t size_mb);
base::Status mountFS(const base::Context& ctx, const std::string& image, const std::string& folder);
base::Status unmountFS(const std::string& folder);

struct Acquired {
  std::string path;
  std::function<void()> release;
};
base::Result<Acquired> AcquireVolume(const base::Context& ctx, const std::string& id,
                                     const std::string& name, std::int64_t size_mb);
struct Deleted {
  bool existed = false;
  base::Status status;
};
Deleted DeleteVolume(const std::string& id);

std::string VolumesDir();
std::string volumeFile(const std::string& id);
std::string volumeMount(const std::string& id);
// The current users of a volume (0 when none).
int volumeUsers(const std::string& id);

// Whether a line of /proc/mounts has `path` as its mount point (its octal
// escapes undone).
bool isMounted(const std::string& path);
// Replaces isMounted; an empty function puts the real one back.
void setIsMounted(std::function<bool(const std::string&)> hook);
// Every mount point at `path` or below it.
std::vector<std::string> mountsUnder(const std::string& path);
// One line of a mount table, its octal escapes undone.
struct MountEntry {
  std::string device;
  std::string point;
  std::string type;  // "" when the line names none
};
// The mount table in `file`, as the kernel writes /proc/mounts; empty when it
// cannot be read.
std::vector<MountEntry> ReadMounts(const std::string& file = "/proc/mounts");
// Unmounts everything at or below `folder`, deepest first, then removes it
// unless something stayed mounted.
void clearFolder(const std::string& folder);

}  // namespace tarnwick::guard
