// For the runner's tests: an enrolled device on an in-process stand-in, jobs
// whose manifests the stand-in signs with its pinned key, and what the
// stand-in saw of their fetches and hand-ins.
#pragma once

#include <gtest/gtest.h>
#include <sodium.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/enroll/test/enrolled_device.hpp"
#include "agent/jobrun/jobrun.hpp"
#include "base/base64.hpp"
#include "base/http.hpp"
#include "testing/standin/storage.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::jobrun::testing {

using nlohmann::json;

struct Spec {
  std::string id = "job-1";
  std::map<std::string, std::string> files;  // served by the stand-in
  // Listed in the manifest; empty: exactly `files`.
  std::map<std::string, std::string> listed;
  json limits = {{"max_seconds", 30}, {"mem_mb", 256}, {"network", false}};
  json result_statuses = json::array();
  std::map<std::string, std::string> data;  // "folder/file" to bytes, put into storage
  // Listed in the manifest; empty: exactly `data`.
  std::map<std::string, std::string> listed_data;
  std::string device;  // empty: the enrolled device
  json volumes = json::array();
};

// A job whose entry file prints 1.
inline Spec Simple(const std::string& id) {
  Spec s;
  s.id = id;
  s.files = {{"main.py", "print(1)\n"}};
  return s;
}

inline std::string Sha256(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[sizeof d * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, d, sizeof d);
  return hex;
}

// A call to the stand-in's hooks; its JSON answer (null when it failed).
inline json Hook(const base::http::Client& http, const std::string& base, const std::string& method,
                 const std::string& path, const json& body = nullptr) {
  base::http::Request q;
  q.method = method;
  q.url = base + path;
  if (!body.is_null()) q.body = body.dump();
  auto got = http.send(base::Context::background(), q);
  EXPECT_TRUE(got) << path;
  if (!got) return nullptr;
  EXPECT_EQ(got->status, 200) << path << ": " << got->body;
  return json::parse(got->body, nullptr, false);
}

inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Registers the job with the stand-in at `base` and returns its envelope,
// signed for `device` (unless the job names another).
inline std::string OfferJob(const base::http::Client& http, const std::string& base,
                            const std::string& device, const Spec& s) {
  json files = json::object(), listed = json::array(), data = json::object(),
       listed_data = json::array();
  for (const auto& [name, content] : s.files) files[name] = base::base64(content);
  for (const auto& [path, content] : s.data) data[path] = base::base64(content);
  for (const auto& [path, content] : s.listed_data.empty() ? s.data : s.listed_data) {
    listed_data.push_back({{"path", path},
                           {"sha256", Sha256(content)},
                           {"size", static_cast<std::int64_t>(content.size())}});
  }
  for (const auto& [name, content] : s.listed.empty() ? s.files : s.listed) {
    listed.push_back({{"name", name},
                      {"sha256", Sha256(content)},
                      {"size", static_cast<std::int64_t>(content.size())}});
  }
  Hook(http, base, "POST", "/standin/jobs/" + s.id,
       {{"files", files}, {"data", data}, {"result_statuses", s.result_statuses}});
  const auto now = UnixNow();
  const json manifest = {
      {"v", 2},
      {"job_id", s.id},
      {"lease_id", "lease-1"},
      {"device_id", s.device.empty() ? device : s.device},
      {"issued_at", now - 60},
      {"expires_at", now + 3600},
      {"entry", "main.py"},
      {"files", listed},
      {"data", listed_data},
      {"screening", {{"verdict", "pass"}, {"rules_version", "r1"}, {"model_version", "m1"}}},
      {"limits", s.limits},
      {"isolation", ""},
      {"image", nullptr},
      {"volumes", s.volumes}};
  return Hook(http, base, "POST", "/standin/sign", {{"payload", manifest.dump()}}).dump();
}

// A signed order to delete `volume` on `device`.
inline std::string VolumeOrder(const base::http::Client& http, const std::string& base,
                               const std::string& device, const std::string& volume) {
  const auto now = UnixNow();
  const json order = {{"v", 1},
                      {"order", "volume_delete"},
                      {"device_id", device},
                      {"issued_at", now - 1},
                      {"expires_at", now + 600},
                      {"volume_id", volume}};
  return Hook(http, base, "POST", "/standin/sign", {{"payload", order.dump()}}).dump();
}

// A tmpfs mounted at a folder of its own (under `parent`, or /tmp), as the
// memory-only folder of a machine; unmounted with the object.
class MemoryMount {
 public:
  explicit MemoryMount(const std::string& parent = "") {
    path_ = (parent.empty() ? std::string(dir_.path()) : parent) + "/shm";
    std::filesystem::create_directories(path_);
    auto ran = tarnwick::testing::run_program(
        {"mount", "-t", "tmpfs", "-o", "size=64m,mode=1777", "tmpfs", path_});
    mounted_ = ran.status == 0;
    EXPECT_TRUE(mounted_) << "a tmpfs could not be mounted: " << ran.err;
  }
  ~MemoryMount() {
    if (mounted_) tarnwick::testing::run_program({"umount", path_});
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
  const std::string& path() const { return path_; }
  // The folders left in it.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(path_)) {
      names.push_back(e.path().filename());
    }
    return names;
  }

 private:
  tarnwick::testing::TempDir dir_;
  std::string path_;
  bool mounted_ = false;
};

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.enroll());
    base_ = device_.standin().base_url();
    http_ = std::make_shared<base::http::Client>(
        base::http::Options{.timeout = std::chrono::seconds(20), .no_proxy = true});
    runner_.Server = base_ + "/";
    runner_.DeviceID = device_.id();
    runner_.Token = device_.token();
    runner_.ServerKey = device_.identity().ManifestKey;
    runner_.HTTP = http_;
    runner_.Retry = {std::chrono::milliseconds(1), std::chrono::milliseconds(2)};
    runner_.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
  }

  json call(const std::string& method, const std::string& path, const json& body = nullptr) const {
    return Hook(*http_, base_, method, path, body);
  }

  // Registers the job with the stand-in and returns its signed envelope.
  std::string Offer(const Spec& s) { return OfferJob(*http_, base_, device_.id(), s); }

  // What the stand-in saw of a job.
  json Seen(const std::string& id) const { return call("GET", "/standin/jobs/" + id); }

  // The reports handed in for a job, parsed.
  std::vector<json> Reports(const std::string& id) const {
    std::vector<json> out;
    const json seen = Seen(id);
    for (const auto& r : seen["results"]) {
      EXPECT_TRUE(r["authorized"].get<bool>());
      EXPECT_EQ(r["content_type"], "application/json");
      out.push_back(json::parse(r["body"].get<std::string>(), nullptr, false));
    }
    return out;
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  // No log line carries the device token.
  void ExpectNoToken() {
    for (const auto& line : Log()) {
      EXPECT_EQ(line.find(device_.token()), std::string::npos) << line;
    }
  }

  tarnwick::testing::EnrolledDevice device_;
  std::string base_;
  std::shared_ptr<base::http::Client> http_;
  Runner runner_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace tarnwick::jobrun::testing
