// The public-quorl and chat commands: this computer in public quorls, the
// search of public quorls and their chat offers, asking a model with the answer
// streamed to the page, and the free chat.
//
// Each call blocks on the network and the credential store: run it on the
// runtime's blocking pool with the call's context.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/agent/agent.hpp"
#include "desktop/src/api/chat.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/api/public.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::public_ {

// A browser's form encoding (application/x-www-form-urlencoded), the rule of
// the page's search, not the agent's Go escaping (base::query_escape): letters,
// digits and "*-._" as they are, a space as "+", every other byte ("~" too) as
// "%" and two upper-case hex digits.
std::string form_encode(std::string_view text);
// The search text as sent: Unicode white space trimmed, then the first 80
// code points.
std::string search_text(std::string_view q);

// {"member_of": Membership or null, "activity": Activity or null}.
api::CommandResult public_view(const base::Context& ctx, const session::Session& session,
                               const agent::Agent& agent);
// This computer's membership after the change, or null.
api::CommandResult public_member(const base::Context& ctx, const session::Session& session,
                                 const agent::Agent& agent, std::string_view quorl_id, bool attach);
api::CommandResult public_quorls(const base::Context& ctx, const session::Session& session,
                                 std::string_view q);
api::CommandResult public_chat(const base::Context& ctx, const session::Session& session,
                               std::string_view quorl_id);

// The own quorl's (no guest) or a public quorl's model: "done" or "stopped".
api::CommandResult ask(const base::Context& ctx, const session::Session& session,
                       const std::string& settings_path, const std::string& model,
                       const std::vector<api::Message>& messages,
                       const std::optional<api::Guest>& guest, const api::StopListen& listen,
                       const std::function<void(const std::string&)>& piece,
                       const api::ChatStreamLimits& limits = {});

api::CommandResult chat_status(const base::Context& ctx, const session::Session& session);
// The checks of the conversation come before the sign-in guard.
api::CommandResult chat_ask(const base::Context& ctx, const session::Session& session,
                            const std::vector<api::Message>& messages);

}  // namespace tarnwick::desktop::public_
