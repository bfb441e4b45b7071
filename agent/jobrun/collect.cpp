// Output files are read through the work folder's own descriptor and never
// through a link: a job cannot hand the host's files in as its outputs.
#include <dirent.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "agent/jobrun/detail/shared.hpp"
#include "agent/jobrun/jobrun.hpp"
#include "base/base64.hpp"
#include "base/child.hpp"

namespace tarnwick::jobrun {

namespace {

constexpr std::size_t kMaxOutputs = 20;
constexpr std::int64_t kMaxBytes = 4 * 1024 * 1024;

// "^[A-Za-z0-9_][A-Za-z0-9_.-]{0,80}$"
bool plainName(std::string_view name) {
  if (name.empty() || name.size() > 81) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool word =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    if (!word && (i == 0 || (c != '.' && c != '-'))) return false;
  }
  return true;
}

// The whole file `name` in `dir`, opened without following a link; nullopt
// unless it is a regular file that reads to exactly `size` bytes.
std::optional<std::string> readExactly(int dir, const std::string& name, std::int64_t size) {
  base::Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != size) {
    return std::nullopt;
  }
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + got, bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got != static_cast<std::size_t>(size)) return std::nullopt;
  bytes.resize(got);
  return bytes;
}

}  // namespace

nlohmann::json collect(const std::string& folder, const std::set<std::string>& excluded) {
  nlohmann::json outputs = nlohmann::json::array();
  base::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return outputs;
  DIR* list = ::fdopendir(::dup(dir.get()));
  if (list == nullptr) return outputs;
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(list)) names.emplace_back(e->d_name);
  ::closedir(list);
  std::sort(names.begin(), names.end());

  std::int64_t taken = 0;
  for (const auto& name : names) {
    if (!plainName(name) || excluded.contains(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    if (outputs.size() >= kMaxOutputs || taken + st.st_size > kMaxBytes) continue;
    auto bytes = readExactly(dir.get(), name, st.st_size);
    if (!bytes) continue;
    outputs.push_back({{"name", name}, {"content", base::base64(*bytes)}});
    taken += st.st_size;
  }
  return outputs;
}

}  // namespace tarnwick::jobrun
