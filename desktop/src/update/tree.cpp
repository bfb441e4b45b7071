#include "desktop/src/update/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tarnwick::desktop::update {

namespace {

namespace fs = std::filesystem;

std::vector<std::string> parts_of(const std::string& path) {
  std::vector<std::string> parts;
  for (const auto& p : fs::path(path)) {
    if (p.empty() || p == "/") continue;
    parts.push_back(p.string());
  }
  return parts;
}

std::string failed(const std::string& what, int err) { return what + ": " + std::strerror(err); }

struct Kept {
  dev_t dev = 0;
  ino_t ino = 0;
  std::vector<std::string> rest;  // the parts from the current folder down to it
};

// Opens the folder `entry` of `parent`, never through a link, and gives it
// `mode` when asked through that descriptor, so that no name is looked up
// twice. A folder its owner may not read is opened as a path first and its
// mode changed through /proc, which names that opened folder, not the entry.
int open_folder(int parent, const std::string& entry, std::optional<mode_t> mode) {
  constexpr int kFolder = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::openat(parent, entry.c_str(), O_RDONLY | kFolder);
  if (fd >= 0) {
    if (!mode || ::fchmod(fd, *mode) == 0) return fd;
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!mode || errno != EACCES) return -1;
  const int path = ::openat(parent, entry.c_str(), O_PATH | kFolder);
  if (path < 0) return -1;
  const std::string self = "/proc/self/fd/" + std::to_string(path);
  if (::chmod(self.c_str(), *mode) == 0) fd = ::openat(path, ".", O_RDONLY | kFolder);
  const int err = errno;
  ::close(path);
  errno = err;
  return fd;
}

// Empties the open folder `fd` (which `name` names in messages) on device
// `dev`, then leaves it for the caller to remove.
std::optional<std::string> empty_folder(int fd, const std::string& name, dev_t dev,
                                        const std::optional<Kept>& kept);

std::optional<std::string> remove_entry(int parent, const std::string& entry,
                                        const std::string& name, dev_t dev,
                                        const std::optional<Kept>& kept, bool* kept_here) {
  struct stat st {};
  if (::fstatat(parent, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failed(name, errno);
  }
  if (kept && st.st_dev == kept->dev && st.st_ino == kept->ino) {
    *kept_here = true;
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, entry.c_str(), 0) != 0 && errno != ENOENT) return failed(name, errno);
    return std::nullopt;
  }
  if (st.st_dev != dev) return name + ": is on another file system";
  // A folder its owner may not write or search (a package's 0555 folder)
  // cannot be emptied as it is; ours to remove, it is opened up first,
  // through a descriptor of the folder itself: the name may be a link by now.
  const mode_t mode = st.st_mode & 07777;
  const bool opened_up = (mode & S_IRWXU) != S_IRWXU;
  const int fd =
      open_folder(parent, entry, opened_up ? std::optional(mode | S_IRWXU) : std::nullopt);
  if (fd < 0) return failed(name, errno);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(name, err);
  }
  if (opened.st_dev != dev) {
    ::close(fd);
    return name + ": is on another file system";
  }
  std::optional<Kept> below;
  if (kept && !kept->rest.empty() && kept->rest.front() == entry) {
    below = Kept{kept->dev, kept->ino, {kept->rest.begin() + 1, kept->rest.end()}};
  }
  auto error = empty_folder(fd, name, dev, below);
  // A folder on the way to the kept path stays, as it was.
  if (opened_up && (error || below)) (void)::fchmod(fd, mode);
  ::close(fd);
  if (error) return error;
  if (below) {
    *kept_here = true;
    return std::nullopt;
  }
  if (::unlinkat(parent, entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return failed(name, errno);
  }
  return std::nullopt;
}

std::optional<std::string> empty_folder(int fd, const std::string& name, dev_t dev,
                                        const std::optional<Kept>& kept) {
  const int listing = ::dup(fd);
  if (listing < 0) return failed(name, errno);
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    const int err = errno;
    ::close(listing);
    return failed(name, err);
  }
  std::vector<std::string> entries;
  errno = 0;
  while (const auto* e = ::readdir(dir)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") entries.push_back(n);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return failed(name, err);
  std::sort(entries.begin(), entries.end());
  for (const auto& entry : entries) {
    bool kept_here = false;
    if (auto error = remove_entry(fd, entry, name + "/" + entry, dev, kept, &kept_here)) {
      return error;
    }
  }
  return std::nullopt;
}

}  // namespace

bool lies_inside(const std::string& outer, const std::string& inner, bool or_same) {
  const auto o = parts_of(outer), i = parts_of(inner);
  if (i.size() < o.size() || (!or_same && i.size() == o.size())) return false;
  return std::equal(o.begin(), o.end(), i.begin());
}

bool folder_allowed(const std::vector<std::string>& roots, const std::vector<std::string>& names,
                    const std::string& folder) {
  if (!fs::path(folder).is_absolute()) return false;
  const auto parts = parts_of(folder);
  for (const auto& p : parts) {
    if (p == "." || p == "..") return false;
  }
  if (parts.empty() || std::find(names.begin(), names.end(), parts.back()) == names.end()) {
    return false;
  }
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return fs::path(root).is_absolute() && parts_of(root).size() >= 2 && lies_inside(root, folder);
  });
}

std::optional<std::string> remove_tree(const std::string& path,
                                       const std::optional<std::string>& kept) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return failed(path, errno);
  }
  const auto slash = path.find_last_of('/');
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  const std::string entry = path.substr(slash + 1);
  const int parent = ::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) return failed(path, errno);
  std::optional<Kept> keep;
  if (kept && S_ISDIR(st.st_mode) && lies_inside(path, *kept, true)) {
    struct stat k {};
    if (::lstat(kept->c_str(), &k) == 0) {
      auto rest = parts_of(*kept);
      rest.erase(rest.begin(), rest.begin() + static_cast<long>(parts_of(parent_path).size()));
      keep = Kept{k.st_dev, k.st_ino, std::move(rest)};
    }
  }
  bool kept_here = false;
  auto error = remove_entry(parent, entry, path, st.st_dev, keep, &kept_here);
  ::close(parent);
  return error;
}

}  // namespace tarnwick::desktop::update
