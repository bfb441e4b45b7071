// For the session runner's tests: an enrolled device on an in-process
// stand-in whose relay plays the customer, and session orders the stand-in
// signs with the key the device pinned.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/access/access.hpp"
#include "agent/enroll/test/enrolled_device.hpp"
#include "base/http.hpp"
#include "testing/standin/relay.hpp"

namespace tarnwick::access::testing {

using nlohmann::json;
using namespace std::chrono_literals;

inline std::int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(device_.enroll());
    base_ = device_.standin().base_url();
    http_ = std::make_shared<base::http::Client>(
        base::http::Options{.timeout = std::chrono::seconds(20), .no_proxy = true});
    runner_.Server = base_;
    runner_.DeviceID = device_.id();
    runner_.Token = device_.token();
    runner_.Key = [key = device_.identity().ManifestKey] { return key; };
    runner_.HTTP = http_;
    runner_.Retry = {1ms, 2ms};
    runner_.Logf = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
  }

  tarnwick::testing::standin::Relay& relay() { return device_.standin().relay(); }

  // A session order as the service writes it, before signing.
  json Order(const std::string& id, const std::string& kind = "terminal",
             std::int64_t seconds = 600) const {
    const auto now = UnixNow();
    return {{"v", 1},
            {"order", "access"},
            {"device_id", device_.id()},
            {"issued_at", now - 10},
            {"expires_at", now + 600},
            {"session_id", id},
            {"lease_id", "aaaaaaaa-bbbb-cccc-dddd-000000000001"},
            {"kind", kind},
            {"isolation", ""},
            {"image", nullptr},
            {"volumes", json::array()},
            {"limits", {{"max_seconds", 3600}, {"mem_mb", 256}, {"network", false}}},
            {"session_expires_at", now + seconds}};
  }

  std::string Sign(const json& order) const {
    base::http::Request q;
    q.method = "POST";
    q.url = base_ + "/standin/sign";
    q.body = json{{"payload", order.dump()}}.dump();
    auto got = http_->send(base::Context::background(), q);
    EXPECT_TRUE(got && got->status == 200);
    return got ? got->body : std::string();
  }

  // Runs the order on a thread of its own.
  std::future<void> Start(const std::string& id, const std::string& envelope,
                          base::Context ctx = base::Context::background()) {
    return std::async(std::launch::async,
                      [this, id, envelope, ctx] { runner_.Run(ctx, id, envelope); });
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::string LastLog() {
    auto l = Log();
    return l.empty() ? std::string() : l.back();
  }

  // Ends a session when a test leaves early, so that its runner returns.
  struct EndOnExit {
    Runner& runner;
    std::string id;
    ~EndOnExit() { runner.End(id); }
  };

  // The {"exit": code} the agent sends, skipping the output before it.
  json NextExit(const std::string& id) {
    for (int i = 0; i < 1000; ++i) {
      auto m = relay().next(id, 30s);
      if (!m) break;
      if (!m->binary) return json::parse(m->data, nullptr, false);
    }
    return json();
  }

  // The next text message from the agent, parsed.
  json NextText(const std::string& id) {
    auto m = relay().next(id, 20s);
    EXPECT_TRUE(m && !m->binary);
    return m ? json::parse(m->data, nullptr, false) : json();
  }

  tarnwick::testing::EnrolledDevice device_;
  std::string base_;
  std::shared_ptr<base::http::Client> http_;
  Runner runner_;
  std::mutex mu_;
  std::vector<std::string> log_;
};

}  // namespace tarnwick::access::testing
