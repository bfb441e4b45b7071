#include "agent/cmd/tarnwick-agent/sessions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <future>

#include "agent/access/access.hpp"
#include "agent/cmd/tarnwick-agent/access_port.hpp"
#include "agent/cmd/tarnwick-agent/cli.hpp"
#include "agent/place/place.hpp"

namespace tarnwick::agentcmd {

std::expected<Sessions, std::string> StartSessions(
    const enroll::Identity& identity, std::function<std::string()> key,
    std::shared_ptr<cardlock::Guard> guard, bool open,
    std::function<std::vector<std::string>()> tiers) {
  auto runner = std::make_shared<access::Runner>();
  runner->Server = identity.Server;
  runner->DeviceID = identity.DeviceID;
  runner->Token = identity.Token;
  runner->Key = std::move(key);
  runner->SSH = access::SSHFromEnv();
  runner->Logf = [](std::string_view line) { Logf(line); };
  if (open) {
    if (auto allowed = runner->AllowOpenSessions(); !allowed) {
      return std::unexpected("--insecure-open-sessions: " + allowed.error().message());
    }
    Logf(
        "WARNING: interactive sessions run WITHOUT ISOLATION (--insecure-open-sessions). This is "
        "for trying things out against a server on this machine and for nothing else.");
  }
  runner->StateDir = place::Home();
  runner->Recover();
  if (runner->SSH.Ready()) {
    if (auto pruned = access::PruneKeys(runner->SSH.keysFile(), access::Clock::now()); !pruned) {
      Logf("could not tidy the tenant account's authorized_keys: " + pruned.error().message());
    }
  }
  // Found on first use, beside the link, once the box's tiers are known.
  std::shared_future<std::vector<std::string>> kinds =
      std::async(std::launch::deferred, [runner, tiers = std::move(tiers)] {
        auto given = runner->Kinds(tiers());
        if (given.empty()) {
          Logf("interactive access is off on this machine");
        } else {
          Logf(fmt::format("interactive access on this machine: [{}]", fmt::join(given, " ")));
        }
        return given;
      }).share();
  Sessions s;
  s.kinds = [kinds] { return kinds.get(); };
  s.port = std::make_shared<AccessPort>(runner, std::move(guard), kinds);
  return s;
}

}  // namespace tarnwick::agentcmd
