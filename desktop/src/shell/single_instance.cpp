#include "desktop/src/shell/single_instance.hpp"

#include <fcntl.h>
#include <glib-unix.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.hpp"
#include "desktop/src/platform/folders.hpp"

namespace tarnwick::desktop::shell {

namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// The first instance listens once its window exists; a launch right after it
// waits up to 2 s for that.
void ask_first_to_show(const std::string& path) {
  sockaddr_un addr{};
  if (!fill_address(path, addr)) return;
  for (int attempt = 0; attempt < 40; ++attempt) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      const char line[] = "show\n";
      // The first instance may close before reading: no SIGPIPE for that.
      (void)!::send(fd, line, sizeof line - 1, MSG_NOSIGNAL);
      ::close(fd);
      return;
    }
    const int err = errno;
    ::close(fd);
    if (err != ENOENT && err != ECONNREFUSED) return;
    ::usleep(50'000);
  }
}

}  // namespace

std::unique_ptr<InstanceLock> InstanceLock::acquire(const std::string& name, Role& role) {
  role = Role::unavailable;
  auto dir = platform::runtime_dir();
  if (!dir || !base::make_dirs(*dir)) return nullptr;
  std::unique_ptr<InstanceLock> lock(new InstanceLock);
  const std::string lock_path = base::join_path(*dir, name + ".lock");
  lock->socket_path_ = base::join_path(*dir, name + ".sock");
  lock->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock->lock_fd_ < 0) return nullptr;
  if (::flock(lock->lock_fd_, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return nullptr;
    ask_first_to_show(lock->socket_path_);
    role = Role::second;
    return nullptr;
  }
  role = Role::first;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (watch_ != 0) g_source_remove(watch_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_path_.c_str());
  }
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void InstanceLock::listen(std::function<void()> on_show) {
  on_show_ = std::move(on_show);
  sockaddr_un addr{};
  if (!fill_address(socket_path_, addr)) return;
  // Holding the lock, any socket file left there is a dead instance's.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) return;
  const mode_t old = ::umask(0077);
  const bool bound = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(listen_fd_, 8) != 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  watch_ = g_unix_fd_add(listen_fd_, G_IO_IN,
                         reinterpret_cast<GUnixFDSourceFunc>(&InstanceLock::on_ready), this);
}

int InstanceLock::on_ready(int fd, unsigned, void* self) {
  auto* lock = static_cast<InstanceLock*>(self);
  for (;;) {
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) break;
    ucred peer{};
    socklen_t len = sizeof peer;
    const bool same_user =
        ::getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::getuid();
    ::close(conn);
    if (same_user && lock->on_show_) lock->on_show_();
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace tarnwick::desktop::shell
