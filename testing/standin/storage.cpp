#include "testing/standin/storage.hpp"

#include <httplib.h>
#include <sodium.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

#include "testing/tools/listen.hpp"

namespace tarnwick::testing::standin {

namespace {

std::string hex_digest(crypto_hash_sha256_state& state) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, d);
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

}  // namespace

struct Storage::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  std::map<std::string, Object> objects;
  std::vector<Seen> seen;

  std::optional<Object> find(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = objects.find(path);
    if (it == objects.end()) return std::nullopt;
    return it->second;
  }
  void record(Seen s) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(s));
  }

  void get(const httplib::Request& q, httplib::Response& res) {
    Seen s{"GET", q.path, q.has_header("Authorization")};
    crypto_hash_sha256_state none;
    crypto_hash_sha256_init(&none);
    s.sha256 = hex_digest(none);
    auto object = find(q.path);
    if (!object) {
      s.status = 404;
      record(s);
      res.status = 404;
      res.set_content(R"({"error":"not_found"})", "application/json");
      return;
    }
    if (object->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(object->delay_ms));
    }
    if (!object->redirect.empty()) {
      s.status = 302;
      record(s);
      res.status = 302;
      res.set_header("Location", object->redirect);
      return;
    }
    s.status = object->status;
    record(s);
    res.status = object->status;
    const std::string bytes = object->status == 200 ? object->bytes : object->body;
    if (!object->cut_after) {
      res.set_content(bytes, "application/octet-stream");
      return;
    }
    const std::size_t cut = std::min(*object->cut_after, bytes.size());
    res.set_content_provider(
        std::max(bytes.size(), cut + 1), "application/octet-stream",
        [bytes, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset >= cut) return false;  // the connection is cut here
          sink.write(bytes.data() + offset, cut - offset);
          return true;
        });
  }

  void upload(const httplib::Request& q, httplib::Response& res,
              const httplib::ContentReader& read) {
    Seen s{"PUT", q.path, q.has_header("Authorization")};
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    read([&](const char* data, std::size_t n) {
      crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(data), n);
      s.size += n;
      return true;
    });
    s.sha256 = hex_digest(state);
    const auto object = find(q.path);
    s.status = object ? object->status : 200;
    if (object && object->delay_ms > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(object->delay_ms));
    }
    record(s);
    res.status = s.status;
    res.set_content(s.status == 200 ? "{}" : (object ? object->body : ""), "application/json");
  }
};

Storage::Storage() : impl_(std::make_unique<Impl>()) {
  impl_->server.Get(
      ".*", [this](const httplib::Request& q, httplib::Response& res) { impl_->get(q, res); });
  impl_->server.Put("/upload/.*",
                    [this](const httplib::Request& q, httplib::Response& res,
                           const httplib::ContentReader& read) { impl_->upload(q, res, read); });
  impl_->server.set_payload_max_length(std::numeric_limits<std::size_t>::max());
}

Storage::~Storage() { stop(); }

base::Status Storage::start() {
  if (impl_->port > 0) return {};
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return base::fail("storage cannot listen on 127.0.0.1");
  if (!listen_in_thread(impl_->server, impl_->thread)) {
    stop();
    return base::fail("storage stopped listening as it started");
  }
  return {};
}

void Storage::stop() {
  if (impl_->port <= 0) return;
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->port = 0;
}

std::string Storage::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void Storage::put(const std::string& path, Object object) {
  std::lock_guard lock(impl_->mu);
  impl_->objects[path] = std::move(object);
}

std::vector<Storage::Seen> Storage::seen() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

}  // namespace tarnwick::testing::standin
