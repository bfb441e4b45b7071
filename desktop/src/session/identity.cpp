#include "desktop/src/session/identity.hpp"

namespace tarnwick::desktop::session {

namespace {

api::CommandResult identity_answer(std::expected<api::Identity, api::Failure> identity) {
  if (!identity) return std::unexpected(std::move(identity.error()));
  return record::write(*identity);
}

}  // namespace

std::string identity_view_write(const api::Identity& identity) {
  return record::write_text(identity);
}

bool check_id_acceptable(std::string_view check_id) {
  if (check_id.empty()) return false;
  for (char c : check_id) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

api::CommandResult identity_view(const base::Context& ctx, const Session& session) {
  auto token = session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  return identity_answer(api::identity_read(ctx, session.service(), *token));
}

api::CommandResult identity_cancel(const base::Context& ctx, const Session& session,
                                   std::string_view check_id) {
  if (!check_id_acceptable(check_id)) return api::failure("invalid");
  auto token = session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  if (auto cancelled = api::identity_cancel_request(ctx, session.service(), *token, check_id);
      !cancelled) {
    return std::unexpected(std::move(cancelled.error()));
  }
  return identity_answer(api::identity_read(ctx, session.service(), *token));
}

}  // namespace tarnwick::desktop::session
