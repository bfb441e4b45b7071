#include "testing/modelstore/modelstore.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <sodium.h>

#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/files.hpp"
#include "testing/standin/test_authority.hpp"
#include "testing/tools/listen.hpp"

namespace tarnwick::testing::modelstore {

namespace {

constexpr std::size_t kPiece = 65536;

constexpr std::size_t kBlock = 1 << 20;

// A block of 1 MiB drawn from the seed; the file repeats it with each copy's
// number mixed in, so that any range is made at memcpy speed.
const std::string& block_of(std::uint64_t seed) {
  static std::mutex mu;
  static std::map<std::uint64_t, std::string> blocks;
  std::lock_guard lock(mu);
  auto& b = blocks[seed];
  if (b.empty()) {
    b.resize(kBlock);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (auto& c : b) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x >> 24);
    }
  }
  return b;
}

void fill_pattern(std::uint64_t seed, std::uint64_t offset, std::size_t n, char* out) {
  const std::string& b = block_of(seed);
  while (n > 0) {
    const std::size_t at = offset % kBlock;
    const std::size_t take = std::min(n, kBlock - at);
    std::memcpy(out, b.data() + at, take);
    const char mix = static_cast<char>(offset / kBlock);
    for (std::size_t i = 0; i < take; ++i) out[i] ^= mix;
    out += take;
    offset += take;
    n -= take;
  }
}

// Holds answers that stall until released or the server ends.
struct Holder {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void hold() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
  }
  void release() {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
};

template <class S>
base::Result<int> listen_in(S& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return base::fail("the test server could not listen");
  if (!listen_in_thread(server, thread)) {
    thread.join();
    return base::fail("the test server stopped listening as it started");
  }
  return port;
}

}  // namespace

std::string PatternBytes(std::uint64_t seed, std::uint64_t size) {
  std::string out(size, '\0');
  fill_pattern(seed, 0, size, out.data());
  return out;
}

std::string Sha256Hex(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex(2 * sizeof digest + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), digest, sizeof digest);
  hex.pop_back();
  return hex;
}

// ---- the download host

struct File {
  std::uint64_t size = 0;
  std::function<void(std::uint64_t offset, std::size_t n, char* out)> fill;
};

struct DownloadHost::Impl {
  standin::TestAuthority authority;
  std::unique_ptr<httplib::SSLServer> tls;
  httplib::Server plain;
  std::thread tls_thread, plain_thread;
  int tls_port = 0, plain_port = 0;
  Holder holder;

  mutable std::mutex mu;
  std::map<std::string, std::shared_ptr<File>> files;
  std::map<std::string, std::deque<Answer>> scripts;
  std::map<std::string, std::string> redirects;
  std::vector<Seen> seen;

  explicit Impl(standin::TestAuthority a) : authority(std::move(a)) {}

  void handle(const httplib::Request& req, httplib::Response& res) {
    std::shared_ptr<File> file;
    Answer answer;
    {
      std::lock_guard lock(mu);
      seen.push_back({req.path, req.get_header_value("Range")});
      if (auto r = redirects.find(req.path); r != redirects.end()) {
        res.status = 302;
        res.set_header("Location", r->second);
        res.set_content("moved", "text/plain");
        return;
      }
      const auto f = files.find(req.path);
      if (f == files.end()) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      }
      file = f->second;
      if (auto s = scripts.find(req.path); s != scripts.end() && !s->second.empty()) {
        answer = s->second.front();
        s->second.pop_front();
      }
    }
    using K = Answer::Kind;
    if (answer.kind == K::status) {
      res.status = answer.status;
      res.set_content("refused", "text/plain");
      return;
    }
    const bool ranged =
        !req.ranges.empty() && answer.kind != K::ignore_range && answer.kind != K::oversize;
    res.status = ranged ? 206 : 200;
    // A whole answer to a ranged request: the server must not cut it to the range.
    if (!ranged) const_cast<httplib::Request&>(req).ranges.clear();
    const std::uint64_t total = file->size + (answer.kind == K::oversize ? answer.bytes : 0);
    const std::uint64_t start =
        ranged && req.ranges[0].first > 0 ? static_cast<std::uint64_t>(req.ranges[0].first) : 0;
    res.set_content_provider(
        total, "application/octet-stream",
        [this, file, answer, start, sent = std::uint64_t{0}](std::size_t offset, std::size_t length,
                                                             httplib::DataSink& sink) mutable {
          std::string piece(std::min<std::size_t>(length, kPiece), '\0');
          if (answer.kind == K::cut || answer.kind == K::stall) {
            if (sent >= answer.bytes) {
              if (answer.kind == K::stall) holder.hold();
              return false;
            }
            piece.resize(std::min<std::uint64_t>(piece.size(), answer.bytes - sent));
          }
          const std::uint64_t in_file =
              offset >= file->size ? 0 : std::min<std::uint64_t>(piece.size(), file->size - offset);
          if (in_file > 0) file->fill(offset, in_file, piece.data());
          sent += piece.size();
          (void)start;
          return sink.write(piece.data(), piece.size());
        });
  }
};

base::Result<std::unique_ptr<DownloadHost>> DownloadHost::start(const std::string& dir) {
  auto authority = standin::TestAuthority::create(dir);
  if (!authority) return base::fail(authority.error());
  if (auto issued = authority->issue("download", {"localhost", "127.0.0.1"}); !issued) {
    return base::fail(issued.error());
  }
  auto impl = std::make_unique<Impl>(std::move(*authority));
  const std::string cert = base::join_path(dir, "download.pem");
  const std::string key = base::join_path(dir, "download.key");
  impl->tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!impl->tls->is_valid()) return base::fail("the download host's certificate did not load");
  Impl* raw = impl.get();
  const auto handler = [raw](const httplib::Request& req, httplib::Response& res) {
    raw->handle(req, res);
  };
  impl->tls->Get(".*", handler);
  impl->plain.Get(".*", handler);
  auto tls_port = listen_in(*impl->tls, impl->tls_thread);
  if (!tls_port) return base::fail(tls_port.error());
  impl->tls_port = *tls_port;
  auto plain_port = listen_in(impl->plain, impl->plain_thread);
  if (!plain_port) return base::fail(plain_port.error());
  impl->plain_port = *plain_port;
  return std::unique_ptr<DownloadHost>(new DownloadHost(std::move(impl)));
}

DownloadHost::DownloadHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DownloadHost::~DownloadHost() {
  impl_->holder.release();
  impl_->tls->stop();
  impl_->plain.stop();
  if (impl_->tls_thread.joinable()) impl_->tls_thread.join();
  if (impl_->plain_thread.joinable()) impl_->plain_thread.join();
}

const std::string& DownloadHost::ca_file() const { return impl_->authority.ca_file(); }

std::string DownloadHost::url(const std::string& path) const {
  return fmt::format("https://localhost:{}{}", impl_->tls_port, path);
}
std::string DownloadHost::http_url(const std::string& path) const {
  return fmt::format("http://127.0.0.1:{}{}", impl_->plain_port, path);
}

void DownloadHost::put(const std::string& path, std::string bytes) {
  auto data = std::make_shared<const std::string>(std::move(bytes));
  auto file = std::make_shared<File>();
  file->size = data->size();
  file->fill = [data](std::uint64_t offset, std::size_t n, char* out) {
    std::memcpy(out, data->data() + offset, n);
  };
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = std::move(file);
}

void DownloadHost::put_pattern(const std::string& path, std::uint64_t seed, std::uint64_t size) {
  auto file = std::make_shared<File>();
  file->size = size;
  file->fill = [seed](std::uint64_t offset, std::size_t n, char* out) {
    fill_pattern(seed, offset, n, out);
  };
  std::lock_guard lock(impl_->mu);
  impl_->files[path] = std::move(file);
}

void DownloadHost::script(const std::string& path, std::vector<Answer> answers) {
  std::lock_guard lock(impl_->mu);
  auto& queue = impl_->scripts[path];
  queue.assign(answers.begin(), answers.end());
}

void DownloadHost::redirect(const std::string& from, const std::string& location) {
  std::lock_guard lock(impl_->mu);
  impl_->redirects[from] = location;
}

std::vector<Seen> DownloadHost::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

void DownloadHost::release() { impl_->holder.release(); }

// ---- the owner's server

struct OwnerServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  Holder holder;
  mutable std::mutex mu;
  std::string body, authorization;
  int requests = 0;

  static void sse(httplib::Response& res, std::function<bool(httplib::DataSink&)> write) {
    res.set_chunked_content_provider("text/event-stream",
                                     [write](std::size_t, httplib::DataSink& sink) {
                                       if (!write(sink)) return false;
                                       sink.done();
                                       return true;
                                     });
  }

  void handle(const std::string& mode, const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(mu);
      body = req.body;
      authorization = req.get_header_value("Authorization");
      ++requests;
    }
    const auto object_of = [](std::size_t size) {
      // {"x":"aaa..."} of exactly `size` bytes
      return R"({"x":")" + std::string(size - 8, 'a') + R"("})";
    };
    const auto put = [](httplib::DataSink& sink, const std::string& text) {
      return sink.write(text.data(), text.size());
    };
    if (mode == "echo") {
      res.set_content(req.body, "application/json");
    } else if (mode == "status418") {
      res.status = 418;
      res.set_content(R"({"error":{"message":"short and stout"}})", "application/json");
    } else if (mode == "exact") {
      res.set_content(object_of(1 << 20), "application/json");
    } else if (mode == "blank") {
      res.set_content(std::string((1 << 20) - 2, ' ') + "{}", "application/json");
    } else if (mode == "big") {
      res.set_content(object_of((1 << 20) + 1), "application/json");
    } else if (mode == "list") {
      res.set_content("[1,2]", "application/json");
    } else if (mode == "bad") {
      res.set_content("not json at all", "text/plain");
    } else if (mode == "redirect") {
      res.status = 302;
      res.set_header("Location", "/echo/v1/chat/completions");
      res.set_content("moved", "text/plain");
    } else if (mode == "stall") {
      holder.hold();
      res.set_content("{}", "application/json");
    } else if (mode == "json") {
      res.set_content(R"({"whole":true})", "application/json");
    } else if (mode == "spaced") {
      res.set_content("\n\t \r{\"whole\":true} \r\n", "application/json");
    } else if (mode == "spaced_list") {
      res.set_content("\n[1]\n", "application/json");
    } else if (mode == "feed") {
      res.set_content("\f{}", "application/json");
    } else if (mode == "sse") {
      sse(res, [put](httplib::DataSink& sink) {
        return put(sink,
                   ": a comment\r\nevent: message\r\ndata: {\"n\":1}\r\n\r\n"
                   "data:{\"n\":2}\n\ndata:\ndata: [1]\ndata: {broken\nretry: 5\n"
                   "data: {\"n\":3}   \r\n\r\n"
                   "data: [DONE]   \r\n\r\ndata: {\"n\":4}\n\n");
      });
    } else if (mode == "sse_nodone") {
      sse(res, [put](httplib::DataSink& sink) {
        return put(sink, "data: {\"n\":1}\n\ndata: {\"n\":2}\n\n");
      });
    } else if (mode == "sse_big") {
      const std::string piece = "data: " + object_of(65536) + "\n\n";
      sse(res, [put, piece](httplib::DataSink& sink) {
        for (int i = 0; i < 70; ++i) {
          if (!put(sink, piece)) return false;
        }
        return put(sink, "data: [DONE]\n\n");
      });
    } else if (mode == "sse_longline") {
      sse(res, [put](httplib::DataSink& sink) {
        return put(sink, "data: {\"n\":1}\n\n: " + std::string(300000, 'x') + "\n\n");
      });
    } else if (mode == "sse_cut" || mode == "sse_stall") {
      const bool stall = mode == "sse_stall";
      res.set_chunked_content_provider("text/event-stream",
                                       [this, put, stall](std::size_t, httplib::DataSink& sink) {
                                         put(sink, "data: {\"n\":1}\n\n");
                                         if (stall) holder.hold();
                                         return false;
                                       });
    } else {
      res.status = 404;
      res.set_content("unknown mode", "text/plain");
    }
  }
};

base::Result<std::unique_ptr<OwnerServer>> OwnerServer::start() {
  auto impl = std::make_unique<Impl>();
  Impl* raw = impl.get();
  impl->server.Post(R"(/([a-z0-9_]+)/v1/chat/completions)",
                    [raw](const httplib::Request& req, httplib::Response& res) {
                      raw->handle(req.matches[1], req, res);
                    });
  auto port = listen_in(impl->server, impl->thread);
  if (!port) return base::fail(port.error());
  impl->port = *port;
  return std::unique_ptr<OwnerServer>(new OwnerServer(std::move(impl)));
}

OwnerServer::OwnerServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

OwnerServer::~OwnerServer() {
  impl_->holder.release();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string OwnerServer::url(const std::string& mode) const {
  return fmt::format("http://127.0.0.1:{}/{}", impl_->port, mode);
}
std::string OwnerServer::last_body() const {
  std::lock_guard lock(impl_->mu);
  return impl_->body;
}
std::string OwnerServer::last_authorization() const {
  std::lock_guard lock(impl_->mu);
  return impl_->authorization;
}
int OwnerServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

}  // namespace tarnwick::testing::modelstore
