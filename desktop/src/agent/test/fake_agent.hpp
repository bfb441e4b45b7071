// A folder for the fake agent program (testing/fake_agent/fake_agent.cpp) and a desktop Agent
// that runs it: the plan written beside the folder, what the fake recorded
// read back, and the fake started "elsewhere", as an agent the desktop did
// not start.
#pragma once

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/child.hpp"
#include "base/files.hpp"
#include "desktop/src/agent/agent.hpp"
#include "testing/tools/process.hpp"

namespace tarnwick::testing {

inline std::string fake_agent_program() {
  return std::string(TARNWICK_BIN_DIR) + "/../tests/tarnwick-fake-agent";
}

inline std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> out;
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

struct FakeAgentHome {
  TempDir dir;
  desktop::agent::Agent agent;

  FakeAgentHome() {
    using namespace std::chrono_literals;
    agent.program = fake_agent_program();
    agent.folder = dir / "tarnwick";
    (void)base::make_dirs(agent.folder);
    agent.environment = {{"TARNWICK_FAKE_AGENT_PLAN", dir / "plan.json"}};
    agent.control = std::make_shared<const base::http::Client>(
        base::http::Options{.timeout = 5s, .no_proxy = true});
    agent.stop_grace = 300ms;
  }
  ~FakeAgentHome() { desktop::agent::agent_stop(agent); }

  // What the fake does, with its folder and log filled in.
  bool plan(nlohmann::json plan) {
    plan["folder"] = agent.folder;
    plan["log"] = dir / "log";
    return base::write_file_atomic(dir / "plan.json", plan.dump()).has_value();
  }
  bool enrol() { return base::write_file_atomic(agent.folder + "/agent.json", "{}").has_value(); }
  // One record per start of the fake: {"argv", "stdin", "pid", "fds"}.
  std::vector<nlohmann::json> starts() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_of(dir / "log")) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  // "METHOD PATH" of every call its control endpoint got.
  std::vector<std::string> calls() const { return lines_of(dir / "log.calls"); }
  // Waits for our child, if any, to have ended by itself.
  bool child_ended() {
    std::lock_guard lock(agent.child_mu);
    return !agent.child || agent.child->wait_ended(std::chrono::seconds(30));
  }
  // The fake's "connect", started by the caller, once its control.json is there.
  std::optional<base::Child> run_elsewhere() {
    auto started =
        base::Child::start({{fake_agent_program(), "connect", "--control"},
                            environment_with({{"TARNWICK_FAKE_AGENT_PLAN", dir / "plan.json"}})});
    if (!started) return std::nullopt;
    const std::string file = agent.folder + "/control.json";
    for (int i = 0; i < 3000 && ::access(file.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::move(*started);
  }
};

}  // namespace tarnwick::testing
