#include "testing/standin/wallet.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "testing/standin/accounts.hpp"
#include "testing/standin/body.hpp"
#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

using nlohmann::json;

namespace {

constexpr std::size_t kDefaultLimit = 50;
constexpr std::size_t kMaxLimit = 100;
constexpr std::size_t kMinKey = 8;
constexpr std::size_t kMaxKey = 60;

std::string now_text() {
  const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(now));
}

// "limit=N" anywhere in the query; the default for anything else.
std::size_t limit_of(std::string_view query) {
  for (std::size_t pos = 0; pos <= query.size();) {
    const std::size_t end = std::min(query.find('&', pos), query.size());
    const std::string_view pair = query.substr(pos, end - pos);
    if (pair.starts_with("limit=")) {
      std::size_t n = 0;
      for (char c : pair.substr(6)) {
        if (c < '0' || c > '9' || n > kMaxLimit) return kDefaultLimit;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      return n >= 1 && n <= kMaxLimit ? n : kDefaultLimit;
    }
    pos = end + 1;
  }
  return kDefaultLimit;
}

}  // namespace

struct Wallets::Impl {
  struct Wallet {
    Balances balances;
    std::vector<Movement> history;                  // newest first
    std::map<std::string, std::int64_t> converted;  // idempotency key -> amount
  };

  mutable std::mutex mu;
  std::map<std::string, Wallet, std::less<>> wallets;

  Wallet& at(std::string_view id) {
    auto it = wallets.find(id);
    if (it == wallets.end()) it = wallets.emplace(std::string(id), Wallet{}).first;
    return it->second;
  }

  static json wallet_json(const Balances& b) {
    json balances = {{"purchased", b.purchased},
                     {"promotional", b.promotional},
                     {"held", b.held},
                     {"pending_earnings", b.pending_earnings},
                     {"settled_earnings", b.settled_earnings}};
    return {{"balances", balances},
            {"spendable", b.purchased + b.promotional - b.held},
            {"subcredits_per_credit", kSubcreditsPerCredit}};
  }

  Response wallet(const std::string& id) {
    std::lock_guard lock(mu);
    return reply(200, wallet_json(at(id).balances));
  }

  Response history(const std::string& id, std::string_view query) {
    const std::size_t limit = limit_of(query);
    std::lock_guard lock(mu);
    json entries = json::array();
    for (const auto& m : at(id).history) {
      if (entries.size() == limit) break;
      entries.push_back({{"at", m.at},
                         {"kind", m.kind},
                         {"memo", m.memo},
                         {"balance", m.balance},
                         {"amount", m.amount}});
    }
    return reply(200, {{"entries", entries}});
  }

  Response convert(const std::string& id, const Request& q) {
    const json body = parse_object(q.body);
    const json* amount = body.is_object() && body.contains("amount") ? &body["amount"] : nullptr;
    if (!amount || !amount->is_number_integer() || amount->get<std::int64_t>() <= 0 ||
        (amount->is_number_unsigned() && amount->get<std::uint64_t>() > std::uint64_t(INT64_MAX))) {
      return reply_error(422, "invalid_amount", "the amount is not a whole number above 0");
    }
    std::string problem;
    auto key = present_text(body, "idempotency_key", &problem);
    if (!key || key->size() < kMinKey || key->size() > kMaxKey) {
      return reply_error(422, "invalid_amount", "the idempotency key is missing or malformed");
    }
    const std::int64_t n = amount->get<std::int64_t>();
    std::lock_guard lock(mu);
    Wallet& w = at(id);
    if (auto seen = w.converted.find(*key); seen != w.converted.end()) {
      if (seen->second != n) {
        return reply_error(409, "key_reused", "that key was used for another amount");
      }
      json again = wallet_json(w.balances);
      again["repeat"] = true;
      return reply(200, again);
    }
    if (n > w.balances.settled_earnings) {
      return reply_error(409, "insufficient_funds", "not that much is settled");
    }
    w.balances.settled_earnings -= n;
    w.balances.purchased += n;
    w.converted.emplace(*key, n);
    w.history.insert(w.history.begin(),
                     Movement{now_text(), "convert", "earnings converted", "purchased", n});
    return reply(200, wallet_json(w.balances));
  }
};

Wallets::Wallets() : impl_(std::make_unique<Impl>()) {}
Wallets::~Wallets() = default;

Wallets::Balances Wallets::balances(std::string_view account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->wallets.find(account_id);
  return it == impl_->wallets.end() ? Balances{} : it->second.balances;
}

void Wallets::set_balances(std::string_view account_id, const Balances& balances) {
  std::lock_guard lock(impl_->mu);
  impl_->at(account_id).balances = balances;
}

std::vector<Wallets::Movement> Wallets::history(std::string_view account_id) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->wallets.find(account_id);
  return it == impl_->wallets.end() ? std::vector<Movement>{} : it->second.history;
}

void Wallets::add_movement(std::string_view account_id, Movement movement) {
  std::lock_guard lock(impl_->mu);
  auto& h = impl_->at(account_id).history;
  h.insert(h.begin(), std::move(movement));
}

void Wallets::forget(std::string_view account_id) {
  std::lock_guard lock(impl_->mu);
  if (auto it = impl_->wallets.find(account_id); it != impl_->wallets.end()) {
    impl_->wallets.erase(it);
  }
}

void add_wallet_routes(Router& router, const Accounts& accounts, Wallets& wallets) {
  Wallets::Impl* s = wallets.impl_.get();
  router.add(
      "GET", "/api/v1/wallet",
      owner_route(accounts, [s](const std::string& id, const Request&) { return s->wallet(id); }));
  router.add("GET", "/api/v1/wallet/history",
             owner_route(accounts, [s](const std::string& id, const Request& q) {
               return s->history(id, q.query);
             }));
  router.add("POST", "/api/v1/wallet/convert",
             owner_route(accounts, [s](const std::string& id, const Request& q) {
               return s->convert(id, q);
             }));
}

}  // namespace tarnwick::testing::standin
