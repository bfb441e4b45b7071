// Pairing this computer, joining a quorl and unpairing: a one-time code from
// the service, enrolment through the agent, a wait for the agent's status,
// then "My quorl", the account's one quorl or a choice for the owner.
//
// Each call blocks on the service, the agent and its processes: run it on the
// runtime's blocking pool with the call's context.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/quorls.hpp"
#include "desktop/src/pairing/refresh.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::pairing {

inline constexpr std::string_view kFirstQuorl = "My quorl";

// The answer of POST /enrollment_codes.
struct Code {
  std::string code;
  static constexpr auto fields() {
    return record::table("Code", record::required("code", &Code::code));
  }
};
struct CodesReply {
  std::vector<Code> codes;
  static constexpr auto fields() {
    return record::table("Reply", record::required("codes", &CodesReply::codes));
  }
};

base::Result<CodesReply> pair_reply_decode(std::string_view text);

// 1 to 40 bytes of ASCII letters, digits, ".", "-" and "_", starting with a
// letter or a digit.
bool device_name_check(std::string_view name);

// The first code the service made for {"names": [name]}.
std::expected<std::string, api::Failure> enrollment_code_request(const base::Context& ctx,
                                                                 const api::Service& service,
                                                                 std::string_view token,
                                                                 std::string_view name);

// How long pairing waits for a freshly enrolled agent, and how often it asks.
struct WaitTiming {
  std::chrono::milliseconds limit{20000};
  std::chrono::milliseconds every{300};
};

// The agent's status once it answers; none at the first trouble or when the
// limit has passed.
std::optional<agent::Status> agent_wait_for_status(const base::Context& ctx, agent::Agent& agent,
                                                   const WaitTiming& timing = {});

// Puts the device into the quorl at the service, then (only then) stores the
// quorl as the joined one.
std::expected<void, api::Failure> pairing_join(const base::Context& ctx,
                                               const api::Service& service, std::string_view token,
                                               const std::string& settings_path,
                                               std::string_view device_id, const api::Quorl& quorl);

api::CommandResult pair(const base::Context& ctx, session::Session& session, agent::Agent& agent,
                        const std::string& settings_path, std::string_view name,
                        const WaitTiming& timing = {});

api::CommandResult join_quorl(const base::Context& ctx, session::Session& session,
                              agent::Agent& agent, const std::string& settings_path,
                              const api::Quorl& quorl);

// Needs no sign-in and tells the service nothing.
api::CommandResult unpair(agent::Agent& agent, shell::TrayLine& line,
                          const std::string& settings_path, rules::RuleInputs& inputs);

}  // namespace tarnwick::desktop::pairing
