// The wallet board's commands: the wallet with its newest movements, and
// turning settled earnings into spendable credits. Amounts go to the page as
// whole subcredits exactly as the service sent them; only the page divides.
//
// Each call blocks on the network and the credential store: run it on the
// runtime's blocking pool with the call's context.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "desktop/src/api/failure.hpp"
#include "desktop/src/api/wallet.hpp"
#include "desktop/src/session/session.hpp"

namespace tarnwick::desktop::wallet {

struct WalletView {
  api::Wallet wallet;
  std::vector<api::Movement> history;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("WalletView", r::required("wallet", &WalletView::wallet),
                    r::required("history", &WalletView::history));
  }
};

// GET /wallet, then, only when that was read, GET /wallet/history; the first
// failure ends it and nothing of the wallet is kept then.
std::expected<WalletView, api::Failure> wallet_read(const base::Context& ctx,
                                                    const api::Service& service,
                                                    std::string_view token);

// Compact JSON: {"wallet": {"balances", "spendable", "subcredits_per_credit",
// "repeat"}, "history": [{"at", "kind", "memo", "balance", "amount"}...]}.
std::string wallet_view_write(const WalletView& view);

// Not 0, and a key of 8 to 60 bytes of ASCII letters, digits and "-.:_".
bool convert_acceptable(std::uint64_t amount, std::string_view key);

api::CommandResult wallet_view(const base::Context& ctx, const session::Session& session);

// The conversion is tied to `key` at the service; nothing here retries it.
api::CommandResult wallet_convert(const base::Context& ctx, const session::Session& session,
                                  std::uint64_t amount, std::string_view key);

}  // namespace tarnwick::desktop::wallet
