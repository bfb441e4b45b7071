// The stand-in service's open models and the hardware of the account's
// computers, in memory: the catalogue a quorl's computers may host, each
// machine as a host, orders of a model onto a machine, the models a quorl
// serves, the fleet list with each computer's last report and review, and the
// retest request.
//
//   GET    /api/v1/quorls/Q/hosting             -> {"catalogue": [...], "machines": [{"device_id",
//          "name", "online", "can_host", "vram_total_mb", "disk_free_mb", "hosting": [{"name",
//          "state", "done_bytes", "total_bytes", "detail"}]}]}
//   GET    /api/v1/quorls/Q/models              -> {"models": [{"name", "machines"}]}, the
//          models some machine of Q has "ready"
//   PUT    /api/v1/quorls/Q/devices/D/models/M  -> 200 {"state": "downloading"}; 404 for an
//          unknown quorl, device or model, 409 "taken" when ordered already, 409
//          "too_many" past four
//   DELETE /api/v1/quorls/Q/devices/D/models/M  -> 204
//   GET    /api/v1/fleet                        -> {"devices": [Specs]}
//   POST   /api/v1/devices/D/retest             -> {"device": {"approval": "pending"}};
//          409 "no_change" while pending, 409 "no_retest" when approved, 429
//          "retest_limit" after three
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testing/standin/router.hpp"

namespace tarnwick::testing::standin {

class Accounts;
class Quorls;
class State;

class Hosting {
 public:
  static constexpr std::size_t kModelsPerMachine = 4;

  Hosting(const State& state, const Accounts& accounts, const Quorls& quorls);
  ~Hosting();
  Hosting(const Hosting&) = delete;
  Hosting& operator=(const Hosting&) = delete;

  // Where model `model` stands on the device ("ready" makes it served);
  // "" takes it off.
  void set_state(std::string_view device_id, std::string_view model, std::string state);
  std::optional<std::string> state(std::string_view device_id, std::string_view model) const;
  // The fleet entry of a device, merged over its default (JSON text).
  void set_specs(std::string_view device_id, std::string_view specs_json);
  void set_approval(std::string_view device_id, std::string approval);

  struct Impl;

 private:
  friend void add_hosting_routes(Router& router, Hosting& hosting);
  std::unique_ptr<Impl> impl_;
};

// `hosting` must outlive the router.
void add_hosting_routes(Router& router, Hosting& hosting);

}  // namespace tarnwick::testing::standin
