#include "desktop/src/agent/control.hpp"
#include "desktop/src/fleet/detail/shared.hpp"
#include "desktop/src/fleet/fleet.hpp"

namespace tarnwick::desktop::fleet {

namespace {

using api::Failure;

constexpr std::uint64_t kMaxCodes = 10;

}  // namespace

std::expected<std::vector<api::Device>, Failure> devices_load(const base::Context& ctx,
                                                              const api::Service& service,
                                                              std::string_view token) {
  auto reply = api::api_send_decode<api::DevicesReply>(
      ctx, service, api::ApiRequest{"GET", service.url("/devices")}, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->devices);
}

std::string device_view_write(const DevicesView& view) { return record::write_text(view); }

api::CommandResult devices_view(const base::Context& ctx, const session::Session& session,
                                const agent::Agent& agent) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  return detail::fresh_view<DevicesView>(ctx, session, agent, *token, devices_load);
}

api::CommandResult device_rename(const base::Context& ctx, const session::Session& session,
                                 const agent::Agent& agent, std::string_view device_id,
                                 std::string_view name) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto label = label_check(name);
  if (!label) return std::unexpected(std::move(label.error()));
  if (!api::id_check(device_id)) return api::failure("bad_answer");
  api::Json body = api::Json::object();
  body["name"] = *label;
  const api::Service& service = session.service();
  auto renamed = api::api_send_decode<nlohmann::json>(
      ctx, service,
      api::ApiRequest{"PATCH", service.url("/devices/" + std::string(device_id)), std::move(body)},
      *token);
  if (!renamed) return std::unexpected(std::move(renamed.error()));
  return detail::fresh_view<DevicesView>(ctx, session, agent, *token, devices_load);
}

api::CommandResult device_remove(const base::Context& ctx, const session::Session& session,
                                 const agent::Agent& agent, std::string_view device_id) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto this_device = agent::agent_status_query(agent);
  // Removing this computer would cut the agent off the account under the owner.
  if (this_device && *this_device == device_id) return api::failure("this_computer");
  auto removed = api::delete_device(ctx, session.service(), *token, device_id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return detail::view_answer<DevicesView>(devices_load(ctx, session.service(), *token),
                                          std::move(this_device));
}

api::CommandResult enrollment_codes(const base::Context& ctx, const session::Session& session,
                                    std::uint64_t count) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  if (count < 1 || count > kMaxCodes) return api::failure("invalid");
  api::Json body = api::Json::object();
  body["count"] = count;
  const api::Service& service = session.service();
  auto reply = api::api_send_decode<api::CodesReply>(
      ctx, service, api::ApiRequest{"POST", service.url("/enrollment_codes"), std::move(body)},
      *token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return record::write(reply->codes);
}

}  // namespace tarnwick::desktop::fleet
