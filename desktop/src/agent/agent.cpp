#include "desktop/src/agent/agent.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/text.hpp"

namespace tarnwick::desktop::agent {

namespace {

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Stops our child; the caller holds the supervise lock.
void stop_held(Agent& agent) {
  std::optional<platform::Child> child;
  {
    std::lock_guard lock(agent.child_mu);
    child.swap(agent.child);
  }
  if (!child) return;
  child->signal(SIGTERM);
  child->wait_ended(agent.stop_grace);
  // The ended agent is not reaped yet, so its group id cannot have been reused.
  child->signal_group(SIGKILL);
  child->reap();
  (void)base::remove_file(base::join_path(agent.folder, "control.json"));
}

// "agent.log", emptied, only for us; -1 when it cannot be made.
int open_log(const std::string& folder) {
  (void)base::make_dirs(folder);
  const std::string path = base::join_path(folder, "agent.log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

// The foreign agent's note while it still answers; it is paused again when
// it was resumed meanwhile.
std::optional<std::string> orphan_note(Agent& agent) {
  {
    std::lock_guard lock(agent.orphan_mu);
    if (!agent.orphan) return std::nullopt;
  }
  auto status = agent_control_request(agent, "GET", "/v1/status");
  if (status && !status->paused) status = agent_control_request(agent, "POST", "/v1/pause");
  std::lock_guard lock(agent.orphan_mu);
  if (!status) agent.orphan.reset();
  return agent.orphan;
}

}  // namespace

Agent::~Agent() { agent_stop(*this); }

bool agent_program_found(const Agent& agent) { return is_file(agent.program); }

bool agent_is_enrolled(const std::string& folder) {
  return is_file(base::join_path(folder, "agent.json"));
}

AgentCommand agent_command(const Agent& agent, std::vector<std::string> args) {
  AgentCommand out;
  out.argv.push_back(agent.program);
  for (auto& a : args) out.argv.push_back(std::move(a));
  out.env = agent.environment;
  return out;
}

AgentView agent_ensure_running(Agent& agent) {
  AgentView view;
  view.found = agent_program_found(agent);
  view.enrolled = agent_is_enrolled(agent.folder);
  if (!view.found) {
    view.trouble = kTroubleMissing;
    return view;
  }
  if (!view.enrolled) {
    view.trouble = orphan_note(agent);
    view.orphan = view.trouble.has_value();
    return view;
  }
  if (auto status = agent_control_request(agent, "GET", "/v1/status")) {
    view.status = std::move(status);
    return view;
  }
  // Someone else is starting or stopping the agent: leave it to them.
  std::unique_lock supervise(agent.supervise_mu, std::try_to_lock);
  if (!supervise.owns_lock()) return view;
  if (agent.leaving && agent.leaving()) return view;
  {
    std::lock_guard lock(agent.child_mu);
    if (agent.child) {
      // An agent starting up, or one whose endpoint cannot be reached, runs on.
      if (!agent.child->wait_ended(std::chrono::milliseconds(0))) return view;
      agent.child->reap();
      agent.child.reset();
    }
  }
  std::lock_guard starts(agent.starts_mu);
  const auto now = agent.now();
  std::erase_if(agent.starts, [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - t) >= kRestartWindow;
  });
  if (agent.starts.size() >= kRestartLimit) {
    view.trouble = fmt::format(
        "The agent stopped {} times in ten minutes and was not started again. Its log is "
        "agent.log in {}.",
        kRestartLimit, agent.folder);
    return view;
  }
  const int log = open_log(agent.folder);
  const AgentCommand command = agent_command(agent, {"connect", "--control"});
  auto child = platform::Child::spawn(command.argv, command.env, {.quiet = true, .err_fd = log});
  if (log >= 0) ::close(log);
  if (!child) {
    view.trouble = "The agent could not be started: " + child.error().message();
    return view;
  }
  agent.starts.push_back(now);
  std::lock_guard lock(agent.child_mu);
  agent.child = std::move(*child);
  return view;
}

void agent_stop(Agent& agent) {
  std::lock_guard supervise(agent.supervise_mu);
  stop_held(agent);
}

std::string enroll_failure_text(std::string_view err, const std::string& code) {
  const std::string text = base::decode_lossy(err);
  std::string chosen;
  bool found = false;
  std::size_t end = text.size();
  while (!found) {
    const std::size_t start = end == 0 ? std::string::npos : text.rfind('\n', end - 1);
    const std::size_t from = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!base::trim_space(line).empty()) {
      chosen = std::move(line);
      found = true;
    }
    if (from == 0) break;
    end = from - 1;
  }
  if (!found) return "the agent refused";
  // An empty code would match everywhere and never end.
  if (code.empty()) return chosen;
  for (std::size_t p = 0; (p = chosen.find(code, p)) != std::string::npos; p += 6) {
    chosen.replace(p, code.size(), "[code]");
  }
  return chosen;
}

std::optional<std::string> agent_enroll(Agent& agent, const std::string& server,
                                        const std::string& code, const std::string& name) {
  const AgentCommand command =
      agent_command(agent, {"enroll", "--server", server, "--code", "-", "--name", name});
  auto ran = platform::run_with_input(command.argv, command.env, code + "\n");
  if (!ran) return "the agent could not be started: " + ran.error().message();
  if (ran->status == 0) return std::nullopt;
  return enroll_failure_text(ran->err, code);
}

std::optional<std::string> agent_forget(Agent& agent) {
  std::lock_guard supervise(agent.supervise_mu);
  stop_held(agent);
  const AgentCommand command = agent_command(agent, {"forget"});
  auto ran = platform::run_with_input(command.argv, command.env, {});
  if (!ran) return ran.error().message();
  if (ran->status != 0) return std::string(base::trim_space(base::decode_lossy(ran->err)));
  // An agent started by hand keeps its identity in memory and would go on
  // working for the account.
  if (auto status = agent_control_request(agent, "POST", "/v1/pause")) {
    std::lock_guard lock(agent.orphan_mu);
    agent.orphan = kTroubleOrphan;
  }
  return std::nullopt;
}

}  // namespace tarnwick::desktop::agent
