// The identity check commands: where the owner stands, and withdrawing a
// request that still waits. Both answer the identity record as the service
// described it, with defaults filled in; nothing is kept on this computer.
//
// Each call blocks on the network and the credential store: run it on the
// runtime's blocking pool with the call's context.
#pragma once

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/api/identity.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::session {

// Compact JSON: {"required", "method", "verified", "check"}, the check null or
// {"id", "status", "method", "reason", "submitted_at"}.
std::string identity_view_write(const api::Identity& identity);

// Not empty, and only ASCII letters, digits and "-" (no length limit).
bool check_id_acceptable(std::string_view check_id);

api::CommandResult identity_view(const base::Context& ctx, const Session& session);

// The id is checked before the credential store is read ("invalid"); the
// record is read again only after the withdrawal went through.
api::CommandResult identity_cancel(const base::Context& ctx, const Session& session,
                                   std::string_view check_id);

}  // namespace tarnwick::desktop::session
