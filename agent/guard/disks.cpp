// The ground a run works on: scratch disks (sparse ext4 images on loop
// mounts) and persistent volumes shared by in-use counts.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>

#include "agent/guard/box.hpp"
#include "agent/guard/detail/box.hpp"
#include "agent/guard/patterns.hpp"
#include "base/files.hpp"

namespace tarnwick::guard {

using detail::wrapf;

const base::Error& ErrTimeLimit() {
  static const auto* const e = new base::Error("job reached its time limit");
  return *e;
}
const base::Error& ErrDiskLimit() {
  static const auto* const e = new base::Error("this machine cannot enforce the disk limit");
  return *e;
}
const base::Error& ErrVolume() {
  static const auto* const e = new base::Error("a volume could not be made ready");
  return *e;
}
const base::Error& ErrVolumeInUse() {
  static const auto* const e = new base::Error("the volume is in use");
  return *e;
}

namespace {

// /proc/mounts writes a blank, tab, newline and backslash as \040, \011,
// \012 and \134.
std::string unescape_mount(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const auto d = field.substr(i + 1, 3);
      if (d.size() == 3 && d[0] >= '0' && d[0] <= '3' && d[1] >= '0' && d[1] <= '7' &&
          d[2] >= '0' && d[2] <= '7') {
        out += static_cast<char>((d[0] - '0') * 64 + (d[1] - '0') * 8 + (d[2] - '0'));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

}  // namespace

std::vector<MountEntry> ReadMounts(const std::string& file) {
  std::vector<MountEntry> table;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    MountEntry m;
    if (!(fields >> m.device >> m.point)) continue;
    fields >> m.type;
    m.device = unescape_mount(m.device);
    m.point = unescape_mount(m.point);
    table.push_back(std::move(m));
  }
  return table;
}

namespace {

std::string errno_text(int err) { return std::strerror(err); }

std::vector<std::string> mountPoints() {
  std::vector<std::string> points;
  for (auto& m : ReadMounts()) points.push_back(std::move(m.point));
  return points;
}

bool realIsMounted(const std::string& path) {
  for (const auto& p : mountPoints()) {
    if (p == path) return true;
  }
  return false;
}

std::mutex hook_mu;
std::function<bool(const std::string&)> mounted_hook;

bool mounted(const std::string& path) {
  std::function<bool(const std::string&)> hook;
  {
    std::lock_guard lock(hook_mu);
    hook = mounted_hook;
  }
  return hook ? hook(path) : realIsMounted(path);
}

// The volume lock and the in-use counts it guards.
std::mutex volume_mu;
std::map<std::string, int>& users() {
  static std::map<std::string, int> table;
  return table;
}

base::Status run_tool(const base::Context& ctx, const std::string& what, const std::string& name,
                      const std::vector<std::string>& args) {
  auto ran = commander().Run(ctx, name, args);
  if (!ran.status) {
    return base::fail(what + " failed: " + ran.status.error().message() + " " + ran.output);
  }
  return {};
}

// A default ACL on the volume's root: files and folders made in it later are
// open to every job's and session's dynamic user, whatever their umask.
base::Status openToLaterUsers(const std::string& folder) {
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  struct {
    std::uint32_t version = 2;
    Entry e[3] = {{0x01, 7, 0xffffffff}, {0x04, 7, 0xffffffff}, {0x20, 7, 0xffffffff}};
  } acl;
  if (::setxattr(folder.c_str(), "system.posix_acl_default", &acl, sizeof acl, 0) != 0) {
    return base::fail("cannot open " + folder + " to later users: " + errno_text(errno));
  }
  return {};
}

}  // namespace

bool isMounted(const std::string& path) { return mounted(path); }

void setIsMounted(std::function<bool(const std::string&)> hook) {
  std::lock_guard lock(hook_mu);
  mounted_hook = std::move(hook);
}

std::vector<std::string> mountsUnder(const std::string& path) {
  std::vector<std::string> found;
  // No answer for what is not a plain absolute folder: "" must never mean "/".
  if (path.empty() || path.front() != '/' || (path.size() > 1 && path.back() == '/')) return found;
  for (const auto& p : mountPoints()) {
    if (p == path || p.starts_with(path + "/")) found.push_back(p);
  }
  return found;
}

void clearFolder(const std::string& folder) {
  if (folder.empty() || folder.front() != '/') return;
  auto mounts = mountsUnder(folder);
  std::sort(mounts.begin(), mounts.end(), std::greater<>());
  for (const auto& m : mounts) (void)unmountFS(m);
  if (!mountsUnder(folder).empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

std::string VolumesDir() {
  const char* dir = std::getenv("TARNWICK_VOLUMES_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/var/lib/tarnwick/volumes";
}
std::string volumeFile(const std::string& id) { return base::join_path(VolumesDir(), id + ".img"); }
std::string volumeMount(const std::string& id) {
  return base::join_path(base::join_path(VolumesDir(), "mnt"), id);
}

int volumeUsers(const std::string& id) {
  std::lock_guard lock(volume_mu);
  auto it = users().find(id);
  return it == users().end() ? 0 : it->second;
}

void Ground::Release() {
  auto steps = std::move(undo_);
  undo_.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) (*it)();
}

base::Status makeFS(const base::Context& ctx, const std::string& image, std::int64_t size_mb) {
  if (!commander().LookPath("mkfs.ext4")) return base::fail("mkfs.ext4 was not found");
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::fail(base::path_error("open", image, errno));
  const bool fits = size_mb <= std::numeric_limits<off_t>::max() / 1048576;
  if (!fits || ::ftruncate(fd, static_cast<off_t>(size_mb) * 1048576) != 0) {
    const int err = fits ? errno : EFBIG;
    ::close(fd);
    ::unlink(image.c_str());
    return base::fail(base::path_error("truncate", image, err));
  }
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(image.c_str());
    return base::fail(base::path_error("close", image, err));
  }
  if (auto ok = run_tool(ctx, "mkfs.ext4", "mkfs.ext4", {"-q", "-F", "-m", "0", image}); !ok) {
    ::unlink(image.c_str());
    return ok;
  }
  return {};
}

base::Status mountFS(const base::Context& ctx, const std::string& image,
                     const std::string& folder) {
  return run_tool(ctx, "mount", "mount", {"-o", "loop,nosuid,nodev", image, folder});
}

base::Status unmountFS(const std::string& folder) {
  // Its own limit, so a cancelled run still cleans up.
  return run_tool(base::Context::background().with_timeout(std::chrono::seconds(30)), "umount",
                  "umount", {folder});
}

base::Result<Scratch> scratch(const base::Context& ctx, const std::string& folder,
                              std::int64_t size_mb) {
  const std::string image = base::join_path(folder, "work.img");
  const std::string work = base::join_path(folder, "work");
  if (auto ok = makeFS(ctx, image, size_mb); !ok)
    return base::fail(wrapf(ErrDiskLimit(), ok.error().message()));
  if (::mkdir(work.c_str(), 0700) != 0) {
    const int err = errno;
    ::unlink(image.c_str());
    return base::fail(wrapf(ErrDiskLimit(), base::path_error("mkdir", work, err).message()));
  }
  if (auto ok = mountFS(ctx, image, work); !ok) {
    ::rmdir(work.c_str());
    ::unlink(image.c_str());
    return base::fail(wrapf(ErrDiskLimit(), ok.error().message()));
  }
  // Never removed recursively: only what mkfs.ext4 put there, and only once
  // it is plainly the fresh file system's own empty folder.
  ::rmdir(base::join_path(work, "lost+found").c_str());
  auto undo = [work, image] {
    (void)unmountFS(work);
    // rmdir, never a recursive remove: a disk that did not unmount stays whole.
    ::rmdir(work.c_str());
    if (!isMounted(work)) ::unlink(image.c_str());
  };
  if (::chmod(work.c_str(), 0777) != 0) {
    const int err = errno;
    undo();
    return base::fail(wrapf(ErrDiskLimit(), base::path_error("chmod", work, err).message()));
  }
  return Scratch{work, undo};
}

base::Result<Ground> Prepare(const base::Context& ctx, const std::string& folder,
                             const Limits& limits, const std::vector<Volume>& volumes) {
  Ground ground;
  if (limits.disk_mb < 1) {
    ground.Work = base::join_path(folder, "work");
    if (::mkdir(ground.Work.c_str(), 0700) != 0) {
      return base::fail(base::path_error("mkdir", ground.Work, errno));
    }
  } else {
    auto disk = scratch(ctx, folder, limits.disk_mb);
    if (!disk) return base::fail(disk.error());
    ground.Work = disk->work;
    ground.add_undo(disk->undo);
  }
  for (const auto& v : volumes) {
    auto got = AcquireVolume(ctx, v.id, v.name, v.size_mb);
    if (!got) return base::fail(got.error());  // the ground releases what it holds
    ground.Volumes.push_back({got->path, v.name});
    ground.add_undo(got->release);
  }
  return ground;
}

base::Result<Acquired> AcquireVolume(const base::Context& ctx, const std::string& id,
                                     const std::string& /*name*/, std::int64_t size_mb) {
  if (!pattern::Identifier(id) || size_mb < 1) {
    return base::fail(wrapf(ErrVolume(), "it is not named as the server names volumes"));
  }
  std::lock_guard lock(volume_mu);
  const std::string point = volumeMount(id);
  const std::string image = volumeFile(id);
  auto& table = users();
  if (table[id] < 1) {
    table.erase(id);
    if (auto ok = base::make_dirs(point, 0700); !ok) {
      return base::fail(wrapf(ErrVolume(), ok.error().message()));
    }
    ::chmod(VolumesDir().c_str(), 0700);
    struct stat st {};
    if (::lstat(image.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        return base::fail(wrapf(ErrVolume(), base::path_error("lstat", image, errno).message()));
      }
      if (auto ok = makeFS(ctx, image, size_mb); !ok) {
        return base::fail(wrapf(ErrVolume(), ok.error().message()));
      }
    }
    if (!isMounted(point)) {
      if (auto ok = mountFS(ctx, image, point); !ok) {
        return base::fail(wrapf(ErrVolume(), ok.error().message()));
      }
    }
    if (::chmod(point.c_str(), 0777) != 0) {
      const int err = errno;
      (void)unmountFS(point);
      return base::fail(wrapf(ErrVolume(), base::path_error("chmod", point, err).message()));
    }
    if (auto ok = openToLaterUsers(point); !ok) {
      (void)unmountFS(point);
      return base::fail(wrapf(ErrVolume(), ok.error().message()));
    }
  }
  table[id] += 1;
  auto once = std::make_shared<std::once_flag>();
  auto release = [once, id, point] {
    std::call_once(*once, [&] {
      std::lock_guard lock(volume_mu);
      auto& t = users();
      if (--t[id] < 1) {
        t.erase(id);
        (void)unmountFS(point);
      }
    });
  };
  return Acquired{point, release};
}

Deleted DeleteVolume(const std::string& id) {
  if (!pattern::Identifier(id)) {
    return {false, base::fail(wrapf(ErrVolume(), "it is not named as the server names volumes"))};
  }
  std::lock_guard lock(volume_mu);
  auto& table = users();
  if (auto it = table.find(id); it != table.end() && it->second > 0) {
    return {true, base::fail(ErrVolumeInUse())};
  }
  const std::string point = volumeMount(id);
  const std::string image = volumeFile(id);
  if (isMounted(point)) {
    if (auto ok = unmountFS(point); !ok) return {true, ok};
  }
  ::rmdir(point.c_str());
  struct stat st {};
  if (::lstat(image.c_str(), &st) != 0) {
    if (errno == ENOENT) return {false, {}};
    return {false, base::fail(base::path_error("lstat", image, errno))};
  }
  if (S_ISDIR(st.st_mode))
    return {true, base::fail("the volume's place holds a folder, not a file")};
  if (::unlink(image.c_str()) != 0)
    return {true, base::fail(base::path_error("remove", image, errno))};
  if (::lstat(image.c_str(), &st) != 0 && errno == ENOENT) return {true, {}};
  return {true, base::fail("the volume's file is still there after it was removed")};
}

}  // namespace tarnwick::guard
