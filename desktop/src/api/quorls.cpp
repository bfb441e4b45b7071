#include "desktop/src/api/quorls.hpp"

namespace tarnwick::desktop::api {

std::expected<std::vector<Quorl>, Failure> list_quorls(const base::Context& ctx,
                                                       const Service& service,
                                                       std::string_view token) {
  auto reply =
      api_send_decode<QuorlsReply>(ctx, service, ApiRequest{"GET", service.url("/quorls")}, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->quorls);
}

std::expected<Quorl, Failure> create_quorl(const base::Context& ctx, const Service& service,
                                           std::string_view token, std::string_view name) {
  Json body = Json::object();
  body["name"] = name;
  auto reply = api_send_decode<QuorlReply>(
      ctx, service, ApiRequest{"POST", service.url("/quorls"), std::move(body)}, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->quorl);
}

std::expected<void, Failure> put_quorl_device(const base::Context& ctx, const Service& service,
                                              std::string_view token, std::string_view quorl_id,
                                              std::string_view device_id) {
  if (!id_check(quorl_id) || !id_check(device_id)) return failure("bad_answer");
  const std::string path =
      "/quorls/" + std::string(quorl_id) + "/devices/" + std::string(device_id);
  auto done =
      api_send_decode<nlohmann::json>(ctx, service, ApiRequest{"PUT", service.url(path)}, token);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

std::expected<void, Failure> delete_device(const base::Context& ctx, const Service& service,
                                           std::string_view token, std::string_view device_id) {
  if (!id_check(device_id)) return failure("bad_answer");
  ApiRequest request{"DELETE", service.url("/devices/" + std::string(device_id))};
  request.unread_2xx = true;
  auto reply = api_send(ctx, service, request, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Already gone counts as removed.
  if ((reply->status >= 200 && reply->status <= 299) || reply->status == 404) return {};
  return std::unexpected(api_error_body(*reply));
}

std::optional<std::size_t> quorl_field_index(std::string_view key) {
  if (key == "id") return 0;
  if (key == "name") return 1;
  return std::nullopt;
}

base::Result<std::optional<Quorl>> settings_quorl_decode(std::string_view text) {
  return record::read<std::optional<Quorl>>(text);
}

Json quorl_write(const Quorl& quorl) { return record::write(quorl); }

void quorl_field_write(Json& object, const std::optional<Quorl>& quorl) {
  object["quorl"] = quorl ? quorl_write(*quorl) : Json();
}

}  // namespace tarnwick::desktop::api
