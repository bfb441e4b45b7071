// The tenant verbs: run by sshd for a session key (tenant-shell) and, through
// sudo, by that shell (tenant-box). They end with the session's exit status.
#include "agent/access/access.hpp"
#include "agent/cmd/tarnwick-agent/verbs.hpp"

namespace tarnwick::agentcmd {

Exit Tenant(const std::string& verb, const std::vector<std::string>& args) {
  if (args.size() != 2 || args[0] != "--session") {
    return failure(
        "this command is run by the machine's SSH server for a session; it is not for typing");
  }
  auto ran = verb == "tenant-box" ? access::TenantBox(args[1]) : access::TenantShell(args[1]);
  if (!ran) return failure(ran.error().message());
  return *ran;
}

}  // namespace tarnwick::agentcmd
