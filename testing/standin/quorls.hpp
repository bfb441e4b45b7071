// The stand-in service's quorls and the account's devices, in memory:
// enrolment codes asked for by a signed-in account (the device enrolled with
// one belongs to that account), the account's quorls, putting a device into a
// quorl and taking it out, naming quorls and devices, and taking a device off
// the account (its token then opens nothing).
//
//   POST   /api/v1/enrollment_codes        {"names": [name]} -> {"codes": [{"code", "name"}]}
//                                          {"count": n} -> {"codes": [{"code", "expires_at"}]}
//   GET    /api/v1/quorls                  -> {"quorls": [{"id", "name"}]}
//   POST   /api/v1/quorls                  {"name"} -> 201 {"quorl": {"id", "name"}}
//   GET    /api/v1/quorls/Q                -> {"quorl": {"id", "name", "public", "machines"}}
//   PATCH  /api/v1/quorls/Q                {"name"} -> 200 {"quorl": {"id", "name"}}
//   DELETE /api/v1/quorls/Q                -> 204
//   PUT    /api/v1/quorls/Q/devices/D      -> 200 {"quorl_id", "device_id"}
//   DELETE /api/v1/quorls/Q/devices/D      -> 204
//   GET    /api/v1/devices                 -> {"devices": [{"id", "kind", "name", ...}]}
//   PATCH  /api/v1/devices/D               {"name"} -> 200 {"device": {...}}
//   DELETE /api/v1/devices/D               -> 204
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::testing::standin {

class Router;
class State;
class Accounts;

inline constexpr std::size_t kQuorlLimit = 20;
inline constexpr std::uint64_t kCodeLimit = 10;

struct QuorlInfo {
  std::string id;
  std::string name;
  std::vector<std::string> devices;  // in the order they were put in
};

class Quorls {
 public:
  // `connected` says whether a device's WebSocket is joined now; `removed`
  // is told the id of every device taken off, so that its open connection
  // can be cut.
  Quorls(State& state, Accounts& accounts, std::function<bool(std::string_view)> connected,
         std::function<void(std::string_view)> removed);
  ~Quorls();
  Quorls(const Quorls&) = delete;
  Quorls& operator=(const Quorls&) = delete;

  // For tests: an account's quorls, and a quorl made without a request.
  std::vector<QuorlInfo> of_account(std::string_view account_id) const;
  std::string add(std::string_view account_id, std::string name);
  // An enrolled device of the account, made without a request; its id.
  std::string add_device(std::string_view account_id, std::string name);
  // A device's name as the service now holds it.
  std::string device_name(std::string_view device_id) const;
  // The account a device belongs to; "" for none.
  std::string owner_of(std::string_view device_id) const;

  struct Impl;

 private:
  friend void add_quorl_routes(Router& router, Quorls& quorls);
  std::unique_ptr<Impl> impl_;
};

// `quorls` must outlive the router.
void add_quorl_routes(Router& router, Quorls& quorls);

}  // namespace tarnwick::testing::standin
