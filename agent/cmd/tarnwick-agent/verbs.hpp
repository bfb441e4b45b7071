// What the verbs of the command line share: their exit values, the flag
// parse, the identity's place, and the connect verb (connect.cpp).
#pragma once

#include <array>
#include <csignal>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "agent/cmd/tarnwick-agent/flags.hpp"

namespace tarnwick::agentcmd {

// The signals that stop the running verbs in order: an interrupt, a
// termination request, a hang-up (the terminal closed, a logout) and a quit
// request (Ctrl-\).
inline constexpr std::array<int, 4> kStopSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// A verb's exit status, or the message of the one way verbs fail.
using Exit = std::expected<int, std::string>;
inline std::unexpected<std::string> failure(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// The exit status for flags that do not parse, or none to go on.
std::optional<int> parse(FlagSet& flags, const std::vector<std::string>& args);

// The identity file: the flag's value, else the user's configuration folder.
std::expected<std::string, std::string> identity_path(const std::string& flag);

// Runs one signed job, boxed unless told otherwise (run.cpp).
Exit RunJob(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// tenant-shell and tenant-box (tenant.cpp).
Exit Tenant(const std::string& verb, const std::vector<std::string>& args);

// Keeps the device on the service's channel until interrupted or refused.
Exit Connect(const std::vector<std::string>& args, std::ostream& err);

}  // namespace tarnwick::agentcmd
