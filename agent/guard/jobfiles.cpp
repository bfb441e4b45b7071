// Proving that a job's folder holds exactly the code that was screened. Each
// entry is examined and opened relative to the folder, never through a link,
// and hashed from the descriptor that was examined, so nothing swapped in
// between the two is ever read.
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <vector>

#include "agent/guard/guard.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::guard {

namespace {

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

base::Result<std::string> hash_fd(int fd, const std::string& path) {
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::path_error("read", path, errno));
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::string(hex);
}

base::Error differ(const std::string& detail) {
  return base::Error::wrap(ErrFilesDiffer().message() + ": " + detail, ErrFilesDiffer());
}

// The folder's entry names in byte order.
base::Result<std::vector<std::string>> names_in(int dirfd, const std::string& folder) {
  const int listing = ::dup(dirfd);
  if (listing < 0) return base::fail(base::path_error("open", folder, errno));
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    const int e = errno;
    ::close(listing);
    return base::fail(base::path_error("open", folder, e));
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int e = errno;
  ::closedir(dir);
  if (e != 0) return base::fail(base::path_error("readdirent", folder, e));
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

base::Result<std::string> hashFile(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return base::fail(base::path_error("open", path, errno));
  return hash_fd(fd.get(), path);
}

base::Status CheckFiles(const std::string& folder, const Manifest& manifest) {
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.ok()) {
    return base::fail(differ(base::path_error("open", folder, errno).message()));
  }
  const auto names = names_in(dir.get(), folder);
  if (!names) return base::fail(differ(names.error().message()));

  std::map<std::string, const File*> want;
  for (const auto& f : manifest.files) want.emplace(f.name, &f);

  for (const auto& name : *names) {
    const auto it = want.find(name);
    if (it == want.end()) return base::fail(differ("unexpected " + base::quote(name)));
    const File& file = *it->second;
    const std::string quoted = base::quote(name);

    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      return base::fail(differ(quoted + " is not an ordinary file"));
    }
    if (st.st_size != file.size) {
      return base::fail(differ(fmt::format("{} has size {}, manifest says {}", quoted,
                                           static_cast<std::int64_t>(st.st_size), file.size)));
    }
    // Opened without following a link and without waiting on a special file;
    // anything but the file just examined counts as changed.
    const auto changed = [&] {
      return base::fail(differ(quoted + " has changed since screening"));
    };
    const Fd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat opened {};
    if (!fd.ok() || ::fstat(fd.get(), &opened) != 0 || opened.st_ino != st.st_ino ||
        opened.st_dev != st.st_dev) {
      return changed();
    }
    const auto digest = hash_fd(fd.get(), base::join_path(folder, name));
    if (!digest || *digest != file.sha256) return changed();
    want.erase(it);
  }
  // Named in byte order, like the walk.
  if (!want.empty()) return base::fail(differ(base::quote(want.begin()->first) + " is missing"));
  return {};
}

}  // namespace tarnwick::guard
