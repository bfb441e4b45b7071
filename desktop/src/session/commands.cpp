#include "desktop/src/session/commands.hpp"

#include "base/text.hpp"

namespace tarnwick::desktop::session {

namespace {

constexpr std::size_t kMinPassword = 10;
constexpr std::size_t kMaxEmailBytes = 254;

api::Json view_json(const SessionView& view) { return record::write(view); }

api::CommandResult answer(const Session& session, bool offline) {
  return view_json(session_read(session, offline));
}

bool email_acceptable(std::string_view trimmed) {
  return trimmed.find('@') != std::string_view::npos && trimmed.size() <= kMaxEmailBytes;
}

// Unicode characters, an invalid byte sequence counting as one.
std::size_t characters(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += base::decode_rune(text, pos).size;
  return n;
}

// Keeps the session the service opened: the token first, then the account.
api::CommandResult keep_session(Session& session,
                                std::expected<api::SessionReply, api::Failure> opened) {
  if (!opened) return std::unexpected(std::move(opened.error()));
  if (auto stored = session.store().write(opened->session_token); !stored) {
    return std::unexpected(credential_store_failure(stored.error()));
  }
  session.set_account(std::move(opened->account));
  return answer(session, false);
}

}  // namespace

api::CommandResult session_view(const base::Context& ctx, Session& session) {
  auto token = session.store().read();
  if (!token) return std::unexpected(credential_store_failure(token.error()));
  if (!*token) {
    session.set_account(std::nullopt);
    return answer(session, false);
  }

  auto account = api::me_read(ctx, session.service(), **token);
  if (account) {
    session.set_account(std::move(*account));
    return answer(session, false);
  }
  const api::Failure& failed = account.error();
  if (failed.status == 401) {
    if (auto removed = session.store().remove(); !removed) {
      return std::unexpected(credential_store_failure(removed.error()));
    }
    session.set_account(std::nullopt);
    return answer(session, false);
  }
  if (failed.code == "network") {
    SessionView view = session_read(session, true);
    // Out of reach with nothing cached (after a restart): still signed in.
    view.signed_in = true;
    return view_json(view);
  }
  return std::unexpected(failed);
}

api::CommandResult sign_in(const base::Context& ctx, Session& session, std::string_view email,
                           std::string_view password, std::string_view label) {
  return keep_session(session, api::session_create(ctx, session.service(), base::trim_space(email),
                                                   password, label));
}

api::CommandResult sign_up(const base::Context& ctx, Session& session, std::string_view email,
                           std::string_view password, std::string_view display_name) {
  const std::string_view trimmed = base::trim_space(email);
  if (!email_acceptable(trimmed)) return api::failure("bad_email");
  if (characters(password) < kMinPassword) return api::failure("short_password");
  return keep_session(session, api::account_create(ctx, session.service(), trimmed, password,
                                                   base::trim_space(display_name)));
}

api::CommandResult request_reset(const base::Context& ctx, Session& session,
                                 std::string_view email) {
  const std::string_view trimmed = base::trim_space(email);
  if (!email_acceptable(trimmed)) return api::failure("bad_email");
  auto sent = api::password_reset_request(ctx, session.service(), trimmed);
  if (!sent) return std::unexpected(std::move(sent.error()));
  return api::Json();
}

std::expected<SessionView, api::Failure> session_delete_request(const base::Context& ctx,
                                                                Session& session) {
  auto token = session.store().read();
  if (!token) return std::unexpected(credential_store_failure(token.error()));
  if (*token) {
    // Signing out goes on whatever the service says, or if it says nothing.
    (void)api::session_delete(ctx, session.service(), **token);
  }
  if (auto removed = session.store().remove(); !removed) {
    return std::unexpected(credential_store_failure(removed.error()));
  }
  session.set_account(std::nullopt);
  return session_read(session, false);
}

api::CommandResult sign_out(const base::Context& ctx, Session& session) {
  auto view = session_delete_request(ctx, session);
  if (!view) return std::unexpected(std::move(view.error()));
  return view_json(*view);
}

}  // namespace tarnwick::desktop::session
