// The wallet's records and its send-and-decode step. Amounts are whole
// subcredits as the service wrote them; nothing here converts units.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/api/api.hpp"

namespace tarnwick::desktop::api {

struct Balances {
  std::int64_t purchased = 0;
  std::int64_t promotional = 0;
  std::int64_t held = 0;
  std::int64_t pending_earnings = 0;
  std::int64_t settled_earnings = 0;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Balances", r::defaulted("purchased", &Balances::purchased),
                    r::defaulted("promotional", &Balances::promotional),
                    r::defaulted("held", &Balances::held),
                    r::defaulted("pending_earnings", &Balances::pending_earnings),
                    r::defaulted("settled_earnings", &Balances::settled_earnings));
  }
  bool operator==(const Balances&) const = default;
};

// The reply of GET /wallet and of POST /wallet/convert, read at the top level.
struct Wallet {
  Balances balances;
  std::int64_t spendable = 0;
  std::int64_t subcredits_per_credit = 0;
  std::optional<bool> repeat;  // passed on; nothing here acts on it

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Wallet", r::defaulted("balances", &Wallet::balances),
                    r::defaulted("spendable", &Wallet::spendable),
                    r::required("subcredits_per_credit", &Wallet::subcredits_per_credit),
                    r::optional("repeat", &Wallet::repeat))
        .optional_tail();
  }
  bool operator==(const Wallet&) const = default;
};

// One entry of the wallet's history; its texts are the service's, unread.
struct Movement {
  std::optional<std::string> at;
  std::optional<std::string> kind;
  std::optional<std::string> memo;
  std::optional<std::string> balance;
  std::int64_t amount = 0;

  static constexpr auto fields() {
    namespace r = record;
    return r::table("Movement", r::optional("at", &Movement::at),
                    r::optional("kind", &Movement::kind), r::optional("memo", &Movement::memo),
                    r::optional("balance", &Movement::balance),
                    r::defaulted("amount", &Movement::amount))
        .optional_tail();
  }
  bool operator==(const Movement&) const = default;
};

// GET /wallet/history?limit=50
struct HistoryReply {
  std::vector<Movement> entries;

  static constexpr auto fields() {
    return record::table("HistoryReply", record::required("entries", &HistoryReply::entries));
  }
};

// Sends a prepared wallet request with `token` as bearer credential and reads
// its 2xx reply as a Wallet.
std::expected<Wallet, Failure> wallet_decode(const base::Context& ctx, const Service& service,
                                             const ApiRequest& request, std::string_view token);

// The newest movements, in the service's order, neither cut nor sorted.
std::expected<std::vector<Movement>, Failure> wallet_history_read(const base::Context& ctx,
                                                                  const Service& service,
                                                                  std::string_view token);

// POST /wallet/convert {"amount", "idempotency_key"}, the key unchanged.
ApiRequest wallet_convert_request(const Service& service, std::uint64_t amount,
                                  std::string_view key);

}  // namespace tarnwick::desktop::api
