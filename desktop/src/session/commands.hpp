// The account commands of the page: session view, sign-in, sign-up, password
// reset and sign-out. They read the token store themselves (a missing token
// is a state here, not a failure) and answer with the session view, except
// request_reset, which answers null.
//
// Each call blocks on the network and the credential store: run it on the
// runtime's blocking pool with the call's context.
#pragma once

#include <string_view>

#include "base/context.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::session {

api::CommandResult session_view(const base::Context& ctx, Session& session);

// `label` is this computer's default device name, worked out afresh by the
// caller for every sign-in.
api::CommandResult sign_in(const base::Context& ctx, Session& session, std::string_view email,
                           std::string_view password, std::string_view label);

api::CommandResult sign_up(const base::Context& ctx, Session& session, std::string_view email,
                           std::string_view password, std::string_view display_name);

api::CommandResult request_reset(const base::Context& ctx, Session& session,
                                 std::string_view email);

api::CommandResult sign_out(const base::Context& ctx, Session& session);

// The whole sign-out, also a step of uninstall: the service is told when a
// token is stored (its answer does not matter), then the token is deleted
// and the cached account cleared.
std::expected<SessionView, api::Failure> session_delete_request(const base::Context& ctx,
                                                                Session& session);

}  // namespace tarnwick::desktop::session
