// The client of the agent's loopback control endpoint: "control.json" read
// afresh before every call, one request to exactly 127.0.0.1 with the
// endpoint's bearer token, and the agent's status. Every failure is no status.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "desktop/src/record/record.hpp"

namespace tarnwick::desktop::agent {

struct Agent;

// Records of the agent come as objects only.
inline constexpr record::Wording kObjectOnly{.arrays = false};

// The desktop's reading of "control.json"; the agent's "pid" is skipped.
struct ControlFile {
  std::string address;
  std::string token;

  static constexpr auto fields() {
    return record::table("ControlFile", record::required("address", &ControlFile::address),
                         record::required("token", &ControlFile::token))
        .worded(kObjectOnly);
  }
};

// The desktop's reading of "agent.json": only whose identity it is.
struct IdentityFile {
  std::string device_id;

  static constexpr auto fields() {
    return record::table("IdentityFile", record::required("device_id", &IdentityFile::device_id))
        .worded(kObjectOnly);
  }
};

// The agent's status, the answer of every control call.
struct Status {
  std::string version;
  std::string device_id;
  std::string name;
  std::string server;
  bool connected = false;
  bool paused = false;
  bool can_run_jobs = false;
  nlohmann::json models;  // passed on unread; null when absent

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Status", r::required("version", &Status::version),
                    r::required("device_id", &Status::device_id),
                    r::required("name", &Status::name), r::required("server", &Status::server),
                    r::required("connected", &Status::connected),
                    r::required("paused", &Status::paused),
                    r::required("can_run_jobs", &Status::can_run_jobs),
                    r::defaulted("models", &Status::models))
        .worded(kObjectOnly);
  }
};

// The port of an address that is exactly "127.0.0.1:" and 1 to 5 digits
// making 1..65535; none for anything else.
std::optional<unsigned> control_port(std::string_view address);

// GET or POST `path` on the agent's endpoint. None when the file is missing
// or damaged, the address is not the loopback one (then nothing is sent),
// nothing answers within the client's limit, the status is not 2xx, or the
// body is not a status.
std::optional<Status> agent_control_request(const Agent& agent, std::string_view method,
                                            std::string_view path,
                                            const base::Context& ctx = base::Context::background());

// This computer's device id from the running agent's status; none without an
// answer.
std::optional<std::string> agent_device_id(const Agent& agent,
                                           const base::Context& ctx = base::Context::background());

// This computer's device id from the agent; none without "agent.json" (then
// nothing is asked) or without an answer.
std::optional<std::string> agent_status_query(const Agent& agent);

// The device id of this computer's identity: the running agent's, else the
// one its identity file names (for an agent that does not run now); none when
// the computer is not enrolled or neither says.
std::optional<std::string> agent_identity_device(const Agent& agent);

}  // namespace tarnwick::desktop::agent
