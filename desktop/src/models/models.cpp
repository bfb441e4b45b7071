#include "desktop/src/models/models.hpp"

#include "desktop/src/agent/control.hpp"
#include "desktop/src/pairing/settings.hpp"

namespace tarnwick::desktop::models {

std::expected<ModelsView, api::Failure> models_read(const base::Context& ctx,
                                                    const api::Service& service,
                                                    std::string_view token,
                                                    std::string_view quorl_id,
                                                    const std::optional<std::string>& device_id) {
  if (!api::id_check(quorl_id)) return api::failure("bad_answer");
  const std::string base = "/quorls/" + std::string(quorl_id);
  auto hosting =
      api::api_send_decode<Hosting>(ctx, service, {"GET", service.url(base + "/hosting")}, token);
  if (!hosting) return std::unexpected(std::move(hosting.error()));
  auto served = api::api_send_decode<ServedReply>(ctx, service,
                                                  {"GET", service.url(base + "/models")}, token);
  if (!served) return std::unexpected(std::move(served.error()));
  ModelsView view{std::move(hosting->catalogue), std::nullopt, std::move(served->models)};
  if (device_id) {
    for (auto& m : hosting->machines) {
      if (m.device_id == *device_id) {
        view.this_ = std::move(m);
        break;
      }
    }
  }
  return view;
}

api::Json catalogue_view_write(const ModelsView& view) { return record::write(view); }

namespace {

struct Where {
  std::string token;
  std::string quorl_id;
};

std::expected<Where, api::Failure> guard_and_quorl(const session::Session& session,
                                                   const std::string& settings_path) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto quorl = pairing::settings_joined_quorl(settings_path);
  if (!quorl) return std::unexpected(std::move(quorl.error()));
  return Where{std::move(*token), std::move(quorl->id)};
}

api::CommandResult view_answer(std::expected<ModelsView, api::Failure> view) {
  if (!view) return std::unexpected(std::move(view.error()));
  return catalogue_view_write(*view);
}

}  // namespace

api::CommandResult models(const base::Context& ctx, const session::Session& session,
                          const agent::Agent& agent, const std::string& settings_path) {
  auto where = guard_and_quorl(session, settings_path);
  if (!where) return std::unexpected(std::move(where.error()));
  return view_answer(models_read(ctx, session.service(), where->token, where->quorl_id,
                                 agent::agent_device_id(agent, ctx)));
}

api::CommandResult order_model(const base::Context& ctx, const session::Session& session,
                               const agent::Agent& agent, const std::string& settings_path,
                               std::string_view model, bool install,
                               std::chrono::milliseconds limit) {
  auto where = guard_and_quorl(session, settings_path);
  if (!where) return std::unexpected(std::move(where.error()));
  const auto found = agent::agent_device_id(agent, ctx);
  if (!found) return api::failure("agent_silent");
  const std::string& device_id = *found;
  if (!api::id_check(where->quorl_id) || !api::id_check(device_id) ||
      !api::model_name_check(model)) {
    return api::failure("bad_answer");
  }
  const api::Service& service = session.service();
  api::ApiRequest req{install ? "PUT" : "DELETE",
                      service.url("/quorls/" + where->quorl_id + "/devices/" + device_id +
                                  "/models/" + std::string(model))};
  req.timeout = limit;
  // Any JSON value is a done order; its content is not read.
  auto ordered = api::api_send_decode<nlohmann::json>(ctx, service, req, where->token);
  if (!ordered) return std::unexpected(std::move(ordered.error()));
  return view_answer(models_read(ctx, service, where->token, where->quorl_id, device_id));
}

}  // namespace tarnwick::desktop::models
