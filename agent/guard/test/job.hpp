// For tests: a job's code folder and the signed manifest that lists it.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "agent/guard/guard.hpp"
#include "agent/guard/test/sign.hpp"

namespace tarnwick::guard::testjob {

struct Job {
  // Each test program boxes its jobs under units of its own: tests run side
  // by side in one box, and a unit's name comes from its job.
  std::string id = "job-" + std::to_string(::getpid());
  std::string device = "dev-1";
  std::string entry = "main.py";
  std::map<std::string, std::string> files;  // name to content
  nlohmann::json limits = {
      {"max_seconds", 30}, {"mem_mb", 256}, {"network", false}, {"cpu_cores", 0}, {"disk_mb", 0}};
  std::string isolation;
  std::optional<Image> image;
  nlohmann::json volumes = nlohmann::json::array();

  // Writes the files into `dir` (created, mode 0755) and returns the signed
  // envelope listing them.
  std::string Write(const std::string& dir, const testsign::Signer& signer) const {
    namespace fs = std::filesystem;
    fs::create_directories(dir);
    ::chmod(dir.c_str(), 0755);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, content] : files) {
      const std::string path = dir + "/" + name;
      std::ofstream(path, std::ios::binary) << content;
      ::chmod(path.c_str(), 0644);
      list.push_back({{"name", name},
                      {"sha256", *hashFile(path)},
                      {"size", static_cast<std::int64_t>(content.size())}});
    }
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    nlohmann::json m = {
        {"v", 2},
        {"job_id", id},
        {"lease_id", "lease-1"},
        {"device_id", device},
        {"issued_at", now - 60},
        {"expires_at", now + 3600},
        {"entry", entry},
        {"files", list},
        {"data", nlohmann::json::array()},
        {"screening", {{"verdict", "pass"}, {"rules_version", "r1"}, {"model_version", "m1"}}},
        {"limits", limits},
        {"isolation", isolation},
        {"image", image ? nlohmann::json{{"reference", image->reference}, {"digest", image->digest}}
                        : nlohmann::json(nullptr)},
        {"volumes", volumes}};
    return signer.Seal(m.dump());
  }
};

// "REFERENCE@DIGEST" split into an image.
inline Image ImageOf(const std::string& pinned) {
  const auto at = pinned.find('@');
  return Image{pinned.substr(0, at), pinned.substr(at + 1)};
}

}  // namespace tarnwick::guard::testjob
