// What the model host's tests share: a folder of their own, the download
// host on loopback, a host that trusts it, and waits on the host's report.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/modelhost/modelhost.hpp"
#include "base/files.hpp"
#include "testing/modelstore/modelstore.hpp"

namespace tarnwick::modelhost {

using namespace std::chrono_literals;
using base::Context;
using nlohmann::json;
using testing::modelstore::Answer;
using testing::modelstore::DownloadHost;
using testing::modelstore::PatternBytes;
using testing::modelstore::Sha256Hex;

constexpr auto kWait = 30s;

// Lines a host logged.
struct Lines {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  }
  std::size_t count(std::string_view part) {
    std::lock_guard lock(mu);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(part) != l.npos; });
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
};

inline bool eventually(const std::function<bool()>& holds,
                       std::chrono::milliseconds limit = kWait) {
  for (auto until = std::chrono::steady_clock::now() + limit; !holds();) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modelhost-test-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ASSERT_TRUE(base::make_dirs(base::join_path(dir_, "ca")));
    auto started = DownloadHost::start(base::join_path(dir_, "ca"));
    ASSERT_TRUE(started) << started.error().message();
    store_ = std::move(*started);
    models_ = base::join_path(dir_, "models");
    // A runtime that never answers: the model waits in "starting".
    silent_ = script("silent", "exec sleep 3600\n");
  }
  void TearDown() override {
    host_.reset();
    store_.reset();
    for (const auto& line : lines_.all()) {
      for (const auto& secret : secrets_) {
        EXPECT_EQ(line.find(secret), std::string::npos) << "a key reached the log: " << line;
      }
    }
    (void)std::system(("rm -rf " + dir_).c_str());
  }

  std::string script(const std::string& name, const std::string& body) {
    const auto path = base::join_path(dir_, name);
    EXPECT_TRUE(base::write_file_atomic(path, "#!/bin/sh\n" + body, 0700));
    return path;
  }
  // A host over the test's folder and store, not started yet.
  Host& make(const std::string& runtime = {}) {
    host_ = std::make_unique<Host>();
    host_->Dir = models_;
    host_->Runtime = runtime.empty() ? silent_ : runtime;
    host_->AllowedHosts = {"localhost"};
    host_->CAFile = store_->ca_file();
    host_->Logf = [this](std::string_view l) { lines_.add(l); };
    host_->Progress = 1ms;
    host_->StallLimit = 1s;
    host_->RestartWait = 20ms;
    host_->HealthEvery = 20ms;
    return *host_;
  }
  Host& started(const std::string& runtime = {}) {
    auto& h = make(runtime);
    EXPECT_TRUE(h.Start(life_));
    return h;
  }
  // An order for a file the store serves at /NAME.
  Spec order(const std::string& name, const std::string& bytes) {
    const std::string path = "/" + name;
    store_->put(path, bytes);
    return {name, store_->url(path), Sha256Hex(bytes), static_cast<std::int64_t>(bytes.size()), 0};
  }
  std::optional<Status> status(const std::string& name) {
    for (const auto& s : host_->Report().installs) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }
  bool wait_state(const std::string& name, const std::string& state,
                  std::chrono::milliseconds limit = kWait) {
    const bool ok = eventually(
        [&] {
          const auto s = status(name);
          return s && s->state == state;
        },
        limit);
    if (!ok) {
      const auto s = status(name);
      ADD_FAILURE() << name << " is " << (s ? s->state + " (" + s->detail + ")" : "gone")
                    << ", not " << state;
    }
    return ok;
  }
  std::string file(const std::string& name) const { return base::join_path(models_, name); }
  static bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
  }
  static std::int64_t size_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  std::string dir_, models_, silent_;
  std::unique_ptr<DownloadHost> store_;
  std::unique_ptr<Host> host_;
  Context life_ = Context::background().with_cancel();
  Lines lines_;
  std::vector<std::string> secrets_;
};

}  // namespace tarnwick::modelhost
