// The agent's command line: one verb per job.
#pragma once

#include <ctime>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "tarnwick_version.hpp"

namespace tarnwick::agentcmd {

inline constexpr const char* Version = kAgentVersion;

// The usage text (eight lines, no final line break).
std::string Usage();

// Runs the agent with the arguments after the program name; returns the exit
// status. `in` is the standard input (for "enroll --code -").
int Main(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
         std::ostream& err);

// One line of the agent's log: "tarnwick-agent: 2026/12/15 19:22:35 message\n".
std::string LogLine(std::string_view message, const std::tm& local);
// Writes a log line stamped with the local time to standard error.
void Logf(std::string_view message);

}  // namespace tarnwick::agentcmd
