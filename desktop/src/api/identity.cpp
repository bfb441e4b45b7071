#include "desktop/src/api/identity.hpp"

namespace tarnwick::desktop::api {

std::expected<Identity, Failure> identity_read(const base::Context& ctx, const Service& service,
                                               std::string_view token) {
  auto reply = api_send_decode<IdentityReply>(
      ctx, service, ApiRequest{"GET", service.url("/me/identity")}, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->identity);
}

std::expected<void, Failure> identity_cancel_request(const base::Context& ctx,
                                                     const Service& service, std::string_view token,
                                                     std::string_view check_id) {
  const std::string path = "/me/identity/" + std::string(check_id);
  auto done =
      api_send_decode<nlohmann::json>(ctx, service, ApiRequest{"DELETE", service.url(path)}, token);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace tarnwick::desktop::api
