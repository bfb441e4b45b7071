#include "desktop/src/api/deletion.hpp"

namespace tarnwick::desktop::api {

std::expected<Deletion, Failure> deletion_read(const base::Context& ctx, const Service& service,
                                               std::string_view token) {
  return api_send_decode<Deletion>(ctx, service, ApiRequest{"GET", service.url("/me/deletion")},
                                   token);
}

std::expected<void, Failure> account_delete_request(const base::Context& ctx,
                                                    const Service& service,
                                                    std::string_view token) {
  Json body = Json::object();
  body["confirm"] = "delete";
  auto done = api_send_decode<nlohmann::json>(
      ctx, service, ApiRequest{"DELETE", service.url("/me"), std::move(body)}, token);
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

}  // namespace tarnwick::desktop::api
