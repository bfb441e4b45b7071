#include "desktop/src/agent/control.hpp"
#include "desktop/src/fleet/detail/shared.hpp"
#include "desktop/src/fleet/fleet.hpp"
#include "desktop/src/pairing/settings.hpp"

namespace tarnwick::desktop::fleet {

namespace {

using api::Failure;

std::expected<void, Failure> dropped_reply(const base::Context& ctx, const api::Service& service,
                                           const api::ApiRequest& request, std::string_view token) {
  auto done = api::api_send_decode<nlohmann::json>(ctx, service, request, token);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::string quorl_path(std::string_view quorl_id) { return "/quorls/" + std::string(quorl_id); }

const api::QuorlDetail* find_quorl(const std::vector<api::QuorlDetail>& quorls,
                                   std::string_view id) {
  for (const auto& q : quorls) {
    if (q.id == id) return &q;
  }
  return nullptr;
}

std::expected<void, Failure> settings_changed(const base::Status& written) {
  if (!written) return api::failure("settings");
  return {};
}

}  // namespace

std::expected<std::vector<api::QuorlDetail>, Failure> quorls_load(const base::Context& ctx,
                                                                  const api::Service& service,
                                                                  std::string_view token) {
  auto listed = api::list_quorls(ctx, service, token);
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<api::QuorlDetail> out;
  for (const auto& quorl : *listed) {
    if (!api::id_check(quorl.id)) return api::failure("bad_answer");
    auto detail = api::api_send_decode<api::QuorlDetailReply>(
        ctx, service, api::ApiRequest{"GET", service.url(quorl_path(quorl.id))}, token);
    if (detail) {
      out.push_back(std::move(detail->quorl));
      continue;
    }
    // Gone since the list was read.
    if (detail.error().status == 404) continue;
    return std::unexpected(std::move(detail.error()));
  }
  return out;
}

std::string quorl_view_write(const QuorlsView& view) { return record::write_text(view); }

api::CommandResult quorls_view(const base::Context& ctx, const session::Session& session,
                               const agent::Agent& agent) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  return detail::fresh_view<QuorlsView>(ctx, session, agent, *token, quorls_load);
}

api::CommandResult quorl_create(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, std::string_view name) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto label = label_check(name);
  if (!label) return std::unexpected(std::move(label.error()));
  auto made = api::create_quorl(ctx, session.service(), *token, *label);
  if (!made) return std::unexpected(std::move(made.error()));
  return detail::fresh_view<QuorlsView>(ctx, session, agent, *token, quorls_load);
}

api::CommandResult quorl_rename(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, const std::string& settings_path,
                                std::string_view quorl_id, std::string_view name) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto label = label_check(name);
  if (!label) return std::unexpected(std::move(label.error()));
  if (!api::id_check(quorl_id)) return api::failure("bad_answer");
  api::Json body = api::Json::object();
  body["name"] = *label;
  const api::Service& service = session.service();
  auto renamed = dropped_reply(
      ctx, service, api::ApiRequest{"PATCH", service.url(quorl_path(quorl_id)), std::move(body)},
      *token);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  auto this_device = agent::agent_status_query(agent);
  auto quorls = quorls_load(ctx, service, *token);
  if (!quorls) return std::unexpected(std::move(quorls.error()));
  // The name the service now reports, not the typed one.
  if (const auto* quorl = find_quorl(*quorls, quorl_id)) {
    auto kept = pairing::settings_rename_quorl(settings_path, quorl_id, quorl->name);
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
  return detail::view_answer<QuorlsView>(std::move(quorls), std::move(this_device));
}

api::CommandResult quorl_delete(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, const std::string& settings_path,
                                std::string_view quorl_id) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  if (!api::id_check(quorl_id)) return api::failure("bad_answer");
  const api::Service& service = session.service();
  auto deleted = dropped_reply(
      ctx, service, api::ApiRequest{"DELETE", service.url(quorl_path(quorl_id))}, *token);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  auto kept =
      settings_changed(pairing::settings_change(settings_path, [&](pairing::Settings& settings) {
        if (!settings.quorl || settings.quorl->id != quorl_id) return false;
        settings.quorl.reset();
        return true;
      }));
  if (!kept) return std::unexpected(std::move(kept.error()));
  return detail::fresh_view<QuorlsView>(ctx, session, agent, *token, quorls_load);
}

api::CommandResult quorl_member(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent, const std::string& settings_path,
                                std::string_view quorl_id, std::string_view device_id, bool add) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  // Asked once: whether the device is this computer, and the view's mark.
  auto this_device = agent::agent_status_query(agent);
  const bool this_computer = this_device && *this_device == device_id;
  const api::Service& service = session.service();
  if (add) {
    auto put = api::put_quorl_device(ctx, service, *token, quorl_id, device_id);
    if (!put) return std::unexpected(std::move(put.error()));
  } else {
    if (!api::id_check(quorl_id) || !api::id_check(device_id)) return api::failure("bad_answer");
    const std::string path = quorl_path(quorl_id) + "/devices/" + std::string(device_id);
    auto out = dropped_reply(ctx, service, api::ApiRequest{"DELETE", service.url(path)}, *token);
    if (!out) return std::unexpected(std::move(out.error()));
  }
  auto quorls = quorls_load(ctx, service, *token);
  if (!quorls) return std::unexpected(std::move(quorls.error()));
  if (this_computer) {
    const auto* found = find_quorl(*quorls, quorl_id);
    auto kept =
        settings_changed(pairing::settings_change(settings_path, [&](pairing::Settings& settings) {
          const auto before = settings.quorl;
          if (add && found) settings.quorl = api::Quorl{found->id, found->name};
          if (!add && settings.quorl && settings.quorl->id == quorl_id) settings.quorl.reset();
          return settings.quorl != before;
        }));
    if (!kept) return std::unexpected(std::move(kept.error()));
  }
  return detail::view_answer<QuorlsView>(std::move(quorls), std::move(this_device));
}

}  // namespace tarnwick::desktop::fleet
