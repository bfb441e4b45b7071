#include "testing/standin/model_files.hpp"

#include <fcntl.h>
#include <httplib.h>
#include <sodium.h>
#include <stdlib.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "base/files.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/listen.hpp"

namespace tarnwick::testing::standin {

namespace {

constexpr std::size_t kPiece = 256 << 10;

struct File {
  std::string path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> hold_after;
};

// The size and SHA-256 (lowercase hexadecimal) of a file, read in pieces.
base::Result<std::pair<std::uint64_t, std::string>> digest_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::fail("the model file " + path + " cannot be read");
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  std::string piece(kPiece, '\0');
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(fd, piece.data(), piece.size());
    if (n < 0) {
      ::close(fd);
      return base::fail("the model file " + path + " cannot be read");
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(piece.data()),
                              static_cast<std::size_t>(n));
    size += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, d);
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return std::pair{size, std::string(hex)};
}

}  // namespace

struct ModelFiles::Impl {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  bool stopping = false;
  std::map<std::string, File> files;  // by request path

  std::string dir;
  std::optional<TestAuthority> authority;
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Until release() or stop(); false when stopping.
  bool wait_release() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released || stopping; });
    return !stopping;
  }

  std::optional<File> file_at(const std::string& path) {
    std::lock_guard lock(mu);
    const auto f = files.find(path);
    if (f == files.end()) return std::nullopt;
    return f->second;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    const auto found = file_at(req.path);
    auto fd = std::make_shared<int>(found ? ::open(found->path.c_str(), O_RDONLY | O_CLOEXEC) : -1);
    if (*fd < 0) {
      res.status = 404;
      res.set_content("no such file", "text/plain");
      return;
    }
    const File file = *found;
    res.status = req.ranges.empty() ? 200 : 206;
    res.set_content_provider(
        file.size, "application/octet-stream",
        [this, fd, file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          if (file.hold_after && offset >= *file.hold_after && !wait_release()) return false;
          std::size_t want = std::min(length, kPiece);
          if (file.hold_after && offset < *file.hold_after) {
            want = std::min<std::size_t>(want, *file.hold_after - offset);
          }
          std::string piece(want, '\0');
          const ssize_t n = ::pread(*fd, piece.data(), piece.size(), static_cast<off_t>(offset));
          if (n <= 0) return false;
          return sink.write(piece.data(), static_cast<std::size_t>(n));
        },
        [fd](bool) { ::close(*fd); });
  }

  base::Status start() {
    char tmpl[] = "/tmp/tarnwick-model-files-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::fail("no folder for the model files' authority");
    dir = tmpl;
    auto made = TestAuthority::create(dir);
    if (!made) return base::fail(made.error());
    if (auto issued = made->issue("files", {"127.0.0.1", "localhost"}); !issued) {
      return base::fail(issued.error());
    }
    authority = std::move(*made);
    const std::string cert = base::join_path(dir, "files.pem");
    const std::string key = base::join_path(dir, "files.key");
    server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    if (!server->is_valid()) return base::fail("the model files' certificate did not load");
    server->Get(".*",
                [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) return base::fail("the model files' host could not listen");
    if (!listen_in_thread(*server, thread)) {
      thread.join();
      server.reset();
      return base::fail("the model files' host stopped listening as it started");
    }
    return {};
  }
};

ModelFiles::ModelFiles() : impl_(std::make_unique<Impl>()) {}

ModelFiles::~ModelFiles() { stop(); }

base::Result<ModelFiles::Served> ModelFiles::serve(const std::string& name, const std::string& path,
                                                   std::optional<std::uint64_t> hold_after) {
  auto digest = digest_of(path);
  if (!digest) return base::fail(digest.error());
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return base::fail("the model files' host has stopped");
  if (!impl_->server) {
    if (auto started = impl_->start(); !started) return base::fail(started.error());
  }
  const std::string at = "/models/" + name + ".gguf";
  impl_->files[at] = File{path, digest->first, hold_after};
  if (hold_after) impl_->released = false;
  return Served{"https://127.0.0.1:" + std::to_string(impl_->port) + at, digest->second,
                static_cast<std::int64_t>(digest->first)};
}

void ModelFiles::release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::string ModelFiles::ca_file() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authority ? impl_->authority->ca_file() : "";
}

void ModelFiles::stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  if (impl_->server) impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  if (!impl_->dir.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(impl_->dir, ignored);
    impl_->dir.clear();
  }
}

}  // namespace tarnwick::testing::standin
