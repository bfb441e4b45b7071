// The stand-in service's accounts, in memory: sign-up, sign-in, the signed-in
// account, password reset requests and sign-out, with session tokens "tws_...".
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

struct AccountInfo {
  std::string id;
  std::string email;
  std::string display_name;         // "" when none was given
  std::size_t sessions = 0;         // open sessions
  std::vector<std::string> labels;  // the labels of the sign-ins that opened them
};

class Accounts {
 public:
  Accounts();
  ~Accounts();
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // For tests: what the service holds, without passwords or tokens.
  std::vector<AccountInfo> list() const;
  // The addresses that asked for a password reset, in order.
  std::vector<std::string> reset_requests() const;
  // Creates an account as a sign-up would, without opening a session.
  void add(std::string email, std::string password, std::string display_name = "");

  // The account whose open session the request's bearer token names.
  std::optional<std::string> account_for(const Request& request) const;
  // Deletes the account and closes its sessions; false when it is not there.
  bool remove(std::string_view account_id);

  struct Impl;

 private:
  friend void add_account_routes(Router& router, Accounts& accounts);
  std::unique_ptr<Impl> impl_;
};

// A route of the signed-in owner: `handle` gets the account's id; without an
// open session the answer is 401 "unauthenticated". `accounts` must outlive it.
Handler owner_route(const Accounts& accounts,
                    std::function<Response(const std::string& account_id, const Request&)> handle);

// Serves the account endpoints under "/api/v1" from `accounts`, which must
// outlive the router.
void add_account_routes(Router& router, Accounts& accounts);

}  // namespace tarnwick::testing::standin
