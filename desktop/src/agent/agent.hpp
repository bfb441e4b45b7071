// The supervisor of the agent program: where it is, where its folder is, the
// process the application started and the instants of its recent starts; how
// the agent is kept running within a restart limit, stopped, enrolled and
// made to forget its identity.
//
// Everything here blocks (child processes, the control endpoint), so callers
// run it on the runtime's blocking pool.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/http.hpp"
#include "desktop/src/agent/control.hpp"
#include "desktop/src/platform/process.hpp"

namespace tarnwick::desktop::agent {

using Clock = std::chrono::steady_clock;

inline constexpr int kRestartLimit = 3;
inline constexpr std::chrono::seconds kRestartWindow{600};

// The managed state "agent".
struct Agent {
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  // Disposal stops the agent this application started.
  ~Agent();

  std::string program;             // the agent program's path
  std::string folder;              // holds agent.json, control.json and agent.log
  platform::EnvPairs environment;  // added to the inherited environment at each start
  std::shared_ptr<const base::http::Client> control;  // the control endpoint's client

  std::mutex child_mu;
  std::optional<platform::Child> child;  // the agent this application started

  std::mutex starts_mu;
  std::vector<Clock::time_point> starts;

  // Held by whoever may start the agent and across a stop and the forgetting
  // that follows, so that nothing starts the agent in between.
  std::mutex supervise_mu;
  // True while the application is leaving (uninstall, update): nothing starts
  // the agent then. Empty: never.
  std::function<bool()> leaving;
  // The clock of the restart limit; tests step it.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  // How long a stopped agent has to end by itself before its group is killed.
  std::chrono::milliseconds stop_grace{5000};

  // Set by agent_forget when an agent this application did not start still
  // answered afterwards and was paused; shown until it stops answering.
  std::mutex orphan_mu;
  std::optional<std::string> orphan;
};

// What the agent's supervision found.
struct AgentView {
  bool found = false;
  bool enrolled = false;
  std::optional<Status> status;
  std::optional<std::string> trouble;
  // The trouble is the note about a foreign agent, not a failure to run ours.
  bool orphan = false;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("AgentView", r::required("found", &AgentView::found),
                    r::required("enrolled", &AgentView::enrolled),
                    r::optional("status", &AgentView::status),
                    r::optional("trouble", &AgentView::trouble));
  }
};

inline constexpr const char* kTroubleMissing =
    "The agent program is missing from this installation.";
inline constexpr const char* kTroubleOrphan =
    "An agent that Tarnwick did not start still runs on this computer for the account. It has "
    "been paused; stop it to end its work.";

// The program path names an existing file (a folder does not count).
bool agent_program_found(const Agent& agent);

// "agent.json" in the folder names an existing file.
bool agent_is_enrolled(const std::string& folder);

// Makes sure an enrolled agent runs: asks it, and when it does not answer and
// no child of ours is still running, starts it within the restart limit.
AgentView agent_ensure_running(Agent& agent);

// Stops the agent this application started, if any: SIGTERM, up to
// `stop_grace` for it to end, then SIGKILL to its whole process group (so its
// model runtimes never outlive it), reaped; then control.json is deleted. An
// agent the application did not start is left alone.
void agent_stop(Agent& agent);

// The agent program with its arguments and its environment's additions.
struct AgentCommand {
  std::vector<std::string> argv;
  platform::EnvPairs env;
};
AgentCommand agent_command(const Agent& agent, std::vector<std::string> args);

// Runs "enroll" with the code on standard input (never in the command line);
// none on success, else the failure text with the code shown as "[code]".
std::optional<std::string> agent_enroll(Agent& agent, const std::string& server,
                                        const std::string& code, const std::string& name);

// Stops our agent and runs "forget", holding off every start meanwhile; none
// on success, else the failure text. An agent that we did not start and that
// still answers afterwards is paused and noted.
std::optional<std::string> agent_forget(Agent& agent);

// The failure text of a refused enrolment: the last non-blank line of the
// agent's standard error, every occurrence of `code` shown as "[code]".
std::string enroll_failure_text(std::string_view err, const std::string& code);

}  // namespace tarnwick::desktop::agent
