// Closing the account: what a deletion would give up, and the deletion, after
// which nothing of the account is left on this computer: the stored sign-in,
// the cached account, this computer's enrolment with the agent and the
// joined quorl in the settings file.
//
// Each call blocks on the network, the credential store, the agent program
// and the settings file: run it on the runtime's blocking pool.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/deletion.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::deletion {

// Compact JSON: {"can_delete", "reasons", "detail", "forfeits": {"purchased",
// "promotional"}}.
std::string deletion_view_write(const api::Deletion& deletion);

api::CommandResult deletion_view(const base::Context& ctx, const session::Session& session);

// The agent's part of a deletion: stops the agent this application started
// and has the agent program forget this computer's identity (agent.json).
// The outcome does not matter to the deletion, so nothing is reported.
void agent_forget_for_deletion(agent::Agent& agent);

struct DeletionParts {
  session::Session& session;
  agent::Agent& agent;
  std::string settings_path;
  // The agent's part; agent_forget_for_deletion unless a caller swaps it.
  std::function<void(agent::Agent&)> forget = agent_forget_for_deletion;
};

// `confirm` must be exactly "delete" before the credential store is read or
// anything is sent. Once the service deleted the account, a token that cannot
// be deleted ends the command with "credential_store" and everything after it
// (the cache, the agent, the settings file) stays as it was. The agent and
// the settings file are best effort: the answer is the signed-out view. They
// are touched only when this computer's identity is a device of the account
// (asked before the deletion); another account's pairing of it stays.
api::CommandResult delete_account(const base::Context& ctx, const DeletionParts& parts,
                                  std::string_view confirm);

}  // namespace tarnwick::desktop::deletion
