#include "desktop/src/pairing/commands.hpp"

#include "base/text.hpp"

namespace tarnwick::desktop::pairing {

namespace {

bool ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

api::Json pair_result(std::string_view device_id, const std::optional<api::Quorl>& joined,
                      const std::vector<api::Quorl>& choose) {
  api::Json out = api::Json::object();
  out["device_id"] = device_id;
  api::quorl_field_write(out, joined);
  out["choose"] = api::Json::array();
  for (const auto& q : choose) out["choose"].push_back(api::quorl_write(q));
  return out;
}

}  // namespace

base::Result<CodesReply> pair_reply_decode(std::string_view text) {
  return record::read<CodesReply>(text);
}

bool device_name_check(std::string_view name) {
  if (name.empty() || name.size() > 40 || !ascii_alnum(name.front())) return false;
  for (const char c : name) {
    if (!ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

std::expected<std::string, api::Failure> enrollment_code_request(const base::Context& ctx,
                                                                 const api::Service& service,
                                                                 std::string_view token,
                                                                 std::string_view name) {
  api::Json body = api::Json::object();
  body["names"] = api::Json::array({name});
  auto reply = api::api_send_decode<CodesReply>(
      ctx, service, api::ApiRequest{"POST", service.url("/enrollment_codes"), std::move(body)},
      token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  if (reply->codes.empty()) return std::unexpected(api::Failure::of("bad_answer"));
  return std::move(reply->codes.front().code);
}

std::optional<agent::Status> agent_wait_for_status(const base::Context& ctx, agent::Agent& agent,
                                                   const WaitTiming& timing) {
  const auto deadline = std::chrono::steady_clock::now() + timing.limit;
  for (;;) {
    auto view = agent::agent_ensure_running(agent);
    if (view.status) return std::move(view.status);
    if (view.trouble) return std::nullopt;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    if (ctx.wait_for(timing.every)) return std::nullopt;
  }
}

std::expected<void, api::Failure> pairing_join(const base::Context& ctx,
                                               const api::Service& service, std::string_view token,
                                               const std::string& settings_path,
                                               std::string_view device_id,
                                               const api::Quorl& quorl) {
  if (auto put = api::put_quorl_device(ctx, service, token, quorl.id, device_id); !put) {
    return std::unexpected(std::move(put.error()));
  }
  auto written = settings_change(settings_path, [&](Settings& s) {
    s.quorl = quorl;
    return true;
  });
  if (!written) return std::unexpected(api::Failure::of("settings"));
  return {};
}

api::CommandResult pair(const base::Context& ctx, session::Session& session, agent::Agent& agent,
                        const std::string& settings_path, std::string_view name_given,
                        const WaitTiming& timing) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  const std::string name(base::trim_space(name_given));
  if (!agent::agent_program_found(agent)) return api::failure("no_agent");
  if (!agent::agent_is_enrolled(agent.folder)) {
    if (!device_name_check(name)) return api::failure("bad_name");
    auto code = enrollment_code_request(ctx, session.service(), *token, name);
    if (!code) return std::unexpected(std::move(code.error()));
    if (agent::agent_enroll(agent, api::server_of_base(session.base()), *code, name)) {
      return api::failure("enroll_failed");
    }
  }
  auto status = agent_wait_for_status(ctx, agent, timing);
  if (!status) return api::failure("agent_silent");
  auto quorls = api::list_quorls(ctx, session.service(), *token);
  if (!quorls) return std::unexpected(std::move(quorls.error()));
  if (quorls->size() >= 2) return pair_result(status->device_id, std::nullopt, *quorls);
  api::Quorl chosen;
  if (quorls->empty()) {
    auto created = api::create_quorl(ctx, session.service(), *token, kFirstQuorl);
    if (!created) return std::unexpected(std::move(created.error()));
    chosen = std::move(*created);
  } else {
    chosen = quorls->front();
  }
  if (auto joined =
          pairing_join(ctx, session.service(), *token, settings_path, status->device_id, chosen);
      !joined) {
    return std::unexpected(std::move(joined.error()));
  }
  return pair_result(status->device_id, chosen, {});
}

api::CommandResult join_quorl(const base::Context& ctx, session::Session& session,
                              agent::Agent& agent, const std::string& settings_path,
                              const api::Quorl& quorl) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  auto device_id = agent::agent_device_id(agent, ctx);
  if (!device_id) return api::failure("agent_silent");
  if (auto joined = pairing_join(ctx, session.service(), *token, settings_path, *device_id, quorl);
      !joined) {
    return std::unexpected(std::move(joined.error()));
  }
  return api::Json();
}

api::CommandResult unpair(agent::Agent& agent, shell::TrayLine& line,
                          const std::string& settings_path, rules::RuleInputs& inputs) {
  if (agent::agent_forget(agent)) return api::failure("forget_failed");
  auto written = settings_change(settings_path, [](Settings& s) {
    s.quorl.reset();
    return true;
  });
  if (!written) return api::failure("settings");
  return status_view_json(agent_refresh(agent, line, settings_path, inputs));
}

}  // namespace tarnwick::desktop::pairing
