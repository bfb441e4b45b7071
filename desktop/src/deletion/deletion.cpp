#include "desktop/src/deletion/deletion.hpp"

#include <algorithm>

#include "desktop/src/api/quorls.hpp"
#include "desktop/src/pairing/settings.hpp"

namespace tarnwick::desktop::deletion {

std::string deletion_view_write(const api::Deletion& deletion) {
  return record::write_text(deletion);
}

api::CommandResult deletion_view(const base::Context& ctx, const session::Session& session) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto deletion = api::deletion_read(ctx, session.service(), *token);
  if (!deletion) return std::unexpected(std::move(deletion.error()));
  return record::write(*deletion);
}

void agent_forget_for_deletion(agent::Agent& agent) {
  // Under the supervise lock, so that no refresh starts the agent again
  // between the stop and the forget.
  (void)agent::agent_forget(agent);
}

namespace {

// Whether this computer's pairing is the deleted account's: its identity names
// a device on the account's list. Another owner may have paired it, and then
// it is theirs to keep; when that cannot be told, the pairing stays as well.
bool paired_with_account(const base::Context& ctx, const session::Session& session,
                         const agent::Agent& agent, std::string_view token) {
  if (!agent::agent_is_enrolled(agent.folder)) return true;  // no pairing to take from anyone
  const auto device = agent::agent_identity_device(agent);
  if (!device) return false;
  const api::Service& service = session.service();
  auto listed = api::api_send_decode<api::DevicesReply>(
      ctx, service, api::ApiRequest{"GET", service.url("/devices")}, token);
  if (!listed) return false;
  return std::ranges::any_of(listed->devices,
                             [&](const api::Device& d) { return d.id == *device; });
}

}  // namespace

api::CommandResult delete_account(const base::Context& ctx, const DeletionParts& parts,
                                  std::string_view confirm) {
  // Byte for byte: no trimming, no case folding.
  if (confirm != "delete") return api::failure("not_confirmed");
  session::Session& session = parts.session;
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  // Asked while the account still answers.
  const bool ours = paired_with_account(ctx, session, parts.agent, *token);
  if (auto deleted = api::account_delete_request(ctx, session.service(), *token); !deleted) {
    return std::unexpected(std::move(deleted.error()));
  }
  // The account is gone at the service; a sign-in that stays stored must not
  // be reported as gone, so nothing after this step runs when it fails.
  if (auto removed = session.store().remove(); !removed) {
    return std::unexpected(session::credential_store_failure(removed.error()));
  }
  session.set_account(std::nullopt);
  const session::SessionView view = session::session_read(session, false);
  if (!ours) return record::write(view);
  if (parts.forget) parts.forget(parts.agent);
  // The joined quorl goes under the settings lock; a file that cannot be
  // written does not undo the deletion.
  (void)pairing::settings_change(parts.settings_path, [](pairing::Settings& s) {
    s.quorl.reset();
    return true;
  });
  return record::write(view);
}

}  // namespace tarnwick::desktop::deletion
