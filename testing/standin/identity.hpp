// The stand-in service's identity checks, in memory, one record per account:
//   GET    /api/v1/me/identity     -> {"identity": {"required", "method", "verified",
//                                      "check": null or {"id", "status", "method",
//                                      "reason", "submitted_at"}}}
//   DELETE /api/v1/me/identity/ID  -> 204, the pending request withdrawn ("withdrawn");
//                                     404 "not_found" for another id, 409 "not_pending"
//                                     for a request no longer waiting
// A test sets where an account stands through Identities::set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::testing::standin {

class Accounts;
class Router;

class Identities {
 public:
  struct Check {
    std::string id;
    std::string status;  // "pending" until reviewed or withdrawn
    std::string method;
    std::string reason;  // "" is null
    std::string submitted_at;
  };
  struct Record {
    bool required = false;
    std::string method = "document";
    bool verified = false;
    std::optional<Check> check;
  };

  Identities();
  ~Identities();
  Identities(const Identities&) = delete;
  Identities& operator=(const Identities&) = delete;

  Record get(std::string_view account_id) const;
  void set(std::string_view account_id, Record record);
  void forget(std::string_view account_id);

  struct Impl;

 private:
  friend void add_identity_routes(Router& router, const Accounts& accounts, Identities& identities);
  std::unique_ptr<Impl> impl_;
};

// Both must outlive the router.
void add_identity_routes(Router& router, const Accounts& accounts, Identities& identities);

}  // namespace tarnwick::testing::standin
