// The stand-in service's wallets, in memory, one per account: the five
// balances in subcredits and the movements, newest first.
//   GET  /api/v1/wallet                  -> {"balances", "spendable", "subcredits_per_credit"}
//   GET  /api/v1/wallet/history?limit=N  -> {"entries": [{"at", "kind", "memo", "balance",
//                                            "amount"}]}, the newest N (1 to 100, else 50)
//   POST /api/v1/wallet/convert {"amount", "idempotency_key"} -> the wallet; settled
//        earnings become purchased credits. A key seen with the same amount answers
//        the wallet with "repeat": true and changes nothing; with another amount
//        409 "key_reused"; more than the settled earnings 409 "insufficient_funds";
//        an amount that is not a whole number above 0, or a key that is not 8 to
//        60 characters, 422 "invalid_amount".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing::standin {

class Accounts;
class Router;

class Wallets {
 public:
  static constexpr std::int64_t kSubcreditsPerCredit = 1000;

  struct Balances {
    std::int64_t purchased = 0;
    std::int64_t promotional = 0;
    std::int64_t held = 0;
    std::int64_t pending_earnings = 0;
    std::int64_t settled_earnings = 0;
  };
  struct Movement {
    std::string at;
    std::string kind;
    std::string memo;
    std::string balance;  // the balance it moved
    std::int64_t amount = 0;
  };

  Wallets();
  ~Wallets();
  Wallets(const Wallets&) = delete;
  Wallets& operator=(const Wallets&) = delete;

  // For tests. An account without a wallet has all balances 0 and no history.
  Balances balances(std::string_view account_id) const;
  void set_balances(std::string_view account_id, const Balances& balances);
  // Newest first.
  std::vector<Movement> history(std::string_view account_id) const;
  void add_movement(std::string_view account_id, Movement movement);
  // The wallet of a deleted account goes with it.
  void forget(std::string_view account_id);

  struct Impl;

 private:
  friend void add_wallet_routes(Router& router, const Accounts& accounts, Wallets& wallets);
  std::unique_ptr<Impl> impl_;
};

// Both must outlive the router.
void add_wallet_routes(Router& router, const Accounts& accounts, Wallets& wallets);

}  // namespace tarnwick::testing::standin
