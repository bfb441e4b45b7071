// For tests: the bridge host started as a program, and calls to it as the
// page's bridge makes them, with the token its bridge script carries.
#pragma once

#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/tools/child.hpp"

namespace tarnwick::desktop::lib::test {

class BridgeHost {
 public:
  BridgeHost(const std::vector<std::string>& argv, const testing::EnvChanges& changes)
      : proc_(argv, changes) {
    // Its first line names its address; a host that ends early closes the pipe.
    const auto port = proc_.line("listening on http://127.0.0.1:", std::chrono::seconds(60));
    if (!port) return;
    port_ = std::stoi(*port);
    origin_ = "http://127.0.0.1:" + std::to_string(port_);

    // The page's token is in the bridge script the host serves.
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client_->set_read_timeout(60, 0);
    auto script = client_->Get("/__tarnwick/bridge.js");
    if (!script || script->status != 200) return;
    const std::string slot = "const token = '";
    const auto at = script->body.find(slot);
    if (at == std::string::npos) return;
    const auto end = script->body.find('\'', at + slot.size());
    token_ = script->body.substr(at + slot.size(), end - at - slot.size());
  }
  explicit BridgeHost(const testing::EnvChanges& changes)
      : BridgeHost({std::string(TARNWICK_BIN_DIR) + "/tarnwick-bridge-host", "--port", "0"},
                   changes) {}
  ~BridgeHost() {
    // The whole group, so whatever it started ends with it.
    if (proc_.running()) ::kill(-proc_.pid(), SIGTERM);
    proc_.ended();
  }
  BridgeHost(const BridgeHost&) = delete;
  BridgeHost& operator=(const BridgeHost&) = delete;

  bool ok() const { return !token_.empty(); }

  // The text of one call's answer line, the reply's JSON; nullopt with
  // `answered` false when the host did not answer the call at all.
  std::optional<std::string> answer(const std::string& cmd, const std::string& args,
                                    bool* answered = nullptr) {
    const std::string body = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump();
    auto res =
        client_->Post("/__tarnwick/invoke", {{"Origin", origin_}, {"X-Tarnwick-Token", token_}},
                      body, "application/json");
    if (answered) *answered = res && res->status == 200;
    if (!res || res->status != 200) return std::nullopt;
    // Lines of JSON: channel messages, then the answer.
    std::istringstream lines(res->body);
    for (std::string line; std::getline(lines, line);) {
      const auto parsed = nlohmann::json::parse(line, nullptr, false);
      if (parsed.is_object() && parsed.contains("answer")) {
        return parsed["answer"].get<std::string>();
      }
    }
    return std::nullopt;
  }

  // Every line of one call as it came, on a connection of its own: channel
  // messages {"c", "i", "m"}, then the answer {"answer"}.
  std::vector<nlohmann::json> lines(const std::string& cmd, const std::string& args) {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const std::string body = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump();
    auto res =
        client.Post("/__tarnwick/invoke", {{"Origin", origin_}, {"X-Tarnwick-Token", token_}}, body,
                    "application/json");
    std::vector<nlohmann::json> out;
    if (!res || res->status != 200) return out;
    std::istringstream in(res->body);
    for (std::string line; std::getline(in, line);)
      out.push_back(nlohmann::json::parse(line, nullptr, false));
    return out;
  }

 private:
  testing::Proc proc_;
  int port_ = 0;
  std::string origin_;
  std::string token_;
  std::unique_ptr<httplib::Client> client_;
};

}  // namespace tarnwick::desktop::lib::test
