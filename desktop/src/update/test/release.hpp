// Test helpers: minisign keys and signatures made by the real minisign, and a
// loopback host that serves a release feed and its packages.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "testing/tools/listen.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::desktop::update::test {

using tarnwick::testing::run_program;
using tarnwick::testing::TempDir;

inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void spit(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The files of an installation of `version`, the programs' texts given.
inline std::map<std::string, std::string> layout(const std::string& version,
                                                 const std::string& desktop = "new desktop",
                                                 const std::string& agent = "new agent") {
  return {{"bin/tarnwick-desktop", desktop},
          {"bin/tarnwick-agent", agent},
          {"uninstall", "#!/bin/sh\n"},
          {"tarnwick-installation", "product=Tarnwick\nversion=" + version + "\n"}};
}

// A package made with tar of the folder tarnwick/ holding `files` (name →
// text), all executable.
inline std::string package_of(const TempDir& t, const std::string& name,
                              const std::map<std::string, std::string>& files) {
  const auto dir = t / name;
  std::filesystem::create_directories(dir + "/tarnwick");
  for (const auto& [file, text] : files) {
    const auto path = dir + "/tarnwick/" + file;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    spit(path, text);
    ::chmod(path.c_str(), 0755);
  }
  const auto ran = run_program({"tar", "-C", dir, "-czf", dir + ".tar.gz", "tarnwick"});
  EXPECT_EQ(ran.status, 0) << ran.err;
  return slurp(dir + ".tar.gz");
}

// A minisign key pair made by the real minisign program.
struct Keys {
  TempDir dir;
  Keys() {
    const auto ran =
        run_program({"minisign", "-G", "-W", "-f", "-p", dir / "key.pub", "-s", dir / "key.sec"});
    EXPECT_EQ(ran.status, 0) << ran.err;
  }
  std::string public_b64() const { return base::base64(slurp(dir / "key.pub")); }
  // The package signed by minisign with `comment` as the trusted comment.
  std::string sign(const std::string& package, const std::string& comment,
                   bool legacy = false) const {
    spit(dir / "pkg", package);
    std::vector<std::string> argv{"minisign", "-S",        "-s", dir / "key.sec",
                                  "-m",       dir / "pkg", "-x", dir / "pkg.sig",
                                  "-t",       comment};
    if (legacy) argv.push_back("-l");
    const auto ran = run_program(argv);
    EXPECT_EQ(ran.status, 0) << ran.err;
    return slurp(dir / "pkg.sig");
  }
};

// The release host: answers each path with a fixed status and body (or a
// redirect), and counts what was asked.
class ReleaseHost {
 public:
  explicit ReleaseHost(const std::string& address = "127.0.0.1") : address_(address) {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++asked_[req.path];
      const auto it = paths_.find(req.path);
      if (it == paths_.end()) {
        res.status = 404;
        return;
      }
      res.status = it->second.first;
      if (const auto to = locations_.find(req.path); to != locations_.end()) {
        res.set_header("Location", to->second);
      }
      res.set_content(it->second.second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port(address_);
    EXPECT_TRUE(::tarnwick::testing::listen_in_thread(server_, thread_));
  }
  ~ReleaseHost() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(port_) + path;
  }
  void serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    paths_[path] = {status, std::move(body)};
    locations_.erase(path);
  }
  // Answers `path` with `status` and a Location of `to`, and a body of its own.
  void redirect(const std::string& path, const std::string& to, int status = 302) {
    std::lock_guard lock(mu_);
    paths_[path] = {status, "moved"};
    locations_[path] = to;
  }
  int asked(const std::string& path) {
    std::lock_guard lock(mu_);
    return asked_[path];
  }

 private:
  std::string address_;
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> paths_;
  std::map<std::string, std::string> locations_;
  std::map<std::string, int> asked_;
};

}  // namespace tarnwick::desktop::update::test
