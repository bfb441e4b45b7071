#include "desktop/src/api/wallet.hpp"

namespace tarnwick::desktop::api {

std::expected<Wallet, Failure> wallet_decode(const base::Context& ctx, const Service& service,
                                             const ApiRequest& request, std::string_view token) {
  return api_send_decode<Wallet>(ctx, service, request, token);
}

std::expected<std::vector<Movement>, Failure> wallet_history_read(const base::Context& ctx,
                                                                  const Service& service,
                                                                  std::string_view token) {
  auto reply = api_send_decode<HistoryReply>(
      ctx, service, ApiRequest{"GET", service.url("/wallet/history?limit=50")}, token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->entries);
}

ApiRequest wallet_convert_request(const Service& service, std::uint64_t amount,
                                  std::string_view key) {
  Json body = Json::object();
  body["amount"] = amount;
  body["idempotency_key"] = key;
  return ApiRequest{"POST", service.url("/wallet/convert"), std::move(body)};
}

}  // namespace tarnwick::desktop::api
