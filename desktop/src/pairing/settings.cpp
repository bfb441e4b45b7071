#include "desktop/src/pairing/settings.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.hpp"

namespace tarnwick::desktop::pairing {

namespace {

// Threads of one process take this before the file lock, so that each
// process holds the file lock once at a time.
std::mutex& settings_mutex() {
  static std::mutex mu;
  return mu;
}

base::Error system_error(std::string_view op, const std::string& path) {
  return base::path_error(op, path, errno);
}

// Takes the advisory lock on "<path>.lock" and gives its descriptor; closing
// the descriptor releases the lock.
base::Result<int> take_file_lock(const std::string& path) {
  const std::string lock_path = path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(system_error("open", lock_path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const base::Error e = system_error("lock", lock_path);
    ::close(fd);
    return base::fail(e);
  }
  return fd;
}

// Runs `body` holding both locks, with the folder made first (the lock file
// lives in it).
template <class Body>
base::Status locked(const std::string& path, Body body) {
  if (auto made = base::make_dirs(base::parent_dir(path)); !made) return made;
  std::lock_guard in_process(settings_mutex());
  const auto fd = take_file_lock(path);
  if (!fd) return base::fail(fd.error());
  base::Status done = body();
  ::close(*fd);
  return done;
}

base::Status write_locked(const std::string& path, const Settings& settings) {
  auto text = settings_text(settings);
  if (!text) return base::fail(text.error());
  return base::write_file_unique(path, *text);
}

}  // namespace

std::optional<Settings> settings_from_text(std::string_view text) {
  auto read = record::read<Settings>(text);
  if (!read) return std::nullopt;
  return *std::move(read);
}

Settings settings_parse(const std::string& path) {
  auto bytes = base::read_file(path);
  if (!bytes) return {};
  return settings_from_text(*bytes).value_or(Settings{});
}

base::Result<std::string> settings_text(const Settings& s) {
  try {
    return record::write(s).dump(2);
  } catch (const nlohmann::json::type_error&) {
    return base::fail("a text of the settings is not valid UTF-8");
  }
}

base::Status settings_write(const std::string& path, const Settings& settings) {
  return locked(path, [&] { return write_locked(path, settings); });
}

base::Status settings_change(const std::string& path,
                             const std::function<bool(Settings&)>& change) {
  // The lock is for writing: a change that finds nothing to write needs none,
  // and does not fail where the lock cannot be taken. Under the lock the
  // change is made again, to the file as it is then.
  Settings unlocked = settings_parse(path);
  if (!change(unlocked)) return {};
  return locked(path, [&]() -> base::Status {
    Settings settings = settings_parse(path);
    if (!change(settings)) return {};
    return write_locked(path, settings);
  });
}

std::expected<void, api::Failure> settings_rename_quorl(const std::string& path,
                                                        std::string_view id,
                                                        std::string_view name) {
  auto done = settings_change(path, [&](Settings& s) {
    if (!s.quorl || s.quorl->id != id || s.quorl->name == name) return false;
    s.quorl->name = std::string(name);
    return true;
  });
  if (!done) return std::unexpected(api::Failure::of("settings"));
  return {};
}

std::expected<Quorl, api::Failure> settings_joined_quorl(const std::string& path) {
  auto s = settings_parse(path);
  if (!s.quorl) return std::unexpected(api::Failure::of("no_quorl"));
  return *s.quorl;
}

}  // namespace tarnwick::desktop::pairing
