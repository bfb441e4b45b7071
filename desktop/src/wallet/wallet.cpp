#include "desktop/src/wallet/wallet.hpp"

namespace tarnwick::desktop::wallet {

namespace {

constexpr std::size_t kMinKey = 8;
constexpr std::size_t kMaxKey = 60;

bool key_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == ':' || c == '_';
}

api::CommandResult view_answer(std::expected<WalletView, api::Failure> view) {
  if (!view) return std::unexpected(std::move(view.error()));
  return record::write(*view);
}

}  // namespace

std::expected<WalletView, api::Failure> wallet_read(const base::Context& ctx,
                                                    const api::Service& service,
                                                    std::string_view token) {
  auto wallet =
      api::wallet_decode(ctx, service, api::ApiRequest{"GET", service.url("/wallet")}, token);
  if (!wallet) return std::unexpected(std::move(wallet.error()));
  auto history = api::wallet_history_read(ctx, service, token);
  if (!history) return std::unexpected(std::move(history.error()));
  return WalletView{std::move(*wallet), std::move(*history)};
}

std::string wallet_view_write(const WalletView& view) { return record::write_text(view); }

bool convert_acceptable(std::uint64_t amount, std::string_view key) {
  if (amount == 0) return false;
  if (key.size() < kMinKey || key.size() > kMaxKey) return false;
  for (char c : key) {
    if (!key_character(c)) return false;
  }
  return true;
}

api::CommandResult wallet_view(const base::Context& ctx, const session::Session& session) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  return view_answer(wallet_read(ctx, session.service(), *token));
}

api::CommandResult wallet_convert(const base::Context& ctx, const session::Session& session,
                                  std::uint64_t amount, std::string_view key) {
  auto token = session::session_required(session.store());
  if (!token) return std::unexpected(std::move(token.error()));
  if (!convert_acceptable(amount, key)) return api::failure("invalid_amount");
  // Only the conversion's success counts; the view is read afresh.
  auto converted = api::wallet_decode(
      ctx, session.service(), api::wallet_convert_request(session.service(), amount, key), *token);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return view_answer(wallet_read(ctx, session.service(), *token));
}

}  // namespace tarnwick::desktop::wallet
